/*
 * Draws a box sized to the widget on each repaint, without the count.
 */
#include "kit/CountView.h"

#include <QPainter>

namespace brimwald {

CountView::CountView(QWidget* parent) : QWidget(parent) {}

void CountView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The half-unit inset keeps the outline from being clipped at the edges.
  const QRectF badge = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setBrush(Qt::white);
  painter.setPen(QPen(QColor::fromRgbF(0.7f, 0.7f, 0.7f), 0.5));
  painter.drawRoundedRect(badge, 3, 3);
}

}  // namespace brimwald
