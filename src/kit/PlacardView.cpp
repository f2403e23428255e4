/*
 * Fills only the rectangle due for repaint, and returns before making a painter when no colour is
 * set.
 */
#include "kit/PlacardView.h"

#include <QPaintEvent>
#include <QPainter>

namespace brimwald {

PlacardView::PlacardView(QWidget* parent) : QWidget(parent) {}

void PlacardView::paintEvent(QPaintEvent* event) {
  if (!backgroundColor_) return;
  QPainter painter(this);
  painter.fillRect(event->rect(), *backgroundColor_);
}

}  // namespace brimwald
