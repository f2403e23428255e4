// The push of the upload queue: the work of the state pushLocalChangesToCloud, one upload
// batch per call, and the success path of an upload (errors: CloudPushErrors.cpp).
#include <QSet>
#include <memory>
#include <mutex>
#include <utility>

#include "clouddb/CloudCoding.h"
#include "foundation/Seams.h"
#include "store/NoteManager.h"
#include "sync/Cloud.h"
#include "sync/CloudPushUpload.h"
#include "sync/CloudRecordConversion.h"
#include "sync/CloudRecordFormat.h"
#include "sync/UnreadableRecords.h"

namespace brimwald {

namespace {

using LogMessage = SyncLog::LogMessage;

// Cuts the queue to the limit: adds first, then updates, then deletes, each in queue order.
// A limit of 0 cuts nothing.
void cutBatch(LoggedChanges& changes, int limit) {
  if (limit <= 0) return;
  const size_t max = size_t(limit);
  if (changes.added.size() > max) changes.added.resize(max);
  const size_t updates = max - changes.added.size();
  if (changes.updated.size() > updates) changes.updated.resize(updates);
  const size_t deletes = updates - changes.updated.size();
  if (changes.deleted.size() > deletes) changes.deleted.resize(deletes);
}

// 128 random bits: no other upload, of this installation or any other, carries the same
// marker (a copy of the store shares only the markers of the uploads made before the copy,
// whose values both copies hold).
QString newUploadMarker() { return clouddb::randomHex(16); }

// The saves of records set aside as unreadable wait in the queue (the server refuses to save
// over a record it cannot read); the rest of the queue goes up. Deletions go: a damaged record
// can still be deleted.
void leaveUnreadableRecordsQueued(LoggedChanges& queue, const UnreadableRecords& unreadable) {
  if (unreadable.isEmpty()) return;
  const auto waits = [&](const Change& row) { return unreadable.contains(row.identifier); };
  std::erase_if(queue.added, waits);
  std::erase_if(queue.updated, waits);
}

std::vector<qint64> rowIdsOf(const std::vector<Change>& rows) {
  std::vector<qint64> rowIds;
  rowIds.reserve(rows.size());
  for (const Change& row : rows) rowIds.push_back(row.rowId);
  return rowIds;
}

}  // namespace

// Runs on the engine's queue after the pending notification batch was emptied. Sends one
// batch of the upload queue per call and ends in a transition (the next batch, the pull, or
// idle) or with the upload queued behind it, whose completion moves the engine on.
void Cloud::pushLocalChangesToCloud() {
  const std::shared_ptr<NoteManager> s = store();
  if (!s) return transition(CloudSycState::idle);
  if (!hasRequiredStatus()) return transition(CloudSycState::idle);

  const QString assetsFolder = temporaryPushAssetsURL();
  clearTemporaryPushAssets(assetsFolder);
  s->recoverInterruptedUpload();
  // The rows that answered uploads took off the queue leave the store many at a time: during
  // a long push as soon as a purge's worth has gathered, and all of them once the queue is
  // empty (below). A purge that fails leaves them for the next one: the queue reads the same.
  if (takePurgeDue()) s->purgeRetiredChanges();
  // The last batch's records are gone by now.
  releaseMemoryIfDue();

  // Only as many added and updated rows as the batch can take are read, not the whole queue
  // (and as many more as may wait for records set aside as unreadable).
  const int limit = modifyMaximumBatchSize();
  // A queue, or a list of records that must wait, that could not be read sends nothing and
  // takes nothing off the queue: the run ends and the next one reads them again.
  const UnreadableRecords unreadable = UnreadableRecords::load(*s);
  if (unreadable.readStatus().isFailed()) {
    logFailedStoreRead(LogMessage::push_completionError, unreadable.readStatus());
    log_.log(LogMessage::push_completionErrorActionFail);
    return transition(CloudSycState::idle);
  }
  StoreRead<LoggedChanges> queueRead = loggedChanges(limit > 0 ? limit + int(unreadable.names().size()) : 0);
  if (queueRead.isFailed()) {
    logFailedStoreRead(LogMessage::push_completionError, queueRead.status());
    log_.log(LogMessage::push_completionErrorActionFail);
    return transition(CloudSycState::idle);
  }
  LoggedChanges queue = std::move(*queueRead);
  log_.logPushLoggedChanges(queue.addedCount, queue.deletedCount, queue.updatedCount);
  leaveUnreadableRecordsQueued(queue, unreadable);
  if (queue.added.empty() && queue.deleted.empty() && queue.updated.empty()) {
    s->purgeRetiredChanges();
    return transition(CloudSycState::pullCloudChanges);
  }

  // A note deleted here goes up only while the server still holds the version deleted: one
  // that another installation changed meanwhile comes back instead, its deletion dropped,
  // and the user is told. The server's versions are read first; the push then starts over.
  std::vector<std::pair<QString, NoteManager::DeletedNoteVersion>> deletedVersions;
  for (const Change& row : queue.deleted) {
    if (row.recordType != qint64(ChangeRecordType::note)) continue;
    const StoreRead<NoteManager::DeletedNoteVersion> version = s->readDeletedNoteVersion(row.identifier);
    if (version.isFailed()) {
      logFailedStoreRead(LogMessage::push_completionError, version.status());
      log_.log(LogMessage::push_completionErrorActionFail);
      return transition(CloudSycState::idle);
    }
    if (version.isFound()) deletedVersions.emplace_back(row.identifier, *version);
  }
  if (!deletedVersions.empty()) {
    std::vector<RecordFetchGroup> groups;
    // Each note with the parts deleted with it, read together: a note that comes back comes
    // whole.
    for (const auto& [name, version] : deletedVersions) {
      RecordFetchGroup group{{CloudRecordID(name, recordZoneID())}, !version.parts.isEmpty()};
      for (const QString& part : version.parts) group.recordIDs.append(CloudRecordID(part, recordZoneID()));
      groups.push_back(std::move(group));
    }
    auto settled = std::make_shared<bool>(true);
    fetchRecordsInPages(
        QStringLiteral("read notes deleted here"), std::move(groups),
        [this, deletedVersions, settled](const QMap<CloudRecordID, CloudRecord>& found,
                                         const std::optional<CloudError>& error) {
          const std::shared_ptr<NoteManager> store = this->store();
          if (!store || (error && error->code != CloudErrorCode::partialFailure)) {
            *settled = false;
            return false;
          }
          // This page's notes are those it answers, with the record or with an item error
          // (unknownItem: gone from the server).
          QSet<QString> unanswered;
          QSet<QString> gone;
          if (error)
            for (const CloudItemError& item : error->partialErrors)
              if (const auto* id = std::get_if<CloudRecordID>(&item.item))
                (item.error.code == CloudErrorCode::unknownItem ? gone : unanswered).insert(id->recordName);
          CloudChangesBatch batch;
          QStringList keptTitles;
          auto recordNamed = [&](const QString& name) { return found.constFind(CloudRecordID(name, recordZoneID())); };
          for (const auto& [name, version] : deletedVersions) {
            const auto record = recordNamed(name);
            if (record == found.cend() && !gone.contains(name) && !unanswered.contains(name)) continue;
            if (unanswered.contains(name)) {
              *settled = false;
              continue;
            }
            // Gone from the server, or still the version deleted here: the deletion goes up.
            if (record == found.cend() || changeTagMatches(record->recordChangeTag(), version.cloudMetadata)) {
              if (!store->forgetDeletedNoteVersion(name)) *settled = false;
              continue;
            }
            // Changed elsewhere: the server's note comes back with the parts it still has.
            bool applied = batch.saveRecord(*record, *store) != CloudCKToLocalSaveResult::failure;
            for (const QString& part : version.parts) {
              const auto partRecord = recordNamed(part);
              if (applied && partRecord != found.cend())
                applied = batch.saveRecord(*partRecord, *store) != CloudCKToLocalSaveResult::failure;
            }
            if (!applied || !store->keepServerVersionOfDeletedNote(name)) {
              *settled = false;
              continue;
            }
            const std::optional<Note> note = store->noteWithIdentifier(name);
            keptTitles.append(note ? note->summary.section(QLatin1Char('\n'), 0, 0).trimmed() : QString());
          }
          announceStoredChanges(*store, batch);
          if (!keptTitles.isEmpty()) reportDeletedNotesKept(keptTitles);
          return *settled;
        },
        [this, settled] {
          // A version that could not be read or settled decides nothing: the run ends, and
          // the next one reads it again.
          if (!*settled) {
            log_.log(LogMessage::push_completionErrorActionFail);
            return transition(CloudSycState::idle);
          }
          pushLocalChangesToCloud();
        });
    return;
  }

  // An object deleted and then made again under the same identifier has two pending rows,
  // the deletion being the older one (the queue merges every other order into one row). The
  // deletion goes first, with this batch; the object's save waits for the next one.
  const std::vector<Change> allDeleted = queue.deleted;
  QSet<QString> hasPendingDeletion;
  for (const Change& row : allDeleted) hasPendingDeletion.insert(row.identifier);

  cutBatch(queue, limit);
  if (limit > 0) log_.logPushMaxBatchSize(limit);

  // Build the records: adds, then updates; one record per object.
  const CloudZoneID zoneID = recordZoneID();
  CloudRecordBuilder builder(*s, zoneID, assetsFolder);
  std::vector<Change> toBuild = queue.added;
  toBuild.insert(toBuild.end(), queue.updated.begin(), queue.updated.end());
  builder.preload(toBuild);
  std::vector<CloudRecord> records;
  PushUpload::StoreRows storeRows;
  std::vector<Change> rowsToLock;  // rows that produced something to send
  std::vector<Change> rowsWithNothing;
  QSet<QString> savedNames;
  QSet<QString> mustDeleteFirst;
  for (const std::vector<Change>* list : {&queue.added, &queue.updated}) {
    for (const Change& row : *list) {
      if (hasPendingDeletion.contains(row.identifier)) {
        mustDeleteFirst.insert(row.identifier);
        continue;
      }
      if (savedNames.contains(row.identifier)) {
        rowsToLock.push_back(row);
        continue;
      }
      StoreRead<CloudRecord> record = builder.recordForChange(row);
      // An object that could not be read is not gone: its row stays queued, unlocked, and
      // goes up with a later batch.
      if (record.isFailed()) continue;
      if (!record.isFound()) {
        rowsWithNothing.push_back(row);
        continue;
      }
      savedNames.insert(row.identifier);
      storeRows.objects.insert(row.identifier, builder.preloadedRowId(row));
      records.push_back(std::move(*record));
      rowsToLock.push_back(row);
    }
  }
  QSet<qint64> deletedRowsInBatch;
  for (const Change& row : queue.deleted) deletedRowsInBatch.insert(row.rowId);
  for (const Change& row : allDeleted)
    if (!deletedRowsInBatch.contains(row.rowId) && mustDeleteFirst.contains(row.identifier)) queue.deleted.push_back(row);
  QList<CloudRecordID> recordIDs;
  QSet<QString> deletedNames;
  for (const Change& row : queue.deleted) {
    rowsToLock.push_back(row);
    if (deletedNames.contains(row.identifier)) continue;
    deletedNames.insert(row.identifier);
    recordIDs.append(CloudRecordID(row.identifier, zoneID));
  }

  QStringList saveNames;
  for (const CloudRecord& record : records) saveNames.append(record.recordID().recordName);
  QStringList deleteNames;
  for (const CloudRecordID& id : recordIDs) deleteNames.append(id.recordName);
  log_.logPushActual(saveNames, deleteNames);

  if (records.empty() && recordIDs.isEmpty()) {
    // Nothing of the batch can be sent (its objects or files are gone): its rows leave. Rows
    // whose objects could not be read are not among them and stay queued.
    std::vector<Change> batchRows = rowsWithNothing;
    batchRows.insert(batchRows.end(), rowsToLock.begin(), rowsToLock.end());
    const std::vector<Change> locked = s->lockChanges(batchRows);
    s->deleteLockedChangeRows(rowIdsOf(locked));
    clearTemporaryPushAssets(assetsFolder);
    return transition(CloudSycState::pullCloudChanges);
  }

  // Lock the rows as they were read. A row that a local save changed since then is not
  // locked: its object goes up with a later batch, and its record is left out of this one.
  // Every record of the upload carries one new marker, recorded with its objects before the
  // upload goes out: should the answer never arrive, the push recognises the server's
  // version as its own (see PushUpload::processPartialErrors). Locks and markers are one
  // write: without the markers nothing is locked, and nothing goes out.
  const QString marker = newUploadMarker();
  bool markersRecorded = false;
  const bool written = s->write([&](db::Connection&) {
    storeRows.locked = s->lockChanges(rowsToLock);
    QSet<QString> lockedNames;
    for (const Change& row : storeRows.locked) lockedNames.insert(row.identifier);
    std::erase_if(records, [&](const CloudRecord& r) { return !lockedNames.contains(r.recordID().recordName); });
    recordIDs.removeIf([&](const CloudRecordID& id) { return !lockedNames.contains(id.recordName); });
    if (records.empty() && recordIDs.isEmpty()) return true;
    QStringList markedNames;
    for (CloudRecord& record : records) {
      record.setUploadMarker(marker);
      markedNames.append(record.recordID().recordName);
    }
    markersRecorded = s->recordUploadMarker(markedNames, marker);
    return markersRecorded;
  });
  if (!written || !markersRecorded) {
    // Everything changed meanwhile, or the store refused the write: the saves that changed
    // the rows asked for another run, which sends them.
    s->recoverInterruptedUpload();
    clearTemporaryPushAssets(assetsFolder);
    return transition(CloudSycState::pullCloudChanges);
  }

  auto upload = std::make_shared<PushUpload>(*this, s, std::move(records), std::move(recordIDs), std::move(storeRows));
  setModifyActualBatchSize(upload->size());
  upload->start();
}

// ---- one upload ----------------------------------------------------------------------------

PushUpload::PushUpload(Cloud& cloud, std::shared_ptr<NoteManager> store, std::vector<CloudRecord> records,
                       QList<CloudRecordID> recordIDsToDelete, StoreRows rows)
    : cloud_(cloud),
      store_(std::move(store)),
      records_(std::move(records)),
      recordIDsToDelete_(std::move(recordIDsToDelete)),
      rows_(std::move(rows)) {
  for (const CloudRecordID& id : recordIDsToDelete_) deletedNames_.insert(id.recordName);
}

void PushUpload::start() {
  std::shared_ptr<PushUpload> self = shared_from_this();
  cloud_.addOperation(QStringLiteral("modify records"), [self](const SyncOperationPtr& op) {
    CloudModifyRecordsOperation modify;
    modify.recordsToSave = QList<CloudRecord>(self->records_.begin(), self->records_.end());
    modify.recordIDsToDelete = self->recordIDsToDelete_;
    modify.savePolicy = CloudSavePolicy::ifServerRecordUnchanged;
    modify.atomic = true;
    self->cloud_.configureOperation(modify);
    modify.perRecordProgress = [self, op](const CloudRecord& record, double progress) {
      op->perform([&] { self->recordProgress(record, progress); });
    };
    modify.perRecordCompleted = [self, op](const CloudRecord& record, const std::optional<CloudError>& error) {
      op->perform([&] { self->recordCompleted(record, error); });
    };
    modify.modifyRecordsCompleted = [self, op](const QList<CloudRecord>& saved, const QList<CloudRecordID>& deleted,
                                               const std::optional<CloudError>& error) {
      op->complete([&] { self->modifyRecordsCompleted(saved, deleted, error); });
    };
    self->cloud_.privateDatabase().add(std::move(modify));
  });
}

void PushUpload::recordProgress(const CloudRecord& record, double progress) {
  const QString& name = record.recordID().recordName;
  const auto stored = progressRecords_.find(name);
  std::optional<double> report;
  if (stored != progressRecords_.end()) {
    if (progress >= 0.99) {
      if (stored->second < 1.0) report = 1.0;
      stored->second = 1.0;
    } else {
      stored->second = progress;
      report = progress;
    }
  } else if (progress >= 0.99) {
    progressRecords_.emplace(name, 1.0);
    report = 1.0;
  } else if (progress >= 0.01) {
    progressRecords_.emplace(name, progress);
    report = progress;
  }
  if (report) cloud_.log().logPushRecordProgress(*report);
}

void PushUpload::recordCompleted(const CloudRecord& record, const std::optional<CloudError>& error) {
  if (!error) return;
  const CloudLogError logged = cloudLogError(*error);
  const bool quiet = error->serverErrorDescription == QLatin1String("record to insert already exists") ||
                     error->serverErrorDescription == QLatin1String("Atomic failure");
  cloud_.log().log(quiet ? LogMessage::push_recordCompletionErrorSpecial : LogMessage::push_recordCompletionError,
                   {.recordName = record.recordID().recordName, .error = &logged});
}

void PushUpload::modifyRecordsCompleted(const QList<CloudRecord>& saved, const QList<CloudRecordID>& deleted,
                                        const std::optional<CloudError>& error) {
  const std::shared_ptr<NoteManager> store = store_;
  if (!store) {
    // The rows stay locked; the next push makes them pending again.
    cloud_.transition(CloudSycState::idle);
    return;
  }
  if (error) failed(*store, saved, deleted, *error);
  else succeeded(*store, saved, deleted);
}

void PushUpload::succeeded(NoteManager& store, const QList<CloudRecord>& saved, const QList<CloudRecordID>& deleted) {
  cloud_.log().log(LogMessage::push_completionSuccess);
  // Nothing else of the push writes to the queue before the next batch reads it: that batch's
  // counts follow from this one's.
  cloud_.uploadedRowsLeftQueue(acceptSaved(store, saved, deleted));
  cloud_.countRecordsHandled(saved.size() + deleted.size());
  // A row of the batch that the server did not report back becomes pending again.
  store.recoverInterruptedUpload();
  clearTemporaryPushAssets(cloud_.temporaryPushAssetsURL());
  cloud_.refreshSharedStore();
  cloud_.setModifyMaximumBatchSize(Cloud::defaultMaximumBatchSize);
  cloud_.setModifyActualBatchSize(0);
  cloud_.transition(CloudSycState::pushLocalChangesToCloud);
}

std::vector<Change> PushUpload::acceptSaved(NoteManager& store, const QList<CloudRecord>& saved,
                                           const QList<CloudRecordID>& deleted) {
  QStringList done;
  std::vector<NoteManager::CloudMetadataUpdate> updates;
  updates.reserve(size_t(saved.size()));
  for (const CloudRecord& record : saved) {
    const QString& name = record.recordID().recordName;
    done.append(name);
    updates.push_back({name, rows_.objects.value(name), archivedSystemFields(record)});
  }
  for (const CloudRecordID& id : deleted) done.append(id.recordName);
  // The batch's locked rows of the records answered; the others become pending again.
  const QSet<QString> answered(done.cbegin(), done.cend());
  std::vector<Change> rowsDone;
  rowsDone.reserve(rows_.locked.size());
  for (const Change& row : rows_.locked)
    if (answered.contains(row.identifier)) rowsDone.push_back(row);
  // One write for the whole answer: the new change tags (an object deleted meanwhile is
  // skipped, the others still get theirs), the rows leaving the queue, and the objects'
  // earlier upload markers, of no more use once the server's answer for them is in. Should
  // the write not commit, nothing of it holds and the rows are locked as before: the next
  // push makes them pending again and their own markers tell the server's versions apart.
  const bool written = store.write([&](db::Connection& connection) {
    const bool tagged = store.updateCloudMetadata(updates);
    seams::ask(seams::Point::pushWriteBack);
    return tagged && NoteManager::deleteLockedChangeRows(connection, rowIdsOf(rowsDone)) &&
           NoteManager::forgetUploadMarkers(connection, done);
  });
  if (!written) {
    rowsDone.clear();
  } else {
    // The versions the store now holds, for the pull that meets them again.
    for (qsizetype i = 0; i < saved.size(); ++i) {
      const std::optional<QString>& tag = saved[i].recordChangeTag();
      if (tag && updates[size_t(i)].written) cloud_.uploadedVersions().add(updates[size_t(i)].recordName, *tag);
    }
  }
  return rowsDone;
}

void PushUpload::unlockAndClear(NoteManager& store) {
  cloud_.setModifyActualBatchSize(0);
  store.recoverInterruptedUpload();
  cloud_.refreshSharedStore();
  clearTemporaryPushAssets(cloud_.temporaryPushAssetsURL());
}

}  // namespace brimwald
