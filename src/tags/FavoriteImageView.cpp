#include "tags/FavoriteImageView.h"

#include "kit/NamedImages.h"
#include "kit/Palette.h"
#include "tags/TagRowController.h"

#include <QMouseEvent>

namespace brimwald {

FavoriteImageView::FavoriteImageView(QWidget* parent) : QLabel(parent) {
  setObjectName(QStringLiteral("favoriteStar"));
  setAlignment(Qt::AlignCenter);
}

FavoriteImageView* FavoriteImageView::makeStar(TagRowController* row) {
  auto* star = new FavoriteImageView;
  const QSize size = namedImageSize(QStringLiteral("FavoriteTagRow"));
  star->setPixmap(namedPixmap(QStringLiteral("FavoriteTagRow"), size, 2.0, Palette::brandOrangeColor()));
  star->setFixedSize(size.isValid() ? size : QSize(16, 16));
  star->setTagRowController(row);
  return star;
}

void FavoriteImageView::mousePressEvent(QMouseEvent* event) {
  QLabel::mousePressEvent(event);
  if (tagRowController_) tagRowController_->assignedTagClicked(this);
}

}  // namespace brimwald
