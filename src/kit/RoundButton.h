#pragma once
// A filled circle with a soft shadow falling downwards and the button's icon (or title) on top:
// the note list's new-note button. Pressed, it fills with `highlightColor`; each change of the
// pressed state redraws it. Colour setters only store. Main thread only.

#include <QAbstractButton>
#include <QColor>

namespace brimwald {

class RoundButton : public QAbstractButton {
  Q_OBJECT

 public:
  explicit RoundButton(QWidget* parent = nullptr);

  QColor color() const { return color_; }
  void setColor(const QColor& color) { color_ = color; }
  QColor highlightColor() const { return highlightColor_; }
  void setHighlightColor(const QColor& color) { highlightColor_ = color; }

  QSize sizeHint() const override { return QSize(32, 32); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
  QColor highlightColor_;
};

}  // namespace brimwald
