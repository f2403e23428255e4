#pragma once
// Changes that arrive from the server, applied by NoteManager::saveCloudRequest.
//
// A CloudSaveRequest is an ordered list of CloudSaveTransaction values, applied in one store
// write. Unlike a local SaveRequest it records nothing in the upload queue, posts no store
// notification, asks for no sync and does not refresh the exported folder list: the sync
// engine announces what it applied itself. The server's values replace the local ones
// wholesale (cloudMetadata included); blobs that come with attachments and contents are
// already sealed with the blob password and are written to the blob files byte for byte.
//
// The request is all or nothing: when one transaction cannot be applied (a missing payload or
// blob, an identifier that is not a safe one of its kind, a delete of a row that is not
// there, a row or blob file that cannot be written) the whole write is rolled back, rows and
// blob files alike, and the request reports false.

#include "store/StoreObjects.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace brimwald {

// The 21 server write kinds: add, update and delete for seven object kinds. Raw values are
// fixed: 3 * kind + action, kinds in the order Attachment, Content, Folder, Note, Purse, Tag,
// TagAssignment, actions in the order add, update, delete.
enum class CloudSaveTransactionType : int {
  addAttachment = 0,
  updateAttachment = 1,
  deleteAttachment = 2,
  addContent = 3,
  updateContent = 4,
  deleteContent = 5,
  addFolder = 6,
  updateFolder = 7,
  deleteFolder = 8,
  addNote = 9,
  updateNote = 10,
  deleteNote = 11,
  addPurse = 12,
  updatePurse = 13,
  deletePurse = 14,
  addTag = 15,
  updateTag = 16,
  deleteTag = 17,
  addTagAssignment = 18,
  updateTagAssignment = 19,
  deleteTagAssignment = 20,
};
inline constexpr int kCloudSaveTransactionTypeCount = 21;

enum class CloudSaveAction { add = 0, update = 1, remove = 2 };

std::optional<CloudSaveTransactionType> cloudSaveTransactionTypeFromRaw(int raw);
// The kind of a record kind and action; absent for change and setting, which never sync.
std::optional<CloudSaveTransactionType> cloudSaveTransactionType(RecordType kind, CloudSaveAction action);
// The record kind and the action of one of the 21 kinds.
RecordType cloudSaveRecordType(CloudSaveTransactionType type);
CloudSaveAction cloudSaveAction(CloudSaveTransactionType type);

class CloudSaveTransaction {
 public:
  CloudSaveTransactionType type;
  std::optional<QString> identifier;  // the record name of a delete kind
  // The server's object of an add or update kind (the one of its kind; the others absent).
  // Attachments carry cloudBlob, cloudThumbnail and cloudThumbnailLarge, contents cloudBlob.
  std::optional<Attachment> attachment;
  std::optional<Content> content;
  std::optional<Folder> folder;
  std::optional<Note> note;
  std::optional<Purse> purse;
  std::optional<Tag> tag;
  std::optional<TagAssignment> tagAssignment;
  // Set by NoteManager::saveCloudRequest: true for a transaction that was applied and kept.
  // After a failed request every transaction reads false, since nothing of it was kept.
  bool executeSuccessful = false;
  QStringList returnedNoteIdentifiers;  // never touched by the store

  // The delete kinds: the record name.
  CloudSaveTransaction(CloudSaveTransactionType type, QString identifier)
      : type(type), identifier(std::move(identifier)) {}
  // The add and update kinds: the object of the kind.
  CloudSaveTransaction(CloudSaveTransactionType type, Attachment object) : type(type), attachment(std::move(object)) {}
  CloudSaveTransaction(CloudSaveTransactionType type, Content object) : type(type), content(std::move(object)) {}
  CloudSaveTransaction(CloudSaveTransactionType type, Folder object) : type(type), folder(std::move(object)) {}
  CloudSaveTransaction(CloudSaveTransactionType type, Note object) : type(type), note(std::move(object)) {}
  CloudSaveTransaction(CloudSaveTransactionType type, Purse object) : type(type), purse(std::move(object)) {}
  CloudSaveTransaction(CloudSaveTransactionType type, Tag object) : type(type), tag(std::move(object)) {}
  CloudSaveTransaction(CloudSaveTransactionType type, TagAssignment object)
      : type(type), tagAssignment(std::move(object)) {}
};

class CloudSaveRequest {
 public:
  std::vector<CloudSaveTransaction> _transactions;  // applied in this order
  // After a failed request: the position of the transaction that could not be applied
  // (absent when the request failed as a whole: no open store, or the commit failed).
  std::optional<int> failedTransactionIndex;

  CloudSaveRequest() = default;
  explicit CloudSaveRequest(std::vector<CloudSaveTransaction> transactions) : _transactions(std::move(transactions)) {}

  CloudSaveTransaction& append(CloudSaveTransaction transaction) {
    _transactions.push_back(std::move(transaction));
    return _transactions.back();
  }
};

}  // namespace brimwald
