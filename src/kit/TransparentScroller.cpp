/*
 * Paints a scroll bar as a bare capsule over whatever lies behind it. The style still decides
 * where the knob is, so the drawing follows the area that reacts to the mouse.
 */
#include "kit/TransparentScroller.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionSlider>

namespace brimwald {

TransparentScroller::TransparentScroller(Qt::Orientation orientation, QWidget* parent)
    : QScrollBar(orientation, parent) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

QRect TransparentScroller::knobRect() const {
  QStyleOptionSlider option;
  initStyleOption(&option);
  return style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
}

void TransparentScroller::paintEvent(QPaintEvent*) {
  // The track stays clear; only the knob is drawn.
  const QRectF knob = knobRect();
  // Without a range there is nothing to scroll, and the bar stays invisible.
  if (knob.isEmpty() || maximum() <= minimum()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath capsule;
  if (orientation() == Qt::Vertical) {
    const double cx = knob.center().x();
    // At least 8 long, the capsule's thickness, so the shortest knob is a full circle.
    const double length = std::max(knob.height(), 8.0);
    capsule.addRoundedRect(QRectF(cx - 4, knob.y(), 8, length), 4, 4);
  } else {
    const double cy = knob.center().y();
    const double length = std::max(knob.width(), 8.0);
    capsule.addRoundedRect(QRectF(knob.x(), cy - 4, length, 8), 4, 4);
  }
  painter.fillPath(capsule, QColor::fromRgbF(1.0f / 3, 1.0f / 3, 1.0f / 3));
}

}  // namespace brimwald
