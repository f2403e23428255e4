#include "sync/SyncOperationQueue.h"

#include <algorithm>

namespace brimwald {

using Clock = std::chrono::steady_clock;

// ---- SyncOperation ------------------------------------------------------------------------

SyncOperation::SyncOperation(QString name) : name_(std::move(name)), lastSign_(Clock::now()) {}

bool SyncOperation::isActive() const {
  std::lock_guard lock(mutex_);
  return phase_ == Phase::waiting;
}

bool SyncOperation::perform(const std::function<void()>& work) {
  std::lock_guard hold(workMutex_);
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::waiting) return false;
    lastSign_ = Clock::now();
  }
  if (work) work();
  return true;
}

bool SyncOperation::complete(const std::function<void()>& work) {
  std::lock_guard hold(workMutex_);
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::waiting) return false;
    phase_ = Phase::completing;
  }
  if (work) work();
  {
    std::lock_guard lock(mutex_);
    phase_ = Phase::finished;
  }
  changed_.notify_all();
  return true;
}

bool SyncOperation::abandon() {
  std::lock_guard hold(workMutex_);
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::waiting) return false;
    phase_ = Phase::abandoned;
  }
  changed_.notify_all();
  return true;
}

bool SyncOperation::waitForEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  for (;;) {
    switch (phase_) {
      case Phase::finished:
        return true;
      case Phase::abandoned:
        return false;
      case Phase::completing:
        changed_.wait(lock);
        continue;
      case Phase::waiting:
        break;
    }
    const auto deadline = lastSign_ + timeout;
    if (changed_.wait_until(lock, deadline) == std::cv_status::no_timeout) continue;
    if (phase_ != Phase::waiting || Clock::now() < lastSign_ + timeout) continue;
    lock.unlock();
    const bool abandoned = abandon();
    lock.lock();
    if (abandoned) return false;
  }
}

// ---- SyncOperationQueue -------------------------------------------------------------------

SyncOperationQueue::SyncOperationQueue(std::chrono::milliseconds timeout) : timeout_(timeout) {
  thread_ = std::thread([this] { run(); });
  threadId_ = thread_.get_id();
}

SyncOperationQueue::~SyncOperationQueue() { shutdown(); }

void SyncOperationQueue::addBlock(const QString& name, std::function<void()> work) {
  addChain({Step{name, [work = std::move(work)](const SyncOperationPtr&) { work(); }, false}});
}

void SyncOperationQueue::addAsync(const QString& name, Body body, std::function<void()> onTimeout) {
  addChain({Step{name, std::move(body), true}}, std::move(onTimeout));
}

void SyncOperationQueue::addChain(std::vector<Step> steps, std::function<void()> onTimeout) {
  auto chain = std::make_shared<Chain>(Chain{std::move(onTimeout)});
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    for (Step& step : steps) pending_.push_back(Entry{std::move(step), chain});
  }
  changed_.notify_all();
}

void SyncOperationQueue::setDrainedHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  drained_ = std::move(handler);
}

bool SyncOperationQueue::isEmpty() const {
  std::lock_guard lock(mutex_);
  return pending_.empty() && !running_;
}

bool SyncOperationQueue::isQueueThread() const { return std::this_thread::get_id() == threadId_; }

bool SyncOperationQueue::waitUntilEmpty(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return stopping_ || (pending_.empty() && !running_); });
}

void SyncOperationQueue::shutdown() {
  SyncOperationPtr running;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    pending_.clear();
    running = running_;
  }
  changed_.notify_all();
  if (running) running->abandon();
  if (thread_.joinable()) {
    if (std::this_thread::get_id() == threadId_) thread_.detach();
    else thread_.join();
  }
}

void SyncOperationQueue::run() {
  for (;;) {
    Entry entry;
    SyncOperationPtr operation;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      if (stopping_) return;
      entry = std::move(pending_.front());
      pending_.pop_front();
      operation = std::make_shared<SyncOperation>(entry.step.name);
      running_ = operation;
    }

    if (entry.step.body) entry.step.body(operation);
    bool ended = true;
    if (entry.step.asynchronous) ended = operation->waitForEnd(timeout_);
    else operation->complete();

    std::function<void()> onTimeout;
    std::function<void()> drained;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (!ended) {
        // The rest of the abandoned operation's chain goes with it.
        pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                      [&](const Entry& e) { return e.chain == entry.chain; }),
                       pending_.end());
        onTimeout = entry.chain->onTimeout;
      }
    }
    if (onTimeout) onTimeout();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      running_.reset();
      if (pending_.empty()) drained = drained_;
    }
    changed_.notify_all();
    if (drained) drained();
  }
}

}  // namespace brimwald
