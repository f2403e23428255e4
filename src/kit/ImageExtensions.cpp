/*
 * Recolours pictures by filling over their own alpha, scales them to a given longer side, and
 * averages the lightness of their outer pixels. Both tints work on premultiplied ARGB pixels,
 * since source-atop uses the alpha already there to decide where colour lands. Both resizers share
 * one proportion helper but round its result differently.
 */
#include "kit/ImageExtensions.h"

#include <QPainter>

#include <cmath>

namespace brimwald {

namespace {

QImage transparentCanvas(const QSize& size) {
  QImage canvas(size, QImage::Format_ARGB32_Premultiplied);
  // A QImage made from a size starts with uninitialised pixels, so it must be cleared before
  // anything is blended onto it.
  canvas.fill(Qt::transparent);
  return canvas;
}

// The size whose longer side is maxSide, keeping the proportion (not rounded).
QSizeF scaledToLongerSide(const QSizeF& size, double maxSide) {
  if (size.width() > size.height()) return QSizeF(maxSide, size.height() * maxSide / size.width());
  return QSizeF(size.width() * maxSide / size.height(), maxSide);
}

}  // namespace

QImage imageTintedWithColor(const QImage& image, const QColor& color) {
  if (image.isNull()) return image;
  QImage result = transparentCanvas(image.size());
  QPainter painter(&result);
  painter.setOpacity(color.alphaF());
  painter.drawImage(0, 0, image);
  // Left at the colour's alpha, the fill would only blend with the image's own colours. At alpha
  // 0.5 an opaque pixel now has alpha 0.5; the full-strength fill replaces its colour and keeps
  // that alpha.
  painter.setOpacity(1.0);
  QColor opaque = color;
  opaque.setAlphaF(1.0);
  painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
  painter.fillRect(result.rect(), opaque);
  return result;
}

QImage tintedWithColor(const QImage& image, const QColor& color) {
  if (image.isNull()) return image;
  QImage result = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&result);
  painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
  painter.fillRect(result.rect(), color);
  return result;
}

QImage resizeImageToMaxPixelSize(const QImage& image, double maxPixelSize) {
  if (image.isNull() || image.width() <= 0 || image.height() <= 0 || !(maxPixelSize > 0)) return image;
  const QSizeF target = scaledToLongerSide(QSizeF(image.size()), maxPixelSize);
  const QSize pixels(int(std::floor(target.width())), int(std::floor(target.height())));
  // 1000 x 1 at 512 gives a height of 0.512, which is cut to 0.
  if (pixels.width() <= 0 || pixels.height() <= 0) return image;
  QImage result = transparentCanvas(pixels);
  QPainter painter(&result);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  // Drawn into the uncut target, so the proportion holds and the fraction falls off the canvas:
  // 100 x 33 at 50 is drawn 16.5 high onto 16 rows.
  painter.drawImage(QRectF(QPointF(0, 0), target), image);
  return result;
}

QImage resizeToMaxSize(const QImage& image, double maxSize) {
  if (image.isNull() || image.width() <= 0 || image.height() <= 0) return image;
  if (maxSize > image.width() && maxSize > image.height()) return image;
  const QSizeF target = scaledToLongerSide(QSizeF(image.size()), maxSize);
  // Rounded and kept at 1 or more, so 1000 x 1 at 100 becomes 100 x 1.
  const QSize pixels(std::max(1, int(std::lround(target.width()))), std::max(1, int(std::lround(target.height()))));
  return image.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

bool hasLightEdges(const QImage& image) {
  if (image.isNull() || image.width() < 1 || image.height() < 1) return false;
  constexpr int kSamplesPerSide = 64;
  constexpr double kLight = 0.9;
  double sum = 0;
  int count = 0;
  const auto add = [&](int x, int y) {
    const QColor c = image.pixelColor(x, y);
    // Over white: a transparent pixel is as light as the white under it.
    const double lightness = c.alphaF() * (0.299 * c.redF() + 0.587 * c.greenF() + 0.114 * c.blueF()) + (1 - c.alphaF());
    sum += lightness;
    ++count;
  };
  const int w = image.width(), h = image.height();
  for (int i = 0; i < kSamplesPerSide; ++i) {
    // The last step lands exactly on the far edge, 63 * (w - 1) / 63. Sides shorter than 64 pixels
    // repeat some of them.
    const int x = int(qint64(i) * (w - 1) / std::max(1, kSamplesPerSide - 1));
    const int y = int(qint64(i) * (h - 1) / std::max(1, kSamplesPerSide - 1));
    add(x, 0);
    add(x, h - 1);
    add(0, y);
    add(w - 1, y);
  }
  return sum / count >= kLight;
}

}  // namespace brimwald
