#pragma once
// Internal to the store: the process-wide state behind blob files.
//
// - Blob passwords, one set per store bundle (several stores may be open in one process):
//   the cached blob password and the pending password of an unfinished re-key.
// - Sealing keys: writers seal with the pending password of an unfinished re-key when there
//   is one, else with the cached blob password; readers try both. Every sealed file that is
//   not in place yet holds its password's generation, so a re-key can wait until no file
//   sealed with the old password is still on its way.
// - Per-path reader/writer locks: a read never sees a file half replaced by a re-key, and
//   two writers of one path in this process take turns.
// - The blob journal of an open write: files written inside a write go to hidden pending
//   files beside their targets and are renamed into place right after the commit; removals
//   wait for the commit too. A rollback just removes the pending files. A commit that
//   touched files also stores a marker row (Setting "blobCommit-<id>") listing its removals,
//   so that the first open after a crash between commit and renames finishes the job.

#include "store/NoteManager.h"

#include <QString>
#include <QStringList>
#include <memory>
#include <shared_mutex>
#include <vector>

namespace brimwald {

namespace blobs {

// The cached blob password of the store bundle at this path ("" when none).
QString cachedPassword(const QString& bundle);
// Sets it and ends the bundle's pending re-key password (the cache then holds the password
// in force).
void setCachedPassword(const QString& bundle, const QString& password);
// The same for every bundle of the process; the bundle whose password was set last.
void setEveryCachedPassword(const QString& password);
QString lastCachedBundle();
// The pending password of the bundle's unfinished re-key ("" when none).
QString pendingPassword(const QString& bundle);

inline constexpr const char* kPendingBlobPasswordSetting = "blobPasswordPending";
inline constexpr const char* kCommitMarkerPrefix = "blobCommit-";

struct SealingKey {
  QString bundle;
  QString password;
  quint64 generation = 0;
};
// The password to seal with now, counted as in use until releaseSealingKey; absent when
// the bundle has no blob password.
std::optional<SealingKey> acquireSealingKey(const QString& bundle);
void releaseSealingKey(const QString& bundle, quint64 generation);
// The passwords a blob of the bundle may be sealed with: the cached one first, then a
// pending one. Empty when there is no cached blob password.
QStringList readingPasswords(const QString& bundle);
// Starts a re-key's pending password; returns its generation.
quint64 beginPendingPassword(const QString& bundle, const QString& password);
// Waits (at most timeoutMs) until no key of the bundle older than generation is in use.
bool waitForSealersBefore(const QString& bundle, quint64 generation, int timeoutMs);

// The lock of one blob file path in this process: held shared while the file is read, and
// exclusively while it changes (by a write: from before its COMMIT until the file is in place).
std::shared_ptr<std::shared_mutex> pathLock(const QString& path);

// A pending file that its writer left open, so that the flush before the commit needs no
// second open of it. Closed when its last holder lets go. Only so many are kept open in the
// process at once (a part of the descriptors the process may have): past that, a writer
// closes its file and the flush opens it again by its name.
class OpenPendingFile {
 public:
  OpenPendingFile() = default;
  ~OpenPendingFile();
  OpenPendingFile(const OpenPendingFile&) = delete;
  OpenPendingFile& operator=(const OpenPendingFile&) = delete;
  // Takes the descriptor over when there is room; false (nothing taken) when there is none.
  bool keep(int descriptor);
  int descriptor() const { return descriptor_; }

 private:
  int descriptor_ = -1;
};

}  // namespace blobs

struct NoteManager::BlobJournal {
  struct Operation {
    QString finalPath;
    QString pendingPath;  // empty: the file is removed
    // The pending file while its writer keeps it open (set once the writer is done with it).
    std::shared_ptr<blobs::OpenPendingFile> open;
  };
  QString id;
  QString bundle;  // the store bundle whose sealing keys heldGenerations belong to
  std::vector<Operation> operations;
  std::vector<quint64> heldGenerations;
  int sequence = 0;
  // Keeps the sweep of leftovers away from this write's pending files while the journal lives.
  std::shared_ptr<void> making;
  QString folderFound;  // the last folder of a pending file, seen to be there

  // Whether the folder is there (looked at only when it is another than the last one).
  bool hasFolder(const QString& folder);

  explicit BlobJournal(QString bundle);
  ~BlobJournal();
  // The last operation on a path, or null.
  const Operation* lastOperation(const QString& finalPath) const;
  // Removes the pending files of operations from index `from` on and forgets them.
  void discardFrom(size_t from);
  // Keeps only the last operation of each path (removing superseded pending files).
  void collapse();
};

}  // namespace brimwald
