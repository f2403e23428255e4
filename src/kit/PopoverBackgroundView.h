#pragma once
// The fill behind a popover's whole frame, installed by PopoverContentView. Main thread only.

#include <QColor>
#include <QWidget>

namespace brimwald {

class PopoverBackgroundView : public QWidget {
  Q_OBJECT

 public:
  explicit PopoverBackgroundView(QWidget* parent = nullptr);

  QColor backgroundColor() const { return backgroundColor_; }
  void setBackgroundColor(const QColor& color);  // redraws

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor backgroundColor_;
};

}  // namespace brimwald
