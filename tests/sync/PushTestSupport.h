/*
 * Gives push tests two views to compare: what the shared backend holds, and what an installation's
 * own store and change queue hold. The server helpers start an asynchronous cloud operation, let
 * its completion callback fulfil a promise and block until then, so tests can call them like plain
 * functions. The local helpers open a store of their own beside the engine's, put their edits into
 * one SaveRequest and save it. Neither kind runs a sync; a test makes its edits, drives the engine
 * through the fixture, then reads both sides.
 */
#pragma once
// Helpers of the push tests: reading and writing the shared backend directly (as another
// installation would), and local edits of an installation's store.

#include <QFile>
#include <future>
#include <map>

#include "sync/CloudRecordFormat.h"
#include "sync/EngineTestSupport.h"

namespace brimwald::test {

// A record as the server holds it, with the bytes of its assets.
struct ServerRecord {
  CloudRecord record;
  std::map<QString, QByteArray> assets;  // by field key
};

// Blocks the calling thread without pumping the manual main queue, so the promise has to be
// fulfilled from inside add() or on another thread, not by a task waiting in that queue.
template <class Result>
Result waitFor(std::future<Result> future) {
  EXPECT_EQ(future.wait_for(kEngineTimeout), std::future_status::ready);
  return future.get();
}

inline CloudZoneID noteZone() { return CloudZoneID(QString::fromLatin1(kNoteZoneName)); }

// Every live record of "NoteZone", by name.
inline std::map<QString, ServerRecord> serverRecords(CloudDatabase& db) {
  // Shared with the callbacks, which are moved into the operation and must not refer to this
  // function's locals.
  auto result = std::make_shared<std::map<QString, ServerRecord>>();
  auto done = std::make_shared<std::promise<void>>();
  CloudFetchRecordZoneChangesOperation op;
  op.recordZoneIDs = {noteZone()};
  op.perRecordChanged = [result](const CloudRecord& record) {
    ServerRecord entry{record, {}};
    for (const auto& [key, value] : record.fields()) {
      if (const auto* asset = std::get_if<CloudAsset>(&value)) {
        // An asset field carries only a file path, so the bytes are copied out while the callback
        // runs and the entry no longer depends on that file.
        QFile file(asset->filePath);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << asset->filePath.toStdString();
        entry.assets[key] = file.readAll();
      }
    }
    (*result)[record.recordID().recordName] = std::move(entry);
  };
  op.fetchRecordZoneChangesCompleted = [done](const std::optional<CloudError>& error) {
    // An error fails the test, but the promise is still fulfilled so that the caller wakes up with
    // the records received so far.
    EXPECT_FALSE(error.has_value());
    done->set_value();
  };
  db.add(std::move(op));
  waitFor(done->get_future());
  return *result;
}

// Fetches the whole zone on each call; a name the server does not hold gives nullopt.
inline std::optional<ServerRecord> serverRecord(CloudDatabase& db, const QString& name) {
  const auto all = serverRecords(db);
  const auto it = all.find(name);
  if (it == all.end()) return std::nullopt;
  return it->second;
}

// Saves records (and deletes others) as another installation would.
inline std::optional<CloudError> modifyServerRecords(CloudDatabase& db, QList<CloudRecord> save,
                                                     QList<CloudRecordID> remove = {}) {
  auto done = std::make_shared<std::promise<std::optional<CloudError>>>();
  CloudModifyRecordsOperation op;
  op.recordsToSave = std::move(save);
  op.recordIDsToDelete = std::move(remove);
  // The error is handed back rather than expected to be absent, so a test can assert on a refusal.
  op.modifyRecordsCompleted = [done](const auto&, const auto&, const std::optional<CloudError>& error) {
    done->set_value(error);
  };
  db.add(std::move(op));
  return waitFor(done->get_future());
}

// ---- local edits -------------------------------------------------------------------------------

inline bool save(const Installation& in, SaveRequest& request) { return in.openStore()->saveRequest(request); }

// Identifiers come back in creation order: a count of 3 with the default stem makes tag0, tag1 and
// tag2.
inline QStringList addTags(const Installation& in, int count, const QString& stem = QStringLiteral("tag")) {
  SaveRequest request;
  QStringList ids;
  for (int i = 0; i < count; ++i) {
    Tag tag(newIdentifier(IdentifierPrefixes::tag), stem + QString::number(i));
    ids.append(tag.identifier);
    request.append(SaveTransaction(SaveTransactionType::addTag, tag));
  }
  EXPECT_TRUE(save(in, request));
  return ids;
}

inline void renameTags(const Installation& in, const QStringList& ids, const QString& newName) {
  SaveRequest request;
  for (const QString& id : ids) request.append(SaveTransaction(SaveTransactionType::renameTag, id, newName));
  EXPECT_TRUE(save(in, request));
}

inline void deleteTags(const Installation& in, const QStringList& ids) {
  SaveRequest request;
  for (const QString& id : ids) request.append(SaveTransaction(SaveTransactionType::deleteTag, id));
  EXPECT_TRUE(save(in, request));
}

// Saves new values of a note (and a new body) as its editor would.
inline void editNote(const Installation& in, const QString& noteIdentifier, const QString& text) {
  auto store = in.openStore();
  std::optional<Note> note = store->noteWithIdentifier(noteIdentifier);
  // ASSERT_TRUE leaves only this function, so the calling test carries on after a missing note.
  ASSERT_TRUE(note.has_value());
  const std::optional<Content> content = store->contentForNote(noteIdentifier);
  ASSERT_TRUE(content.has_value());
  note->summary = text;
  note->searchable = text;
  // Counts up from the stored date, so repeated edits get distinct dates without a clock.
  note->dateEdited += 1;
  // Passing the existing content's identifier ties the new body to it, where addNote passes
  // nullopt for a new note.
  auto package = std::make_shared<NotePackage>(*note, content->identifier, QByteArray("body: ") + text.toUtf8(),
                                               std::make_shared<Paperclips>(), std::make_shared<TagAssignmentLog>());
  SaveRequest request;
  request.append(SaveTransaction(SaveTransactionType::updateNotePackage, package));
  EXPECT_TRUE(store->saveRequest(request));
}

inline std::vector<Change> queueRows(const Installation& in) { return in.openStore()->allChanges(); }

// Expects every row to be unlocked, so call it when no push is in flight. Sorting makes the result
// independent of queue order; an identifier with two rows appears twice.
inline QStringList pendingNames(const Installation& in) {
  QStringList names;
  for (const Change& row : queueRows(in)) {
    EXPECT_FALSE(row.locked) << row.identifier.toStdString();
    names.append(row.identifier);
  }
  names.sort();
  return names;
}

// The change tag of the object's archived system fields.
inline std::optional<QString> localChangeTag(const Installation& in, const QString& name) {
  // Missing metadata and metadata that cannot be decoded both give nullopt.
  const auto metadata = in.openStore()->cloudMetadataForRecordName(name);
  if (!metadata) return std::nullopt;
  const auto decoded = CloudRecord::decodeSystemFields(*metadata);
  return decoded ? decoded->recordChangeTag() : std::nullopt;
}

}  // namespace brimwald::test
