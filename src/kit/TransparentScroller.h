#pragma once
// A scroll bar with a transparent track and an 8-point dark grey capsule as its knob.
// Main thread only.

#include <QScrollBar>

namespace brimwald {

class TransparentScroller : public QScrollBar {
  Q_OBJECT

 public:
  explicit TransparentScroller(Qt::Orientation orientation = Qt::Vertical, QWidget* parent = nullptr);

  // The knob's rectangle in the scroller, as the style places it.
  QRect knobRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace brimwald
