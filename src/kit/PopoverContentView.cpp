/*
 * Slips one coloured widget behind the contents of its window on first show, then keeps it as
 * large as that window by filtering the window's resize events.
 */
#include "kit/PopoverContentView.h"

#include "kit/Palette.h"

#include <QEvent>

namespace brimwald {

PopoverContentView::PopoverContentView(QWidget* parent)
    : QWidget(parent), backgroundColor_(Palette::darkBackgroundColor()) {}

void PopoverContentView::setBackgroundColor(const QColor& color) {
  backgroundColor_ = color;
  if (backgroundView_) backgroundView_->setBackgroundColor(color);
}

void PopoverContentView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  installBackground();
}

void PopoverContentView::installBackground() {
  if (backgroundView_) return;
  QWidget* frame = window();
  // A view that is itself the window has no outer frame to fill; backgroundView_ stays null, so a
  // later show tries again.
  if (!frame || frame == this) return;
  auto* background = new PopoverBackgroundView(frame);
  background->setBackgroundColor(backgroundColor_);
  background->setGeometry(frame->rect());
  // A new child starts on top of its siblings, so without this it would cover the content.
  background->lower();
  background->show();
  frame->installEventFilter(this);
  backgroundView_ = background;
}

bool PopoverContentView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize && backgroundView_ && watched == backgroundView_->parentWidget()) {
    backgroundView_->setGeometry(backgroundView_->parentWidget()->rect());
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace brimwald
