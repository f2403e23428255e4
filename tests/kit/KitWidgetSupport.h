#pragma once
// Helpers for the kit's widget tests: a manual main queue installed for one test, and
// pictures of widgets saved when BRIMWALD_SCREENSHOTS names a folder.

#include "foundation/MainQueue.h"
#include "foundation/ManualMainQueue.h"

#include <QDir>
#include <QImage>
#include <QWidget>

#include <memory>

namespace brimwald::test {

class ScopedManualQueue {
 public:
  ScopedManualQueue()
      : clock_(std::make_shared<ManualClock>(1'000'000)),
        queue_(std::make_shared<ManualMainQueue>(clock_)),
        previous_(MainQueue::setInstance(queue_)) {}
  ~ScopedManualQueue() { MainQueue::setInstance(previous_); }
  ScopedManualQueue(const ScopedManualQueue&) = delete;
  ScopedManualQueue& operator=(const ScopedManualQueue&) = delete;

  ManualMainQueue& queue() { return *queue_; }
  const std::shared_ptr<ManualClock>& clock() const { return clock_; }
  int advance(qint64 ms) { return queue_->advance(ms); }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<ManualMainQueue> queue_;
  std::shared_ptr<MainQueue> previous_;
};

// The widget as drawn, at one device pixel per point.
inline QImage rendered(QWidget& widget) {
  QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

inline void saveScreenshot(QWidget& widget, const QString& name) {
  const QString folder = qEnvironmentVariable("BRIMWALD_SCREENSHOTS");
  if (folder.isEmpty()) return;
  QDir().mkpath(folder);
  widget.grab().save(folder + "/" + name + ".png");
}

}  // namespace brimwald::test
