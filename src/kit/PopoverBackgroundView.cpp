/*
 * Fills its whole rectangle with one stored colour, initially the palette's dark background;
 * setting another schedules a repaint, and paintEvent() reads the stored value.
 */
#include "kit/PopoverBackgroundView.h"

#include "kit/Palette.h"

#include <QPainter>

namespace brimwald {

PopoverBackgroundView::PopoverBackgroundView(QWidget* parent)
    : QWidget(parent), backgroundColor_(Palette::darkBackgroundColor()) {
  setObjectName(QStringLiteral("PopoverBackgroundView"));
}

void PopoverBackgroundView::setBackgroundColor(const QColor& color) {
  backgroundColor_ = color;
  update();
}

void PopoverBackgroundView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), backgroundColor_);
}

}  // namespace brimwald
