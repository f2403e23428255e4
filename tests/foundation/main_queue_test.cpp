/*
 * Checks work queues in two forms: one pumped by hand, whose delayed tasks wait on a clock the
 * test moves, and one served by Qt's event loop. Tasks go in through immediate or delayed
 * dispatch, from the test's thread or from others, and run on the thread that pumps. The static
 * posting functions reach whichever queue is installed, so the test that installs one also takes
 * it out again.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <atomic>
#include <thread>
#include <vector>

#include "foundation/MainQueue.h"
#include "foundation/ManualMainQueue.h"

using namespace brimwald;

namespace {

TEST(ManualMainQueue, RunsDueTasksInOrderOnlyWhenPumped) {
  ManualMainQueue queue;
  std::vector<int> order;
  queue.dispatch([&] { order.push_back(1); });
  queue.dispatchAfter(100, [&] { order.push_back(3); });
  queue.dispatch([&] {
    order.push_back(2);
    queue.dispatch([&] { order.push_back(22); });  // queued for now: runs in the same pump
  });
  EXPECT_TRUE(order.empty());
  // The count includes the nested task: 1, 2 and 22 make three. The delayed one stays pending
  // because pumping does not move the clock.
  EXPECT_EQ(queue.runPending(), 3);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 22}));
  EXPECT_EQ(queue.pendingCount(), 1);
  EXPECT_TRUE(queue.isQueueThread());
}

TEST(ManualMainQueue, AdvanceRunsTasksAsTheirTimeComes) {
  auto clock = std::make_shared<ManualClock>(1000);
  ManualMainQueue queue(clock);
  std::vector<std::pair<int, qint64>> runs;  // (task, clock when it ran)
  auto record = [&](int id) { return [&, id] { runs.emplace_back(id, clock->nowMs()); }; };
  queue.dispatchAfter(500, record(500));
  queue.dispatchAfter(200, record(200));
  queue.dispatchAfter(200, record(201));  // same due time: posting order
  queue.dispatchAfter(100, [&] {
    runs.emplace_back(100, clock->nowMs());
    queue.dispatchAfter(50, record(150));  // due within the same advance
  });
  queue.dispatchAfter(5000, record(5000));

  EXPECT_EQ(queue.advance(99), 0);
  // The first call left the clock at 1099, one short of the earliest task. This one takes it to
  // 1500 and stops at each due time on the way, so a task reads its own due time and not the final
  // one.
  EXPECT_EQ(queue.advance(401), 5);
  EXPECT_EQ(clock->nowMs(), 1500);
  EXPECT_EQ(runs, (std::vector<std::pair<int, qint64>>{
                      {100, 1100}, {150, 1150}, {200, 1200}, {201, 1200}, {500, 1500}}));
  EXPECT_EQ(queue.pendingCount(), 1);
  EXPECT_EQ(queue.runPending(), 0);
}

TEST(ManualMainQueue, AcceptsTasksFromOtherThreads) {
  ManualMainQueue queue;
  std::vector<std::thread> threads;
  std::atomic<int> ran{0};
  std::thread::id pumpThread = std::this_thread::get_id();
  // A plain bool is enough: the tasks that touch it run one after another on the pumping thread.
  bool allOnPumpThread = true;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        queue.dispatch([&] {
          allOnPumpThread = allOnPumpThread && std::this_thread::get_id() == pumpThread;
          ++ran;
        });
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_TRUE(queue.waitForTask(0));
  EXPECT_EQ(queue.runPending(), 400);
  EXPECT_EQ(ran.load(), 400);
  EXPECT_TRUE(allOnPumpThread);
}

TEST(MainQueue, StaticPostGoesToTheInstalledQueue) {
  auto manual = std::make_shared<ManualMainQueue>();
  auto previous = MainQueue::setInstance(manual);
  int calls = 0;
  MainQueue::post([&] { ++calls; });
  MainQueue::postAfter(10, [&] { ++calls; });
  EXPECT_EQ(manual->pendingCount(), 2);
  manual->advance(10);
  EXPECT_EQ(calls, 2);
  // Clearing the installed queue has to bring back the one from before, or later posts would land
  // in this manual queue.
  MainQueue::setInstance(nullptr);
  EXPECT_NE(MainQueue::instance(), manual);
  EXPECT_EQ(MainQueue::instance(), previous);
}

// Spins the application's event loop until `done` or a generous deadline.
template <typename Pred>
bool spinUntil(Pred done) {
  QDeadlineTimer deadline(10000);
  while (!done() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  // Asked once more, so that work finished in the last pass before the deadline still counts.
  return done();
}

TEST(QtMainQueue, RunsPostedWorkOnTheApplicationThread) {
  ASSERT_NE(QCoreApplication::instance(), nullptr);
  QtMainQueue queue;
  std::vector<int> order;
  std::atomic<bool> wrongThread{false};
  std::atomic<int> ran{0};
  std::thread worker([&] {
    EXPECT_FALSE(queue.isQueueThread());
    // Posted first but due later: the order 1, 2 shows that the delay decides, not the order of
    // posting.
    queue.dispatchAfter(30, [&] {
      wrongThread = wrongThread || QThread::currentThread() != QCoreApplication::instance()->thread();
      order.push_back(2);
      ++ran;
    });
    queue.dispatch([&] {
      wrongThread = wrongThread || QThread::currentThread() != QCoreApplication::instance()->thread();
      order.push_back(1);
      ++ran;
    });
  });
  worker.join();
  EXPECT_TRUE(queue.isQueueThread());
  ASSERT_TRUE(spinUntil([&] { return ran.load() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(wrongThread.load());
}

}  // namespace
