#include "support/ChildProcessProbe.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace brimwald {
namespace {

// Work that leaves a process behind holding the report's pipe (here a forked copy that lingers)
// is still reported as soon as its report is complete, not when the last holder lets go.
TEST(ChildProcessProbe, TheReportCountsOnceCompleteWhileAnotherProcessHoldsThePipe) {
  const test::ChildRun run = test::runInChildProcess([] {
    const pid_t lingering = ::fork();
    if (lingering == 0) {
      ::alarm(120);  // holds every descriptor of the work until it is killed, or for two minutes
      ::pause();
      ::_exit(0);
    }
    return QByteArray::number(lingering);
  }, 30);
  const pid_t lingering = run.result.toInt();
  if (lingering > 0) ::kill(lingering, SIGKILL);
  ASSERT_TRUE(run.finished);
  EXPECT_GT(lingering, 0);
  EXPECT_GE(run.cpuSeconds, 0);
}

TEST(ChildProcessProbe, WorkThatFailsOrDoesNotEndIsNotFinished) {
  EXPECT_FALSE(test::runInChildProcess([]() -> QByteArray { throw 1; }).finished);
  EXPECT_FALSE(test::runInChildProcess([]() -> QByteArray { ::_exit(0); }).finished);
  EXPECT_FALSE(test::runInChildProcess([]() -> QByteArray { for (;;) ::pause(); }, 1).finished);
}

TEST(ChildProcessProbe, AResultOfAnyLengthComesBackWhole) {
  for (const qsizetype size : {qsizetype(0), qsizetype(5), qsizetype(3 << 20)}) {
    const QByteArray expected(size, 'r');
    const test::ChildRun run = test::runInChildProcess([&] { return expected; });
    ASSERT_TRUE(run.finished) << size;
    EXPECT_EQ(run.result, expected) << size;
  }
}

}  // namespace
}  // namespace brimwald
