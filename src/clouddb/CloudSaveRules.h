#pragma once
// The rules of a modification that both backends keep alike: when a save of a record may go
// on under its save policy (the change tag, the record type), what an atomic batch with a
// failed item does to the other items, which fields a save leaves, the change tags given out,
// and how the operation ends.

#include "clouddb/CloudOperations.h"
#include "clouddb/CloudRecordCoding.h"

#include <functional>
#include <optional>
#include <variant>
#include <vector>

namespace brimwald::clouddb {

// What the service holds of a record that a save names.
struct ServerVersion {
  bool live = false;  // a record, not a deletion record or nothing
  QString type;
  QString tag;
};

// The save's item error (nothing: the save may go on). A live record of another type refuses
// any save. Under ifServerRecordUnchanged a change tag names a record that must exist with
// that very tag, and a save without a tag one that must not exist yet; a conflict carries the
// record as sent, its ancestor and the service's record, which serverRecord reads without its
// asset files (recordWithoutAssetFiles), or the error that reading it met, which then is the
// item's error.
std::optional<CloudError> checkSave(const CloudRecord& record, CloudSavePolicy policy, const ServerVersion& server,
                                    const std::function<std::variant<CloudRecord, CloudError>()>& serverRecord);

// The fields a save leaves: the live record's (none under allKeys), without the removed keys,
// with the given values.
StoredFields fieldsAfterSave(const StoredFields& server, bool live, CloudSavePolicy policy, const QStringList& removed,
                             const StoredFields& given);

// The change tag of a record version made with change number seq.
QString changeTag(const QString& incarnation, qint64 seq);

struct ModifyOutcome {
  explicit ModifyOutcome(const CloudModifyRecordsOperation& op)
      : recordErrors(op.recordsToSave.size()), deleteErrors(op.recordIDsToDelete.size()) {}
  std::vector<std::optional<CloudError>> recordErrors;  // per record to save
  std::vector<std::optional<CloudError>> deleteErrors;  // per record to delete
  bool anyFailed() const;
  // An atomic batch with a failed item writes nothing: every other item fails with
  // batchRequestFailed.
  void failAtomicBatch();
};

// Stores one asset of a record to save: its stored form, or nothing with the record's error
// set (the record stops there), or nothing without one to give the whole operation up.
using AssetStore = std::function<std::optional<StoredAsset>(int record, const QString& key, const CloudAsset& asset,
                                                            std::optional<CloudError>* recordError)>;

// Splits the fields of each record to save into the keys it removes (removed) and the values
// it gives (given), each asset stored through store; progress is told after each asset (0.5)
// and after each record that went through (1.0). False when store gave the operation up.
bool splitSavedFields(const CloudModifyRecordsOperation& op, ModifyOutcome& outcome, std::vector<StoredFields>& given,
                      std::vector<QStringList>& removed, const AssetStore& store);

// Ends a modification: each record to save is completed (with its saved version from results,
// or its error), then the call, with the items written (none when written is false) and the
// failed ones in a partial failure.
void completeModifyRecords(const CloudModifyRecordsOperation& op, const ModifyOutcome& outcome,
                           const std::vector<CloudRecord>& results, bool written);

}  // namespace brimwald::clouddb
