// One running copy: a later copy asks the first to come forward and exits; of two started
// together exactly one keeps running; a holder that does not answer gets the alert path.
// The copies are separate processes (single_instance_probe).
#include "app/SingleInstance.h"

#include <QLockFile>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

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
  // This process holds the lock and serves nothing.
  QLockFile lock(dir.path() + QStringLiteral("/brimwald.lock"));
  ASSERT_TRUE(lock.tryLock(0));
  auto probe = startProbe(dir.path(), 0, 0);
  EXPECT_EQ(finish(*probe), QStringLiteral("not-answering"));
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

}  // namespace
}  // namespace brimwald
