/*
 * Checks how SyncOperationQueue orders, times out and abandons its work. Test bodies note events
 * in a locked Trace, and asynchronous ones hand their operation to the test through a Pending, so
 * the test can end it late, from another thread or not at all. Waits are bounded by ten seconds,
 * so a stuck queue fails a test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <QStringList>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "sync/SyncOperationQueue.h"

using namespace brimwald;
using namespace std::chrono_literals;

namespace {

// Locked because events are added from the queue's thread and from completing threads while the
// test reads them; events() returns a copy for the same reason.
class Trace {
 public:
  void add(const QString& event) {
    std::lock_guard lock(mutex_);
    events_.append(event);
  }
  QStringList events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  QStringList events_;
};

// An asynchronous operation whose completion the test hands over from another thread.
struct Pending {
  // Must stay above operation, whose initialiser takes its future from this promise.
  std::promise<SyncOperationPtr> started;
  std::future<SyncOperationPtr> operation = started.get_future();
};

// The body captures pending by reference, so it must outlive the body's run. A promise can be set
// only once, so each Pending serves a single operation.
SyncOperationQueue::Body heldOpen(Pending& pending) {
  return [&pending](const SyncOperationPtr& op) { pending.started.set_value(op); };
}

TEST(SyncOperationQueueTest, AnAsynchronousOperationHoldsTheQueueUntilItCompletes) {
  SyncOperationQueue queue;
  Trace trace;
  Pending pending;
  queue.addAsync("upload", heldOpen(pending));
  queue.addBlock("next", [&] { trace.add("next"); });

  ASSERT_EQ(pending.operation.wait_for(10s), std::future_status::ready);
  SyncOperationPtr op = pending.operation.get();
  EXPECT_TRUE(op->isActive());
  EXPECT_FALSE(queue.isEmpty());
  // "next" is already queued at this point, so an empty trace shows that the open operation holds
  // it back.
  EXPECT_TRUE(trace.events().isEmpty());

  std::thread completer([&] { EXPECT_TRUE(op->complete([&] { trace.add("upload done"); })); });
  completer.join();
  ASSERT_TRUE(queue.waitUntilEmpty(10s));
  EXPECT_EQ(trace.events(), QStringList({"upload done", "next"}));
  // Only the first end counts.
  EXPECT_FALSE(op->complete([&] { trace.add("again"); }));
  EXPECT_FALSE(op->perform([&] { trace.add("late"); }));
  EXPECT_EQ(trace.events().size(), 2);
}

TEST(SyncOperationQueueTest, OperationsRunOneAtATimeOnTheQueueThreadInOrder) {
  SyncOperationQueue queue;
  Trace trace;
  std::atomic<int> running{0};
  std::atomic<int> overlap{0};
  std::atomic<bool> onQueueThread{true};
  for (int i = 0; i < 20; ++i) {
    queue.addBlock(QString::number(i), [&, i] {
      // The counter is above 1 only if two bodies run at the same time, so overlap stays 0 on a
      // serial queue.
      if (++running > 1) ++overlap;
      if (!queue.isQueueThread()) onQueueThread = false;
      trace.add(QString::number(i));
      --running;
    });
  }
  ASSERT_TRUE(queue.waitUntilEmpty(10s));
  QStringList expected;
  for (int i = 0; i < 20; ++i) expected.append(QString::number(i));
  EXPECT_EQ(trace.events(), expected);
  EXPECT_EQ(overlap, 0);
  EXPECT_TRUE(onQueueThread);
  EXPECT_FALSE(queue.isQueueThread());
}

// After 100 ms the open "fetch" is given up, its chain's timeout handler runs and "decide" is
// skipped, yet the separately added block still runs.
TEST(SyncOperationQueueTest, AnOperationThatNeverEndsIsAbandonedWithTheRestOfItsChain) {
  SyncOperationQueue queue(100ms);
  Trace trace;
  Pending pending;
  std::promise<void> timedOut;
  queue.addChain({{"fetch", heldOpen(pending), true},
                  {"decide", [&](const SyncOperationPtr&) { trace.add("decide"); }, false}},
                 [&] {
                   trace.add("timeout");
                   timedOut.set_value();
                 });
  queue.addBlock("other chain", [&] { trace.add("other"); });

  ASSERT_EQ(timedOut.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(queue.waitUntilEmpty(10s));
  EXPECT_EQ(trace.events(), QStringList({"timeout", "other"}));

  // The answer that comes too late does nothing.
  SyncOperationPtr op = pending.operation.get();
  EXPECT_FALSE(op->isActive());
  EXPECT_FALSE(op->complete([&] { trace.add("late completion"); }));
  EXPECT_EQ(trace.events(), QStringList({"timeout", "other"}));
}

TEST(SyncOperationQueueTest, ShutdownAbandonsTheRunningOperationAndDropsTheRest) {
  Trace trace;
  Pending pending;
  SyncOperationPtr op;
  {
    SyncOperationQueue queue;
    queue.addAsync("upload", heldOpen(pending));
    queue.addBlock("never", [&] { trace.add("never"); });
    ASSERT_EQ(pending.operation.wait_for(10s), std::future_status::ready);
    op = pending.operation.get();
  }
  EXPECT_FALSE(op->isActive());
  EXPECT_FALSE(op->perform([&] { trace.add("late record"); }));
  EXPECT_FALSE(op->complete([&] { trace.add("late completion"); }));
  EXPECT_TRUE(trace.events().isEmpty());
}

TEST(SyncOperationQueueTest, TheDrainedHandlerRunsWhenTheQueueRunsOutOfWork) {
  SyncOperationQueue queue;
  std::promise<bool> drained;
  std::atomic<bool> once{false};
  queue.setDrainedHandler([&] {
    // The handler may run more than once, and setting a promise twice throws, so only the first
    // call reports.
    if (!once.exchange(true)) drained.set_value(queue.isEmpty());
  });
  queue.addChain({{"a", [](const SyncOperationPtr&) {}, false}, {"b", [](const SyncOperationPtr&) {}, false}});
  auto result = drained.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

}  // namespace
