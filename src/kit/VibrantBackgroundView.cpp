/*
 * Paints a widget in one flat palette colour, filling just the rectangle that Qt asks to have
 * repainted.
 */
#include "kit/VibrantBackgroundView.h"

#include "kit/Palette.h"

#include <QPaintEvent>
#include <QPainter>

namespace brimwald {

VibrantBackgroundView::VibrantBackgroundView(QWidget* parent) : QWidget(parent) {}

void VibrantBackgroundView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  painter.fillRect(event->rect(), Palette::darkBackgroundColor());
}

}  // namespace brimwald
