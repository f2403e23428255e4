#pragma once
// The application's own pictures, looked up by name ("DefaultThumbnail", "TagFilterButton0",
// "StatusItemTemplate", ...), as the windows name them.
//
// Pictures live in the kit's resources under ":/images/<name>.svg" or ":/images/<name>.png"
// (resources/images/ in the source tree). A name ending in "Template" is a template picture: only
// its alpha counts, and it is drawn in a tint colour (the window text colour unless one is
// given), so that it suits dark and light themes alike.
//
// Threads: main thread (QPixmap and QIcon); namedImage() also works on other threads.

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>

namespace brimwald {

// Whether a picture of that name exists.
bool hasNamedImage(const QString& name);
// The picture at its own size (SVG: its default size) times devicePixelRatio; null when the
// name is unknown. A template picture comes back untinted.
QImage namedImage(const QString& name, qreal devicePixelRatio = 1.0);
// The picture drawn at size (points); template pictures tinted with tint (invalid: the
// application palette's window text colour).
QPixmap namedPixmap(const QString& name, const QSize& size = {}, qreal devicePixelRatio = 1.0,
                    const QColor& tint = {});
// An icon of the picture (template pictures tinted as above).
QIcon namedIcon(const QString& name, const QColor& tint = {});
// Whether the name marks a template picture.
bool isTemplateImageName(const QString& name);
// Every pixel of image in color, keeping the image's alpha times the colour's alpha.
QImage tintedTemplateImage(const QImage& image, const QColor& color);

}  // namespace brimwald
