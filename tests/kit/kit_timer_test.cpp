// Timers on a manual main queue and clock.
#include "kit/KitTimer.h"

#include "foundation/MainQueue.h"
#include "foundation/ManualMainQueue.h"

#include <QObject>

#include <gtest/gtest.h>

namespace brimwald {
namespace {

// Checks when timers fire, when they stop, and what they hold on to, without waiting for real
// time. The fixture makes a manual queue the main queue for the length of a test and puts the
// previous one back afterwards. Timers started in a test are queued there, and their actions run
// when the test advances the queue past their due time.
class KitTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = MainQueue::setInstance(queue_); }
  void TearDown() override { MainQueue::setInstance(previous_); }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // Built from clock_, which must therefore be declared first. Sharing it lets an action read the
  // time at which it was run.
  std::shared_ptr<ManualMainQueue> queue_ = std::make_shared<ManualMainQueue>(clock_);
  std::shared_ptr<MainQueue> previous_;
};

TEST_F(KitTimerTest, OneShotFiresOnceWhenItsTimeComes) {
  QObject target;
  int fired = 0;
  KitTimer timer = KitTimer::singleShot(800, &target, [&] { ++fired; });
  EXPECT_TRUE(timer.isActive());
  queue_->advance(799);
  EXPECT_EQ(fired, 0);
  queue_->advance(1);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(timer.isActive());
  queue_->advance(10'000);
  EXPECT_EQ(fired, 1);
}

TEST_F(KitTimerTest, RepeatingFiresEveryIntervalUntilCancelled) {
  std::vector<qint64> times;
  KitTimer timer = KitTimer::repeating(1000, nullptr, [&] { times.push_back(clock_->nowMs()); });
  queue_->advance(3500);
  // Each due time is reached on its own within the single advance, so the action sees 1000, 2000
  // and 3000. The fourth would be due at 4000.
  EXPECT_EQ(times, (std::vector<qint64>{1000, 2000, 3000}));
  timer.cancel();
  queue_->advance(5000);
  EXPECT_EQ(times.size(), 3u);
  EXPECT_FALSE(timer.isActive());
}

TEST_F(KitTimerTest, CancelledDroppedOrTargetGoneNeverFires) {
  int fired = 0;
  {
    // The handle owns the timer: leaving the block destroys it, and the action is never run.
    KitTimer dropped = KitTimer::singleShot(100, nullptr, [&] { ++fired; });
  }
  KitTimer cancelled = KitTimer::singleShot(100, nullptr, [&] { ++fired; });
  cancelled.cancel();
  cancelled.cancel();  // twice is fine
  auto target = std::make_unique<QObject>();
  KitTimer orphan = KitTimer::singleShot(100, target.get(), [&] { ++fired; });
  // There is no handle to cancel here, so the target's end is the only thing that stops this one.
  KitTimer::performAfterDelay(100, target.get(), [&] { ++fired; });
  KitTimer repeatingOrphan = KitTimer::repeating(50, target.get(), [&] { ++fired; });
  target.reset();
  EXPECT_FALSE(orphan.isActive());
  queue_->advance(1000);
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(queue_->pendingCount(), 0);  // the repeating one stopped rescheduling
}

TEST_F(KitTimerTest, TimerDoesNotKeepWhatItsActionHoldsAfterCancel) {
  auto held = std::make_shared<int>(5);
  std::weak_ptr<int> watch = held;
  KitTimer timer = KitTimer::singleShot(100, nullptr, [held] { (void)*held; });
  held.reset();
  EXPECT_FALSE(watch.expired());
  // The timer is still in scope, so the captured pointer is released by cancel itself and not by
  // the destructor.
  timer.cancel();
  EXPECT_TRUE(watch.expired());
}

TEST_F(KitTimerTest, PerformAfterDelayRunsWithoutAHandleAndActionMayRestartItsTimer) {
  QObject target;
  int fired = 0;
  KitTimer::performAfterDelay(300, &target, [&] { ++fired; });
  queue_->advance(300);
  EXPECT_EQ(fired, 1);

  // An autosave-like timer that re-arms itself from its own action.
  KitTimer autosave;
  int saves = 0;
  std::function<void()> arm = [&] {
    // Assigns a new timer to autosave while the old one's action is still running. The saves come
    // at 10, 20 and 30 seconds after arming, and the third does not arm again.
    autosave = KitTimer::singleShot(10'000, &target, [&] {
      if (++saves < 3) arm();
    });
  };
  arm();
  queue_->advance(60'000);
  EXPECT_EQ(saves, 3);
}

TEST_F(KitTimerTest, FireRunsNowAndOneShotThenStops) {
  int fired = 0;
  KitTimer timer = KitTimer::singleShot(1000, nullptr, [&] { ++fired; });
  timer.fire();
  EXPECT_EQ(fired, 1);
  // Passes the original due time to show that fire used the one shot up.
  queue_->advance(2000);
  EXPECT_EQ(fired, 1);
  KitTimer empty;
  // A timer made without an action accepts fire and does nothing.
  empty.fire();
  EXPECT_FALSE(empty.isActive());
}

}  // namespace
}  // namespace brimwald
