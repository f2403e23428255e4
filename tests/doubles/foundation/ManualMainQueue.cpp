/*
 * Holds posted tasks in an unsorted list, each stamped with a due time on the manual clock, and
 * runs them on whichever thread pumps. Both pumps fetch one task at a time through takeDue() and
 * run it after the mutex is released, so a task may itself post more.
 */
#include "foundation/ManualMainQueue.h"

#include <algorithm>
#include <chrono>

namespace brimwald {


ManualMainQueue::ManualMainQueue(std::shared_ptr<ManualClock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<ManualClock>()) {}

void ManualMainQueue::dispatch(Task task) { dispatchAfter(0, std::move(task)); }

void ManualMainQueue::dispatchAfter(qint64 delayMs, Task task) {
  if (!task) {
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // A negative delay counts as zero. The order number keeps tasks with equal due times first in,
    // first out.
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
  // Recorded even when nothing is due, so isQueueThread() stays true for this thread until another
  // one pumps.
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
  // With the clock at 1000, advance(500) aims at 1500; a task due at 1200 that posts another with
  // a 100 ms delay gets that one run at 1300 in the same call.
  while (takeDue(target, entry)) {
    // An overdue task runs at the current time, as the clock must not be set back.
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

bool ManualMainQueue::waitForDueTask(qint64 timeoutMs) {
  std::unique_lock lock(mutex_);
  return posted_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
    const qint64 now = clock_->nowMs();
    return std::any_of(entries_.begin(), entries_.end(), [now](const Entry& e) { return e.dueMs <= now; });
  });
}

}  // namespace brimwald
