#pragma once
// The sync engine: one long-lived object per installation that keeps the local note store
// and the account's private cloud database in step. It is a state machine whose states run,
// one at a time, as operations on the engine's serial queue (SyncOperationQueue):
//
//   (resetAll | resetFetching) -> requestAccountStatus -> fetchUserID
//     -> createRecordZonesAndSaveBlobPassword -> pushLocalChangesToCloud (once per batch)
//     -> pullCloudChanges -> createSubscriptions -> idle
//
// Any step may end the run early by asking for idle; a step that cannot go on (no store,
// no answer from the cloud) always ends in idle too: after every operation the engine
// checks that a run which is not idle still has work queued or a delayed transition
// pending, and otherwise goes idle.
//
// The engine reports only through notifications posted on the main queue with the engine
// as object ("Cloud_SyncStarted", "Cloud_SyncProgressMessage", "Cloud_SyncFinished", the
// three "Cloud_Error_…" kinds) and the user default "LastCloudKitSyncStatus".
//
//   CloudDependencies deps;
//   deps.container = container;                 // the account's cloud container
//   deps.store.rootFolder = root;               // the installation's store
//   Cloud cloud(deps);
//   cloud.sync(CloudSyncPurpose::initial);
//
// The application configures Cloud::shared() once (configureShared) before first use, and
// stops it at the end of the process (shutdownShared). After the first run of the process
// that reached the account, the engine runs its container's housekeeping on its queue
// (CloudContainer::performMaintenance): never while the application starts.
//
// Threads: requests come from any thread; state work runs on the queue's thread; cloud
// callbacks on the cloud layer's threads. The fields whose names begin with an underscore
// are guarded by _lock (the container and the queue are set once at creation, the pending
// notification batch has a lock of its own); _lock is never held while calling out
// (logging, posting, calling the cloud or the store). The idle check and the start of a
// run are one lock section, so concurrent requests start one run.

#include <QList>
#include <QSet>
#include <QSettings>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "clouddb/CloudContainer.h"
#include "foundation/Clock.h"
#include "foundation/MainQueue.h"
#include "store/CloudSyncRequest.h"
#include "store/StoreObjects.h"
#include "store/StoreRead.h"
#include "sync/NotificationBatch.h"
#include "sync/SyncLog.h"
#include "sync/SyncOperationQueue.h"
#include "sync/UploadedVersions.h"

