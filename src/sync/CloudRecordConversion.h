#pragma once
// Server records into the store: every changed record of "NoteZone" becomes a fresh store
// object built from the record alone (the server's values replace the local ones, its system
// fields become the object's cloudMetadata), every deleted record the deletion of the local
// row, each as one CloudSaveTransaction applied through NoteManager::saveCloudRequest.
//
//   CloudChangesBatch batch;
//   ServerRecordConversion converted = convertServerRecord(store, record);
//   if (converted.change) pending.push_back(std::move(*converted.change));
//   ...
//   applyServerChanges(store, pending, batch);   // one store write for all of them
//
// A record whose change tag equals the one archived with the local object is skipped
// (ignoreRecord): applying is idempotent, so a fetch that is repeated does no harm.
//
// Records are checked before anything of them reaches the store: the record name must be a
// safe identifier of the record type's kind (its prefix, only ASCII letters, digits and
// hyphens, bounded length), since it becomes a row identifier and a file name; and the
// record must carry every field of its type with the right value type. A record that fails
// is rejected (rejectRecord): nothing is written, and the caller logs it and moves on, since
// fetching it again would not make it acceptable. A record whose asset file cannot be read,
// whose local row cannot be read (a row that could not be read is neither missing nor
// there), or whose write fails, is a failure: the caller must fetch it again later.
//
// Threads: every function runs on the caller's thread with the caller's NoteManager.

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

#include "clouddb/CloudTypes.h"
#include "store/CloudSaveRequest.h"
#include "store/StoreObjects.h"
#include "sync/CloudChangesBatch.h"
#include "sync/SyncLog.h"

namespace brimwald {

class NoteManager;

// The archive of a record's system fields, as kept in cloudMetadata.
QByteArray archivedSystemFields(const CloudRecord& record);
// True when the archive decodes and its change tag equals `changeTag` (both absent counts as
// equal). An archive that does not decode never matches.
bool changeTagMatches(const std::optional<QString>& changeTag, const QByteArray& archive);

// A record name that may become an identifier of the kind (isSafeIdentifier).
bool isAcceptableRecordName(RecordType kind, const QString& recordName);

// The record as the verbose sync log describes it (assets by file).
LoggedRecord loggedRecord(const CloudRecord& record);

// One server change, converted and ready to be applied.
struct ServerChange {
  CloudSaveTransaction transaction;
  RecordType kind = RecordType::note;
  bool isDeletion = false;
  bool isNew = false;  // a save with no local row before it
  // What the batch records once the change is applied: the object's identifier, or its
  // note's identifier for attachments, contents and tag assignments.
  QString batchValue;
  // Bytes of blob data the change holds in memory.
  qint64 blobBytes = 0;

  QString recordName() const;
};

struct ServerRecordConversion {
  CloudCKToLocalSaveResult result = CloudCKToLocalSaveResult::failure;
  // Present for newRecord and updateRecord.
  std::optional<ServerChange> change;
};
// Converts a changed record: looks up the local row, compares change tags, builds the object
// (reading the asset files whole). Writes nothing.
ServerRecordConversion convertServerRecord(NoteManager& store, const CloudRecord& record);
// Converts a pulled record as above, after keepNewerLocalValuesOverOwnUpload (below) for a
// record the store does not hold at its change tag already; kept local values give
// ignoreRecord, markers or queue that cannot be read give failure.
ServerRecordConversion convertPulledRecord(NoteManager& store, const CloudRecord& record);

// The stored cloudMetadata of the local row of a record's kind and name; `exists` tells
// whether there is a row at all, `failed` that the store could not be read (then nothing is
// known about the row). For attachments, contents and tag assignments also the row's
// noteIdentifier.
struct LocalRow {
  bool exists = false;
  bool failed = false;
  std::optional<QByteArray> cloudMetadata;
  QString noteIdentifier;
};
// The first steps of converting a changed record: its kind and its local row. `outcome` is
// set when the record needs nothing more: rejected, the store unreadable (failure), or the row
// held already at the record's change tag (ignoreRecord, so its files are not needed).
struct RecordLookup {
  std::optional<RecordType> kind;
  LocalRow local;
  std::optional<CloudCKToLocalSaveResult> outcome;
};
// Those steps from the record's type, name and change tag alone, before the record itself
// (and its files) is at hand.
RecordLookup lookUpRecordVersion(NoteManager& store, const QString& recordType, const QString& recordName,
                                 const std::optional<QString>& changeTag);
// convertPulledRecord with those steps taken already, for this record at that change tag and
// with nothing written to the store since.
ServerRecordConversion convertPulledRecord(NoteManager& store, const CloudRecord& record, const RecordLookup& found);

struct ServerDeletionConversion {
  CloudCKToLocalDeleteResult result = CloudCKToLocalDeleteResult::doesNotExist;
  // Present for exists.
  std::optional<ServerChange> change;
};
// Converts a deleted record: the kind comes from the name's prefix; the local row is looked
// up (its noteIdentifier read while it is still there). Writes nothing.
ServerDeletionConversion convertServerDeletion(NoteManager& store, const CloudRecordID& recordID);

// Applies the changes in their order through as few CloudSaveRequests as possible (one when
// all of them can be applied): a change that cannot be applied is left out and the others
// still are. Every applied change is recorded in the batch. The changes' transactions hold
// their results afterwards. True when every change was applied.
bool applyServerChanges(NoteManager& store, std::vector<ServerChange>& changes, CloudChangesBatch& batch);

// Server versions of records that this installation tried to change (conflicts): each is
// converted and applied as above, records with the stored change tag and rejected records
// left out. True when nothing failed (so the local side now holds the server's version of
// every accepted record).
bool applyServerRecords(NoteManager& store, const std::vector<CloudRecord>& records, CloudChangesBatch& batch);
// The same, with the values of records whose change tag the store holds applied too: the
// local row was edited since it took that version, and the edit is to give way to it.
bool applyServerRecordsOverLocalEdits(NoteManager& store, const std::vector<CloudRecord>& records,
                                      CloudChangesBatch& batch);

// A pulled version that this installation uploaded itself (its upload marker is one the push
// recorded for the object) but whose answer it never took in, while a newer local change of
// the object waits to go up: the local values are at least as new, so only the version's
// system fields are written (the waiting change then goes up on top of it): keptLocalValues.
// Otherwise nothing is written and the record is to be applied as usual (applyAsUsual); or,
// when the markers or the queue could not be read, nothing is known and the record must be
// fetched again later (failed): applying it could overwrite a newer local change.
enum class OwnUploadCheck { applyAsUsual, keptLocalValues, failed };
OwnUploadCheck keepNewerLocalValuesOverOwnUpload(const CloudRecord& record, NoteManager& store);

// The store as the broadcast asks it what exists now.
class StoreNotePresence final : public NotePresence {
 public:
  explicit StoreNotePresence(NoteManager& store) : store_(store) {}
  bool noteExists(const QString& noteIdentifier) const override;
  bool contentExistsForNote(const QString& noteIdentifier) const override;

 private:
  NoteManager& store_;
};

}  // namespace brimwald
