// The pull of database and zone changes: the work of the state pullCloudChanges.
//
// One chain of two cloud operations on the engine's queue:
//   fetch database changes (which zones changed since the database token)
//     -> fetch the changes of those zones ("NoteZone" from the zone token)
// Every changed or deleted record of "NoteZone" is converted as it arrives and applied to
// the store in writes of many records (before any token that covers them is saved); at the
// end of the zone what was written is broadcast once, the tokens are saved and the run goes
// on to the subscriptions, or reacts to the error.
//
// A record that cannot be applied now (an unreadable asset, a local row that could not be
// read, a failed write) stops the saving of tokens for the rest of the fetch and ends the
// pull as failed, so that the next run fetches it again; applying is idempotent by change tag, so records already applied are
// only validated then. A record that can never be applied (unknown type, unsafe name,
// missing fields) is logged and skipped. A record that the server holds but cannot read
// (damaged, or sealed with another key) is set aside (UnreadableRecords.h) and the fetch and
// its tokens go on; after a successful fetch the records set aside earlier are now and then
// read again by name.
#include <QHash>
#include <QSet>

#include "foundation/Seams.h"
#include "store/NoteManager.h"
#include "sync/Cloud.h"
#include "sync/CloudRecordConversion.h"
#include "sync/ConflictCopies.h"
#include "sync/UnreadableRecords.h"

namespace brimwald {

namespace {

// Converted changes wait here until a token is due or the buffer is full: each write then
// applies a whole page of records (one commit, one flush of its blob files), while the blob
// bytes held stay bounded.
constexpr size_t kMaximumPendingChanges = 1000;
constexpr qint64 kMaximumPendingBlobBytes = 16 * 1024 * 1024;
// Records of "NoteZone" per page of the fetch, that is per token.
constexpr int kRecordsPerPage = 1000;
// Record names from outside are shortened in the log.
constexpr int kLoggedNameLength = 128;

enum class FetchChangesErrorResponse { abortNoInternet = 0, fail = 1, retry = 2, resyncFromScratch = 3, reauthenticate = 4, zoneGone = 5 };

struct PullChain {
  // The database fetch.
  std::optional<CloudError> databaseError;
  QList<CloudZoneID> changedRecordZoneIDs;
  QList<CloudZoneID> deletedRecordZoneIDs;
  std::optional<CloudServerChangeToken> databaseServerChangeToken;

