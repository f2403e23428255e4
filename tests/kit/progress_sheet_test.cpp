// The progress sheet: it follows every step of a job on the main thread, repaints itself at a
// bounded rate and never lets queued work run inside the job.
#include "kit/ProgressViewController.h"
#include "kit/KitWidgetSupport.h"
#include "foundation/ManualClock.h"

#include <QProgressBar>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

using namespace brimwald;
using namespace brimwald::test;

namespace {

// Counts paint events of one widget.
class PaintCounter : public QObject {
 public:
  int count = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++count;
    return false;
  }
};

}  // namespace

TEST(ProgressSheet, FollowsAllStepsOfAJobAndRunsNothingQueuedInsideIt) {
  auto clock = std::make_shared<ManualClock>(5'000);
  ProgressViewController sheet(nullptr, clock);
  sheet.setInitialTitle(QStringLiteral("Copying Notes…"));
  sheet.setTotalUnitCount(120);
  sheet.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
  EXPECT_TRUE(sheet.isObserving());
  EXPECT_EQ(sheet.titleText(), "Copying Notes…");
  EXPECT_EQ(sheet.masterParentProgress()->totalUnitCount(), 120);
  sheet.setProgressTitle(QStringLiteral("Another title"));
  EXPECT_EQ(sheet.titleText(), "Copying Notes…");

  auto* indicator = sheet.findChild<QProgressBar*>("progressIndicator");
  ASSERT_NE(indicator, nullptr);
  PaintCounter paints;
  indicator->installEventFilter(&paints);

  bool timerRan = false;
  bool taskRan = false;
  std::vector<double> fractions;
  std::vector<QString> statuses;
  {
    CurrentProgressScope scope(sheet.masterParentProgress(), 120);
    auto job = Progress::make(120);
    QTimer::singleShot(0, [&timerRan] { timerRan = true; });
    MainQueue::post([&taskRan] { taskRan = true; });
    for (int i = 1; i <= 120; ++i) {
      clock->advance(10);  // a hundred items a second
      job->setCompletedUnitCount(i);
      fractions.push_back(sheet.displayedFraction());
      statuses.push_back(sheet.statusText());
      EXPECT_FALSE(timerRan);
      EXPECT_FALSE(taskRan);
    }
  }
  ASSERT_EQ(fractions.size(), 120u);
  for (int i = 1; i <= 120; ++i) {
    EXPECT_NEAR(fractions[i - 1], i / 120.0, 1e-9);
    EXPECT_EQ(statuses[i - 1], QStringLiteral("%1 of 120").arg(i));
  }
  EXPECT_EQ(indicator->value(), indicator->maximum());
  // 1.2 seconds of job: about 20 repaints a second, the last step always drawn.
  EXPECT_GE(sheet.synchronousRepaintCount(), 20);
  EXPECT_LE(sheet.synchronousRepaintCount(), 27);
  EXPECT_GE(paints.count, 20);  // the indicator was drawn while the job held the thread
  EXPECT_LE(paints.count, sheet.synchronousRepaintCount());
  saveScreenshot(sheet, "progress_sheet_done");
  // Back in the event loop, what was queued during the job runs.
  EXPECT_TRUE(QTest::qWaitFor([&] { return timerRan && taskRan; }, 2000));
}

TEST(ProgressSheet, ReleasedBeforeShowingNeverObserved) {
  std::shared_ptr<Progress> parent;
  {
    ProgressViewController sheet;
    sheet.setTotalUnitCount(5);
    parent = sheet.masterParentProgress();
    EXPECT_FALSE(sheet.isObserving());
    EXPECT_EQ(parent->totalUnitCount(), 1);
  }
  parent->setCompletedUnitCount(1);  // nobody is told, nothing crashes
  EXPECT_TRUE(parent->isFinished());
}

TEST(ProgressSheet, AFractionFromAnotherThreadIsShownThroughTheMainQueue) {
  ScopedManualQueue manual;
  auto sheet = std::make_unique<ProgressViewController>(nullptr, manual.clock());
  sheet->setTotalUnitCount(10);
  sheet->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet.get()));
  manual.queue().runPending();  // the queue's thread is now this one
  std::thread worker([progress = sheet->masterParentProgress()] { progress->setCompletedUnitCount(4); });
  worker.join();
  EXPECT_EQ(sheet->displayedFraction(), 0.0);
  manual.queue().runPending();
  EXPECT_NEAR(sheet->displayedFraction(), 0.4, 1e-9);
  std::thread late([progress = sheet->masterParentProgress()] { progress->setCompletedUnitCount(6); });
  late.join();
  sheet.reset();
  manual.queue().runPending();  // the queued update finds the sheet gone
}

TEST(ProgressSheet, RunJobStartsOnceTheSheetIsOnScreenAndClosesIt) {
  QWidget window;
  window.resize(500, 300);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  auto* sheet = new ProgressViewController(&window);
  sheet->setInitialTitle(QStringLiteral("Exporting Notes…"));
  sheet->setTotalUnitCount(30);
  bool exposedDuringJob = false;
  bool finished = false;
  sheet->runJob(
      [&] {
        exposedDuringJob = sheet->isVisible() && sheet->windowHandle() && sheet->windowHandle()->isExposed();
        EXPECT_TRUE(sheet->isRunningJob());
        auto job = Progress::make(30);
        for (int i = 1; i <= 30; ++i) job->setCompletedUnitCount(i);
      },
      [&] { finished = true; });
  EXPECT_FALSE(finished);  // never synchronously inside runJob
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 5000));
  EXPECT_TRUE(exposedDuringJob);
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_EQ(sheet->statusText(), "30 of 30");
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  delete sheet;
}
