/*
 * Paints the button from back to front on each paint event: shadow, filled oval, then icon or
 * text. Nothing is cached, so a stored colour shows at the next repaint. An icon takes precedence
 * over text.
 */
#include "kit/RoundButton.h"

#include "kit/Palette.h"

#include <QPainter>

namespace brimwald {

RoundButton::RoundButton(QWidget* parent)
    : QAbstractButton(parent), color_(Palette::brandOrangeColor()), highlightColor_(Palette::brandDarkOrangeColor()) {}

void RoundButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF oval = QRectF(rect()).adjusted(1.2, 0.5, -1.2, -2.0);
  // The shadow: black at 0.8 alpha, 1.5 points below, softened over about 1.2 points.
  for (int ring = 3; ring >= 1; --ring) {
    // The spreads are 1.2, 0.8 and 0.4, largest first. The outer edge gets one layer of about 0.27
    // alpha and the middle all three, which makes the edge soft.
    const double spread = 0.4 * ring;
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgbF(0, 0, 0, float(0.8 / 3.0)));
    painter.drawEllipse(oval.translated(0, 1.5).adjusted(-spread, -spread, spread, spread));
  }
  painter.setBrush(isDown() ? highlightColor_ : color_);
  painter.drawEllipse(oval);
  if (!icon().isNull()) {
    // The icon is shrunk to the oval but never enlarged.
    const QSize side = iconSize().boundedTo(oval.size().toSize());
    const QRect target(QPoint(int(oval.center().x() - side.width() / 2.0), int(oval.center().y() - side.height() / 2.0)),
                       side);
    icon().paint(&painter, target, Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled,
                 isDown() ? QIcon::On : QIcon::Off);
  } else if (!text().isEmpty()) {
    painter.setPen(Qt::white);
    painter.drawText(oval, Qt::AlignCenter, text());
  }
}

}  // namespace brimwald