namespace brimwald {

class CloudChangesBatch;

namespace db {
class Connection;
}

class NoteManager;
class Cloud;

// The sync states, in this order (spelled so).
enum class CloudSycState {
  resetAll,
  resetFetching,
  idle,
  requestAccountStatus,
  fetchUserID,
  createRecordZonesAndSaveBlobPassword,
  pushLocalChangesToCloud,
  pullCloudChanges,
  createSubscriptions,
};

// "idle", "pushLocalChangesToCloud", ... (for tests and diagnostics).
QString cloudSyncStateName(CloudSycState state);

// The zone that holds every record of the application.
enum class PrivateRecordZoneWrapper { NoteZone };
inline constexpr const char* kNoteZoneName = "NoteZone";
// NoteZone for exactly "NoteZone", nothing for any other name.
std::optional<PrivateRecordZoneWrapper> privateRecordZoneFromName(const QString& zoneName);

// The databases a subscription can watch; a subscription's identifier is the raw value.
enum class DatabaseIdentifiersWrapper { publicDatabase, privateDatabase, sharedDatabase };
QString databaseIdentifierRawValue(DatabaseIdentifiersWrapper database);
// Exactly "PublicDatabase", "PrivateDatabase" or "SharedDatabase"; nothing otherwise.
std::optional<DatabaseIdentifiersWrapper> databaseIdentifierFromRawValue(const QString& raw);
// The database subscription with silent pushes (content-available, no alert, no sound).
CloudSubscription makeDatabaseSubscription(DatabaseIdentifiersWrapper database);
// The subscriptions every account must have: {"PrivateDatabase"}.
const QSet<QString>& requiredSubscriptionIDs();

// Setting keys of the two server change tokens (Base64 text; "" for none).
namespace CloudTokenKeys {
inline constexpr const char* privateDatabase = "PrivateDatabaseServerChangeTokenKey";
inline constexpr const char* noteZone = "NoteZoneServerChangeTokenKey";
}  // namespace CloudTokenKeys

// A cloud error as the sync log prints it.
CloudLogError cloudLogError(const CloudError& error);

// A usable blob password: 44 characters of Base64 that decode to 32 bytes. Nothing else is
// ever uploaded or adopted.
bool isValidBlobPassword(const QString& text);

// The user default that holds the end of the last sync run (seconds since 1970).
inline constexpr const char* kLastCloudKitSyncStatusKey = "LastCloudKitSyncStatus";

// How the engine opens its installation's store on its own threads.
struct CloudStoreAccess {
  // The store's root folder; empty: NoteManager::rootFolder() at each opening.
  QString rootFolder;
  // The database password; null: read from the keychain item. Absent: the store stays shut.
  std::function<std::optional<QString>()> databasePassword;
};

struct CloudDependencies {
  // The account's container; null: the one the account file names (embedded by default).
  std::shared_ptr<CloudContainer> container;
  CloudStoreAccess store;
  // Null: MainQueue::instance() at each use.
  std::shared_ptr<MainQueue> mainQueue;
  // Null: the system clock.
  std::shared_ptr<const Clock> clock;
  // Where "LastCloudKitSyncStatus" goes; used on the main queue only. Null: QSettings().
  std::shared_ptr<QSettings> userDefaults;
  // Writes "LastCloudKitSyncStatus" (key, seconds since 1970) on the main queue instead of
  // userDefaults, so that the application can tell its observers of the key. Null: the
  // value goes into userDefaults.
  std::function<void(const QString& key, double seconds)> writeLastSyncStatus;
  // Run on the main queue after the engine wrote to the store on its own threads, so that
  // the main thread's store sees it. Null: refresh NoteManager::shared() when it is open.
  std::function<void()> refreshSharedStore;
  // Where log lines go; null: debugLog.
  SyncLog::LineSink logSink;
  // How long an operation may wait for the cloud without any sign of life.
  std::chrono::milliseconds operationTimeout = std::chrono::minutes(10);
  // Replace the work of the push and the pull states (tests of the engine alone); null:
  // the engine's own steps. Like them, they must end in a transition.
  std::function<void(Cloud&)> pushStep;
  std::function<void(Cloud&)> pullStep;
};

// The upload queue split by change type, each list in ascending record type order.
struct LoggedChanges {
  std::vector<Change> added;
  std::vector<Change> deleted;
  std::vector<Change> updated;
  // How many rows of each type the queue holds (the lists may hold only the first ones):
  // counted while the sync log writes them, else the lengths of the lists.
  qint64 addedCount = 0;
  qint64 deletedCount = 0;
  qint64 updatedCount = 0;
};

class Cloud {
 public:
  using LogMode = SyncLog::LogMode;
  using LogMessage = SyncLog::LogMessage;

  static constexpr int defaultMaximumBatchSize = 400;

  explicit Cloud(CloudDependencies dependencies = {});
  // shutdown().
  ~Cloud();
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

  // ---- the application's engine
  // Sets what Cloud::shared() is made with; false once it has been made.
  static bool configureShared(CloudDependencies dependencies);
  // The application's engine, made on first use; it installs itself as the store's sync
  // requester (requestCloudSync). Never destroyed.
  static Cloud& shared();
  // At the end of the process: when the application's engine was made, shutdown() and then the
  // end of its container's own work (CloudContainer::shutdown), so that no thread of the sync
  // is left when the process ends.
  static void shutdownShared();
  // Stops the engine at a safe point, for good: the queue drops what waits and abandons the
  // operation in flight (its later callbacks do nothing), its thread is joined, the observers
  // are unregistered and this engine's store connections are closed. Requests are ignored
  // afterwards. Waits for a state's work that is running; returns at once when idle.
  void shutdown();
  // Makes requestCloudSync (called by the store after saves) reach this engine.
  void installAsSyncRequester();

  // ---- requests
  // Asks for a sync run: remembered while unreachable or paused, started at once when
  // idle, folded into one follow-up run otherwise. Returns at once.
  void sync(CloudSyncPurpose purpose);
  // Brackets a bulk job; refused (and logged) while a run is going on or already paused.
  void pause();
  void resume();
  // A call that resumes this engine later, from the main thread; it does nothing once the
  // engine is shut down or gone (for jobs whose end may come after the engine's).
  std::function<void()> resumer() const;

