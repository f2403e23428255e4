/*
 * Settles whether a record save may go on, which fields it leaves and how a modification is
 * reported, reaching storage only through the callbacks it is given. ModifyOutcome carries the
 * errors from step to step: splitSavedFields fills its slots, failAtomicBatch spreads a failure
 * and completeModifyRecords turns the result into callbacks. Slots are matched by index, so the
 * operation's record and deletion lists must keep their size and order from the construction of
 * the outcome to the end.
 */
#include "clouddb/CloudSaveRules.h"

#include "clouddb/CloudOperationSupport.h"

#include <algorithm>

namespace brimwald::clouddb {

std::optional<CloudError> checkSave(const CloudRecord& record, CloudSavePolicy policy, const ServerVersion& server,
                                    const std::function<std::variant<CloudRecord, CloudError>()>& serverRecord) {
  const QString& name = record.recordID().recordName;
  if (server.live && server.type != record.recordType())
    return CloudError(CloudErrorCode::invalidArguments,
                      QStringLiteral("The record \"%1\" is of type \"%2\" on the server.").arg(name, server.type));
  // Comes after the type check, so that a policy that skips the tag comparison still cannot change
  // the type of a live record.
  if (policy != CloudSavePolicy::ifServerRecordUnchanged) return std::nullopt;
  const auto& tag = record.recordChangeTag();
  if (!server.live && tag)
    return CloudError(CloudErrorCode::unknownItem, QStringLiteral("The record \"%1\" to update does not exist.").arg(name));
  // Beyond this line the record is live and the tag is missing or different. With "a-5" on the
  // server, a save carrying "a-5" passes here, while "a-4" or no tag at all goes on to the
  // conflict.
  if (!server.live || (tag && *tag == server.tag)) return std::nullopt;
  // Read only once a conflict is certain, so a save that passes costs no extra read.
  auto current = serverRecord();
  if (auto* e = std::get_if<CloudError>(&current)) return *e;
  CloudError conflict(CloudErrorCode::serverRecordChanged, QStringLiteral("The record \"%1\" was changed on the server.").arg(name));
  conflict.serverErrorDescription = tag ? QStringLiteral("record changed") : QStringLiteral("record to insert already exists");
  conflict.clientRecord = std::make_shared<CloudRecord>(record);
  // The ancestor has the tag and dates the client started from but no field values. A refused
  // insert has no ancestor.
  if (tag) conflict.ancestorRecord = std::make_shared<CloudRecord>(record.systemFieldsOnly());
  conflict.serverRecord = std::make_shared<CloudRecord>(std::move(std::get<CloudRecord>(current)));
  return conflict;
}

StoredFields fieldsAfterSave(const StoredFields& server, bool live, CloudSavePolicy policy, const QStringList& removed,
                             const StoredFields& given) {
  // With {a:1, b:2, c:3} on the server, a removed and b:5 given, {b:5, c:3} remains, or only {b:5}
  // under allKeys. Removal runs first, so a key in both lists ends with its given value.
  StoredFields fields = live && policy != CloudSavePolicy::allKeys ? server : StoredFields{};
  for (const QString& key : removed) removeStored(fields, key);
  for (const auto& [key, value] : given) setStored(fields, key, value);
  return fields;
}

// Incarnation "0123456789" and seq 71 give "01234567-1z", as 71 is 1 * 36 + 35.
QString changeTag(const QString& incarnation, qint64 seq) {
  return incarnation.left(8) + QLatin1Char('-') + QString::number(seq, 36);
}

bool ModifyOutcome::anyFailed() const {
  const auto failed = [](const auto& e) { return e.has_value(); };
  return std::any_of(recordErrors.begin(), recordErrors.end(), failed) ||
         std::any_of(deleteErrors.begin(), deleteErrors.end(), failed);
}

void ModifyOutcome::failAtomicBatch() {
  CloudError batch(CloudErrorCode::batchRequestFailed, QStringLiteral("Another item of the atomic batch failed."));
  batch.serverErrorDescription = QStringLiteral("Atomic failure");
  // Only empty slots are filled, so the item that caused the failure keeps its own error. Nothing
  // here tests for a failure: call it only when anyFailed() is true.
  for (auto& e : recordErrors)
    if (!e) e = batch;
  for (auto& e : deleteErrors)
    if (!e) e = batch;
}

bool splitSavedFields(const CloudModifyRecordsOperation& op, ModifyOutcome& outcome, std::vector<StoredFields>& given,
                      std::vector<QStringList>& removed, const AssetStore& store) {
  const auto& records = op.recordsToSave;
  given.assign(records.size(), {});
  removed.assign(records.size(), {});
  for (int i = 0; i < int(records.size()); ++i) {
    const CloudRecord& r = records[i];
    auto& error = outcome.recordErrors[i];
    for (const auto& [key, value] : r.fields()) {
      if (std::holds_alternative<std::monostate>(value)) {
        removed[i].append(key);
      } else if (const auto* asset = std::get_if<CloudAsset>(&value)) {
        const auto stored = store(i, key, *asset, &error);
        if (!stored) {
          if (!error) return false;
          // Leaves only this record's field loop. The fields split so far stay in given[i] and
          // removed[i], so look at recordErrors[i] before using them.
          break;
        }
        given[i].append({key, *stored});
        if (op.perRecordProgress) op.perRecordProgress(r, 0.5);
      } else {
        std::visit(
            [&](const auto& v) {
              using T = std::decay_t<decltype(v)>;
              // The visitor is compiled for each alternative, and the test drops the two that
              // StoredValue cannot hold.
              if constexpr (!std::is_same_v<T, std::monostate> && !std::is_same_v<T, CloudAsset>) given[i].append({key, v});
            },
            value);
      }
    }
    if (op.perRecordProgress && !error) op.perRecordProgress(r, 1.0);
  }
  return true;
}

void completeModifyRecords(const CloudModifyRecordsOperation& op, const ModifyOutcome& outcome,
                           const std::vector<CloudRecord>& results, bool written) {
  const auto& records = op.recordsToSave;
  const auto& deletions = op.recordIDsToDelete;
  QList<CloudRecord> saved;
  QList<CloudRecordID> deleted;
  if (written) {
    for (int i = 0; i < int(records.size()); ++i)
      if (!outcome.recordErrors[i]) saved.append(results[i]);
    for (int j = 0; j < int(deletions.size()); ++j)
      if (!outcome.deleteErrors[j]) deleted.append(deletions[j]);
  }
  std::vector<CloudItemError> failures;
  for (int i = 0; i < int(records.size()); ++i) {
    const auto& error = outcome.recordErrors[i];
    if (error) failures.push_back({records[i].recordID(), *error});
    // Reads results[i] for a record without an error even when written is false, so results needs
    // an entry for each record to save.
    if (op.perRecordCompleted) op.perRecordCompleted(error ? records[i] : results[i], error);
  }
  for (int j = 0; j < int(deletions.size()); ++j)
    if (outcome.deleteErrors[j]) failures.push_back({deletions[j], *outcome.deleteErrors[j]});
  const auto overall = partialFailureIfAny(std::move(failures), QStringLiteral("Modifying records"));
  if (op.modifyRecordsCompleted) op.modifyRecordsCompleted(saved, deleted, overall);
}

}  // namespace brimwald::clouddb
