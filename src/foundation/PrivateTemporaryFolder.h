#pragma once
// Private temporary folders: the folders where the application keeps decrypted or half-made
// files for a while: compressed videos and the copy of an earlier product's database being
// migrated in the temporary directory ($TMPDIR, else /tmp); dropped pictures and promised files
// in the application's cache folder (applicationCacheDirectory), since they can be large and
// /tmp is often held in memory.
//
// Each folder is "<parent directory>/<prefix>XXXXXX", mode 0700, and holds the lock file
// ".owner" (QLockFile: process id, host and application name, plus an flock) for as long as its
// PrivateTemporaryFolder lives; the folder and everything in it go when the object goes. A
// process that crashes leaves the folder behind with a lock that nobody holds:
// removeStalePrivateTemporaryFolders, called once at launch, removes exactly those, i.e. folders
// whose name starts with one of the prefixes below, owned by this user, that are real folders
// (not symbolic links) and whose lock it can take. A folder in use by any running process
// (another instance, a test running beside it) keeps its lock and is never touched. A folder
// without a lock file (a crash between making the folder and locking it) is removed only when it
// has not changed for an hour.
//
// Threads: any; one object is used by one thread at a time.

#include <QLockFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace brimwald {

// The prefixes of the application's private temporary folders.
inline const QString kDropFolderPrefix = QStringLiteral("brimwald-drop-");
inline const QString kVideoExportFolderPrefix = QStringLiteral("brimwald-video-");
inline const QString kMigrationFolderPrefix = QStringLiteral("brimwald-migration-");
QStringList privateTemporaryFolderPrefixes();

// "$XDG_CACHE_HOME/Brimwald" (~/.cache/Brimwald when unset): the application's cache folder.
QString applicationCacheDirectory();

// The name of the lock file inside each folder.
inline const QString kPrivateFolderLockName = QStringLiteral(".owner");

class PrivateTemporaryFolder {
 public:
  // Makes and locks a fresh folder in parentDirectory (default QDir::tempPath()), which is made
  // (0700) when missing; see isValid.
  explicit PrivateTemporaryFolder(const QString& prefix, const QString& parentDirectory = QString());
  // Removes the folder with everything in it.
  ~PrivateTemporaryFolder();
  PrivateTemporaryFolder(const PrivateTemporaryFolder&) = delete;
  PrivateTemporaryFolder& operator=(const PrivateTemporaryFolder&) = delete;

  // False when the folder could not be made or locked (errorString says why).
  bool isValid() const { return valid_; }
  QString errorString() const { return error_; }
  QString path() const;
  QString filePath(const QString& name) const;

 private:
  QTemporaryDir dir_;
  std::unique_ptr<QLockFile> lock_;
  bool valid_ = false;
  QString error_;
};

// Removes the stale private folders in `temporaryDirectory` (default QDir::tempPath()), as the
// header says; returns how many were removed.
int removeStalePrivateTemporaryFolders(const QString& temporaryDirectory = QString());

}  // namespace brimwald
