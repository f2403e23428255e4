// The watch of a file that a writer keeps writing (a database's log while a sync runs): its owner
// is called at once for the first event, then at most once every first follow-up interval
// however many events come, and again after the last one; a file removed and made again is
// watched again.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <memory>

#include "foundation/FileWatch.h"

using namespace brimwald;

namespace {

bool append(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Append) && file.write(bytes) == bytes.size();
}

// A database's log, written once, and a watch of it counting its owner's calls.
class FileWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(append(log, "start"));
    watch = std::make_unique<FileWatch>(QStringList{log}, [this] { ++looks; }, std::chrono::milliseconds(1000));
  }

  QTemporaryDir dir;
  const QString log = dir.filePath(QStringLiteral("store-wal"));
  int looks = 0;
  std::unique_ptr<FileWatch> watch;
};

TEST_F(FileWatchTest, AWriterAtWorkBringsOneLookAFollowUpIntervalNotOneAnEvent) {
  ASSERT_FALSE(watch->isPolling());

  // Each write's event taken before the next write, as a busy writer's come.
  constexpr int kWrites = 200;
  QElapsedTimer writing;
  writing.start();
  for (int i = 0; i < kWrites; ++i) {
    ASSERT_TRUE(append(log, QByteArray(64, 'x')));
    QCoreApplication::processEvents();
  }
  const qint64 elapsedMs = writing.elapsed();
  const int looksWhileWriting = looks;
  // Looks come at least a first follow-up interval apart, however slowly the machine runs.
  EXPECT_GE(looksWhileWriting, 1);
  EXPECT_LE(looksWhileWriting, 2 + elapsedMs / FileWatch::kFollowUpMs[0]) << elapsedMs << " ms";

  // After the last event: the follow-ups come.
  EXPECT_TRUE(QTest::qWaitFor([&] { return looks > looksWhileWriting; }, 30'000));
}

TEST_F(FileWatchTest, AFileRemovedAndMadeAgainIsWatchedAgain) {
  ASSERT_TRUE(watch->watches(log));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(QFile::remove(log));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !watch->watches(log); }, 30'000));
    ASSERT_TRUE(append(log, "again"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return watch->watches(log); }, 30'000));
    // Written in place many times: still watched.
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(append(log, "written"));
      QCoreApplication::processEvents();
    }
    EXPECT_TRUE(watch->watches(log));
  }
  EXPECT_FALSE(watch->isPolling());
  EXPECT_GE(looks, 1);
}

}  // namespace
