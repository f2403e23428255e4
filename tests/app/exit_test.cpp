// Ending the process: the shared store given back during the static destructors, and the
// application object destroyed while a queued task holds the last reference to an object.
// Each case runs in a process of its own (ExitProbe.cpp) that must end normally.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

namespace brimwald::test {
namespace {

struct ProbeRun {
  bool finished = false;
  QProcess::ExitStatus status = QProcess::CrashExit;
  int code = -1;
  QByteArray output;
};

ProbeRun runProbe(const QStringList& arguments) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(QStringLiteral(BRIMWALD_EXIT_PROBE), arguments);
  ProbeRun run;
  // A hang is the fault looked for: the probe does almost nothing, so a minute means stuck.
  run.finished = process.waitForStarted(30000) && process.waitForFinished(60000);
  if (!run.finished) process.kill(), process.waitForFinished(5000);
  run.status = process.exitStatus();
  run.code = process.exitCode();
  run.output = process.readAll();
  return run;
}

TEST(ExitTest, TheSharedStoreGoesWithTheStaticObjectsWithoutHarm) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const ProbeRun run = runProbe({QStringLiteral("store"), dir.path()});
  EXPECT_TRUE(run.finished);
  EXPECT_EQ(run.status, QProcess::NormalExit) << run.output.toStdString();
  EXPECT_EQ(run.code, 0) << run.output.toStdString();
}

TEST(ExitTest, AQueuedTaskHoldingTheLastReferenceDoesNotStopTheApplicationEnding) {
  const ProbeRun run = runProbe({QStringLiteral("queue")});
  EXPECT_TRUE(run.finished);
  EXPECT_EQ(run.status, QProcess::NormalExit) << run.output.toStdString();
  EXPECT_EQ(run.code, 0) << run.output.toStdString();
}

}  // namespace
}  // namespace brimwald::test
