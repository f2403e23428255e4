#pragma once
// The embedded backend of one account folder: an encrypted SQLCipher database
// ("CloudDatabase.sqlite", key in the keyring) with the records, zones, subscriptions and a
// change sequence, and content-addressed asset files in "Assets" beside it. Every
// installation that uses the folder, in this process or another, shares it; one object per
// folder and process. After each commit that adds to the change sequence, the committing
// installation sets the modification time of "CommitSignal" in the folder (an empty file, made
// when missing), once the commit can be read: watchers in other processes hear it by inotify
// (the database's own files change before a commit can be read).

#include "clouddb/CloudContainer.h"
#include "clouddb/CloudSql.h"

#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <sys/types.h>

namespace brimwald::clouddb {

// Wakes a watcher when this process commits a change (called on the committing thread).
struct WakeSignal {
  explicit WakeSignal(std::function<void()> f) : wake(std::move(f)) {}
  const std::function<void()> wake;
};

class EmbeddedBackend {
 public:
  // How a folder that is not there may be made: in a parent that exists, or with its parents
  // (only the default account's folder in the user's data folder).
  enum class FolderCreation { inExistingParent, withParents };

  // The folder's backend, or why the folder cannot be used now (accountTemporarilyUnavailable,
  // in the user's words: missing, unreadable, read-only, or its key not in the keyring). A new
  // database (and key) is made only where this installation's keyring keeps no key for the
  // folder: a folder or database that is gone is never replaced by a new one, and a key in the
  // keyring is never replaced.
  static std::variant<std::shared_ptr<EmbeddedBackend>, CloudError> open(
      const QString& folder, std::shared_ptr<SecretBackend> secrets,
      FolderCreation creation = FolderCreation::inExistingParent);
  ~EmbeddedBackend();

  // The number of records added lately whose name keys are kept apart from the others' until
  // they move over together (see kNameKeyTables in the source).
  static constexpr qint64 kRecentNameKeysLimit = 8192;

  const QString& folder() const { return folder_; }
  // Whether the database file this backend opened is still where it was (the same file): not
  // when the folder was moved, renamed or unmounted since.
  bool holdsItsDatabase() const;
  const QString& userRecordName() const { return userRecordName_; }

  // Each runs on the calling thread (one of the layer's) and calls the operation's
  // callbacks there, the completion last.
  void fetchDatabaseChanges(const CloudFetchDatabaseChangesOperation& op);
  void fetchRecordZoneChanges(const CloudFetchRecordZoneChangesOperation& op);
  void fetchRecordZones(const CloudFetchRecordZonesOperation& op);
  void modifyRecordZones(const CloudModifyRecordZonesOperation& op, const QString& installation);
  void fetchRecords(const CloudFetchRecordsOperation& op);
  void modifyRecords(const CloudModifyRecordsOperation& op, const QString& installation, const CloudLimits& limits);
  void fetchSubscriptions(const CloudFetchSubscriptionsOperation& op);
  void modifySubscriptions(const CloudModifySubscriptionsOperation& op);

  std::optional<CloudError> collectGarbage(const CloudGarbageCollection& options);

  // A connection of the caller's own (for watching commits through PRAGMA data_version).
  std::unique_ptr<SqlConnection> openConnection(QString* error) const;
  void addWakeListener(const std::shared_ptr<WakeSignal>& signal);

  QString databasePath() const;
  QString commitSignalPath() const;
  QString assetPath(const QString& hash) const;
  QString assetsFolder() const;
  QString downloadsFolder() const;

 private:
  class Lease;
  friend class Lease;
  EmbeddedBackend(QString folder, QByteArray keyHex);
  // What a connection is leased for: a batch of modifications keeps the page cache it grew
  // for the batch before (see BatchPageCache); anything else gets a cache of the usual size.
  enum class Use { ordinary, batch };
  std::optional<Lease> acquire(CloudError* error, Use use = Use::ordinary);
  void release(std::unique_ptr<SqlConnection> connection);
  bool loadMeta(SqlConnection& c, QString* error);
  void notifyCommitted();
  bool zoneIDAcceptable(const CloudZoneID& zone) const;

  QString folder_;
  QByteArray keyHex_;
  QString incarnation_;
  QString userRecordName_;
  std::optional<std::pair<dev_t, ino_t>> databaseFile_;  // the database file's device and inode
  mutable std::mutex poolMutex_;
  std::vector<std::unique_ptr<SqlConnection>> idle_;
  // The connection whose page cache is grown for batches, while it is; only compared.
  const SqlConnection* batchConnection_ = nullptr;
  std::mutex wakeMutex_;
  std::vector<std::weak_ptr<WakeSignal>> wakeListeners_;
};

}  // namespace brimwald::clouddb