  // ---- locked accessors
  bool isPaused() const;
  CloudSycState syncState() const;
  bool isReachable() const;
  // A sync was asked for before the service was reachable (as at launch, before the container
  // has told its state): it starts when the service is.
  bool isSyncWaitingForReachability() const;
  // Paused, or not idle.
  bool isSyncing() const;
  bool forceSyncToResetAll() const;
  void setForceSyncToResetAll(bool force);
  // The next transition restarts at the account check (set by an account change).
  bool forceSyncToStartFromScratch() const;
  CloudSyncPurpose syncPurpose() const;
  // Why the account's storage cannot be used (a moved or unreadable cloud folder, a key
  // missing from the keyring, a server that cannot be reached): the account check's error, in
  // its own words; empty while the account can be used. While it is set, sync is paused: the
  // engine asks again by itself after kAccountRetryFirstSeconds, then twice as long after each
  // of its own tries that failed, up to kAccountRetryLongestSeconds (runs asked for in between
  // check the account too, but move no planned try), and posts
  // "Cloud_Error_AccountUnavailable" after the run in which it first failed.
  QString accountTrouble() const;
  static constexpr double kAccountRetryFirstSeconds = 60;
  static constexpr double kAccountRetryLongestSeconds = 3840;
  NotificationBatch notificationBatch() const;
  QList<int> uiWorthyErrorCodes() const;

  LogMode logMode() const { return log_.logMode(); }
  void setLogMode(LogMode mode) { log_.setLogMode(mode); }

  // ---- the state machine (callable from any thread)
  // The only way to change state: applies the reachability, from-scratch and reset rules,
  // logs the state, sets its progress text and queues its work.
  void transition(CloudSycState requested);
  // transition(requested) on the main queue after `seconds`; the run stays in its state
  // meanwhile. Used for the server's retry delays.
  void transitionAfter(CloudSycState requested, double seconds);
  // Remembers CloudKit error codes 6, 9, 25 and 36 for the notifications at the end of the run;
  // for a service that is unavailable or credentials refused, with the error's text when it
  // holds the server's words.
  void addUIWorthyErrorCode(int code, const QString& serverMessage = {});
  // A record of the server could not be read and was newly set aside in this run: the run
  // ends with "Cloud_Error_RecordSkipped".
  void reportUnreadableRecord();
  // Text typed here was kept as conflict copies of these notes (their titles): the run ends
  // with one "Cloud_ConflictCopiesMade" that names them all.
  void reportConflictCopies(const QStringList& titles);
  // Notes deleted here came back from the server, edited meanwhile on another installation,
  // and were kept: the run ends with one "Cloud_DeletedNotesKept" that names them all.
  void reportDeletedNotesKept(const QStringList& titles);
  // Whether the records set aside as unreadable are due to be read again (at most once per
  // kUnreadableRecordsRetryInterval of this engine's life); true also starts the next wait.
  bool takeUnreadableRecordsRetry();
  static constexpr qint64 kUnreadableRecordsRetryIntervalMs = 3600 * 1000;
  // The answer to "not authenticated" (code 9) from the push or the pull: restarts the run
  // at the account check with every status flag cleared, at most once per run; a second
  // time in the same run ends it in idle.
  void reauthenticate();
  // The zone "NoteZone" is gone from the server (deleted, or codes 26 / 28): forgets that
  // it exists and resets fetching, so that the run recreates it and uploads everything
  // again; a second time in the same run ends it in idle.
  void noteZoneWasDeleted();
  // The account-change observer: the next transition restarts from scratch.
  void accountChanged();

