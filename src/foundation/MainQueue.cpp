/*
 * Holds the process's main queue behind a mutex and implements the one that runs on Qt's event
 * loop. A dispatched task is stored in a map under a fresh id, and the event carries just that id
 * and a weak pointer to the map. When the event arrives, run takes the task out and calls it; a
 * delayed task passes through a timer first.
 */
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
  // The Qt queue stands in for null here, so the caller can pass the result back later to restore
  // what was in use.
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
    // Declared before the lock so that it is released after it: the mutex lives inside the object
    // this pointer keeps alive.
    const std::shared_ptr<Waiting> tasks = waiting.lock();
    if (!tasks) return;
    std::lock_guard lock(tasks->mutex);
    const auto it = tasks->tasks.find(id);
    if (it == tasks->tasks.end()) return;
    // Taken out under the lock but called after it, so a task may dispatch further tasks without
    // blocking on this mutex.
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
  // QTimer takes an int: a delay of -5 becomes 0, and one beyond the int range becomes the largest
  // int, about 24.8 days.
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

}  // namespace brimwald
