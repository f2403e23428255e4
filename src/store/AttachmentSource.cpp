// The user's files behind file-backed paperclips: describing them at import, reading them
// whole and steady at the save.
#include "store/AttachmentSource.h"

#include "store/Paperclips.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimwald {

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

std::optional<AttachmentSource> AttachmentSource::describe(const QString& path) {
  struct stat info {};
  if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (::access(QFile::encodeName(path).constData(), R_OK) != 0) return std::nullopt;
  AttachmentSource source;
  source.path = path;
  source.size = qint64(info.st_size);
  source.modifiedMs = qint64(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
  return source;
}

std::optional<QByteArray> Paperclip::bytes() const {
  if (data) return data;
  if (!source) return std::nullopt;
  std::optional<QByteArray> read;
  const auto result = attachmentsource::readUnchanged(source->path, [&read](QIODevice& file) -> std::optional<qint64> {
    read = file.readAll();
    if (file.bytesAvailable() > 0 || !file.atEnd()) return std::nullopt;
    return read->size();
  });
  if (result != attachmentsource::ReadResult::ok) return std::nullopt;
  return read;
}

namespace attachmentsource {

ReadResult readUnchanged(const QString& path, const std::function<std::optional<qint64>(QIODevice&)>& consume) {
  // Non-blocking, so that a pipe put in the file's place cannot hold the reader up; it is no
  // regular file and is turned away right after.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? ReadResult::missing : ReadResult::unreadable;
  struct stat before {};
  if (::fstat(fd, &before) != 0) {
    ::close(fd);
    return ReadResult::unreadable;
  }
  if (!S_ISREG(before.st_mode)) {
    ::close(fd);
    return ReadResult::missing;
  }
  QFile file;
  if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return ReadResult::unreadable;
  }
  const std::optional<qint64> read = consume(file);
  if (file.error() != QFileDevice::NoError) return ReadResult::unreadable;
  if (!read) return ReadResult::consumerFailed;
  struct stat after {};
  if (::fstat(fd, &after) != 0) return ReadResult::unreadable;
  if (*read != qint64(before.st_size) || !sameFile(before, after)) return ReadResult::changed;
  // The path must still name the file that was read: one moved away and replaced by another
  // counts as changed.
  struct stat now {};
  if (::stat(QFile::encodeName(path).constData(), &now) != 0) return ReadResult::missing;
  if (!sameFile(before, now)) return ReadResult::changed;
  return ReadResult::ok;
}

}  // namespace attachmentsource

}  // namespace brimwald
