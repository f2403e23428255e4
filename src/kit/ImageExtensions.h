#pragma once
// Image operations shared by the windows: tinting template images and resizing pictures
// for thumbnails and buttons. Pure functions on QImage; any thread.

#include <QColor>
#include <QImage>

namespace brimwald {

// A new image of the same size: the image drawn at the colour's alpha, then every drawn pixel
// filled with the colour made opaque (source-atop). The shape in the tint, as transparent
// overall as the colour was.
QImage imageTintedWithColor(const QImage& image, const QColor& color);

// A copy whose drawn pixels are filled with the colour as given, alpha included (source-atop).
QImage tintedWithColor(const QImage& image, const QColor& color);

// Scales so that the longer side is `maxPixelSize` pixels, enlarging small pictures too
// (100 x 50 at 512 becomes 512 x 256). Sides are cut to whole pixels. An image with no
// pixels, or one whose shorter side would be cut to nothing, comes back unchanged.
QImage resizeImageToMaxPixelSize(const QImage& image, double maxPixelSize);

// Scales down so that the longer side is `maxSize`; never enlarges (an image smaller than
// `maxSize` on both sides comes back unchanged). High-quality interpolation.
QImage resizeToMaxSize(const QImage& image, double maxSize);

// Whether an image's outermost pixels, laid on white, are on average light enough to vanish
// into a white background. Looks at a few hundred pixels at most.
bool hasLightEdges(const QImage& image);

// The one-pixel border drawn around a thumbnail whose edges are light (a PDF's white page, a
// photo of snow), so that it stands out from the white under it.
inline QColor lightEdgeBorderColor() { return QColor(0, 0, 0, 56); }

}  // namespace brimwald
