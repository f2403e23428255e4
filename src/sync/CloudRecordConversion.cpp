// Server records into store objects and server-change transactions, and their application
// through NoteManager::saveCloudRequest.
#include "sync/CloudRecordConversion.h"

#include <QFile>
#include <QUrl>
#include <algorithm>
#include <utility>

#include "foundation/ReferenceDate.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "store/ObjectsByIdentifier.h"
#include "sync/CloudRecordFormat.h"

namespace brimwald {

namespace {

// Field names are kept as plain Latin-1 constants; every lookup in the record goes through this
// conversion.
QString key(const char* name) { return QString::fromLatin1(name); }

// Reads the fields of one record. A missing or mistyped field marks the record as defective;
// an asset whose file cannot be read marks it as unreadable. Reading goes on either way, so
// that one pass tells both.
class FieldReader {
 public:
  // Keeps a reference, not a copy, so the record must outlive the reader.
  explicit FieldReader(const CloudRecord& record) : record_(record) {}

  // Hands back an empty string for a missing field so that the caller can go on filling its
  // object. That object is only good if defective() is still false at the end. A field that is
  // present but empty is not a defect.
  QString string(const char* name) {
    const auto value = record_.stringValue(key(name));
    if (!value) defective_ = true;
    return value.value_or(QString());
  }
  qint64 integer(const char* name) {
    const auto value = record_.int64Value(key(name));
    if (!value) defective_ = true;
    return value.value_or(0);
  }
  // An integer is taken as well as a double: a latitude that arrives as int64 52 reads as 52.0.
  // Only a field that is neither marks the record.
  double number(const char* name) {
    if (const auto value = record_.doubleValue(key(name))) return *value;
    if (const auto value = record_.int64Value(key(name))) return double(*value);
    defective_ = true;
    return 0;
  }
  // A date that is there but invalid is treated like a missing one. The 0 returned then stands for
  // no date and must not be stored, which the defective mark ensures.
  double date(const char* name) {
    const auto value = record_.dateValue(key(name));
    if (!value || !value->isValid()) {
      defective_ = true;
      return 0;
    }
    return secondsSinceReferenceDate(*value);
  }
  // The whole file of an asset field.
  std::optional<QByteArray> asset(const char* name) {
    const auto value = record_.assetValue(key(name));
    // No asset field at all is a fault of the record and leads to rejection. The two file errors
    // below concern only the local copy, so they lead to a failure and another fetch.
    if (!value) {
      defective_ = true;
      return std::nullopt;
    }
    QFile file(value->filePath);
    if (!file.open(QIODevice::ReadOnly)) {
      unreadable_ = true;
      return std::nullopt;
    }
    QByteArray bytes = file.readAll();
    // readAll() has no error result of its own: after a read error it returns the bytes it got so
    // far. Without this check a cut-off file would be stored as if it were whole.
    if (file.error() != QFileDevice::NoError) {
      unreadable_ = true;
      return std::nullopt;
    }
    // Adds up over all assets of the record: an attachment with a blob of 1000 bytes and
    // thumbnails of 50 and 200 ends at 1250, which becomes ServerChange::blobBytes.
    blobBytes_ += bytes.size();
    return bytes;
  }

  bool defective() const { return defective_; }
  bool unreadable() const { return unreadable_; }
  qint64 blobBytes() const { return blobBytes_; }

