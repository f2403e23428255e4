/*
 * Paints a half-transparent white wash, filling just the rectangle that each paint event reports.
 */
#include "kit/WhiteView.h"

#include <QPaintEvent>
#include <QPainter>

namespace brimwald {

WhiteView::WhiteView(QWidget* parent) : QWidget(parent) {}

void WhiteView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.fillRect(event->rect(), QColor(255, 255, 255, 128));
}

}  // namespace brimwald
