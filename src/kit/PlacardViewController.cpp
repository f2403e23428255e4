/*
 * Builds a picture-over-text view on demand and adjusts it afterwards. view() runs loadView()
 * once, guarded by loaded_, and the colour, margin and size setters all go through view() first,
 * so calling one of them brings the view into being. imageSize_ is the state they share: a size
 * setter changes one side of it, and applyImageSize() carries it to the label and the picture.
 */
#include "kit/PlacardViewController.h"

#include "kit/NamedImages.h"
#include "kit/Palette.h"

#include <QLabel>
#include <QVBoxLayout>

#include <cmath>

namespace brimwald {

PlacardViewController::PlacardViewController(QObject* parent) : QObject(parent) {}

PlacardViewController::~PlacardViewController() {
  // A view with a parent belongs to that parent and is left alone; the QPointer reads null once
  // the view has been deleted elsewhere.
  if (view_ && !view_->parent()) delete view_.data();
}

PlacardView* PlacardViewController::view() {
  // loaded_ stays true after the view is deleted elsewhere, so no second one is built and null is
  // returned. The setters check for that before they touch the raw child pointers, which would
  // then dangle.
  if (!loaded_) loadView();
  return view_;
}

void PlacardViewController::loadView() {
  loaded_ = true;
  auto* root = new PlacardView;
  root->setObjectName(QStringLiteral("PlacardView"));
  imageView_ = new QLabel(root);
  imageView_->setObjectName(QStringLiteral("imageView"));
  imageView_->setAlignment(Qt::AlignCenter);
  labelTextField_ = new QLabel(root);
  labelTextField_->setObjectName(QStringLiteral("labelTextField"));
  labelTextField_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  labelTextField_->setWordWrap(true);
  QFont font = labelTextField_->font();
  font.setPointSizeF(font.pointSizeF() * 1.3);
  labelTextField_->setFont(font);
  QPalette palette = labelTextField_->palette();
  palette.setColor(QPalette::WindowText, Palette::placeholderTextColor());
  labelTextField_->setPalette(palette);
  layout_ = new QVBoxLayout(root);
  layout_->setContentsMargins(16, 120, 16, 16);
  layout_->setSpacing(12);
  layout_->addWidget(imageView_, 0, Qt::AlignHCenter);
  layout_->addWidget(labelTextField_);
  layout_->addStretch(1);
  view_ = root;
  applyImageSize();
  // Picture and message are applied once, now.
  if (hasNamedImage(imageName_)) {
    imageView_->setPixmap(namedPixmap(imageName_, imageSize_));
  }
  labelTextField_->setText(label_);
}

void PlacardViewController::applyImageSize() {
  if (!imageView_) return;
  imageView_->setFixedSize(imageSize_);
  if (hasNamedImage(imageName_)) imageView_->setPixmap(namedPixmap(imageName_, imageSize_));
}

void PlacardViewController::useBackgroundColor(const QColor& color) {
  PlacardView* placard = view();
  if (!placard) return;
  placard->setBackgroundColor(color);
  placard->update();
}

void PlacardViewController::specifyTopMargin(double points) {
  if (!view()) return;
  QMargins margins = layout_->contentsMargins();
  margins.setTop(int(std::lround(points)));
  layout_->setContentsMargins(margins);
}

void PlacardViewController::specifyImageWidth(double points) {
  if (!view()) return;
  // Only one side changes: from the initial 64 by 64, a width of 99.5 rounds to 100 and gives 100
  // by 64.
  imageSize_.setWidth(int(std::lround(points)));
  applyImageSize();
}

void PlacardViewController::specifyImageHeight(double points) {
  if (!view()) return;
  imageSize_.setHeight(int(std::lround(points)));
  applyImageSize();
}

}  // namespace brimwald
