/*
 * Creates folders, replaces files whole and probes for room through POSIX calls, reporting failure
 * by return value. An atomic write goes to a temporary file first, is synced and closed, and only
 * then renamed over the target; the folder is synced last so that the new name itself reaches the
 * disk. The write check works apart from this path and turns errno values into a Writability.
 */
#include "store/StoreFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimwald::storefiles {

namespace {

QByteArray native(const QString& path) { return QFile::encodeName(path); }

// write(2) may take fewer bytes than asked, so this advances and repeats until none are left;
// empty data succeeds without a call.
bool writeAll(int fd, const QByteArray& data) {
  const char* p = data.constData();
  qsizetype left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, size_t(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= n;
  }
  return true;
}

}  // namespace

bool isDirectory(const QString& path) {
  struct stat st {};
  return ::stat(native(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const QString& path) {
  struct stat st {};
  return ::stat(native(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// Works upwards until a parent exists, then creates folders on the way back. A folder already
// there keeps its mode.
bool makePrivateDirectory(const QString& path) {
  if (path.isEmpty()) return false;
  if (isDirectory(path)) return true;
  const QString parent = QFileInfo(path).absolutePath();
  if (parent != path && !isDirectory(parent) && !makePrivateDirectory(parent)) return false;
  // EEXIST is tolerated because another process may create the folder first; the last check still
  // rejects a plain file of that name.
  if (::mkdir(native(path).constData(), 0700) != 0 && errno != EEXIST) return false;
  return isDirectory(path);
}

bool fsyncDirectory(const QString& path) {
  const int fd = ::open(native(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool renameDurably(const QString& from, const QString& to) {
  if (::rename(native(from).constData(), native(to).constData()) != 0) return false;
  return fsyncDirectory(QFileInfo(to).absolutePath());
}

bool writeFileAtomically(const QString& path, const QByteArray& data) {
  const QString folder = QFileInfo(path).absolutePath();
  // The temporary file shares the target's folder because rename(2) cannot cross file systems. For
  // "/a/b.dat" the pattern is "/a/.b.dat.XXXXXX", whose last six characters mkostemp replaces in
  // place.
  QByteArray pattern = native(folder + QLatin1Char('/') + QLatin1Char('.') + QFileInfo(path).fileName() + ".XXXXXX");
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
  // The close comes first in the expression so that it runs even after a failed write.
  ok = (::close(fd) == 0) && ok;
  // Once the rename succeeds the new file is in place, even if the folder sync then makes this
  // return false.
  if (ok && ::rename(pattern.constData(), native(path).constData()) == 0) return fsyncDirectory(folder);
  ::unlink(pattern.constData());
  return false;
}

std::optional<QByteArray> readWholeFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QByteArray data = file.readAll();
  // readAll returns what it got before an error, so a partial read is caught here.
  if (file.error() != QFileDevice::NoError) return std::nullopt;
  return data;
}

namespace {
Writability writabilityOfError(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return Writability::diskFull;
    default: return Writability::readOnly;
  }
}
}  // namespace

Writability checkWritable(const QString& folder, const QStringList& files) {
  for (const QString& file : files) {
    const QByteArray path = native(file);
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0) continue;  // made when needed: the folder check covers it
    if (::access(path.constData(), W_OK) != 0) return writabilityOfError(errno);
  }
  // One name: a check cut off by a crash leaves nothing that the next one does not reuse.
  const QByteArray probe = native(folder + QStringLiteral("/.write-check"));
  // O_NOFOLLOW refuses a symbolic link under this name, and O_NONBLOCK keeps a FIFO from stalling
  // the open.
  const int fd = ::open(probe.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return writabilityOfError(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Writability::readOnly;
  }
  int error = 0;
  do {
    // posix_fallocate returns its error number instead of setting errno, hence the separate
    // variable.
    error = ::posix_fallocate(fd, 0, off_t(kWriteCheckBytes));
  } while (error == EINTR);
  ::close(fd);
  ::unlink(probe.constData());
  return error == 0 ? Writability::writable : writabilityOfError(error);
}

}  // namespace brimwald::storefiles
