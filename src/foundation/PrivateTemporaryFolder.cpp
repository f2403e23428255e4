#include "foundation/PrivateTemporaryFolder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

namespace brimwald {

namespace {

constexpr int kRandomPartLength = 6;           // QTemporaryDir's "XXXXXX"
constexpr time_t kUnlockedFolderGraceSeconds = 3600;

// Empties a folder owned by this user without following symbolic links, keeping `keep`.
void removeContents(const QString& folder, const QString& keep) {
  QDir dir(folder);
  const QFileInfoList entries =
      dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  for (const QFileInfo& entry : entries) {
    if (entry.fileName() == keep) continue;
    if (entry.isDir() && !entry.isSymLink()) {
      QDir(entry.absoluteFilePath()).removeRecursively();
    } else {
      QFile::remove(entry.absoluteFilePath());
    }
  }
}

}  // namespace

QStringList privateTemporaryFolderPrefixes() {
  return {kDropFolderPrefix, kVideoExportFolderPrefix, kMigrationFolderPrefix};
}

QString applicationCacheDirectory() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/Brimwald");
}

namespace {

// The folder a private folder goes in: made when missing, private to the user when made here.
QString parentFor(const QString& parentDirectory) {
  if (parentDirectory.isEmpty()) return QDir::tempPath();
  if (!QFileInfo(parentDirectory).isDir() && QDir().mkpath(parentDirectory)) {
    ::chmod(QFile::encodeName(parentDirectory).constData(), 0700);
  }
  return parentDirectory;
}

}  // namespace

PrivateTemporaryFolder::PrivateTemporaryFolder(const QString& prefix, const QString& parentDirectory)
    : dir_(parentFor(parentDirectory) + QLatin1Char('/') + prefix + QStringLiteral("XXXXXX")) {
  if (!dir_.isValid()) {
    error_ = dir_.errorString();
    return;
  }
  ::chmod(QFile::encodeName(dir_.path()).constData(), 0700);
  lock_ = std::make_unique<QLockFile>(dir_.filePath(kPrivateFolderLockName));
  lock_->setStaleLockTime(0);
  if (!lock_->tryLock(0)) {
    error_ = QStringLiteral("The folder %1 could not be locked.").arg(dir_.path());
    lock_.reset();
    return;
  }
  valid_ = true;
}

PrivateTemporaryFolder::~PrivateTemporaryFolder() {
  // Unlocked first so that the lock file goes without a complaint; a launch sweep that takes the
  // lock in between only removes what is being removed anyway.
  if (lock_) lock_->unlock();
  lock_.reset();
  if (dir_.isValid()) dir_.remove();
}

QString PrivateTemporaryFolder::path() const {
  return valid_ ? dir_.path() : QString();
}

QString PrivateTemporaryFolder::filePath(const QString& name) const {
  return valid_ ? dir_.filePath(name) : QString();
}

int removeStalePrivateTemporaryFolders(const QString& temporaryDirectory) {
  const QString parent = temporaryDirectory.isEmpty() ? QDir::tempPath() : temporaryDirectory;
  const QStringList prefixes = privateTemporaryFolderPrefixes();
  DIR* dir = ::opendir(QFile::encodeName(parent).constData());
  if (!dir) return 0;
  QStringList candidates;
  while (const dirent* entry = ::readdir(dir)) {
    const QString name = QFile::decodeName(entry->d_name);
    for (const QString& prefix : prefixes) {
      if (name.startsWith(prefix) && name.size() == prefix.size() + kRandomPartLength) {
        candidates.append(name);
        break;
      }
    }
  }
  ::closedir(dir);

  const uid_t me = ::getuid();
  int removed = 0;
  for (const QString& name : candidates) {
    const QString folder = parent + QLatin1Char('/') + name;
    struct stat st {};
    if (::lstat(QFile::encodeName(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) {
      continue;
    }
    const QString lockPath = folder + QLatin1Char('/') + kPrivateFolderLockName;
    struct stat lockStat {};
    if (::lstat(QFile::encodeName(lockPath).constData(), &lockStat) != 0) {
      // Never locked: a crash right after the folder was made, or a folder being made now.
      if (::time(nullptr) - st.st_mtime > kUnlockedFolderGraceSeconds && QDir(folder).removeRecursively()) ++removed;
      continue;
    }
    if (!S_ISREG(lockStat.st_mode)) continue;
    QLockFile lock(lockPath);
    lock.setStaleLockTime(0);  // only a lock whose process is gone is stale, never an old one
    if (!lock.tryLock(0)) continue;
    removeContents(folder, kPrivateFolderLockName);
    lock.unlock();
    if (::rmdir(QFile::encodeName(folder).constData()) == 0) ++removed;
  }
  return removed;
}

}  // namespace brimwald
