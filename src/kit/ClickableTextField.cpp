/*
 * Draws a line of text that reacts to the mouse as a link does. Moves and leaving go through
 * setHovered, press and release change the text colour, and paintEvent draws from the two colours
 * they leave behind. highlightBounds serves hovering, pressing and painting alike, so the three
 * agree on the area.
 */
#include "kit/ClickableTextField.h"

#include "kit/Palette.h"

#include <QMouseEvent>
#include <QPainter>

namespace brimwald {

namespace {
QColor hoverColor() { return QColor::fromRgbF(0.93f, 0.93f, 0.93f); }
QColor pressedTextColor() { return QColor::fromRgbF(0.4f, 0.4f, 0.4f); }
}  // namespace

ClickableTextField::ClickableTextField(QWidget* parent)
    : QWidget(parent), textColor_(Palette::darkTextColor()) {
  // Without tracking, Qt sends moves only while a button is held, and the highlight would not
  // follow a free pointer.
  setMouseTracking(true);
}

ClickableTextField::ClickableTextField(const QString& text, QWidget* parent) : ClickableTextField(parent) {
  text_ = text;
}

void ClickableTextField::setText(const QString& text) {
  text_ = text;
  updateGeometry();
  update();
}

QRectF ClickableTextField::highlightBounds() const {
  const double textWidth = QFontMetricsF(font()).horizontalAdvance(text_);
  // With a margin of 5 and text 40 wide this gives 2 x 5 + 40 + 3 = 53; a field only 30 wide caps
  // it at 30.
  const double width = std::min(2 * sideMargin_ + textWidth + 3, double(this->width()));
  return QRectF(0, 0, width, height());
}

QSize ClickableTextField::sizeHint() const {
  const QFontMetrics metrics(font());
  return QSize(int(std::ceil(2 * sideMargin_ + metrics.horizontalAdvance(text_) + 3)), metrics.height() + 4);
}

void ClickableTextField::setHovered(bool hovered) {
  // Moves within the text end here, so they neither repaint nor undo the pressed colour.
  if (hovered == hovered_) return;
  hovered_ = hovered;
  if (hovered) {
    highlightColor_ = hoverColor();
    setCursor(Qt::PointingHandCursor);
  } else {
    highlightColor_ = Qt::transparent;
    textColor_ = Palette::darkTextColor();
    unsetCursor();
  }
  update();
}

void ClickableTextField::mouseMoveEvent(QMouseEvent* event) {
  setHovered(highlightBounds().contains(event->position()));
  QWidget::mouseMoveEvent(event);
}

void ClickableTextField::leaveEvent(QEvent* event) {
  setHovered(false);
  QWidget::leaveEvent(event);
}

void ClickableTextField::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && highlightBounds().contains(event->position())) {
    textColor_ = pressedTextColor();
    update();
    emit clicked();
    // The base class would ignore the press and let it go on to the parent widget.
    return;
  }
  QWidget::mousePressEvent(event);
}

void ClickableTextField::mouseReleaseEvent(QMouseEvent* event) {
  textColor_ = Palette::darkTextColor();
  update();
  QWidget::mouseReleaseEvent(event);
}

void ClickableTextField::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (highlightColor_.alpha() != 0) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(highlightColor_);
    painter.drawRoundedRect(highlightBounds(), 3, 3);
  }
  painter.setPen(textColor_);
  painter.setFont(font());
  const QRectF textArea(sideMargin_, 0, std::max(0.0, width() - sideMargin_), height());
  painter.drawText(textArea, Qt::AlignLeft | Qt::AlignVCenter, text_);
}

}  // namespace brimwald