  // The zone fetch.
  CloudChangesBatch batch;
  std::vector<ServerChange> pending;
  QSet<QString> pendingNames;
  qint64 pendingBlobBytes = 0;
  // What the store held of each record the fetch asked about before handing it over (those it
  // held at the offered change tag come without files), with that tag. A flush writes the
  // store and forgets them all: a lookup stands only while nothing was written since.
  struct EarlyLookup {
    QString changeTag;
    RecordLookup found;
  };
  QHash<QString, EarlyLookup> lookedUp;
  // A record could not be applied: no further token is saved during this fetch.
  bool applyFailed = false;
  // The records set aside as unreadable, and those that were when the pull began.
  UnreadableRecords unreadable;
  QStringList setAsideBefore;
  // Notes copied while only their body came, whose own row waits for the server's version.
  std::vector<Note> keptNoteRows;
  bool noteZoneCompleted = false;
  // What the run does once the fetch has ended.
  std::function<void()> next;
};

bool isNoteZone(const CloudZoneID& zoneID) { return privateRecordZoneFromName(zoneID.zoneName).has_value(); }

QString shortened(const QString& name) {
  return name.size() > kLoggedNameLength ? name.left(kLoggedNameLength) + QChar(0x2026) : name;
}

// A record of "NoteZone" that the server holds but cannot read: logged, kept with the tag of
// that version (told to the user once per version) and passed over.
void setAsideUnreadableRecord(Cloud& cloud, PullChain& chain, const CloudRecordID& id, const QString& changeTag) {
  if (!isNoteZone(id.zoneID)) return;
  cloud.log().log(SyncLog::LogMessage::pull_recordZoneChangesRecordUnreadable, {.recordName = shortened(id.recordName)});
  if (chain.unreadable.add(id.recordName, changeTag)) cloud.reportUnreadableRecord();
}

// The welcome notes among the changes that come back although the user deleted them here
// (another installation had edited them): their places in the list. A state that cannot be
// read tells nothing, and nothing is said.
std::vector<size_t> welcomeNotesDeletedHere(NoteManager& store, const std::vector<ServerChange>& changes) {
  using State = NoteManager::WelcomeNoteState;
  std::vector<size_t> found;
  for (size_t i = 0; i < changes.size(); ++i) {
    const ServerChange& change = changes[i];
    if (change.kind != RecordType::note || change.isDeletion || !change.isNew) continue;
    if (!NoteManager::isHardcodedNoteIdentifier(change.recordName())) continue;
    const StoreRead<State> state = store.readWelcomeNoteState(change.recordName());
    if (state.isFound() && (*state == State::deleted || *state == State::deletedAfterChange)) found.push_back(i);
  }
  return found;
}

// A note's title as the list shows it: the summary's first line ("" without one).
QString titleOfNote(const std::optional<Note>& note) {
  return note ? note->summary.section(QLatin1Char('\n'), 0, 0).trimmed() : QString();
}

// A record read again by name: applied as the pull applies a changed record. True when the
// store holds the server's version now.
bool applyReadableAgain(NoteManager& store, const CloudRecord& record, CloudChangesBatch& batch) {
  return batch.saveRecord(record, store) != CloudCKToLocalSaveResult::failure;
}

}  // namespace

// Classifies an error of a fetch; codes 6, 9, 25 and 36 are remembered for the end of the run.
static FetchChangesErrorResponse classifyFetchError(Cloud& cloud, const CloudError& error) {
  switch (error.code) {
    case CloudErrorCode::networkUnavailable:
    case CloudErrorCode::networkFailure: return FetchChangesErrorResponse::abortNoInternet;
    case CloudErrorCode::serviceUnavailable:
      cloud.addUIWorthyErrorCode(error.numericCode(), error.description);
      return FetchChangesErrorResponse::retry;
    case CloudErrorCode::requestRateLimited:
    case CloudErrorCode::zoneBusy:
    case CloudErrorCode::serverResponseLost: return FetchChangesErrorResponse::retry;
    case CloudErrorCode::notAuthenticated:
      cloud.addUIWorthyErrorCode(error.numericCode());
      return FetchChangesErrorResponse::reauthenticate;
    case CloudErrorCode::credentialsRefused:
      cloud.addUIWorthyErrorCode(error.numericCode(), error.description);
      return FetchChangesErrorResponse::reauthenticate;
    case CloudErrorCode::changeTokenExpired: return FetchChangesErrorResponse::resyncFromScratch;
    case CloudErrorCode::quotaExceeded:
      cloud.addUIWorthyErrorCode(error.numericCode());
      return FetchChangesErrorResponse::fail;
    case CloudErrorCode::zoneNotFound:
    case CloudErrorCode::userDeletedZone: return FetchChangesErrorResponse::zoneGone;
    default: return FetchChangesErrorResponse::fail;
  }
}

// The item error of "NoteZone" when the error is a partial failure, else the error itself.
static const CloudError& noteZoneError(const CloudError& error) {
  if (error.code == CloudErrorCode::partialFailure) {
    for (const CloudItemError& item : error.partialErrors) {
      if (const auto* zone = std::get_if<CloudZoneID>(&item.item); zone && isNoteZone(*zone)) return item.error;
    }
    if (!error.partialErrors.empty()) return error.partialErrors.front().error;
  }
  return error;
}

void Cloud::pullCloudChanges() {
  const std::shared_ptr<NoteManager> s = store();
  if (!s || !hasRequiredStatus()) return transition(CloudSycState::idle);

  auto chain = std::make_shared<PullChain>();
  chain->unreadable = UnreadableRecords::load(*s);
  chain->setAsideBefore = chain->unreadable.names();
  // A token that could not be read is not "no token": fetching from none would start over
  // and apply everything again.
  const StoreRead<CloudServerChangeToken> databaseTokenRead =
      loadServerChangeToken(QString::fromLatin1(CloudTokenKeys::privateDatabase), *s);
  if (databaseTokenRead.isFailed()) {
    logFailedStoreRead(LogMessage::pull_databaseChangesCompletionError, databaseTokenRead.status());
    log_.log(LogMessage::pull_recordZoneChangesCompletionErrorActionFail);
    return transition(CloudSycState::idle);
  }
  const std::optional<CloudServerChangeToken> databaseToken = databaseTokenRead.orNothing();
  const QString zoneTokenKey = QString::fromLatin1(CloudTokenKeys::noteZone);
  const QString databaseTokenKey = QString::fromLatin1(CloudTokenKeys::privateDatabase);

  // Applies what waits in the buffer; a change that cannot be applied fails the fetch.
  auto flush = [this, chain] {
    if (chain->pending.empty()) return;
    const std::shared_ptr<NoteManager> store = this->store();
    bool applied = false;
    QStringList copiedTitles;
    QStringList keptTitles;
    if (store) {
      const std::vector<size_t> deletedHere = welcomeNotesDeletedHere(*store, chain->pending);
      applied = applyPulledChangesKeepingLocalText(*store, chain->pending, chain->batch, copiedTitles, chain->keptNoteRows);
      for (const size_t i : deletedHere) {
        const CloudSaveTransaction& transaction = chain->pending[i].transaction;
        if (transaction.executeSuccessful) keptTitles.append(titleOfNote(transaction.note));
      }
    }
    if (!copiedTitles.isEmpty()) reportConflictCopies(copiedTitles);
    if (!keptTitles.isEmpty()) reportDeletedNotesKept(keptTitles);
    if (!applied) {
      chain->applyFailed = true;
      for (const ServerChange& change : chain->pending) {
        if (!change.transaction.executeSuccessful)
          log_.log(LogMessage::pull_recordZoneChangesRecordNotApplied, {.recordName = change.recordName()});
      }
    }
    countRecordsHandled(qint64(chain->pending.size()));
    chain->lookedUp.clear();
    chain->pending.clear();
    chain->pendingNames.clear();
    chain->pendingBlobBytes = 0;
    releaseMemoryIfDue();
  };
  auto enqueue = [this, chain, flush](ServerChange change) {
    chain->pendingNames.insert(change.recordName());
    chain->pendingBlobBytes += change.blobBytes;
    chain->pending.push_back(std::move(change));
    if (chain->pending.size() >= kMaximumPendingChanges || chain->pendingBlobBytes >= kMaximumPendingBlobBytes) flush();
  };
  // The zone token moves only while everything before it was applied, and never before the
  // records it passes over as unreadable are kept.
  auto saveZoneToken = [this, chain, zoneTokenKey](const std::optional<CloudServerChangeToken>& token) {
    const std::shared_ptr<NoteManager> store = this->store();
    if (!store || !chain->unreadable.save(*store)) chain->applyFailed = true;
    if (chain->applyFailed) return;
    saveServerChangeToken(zoneTokenKey, token, *store);
  };
  // Reacts to a failed fetch of "NoteZone" (or of the whole zone fetch).
  auto actOnZoneError = [this, chain](const CloudError& whole) {
    logError(LogMessage::pull_recordZoneChangesCompletionError, whole);
    const CloudError& error = noteZoneError(whole);
    switch (classifyFetchError(*this, error)) {
      case FetchChangesErrorResponse::abortNoInternet:
        log_.log(LogMessage::pull_recordZoneChangesCompletionErrorActionAbortNoInternet);
        chain->next = [this] { transition(CloudSycState::idle); };
        return;
      case FetchChangesErrorResponse::fail:
        log_.log(LogMessage::pull_recordZoneChangesCompletionErrorActionFail);
        chain->next = [this] { transition(CloudSycState::idle); };
        return;
      case FetchChangesErrorResponse::retry: {
        log_.log(LogMessage::pull_recordZoneChangesCompletionErrorActionRetry);
        const std::optional<double> after = error.retryAfterSeconds;
        if (!after) {
          chain->next = [this] { transition(CloudSycState::idle); };
          return;
        }
        const qint64 seconds = qint64(*after);
        log_.log(LogMessage::pull_recordZoneChangesCompletionErrorActionRetryDelay,
                 {.retryAfterSeconds = double(seconds)});
        if (seconds > 0) chain->next = [this, seconds] { transitionAfter(CloudSycState::pullCloudChanges, double(seconds)); };
        else chain->next = [this] { transition(CloudSycState::idle); };
        return;
      }
      case FetchChangesErrorResponse::resyncFromScratch:
        log_.log(LogMessage::pull_recordZoneChangesCompletionErrorActionResyncFromScratch);
        chain->next = [this] { transition(CloudSycState::resetFetching); };
        return;
      case FetchChangesErrorResponse::reauthenticate:
        log_.log(LogMessage::pull_recordZoneChangesCompletionErrorActionReauthenticate);
        chain->next = [this] { reauthenticate(); };
        return;
      case FetchChangesErrorResponse::zoneGone:
        log_.log(LogMessage::pull_recordZoneChangesCompletionErrorActionResyncFromScratch);
        chain->next = [this] { noteZoneWasDeleted(); };
        return;
    }
  };

  std::vector<SyncOperationQueue::Step> steps;

  // Which zones changed since the database token.
  steps.push_back({QStringLiteral("fetch database changes"),
                   [this, chain, databaseToken](const SyncOperationPtr& op) {
                     CloudFetchDatabaseChangesOperation fetch;
                     fetch.previousServerChangeToken = databaseToken;
                     fetch.fetchAllChanges = true;
                     configureOperation(fetch);
                     fetch.changeTokenUpdated = [chain, op](const CloudServerChangeToken& token) {
                       op->perform([&] { chain->databaseServerChangeToken = token; });
                     };
                     fetch.recordZoneWithIDChanged = [chain, op](const CloudZoneID& zoneID) {
                       op->perform([&] { chain->changedRecordZoneIDs.append(zoneID); });
                     };
                     fetch.recordZoneWithIDWasDeleted = [chain, op](const CloudZoneID& zoneID) {
                       op->perform([&] { chain->deletedRecordZoneIDs.append(zoneID); });
                     };
                     fetch.fetchDatabaseChangesCompleted = [this, chain, op](
                                                               const std::optional<CloudServerChangeToken>& token, bool,
                                                               const std::optional<CloudError>& error) {
                       op->complete([&] {
                         if (error) {
                           logError(LogMessage::pull_databaseChangesCompletionError, error);
                           chain->databaseError = error;
                           return;
                         }
                         log_.log(LogMessage::pull_databaseChangesCompletionSuccess);
                         if (token) chain->databaseServerChangeToken = token;
                       });
                     };
                     privateDatabase().add(std::move(fetch));
                   },
                   true});

  // The records of the changed zones.
  steps.push_back(
      {QStringLiteral("fetch record zone changes"),
       [this, chain, flush, enqueue, saveZoneToken, actOnZoneError, zoneTokenKey,
        databaseTokenKey](const SyncOperationPtr& op) {
         if (chain->databaseError) {
           op->complete([&] {
             const FetchChangesErrorResponse response = classifyFetchError(*this, *chain->databaseError);
             if (response == FetchChangesErrorResponse::resyncFromScratch) transition(CloudSycState::resetFetching);
             else transition(CloudSycState::createSubscriptions);
           });
           return;
         }
         // "NoteZone" deleted on the server: its records and tokens are gone with it.
         for (const CloudZoneID& zoneID : chain->deletedRecordZoneIDs) {
           if (isNoteZone(zoneID) && !chain->changedRecordZoneIDs.contains(zoneID)) {
             op->complete([&] { noteZoneWasDeleted(); });
             return;
           }
         }
         if (chain->changedRecordZoneIDs.isEmpty()) {
           op->complete([&] { readUnreadableRecordsAgain(chain->setAsideBefore); });
           return;
         }

         CloudFetchRecordZoneChangesOperation fetch;
         fetch.recordZoneIDs = chain->changedRecordZoneIDs;
         fetch.fetchAllChanges = true;
         const std::shared_ptr<NoteManager> s = store();
         const StoreRead<CloudServerChangeToken> zoneToken =
             s ? loadServerChangeToken(zoneTokenKey, *s)
               : StoreRead<CloudServerChangeToken>::failed(QStringLiteral("The note store is not open."));
         if (zoneToken.isFailed()) {
           op->complete([&] {
             logFailedStoreRead(LogMessage::pull_recordZoneChangesCompletionError, zoneToken.status());
             log_.log(LogMessage::pull_recordZoneChangesCompletionErrorActionFail);
             transition(CloudSycState::idle);
           });
           return;
         }
         for (const CloudZoneID& zoneID : chain->changedRecordZoneIDs) {
           if (!isNoteZone(zoneID)) continue;
           fetch.optionsByRecordZoneID.insert(zoneID, CloudZoneFetchOptions{zoneToken.orNothing(), kRecordsPerPage});
         }
         configureOperation(fetch);

         fetch.recordZoneChangeTokensUpdated = [this, chain, op, flush, saveZoneToken](
                                                   const CloudZoneID& zoneID,
                                                   const std::optional<CloudServerChangeToken>& token) {
           op->perform([&] {
             log_.log(LogMessage::pull_recordZoneChangesTokenUpdated);
             if (!isNoteZone(zoneID)) return;
             flush();
             saveZoneToken(token);
           });
         };
         // The lookup that converting a record begins with, made before the record comes, so
         // that a version the store holds already comes without its files: most records a first
         // sync pulls are this installation's own uploads, answered and written back, and those
         // this run wrote back need no lookup at all.
         fetch.recordVersionIsHeld = [this, chain, op](const CloudRecordID& recordID, const QString& recordType,
                                                       const QString& changeTag) {
           bool held = false;
           op->perform([&] {
             const QString& name = recordID.recordName;
             if (!isNoteZone(recordID.zoneID) || chain->pendingNames.contains(name)) return;
             RecordLookup found;
             if (uploadedVersions_.contains(name, changeTag)) {
               found.outcome = CloudCKToLocalSaveResult::ignoreRecord;
             } else {
               const std::shared_ptr<NoteManager> s = store();
               if (!s) return;
               found = lookUpRecordVersion(*s, recordType, name, changeTag);
             }
             held = found.outcome == CloudCKToLocalSaveResult::ignoreRecord;
             chain->lookedUp.insert(name, {changeTag, std::move(found)});
           });
           return held;
         };
         fetch.perRecordChanged = [this, chain, op, flush, enqueue](const CloudRecord& record) {
           op->perform([&] {
             if (!isNoteZone(record.recordID().zoneID)) return;
             chain->unreadable.remove(record.recordID().recordName);
             if (chain->pendingNames.contains(record.recordID().recordName)) flush();
             std::optional<RecordLookup> early;
             if (const auto found = chain->lookedUp.find(record.recordID().recordName); found != chain->lookedUp.end()) {
               if (record.recordChangeTag() == found->changeTag) early = std::move(found->found);
               chain->lookedUp.erase(found);
             }
             const std::shared_ptr<NoteManager> s = store();
             if (!s) {
               chain->applyFailed = true;
               return;
             }
             ServerRecordConversion converted = early ? convertPulledRecord(*s, record, *early) : convertPulledRecord(*s, record);
             switch (converted.result) {
               case CloudCKToLocalSaveResult::newRecord:
               case CloudCKToLocalSaveResult::updateRecord: {
                 enqueue(std::move(*converted.change));
                 const LoggedRecord logged = log_.logMode() == LogMode::verbose ? loggedRecord(record) : LoggedRecord{};
                 log_.log(LogMessage::pull_recordZoneChangesRecordChanged,
                          {.recordName = record.recordID().recordName, .record = &logged});
                 return;
               }
               case CloudCKToLocalSaveResult::ignoreRecord: {
                 const LoggedRecord logged = log_.logMode() == LogMode::verbose ? loggedRecord(record) : LoggedRecord{};
                 log_.log(LogMessage::pull_recordZoneChangesRecordChangedButSame,
                          {.recordName = record.recordID().recordName, .record = &logged});
                 return;
               }
               case CloudCKToLocalSaveResult::rejectRecord:
                 log_.log(LogMessage::pull_recordZoneChangesRecordRejected,
                          {.recordName = shortened(record.recordID().recordName)});
                 return;
               case CloudCKToLocalSaveResult::failure:
                 chain->applyFailed = true;
                 log_.log(LogMessage::pull_recordZoneChangesRecordNotApplied,
                          {.recordName = record.recordID().recordName});
                 return;
             }
           });
         };
         fetch.recordWithIDWasDeleted = [this, chain, op, flush, enqueue](const CloudRecordID& recordID,
                                                                          const QString&) {
           op->perform([&] {
             if (!isNoteZone(recordID.zoneID)) return;
             chain->unreadable.remove(recordID.recordName);
             if (chain->pendingNames.contains(recordID.recordName)) flush();
             const std::shared_ptr<NoteManager> s = store();
             if (!s) {
               chain->applyFailed = true;
               return;
             }
             ServerDeletionConversion converted = convertServerDeletion(*s, recordID);
             switch (converted.result) {
               case CloudCKToLocalDeleteResult::exists:
                 enqueue(std::move(*converted.change));
                 log_.log(LogMessage::pull_recordZoneChangesRecordDeletedExists, {.recordName = recordID.recordName});
                 return;
               case CloudCKToLocalDeleteResult::doesNotExist:
                 log_.log(LogMessage::pull_recordZoneChangesRecordDeletedDoesNotExist,
                          {.recordName = recordID.recordName});
                 return;
               case CloudCKToLocalDeleteResult::rejectRecord:
                 log_.log(LogMessage::pull_recordZoneChangesRecordRejected,
                          {.recordName = shortened(recordID.recordName)});
                 return;
               case CloudCKToLocalDeleteResult::failure:
                 chain->applyFailed = true;
                 log_.log(LogMessage::pull_recordZoneChangesRecordNotApplied, {.recordName = recordID.recordName});
                 return;
             }
           });
         };
         fetch.perRecordUnreadable = [this, chain, op](const CloudRecordID& recordID, const QString&,
                                                       const QString& changeTag, const CloudError&) {
           op->perform([&] { setAsideUnreadableRecord(*this, *chain, recordID, changeTag); });
         };
         fetch.recordZoneFetchCompleted = [this, chain, op, flush, saveZoneToken, actOnZoneError, databaseTokenKey](
                                              const CloudZoneID& zoneID,
                                              const std::optional<CloudServerChangeToken>& token, bool,
                                              const std::optional<CloudError>& error) {
           op->perform([&] {
             log_.log(LogMessage::pull_recordZoneChangesCompletion);
             if (!isNoteZone(zoneID)) return;
             flush();
             chain->noteZoneCompleted = true;
             const std::shared_ptr<NoteManager> s = store();
             if (chain->batch.count() > 0) {
               std::optional<StoreNotePresence> presence;
               if (s) presence.emplace(*s);
               mergeNotificationBatch(chain->batch.notificationBatch(presence ? &*presence : nullptr));
               broadcastNotificationBatch(BroadcastSource::pull);
             }
             if (error) {
               // The stored token stays unless the fetch got further than it.
               if (token) saveZoneToken(token);
               actOnZoneError(*error);
               return;
             }
             if (!s || !chain->unreadable.save(*s)) chain->applyFailed = true;
             if (chain->applyFailed) {
               // Nothing past the record that failed is taken as fetched.
               log_.log(LogMessage::pull_recordZoneChangesCompletionErrorActionFail);
               chain->next = [this] { transition(CloudSycState::idle); };
               return;
             }
             saveZoneToken(token);
             log_.log(LogMessage::pull_recordZoneChangesCompletionSuccess);
             if (chain->databaseServerChangeToken && s)
               saveServerChangeToken(databaseTokenKey, chain->databaseServerChangeToken, *s);
             refreshSharedStore();
             chain->next = [this, chain] {
               readKeptNoteRowsAgain(chain->keptNoteRows, [this, chain] { readUnreadableRecordsAgain(chain->setAsideBefore); });
             };
           });
         };
         fetch.fetchRecordZoneChangesCompleted = [this, chain, op, actOnZoneError,
                                                  databaseTokenKey](const std::optional<CloudError>& error) {
           op->complete([&] {
             if (!chain->next) {
               if (!chain->noteZoneCompleted && error) {
                 actOnZoneError(*error);
               } else if (!chain->noteZoneCompleted) {
                 // Only other zones changed: nothing of "NoteZone" is behind the database token.
                 if (const std::shared_ptr<NoteManager> s = store(); s && chain->databaseServerChangeToken)
                   saveServerChangeToken(databaseTokenKey, chain->databaseServerChangeToken, *s);
                 chain->next = [this, chain] { readUnreadableRecordsAgain(chain->setAsideBefore); };
               } else {
                 chain->next = [this] { transition(CloudSycState::idle); };
               }
             }
             chain->next();
           });
         };
         privateDatabase().add(std::move(fetch));
       },
       true});

  addOperations(std::move(steps));
}

namespace {

// Bodies and attachments carry asset files; the other kinds carry none.
bool carriesAssets(const CloudRecordID& id) {
  const std::optional<RecordType> kind = recordTypeForRecordName(id.recordName);
  return !kind || *kind == RecordType::content || *kind == RecordType::attachment;
}

}  // namespace

// After a successful pull: the notes whose body it brought alone while a save of theirs waited
// (their text went into a conflict copy) read the server's version of themselves, in one fetch
// (notes carry no files), and take it unless they were edited since. A note not settled here
// keeps its save queued, which goes up with the next push.
void Cloud::readKeptNoteRowsAgain(const std::vector<Note>& rows, std::function<void()> then) {
  if (rows.empty()) return then();
  RecordFetchGroup group;
  for (const Note& row : rows) group.recordIDs.append(CloudRecordID(row.identifier, recordZoneID()));
  fetchRecordsInPages(
      QStringLiteral("read notes kept with their conflict copies"), {std::move(group)},
      [this, rows](const QMap<CloudRecordID, CloudRecord>& found, const std::optional<CloudError>& error) {
        const std::shared_ptr<NoteManager> store = this->store();
        if (!store || (error && error->code != CloudErrorCode::partialFailure)) return false;
        QHash<QString, CloudRecord> byName;
        for (const CloudRecord& record : found) byName.insert(record.recordID().recordName, record);
        CloudChangesBatch batch;
        const bool settled = settleKeptNoteRows(*store, rows, byName, batch);
        announceStoredChanges(*store, batch);
        refreshSharedStore();
        return settled;
      },
      std::move(then));
}

void Cloud::announceStoredChanges(NoteManager& store, const CloudChangesBatch& batch) {
  if (batch.count() == 0) return;
  const StoreNotePresence presence(store);
  resetNotificationBatch();
  mergeNotificationBatch(batch.notificationBatch(&presence));
  broadcastNotificationBatch(BroadcastSource::pull);
}

// Ends a successful pull: the records that were set aside as unreadable before it began, and
// still are, are read again by name when it is time (a record the server's administrator
// repaired in place comes back this way; one that changed came with the fetch), a page at a
// time, each page applied, kept and announced as it arrives. Then the subscriptions.
void Cloud::readUnreadableRecordsAgain(const QStringList& setAsideBefore) {
  constexpr int kRecordsPerRun = 400;
  const std::shared_ptr<NoteManager> s = store();
  QList<CloudRecordID> ids;
  if (s) {
    const UnreadableRecords current = UnreadableRecords::load(*s);
    for (const QString& name : setAsideBefore)
      if (current.contains(name) && ids.size() < kRecordsPerRun) ids.append(CloudRecordID(name, recordZoneID()));
  }
  if (ids.isEmpty() || !takeUnreadableRecordsRetry()) return transition(CloudSycState::createSubscriptions);
  std::vector<RecordFetchGroup> groups;
  for (const CloudRecordID& id : ids) groups.push_back({{id}, carriesAssets(id)});
  fetchRecordsInPages(
      QStringLiteral("read unreadable records again"), std::move(groups),
      [this](const QMap<CloudRecordID, CloudRecord>& found, const std::optional<CloudError>& error) {
        const std::shared_ptr<NoteManager> store = this->store();
        if (!store) return false;
        UnreadableRecords list = UnreadableRecords::load(*store);
        CloudChangesBatch batch;
        for (const CloudRecord& record : found) {
          if (!applyReadableAgain(*store, record, batch)) continue;
          list.remove(record.recordID().recordName);
          log_.log(LogMessage::pull_recordZoneChangesRecordReadableAgain, {.recordName = record.recordID().recordName});
        }
        // Records that are gone from the server are set aside no longer; the others stay.
        if (error)
          for (const CloudItemError& item : error->partialErrors)
            if (const auto* id = std::get_if<CloudRecordID>(&item.item); id && item.error.code == CloudErrorCode::unknownItem)
              list.remove(id->recordName);
        const bool kept = list.save(*store);
        announceStoredChanges(*store, batch);
        refreshSharedStore();
        // A fetch that failed as a whole (no network, the service) or a list that could not
        // be kept ends the reading for this run; the rest is read at the next try.
        const bool wholeFailure = error && error->code != CloudErrorCode::partialFailure;
        return !wholeFailure && kept;
      },
      [this] { transition(CloudSycState::createSubscriptions); });
}

void Cloud::fetchRecordsInPages(const QString& name, std::vector<RecordFetchGroup> groups, RecordPage page,
                                std::function<void()> done) {
  QList<CloudRecordID> ids;
  std::vector<RecordFetchGroup> rest;
  bool withAssets = false;
  for (RecordFetchGroup& group : groups) {
    if (group.withAssets && withAssets) {
      rest.push_back(std::move(group));
      continue;
    }
    withAssets = withAssets || group.withAssets;
    ids.append(group.recordIDs);
  }
  if (ids.isEmpty()) return done();

  addOperation(name, [this, name, ids, rest, page, done](const SyncOperationPtr& op) {
    CloudFetchRecordsOperation fetch;
    fetch.recordIDs = ids;
    configureOperation(fetch);
    fetch.fetchRecordsCompleted = [this, op, name, rest, page, done](const QMap<CloudRecordID, CloudRecord>& found,
                                                                     const std::optional<CloudError>& error) {
      op->complete([&] {
        seams::ask(seams::Point::recordPageFetched);
        if (!page(found, error) || rest.empty()) return done();
        fetchRecordsInPages(name, rest, page, done);
      });
    };
    privateDatabase().add(std::move(fetch));
  });
}

}  // namespace brimwald
