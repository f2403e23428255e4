#include "foundation/MainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <limits>
#include <map>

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

struct QtMainQueue::Waiting {
  std::mutex mutex;
  quint64 nextId = 0;
  std::map<quint64, Task> tasks;
};

QtMainQueue::QtMainQueue() : waiting_(std::make_shared<Waiting>()) {}

QtMainQueue::~QtMainQueue() = default;

quint64 QtMainQueue::keep(Task task) {
  std::lock_guard lock(waiting_->mutex);
  const quint64 id = waiting_->nextId++;
  waiting_->tasks.emplace(id, std::move(task));
  return id;
}

void QtMainQueue::run(const std::weak_ptr<Waiting>& waiting, quint64 id) {
  Task task;
  {
    const std::shared_ptr<Waiting> tasks = waiting.lock();
    if (!tasks) return;
    std::lock_guard lock(tasks->mutex);
    const auto it = tasks->tasks.find(id);
    if (it == tasks->tasks.end()) return;
    task = std::move(it->second);
    tasks->tasks.erase(it);
  }
  task();  // and destroyed here, with no lock held
}

void QtMainQueue::dispatch(Task task) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || !task) {
    return;
  }
  const quint64 id = keep(std::move(task));
  const std::weak_ptr<Waiting> waiting = waiting_;
  QMetaObject::invokeMethod(app, [waiting, id] { run(waiting, id); }, Qt::QueuedConnection);
}

void QtMainQueue::dispatchAfter(qint64 delayMs, Task task) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || !task) {
    return;
  }
  const int delay = static_cast<int>(std::clamp<qint64>(delayMs, 0, std::numeric_limits<int>::max()));
  const quint64 id = keep(std::move(task));
  const std::weak_ptr<Waiting> waiting = waiting_;
  // The timer must be started on the application's thread; hop there first.
  QMetaObject::invokeMethod(
      app,
      [app, delay, waiting, id] { QTimer::singleShot(delay, Qt::PreciseTimer, app, [waiting, id] { run(waiting, id); }); },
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
