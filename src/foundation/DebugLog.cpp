#include "foundation/DebugLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/Paths.h"

namespace brimwald {

namespace {

std::atomic<bool> gDebugLoggingEnabled{false};

const QString kLogFilePrefix = QStringLiteral("Brimwald ");
const QString kLogFileSuffix = QStringLiteral(".log");

bool writeAll(int fd, const QByteArray& bytes) {
  const char* data = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += written;
    left -= written;
  }
  return true;
}

// The log files directly in `folder` (regular files with a log file name), oldest first.
QStringList listLogFiles(const QString& folder) {
  QStringList names;
  if (folder.isEmpty()) {
    return names;
  }
  const QFileInfoList entries =
      QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
  for (const QFileInfo& entry : entries) {
    if (!entry.isSymLink() && entry.isFile() && DebugLog::isLogFileName(entry.fileName())) {
      names.append(entry.fileName());
    }
  }
  // The date in the name sorts the files by day.
  names.sort();
  return names;
}

}  // namespace

bool isDebugLoggingEnabled() { return gDebugLoggingEnabled.load(std::memory_order_relaxed); }

void setDebugLoggingEnabled(bool enabled) { gDebugLoggingEnabled.store(enabled, std::memory_order_relaxed); }

void debugLog(const QString& text) {
  if (!isDebugLoggingEnabled()) {
    return;
  }
  DebugLog::shared().writeLine(text);
}

DebugLog& DebugLog::shared() {
  static DebugLog* log = new DebugLog();
  return *log;
}

DebugLog::DebugLog(std::shared_ptr<const Clock> clock, std::function<QString()> logsFolder)
    : clock_(clock ? std::move(clock) : SystemClock::shared()),
      logsFolder_(logsFolder ? std::move(logsFolder) : std::function<QString()>(&Paths::logsFolder)) {}

DebugLog::~DebugLog() {
  std::lock_guard lock(mutex_);
  closeLocked();
}

bool DebugLog::isLogFileName(const QString& name) {
  static const QRegularExpression pattern(QStringLiteral("^Brimwald \\d{4}-\\d{2}-\\d{2}\\.log$"));
  return pattern.match(name).hasMatch();
}

QString DebugLog::logFileName(const QDate& day) {
  return kLogFilePrefix + day.toString(QStringLiteral("yyyy-MM-dd")) + kLogFileSuffix;
}

void DebugLog::setClock(std::shared_ptr<const Clock> clock) {
  std::lock_guard lock(mutex_);
  clock_ = clock ? std::move(clock) : SystemClock::shared();
}

QString DebugLog::folderLocked() const { return logsFolder_(); }

QString DebugLog::logsFolderPath() const {
  QString folder;
  {
    std::lock_guard lock(mutex_);
    folder = folderLocked();
  }
  if (!folder.isEmpty()) {
    QDir().mkpath(folder);  // a failure shows up when the file is opened
  }
  return folder;
}

QStringList DebugLog::logFiles() const {
  QString folder;
  {
    std::lock_guard lock(mutex_);
    folder = folderLocked();
  }
  return listLogFiles(folder);
}

std::optional<QString> DebugLog::latestLogFilePath() const {
  const QStringList names = logFiles();
  if (names.isEmpty()) {
    return std::nullopt;
  }
  QString folder;
  {
    std::lock_guard lock(mutex_);
    folder = folderLocked();
  }
  return folder + QLatin1Char('/') + names.last();
}

void DebugLog::pruneLogFiles(int limit) {
  std::lock_guard lock(mutex_);
  pruneLocked(folderLocked(), limit);
}

void DebugLog::pruneLocked(const QString& folder, int limit) {
  QStringList names = listLogFiles(folder);
  while (!names.isEmpty() && names.size() >= limit) {
    const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + names.first());
    // unlink never removes a folder, even if one took the file's place since the listing.
    if (::unlink(path.constData()) != 0) {
      break;
    }
    names.removeFirst();
  }
}

void DebugLog::openLogFile() {
  std::lock_guard lock(mutex_);
  openLocked(clock_->now().date());
}

void DebugLog::closeLogFile() {
  std::lock_guard lock(mutex_);
  closeLocked();
}

void DebugLog::closeLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = -1;
  filePath_.clear();
}

void DebugLog::openLocked(const QDate& day) {
  closeLocked();
  fileDate_ = day;
  const QString folder = folderLocked();
  if (folder.isEmpty()) {
    return;
  }
  QDir().mkpath(folder);
  const QString path = folder + QLatin1Char('/') + logFileName(day);
  const QByteArray encoded = QFile::encodeName(path);
  // An existing file of the day (a second launch on the same day) is appended to.
  int fd = ::open(encoded.constData(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    pruneLocked(folder, kMaximumLogFiles);
    fd = ::open(encoded.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (fd < 0) {
    return;
  }
  fd_ = fd;
  filePath_ = path;
}

bool DebugLog::handleUsableLocked(const QDate& day, const QString& folder) const {
  if (fd_ < 0 || fileDate_ != day) {
    return false;
  }
  // The folder moved (the environment changed) or the file was deleted under the handle:
  // open the day's file again rather than writing into nowhere.
  if (filePath_ != folder + QLatin1Char('/') + logFileName(day)) {
    return false;
  }
  struct stat info {};
  return ::fstat(fd_, &info) == 0 && info.st_nlink > 0;
}

void DebugLog::writeLine(const QString& text) {
  std::lock_guard lock(mutex_);
  // One reading of the clock decides both the file and the time stamp, so a line written
  // at 23:59:59.999 lands in that day's file with that time.
  const QDateTime now = clock_->now();
  if (!handleUsableLocked(now.date(), folderLocked())) {
    openLocked(now.date());
  }
  if (fd_ < 0) {
    return;
  }
  QByteArray line;
  line.reserve(text.size() + 20);
  line += '[';
  line += now.time().toString(QStringLiteral("HH:mm:ss.zzz")).toLatin1();
  line += "]:\t";
  line += text.toUtf8();
  line += '\n';
  writeAll(fd_, line);
}

}  // namespace brimwald
