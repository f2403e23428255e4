#include "foundation/BoundedFileRead.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace brimwald {

namespace {

// The buffer grows by what it holds (at least kFirstChunk, at most kLargestChunk at a time).
constexpr qint64 kFirstChunk = 64 * 1024;
constexpr qint64 kLargestChunk = 16 * 1024 * 1024;

}  // namespace

BoundedReadStatus appendBounded(int fd, qint64 limit, QByteArray& out) {
  if (fd < 0 || limit < 0) return BoundedReadStatus::unreadable;
  limit = std::min(limit, qint64(1) << 62);  // room for the byte past it
  const qint64 start = out.size();
  qint64 got = 0;
  auto fail = [&](BoundedReadStatus status) {
    out.truncate(qsizetype(start));
    return status;
  };
  for (;;) {
    if (start + got == out.size()) {
      // One byte past the limit tells a file that is too large from one that just fits.
      const qint64 room = std::clamp(got, kFirstChunk, kLargestChunk);
      out.resize(qsizetype(start + std::min(got + room, limit + 1)));
    }
    const ssize_t n = ::read(fd, out.data() + start + got, std::size_t(out.size() - start - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(BoundedReadStatus::unreadable);
    if (n == 0) break;
    got += n;
    if (got > limit) return fail(BoundedReadStatus::tooLarge);
  }
  out.truncate(qsizetype(start + got));
  return BoundedReadStatus::ok;
}

BoundedRead readBounded(int fd, qint64 limit) {
  BoundedRead result;
  QByteArray bytes;
  result.status = appendBounded(fd, limit, bytes);
  if (result.status != BoundedReadStatus::ok) return result;
  if (bytes.capacity() - bytes.size() > kFirstChunk) bytes.squeeze();
  result.bytes = std::move(bytes);
  return result;
}

BoundedRead readFileBounded(const QString& path, qint64 limit) {
  const QByteArray encoded = QFile::encodeName(path);
  // Non-blocking: a pipe put in the file's place must not hold the reader.
  const int fd = ::open(encoded.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  BoundedRead result;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) result = readBounded(fd, limit);
  ::close(fd);
  return result;
}

}  // namespace brimwald
