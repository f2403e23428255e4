/*
 * Paints an image in one of two ways: fitted whole inside the view, or cropped to the view's shape
 * and stretched over all of it. Both are computed at paint time, so a resize needs no extra step.
 */
#include "kit/ScaleImageView.h"

#include <QPainter>

namespace brimwald {

ScaleImageView::ScaleImageView(QWidget* parent) : QWidget(parent) {}

void ScaleImageView::setImage(const QImage& image) {
  image_ = image;
  update();
}

QRectF ScaleImageView::cropRect(const QSizeF& imageSize, const QSizeF& viewSize) {
  const double wi = imageSize.width();
  const double hi = imageSize.height();
  // Guards the divisions below; the paint code takes the empty result as nothing to draw.
  if (wi <= 0 || hi <= 0 || viewSize.width() <= 0 || viewSize.height() <= 0) return QRectF();
  const double r = viewSize.height() / viewSize.width();
  // The view's height-to-width ratio decides which side is kept whole. A 200 x 400 image in a 100
  // x 50 view has r = 0.5, below 2, so the crop is 200 x 100 at (0, 150).
  const QSizeF crop = r > hi / wi ? QSizeF(hi / r, hi) : QSizeF(wi, wi * r);
  return QRectF(QPointF((wi - crop.width()) / 2.0, (hi - crop.height()) / 2.0), crop);
}

void ScaleImageView::paintEvent(QPaintEvent*) {
  if (image_.isNull()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  if (functionAsNormalImageView_) {
    QSizeF fitted = QSizeF(image_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
    const QRectF target(QPointF((width() - fitted.width()) / 2.0, (height() - fitted.height()) / 2.0), fitted);
    painter.drawImage(target, image_);
    return;
  }
  const QRectF source = cropRect(QSizeF(image_.size()), QSizeF(size()));
  if (source.isEmpty()) return;
  // Replaces the pixels, alpha included, instead of blending the image over what is there.
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  painter.drawImage(QRectF(rect()), image_, source);
}

}  // namespace brimwald
