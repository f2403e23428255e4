// A background job whose work runs out of memory ends as cancelled and says why; it never takes
// the application with it.
#include "kit/BackgroundJob.h"
#include "kit/ModalRunner.h"

#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <new>
#include <optional>

namespace brimwald {
namespace {

TEST(BackgroundJob, WorkThatRunsOutOfMemoryEndsTheJobWithAMessage) {
  // Any complaint from the scripted runner becomes a test failure. The current runner is shared
  // state, so the replaced one is kept and put back at the end.
  auto runner = std::make_shared<ScriptedModalRunner>([](const QString& m) { ADD_FAILURE() << m.toStdString(); });
  const std::shared_ptr<ModalRunner> previous = ModalRunner::setCurrent(runner);
  {
    QWidget window;
    window.resize(400, 300);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    BackgroundJob job;
    job.window = &window;
    job.sheetTitle = QStringLiteral("Importing Files…");
    job.lingerMs = 0;
    // The answer is queued before the job starts, because the alert comes up while the test is
    // waiting.
    runner->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("not enough memory"));
    // Empty means the job has not ended yet, which a plain false could not tell from "not
    // cancelled".
    std::optional<bool> cancelled;
    runInBackground(job, [] { throw std::bad_alloc(); }, [&](bool c) { cancelled = c; });
    // Both conditions are needed: the checks below read the flag and the first alert.
    ASSERT_TRUE(QTest::qWaitFor([&] { return cancelled.has_value() && !runner->shownAlerts().empty(); }, 60'000));
    EXPECT_TRUE(*cancelled);
    EXPECT_EQ(runner->shownAlerts()[0].message, QStringLiteral("There was not enough memory to finish this work."));
    EXPECT_EQ(runner->shownAlerts()[0].informative, QStringLiteral("Importing Files…"));
  }
  ModalRunner::setCurrent(previous);
}

}  // namespace
}  // namespace brimwald
