#pragma once
// The sync engine's serial operation queue: one operation at a time, on a thread of the
// queue's own, in the order they were added.
//
// An operation is either synchronous (it ends when its body returns) or asynchronous: its
// body starts work elsewhere (a cloud call) and the operation holds the queue until that
// work calls SyncOperation::complete from its completion callback. So the next operation
// never starts before the cloud has answered the one before it.
//
//   queue.addAsync("account status", [](const SyncOperationPtr& op) {
//     container.accountStatus([op](auto status, auto error) {
//       op->complete([&] { ...handle the answer, request the next state... });
//     });
//   });
//
// An asynchronous operation that hears nothing for `timeout` (every perform() and
// complete() counts as a sign of life) is abandoned: its later callbacks find it inactive
// and do nothing, the operations added with it in one chain are dropped, and the chain's
// timeout handler runs on the queue's thread.
//
// Callbacks that touch their owner must go through perform() or complete(): these hold the
// operation while they run, so shutdown() (and the timeout) waits for them, and after it
// they never run their work. That makes it safe for the owner to be destroyed once
// shutdown() has returned.

#include <QString>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace brimwald {

class SyncOperation {
 public:
  explicit SyncOperation(QString name);
  SyncOperation(const SyncOperation&) = delete;
  SyncOperation& operator=(const SyncOperation&) = delete;

  const QString& name() const { return name_; }

  // True while the operation waits for its end (neither completed nor abandoned).
  bool isActive() const;
  // Runs `work` while the operation is active, as a sign of life; false (work not run)
  // once it is no longer active.
  bool perform(const std::function<void()>& work);
  // Runs `work` (if any) as the operation's end; the queue moves on when it returns.
  // Only the first call counts: false (work not run) when the operation had ended already
  // or was abandoned.
  bool complete(const std::function<void()>& work = {});

 private:
  friend class SyncOperationQueue;
  enum class Phase { waiting, completing, finished, abandoned };

  // Waits until the operation has ended, or until `timeout` passed without a sign of life
  // and the operation could be abandoned. True when it ended, false when it was abandoned.
  bool waitForEnd(std::chrono::milliseconds timeout);
  // Marks a waiting operation abandoned (waiting for a running perform() first).
  bool abandon();

  const QString name_;
  mutable std::recursive_mutex workMutex_;  // held while perform/complete work runs
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Phase phase_ = Phase::waiting;
  std::chrono::steady_clock::time_point lastSign_;
};

using SyncOperationPtr = std::shared_ptr<SyncOperation>;

class SyncOperationQueue {
 public:
  using Body = std::function<void(const SyncOperationPtr& operation)>;

  // One operation of a chain.
  struct Step {
    QString name;
    Body body;
    bool asynchronous = false;  // false: the operation ends when its body returns
  };

  explicit SyncOperationQueue(std::chrono::milliseconds timeout = std::chrono::minutes(10));
  ~SyncOperationQueue();
  SyncOperationQueue(const SyncOperationQueue&) = delete;
  SyncOperationQueue& operator=(const SyncOperationQueue&) = delete;

  // A synchronous operation.
  void addBlock(const QString& name, std::function<void()> work);
  // An asynchronous operation; `onTimeout` runs on the queue's thread if it is abandoned.
  void addAsync(const QString& name, Body body, std::function<void()> onTimeout = {});
  // Several operations at once, run one after another with nothing added later coming
  // between them. When one of them is abandoned, the rest are dropped and `onTimeout` runs.
  void addChain(std::vector<Step> steps, std::function<void()> onTimeout = {});

  // Called on the queue's thread each time the queue has run out of operations.
  void setDrainedHandler(std::function<void()> handler);
  // Nothing queued and nothing running.
  bool isEmpty() const;
  // Whether the calling thread is the queue's own.
  bool isQueueThread() const;
  // Blocks until the queue is empty or `timeout` passed; true when empty (for tests).
  bool waitUntilEmpty(std::chrono::milliseconds timeout) const;

  // Drops what is queued, abandons the running operation and stops the thread. Later
  // additions are ignored. Called by the destructor.
  void shutdown();

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  struct Chain {
    std::function<void()> onTimeout;
  };
  struct Entry {
    Step step;
    std::shared_ptr<Chain> chain;
  };

  void run();

  const std::chrono::milliseconds timeout_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Entry> pending_;
  SyncOperationPtr running_;
  bool stopping_ = false;
  std::function<void()> drained_;
  std::thread thread_;
  std::thread::id threadId_;
};

}  // namespace brimwald