 private:
  const CloudRecord& record_;
  // Both marks are only ever set, never cleared, so one reader serves one record.
  bool defective_ = false;
  bool unreadable_ = false;
  qint64 blobBytes_ = 0;
};

// The optional is dereferenced unchecked, so a kind without a transaction type has to be turned
// away earlier. The nullopt of buildTransaction cannot stand in for that: this call is one of its
// arguments and runs first.
CloudSaveTransactionType transactionType(RecordType kind, CloudSaveAction action) {
  // Only the seven synchronised kinds come here.
  return *cloudSaveTransactionType(kind, action);
}

// Tells three cases apart: a row (exists), no row (both flags false) and a read that failed
// (failed). Callers must look at `failed` before they trust `exists`.
LocalRow localRow(NoteManager& store, RecordType kind, const QString& identifier) {
  LocalRow out;
  // Only the archived system fields (and a note's identifier) are read: not the rest of the
  // row, whose text would be unpacked for nothing.
  auto take = [&](const StoreRead<CloudStateOfRow>& row) {
    // Set before the early return, since a failed read is not a found row either. Otherwise it
    // would look like a missing row, and the record would be converted as an add.
    out.failed = row.isFailed();
    if (!row.isFound()) return;
    out.exists = true;
    out.cloudMetadata = row->cloudMetadata;
    out.noteIdentifier = row->noteIdentifier;
  };
  switch (kind) {
    case RecordType::attachment: take(cloudStateWithIdentifier<Attachment>(store, identifier)); break;
    case RecordType::content: take(cloudStateWithIdentifier<Content>(store, identifier)); break;
    case RecordType::tagAssignment: take(cloudStateWithIdentifier<TagAssignment>(store, identifier)); break;
    case RecordType::folder: take(cloudStateWithIdentifier<Folder>(store, identifier)); break;
    case RecordType::note: take(cloudStateWithIdentifier<Note>(store, identifier)); break;
    case RecordType::purse: take(cloudStateWithIdentifier<Purse>(store, identifier)); break;
    case RecordType::tag: take(cloudStateWithIdentifier<Tag>(store, identifier)); break;
    // These kinds have no row to look up here, so the answer stays at its defaults: no row, no
    // failure.
    case RecordType::change:
    case RecordType::setting: break;
  }
  return out;
}

// The object of the record's kind, built from the record alone; `batchValue` receives what
// the batch records for it.
std::optional<CloudSaveTransaction> buildTransaction(RecordType kind, CloudSaveTransactionType type,
                                                     const CloudRecord& record, FieldReader& fields,
                                                     QString& batchValue) {
  const QString& name = record.recordID().recordName;
  // The archive includes the record's change tag. Stored with the object, it is what
  // changeTagMatches compares on the next fetch to skip the same version.
  const QByteArray metadata = archivedSystemFields(record);
  // The default for folders, notes, purses and tags; the kinds that belong to a note replace it
  // with the note's identifier below.
  batchValue = name;
  switch (kind) {
    case RecordType::attachment: {
      Attachment object;
      object.identifier = name;
      object.noteIdentifier = fields.string(RealmAttachmentKeys::noteIdentifier);
      object.filename = fields.string(RealmAttachmentKeys::filename);
      object.type = fields.string(RealmAttachmentKeys::type);
      object.cloudMetadata = metadata;
      // All three assets are required: a record without one of the thumbnails is as defective as
      // one without the blob. An asset that could not be read leaves nullopt here, and the caller
      // then drops the whole object.
      object.cloudBlob = fields.asset(CloudKitKeys::attachmentBlob);
      object.cloudThumbnail = fields.asset(CloudKitKeys::attachmentThumbnail);
      object.cloudThumbnailLarge = fields.asset(CloudKitKeys::attachmentThumbnailLarge);
      // Must be taken before the next line moves the object away.
      batchValue = object.noteIdentifier;
      return CloudSaveTransaction(type, std::move(object));
    }
    case RecordType::content: {
      Content object;
      object.identifier = name;
      object.noteIdentifier = fields.string(RealmContentKeys::noteIdentifier);
      object.cloudMetadata = metadata;
      object.cloudBlob = fields.asset(CloudKitKeys::contentBlob);
      batchValue = object.noteIdentifier;
      return CloudSaveTransaction(type, std::move(object));
    }
    case RecordType::folder: {
      Folder object;
      object.identifier = name;
      object.name = fields.string(RealmFolderKeys::name);
      // Absent, not text, or "": a top-level folder.
      object.parentIdentifier.reset();
      // Read from the record directly, not through `fields`: FieldReader::string would mark an
      // absent parent as a defect, and every top-level folder without the field would be rejected.
      if (const auto parent = record.stringValue(key(RealmFolderKeys::parentIdentifier));
          parent && !parent->isEmpty()) {
        object.parentIdentifier = *parent;
      }
      object.type = fields.integer(RealmFolderKeys::type);
      object.cloudMetadata = metadata;
      return CloudSaveTransaction(type, std::move(object));
    }
    case RecordType::note: {
      Note object;
      object.identifier = name;
      object.folderIdentifier = fields.string(RealmNoteKeys::folderIdentifier);
      object.summary = fields.string(RealmNoteKeys::summary);
      object.searchable = fields.string(RealmNoteKeys::searchable);
      object.dateCreated = fields.date(RealmNoteKeys::dateCreated);
      object.dateEdited = fields.date(RealmNoteKeys::dateEdited);
      object.timeZoneIdentifier = fields.string(RealmNoteKeys::timeZoneIdentifier);
      // The record carries the flag as an integer; any value but 0 counts as true.
      object.favorite = fields.integer(RealmNoteKeys::favorite) != 0;
      object.latitude = fields.number(RealmNoteKeys::latitude);
      object.longitude = fields.number(RealmNoteKeys::longitude);
      object.cloudMetadata = metadata;
      return CloudSaveTransaction(type, std::move(object));
    }
    case RecordType::purse: {
      Purse object;
      object.identifier = name;
      object.value = fields.string(RealmPurseKeys::value);
      object.cloudMetadata = metadata;
      return CloudSaveTransaction(type, std::move(object));
    }
    case RecordType::tag: {
      Tag object;
      object.identifier = name;
      object.name = fields.string(RealmTagKeys::name);
      object.cloudMetadata = metadata;
      return CloudSaveTransaction(type, std::move(object));
    }
    case RecordType::tagAssignment: {
      TagAssignment object;
      object.identifier = name;
      object.tagIdentifier = fields.string(RealmTagAssignmentKeys::tagIdentifier);
      object.noteIdentifier = fields.string(RealmTagAssignmentKeys::noteIdentifier);
      object.cloudMetadata = metadata;
      batchValue = object.noteIdentifier;
      return CloudSaveTransaction(type, std::move(object));
    }
    case RecordType::change:
    case RecordType::setting: break;
  }
  // Reached only by kinds without a store object; the caller turns it into rejectRecord.
  return std::nullopt;
}

void recordApplied(const ServerChange& change, CloudChangesBatch& batch) {
  if (change.isDeletion) batch.recordDeleted(change.kind, change.batchValue);
  else batch.recordSaved(change.kind, change.isNew, change.batchValue);
}

// Applies changes[begin, end) in one request; on failure the one that failed is left out and
// the parts before and after it are applied on their own. Answers how many were left out.
int applyRange(NoteManager& store, std::vector<ServerChange>& changes, size_t begin, size_t end,
               CloudChangesBatch& batch) {
  // Ends the recursion. An empty part arises when the change that failed was the first or the last
  // of its range.
  if (begin >= end) return 0;
  CloudSaveRequest request;
  request._transactions.reserve(end - begin);
  // Copied, not moved: if the request fails, the same changes are sent again in smaller ranges.
  for (size_t i = begin; i < end; ++i) request._transactions.push_back(changes[i].transaction);
  const bool applied = store.saveCloudRequest(request);
  // The request counts from 0 while `changes` counts from `begin`: with begin 3, change 4 is
  // transaction 1. Results are copied back on failure too; changes that are tried again get theirs
  // overwritten by the later attempt.
  for (size_t i = begin; i < end; ++i)
    changes[i].transaction.executeSuccessful = request._transactions[i - begin].executeSuccessful;
  // The batch hears of a change only after the save succeeded, so nothing is recorded that the
  // store does not hold.
  if (applied) {
    for (size_t i = begin; i < end; ++i) recordApplied(changes[i], batch);
    return 0;
  }
  // With no single change to blame there is nothing to split around, so the range is not tried
  // again and counts as left out in full: 2 for [3, 5).
  if (!request.failedTransactionIndex) return int(end - begin);  // the write itself failed
  // The index is relative to the request, so `begin` is added: in the range [3, 8), index 1 means
  // change 4. What remains is [3, 4) and [5, 8), and if both go through the answer is 0 + 1 + 0 =
  // 1. Each split drops one change, so the recursion ends.
  const size_t failed = begin + size_t(*request.failedTransactionIndex);
  return applyRange(store, changes, begin, failed, batch) + 1 + applyRange(store, changes, failed + 1, end, batch);
}

}  // namespace

QByteArray archivedSystemFields(const CloudRecord& record) { return record.encodeSystemFields(); }

bool changeTagMatches(const std::optional<QString>& changeTag, const QByteArray& archive) {
  const std::optional<CloudRecord> stored = CloudRecord::decodeSystemFields(archive);
  if (!stored) return false;
  // Optionals compare by presence first: a missing tag on one side only is a mismatch, even
  // against an empty string.
  return stored->recordChangeTag() == changeTag;
}

bool isAcceptableRecordName(RecordType kind, const QString& recordName) { return isSafeIdentifier(kind, recordName); }

LoggedRecord loggedRecord(const CloudRecord& record) {
  LoggedRecord out;
  out.recordType = record.recordType();
  out.recordName = record.recordID().recordName;
  out.zoneName = record.recordID().zoneID.zoneName;
  out.recordChangeTag = record.recordChangeTag();
  for (const auto& [name, value] : record.fields()) {
    // Stays an invalid QVariant if no branch below fits; the field is listed all the same. An
    // asset is shown as the URL of its file, which is not opened.
    QVariant shown;
    if (const auto* text = std::get_if<QString>(&value)) shown = *text;
    else if (const auto* integer = std::get_if<qint64>(&value)) shown = *integer;
    else if (const auto* number = std::get_if<double>(&value)) shown = *number;
    else if (const auto* date = std::get_if<QDateTime>(&value)) shown = *date;
    else if (const auto* bytes = std::get_if<QByteArray>(&value)) shown = *bytes;
    else if (const auto* asset = std::get_if<CloudAsset>(&value)) shown = QUrl::fromLocalFile(asset->filePath);
    out.fields.append({name, shown});
  }
  return out;
}

QString ServerChange::recordName() const {
  // Deletions carry just the identifier, saves carry an object. The first slot that is set gives
  // the name, and with none set the name is empty.
  if (transaction.identifier) return *transaction.identifier;
  if (transaction.attachment) return transaction.attachment->identifier;
  if (transaction.content) return transaction.content->identifier;
  if (transaction.folder) return transaction.folder->identifier;
  if (transaction.note) return transaction.note->identifier;
  if (transaction.purse) return transaction.purse->identifier;
  if (transaction.tag) return transaction.tag->identifier;
  if (transaction.tagAssignment) return transaction.tagAssignment->identifier;
  return {};
}

RecordLookup lookUpRecordVersion(NoteManager& store, const QString& recordType, const QString& name,
                                 const std::optional<QString>& changeTag) {
  RecordLookup out;
  out.kind = recordTypeForCloudRecordType(recordType);
  // The test for a kind comes first, since the name check dereferences it. Both come before any
  // use of the store, so an unacceptable name never reaches a query.
  if (!out.kind || !isAcceptableRecordName(*out.kind, name)) {
    out.outcome = CloudCKToLocalSaveResult::rejectRecord;
    return out;
  }
  if (!store.isOpen()) {
    // A closed store says nothing against the record, so this is a failure to be tried again, not
    // a rejection.
    out.outcome = CloudCKToLocalSaveResult::failure;
    return out;
  }
  out.local = localRow(store, *out.kind, name);
  // A row that cannot be read: neither new nor an update, decided on the next fetch.
  if (out.local.failed) {
    out.outcome = CloudCKToLocalSaveResult::failure;
  } else if (out.local.exists && out.local.cloudMetadata && changeTagMatches(changeTag, *out.local.cloudMetadata)) {
    // Needs a row, an archive and an equal tag. A row without cloudMetadata cannot match:
    // `outcome` stays unset and the record is converted as an update.
    out.outcome = CloudCKToLocalSaveResult::ignoreRecord;
  }
  return out;
}

namespace {

RecordLookup lookUpRecord(NoteManager& store, const CloudRecord& record) {
  return lookUpRecordVersion(store, record.recordType(), record.recordID().recordName, record.recordChangeTag());
}

// The rest of the conversion, for a record lookUpRecord left to convert.
ServerRecordConversion convertLookedUpRecord(const CloudRecord& record, const RecordLookup& found) {
  ServerRecordConversion out;
  const std::optional<RecordType>& kind = found.kind;
  const LocalRow& local = found.local;
  // Relies on lookUpRecordVersion having ruled out a failed read, for which `exists` would be
  // false as well.
  const bool isNew = !local.exists;
  FieldReader fields(record);
  QString batchValue;
  std::optional<CloudSaveTransaction> transaction = buildTransaction(
      *kind, transactionType(*kind, isNew ? CloudSaveAction::add : CloudSaveAction::update), record, fields, batchValue);
  // Tested only now because buildTransaction sets the marks while it reads. Defective goes before
  // unreadable: a record with both faults is rejected, as another fetch would not supply the
  // missing field.
  if (!transaction || fields.defective()) {
    out.result = CloudCKToLocalSaveResult::rejectRecord;
    return out;
  }
  if (fields.unreadable()) {
    out.result = CloudCKToLocalSaveResult::failure;
    return out;
  }
  out.result = isNew ? CloudCKToLocalSaveResult::newRecord : CloudCKToLocalSaveResult::updateRecord;
  // Filled by position, so the order follows the members of ServerChange; the bare `false` is
  // isDeletion.
  out.change = ServerChange{std::move(*transaction), *kind, false, isNew, batchValue, fields.blobBytes()};
  return out;
}

}  // namespace

// Does not consult the upload markers, unlike convertPulledRecord: a local change still waiting in
// the queue does not hold the server's values back.
ServerRecordConversion convertServerRecord(NoteManager& store, const CloudRecord& record) {
  const RecordLookup found = lookUpRecord(store, record);
  if (found.outcome) return ServerRecordConversion{*found.outcome, std::nullopt};
  return convertLookedUpRecord(record, found);
}

ServerRecordConversion convertPulledRecord(NoteManager& store, const CloudRecord& record) {
  return convertPulledRecord(store, record, lookUpRecord(store, record));
}

ServerRecordConversion convertPulledRecord(NoteManager& store, const CloudRecord& record, const RecordLookup& found) {
  // A version the store holds already needs no look at the upload markers: most pulled
  // records of a first sync are this installation's own uploads, answered and written back.
  if (found.outcome) return ServerRecordConversion{*found.outcome, std::nullopt};
  // Has to come before the conversion: when the local values are kept, the new system fields are
  // already written and the record's assets need not be read at all.
  switch (keepNewerLocalValuesOverOwnUpload(record, store)) {
    case OwnUploadCheck::keptLocalValues: return ServerRecordConversion{CloudCKToLocalSaveResult::ignoreRecord, std::nullopt};
    case OwnUploadCheck::failed: return ServerRecordConversion{CloudCKToLocalSaveResult::failure, std::nullopt};
    case OwnUploadCheck::applyAsUsual: break;
  }
  return convertLookedUpRecord(record, found);
}

ServerDeletionConversion convertServerDeletion(NoteManager& store, const CloudRecordID& recordID) {
  ServerDeletionConversion out;
  const QString& name = recordID.recordName;
  // A deletion comes with a record ID and no record type, so the name is all there is to tell the
  // kind by.
  const std::optional<RecordType> kind = NoteManager::recordTypeForRecordName(name);
  if (!kind || !isAcceptableRecordName(*kind, name)) {
    out.result = CloudCKToLocalDeleteResult::rejectRecord;
    return out;
  }
  if (!store.isOpen()) {
    out.result = CloudCKToLocalDeleteResult::failure;
    return out;
  }
  const LocalRow local = localRow(store, *kind, name);
  if (local.failed) {
    // Not "already gone": the deletion is applied on the next fetch.
    out.result = CloudCKToLocalDeleteResult::failure;
    return out;
  }
  if (!local.exists) {
    // Nothing to apply and no failure, so a deletion that is fetched twice does no harm.
    out.result = CloudCKToLocalDeleteResult::doesNotExist;
    return out;
  }
  // The same three kinds for which buildTransaction sets batchValue to the note's identifier. The
  // two must agree, or the batch would record saves and deletions of one kind under different
  // identifiers.
  const bool ofNote = *kind == RecordType::attachment || *kind == RecordType::content || *kind == RecordType::tagAssignment;
  out.result = CloudCKToLocalDeleteResult::exists;
  out.change = ServerChange{CloudSaveTransaction(transactionType(*kind, CloudSaveAction::remove), name), *kind, true,
                            false, ofNote ? local.noteIdentifier : name, 0};
  return out;
}

bool applyServerChanges(NoteManager& store, std::vector<ServerChange>& changes, CloudChangesBatch& batch) {
  // An empty list makes no request and counts as success.
  return applyRange(store, changes, 0, changes.size(), batch) == 0;
}

namespace {

// Converts all records first and applies the resulting changes together afterwards, so every
// lookup sees the store as it was before the first of them. A record that fails to convert does
// not hold up the others.
bool applyConvertedServerRecords(NoteManager& store, const std::vector<CloudRecord>& records, CloudChangesBatch& batch,
                                 bool overLocalEdits) {
  std::vector<ServerChange> changes;
  bool failed = false;
  for (const CloudRecord& record : records) {
    RecordLookup found = lookUpRecord(store, record);
    // Only ignoreRecord is lifted; rejections and failures stand. The row is known to exist in
    // this case, so the record goes on as an update.
    if (overLocalEdits && found.outcome == CloudCKToLocalSaveResult::ignoreRecord) found.outcome.reset();
    ServerRecordConversion converted =
        found.outcome ? ServerRecordConversion{*found.outcome, std::nullopt} : convertLookedUpRecord(record, found);
    // Rejected and ignored records do not count as failures, since fetching them again would
    // change nothing.
    if (converted.result == CloudCKToLocalSaveResult::failure) failed = true;
    if (converted.change) changes.push_back(std::move(*converted.change));
  }
  // The call stands on the left on purpose: with `!failed` first, one failed conversion would
  // short-circuit it and the good changes would never be written.
  return applyServerChanges(store, changes, batch) && !failed;
}

}  // namespace

bool applyServerRecords(NoteManager& store, const std::vector<CloudRecord>& records, CloudChangesBatch& batch) {
  return applyConvertedServerRecords(store, records, batch, false);
}

bool applyServerRecordsOverLocalEdits(NoteManager& store, const std::vector<CloudRecord>& records,
                                      CloudChangesBatch& batch) {
  return applyConvertedServerRecords(store, records, batch, true);
}

OwnUploadCheck keepNewerLocalValuesOverOwnUpload(const CloudRecord& record, NoteManager& store) {
  const std::optional<QString>& marker = record.uploadMarker();
  const QString& name = record.recordID().recordName;
  // Without a marker the version cannot be matched to an upload from here, and the store is not
  // read at all.
  if (!marker || marker->isEmpty()) return OwnUploadCheck::applyAsUsual;
  const StoreRead<QStringList> markers = store.readUploadMarkers(name);
  // Tested before the list is used: markers that could not be read must not pass for an empty
  // list, which would let the record overwrite a newer local change.
  if (markers.isFailed()) return OwnUploadCheck::failed;
  if (!markers->contains(*marker)) return OwnUploadCheck::applyAsUsual;
  const StoreRead<std::vector<Change>> queue = store.readAllChanges();
  if (queue.isFailed()) return OwnUploadCheck::failed;
  // A queue row counts as waiting only if it is for this object, is not locked and is not a
  // deletion. With nothing but locked rows or deletions the pulled version is applied as usual.
  const bool waiting = std::any_of(queue->begin(), queue->end(), [&](const Change& row) {
    return row.identifier == name && !row.locked && row.type != qint64(ChangeType::deleted);
  });
  if (!waiting) return OwnUploadCheck::applyAsUsual;
  bool updated = false;
  const bool written = store.write([&](db::Connection&) {
    // Touches the archived system fields only; the row's values and the queued change stay as they
    // are.
    updated = store.updateCloudMetadata(name, archivedSystemFields(record));
    return updated;
  });
  return written && updated ? OwnUploadCheck::keptLocalValues : OwnUploadCheck::applyAsUsual;
}

// Converts and applies a single record in a write of its own. Without a change the conversion's
// result is the answer: rejected, ignored or failed.
CloudCKToLocalSaveResult CloudChangesBatch::saveRecord(const CloudRecord& record, NoteManager& store) {
  ServerRecordConversion converted = convertPulledRecord(store, record);
  if (!converted.change) return converted.result;
  std::vector<ServerChange> changes;
  changes.push_back(std::move(*converted.change));
  // newRecord or updateRecord is reported only once the write went through; otherwise the caller
  // gets failure and knows to fetch the record again.
  return applyServerChanges(store, changes, *this) ? converted.result : CloudCKToLocalSaveResult::failure;
}

// The counterpart for deletions: a row that is already gone answers doesNotExist without a write.
CloudCKToLocalDeleteResult CloudChangesBatch::deleteRecord(const CloudRecordID& recordID, NoteManager& store) {
  ServerDeletionConversion converted = convertServerDeletion(store, recordID);
  if (!converted.change) return converted.result;
  std::vector<ServerChange> changes;
  changes.push_back(std::move(*converted.change));
  return applyServerChanges(store, changes, *this) ? converted.result : CloudCKToLocalDeleteResult::failure;
}

// Asks the store anew on each call and keeps nothing, so the answer reflects changes applied in
// the meantime.
bool StoreNotePresence::noteExists(const QString& noteIdentifier) const {
  return store_.noteWithIdentifier(noteIdentifier).has_value();
}

bool StoreNotePresence::contentExistsForNote(const QString& noteIdentifier) const {
  return store_.contentForNote(noteIdentifier).has_value();
}

}  // namespace brimwald
