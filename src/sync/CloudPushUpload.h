#pragma once
// One upload batch of the push, from the moment it is handed to the cloud until its
// completion has been dealt with (CloudPush.cpp: the batch and the success path;
// CloudPushErrors.cpp: errors, partial failures and conflicts).
//
// Every upload is atomic ("all or nothing" in the zone) and saves with "if the server record
// is unchanged", so the server refuses a record whose change tag is not its current one.
//
// What happens to the batch's queue rows:
//   - accepted: the server's system fields are written back to the objects and the rows
//     leave the queue, in one write (a change made meanwhile has a row of its own and stays);
//   - conflict (14) with the server's record, when that record is an earlier upload of this
//     installation whose answer never came (lost, or the process ended before taking it in;
//     told by its upload marker, below): only its system fields are taken, the row stays and
//     the local values, at least as new, go up again on top of it;
//   - conflict (14) with the server's record of another installation: the server wins; its
//     record is applied to the local object and the row leaves the queue. The conflict's
//     record comes without its asset files: records that need them (bodies, attachments) are
//     fetched by name a page at a time (each attachment alone, then the note's other records
//     together), and each page is applied before the next is fetched (the rows stay locked
//     meanwhile). A note's text that
//     it replaces is kept as a conflict copy, including an edit made while the upload was on
//     its way (whose waiting rows leave the queue with it). Other objects changed again
//     meanwhile take only its system fields, so that the newer change goes up next on top
//     of the server's version;
//   - conflict without the server's record: the object's system fields are cleared and the
//     row stays pending (the next upload is a fresh record, which the server answers with
//     its version); a second such conflict for a record sent without a change tag is not
//     resolved (the row stays pending for a later run);
//   - unknown item (11) on a save: another installation deleted the object; the deletion is
//     applied here and the row leaves the queue. On a delete: done, the row leaves;
//   - everything else: the rows become pending again.
// A failure of the push that is neither a network nor an authentication failure still lets
// the pull run, so that one stuck row never keeps the other installations' changes out.
//
// Upload markers: every record of an upload carries one new random marker (a system field of
// the cloud layer, kept by the server with that version only). The push records it in the
// store for each object before the upload goes out, and forgets an object's markers once an
// upload of it was answered. A server version whose marker is among the object's recorded
// ones was built from this store's own values; any other installation's version carries
// another marker or none.
//
// Threads: built on the engine's queue; the cloud calls its callbacks on the layer's threads
// (one at a time, through the queue operation's perform/complete). The completion uses the
// store instance that built the batch: the queue waits for the upload meanwhile, so nothing
// else uses it, and the cloud's fresh callback threads do not each open the store again
// (a key derivation and a page cache of their own every batch).

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "clouddb/CloudTypes.h"
#include "sync/CloudChangesBatch.h"

namespace brimwald {

class Cloud;
class NoteManager;

// How the push answers an upload error (the order of the cases is the classifier's).
enum class ModifyRecordsErrorResponse {
  ignore,
  abortNoInternet,
  retry,
  processPartials,
  decreaseBatchSize,
  fail,
  reauthenticate,
  zoneDeleted,  // the zone "NoteZone" is gone: recreate it and upload everything again
};

// The response to an upload error; remembers codes 6, 9 and 25 for the user on `cloud`.
ModifyRecordsErrorResponse modifyRecordsErrorResponse(const CloudError& error, Cloud* cloud = nullptr);

// The error that decides the response: for a partial failure, the first item error whose
// code concerns the whole upload (limits, network, service, rate, zone) stands for it;
// otherwise the error itself.
const CloudError& decisiveUploadError(const CloudError& error);

class PushUpload : public std::enable_shared_from_this<PushUpload> {
 public:
  // The batch's rows in the store, as read when it was made: its locked queue rows, and the
  // row handle of each saved record's object by record name.
  struct StoreRows {
    std::vector<Change> locked;
    QHash<QString, qint64> objects;
  };

  PushUpload(Cloud& cloud, std::shared_ptr<NoteManager> store, std::vector<CloudRecord> records,
             QList<CloudRecordID> recordIDsToDelete, StoreRows rows);

  const std::vector<CloudRecord>& records() const { return records_; }
  const QList<CloudRecordID>& recordIDsToDelete() const { return recordIDsToDelete_; }
  int size() const { return int(records_.size()) + int(recordIDsToDelete_.size()); }

  // Hands the upload to the cloud as one operation of the engine's queue.
  void start();

  // The cloud's callbacks.
  void recordProgress(const CloudRecord& record, double progress);
  void recordCompleted(const CloudRecord& record, const std::optional<CloudError>& error);
  void modifyRecordsCompleted(const QList<CloudRecord>& saved, const QList<CloudRecordID>& deleted,
                              const std::optional<CloudError>& error);

 private:
  void succeeded(NoteManager& store, const QList<CloudRecord>& saved, const QList<CloudRecordID>& deleted);
  void failed(NoteManager& store, const QList<CloudRecord>& saved, const QList<CloudRecordID>& deleted,
              const CloudError& error);
  // Deals with every failed item; true when each of them could be dealt with. The server's
  // versions that need their asset files are left in fetchGroups_ to be fetched and applied.
  bool processPartialErrors(NoteManager& store, const CloudError& error);
  // Applies the groups of a fetched page whose records all came; false when the fetch failed
  // as a whole (the rest is not fetched).
  bool applyFetchedServerVersions(const QMap<CloudRecordID, CloudRecord>& found, const std::optional<CloudError>& error);
  // The end of a partial failure, once every server version was dealt with.
  void finishPartials(NoteManager& store);
  // Sets records aside whose server versions cannot be read (name and change tag), so that
  // the next batches go without them; false when the list could not be kept.
  bool setAsideUnreadable(NoteManager& store, const std::vector<std::pair<QString, QString>>& records);
  // Writes back the server's system fields of saved records (rows that are gone are
  // skipped) and removes their queue rows, both by the row handles of the batch. Answers the
  // rows that left the queue (none when the write did not commit).
  std::vector<Change> acceptSaved(NoteManager& store, const QList<CloudRecord>& saved,
                                  const QList<CloudRecordID>& deleted);
  // The end of every outcome but success: the locked rows become pending again, the asset
  // copies go, the main thread's store is refreshed.
  void unlockAndClear(NoteManager& store);
  // Announces what conflict handling wrote locally.
  void broadcastChanges(NoteManager& store);
  // After a failure that leaves the rows pending: the pull still runs.
  void continueAfterFailure();

  Cloud& cloud_;
  std::shared_ptr<NoteManager> store_;
  std::vector<CloudRecord> records_;
  QList<CloudRecordID> recordIDsToDelete_;
  QSet<QString> deletedNames_;
  StoreRows rows_;
  // Last progress fraction reported per record name.
  std::map<QString, double> progressRecords_;
  // Local writes made while resolving conflicts.
  CloudChangesBatch cloudChangesBatch_;
  // Whether every failed item was dealt with so far.
  bool partialsResolved_ = true;
  // Server versions to fetch whole, in groups each applied in one write.
  std::vector<QList<CloudRecordID>> fetchGroups_;
  // Notes of fetchGroups_ whose server version is read along with their body, to be taken
  // only when the body's conflict copies the note.
  QSet<QString> notesReadWithBody_;
};

}  // namespace brimwald
