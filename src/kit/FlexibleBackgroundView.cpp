/*
 * Paints an optional fill first, then the top and bottom rules over it, from state the setters
 * store. The colour setters call update(), which queues a paint event; widths, offsets and the
 * appearance type are only stored, so set them before a colour to have them show in that repaint.
 */
#include "kit/FlexibleBackgroundView.h"

#include <QPaintEvent>
#include <QPainter>

namespace brimwald {

FlexibleBackgroundView::FlexibleBackgroundView(QWidget* parent) : QWidget(parent) {}

void FlexibleBackgroundView::useSolidColorAppearanceWithColor(const QColor& color) {
  appearanceType_ = FlexibleBackgroundViewAppearanceType::solidColor;
  setSolidColor(color);
}

void FlexibleBackgroundView::setSolidColor(const QColor& color) {
  solidColor_ = color;
  update();
}

void FlexibleBackgroundView::setTopLineColor(const QColor& color) {
  topLineColor_ = color;
  update();
}

void FlexibleBackgroundView::setBottomLineColor(const QColor& color) {
  bottomLineColor_ = color;
  update();
}

double FlexibleBackgroundView::topRuleY() const {
  // On a height of 30, a width of 2 and an offset of 5 give a centre of 6, so the rule covers 5 to
  // 7.
  const double offset = topLineOffset_ > 0 && height() > topLineOffset_ ? topLineOffset_ : 0.0;
  return topLineWidth_ / 2.0 + offset;
}

double FlexibleBackgroundView::bottomRuleY() const {
  const double offset = bottomLineOffset_ > 0 && height() > bottomLineOffset_ ? bottomLineOffset_ : 0.0;
  // Height 30, width 2 and offset 5 give 30 - 1 - 5 = 24.
  return height() - bottomLineWidth_ / 2.0 - offset;
}

void FlexibleBackgroundView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  if (appearanceType_ == FlexibleBackgroundViewAppearanceType::solidColor && solidColor_.alpha() != 0) {
    // Source mode writes the colour with its alpha instead of blending it; SourceOver must be back
    // before the rules, or translucent ones would replace the fill.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(event->rect(), solidColor_);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  }
  auto rule = [&painter, this](double y, double width, const QColor& color) {
    painter.setPen(QPen(color, width, Qt::SolidLine, Qt::FlatCap));
    painter.drawLine(QPointF(0, y), QPointF(this->width(), y));
  };
  // A pen of width 0 still draws a one-pixel line in Qt, so the width test is what hides a rule.
  if (topLineWidth_ > 0) rule(topRuleY(), topLineWidth_, topLineColor_);
  if (bottomLineWidth_ > 0) rule(bottomRuleY(), bottomLineWidth_, bottomLineColor_);
}

}  // namespace brimwald