  // ---- services for the steps
  SyncLog& log() { return log_; }
  // Writes an error row with the error (its nil text without one). An error that says the
  // account's storage cannot be used now (accountTemporarilyUnavailable), met by any step but
  // the account check, sends the run back to the account check, which pauses syncing.
  void logError(LogMessage message, const std::optional<CloudError>& error);
  // A store read that a step was to decide a write from failed: writes the error row
  // `message` with the store's reason. The step then ends the run without writing anything,
  // and the next run reads again.
  void logFailedStoreRead(LogMessage message, const ReadStatus& read);
  CloudContainer& container() const { return *_container; }
  CloudDatabase& privateDatabase() const { return _container->privateDatabase(); }
  SyncOperationQueue& operationQueue() { return *_operationQueue; }
  // Adds operations of a step to the queue, one after another with nothing between them;
  // when one of them hears nothing from the cloud for the operation timeout, the rest are
  // dropped and the run ends in idle. Cloud callbacks must reach the engine through the
  // operation's perform() or complete().
  void addOperations(std::vector<SyncOperationQueue::Step> steps);
  void addOperation(const QString& name, SyncOperationQueue::Body body);
  // Records fetched by identifier a page at a time, each page one operation of the queue.
  // The backend keeps a fetch's asset files until the fetch is over, so a page holds at most
  // one group with assets (a group: records applied together) and any number of groups
  // without: the download folder holds about one group's files at a time, however many
  // records are read. `page` runs in the fetch's completion, while the files can be read,
  // and answers whether to go on; `done` runs once, after the last page or one that stopped.
  struct RecordFetchGroup {
    QList<CloudRecordID> recordIDs;
    bool withAssets = false;
  };
  using RecordPage =
      std::function<bool(const QMap<CloudRecordID, CloudRecord>& found, const std::optional<CloudError>& error)>;
  void fetchRecordsInPages(const QString& name, std::vector<RecordFetchGroup> groups, RecordPage page,
                           std::function<void()> done);
  CloudZoneID recordZoneID() const;
  // Quality of service by the purpose of the latest request: utility for remote
  // notifications, user-initiated otherwise.
  void configureOperation(CloudOperationBase& operation) const;
  // This run's store instance for the calling thread, opened on first use (one opening
  // per run and thread); null when the store cannot be opened. Its connection's page cache
  // holds at most kStoreCacheKiB.
  std::shared_ptr<NoteManager> store();
  // The sync reads and writes each row about once per run (the queue in batches, pages of
  // records), so a cache holds little that is read again; its size is fixed, so that the
  // process's memory stays flat however large the store grows. It holds what one upload
  // batch dirties in one write (its objects' rows, queue rows, search entries) without
  // writing pages out before the commit, each encrypted, and read back.
  static constexpr int kStoreCacheKiB = 8192;
  // The tokens in the Setting rows; a missing, empty or undecodable value is not found. A
  // token that could not be read fails: the fetch must not start over from none.
  static StoreRead<CloudServerChangeToken> loadServerChangeToken(const QString& key, NoteManager& store);
  static void saveServerChangeToken(const QString& key, const std::optional<CloudServerChangeToken>& token,
                                    NoteManager& store);
  // One putSetting save request; the result of the store.
  static bool putSetting(NoteManager& store, const QString& key, const QString& value);
  // The upload queue split by change type; failed without a store or when it cannot be
  // read (an empty queue is found and empty). With a limit, each list holds only its first `limit` rows, enough for a
  // batch of that size, and the deletions also those of the objects in the other two lists
  // (which must go up first): what a batch reads follows the batch, not the queue.
  StoreRead<LoggedChanges> loggedChanges(int limit = 0);
  // The rows of an upload batch that left the queue in a write that committed (the server
  // took them): the counts of the next batch's log line follow from the last ones.
  void uploadedRowsLeftQueue(const std::vector<Change>& rows);
  // Counts records that a batch sent or applied; once they are gone from memory,
  // releaseMemoryIfDue gives the allocator's free memory back when enough were handled since
  // it last did (kRecordsBetweenMemoryReleases).
  void countRecordsHandled(qint64 records);
  // The versions this run's pushes wrote to the store (see UploadedVersions).
  UploadedVersions& uploadedVersions() { return uploadedVersions_; }
  void releaseMemoryIfDue();
  // Queues the refresh of the main thread's store on the main queue.
  void refreshSharedStore();
  // The folder for asset copies of one upload batch, beside the store bundle.
  QString temporaryPushAssetsURL() const;

