#pragma once
// The content view of the tag and location popovers. When it first enters a window it puts a
// PopoverBackgroundView behind everything in that window, covering the whole frame and
// following its size, so the whole popover shows `backgroundColor`. Later moves add nothing.
// Setting the colour before that only stores it; the background view takes it over.
// Main thread only.

#include "kit/PopoverBackgroundView.h"

#include <QColor>
#include <QPointer>
#include <QWidget>

namespace brimwald {

class PopoverContentView : public QWidget {
  Q_OBJECT

 public:
  explicit PopoverContentView(QWidget* parent = nullptr);

  QColor backgroundColor() const { return backgroundColor_; }
  // Stores the colour and hands it to the background view when there is one (which redraws).
  void setBackgroundColor(const QColor& color);
  PopoverBackgroundView* backgroundView() const { return backgroundView_; }

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void installBackground();

  QPointer<PopoverBackgroundView> backgroundView_;
  QColor backgroundColor_;
};

}  // namespace brimwald
