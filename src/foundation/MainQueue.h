#pragma once
// The main queue: work handed to the thread that runs the application's event loop.
//
// In the application the queue is the Qt event loop of the QCoreApplication
// (QtMainQueue). Tests install a ManualMainQueue (tests/doubles) and pump it themselves, so that
// "later" and "after 500 ms" are under their control.
//
//   MainQueue::post([] { ... });            // soon, on the main thread
//   MainQueue::postAfter(500, [] { ... });  // not before 500 ms from now

#include <QtGlobal>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/Clock.h"

namespace brimwald {

class MainQueue {
 public:
  using Task = std::function<void()>;

  virtual ~MainQueue() = default;

  // Queue a task; callable from any thread. Tasks run in the order they were queued.
  virtual void dispatch(Task task) = 0;
  // Queue a task to run once `delayMs` milliseconds have passed.
  virtual void dispatchAfter(qint64 delayMs, Task task) = 0;
  // Whether the calling thread is the one that runs this queue's tasks.
  virtual bool isQueueThread() const = 0;

  // The process's main queue: a QtMainQueue unless another one was installed.
  static std::shared_ptr<MainQueue> instance();
  // Installs `queue` (null restores the Qt queue) and returns the one it replaced.
  static std::shared_ptr<MainQueue> setInstance(std::shared_ptr<MainQueue> queue);

  // Shorthands for instance()->dispatch / dispatchAfter / isQueueThread.
  static void post(Task task);
  static void postAfter(qint64 delayMs, Task task);
  static bool isMainThread();
};

// Runs tasks on the thread of the QCoreApplication through its event loop.
// Tasks posted while no QCoreApplication exists are dropped. The tasks wait in this queue, not
// in Qt's events (an event only names its task): Qt deletes the events still waiting when the
// application object goes while it holds its posted-event lock, and a task destroyed there that
// held the last reference to an object with events of its own would take that lock again and
// hang. Tasks whose event never ran go with the queue.
class QtMainQueue final : public MainQueue {
 public:
  QtMainQueue();
  ~QtMainQueue() override;
  void dispatch(Task task) override;
  void dispatchAfter(qint64 delayMs, Task task) override;
  bool isQueueThread() const override;

 private:
  struct Waiting;
  static void run(const std::weak_ptr<Waiting>& waiting, quint64 id);
  quint64 keep(Task task);
  std::shared_ptr<Waiting> waiting_;
};

}  // namespace brimwald