  // The pending notification batch of the current push or pull step.
  void resetNotificationBatch();
  void mergeNotificationBatch(const NotificationBatch& batch);
  // Queues the refresh of the main thread's store, then the store notifications of the
  // pending batch, on the main queue with the engine as object.
  void broadcastNotificationBatch(BroadcastSource source);
  // Announces what one write of a step stored on its own (records read by name, outside the
  // pull's pages): the pending batch starts over with it. Nothing when it stored nothing.
  void announceStoredChanges(NoteManager& store, const CloudChangesBatch& batch);

  // ---- status flags (each access locked on its own)
  struct Status {
    bool hasAuthenticatedAccount = false;
    bool hasApprovedUserID = false;
    bool hasRequiredRecordZones = false;
    bool hasCorrectBlobPassword = false;
    bool hasRequiredSubscriptions = false;
  };
  Status status() const;
  // The four flags that the zones step leaves behind and that the push and pull need.
  bool hasRequiredStatus() const;

  // The upload batch bounds (0: no bound).
  int modifyMaximumBatchSize() const;
  void setModifyMaximumBatchSize(int size);
  int modifyActualBatchSize() const;
  void setModifyActualBatchSize(int size);

 private:
  struct Link;

  // ---- run start and end
  // Under _lock: when idle, claims the run (the state leaves idle at once) and returns the
  // first state; nothing when not idle.
  std::optional<CloudSycState> claimRunLocked(bool& announceReset);
  // Outside the lock: announces the claimed run and enters its first state.
  void beginRun(CloudSycState first, bool announceReset);
  // Starts a run when idle (no reachability or pause check).
  void startSync();
  void queueFinish();
  void postUIWorthyErrors();
  // After the account check: remembers or clears the trouble and plans the next try.
  void accountTroubleChecked(const std::optional<CloudError>& trouble);
  void completeSync();
  void checkForStalledRun();
  // The five status flags of the steps (not the account-change registration).
  void clearStatusFlagsLocked();
  void queueStateWork(CloudSycState state);
  void post(const char* name, const QVariantMap& userInfo = {});
  void postOnMainQueue(std::function<void()> task);
  void reachabilityChanged(bool reachable);
  void registerForAccountChanges();
  void forgetStores();
  std::shared_ptr<NoteManager> openStore() const;
  void operationTimedOut();
  static CloudError operationTimeoutError();

  // ---- the steps' work (one file per step)
  void resetAll();
  void resetFetching();
  void requestAccountStatus(const SyncOperationPtr& operation);
  void accountStatusCompleted(CloudAccountStatus status, const std::optional<CloudError>& error);
  void rememberRefusedSignIn(const std::optional<CloudError>& error);
  void fetchUserID(const SyncOperationPtr& operation);
  void userRecordIDFetched(const std::optional<CloudRecordID>& recordID, const std::optional<CloudError>& error);
  void clearCloudRecordsAndTokens(NoteManager& store);
  void createRecordZonesAndSaveBlobPassword();
  // Takes a server blob password: adopts it (re-encrypting the local files) when it differs
  // from the local one; the flag is set when the two agree afterwards.
  void applyServerBlobPassword(const std::optional<QString>& serverValue, bool skipComparison, bool resetFetching);
  // Entry points of the push and the pull (CloudPush.cpp, CloudPull.cpp).
  void pushLocalChangesToCloud();
  void pullCloudChanges();
  void readUnreadableRecordsAgain(const QStringList& setAsideBefore);
  void readKeptNoteRowsAgain(const std::vector<Note>& rows, std::function<void()> then);
  void createSubscriptions();

  // ---- dependencies
  CloudStoreAccess storeAccess_;
  std::shared_ptr<MainQueue> mainQueue_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<QSettings> userDefaults_;
  std::function<void(const QString&, double)> writeLastSyncStatus_;
  std::function<void()> refreshSharedStore_;
  std::function<void(Cloud&)> pushStep_;
  std::function<void(Cloud&)> pullStep_;
  std::shared_ptr<Link> link_;  // how observers and delayed tasks reach the engine

