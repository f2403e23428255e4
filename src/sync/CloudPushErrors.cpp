// Upload errors of the push: classification, partial failures and conflicts.
#include <QHash>
#include <QSet>
#include <algorithm>
#include <iterator>

#include "store/NoteManager.h"
#include "sync/Cloud.h"
#include "sync/CloudPushUpload.h"
#include "sync/CloudRecordConversion.h"
#include "sync/CloudRecordFormat.h"
#include "sync/ConflictCopies.h"
#include "sync/UnreadableRecords.h"

namespace brimwald {

namespace {

using LogMessage = SyncLog::LogMessage;
using Code = CloudErrorCode;

// Item codes that concern the whole upload rather than the item.
bool decidesForWholeUpload(Code code) {
  switch (code) {
    case Code::limitExceeded:
    case Code::networkUnavailable:
    case Code::networkFailure:
    case Code::serviceUnavailable:
    case Code::requestRateLimited:
    case Code::zoneNotFound:
    case Code::userDeletedZone:
      return true;
    default:
      return false;
  }
}

// True when the server's version is one that this installation uploaded but whose answer
// it never took in (lost, or the process ended first): its marker is one that the push
// recorded for the object before sending. A marker is random and the server keeps it with
// the one version it came with, so no other installation's version can match.
// Failed when the object's markers could not be read: then it is not known whose it is.
StoreRead<bool> isOwnUnansweredUpload(NoteManager& store, const QString& name, const CloudRecord& server) {
  const std::optional<QString>& marker = server.uploadMarker();
  if (!marker || marker->isEmpty()) return false;
  const StoreRead<QStringList> markers = store.readUploadMarkers(name);
  if (!markers.isFound()) return markers.as<bool>();
  return markers->contains(*marker);
}

std::optional<LoggedRecord> logged(const std::shared_ptr<const CloudRecord>& record) {
  if (!record) return std::nullopt;
  return loggedRecord(*record);
}

}  // namespace

const CloudError& decisiveUploadError(const CloudError& error) {
  if (error.code != Code::partialFailure) return error;
  for (const CloudItemError& item : error.partialErrors)
    if (decidesForWholeUpload(item.error.code)) return item.error;
  return error;
}

ModifyRecordsErrorResponse modifyRecordsErrorResponse(const CloudError& error, Cloud* cloud) {
  using R = ModifyRecordsErrorResponse;
  switch (error.code) {
    case Code::partialFailure: return R::processPartials;
    case Code::networkUnavailable:
    case Code::networkFailure: return R::abortNoInternet;
    case Code::serviceUnavailable:
      if (cloud) cloud->addUIWorthyErrorCode(error.numericCode(), error.description);
      return R::retry;
    case Code::requestRateLimited:
    case Code::zoneBusy:
    case Code::serverResponseLost: return R::retry;
    case Code::notAuthenticated:
      if (cloud) cloud->addUIWorthyErrorCode(error.numericCode());
      return R::reauthenticate;
    case Code::credentialsRefused:
      if (cloud) cloud->addUIWorthyErrorCode(error.numericCode(), error.description);
      return R::reauthenticate;
    case Code::unknownItem: return R::ignore;
    case Code::quotaExceeded:
      if (cloud) cloud->addUIWorthyErrorCode(error.numericCode());
      return R::fail;
    case Code::limitExceeded: return R::decreaseBatchSize;
    case Code::zoneNotFound:
    case Code::userDeletedZone: return R::zoneDeleted;
    default: return R::fail;
  }
}

void PushUpload::failed(NoteManager& store, const QList<CloudRecord>& saved, const QList<CloudRecordID>& deleted,
                        const CloudError& error) {
  using R = ModifyRecordsErrorResponse;
  // What follows may write other tags over those of this run's uploads (the server's versions
  // of conflicts, tags forgotten): the pull looks them all up in the store again.
  cloud_.uploadedVersions().clear();
  cloud_.logError(LogMessage::push_completionError, error);
  const CloudError& decisive = decisiveUploadError(error);
  const R response = modifyRecordsErrorResponse(decisive, &cloud_);
  SyncLog& log = cloud_.log();

  switch (response) {
    case R::ignore:
      log.log(LogMessage::push_completionErrorActionIgnore);
      unlockAndClear(store);
      return continueAfterFailure();

    case R::abortNoInternet:
      log.log(LogMessage::push_completionErrorActionAbortNoInternet);
      unlockAndClear(store);
      return cloud_.transition(CloudSycState::idle);

    case R::retry: {
      log.log(LogMessage::push_completionErrorActionRetry);
      const int delay = decisive.retryAfterSeconds ? int(*decisive.retryAfterSeconds) : 0;
      if (decisive.retryAfterSeconds)
        log.log(LogMessage::push_completionErrorActionRetryDelay, {.retryAfterSeconds = *decisive.retryAfterSeconds});
      unlockAndClear(store);
      if (delay <= 0) return continueAfterFailure();
      // The run stays in the push state meanwhile; the next push rebuilds the batch.
      return cloud_.transitionAfter(CloudSycState::pushLocalChangesToCloud, delay);
    }

    case R::processPartials: {
      log.log(LogMessage::push_completionErrorActionProcessPartials);
      // An upload that was not atomic may have saved part of the batch.
      if (!saved.isEmpty() || !deleted.isEmpty()) acceptSaved(store, saved, deleted);
      partialsResolved_ = processPartialErrors(store, error);
      clearTemporaryPushAssets(cloud_.temporaryPushAssetsURL());
      if (fetchGroups_.empty()) return finishPartials(store);
      std::vector<Cloud::RecordFetchGroup> groups;
      for (const QList<CloudRecordID>& ids : fetchGroups_) groups.push_back({ids, true});
      const std::shared_ptr<PushUpload> self = shared_from_this();
      cloud_.fetchRecordsInPages(
          QStringLiteral("fetch conflicting records"), std::move(groups),
          [self](const QMap<CloudRecordID, CloudRecord>& found, const std::optional<CloudError>& error) {
            return self->applyFetchedServerVersions(found, error);
          },
          [self] { self->finishPartials(*self->store_); });
      return;
    }

    case R::decreaseBatchSize: {
      log.log(LogMessage::push_completionErrorActionDecreaseBatchSize);
      const int actual = cloud_.modifyActualBatchSize();
      unlockAndClear(store);
      // A record that is too large even on its own stays pending for a later run.
      if (actual <= 1) return continueAfterFailure();
      cloud_.setModifyMaximumBatchSize(std::max(1, actual / 2));
      return cloud_.transition(CloudSycState::pushLocalChangesToCloud);
    }

    case R::fail:
      log.log(LogMessage::push_completionErrorActionFail);
      unlockAndClear(store);
      return continueAfterFailure();

    case R::reauthenticate:
      log.log(LogMessage::push_completionErrorActionReauthenticate);
      unlockAndClear(store);
      return cloud_.reauthenticate();

    case R::zoneDeleted:
      unlockAndClear(store);
      return cloud_.noteZoneWasDeleted();
  }
}

void PushUpload::finishPartials(NoteManager& store) {
  // Server versions whose fetch stopped or failed leave their rows queued for a later run.
  if (!fetchGroups_.empty()) partialsResolved_ = false;
  fetchGroups_.clear();
  notesReadWithBody_.clear();
  store.recoverInterruptedUpload();
  broadcastChanges(store);
  cloud_.refreshSharedStore();
  cloud_.setModifyActualBatchSize(0);
  if (!partialsResolved_) return continueAfterFailure();
  cloud_.setModifyMaximumBatchSize(Cloud::defaultMaximumBatchSize);
  cloud_.transition(CloudSycState::pushLocalChangesToCloud);
}

bool PushUpload::applyFetchedServerVersions(const QMap<CloudRecordID, CloudRecord>& found,
                                            const std::optional<CloudError>& error) {
  if (error && error->code != Code::partialFailure) return false;
  QStringList copiedTitles;
  std::erase_if(fetchGroups_, [&](const QList<CloudRecordID>& ids) {
    std::vector<CloudRecord> records;
    bool complete = true;
    for (const CloudRecordID& id : ids) {
      const auto it = found.constFind(id);
      if (it != found.cend()) {
        records.push_back(*it);
        continue;
      }
      // A note read along with its body that the server no longer holds is left out: its
      // deletion comes with the pull.
      const CloudError* itemError = error ? error->partialErrorForRecord(id) : nullptr;
      const bool gone = itemError && itemError->code == Code::unknownItem;
      if (!gone || !notesReadWithBody_.contains(id.recordName)) complete = false;
    }
    if (!complete) {
      // A record of the group that could not be read (or is gone since) leaves the group's rows
      // queued: the next upload meets the server's version again. A group of a later page waits.
      const bool failed = error && std::any_of(ids.begin(), ids.end(), [&](const CloudRecordID& id) {
                            return error->partialErrorForRecord(id) != nullptr;
                          });
      if (failed) partialsResolved_ = false;
      return failed;
    }
    if (!applyServerRecordsKeepingLocalText(*store_, records, cloudChangesBatch_, copiedTitles, notesReadWithBody_))
      partialsResolved_ = false;
    return true;
  });
  if (!copiedTitles.isEmpty()) cloud_.reportConflictCopies(copiedTitles);
  return true;
}

void PushUpload::continueAfterFailure() {
  cloud_.transition(CloudSycState::pullCloudChanges);
}

bool PushUpload::processPartialErrors(NoteManager& store, const CloudError& error) {
  if (error.partialErrors.empty()) return false;
  SyncLog& log = cloud_.log();

  // Objects changed again here since the batch was read (the upload was on its way). Without
  // this list no conflict can be settled: the rows stay queued for a later run.
  const StoreRead<std::vector<Change>> queue = store.readAllChanges();
  if (!queue.isFound()) return false;
  QSet<QString> newerLocalChange;
  QSet<QString> waitingSave;  // sent in this batch or changed since, not deleted
  for (const Change& row : *queue) {
    if (!row.locked) newerLocalChange.insert(row.identifier);
    if (row.type != qint64(ChangeType::deleted)) waitingSave.insert(row.identifier);
  }

  bool resolved = true;
  QStringList done;                         // rows that leave the queue
  std::vector<CloudRecord> serverVersions;  // applied as they are on the server
  std::vector<CloudRecord> serverSystemFields;  // only their system fields are taken
  std::vector<CloudRecord> ownVersions;     // our own earlier uploads: their system fields are
                                            // taken and the local values go up again
  QStringList forgetSystemFields;           // sent again as fresh records
  std::vector<ServerChange> deletions;      // deleted by another installation
  std::vector<std::pair<QString, QString>> unreadable;  // name and tag of versions the server cannot read
  QStringList copiedTitles;                 // notes whose local text was kept as a copy

  for (const CloudItemError& item : error.partialErrors) {
    const auto* id = std::get_if<CloudRecordID>(&item.item);
    if (!id) break;
    const QString& name = id->recordName;
    const CloudError& itemError = item.error;
    if (isUnreadableRecordError(itemError)) {
      // The server cannot read its version: the local change stays queued until it can.
      log.log(LogMessage::push_completionErrorActionProcessPartialsUnreadableRecord, {.recordName = name});
      unreadable.emplace_back(name, itemError.serverRecord ? itemError.serverRecord->recordChangeTag().value_or(QString())
                                                           : QString());
      continue;
    }
    switch (itemError.code) {
      case Code::serverRecordChanged: {
        log.log(LogMessage::push_completionErrorActionProcessPartialsResolveConflict);
        const StoreRead<bool> own =
            itemError.serverRecord ? isOwnUnansweredUpload(store, name, *itemError.serverRecord) : StoreRead<bool>(false);
        if (own.isFailed()) {
          // Whose version it is stays unknown: the row stays queued, nothing is taken.
          resolved = false;
        } else if (*own) {
          // The server holds an earlier upload of ours; the local values are at least as
          // new. They go up again on top of it.
          log.log(LogMessage::push_completionErrorActionProcessPartialsResolveConflictOwnUpload, {.recordName = name});
          ownVersions.push_back(*itemError.serverRecord);
        } else if (itemError.serverRecord) {
          const auto attempted = logged(itemError.clientRecord);
          const auto original = logged(itemError.ancestorRecord);
          const auto server = logged(itemError.serverRecord);
          log.logConflictServerWins(name, attempted ? &*attempted : nullptr, original ? &*original : nullptr,
                                    server ? &*server : nullptr);
          if (!newerLocalChange.contains(name)) {
            serverVersions.push_back(*itemError.serverRecord);
            break;
          }
          // Changed again here meanwhile. A part of a note (the note, its body, an attachment)
          // takes the server's version like any other, and the note's newest local text goes
          // into its conflict copy: sending it on top of the server's version would replace
          // another installation's text unseen. Anything else keeps the newer local change,
          // which goes up next on top of the server's version.
          const StoreRead<QString> note = localNoteOfRecord(store, *itemError.serverRecord);
          if (note.isFailed()) resolved = false;  // settled in a later run; nothing is taken
          else if (note.isFound()) serverVersions.push_back(*itemError.serverRecord);
          else serverSystemFields.push_back(*itemError.serverRecord);
        } else if (itemError.clientRecord && !itemError.clientRecord->recordChangeTag()) {
          // Already sent as a fresh record and still refused: nothing more to do in this run.
          resolved = false;
        } else {
          forgetSystemFields.append(name);
        }
        break;
      }
      case Code::batchRequestFailed:
        // Refused only because another item failed: sent again.
        break;
      case Code::unknownItem:
        log.log(LogMessage::push_completionErrorActionProcessPartialsUnknownItem);
        if (!deletedNames_.contains(name)) {
          const ServerDeletionConversion deletion = convertServerDeletion(store, *id);
          if (deletion.change) deletions.push_back(*deletion.change);
          else if (deletion.result == CloudCKToLocalDeleteResult::failure) {
            resolved = false;
            break;
          }
        }
        done.append(name);
        break;
      default:
        log.log(LogMessage::push_completionErrorActionProcessPartialsUnknownError);
        resolved = false;
        break;
    }
  }

  // The server's versions win; a row leaves the queue only once its object holds them, and a
  // note's body typed here that they replace stays as a conflict copy. The records of a note
  // whose asset files are needed (a body, an attachment) are fetched with them later, a page
  // and a write for each attachment, then one for the note's other records. The others are
  // applied now, a few at a time
  // (their assets are read whole), each group in one write; when a group fails, its records
  // are tried one by one so that the others still count.
  std::vector<CloudRecord> applyNow;
  {
    std::vector<std::vector<CloudRecord>> byNote;
    std::vector<std::optional<QString>> groupNote;  // the local note of each group
    QHash<QString, size_t> noteGroup;
    for (CloudRecord& record : serverVersions) {
      const StoreRead<QString> note = localNoteOfRecord(store, record);
      const QString key = note.isFound() ? *note : record.recordID().recordName;
      const auto it = noteGroup.constFind(key);
      if (it != noteGroup.cend()) {
        byNote[*it].push_back(std::move(record));
      } else {
        noteGroup.insert(key, byNote.size());
        groupNote.push_back(note.isFound() ? std::optional<QString>(key) : std::nullopt);
        byNote.emplace_back().push_back(std::move(record));
      }
    }
    for (size_t group = 0; group < byNote.size(); ++group) {
      std::vector<CloudRecord>& records = byNote[group];
      // A body refused while the note's own save went with it unrefused (only the batch
      // failed) or waits: should the body be copied, the original takes the server's version
      // of the note too, which is read with the body.
      const std::optional<QString>& note = groupNote[group];
      const bool settleNote =
          note && waitingSave.contains(*note) &&
          std::none_of(records.begin(), records.end(), [&](const CloudRecord& r) { return r.recordID().recordName == *note; }) &&
          std::any_of(records.begin(), records.end(), [](const CloudRecord& r) {
            return recordTypeForCloudRecordType(r.recordType()) == RecordType::content;
          });
      const bool fetch =
          settleNote || std::any_of(records.begin(), records.end(), [](const CloudRecord& r) { return r.hasUnfetchedAssets(); });
      if (!fetch) {
        std::move(records.begin(), records.end(), std::back_inserter(applyNow));
        continue;
      }
      // Each attachment on a page of its own, then the note's other records: a copy made with
      // the body takes the note's attachments as they are by then, the server's versions.
      QList<CloudRecordID> rest;
      for (const CloudRecord& record : records) {
        if (recordTypeForCloudRecordType(record.recordType()) == RecordType::attachment)
          fetchGroups_.push_back({record.recordID()});
        else
          rest.append(record.recordID());
      }
      if (settleNote) {
        rest.append(CloudRecordID(*note, records.front().recordID().zoneID));
        notesReadWithBody_.insert(*note);
      }
      if (!rest.isEmpty()) fetchGroups_.push_back(std::move(rest));
    }
  }
  constexpr size_t kRecordsPerWrite = 50;
  for (size_t first = 0; first < applyNow.size(); first += kRecordsPerWrite) {
    const std::vector<CloudRecord> group(applyNow.begin() + qsizetype(first),
                                         applyNow.begin() + qsizetype(std::min(applyNow.size(), first + kRecordsPerWrite)));
    if (applyServerRecordsKeepingLocalText(store, group, cloudChangesBatch_, copiedTitles)) {
      for (const CloudRecord& record : group) done.append(record.recordID().recordName);
      continue;
    }
    for (const CloudRecord& record : group) {
      if (applyServerRecordsKeepingLocalText(store, {record}, cloudChangesBatch_, copiedTitles)) done.append(record.recordID().recordName);
      else resolved = false;
    }
  }
  if (!serverSystemFields.empty() || !forgetSystemFields.isEmpty() || !ownVersions.empty()) {
    const bool written = store.write([&](db::Connection&) {
      for (const CloudRecord& record : serverSystemFields)
        store.updateCloudMetadata(record.recordID().recordName, archivedSystemFields(record));
      for (const CloudRecord& record : ownVersions)
        store.updateCloudMetadata(record.recordID().recordName, archivedSystemFields(record));
      for (const QString& name : forgetSystemFields) store.updateCloudMetadata(name, std::nullopt);
      return true;
    });
    for (const CloudRecord& record : serverSystemFields) done.append(record.recordID().recordName);
    // The rows of our own versions stay and become pending again; without the new change
    // tags they would only meet the same conflict, so this run goes no further.
    if (!written && !ownVersions.empty()) resolved = false;
  }
  if (!deletions.empty() && !applyServerDeletionsKeepingLocalText(store, deletions, cloudChangesBatch_, copiedTitles)) {
    for (const ServerChange& change : deletions)
      if (!change.transaction.executeSuccessful) {
        done.removeAll(change.recordName());
        resolved = false;
      }
  }
  store.deleteLockedChanges(done);
  if (!copiedTitles.isEmpty()) cloud_.reportConflictCopies(copiedTitles);
  if (!unreadable.empty() && !setAsideUnreadable(store, unreadable)) resolved = false;
  return resolved;
}

bool PushUpload::setAsideUnreadable(NoteManager& store, const std::vector<std::pair<QString, QString>>& records) {
  UnreadableRecords list = UnreadableRecords::load(store);
  bool told = false;
  for (const auto& [name, tag] : records) {
    // A tag the pull knows is not forgotten for an answer that carries none.
    if (list.contains(name) && tag.isEmpty()) continue;
    told = list.add(name, tag) || told;
  }
  if (told) cloud_.reportUnreadableRecord();
  return list.save(store);
}

void PushUpload::broadcastChanges(NoteManager& store) {
  if (cloudChangesBatch_.count() == 0) return;
  const StoreNotePresence presence(store);
  cloud_.mergeNotificationBatch(cloudChangesBatch_.notificationBatch(&presence));
  cloud_.broadcastNotificationBatch(BroadcastSource::push);
  cloudChangesBatch_ = CloudChangesBatch();
}

}  // namespace brimwald
