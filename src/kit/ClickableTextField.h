#pragma once
// A label that behaves like a link. Its text sits `sideMargin` points in from the left edge;
// over the text (the "highlight rectangle": 2 x sideMargin + the text's width + 3, at most the
// field's width, full height, from the left edge) the pointer turns into a pointing hand and a
// light rounded highlight shows; a press there darkens the text and emits `clicked`. A press
// right of the text sends nothing. Main thread only.

#include <QColor>
#include <QWidget>

namespace brimwald {

class ClickableTextField : public QWidget {
  Q_OBJECT

 public:
  explicit ClickableTextField(QWidget* parent = nullptr);
  explicit ClickableTextField(const QString& text, QWidget* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);
  double sideMargin() const { return sideMargin_; }
  void setSideMargin(double margin) { sideMargin_ = margin; update(); }

  QRectF highlightBounds() const;
  QColor highlightColor() const { return highlightColor_; }
  QColor currentTextColor() const { return textColor_; }

  QSize sizeHint() const override;

 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void setHovered(bool hovered);

  QString text_;
  double sideMargin_ = 5.0;
  QColor highlightColor_ = Qt::transparent;
  QColor textColor_;
  bool hovered_ = false;
};

}  // namespace brimwald
