// One running copy: a later copy asks the first to come forward and exits; of two started
// together exactly one keeps running; a holder that does not answer gets the alert path.
// The copies are separate processes (single_instance_probe).
#include "app/ApplicationStart.h"
#include "app/SingleInstance.h"
#include "kit/ModalRunner.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace brimwald {
namespace {

std::unique_ptr<QProcess> startProbe(const QString& folder, int serveMs, int serveCount) {
  auto process = std::make_unique<QProcess>();
  process->setProcessChannelMode(QProcess::SeparateChannels);
  process->start(QStringLiteral(BRIMWALD_SINGLE_INSTANCE_PROBE),
                 {folder, QString::number(serveMs), QString::number(serveCount)});
  return process;
}

QString finish(QProcess& process) {
  EXPECT_TRUE(process.waitForFinished(20000));
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 0);
  return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

TEST(SingleInstanceTest, ASecondCopyBringsTheFirstForwardAndExits) {
  QTemporaryDir dir;
  auto first = startProbe(dir.path(), 20000, 1);
  ASSERT_TRUE(first->waitForReadyRead(10000));
  EXPECT_EQ(first->readLine().trimmed(), QByteArray("first"));
  auto second = startProbe(dir.path(), 0, 0);
  EXPECT_EQ(finish(*second), QStringLiteral("forwarded"));
  // The first one was asked once (and stops after serving one request).
  EXPECT_EQ(finish(*first), QStringLiteral("activated"));
}

TEST(SingleInstanceTest, OfTwoCopiesStartedTogetherExactlyOneSurvives) {
  QTemporaryDir dir;
  auto a = startProbe(dir.path(), 15000, 1);
  auto b = startProbe(dir.path(), 15000, 1);
  const QString outA = finish(*a);
  const QString outB = finish(*b);
  const QStringList outcomes = {outA.section(QLatin1Char('\n'), 0, 0), outB.section(QLatin1Char('\n'), 0, 0)};
  EXPECT_EQ(outcomes.count(QStringLiteral("first")), 1) << outA.toStdString() << " / " << outB.toStdString();
  EXPECT_EQ(outcomes.count(QStringLiteral("forwarded")), 1) << outA.toStdString() << " / " << outB.toStdString();
}

TEST(SingleInstanceTest, AHolderThatDoesNotAnswerLeadsToTheAlertPath) {
  QTemporaryDir dir;
  // This process holds the lock and, running no event loop meanwhile, answers nothing.
  SingleInstance holder(dir.path());
  ASSERT_EQ(holder.acquire(0), SingleInstance::Outcome::first);
  auto probe = startProbe(dir.path(), 0, 0);
  EXPECT_EQ(finish(*probe), QStringLiteral("not-answering"));
}

// Whatever a copy that is gone left at the lock's name (a crash or a full disk while the lock
// was written), the next copy takes the lock at once, and a copy started after it is told to
// bring that one forward. What the name pointed to elsewhere is left alone.
TEST(SingleInstanceTest, ALockFileWithoutALiveHolderIsTakenOverWhateverItHolds) {
  const QByteArray elsewhereText = "not ours";
  struct Case {
    const char* name;
    std::function<void(const QString& lock, const QString& elsewhere)> make;
  };
  const Case cases[] = {
      {"an empty file",
       [](const QString& lock, const QString&) {
         QFile file(lock);
         ASSERT_TRUE(file.open(QIODevice::WriteOnly));
       }},
      {"garbage", [](const QString& lock, const QString&) {
         QFile file(lock);
         ASSERT_TRUE(file.open(QIODevice::WriteOnly));
         static const char garbage[] = "\xff\x00\x17 half a line";
         file.write(QByteArray(garbage, sizeof garbage - 1));
       }},
      {"the process id of this very process",
       [](const QString& lock, const QString&) {
         QFile file(lock);
         ASSERT_TRUE(file.open(QIODevice::WriteOnly));
         file.write(QByteArray::number(qint64(::getpid())) + "\nbrimwald\n" + QSysInfo::machineHostName().toUtf8() + "\n");
       }},
      {"a file nobody may read", [](const QString& lock, const QString&) {
         QFile file(lock);
         ASSERT_TRUE(file.open(QIODevice::WriteOnly));
         file.close();
         ASSERT_EQ(::chmod(QFile::encodeName(lock).constData(), 0), 0);
       }},
      {"a FIFO", [](const QString& lock, const QString&) { ASSERT_EQ(::mkfifo(QFile::encodeName(lock).constData(), 0600), 0); }},
      {"a folder", [](const QString& lock, const QString&) { ASSERT_TRUE(QDir().mkdir(lock)); }},
      {"a link to a file elsewhere",
       [&](const QString& lock, const QString& elsewhere) {
         QFile target(elsewhere);
         ASSERT_TRUE(target.open(QIODevice::WriteOnly));
         target.write(elsewhereText);
         target.close();
         ASSERT_TRUE(QFile::link(elsewhere, lock));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir dir, other;
    const QString lock = dir.path() + QStringLiteral("/brimwald.lock");
    const QString elsewhere = other.path() + QStringLiteral("/target");
    c.make(lock, elsewhere);
    auto first = startProbe(dir.path(), 20000, 1);
    ASSERT_TRUE(first->waitForReadyRead(10000));
    EXPECT_EQ(first->readLine().trimmed(), QByteArray("first"));
    auto second = startProbe(dir.path(), 0, 0);
    EXPECT_EQ(finish(*second), QStringLiteral("forwarded"));
    EXPECT_EQ(finish(*first), QStringLiteral("activated"));
    if (QFile::exists(elsewhere)) {
      QFile target(elsewhere);
      ASSERT_TRUE(target.open(QIODevice::ReadOnly));
      EXPECT_EQ(target.readAll(), elsewhereText);
    }
  }
}

TEST(SingleInstanceTest, ALockLeftByACrashedCopyIsTakenOver) {
  QTemporaryDir dir;
  {
    // A lock file naming a process that no longer exists.
    QFile file(dir.path() + QStringLiteral("/brimwald.lock"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("999999\nsingle_instance_probe\n" + QSysInfo::machineHostName().toUtf8() + "\n");
  }
  SingleInstance single(dir.path());
  EXPECT_EQ(single.acquire(500), SingleInstance::Outcome::first);
  EXPECT_TRUE(single.holdsLock());
}

// The alert of a copy that finds another one running: its sentence, no raw key, one Quit.
TEST(SingleInstanceTest, TheAnotherCopyAlertSaysSoInWords) {
  auto runner = std::make_shared<ScriptedModalRunner>([](const QString& m) { ADD_FAILURE() << m.toStdString(); });
  ModalRunner::Scope scope(runner);
  runner->answerAlert(kAlertFirstButtonReturn);
  showAnotherCopyRunningAlert();
  ASSERT_EQ(runner->shownAlerts().size(), 1u);
  const Alert& alert = runner->shownAlerts().front();
  EXPECT_EQ(alert.message, QStringLiteral("Another copy of this application is already running."));
  EXPECT_FALSE(alert.informative.contains(QStringLiteral("multiple-copies"))) << alert.informative.toStdString();
  EXPECT_TRUE(alert.informative.isEmpty()) << alert.informative.toStdString();
  EXPECT_EQ(alert.buttons, QStringList({QStringLiteral("Quit")}));
}

}  // namespace
}  // namespace brimwald
