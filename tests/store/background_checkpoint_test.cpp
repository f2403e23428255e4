// Who folds a store's write-ahead log back into the file: the file's background checkpointer
// (never the committing writer) while it has one and the log stays below the writers' own
// limit; the writer past that limit (a checkpointer that cannot keep up must not let the log
// grow without bound) and on files without one. What is committed reads back from a new
// connection whoever folds it in.

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>
#include <future>
#include <optional>

#include "store/Database.h"

using namespace brimwald;

namespace {

constexpr qint64 kRows = 1500;
constexpr int kRowBytes = 8000;  // about two pages a row: some 3000 pages (12 MB) in one commit

std::unique_ptr<db::Connection> openFile(const QString& path, bool create) {
  db::OpenOptions options;
  options.create = create;
  options.rawKey = QByteArray(32, 'k');
  auto outcome = db::Connection::open(path, options);
  EXPECT_EQ(outcome.error, db::OpenError::none) << qPrintable(outcome.message);
  return std::move(outcome.connection);
}

qint64 fileSize(const QString& path) { return QFileInfo(path).size(); }

bool writeRows(db::Connection& connection) {
  return connection.write([&] {
    auto insert = connection.prepare("INSERT INTO Blob (bytes) VALUES (randomblob(?))");
    for (qint64 i = 0; i < kRows; ++i) {
      insert.reset();
      if (!insert.bind(1, kRowBytes) || !insert.run()) return false;
    }
    return true;
  });
}

qint64 rowsIn(const QString& path) {
  auto reader = openFile(path, false);
  if (!reader) return -1;
  auto count = reader->prepare("SELECT count(*), sum(length(bytes)) FROM Blob");
  if (count.step() != db::Statement::Step::row || count.int64(1) != count.int64(0) * kRowBytes) return -1;
  return count.int64(0);
}

struct Case {
  const char* name;
  bool checkpointer;
  qint64 writerBytes;           // the checkpointer's limit for the writers
  bool foldedByTheWriter;       // the file holds the rows right after the commit
};

class WhoFoldsTheLog : public ::testing::TestWithParam<Case> {};

TEST_P(WhoFoldsTheLog, AtTheCommit) {
  const Case& c = GetParam();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("store.db");
  auto writer = openFile(path, true);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->exec("CREATE TABLE Blob (bytes BLOB NOT NULL)"));

  // The checkpointer's thread is held in its opener until released, so that anything folded
  // in before that was folded in by the writer.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool opened = false;
  std::optional<db::BackgroundCheckpointer> checkpointer;
  if (c.checkpointer) {
    db::BackgroundCheckpointer::Thresholds thresholds;
    thresholds.wakeBytes = 256 * 1024;
    thresholds.writerBytes = c.writerBytes;
    checkpointer.emplace(path, [&, path] {
      released.wait();
      opened = true;
      return openFile(path, false);
    }, thresholds);
  }
  const qint64 before = fileSize(path);
  ASSERT_TRUE(writeRows(*writer));
  const qint64 atCommit = fileSize(path);
  if (c.foldedByTheWriter) {
    EXPECT_GT(atCommit, before + kRows * kRowBytes) << "the writer folded the log into the file";
  } else {
    EXPECT_EQ(atCommit, before) << "the writer left the log to the checkpointer";
  }
  release.set_value();
  if (checkpointer && !c.foldedByTheWriter) {
    EXPECT_GE(checkpointer->waitUntilIdle(), 1);
    EXPECT_TRUE(opened);
    EXPECT_GT(fileSize(path), before + kRows * kRowBytes) << "folded in by now";
  }
  // Reads see every row, from this connection and from a new one.
  auto all = writer->prepare("SELECT count(*) FROM Blob");
  ASSERT_EQ(all.step(), db::Statement::Step::row);
  EXPECT_EQ(all.int64(0), kRows);
  all = db::Statement();
  EXPECT_EQ(rowsIn(path), kRows);
  checkpointer.reset();
  writer.reset();
  EXPECT_FALSE(QFileInfo::exists(path + "-wal")) << "the last close folds in the rest and removes the log";
  EXPECT_EQ(rowsIn(path), kRows);
}

INSTANTIATE_TEST_SUITE_P(Table, WhoFoldsTheLog,
                         ::testing::Values(Case{"NoCheckpointer", false, 0, true},
                                           Case{"Checkpointer", true, 64ll * 1024 * 1024, false},
                                           Case{"LogPastTheWritersLimit", true, 2 * 1024 * 1024, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Several connections of the process write to the file, one checkpointer folds in their
// commits; once it stops, the writers fold the log in themselves again.
TEST(BackgroundCheckpointer, ServesEveryConnectionOfTheFileAndHandsBackWhenGone) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("store.db");
  auto first = openFile(path, true);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->exec("CREATE TABLE Blob (bytes BLOB NOT NULL)"));
  auto second = openFile(path, false);
  ASSERT_TRUE(second);
  {
    db::BackgroundCheckpointer checkpointer(path, [path] { return openFile(path, false); });
    ASSERT_TRUE(writeRows(*first));
    const qint64 afterFirst = checkpointer.waitUntilIdle();
    EXPECT_GE(afterFirst, 1);
    ASSERT_TRUE(writeRows(*second));
    EXPECT_GT(checkpointer.waitUntilIdle(), afterFirst) << "woken by the other connection's commit too";
  }
  const qint64 before = fileSize(path);
  ASSERT_TRUE(writeRows(*second));
  EXPECT_GT(fileSize(path), before) << "without a checkpointer the writer folds the log in";
  first.reset();
  second.reset();
  EXPECT_EQ(rowsIn(path), 3 * kRows);
}

}  // namespace
