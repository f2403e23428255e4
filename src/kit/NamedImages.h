#pragma once
// The application's own pictures, looked up by name ("DefaultThumbnail", "TagFilterButton0",
// "StatusItemTemplate", ...), as the windows name them.
//
// Pictures live in the kit's resources as ":/images/<name>.png" (resources/images/ in the source
// tree), drawn at twice their size in points: a 16-point icon is a 32-pixel PNG. Most are black
// shapes on a transparent ground, meant to be tinted: give a tint colour and every drawn pixel
// takes it (alpha kept). A name ending in "Template" is always tinted (with the window text
// colour unless a tint is given), so that it suits dark and light themes alike.
//
// Threads: main thread (QPixmap and QIcon); namedImage() also works on other threads.

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>

namespace brimwald {

// The ratio of pixels to points in the stored pictures.
inline constexpr int kNamedImagePixelRatio = 2;

// Whether a picture of that name exists.
bool hasNamedImage(const QString& name);
// Its size in points; invalid when the name is unknown.
QSize namedImageSize(const QString& name);
// The picture at its size in points times devicePixelRatio pixels, with that device pixel
// ratio set; null when the name is unknown. Never tinted.
QImage namedImage(const QString& name, qreal devicePixelRatio = 1.0);
// The picture drawn at size (points; invalid: its own size), tinted with tint when valid (a
// "...Template" picture also without one, in the palette's window text colour).
QPixmap namedPixmap(const QString& name, const QSize& size = {}, qreal devicePixelRatio = 1.0,
                    const QColor& tint = {});
// An icon of the picture (template pictures tinted as above).
QIcon namedIcon(const QString& name, const QColor& tint = {});
// Whether the name marks a template picture.
bool isTemplateImageName(const QString& name);
// Every pixel of image in color, keeping the image's alpha times the colour's alpha.
QImage tintedTemplateImage(const QImage& image, const QColor& color);

}  // namespace brimwald