  // ---- fields guarded by _lock
  mutable std::mutex _lock;
  std::shared_ptr<CloudContainer> _container;
  CloudZoneID _recordZoneID;
  CloudSycState _syncState = CloudSycState::idle;
  bool _forceSyncToStartFromScratch = false;
  bool _forceSyncToResetAll = false;
  bool _forceSyncToResetFetching = false;
  int _modifyActualBatchSize = 0;
  int _modifyMaximumBatchSize = 0;
  PendingNotificationBatch _notificationBatch;  // has a lock of its own
  bool _performConsecutiveSync = false;
  bool _isPaused = false;
  bool _wasSyncRequestedWhilePaused = false;
  bool _status_hasAuthenticatedAccount = false;
  bool _status_hasApprovedUserID = false;
  bool _status_hasRequiredRecordZones = false;
  bool _status_hasCorrectBlobPassword = false;
  bool _status_hasRequiredSubscriptions = false;
  bool _status_isRegisteredForCKAccountChanges = false;
  QList<int> _uiWorthyErrorCodes;
  QString _serviceUnavailableMessage;
  QString _credentialsRefusedMessage;
  bool _unreadableRecordReported = false;
  QStringList _conflictCopyTitles;
  QStringList _deletedNotesKeptTitles;
  std::optional<qint64> _unreadableRecordsRetryNotBeforeMs;
  bool _isReachable = false;
  bool _autoSyncWhenReachable = false;
  CloudSyncPurpose _syncPurpose = CloudSyncPurpose::initial;
  // Transitions promised but not yet queued (a run being started, a delayed retry).
  int _pendingTransitions = 0;
  // Recoveries used up in this run.
  bool _reauthenticatedThisRun = false;
  bool _recoveredNoteZoneThisRun = false;
  bool _accountCheckedAgainThisRun = false;  // the account's storage was lost in this run (logError)
  QString _accountTrouble;
  double _accountRetrySeconds = 0;     // the wait before the next try (0: none planned)
  quint64 _accountRetryGeneration = 0;  // a planned try runs only while still the newest
  bool _accountRetryPlanned = false;    // a try waits on the main queue
  bool _postAccountTrouble = false;     // the trouble began in this run
  bool _maintenanceDone = false;        // the container's housekeeping ran in this process
  CloudObserverID _accountObserver = 0;
  CloudObserverID _reachabilityObserver = 0;

  // ---- the log (a lock of its own)
  SyncLog log_;

  // ---- the queue's counts for the push's log line (a lock of their own)
  // Counting walks the whole queue, so a push of many batches counts once and carries the
  // counts from batch to batch: the rows its answered uploads took off the queue are taken
  // off the counts. A write of another connection (an edit during the sync) or a batch that
  // ended any other way has them counted again.
  struct QueueCounts {
    const db::Connection* connection = nullptr;
    qint64 dataVersion = -1;  // the connection's view of other connections' commits
    qint64 added = 0;
    qint64 updated = 0;
    qint64 deleted = 0;
  };
  std::mutex queueCountsMutex_;
  std::optional<QueueCounts> queueCounts_;     // the counts that hold now, when known
  std::optional<QueueCounts> batchQueueCounts_;  // the counts of the batch under way
  // Rows that answered uploads took off the queue since the store last purged them
  // (NoteManager::purgeRetiredChanges): a push purges as soon as a purge's worth has gathered.
  qint64 retiredSincePurge_ = 0;
  bool takePurgeDue();
  // Records sent or applied since the allocator last gave its free pages back. The memory that
  // each batch frees stays with the allocator, in pieces among what is still in use, and a run
  // of many batches would grow the process with the number of records; every so many records
  // it is given back (releaseFreeMemory, some tens of milliseconds), as at the end of the run.
  static constexpr qint64 kRecordsBetweenMemoryReleases = 10000;
  std::atomic<qint64> recordsSinceMemoryRelease_{0};
  // The counts for a batch that read these lists (of at most `limit` rows, the deletions
  // besides those of the objects saved): carried on, or counted.
  StoreRead<QueueCounts> queueCounts(NoteManager& store, qint64 limit, const std::vector<Change>& added,
                                     const std::vector<Change>& updated, const std::vector<Change>& deleted);

  // ---- this run's store instances, by thread
  std::mutex storesMutex_;
  std::map<std::thread::id, std::shared_ptr<NoteManager>> stores_;
  // Forgotten with them.
  UploadedVersions uploadedVersions_;

  // Last: stopped first when the engine goes.
  std::unique_ptr<SyncOperationQueue> _operationQueue;
};

}  // namespace brimwald
