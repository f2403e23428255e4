/*
 * Turns a picture name into a resource path, then decodes it at the pixel size wanted and tints it
 * where needed. Each lookup goes through pathFor, whose empty result becomes a null image, pixmap
 * or icon, or an invalid size. Nothing is cached here, so each call decodes again.
 */
#include "kit/NamedImages.h"

#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QPainter>
#include <QPalette>

namespace brimwald {

namespace {

// A name with a slash is refused, so a lookup stays directly inside the images folder.
QString pathFor(const QString& name) {
  if (name.isEmpty() || name.contains(u'/')) return {};
  for (const char* suffix : {".png"}) {
    const QString path = QStringLiteral(":/images/") + name + QLatin1String(suffix);
    if (QFile::exists(path)) return path;
  }
  return {};
}

// The palette needs a QGuiApplication; with none, or only a QCoreApplication, the cast gives null
// and black is used.
QColor defaultTint() {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    return QGuiApplication::palette().color(QPalette::WindowText);
  }
  return Qt::black;
}

}  // namespace

bool hasNamedImage(const QString& name) {
  return !pathFor(name).isEmpty();
}

bool isTemplateImageName(const QString& name) {
  return name.endsWith(QStringLiteral("Template"));
}

QSize namedImageSize(const QString& name) {
  const QString path = pathFor(name);
  if (path.isEmpty()) return {};
  const QSize pixels = QImageReader(path).size();
  return pixels.isValid() ? pixels / kNamedImagePixelRatio : QSize();
}

QImage namedImage(const QString& name, qreal devicePixelRatio) {
  const QString path = pathFor(name);
  if (path.isEmpty()) return {};
  // Written as a negation so that NaN falls back to 1.0 along with zero and negatives.
  if (!(devicePixelRatio > 0)) devicePixelRatio = 1.0;
  QImageReader reader(path);
  const QSize points = reader.size() / kNamedImagePixelRatio;
  const QSize pixels = (QSizeF(points) * devicePixelRatio).toSize();
  // Must be set before read(). A 32-pixel picture is 16 points: ratio 1.5 decodes to 24 pixels,
  // ratio 2 needs no scaling.
  if (pixels.isValid() && pixels != reader.size()) reader.setScaledSize(pixels);
  QImage image = reader.read();
  if (!image.isNull()) image.setDevicePixelRatio(devicePixelRatio);
  return image;
}

QImage tintedTemplateImage(const QImage& image, const QColor& color) {
  if (image.isNull()) return image;
  QImage out = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&out);
  // SourceIn replaces the colour but multiplies its alpha by the alpha already in the image, so
  // transparent ground stays transparent.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(QRect(QPoint(0, 0), out.size()), color);
  painter.end();
  out.setDevicePixelRatio(image.devicePixelRatio());
  return out;
}

QPixmap namedPixmap(const QString& name, const QSize& size, qreal devicePixelRatio, const QColor& tint) {
  const QString path = pathFor(name);
  if (path.isEmpty()) return {};
  if (!(devicePixelRatio > 0)) devicePixelRatio = 1.0;
  QImageReader reader(path);
  const QSize points = size.isValid() && !size.isEmpty() ? size : reader.size() / kNamedImagePixelRatio;
  const QSize pixels = (QSizeF(points) * devicePixelRatio).toSize();
  if (pixels.isValid() && pixels != reader.size()) reader.setScaledSize(pixels);
  QImage image = reader.read();
  if (image.isNull()) return {};
  image.setDevicePixelRatio(devicePixelRatio);
  // A valid tint applies to any picture, template or not.
  if (tint.isValid()) {
    image = tintedTemplateImage(image, tint);
  } else if (isTemplateImageName(name)) {
    image = tintedTemplateImage(image, defaultTint());
  }
  return QPixmap::fromImage(image);
}

QIcon namedIcon(const QString& name, const QColor& tint) {
  if (!hasNamedImage(name)) return {};
  QIcon icon;
  // The tint is baked into both pixmaps, so a later palette change doesn't reach an existing icon.
  for (qreal ratio : {1.0, 2.0}) icon.addPixmap(namedPixmap(name, {}, ratio, tint));
  return icon;
}

}  // namespace brimwald
