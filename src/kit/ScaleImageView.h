#pragma once
// An image view that fills itself with its picture, centred and cropped to its own aspect
// ratio (a 400 x 200 picture in a 100 x 100 view shows its centre 200 x 200), worked out from
// the view's size at every paint; or, when `functionAsNormalImageView` is true, the whole
// picture scaled proportionally. Main thread only.

#include <QImage>
#include <QWidget>

namespace brimwald {

class ScaleImageView : public QWidget {
  Q_OBJECT

 public:
  explicit ScaleImageView(QWidget* parent = nullptr);

  QImage image() const { return image_; }
  void setImage(const QImage& image);  // a null image clears the view
  bool functionAsNormalImageView() const { return functionAsNormalImageView_; }
  void setFunctionAsNormalImageView(bool on) { functionAsNormalImageView_ = on; }

  // The part of the picture drawn into a view of this size (the centred crop).
  static QRectF cropRect(const QSizeF& imageSize, const QSizeF& viewSize);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage image_;
  bool functionAsNormalImageView_ = false;
};

}  // namespace brimwald
