#pragma once
// The cloud container of the application: the signed-in account, its private database,
// and the events an installation hears (account changed, reachability, silent pushes).

#include "clouddb/CloudOperations.h"

#include <chrono>
#include <functional>
#include <memory>

namespace brimwald {

class SecretBackend;

class CloudDatabase {
 public:
  virtual ~CloudDatabase() = default;
  virtual void add(CloudFetchDatabaseChangesOperation operation) = 0;
  virtual void add(CloudFetchRecordZoneChangesOperation operation) = 0;
  virtual void add(CloudFetchRecordZonesOperation operation) = 0;
  virtual void add(CloudModifyRecordZonesOperation operation) = 0;
  virtual void add(CloudFetchRecordsOperation operation) = 0;
  virtual void add(CloudModifyRecordsOperation operation) = 0;
  virtual void add(CloudFetchSubscriptionsOperation operation) = 0;
  virtual void add(CloudModifySubscriptionsOperation operation) = 0;
};

using CloudObserverID = quint64;

class CloudContainer {
 public:
  virtual ~CloudContainer() = default;

  virtual CloudDatabase& privateDatabase() = 0;

  virtual void accountStatus(std::function<void(CloudAccountStatus, const std::optional<CloudError>&)> completion) = 0;
  // The signed-in user's record identifier (record name "_" and 32 hex digits, stable per account).
  virtual void fetchUserRecordID(
      std::function<void(const std::optional<CloudRecordID>&, const std::optional<CloudError>&)> completion) = 0;

  // Observers run on the layer's threads. The reachability observer hears the current
  // state once at once (asynchronously) and then every change.
  virtual CloudObserverID addAccountChangedObserver(std::function<void()> observer) = 0;
  virtual CloudObserverID addReachabilityObserver(std::function<void(bool reachable)> observer) = 0;
  // Registers this installation for silent pushes of the database's subscriptions: after a
  // change committed by another installation it hears one notification per subscription,
  // with at most one delivery pending at any time.
  virtual CloudObserverID addRemoteNotificationObserver(std::function<void(const CloudNotification&)> observer) = 0;
  virtual void removeObserver(CloudObserverID id) = 0;

  // Housekeeping of the account's storage, on the calling thread (its cost grows with the
  // account: never on the main thread). The embedded backend drops old deletion records, asset
  // files no record names and stale download folders (collectCloudGarbage with the default
  // ages). The sync engine runs it on its own thread after its first run of the process.
  virtual void performMaintenance() {}

  // For the end of the process: stops the container's own threads (its watch for other
  // installations' commits) and waits for the work it is doing for its callers; no observer
  // or completion is called afterwards. The destructor does the same.
  virtual void shutdown() {}
};

// What one request may carry.
struct CloudLimits {
  int maxItemsPerRequest = 400;                  // records to save plus records to delete
  qint64 maxRequestBytes = 4 * 1024 * 1024;      // field data besides assets, names included
};

struct EmbeddedCloudOptions {
  std::shared_ptr<SecretBackend> secretBackend;  // null: the default keyring
  // When set, the backend lives in this folder whatever the account file says.
  std::optional<QString> folder;
  CloudLimits limits;
  // How often other processes' commits and the account file are looked at where their files
  // cannot be watched (elsewhere a change is heard at once, and nothing runs meanwhile).
  std::chrono::milliseconds watchInterval{1000};
  // Called on the watch thread each time it looks for other installations' commits in the
  // database (tests count them): only when a commit has been published since it last looked.
  std::function<void()> commitsLookedAt;
};

// The default backend: one encrypted database file (with its assets beside it) per
// account folder, shared by every installation (in this process or another) that uses the
// folder. It hears other installations' commits and account changes on a thread with a Qt
// event loop, so only in a process with a QCoreApplication.
std::shared_ptr<CloudContainer> makeEmbeddedCloudContainer(EmbeddedCloudOptions options = {});

// The account, as configured outside the application: "$XDG_CONFIG_HOME/Brimwald/cloud-account.ini"
// ([Account] status = available | noAccount | restricted | couldNotDetermine; folder = an
// absolute path). Without the file: an available local account in
// "$XDG_DATA_HOME/Brimwald Cloud". Read afresh on every call.
struct CloudAccountSettings {
  CloudAccountStatus status = CloudAccountStatus::available;
  QString folder;
};
QString cloudAccountFilePath();
QString defaultCloudBackendFolder();
CloudAccountSettings currentCloudAccountSettings();

// Maintenance of an embedded backend folder: drops deletion records older than
// tombstoneAge (change tokens from before the newest dropped one then expire), asset files
// no record names that are older than assetGrace, and stale download folders. The pass reads
// every asset reference and lists every asset file, so the embedded backend makes it only
// when a write since the last one left something to remove (a deletion, a deleted zone, an
// asset a record no longer names), or when the last one is interval or more ago; otherwise
// it is one look at two kept values.
struct CloudGarbageCollection {
  std::chrono::seconds tombstoneAge{std::chrono::hours(24 * 90)};
  std::chrono::seconds assetGrace{std::chrono::hours(1)};
  std::chrono::seconds interval{std::chrono::hours(24)};
};
std::optional<CloudError> collectCloudGarbage(const QString& folder, const CloudGarbageCollection& options,
                                              std::shared_ptr<SecretBackend> secretBackend = {});

}  // namespace brimwald
