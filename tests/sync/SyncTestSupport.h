#pragma once
// Shared pieces of the sync tests: a manual main queue installed for the test's life and a
// recorder of the notifications that reach the default centre.

#include <QString>
#include <QVariantMap>
#include <memory>
#include <ostream>
#include <vector>

#include "foundation/Clock.h"
#include "foundation/MainQueue.h"
#include "foundation/NotificationCenter.h"
#include "foundation/ManualMainQueue.h"

// Readable QString values in assertion failures (found by argument-dependent lookup).
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace brimwald::test {

// Installs a ManualMainQueue (on its own manual clock) and restores the previous queue.
class ScopedManualMainQueue {
 public:
  explicit ScopedManualMainQueue(std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'000'000))
      : clock_(std::move(clock)),
        queue_(std::make_shared<ManualMainQueue>(clock_)),
        previous_(MainQueue::setInstance(queue_)) {}
  ~ScopedManualMainQueue() { MainQueue::setInstance(previous_); }
  ScopedManualMainQueue(const ScopedManualMainQueue&) = delete;
  ScopedManualMainQueue& operator=(const ScopedManualMainQueue&) = delete;

  ManualMainQueue& queue() { return *queue_; }
  const std::shared_ptr<ManualClock>& clock() const { return clock_; }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<ManualMainQueue> queue_;
  std::shared_ptr<MainQueue> previous_;
};

// Records every notification that `object` sends (all names), with whether it arrived on
// the main queue's thread.
class NotificationRecorder {
 public:
  struct Entry {
    QString name;
    QVariantMap userInfo;
    bool onMainThread;
  };

  explicit NotificationRecorder(const void* object)
      : token_(NotificationCenter::defaultCenter().addObserver(QString(), object, [this](const Notification& n) {
          entries_.push_back({n.name, n.userInfo, MainQueue::isMainThread()});
        })) {}

  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<QString> names() const {
    std::vector<QString> result;
    for (const Entry& e : entries_) {
      result.push_back(e.name);
    }
    return result;
  }
  void clear() { entries_.clear(); }

 private:
  std::vector<Entry> entries_;
  ObserverToken token_;
};

}  // namespace brimwald::test
