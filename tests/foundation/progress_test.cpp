/*
 * Checks progress objects that form a tree, in which a child fills a set number of its parent's
 * units. A child is attached either directly or by being made while a parent is current on the
 * same thread, which lets a job report upwards without knowing about its caller. Completed counts
 * travel up to the parents and their observers, while cancelling travels down to the children. A
 * scope object makes a parent current and ends that again when it is left.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/Progress.h"

using namespace brimwald;

namespace {

// What a bulk save does: one progress per job, touched every 50 items and at the end.
void runBulkJob(int items, std::vector<double>* seenInside = nullptr) {
  auto progress = Progress::make(items);
  for (int done = 1; done <= items; ++done) {
    if (done % 50 == 0) {
      progress->setCompletedUnitCount(done);
      if (seenInside) {
        seenInside->push_back(progress->fractionCompleted());
      }
    }
  }
  // Covers the items after the last multiple of 50: a job of 120 reports 50, 100 and then 120.
  progress->setCompletedUnitCount(items);
}

TEST(Progress, JobAttachesToTheCurrentProgressAndReportsThroughIt) {
  auto sheet = Progress::makeDetached(1);
  sheet->setTotalUnitCount(120);
  std::vector<double> fractions;
  std::vector<QString> descriptions;
  // The sheet is captured by reference; a shared pointer held by its own observer would keep it
  // alive for ever.
  sheet->addFractionObserver([&](double f) {
    fractions.push_back(f);
    descriptions.push_back(sheet->localizedAdditionalDescription());
  });
  {
    CurrentProgressScope scope(sheet, 120);
    EXPECT_EQ(Progress::current(), sheet);
    runBulkJob(120);
  }
  EXPECT_EQ(Progress::current(), nullptr);
  // The job fills all 120 units of the sheet, so its fractions appear there unchanged. Leaving the
  // scope adds no fourth call.
  EXPECT_EQ(fractions, (std::vector<double>{50.0 / 120, 100.0 / 120, 1.0}));
  EXPECT_EQ(descriptions.back(), "120 of 120");
  EXPECT_TRUE(sheet->isFinished());
}

TEST(Progress, ChildSharesAndPendingUnitsAddUp) {
  struct Case {
    const char* name;
    qint64 parentTotal;
    qint64 pending;
    qint64 childTotal;
    qint64 childCompleted;
    double expectedParentFraction;
  };
  // The parent's fraction is the child's fraction times its pending units over the parent's total:
  // 5 of 10 in a child worth 2 of 4 gives 0.25. A child at 12 of 10 is capped at 1, giving 3 of 4,
  // and a total of zero on either side gives 0.
  const Case cases[] = {
      {"half of a child worth half", 4, 2, 10, 5, 0.25},
      {"finished child adds its pending units", 4, 2, 10, 10, 0.5},
      {"child past its total counts as finished", 4, 3, 10, 12, 0.75},
      {"child without total adds nothing", 4, 2, 0, 0, 0.0},
      {"parent without total stays at zero", 0, 2, 10, 5, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parent = Progress::makeDetached(c.parentTotal);
    auto child = Progress::makeDetached(c.childTotal);
    parent->addChild(child, c.pending);
    child->setCompletedUnitCount(c.childCompleted);
    EXPECT_DOUBLE_EQ(parent->fractionCompleted(), c.expectedParentFraction);
  }
}

TEST(Progress, OnlyTheFirstProgressMadeWhileCurrentAttaches) {
  auto parent = Progress::makeDetached(10);
  parent->becomeCurrent(10);
  auto first = Progress::make(2);
  auto second = Progress::make(2);
  parent->resignCurrent();
  // The second progress is finished completely yet moves nothing, as the first one took all ten
  // pending units. One of the first's two units then brings the parent to 0.5.
  second->setCompletedUnitCount(2);
  EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 0.0);
  first->setCompletedUnitCount(1);
  EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 0.5);
}

TEST(Progress, ResigningWithoutAChildCompletesThePendingUnits) {
  auto parent = Progress::makeDetached(3);
  for (int i = 0; i < 3; ++i) {
    // With no child to take the pending unit, leaving the scope credits it to the parent, so three
    // rounds give 3 of 3.
    CurrentProgressScope scope(parent, 1);  // a job that made no progress of its own
  }
  EXPECT_EQ(parent->completedUnitCount(), 3);
  EXPECT_TRUE(parent->isFinished());
}

TEST(Progress, NestedCurrentProgressesBuildATree) {
  auto root = Progress::makeDetached(2);
  {
    CurrentProgressScope outer(root, 2);
    auto middle = Progress::make(4);
    {
      CurrentProgressScope inner(middle, 4);
      auto leaf = Progress::make(100);
      EXPECT_EQ(Progress::current(), middle);
      leaf->setCompletedUnitCount(50);
      // Half of the leaf is half of the middle's four units, and that in turn is half of the
      // root's two.
      EXPECT_DOUBLE_EQ(middle->fractionCompleted(), 0.5);
      EXPECT_DOUBLE_EQ(root->fractionCompleted(), 0.5);
      leaf->setCompletedUnitCount(100);
    }
    // Leaving the inner scope makes the outer progress current again instead of clearing it.
    EXPECT_EQ(Progress::current(), root);
  }
  EXPECT_TRUE(root->isFinished());
}

TEST(Progress, CurrentProgressIsPerThread) {
  auto parent = Progress::makeDetached(1);
  CurrentProgressScope scope(parent, 1);
  // Starts out non-null, so the null found afterwards must have been written by the other thread.
  std::shared_ptr<Progress> seenOnOtherThread = parent;
  std::thread([&] {
    seenOnOtherThread = Progress::current();
    auto orphan = Progress::make(1);  // attaches to nothing
    orphan->setCompletedUnitCount(1);
  }).join();
  EXPECT_EQ(seenOnOtherThread, nullptr);
  // The scope is still open here, so its pending unit has not been credited yet.
  EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 0.0);
}

TEST(Progress, CancelReachesPresentAndLaterChildren) {
  auto parent = Progress::makeDetached(2);
  auto early = Progress::makeDetached(1);
  parent->addChild(early, 1);
  parent->cancel();
  // Attached only after the parent was cancelled, and has to take over that state on being added.
  auto late = Progress::makeDetached(1);
  parent->addChild(late, 1);
  EXPECT_TRUE(parent->isCancelled());
  EXPECT_TRUE(early->isCancelled());
  EXPECT_TRUE(late->isCancelled());

  auto lone = Progress::makeDetached(1);
  auto child = Progress::makeDetached(1);
  lone->addChild(child, 1);
  // Cancelling does not travel upwards: the parent goes on.
  child->cancel();
  EXPECT_FALSE(lone->isCancelled());
}

TEST(Progress, CountsFromSeveralThreadsAddUp) {
  auto parent = Progress::makeDetached(4);
  std::vector<std::shared_ptr<Progress>> children;
  for (int i = 0; i < 4; ++i) {
    children.push_back(Progress::makeDetached(1000));
    parent->addChild(children.back(), 1);
  }
  // Atomic because the observer can be called from any of the four counting threads.
  std::atomic<int> observed{0};
  parent->addFractionObserver([&](double) { ++observed; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 1000; ++k) {
        // Each thread counts on a child of its own; what they share is the parent, which all four
        // update.
        children[i]->incrementCompletedUnitCount();
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // Each finished child has turned its one pending unit into a completed unit of the parent.
  EXPECT_EQ(parent->completedUnitCount(), 4);
  EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 1.0);
  EXPECT_GT(observed.load(), 0);
}

TEST(Progress, RemovedObserverIsNotCalled) {
  auto progress = Progress::makeDetached(10);
  int calls = 0;
  const int id = progress->addFractionObserver([&](double) { ++calls; });
  progress->setCompletedUnitCount(1);
  progress->removeFractionObserver(id);
  progress->setCompletedUnitCount(2);
  EXPECT_EQ(calls, 1);
}

}  // namespace
