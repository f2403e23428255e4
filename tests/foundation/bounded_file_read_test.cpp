// Files are read by what they hold, never by the size they claim, and never past the limit.
#include "foundation/BoundedFileRead.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimwald {
namespace {

double peakResidentMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

class BoundedFileReadTest : public testing::Test {
 protected:
  QString write(const QString& name, const QByteArray& bytes) {
    const QString path = dir_.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
  }
  QString sparse(const QString& name, qint64 size) {
    const QString path = dir_.filePath(name);
    const int fd = ::open(QFile::encodeName(path).constData(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  }
  QTemporaryDir dir_;
};

TEST_F(BoundedFileReadTest, AFileIsReadWholeUpToItsLimit) {
  const QByteArray bytes = QByteArray(3 * 1024 * 1024 + 17, 'x');
  const struct {
    const char* name;
    qint64 limit;
    BoundedReadStatus expected;
  } cases[] = {
      {"far below the limit", qint64(64) << 20, BoundedReadStatus::ok},
      {"exactly the limit", bytes.size(), BoundedReadStatus::ok},
      {"one byte past the limit", bytes.size() - 1, BoundedReadStatus::tooLarge},
  };
  const QString path = write("file.bin", bytes);
  for (const auto& c : cases) {
    const BoundedRead read = readFileBounded(path, c.limit);
    EXPECT_EQ(read.status, c.expected) << c.name;
    EXPECT_EQ(read.bytes, c.expected == BoundedReadStatus::ok ? bytes : QByteArray()) << c.name;
  }
  EXPECT_EQ(readFileBounded(write("empty.bin", {}), 10).status, BoundedReadStatus::ok);
  EXPECT_EQ(readFileBounded(dir_.filePath("missing.bin"), 10).status, BoundedReadStatus::unreadable);
  EXPECT_EQ(readFileBounded(dir_.path(), 10).status, BoundedReadStatus::unreadable);
  const QString pipe = dir_.filePath("pipe");
  ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
  EXPECT_EQ(readFileBounded(pipe, 10).status, BoundedReadStatus::unreadable);  // and does not wait
}

// A sparse file claims a gigabyte: the read holds no more than the limit and a chunk.
TEST_F(BoundedFileReadTest, ASparseFileNeverMakesABufferOfTheSizeItClaims) {
  const QString path = sparse("sparse.bin", qint64(1000) << 20);
  const double before = peakResidentMiB();
  const BoundedRead read = readFileBounded(path, qint64(8) << 20);
  EXPECT_EQ(read.status, BoundedReadStatus::tooLarge);
  EXPECT_TRUE(read.bytes.isEmpty());
  EXPECT_LT(peakResidentMiB() - before, 64.0);
}

// A file that says it is empty and gives bytes (as files under /proc do) is read by what it gives.
TEST_F(BoundedFileReadTest, AFileIsReadByWhatItGivesNotByItsStatedSize) {
  const QString path = QStringLiteral("/proc/self/status");
  ASSERT_EQ(QFileInfo(path).size(), 0);
  const BoundedRead read = readFileBounded(path, 1 << 20);
  ASSERT_EQ(read.status, BoundedReadStatus::ok);
  EXPECT_TRUE(read.bytes.contains("VmRSS")) << read.bytes.left(200).toStdString();
  EXPECT_EQ(readFileBounded(path, 16).status, BoundedReadStatus::tooLarge);
}

}  // namespace
}  // namespace brimwald
