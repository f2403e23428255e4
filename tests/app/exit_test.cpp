// Ending the process: the shared store given back during the static destructors, the
// application object destroyed while a queued task holds the last reference to an object, and
// the application itself quitting after its first sync. Each case runs in a process of its own
// (ExitProbe.cpp) that must end normally.
#include <gtest/gtest.h>

#include "support/HomeEnvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "support/ChildProcessProbe.h"

namespace brimwald::test {
namespace {

struct ProbeRun {
  bool finished = false;
  QProcess::ExitStatus status = QProcess::CrashExit;
  int code = -1;
  QByteArray output;
};

ProbeRun runProbe(const QStringList& arguments, const QProcessEnvironment& extra = {}, int deadlineMs = 60000) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  // Freed memory is filled with a pattern, so that a use after free at exit crashes instead of
  // reading what happened to be left there.
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("MALLOC_PERTURB_"), QStringLiteral("165"));
  for (const QString& key : extra.keys()) environment.insert(key, extra.value(key));
  process.setProcessEnvironment(environment);
  process.start(QStringLiteral(BRIMWALD_EXIT_PROBE), arguments);
  ProbeRun run;
  // A hang is the fault looked for: the probe does almost nothing, so a minute means stuck.
  run.finished = process.waitForStarted(30000) && process.waitForFinished(deadlineMs);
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

// The size of a file, 0 when it is not there.
qint64 sizeOf(const QString& path) { return QFileInfo::exists(path) ? QFileInfo(path).size() : 0; }

TEST(ExitTest, TheApplicationQuitsThroughTheNormalExitWithItsStoresClosed) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString home = dir.path() + QStringLiteral("/home");
  const QProcessEnvironment environment = homeEnvironment(dir.path(), QProcessEnvironment());
  ASSERT_TRUE(QFileInfo(dir.path() + QStringLiteral("/runtime")).isDir());

  const ProbeRun run = runProbe({QStringLiteral("application")}, environment);
  EXPECT_TRUE(run.finished);
  EXPECT_EQ(run.status, QProcess::NormalExit) << run.output.toStdString();
  EXPECT_EQ(run.code, 0) << run.output.toStdString();
  EXPECT_TRUE(run.output.contains("closing the windows")) << run.output.toStdString();
  EXPECT_TRUE(run.output.contains("returning 0")) << run.output.toStdString();
  // The store and the local cloud copy were closed: nothing is left in their write-ahead logs.
  const QString store = home + QStringLiteral("/.local/share/Brimwald/Library/Application Support/Brimwald/Library_1.bwdb/Database.realm");
  const QString cloud = home + QStringLiteral("/.local/share/Brimwald Cloud/CloudDatabase.sqlite");
  EXPECT_TRUE(QFileInfo::exists(store));
  EXPECT_TRUE(QFileInfo::exists(cloud));
  EXPECT_EQ(sizeOf(store + QStringLiteral("-wal")), 0);
  EXPECT_EQ(sizeOf(cloud + QStringLiteral("-wal")), 0);
}

// An empty lock file left in the runtime folder (a crash or a full disk while it was written)
// does not keep the application from starting: it opens its windows and quits normally.
TEST(ExitTest, TheApplicationStartsOverAnEmptyLockFile) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QProcessEnvironment environment = homeEnvironment(dir.path(), QProcessEnvironment());
  {
    QFile lock(dir.path() + QStringLiteral("/runtime/brimwald.lock"));
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
  }
  const ProbeRun run = runProbe({QStringLiteral("application")}, environment);
  EXPECT_TRUE(run.finished);
  EXPECT_EQ(run.status, QProcess::NormalExit) << run.output.toStdString();
  EXPECT_EQ(run.code, 0) << run.output.toStdString();
  EXPECT_TRUE(run.output.contains("closing the windows")) << run.output.toStdString();
}

// Every note of a long list selected with Ctrl+A in the list, then Ctrl+Q: the application
// ends normally, and the quit costs what it costs with one note selected. A selection read in
// full by every validation of the menus kept the main thread from ever handling the quit.
TEST(ExitTest, QuittingWithEveryNoteOfALongListSelectedEndsPromptly) {
  constexpr int kNotes = 10000;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QProcessEnvironment environment = homeEnvironment(dir.path(), QProcessEnvironment());
  // The launch of a store this size on a loaded machine is the slow part: the deadline only
  // guards against a hang.
  const ProbeRun run = runProbe({QStringLiteral("select-all"), QString::number(kNotes)}, environment, 300000);
  const std::string output = run.output.toStdString();
  ASSERT_TRUE(run.finished) << output;
  EXPECT_EQ(run.status, QProcess::NormalExit) << output;
  EXPECT_EQ(run.code, 0) << output;

  const QRegularExpressionMatch selected =
      QRegularExpression(QStringLiteral("selected (\\d+) of (\\d+)")).match(QString::fromUtf8(run.output));
  ASSERT_TRUE(selected.hasMatch()) << output;
  EXPECT_GE(selected.captured(2).toInt(), kNotes) << output;
  EXPECT_EQ(selected.captured(1).toInt(), selected.captured(2).toInt()) << output;

  // Processor time of every thread from the Ctrl+Q to the end of the process: the windows
  // closing, the engine and the workers stopping, the stores closing. Far above the quit's
  // goal, far below a selection walked per question.
  const QRegularExpressionMatch quit =
      QRegularExpression(QStringLiteral("quit cpu ([0-9.]+)")).match(QString::fromUtf8(run.output));
  ASSERT_TRUE(quit.hasMatch()) << output;
  EXPECT_LT(quit.captured(1).toDouble(), cpuBoundSeconds(1.5)) << output;
}

}  // namespace
}  // namespace brimwald::test
