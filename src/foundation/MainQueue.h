#pragma once
// The main queue: work handed to the thread that runs the application's event loop.
//
// In the application the queue is the Qt event loop of the QCoreApplication
// (QtMainQueue). Tests install a ManualMainQueue and pump it themselves, so that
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

// A queue that runs nothing until pumped, on a clock of its own. Posting is thread safe;
// runPending() and advance() run the tasks on the calling thread (which then counts as
// the queue's thread).
class ManualMainQueue final : public MainQueue {
 public:
  explicit ManualMainQueue(std::shared_ptr<ManualClock> clock = nullptr);

  void dispatch(Task task) override;
  void dispatchAfter(qint64 delayMs, Task task) override;
  bool isQueueThread() const override;

  // Runs every task that is due now, including those that the tasks queue for now.
  // Returns how many ran.
  int runPending();
  // Moves the clock forward by `ms`, running each task as its time comes, in order of
  // due time (the clock shows the task's due time while it runs). Returns how many ran.
  int advance(qint64 ms);
  // Tasks queued and not yet run (due or not).
  int pendingCount() const;
  // Blocks until at least one task is queued or `timeoutMs` passes; for tests whose
  // tasks are posted from other threads. Returns whether a task is queued.
  bool waitForTask(qint64 timeoutMs);

  const std::shared_ptr<ManualClock>& clock() const { return clock_; }

 private:
  struct Entry {
    qint64 dueMs;
    std::uint64_t order;
    Task task;
  };
  // Takes the earliest task due at or before `limitMs`, if any.
  bool takeDue(qint64 limitMs, Entry& out);

  std::shared_ptr<ManualClock> clock_;
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::vector<Entry> entries_;
  std::uint64_t nextOrder_ = 0;
  std::thread::id pumpThread_;  // the thread that pumped last; none before
};

}  // namespace brimwald
