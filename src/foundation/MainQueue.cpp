#include "foundation/MainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <limits>

namespace brimwald {

namespace {

std::mutex& instanceMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<MainQueue>& installedQueue() {
  static std::shared_ptr<MainQueue> queue;
  return queue;
}

std::shared_ptr<MainQueue> qtQueue() {
  static const std::shared_ptr<MainQueue> queue = std::make_shared<QtMainQueue>();
  return queue;
}

}  // namespace

std::shared_ptr<MainQueue> MainQueue::instance() {
  std::lock_guard lock(instanceMutex());
  if (!installedQueue()) {
    return qtQueue();
  }
  return installedQueue();
}

std::shared_ptr<MainQueue> MainQueue::setInstance(std::shared_ptr<MainQueue> queue) {
  std::lock_guard lock(instanceMutex());
  std::shared_ptr<MainQueue> previous = installedQueue() ? installedQueue() : qtQueue();
  installedQueue() = std::move(queue);
  return previous;
}

void MainQueue::post(Task task) { instance()->dispatch(std::move(task)); }

void MainQueue::postAfter(qint64 delayMs, Task task) {
  instance()->dispatchAfter(delayMs, std::move(task));
}

bool MainQueue::isMainThread() { return instance()->isQueueThread(); }

// --- QtMainQueue ---

void QtMainQueue::dispatch(Task task) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || !task) {
    return;
  }
  QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

void QtMainQueue::dispatchAfter(qint64 delayMs, Task task) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || !task) {
    return;
  }
  const int delay = static_cast<int>(std::clamp<qint64>(delayMs, 0, std::numeric_limits<int>::max()));
  // The timer must be started on the application's thread; hop there first.
  QMetaObject::invokeMethod(
      app,
      [app, delay, task = std::move(task)]() mutable {
        QTimer::singleShot(delay, Qt::PreciseTimer, app, std::move(task));
      },
      Qt::QueuedConnection);
}

bool QtMainQueue::isQueueThread() const {
  QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

// --- ManualMainQueue ---

ManualMainQueue::ManualMainQueue(std::shared_ptr<ManualClock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<ManualClock>()) {}

void ManualMainQueue::dispatch(Task task) { dispatchAfter(0, std::move(task)); }

void ManualMainQueue::dispatchAfter(qint64 delayMs, Task task) {
  if (!task) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry{clock_->nowMs() + std::max<qint64>(0, delayMs), nextOrder_++, std::move(task)});
  }
  posted_.notify_all();
}

bool ManualMainQueue::isQueueThread() const {
  std::lock_guard lock(mutex_);
  return pumpThread_ == std::this_thread::get_id();
}

bool ManualMainQueue::takeDue(qint64 limitMs, Entry& out) {
  std::lock_guard lock(mutex_);
  pumpThread_ = std::this_thread::get_id();
  auto best = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->dueMs > limitMs) {
      continue;
    }
    if (best == entries_.end() || it->dueMs < best->dueMs ||
        (it->dueMs == best->dueMs && it->order < best->order)) {
      best = it;
    }
  }
  if (best == entries_.end()) {
    return false;
  }
  out = std::move(*best);
  entries_.erase(best);
  return true;
}

int ManualMainQueue::runPending() {
  int ran = 0;
  Entry entry;
  while (takeDue(clock_->nowMs(), entry)) {
    entry.task();
    ++ran;
  }
  return ran;
}

int ManualMainQueue::advance(qint64 ms) {
  const qint64 target = clock_->nowMs() + std::max<qint64>(0, ms);
  int ran = 0;
  Entry entry;
  while (takeDue(target, entry)) {
    if (entry.dueMs > clock_->nowMs()) {
      clock_->setNowMs(entry.dueMs);
    }
    entry.task();
    ++ran;
  }
  if (clock_->nowMs() < target) {
    clock_->setNowMs(target);
  }
  return ran;
}

int ManualMainQueue::pendingCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(entries_.size());
}

bool ManualMainQueue::waitForTask(qint64 timeoutMs) {
  std::unique_lock lock(mutex_);
  return posted_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !entries_.empty(); });
}

}  // namespace brimwald
