#pragma once
// The main queue that tests and benchmarks pump themselves, on a clock of their own, so that
// "later" and "after 500 ms" are under their control.

#include "foundation/MainQueue.h"
#include "foundation/ManualClock.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace brimwald {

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
  // Blocks until a task is due on the queue's clock or `timeoutMs` passes, without waking
  // for tasks queued for later; for pumps that wait for other threads' work. Returns whether
  // a task is due.
  bool waitForDueTask(qint64 timeoutMs);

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
