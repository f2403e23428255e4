// The watch of a file that a writer keeps writing (a database's log while a sync runs): its owner
// is called at once for the first event, then at most once every first follow-up interval
// however many events come, and again after the last one; meanwhile the file rests unwatched,
// and what is written then is seen at the follow-up; a file removed and made again is watched
// again.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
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
    watch = std::make_unique<FileWatch>(
        QStringList{log},
        [this] {
          ++looks;
          sizeSeen = QFileInfo(log).size();
        },
        std::chrono::milliseconds(1000));
  }

  QTemporaryDir dir;
  const QString log = dir.filePath(QStringLiteral("store-wal"));
  int looks = 0;
  qint64 sizeSeen = -1;  // the file's size at the owner's last look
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

TEST_F(FileWatchTest, AWriterAtWorkLetsTheFileRestAndWhatItWritesMeanwhileIsSeenAtTheFollowUp) {
  // Writes whose events come close together: the first is looked at, a later one lets the
  // file rest (however slowly the machine runs, two of them come within a follow-up interval).
  QElapsedTimer writing;
  writing.start();
  while (!watch->isResting() && writing.elapsed() < 30'000) {
    ASSERT_TRUE(append(log, QByteArray(64, 'x')));
    QCoreApplication::processEvents();
  }
  ASSERT_TRUE(watch->isResting());
  EXPECT_TRUE(watch->watches(log));

  // Written while it rests (no event comes for it): the follow-up watches it again and sees it.
  ASSERT_TRUE(append(log, "while resting"));
  const qint64 written = QFileInfo(log).size();
  EXPECT_TRUE(QTest::qWaitFor([&] { return sizeSeen == written; }, 30'000)) << sizeSeen << " of " << written;
  EXPECT_FALSE(watch->isResting());
  EXPECT_TRUE(watch->watches(log));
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
