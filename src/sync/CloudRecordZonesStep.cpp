// The record zones step and the blob password that rides on it: make sure the private
// database holds "NoteZone" and no other custom zone, then agree with the server on the
// blob password, then go on to the push.
//
// One chain of operations on the engine's queue, always run to its end:
//   fetch all zones -> decide -> modify zones -> fetch the purse record -> upload it if
//   needed -> go on to the push.
// The step never ends the run on its own errors; it leaves the failed flag unset, so that
// the push stops the run quietly and the next run tries again.
#include <algorithm>

#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "sync/Cloud.h"

namespace brimwald {

namespace {

constexpr const char* kPurseRecordType = "purse";
constexpr const char* kPurseValueKey = "value";

struct RecordZonesChain {
  // The zone fetch.
  std::optional<CloudError> fetchError;
  QMap<CloudZoneID, CloudRecordZone> fetchedRecordZones;
  // The decision.
  bool decided = false;
  QList<CloudRecordZone> recordZonesToCreate;
  QList<CloudZoneID> recordZonesIDsToDelete;
  // The purse fetch.
  bool includesBlobPasswordRecord = false;
  // The server's record when its value is no usable blob password (it is then replaced).
  std::optional<CloudRecord> unusableBlobPasswordRecord;
  // The local blob password, read when the chain is built.
  QString localBlobPassword;
};

// A record fetch that failed only because the records do not exist.
bool isOnlyMissingRecords(const CloudError& error) {
  if (error.code == CloudErrorCode::unknownItem) return true;
  if (error.code != CloudErrorCode::partialFailure || error.partialErrors.empty()) return false;
  return std::all_of(error.partialErrors.begin(), error.partialErrors.end(),
                     [](const CloudItemError& item) { return item.error.code == CloudErrorCode::unknownItem; });
}

// The stored blob password; found and empty when the store holds none.
StoreRead<QString> localBlobPassword(NoteManager& store) {
  const StoreRead<QString> read = store.readSetting(QString::fromLatin1(Settings::blobPassword));
  if (read.isNotFound()) return QString();
  return read;
}

}  // namespace

void Cloud::createRecordZonesAndSaveBlobPassword() {
  const std::shared_ptr<NoteManager> s = store();
  if (!s) return transition(CloudSycState::idle);
  const Status flags = status();
  if (!flags.hasAuthenticatedAccount || !flags.hasApprovedUserID) return transition(CloudSycState::idle);
  if (flags.hasRequiredRecordZones && flags.hasCorrectBlobPassword)
    return transition(CloudSycState::pushLocalChangesToCloud);

  // The password decides what goes up and what is sealed again: none is decided from a
  // password that could not be read.
  const StoreRead<QString> password = localBlobPassword(*s);
  if (password.isFailed()) {
    logFailedStoreRead(LogMessage::recordZones_fetchPurseCompletionError, password.status());
    return transition(CloudSycState::idle);
  }
  auto chain = std::make_shared<RecordZonesChain>();
  chain->localBlobPassword = *password;
  const CloudZoneID zoneID = recordZoneID();
  const CloudRecordID purseID(QString::fromLatin1(HardcodedPurseIdentifiers::blobPassword), zoneID);
  std::vector<SyncOperationQueue::Step> steps;

  // Fetch every zone of the database.
  steps.push_back({QStringLiteral("fetch record zones"),
                   [this, chain](const SyncOperationPtr& op) {
                     CloudFetchRecordZonesOperation fetch;
                     configureOperation(fetch);
                     fetch.fetchRecordZonesCompleted = [this, chain, op](const QMap<CloudZoneID, CloudRecordZone>& zones,
                                                                         const std::optional<CloudError>& error) {
                       op->complete([&] {
                         if (error) {
                           logError(LogMessage::recordZones_fetchCompletionError, error);
                           chain->fetchError = error;
                           return;
                         }
                         log_.log(LogMessage::recordZones_fetchCompletionSuccess);
                         chain->fetchedRecordZones = zones;
                         for (const CloudZoneID& id : zones.keys())
                           log_.log(LogMessage::recordZones_fetchCompletionZoneID, {.name = id.zoneName});
                       });
                     };
                     privateDatabase().add(std::move(fetch));
                   },
                   true});

  // Decide what to create and what to delete. Only a fetch that succeeded decides anything.
  steps.push_back({QStringLiteral("process record zones"),
                   [this, chain, zoneID](const SyncOperationPtr&) {
                     if (chain->fetchError) return;
                     chain->decided = true;
                     QStringList names;
                     for (const CloudZoneID& id : chain->fetchedRecordZones.keys()) names.append(id.zoneName);
                     if (!names.contains(zoneID.zoneName)) chain->recordZonesToCreate.append(CloudRecordZone{zoneID});
                     for (const CloudZoneID& id : chain->fetchedRecordZones.keys()) {
                       if (!id.isDefaultZone() && id.zoneName != zoneID.zoneName)
                         chain->recordZonesIDsToDelete.append(id);
                     }
                     if (chain->recordZonesToCreate.isEmpty()) {
                       std::lock_guard lock(_lock);
                       _status_hasRequiredRecordZones = true;
                     }
                   },
                   false});

  // Create "NoteZone" if missing and delete the other custom zones.
  steps.push_back({QStringLiteral("modify record zones"),
                   [this, chain, zoneID](const SyncOperationPtr& op) {
                     if (!chain->decided) {
                       op->complete();
                       return;
                     }
                     CloudModifyRecordZonesOperation modify;
                     modify.recordZonesToSave = chain->recordZonesToCreate;
                     modify.recordZoneIDsToDelete = chain->recordZonesIDsToDelete;
                     configureOperation(modify);
                     modify.modifyRecordZonesCompleted = [this, op, zoneID](const QList<CloudRecordZone>& saved,
                                                                            const QList<CloudZoneID>& deleted,
                                                                            const std::optional<CloudError>& error) {
                       op->complete([&] {
                         if (error) {
                           logError(LogMessage::recordZones_modifyCompletionError, error);
                           return;
                         }
                         log_.log(LogMessage::recordZones_modifyCompletionSuccess);
                         // Only a saved "NoteZone" proves that it exists now.
                         const bool savedNoteZone = std::any_of(saved.begin(), saved.end(), [&](const CloudRecordZone& z) {
                           return z.zoneID.zoneName == zoneID.zoneName;
                         });
                         if (savedNoteZone) {
                           std::lock_guard lock(_lock);
                           _status_hasRequiredRecordZones = true;
                         }
                         for (const CloudRecordZone& zone : saved)
                           log_.log(LogMessage::recordZones_modifyCompletionZoneID, {.name = zone.zoneID.zoneName});
                         for (const CloudZoneID& id : deleted)
                           log_.log(LogMessage::recordZones_modifyCompletionDeletedZoneID, {.name = id.zoneName});
                       });
                     };
                     privateDatabase().add(std::move(modify));
                   },
                   true});

  // Fetch the blob password record; a usable server value is adopted at once.
  steps.push_back({QStringLiteral("fetch purse"),
                   [this, chain, purseID](const SyncOperationPtr& op) {
                     CloudFetchRecordsOperation fetch;
                     fetch.recordIDs = {purseID};
                     configureOperation(fetch);
                     fetch.fetchRecordsCompleted = [this, chain, op, purseID](const QMap<CloudRecordID, CloudRecord>& records,
                                                                              const std::optional<CloudError>& error) {
                       op->complete([&] {
                         if (error && !isOnlyMissingRecords(*error)) {
                           logError(LogMessage::recordZones_fetchPurseCompletionError, error);
                           return;
                         }
                         log_.log(LogMessage::recordZones_fetchPurseCompletionSuccess);
                         const auto found = records.constFind(purseID);
                         if (found == records.constEnd()) return;
                         chain->includesBlobPasswordRecord = true;
                         const std::optional<QString> value = found->stringValue(QString::fromLatin1(kPurseValueKey));
                         if (value && isValidBlobPassword(*value)) {
                           applyServerBlobPassword(*value, false, false);
                         } else {
                           chain->unusableBlobPasswordRecord = *found;
                         }
                       });
                     };
                     privateDatabase().add(std::move(fetch));
                   },
                   true});

  // Upload the local blob password when the server has none (or only an unusable one).
  steps.push_back({QStringLiteral("modify purse"),
                   [this, chain, purseID](const SyncOperationPtr& op) {
                     const bool localUsable = isValidBlobPassword(chain->localBlobPassword);
                     std::optional<CloudRecord> upload;
                     if (!chain->includesBlobPasswordRecord) {
                       upload = CloudRecord(QString::fromLatin1(kPurseRecordType), purseID);
                     } else if (chain->unusableBlobPasswordRecord) {
                       // Saved with the server's change tag: a usable value written meanwhile wins.
                       upload = chain->unusableBlobPasswordRecord;
                     }
                     if (upload && !localUsable) {
                       // Never upload an empty or malformed password.
                       op->complete([&] { logError(LogMessage::recordZones_modifyPurseCompletionError, std::nullopt); });
                       return;
                     }
                     CloudModifyRecordsOperation modify;
                     if (upload) {
                       upload->setValue(QString::fromLatin1(kPurseValueKey), chain->localBlobPassword);
                       modify.recordsToSave = {*upload};
                     }
                     configureOperation(modify);
                     const bool uploaded = upload.has_value();
                     modify.modifyRecordsCompleted = [this, op, uploaded](const QList<CloudRecord>&,
                                                                          const QList<CloudRecordID>&,
                                                                          const std::optional<CloudError>& error) {
                       op->complete([&] {
                         if (error) {
                           logError(LogMessage::recordZones_modifyPurseCompletionError, error);
                           return;
                         }
                         log_.log(LogMessage::recordZones_modifyPurseCompletionSuccess);
                         // The server now holds the local password: everything goes up again.
                         if (uploaded) applyServerBlobPassword(std::nullopt, true, true);
                       });
                     };
                     privateDatabase().add(std::move(modify));
                   },
                   true});

  steps.push_back({QStringLiteral("record zones done"),
                   [this](const SyncOperationPtr&) { transition(CloudSycState::pushLocalChangesToCloud); }, false});

  addOperations(std::move(steps));
}

void Cloud::applyServerBlobPassword(const std::optional<QString>& serverValue, bool skipComparison,
                                    bool resetFetching) {
  const std::shared_ptr<NoteManager> s = store();
  if (!s) return;
  if (!skipComparison) {
    if (!serverValue || !isValidBlobPassword(*serverValue)) return;
    const StoreRead<QString> local = localBlobPassword(*s);
    if (local.isFailed()) {
      // The flag stays unset: the push stops the run and the next run compares again.
      logFailedStoreRead(LogMessage::recordZones_fetchPurseCompletionError, local.status());
      return;
    }
    if (*serverValue != *local) {
      // Every content and attachment file is sealed again with the server's password,
      // which then becomes the stored one. A failure leaves the flag unset for a retry.
      if (!s->reencryptFiles(*serverValue)) return;
      refreshSharedStore();
      resetFetching = true;
    }
  }
  {
    std::lock_guard lock(_lock);
    _status_hasCorrectBlobPassword = true;
  }
  if (resetFetching) clearCloudRecordsAndTokens(*s);
}

}  // namespace brimwald
