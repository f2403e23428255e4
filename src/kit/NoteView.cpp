/*
 * Fills the whole widget first, then paints the header band over the top of that fill.
 */
#include "kit/NoteView.h"

#include <QPainter>

namespace brimwald {

NoteView::NoteView(QWidget* parent) : QWidget(parent) {}

void NoteView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), backgroundColor_);
  painter.fillRect(QRect(0, 0, width(), kHeaderHeight), headerColor_);
}

}  // namespace brimwald
