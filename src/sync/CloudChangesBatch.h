#pragma once
// The identifiers that one operation (a zone fetch of the pull, or one upload batch of the
// push) wrote into the store while applying server data, and the NotificationBatch that
// tells the user interface about them.
//
// Twenty-one ordered lists, new / updated / deleted for each of the seven synchronised kinds.
// Folder, note, purse and tag lists hold the object's identifier; the attachment, content and
// tag-assignment lists hold the identifier of the note the object belongs to. Lists only grow
// and may repeat an identifier.
//
// No lock: a batch belongs to the one operation that made it and is used from its handlers
// only.

#include <QString>
#include <QStringList>

#include "store/StoreObjects.h"
#include "sync/NotificationBatch.h"

namespace brimwald {

class CloudRecord;
struct CloudRecordID;
class NoteManager;

// What saveRecord did with a changed record. rejectRecord: the record can never be applied
// (unknown type, unsafe name, missing or mistyped fields); it was skipped and should be logged.
// failure: it could not be applied now (unreadable asset, failed write) and must be fetched
// again.
enum class CloudCKToLocalSaveResult { newRecord = 0, updateRecord = 1, ignoreRecord = 2, failure = 3, rejectRecord = 4 };
// What deleteRecord did with a deleted record. failure: the local row is still there.
// rejectRecord: the name is no safe identifier of a known kind; nothing was looked up.
enum class CloudCKToLocalDeleteResult { exists = 0, doesNotExist = 1, failure = 2, rejectRecord = 3 };

// What the store holds now, after the batch's writes; asked while deriving the broadcast.
class NotePresence {
 public:
  virtual ~NotePresence() = default;
  // A Note row with this identifier exists.
  virtual bool noteExists(const QString& noteIdentifier) const = 0;
  // A Content row whose noteIdentifier is this exists.
  virtual bool contentExistsForNote(const QString& noteIdentifier) const = 0;
};

class CloudChangesBatch {
 public:
  CloudChangesBatch() = default;

  // A changed record was written: `isNew` when no local row existed before. `value` is the
  // object's identifier, or its note's identifier for attachments, contents and tag
  // assignments. Kinds without a list (change, setting) are ignored.
  void recordSaved(RecordType kind, bool isNew, const QString& value);
  // A local row was deleted; `value` as above (the record name for folders, notes, purses
  // and tags; the deleted row's noteIdentifier for the others).
  void recordDeleted(RecordType kind, const QString& value);

  // Applies one changed record of "NoteZone" with one CloudSaveRequest on the caller's store
  // (see CloudRecordConversion.h); records what it wrote.
  CloudCKToLocalSaveResult saveRecord(const CloudRecord& record, NoteManager& store);
  // Deletes the local row of a deleted record, if there is one; records what it deleted.
  CloudCKToLocalDeleteResult deleteRecord(const CloudRecordID& recordID, NoteManager& store);

  // The sum of the lengths of the 21 lists.
  qint64 count() const;

  // The broadcast of what the batch wrote. `store` answers for the store; null means that no
  // store is open (every condition that needs a query is then false). A note counts as
  // present only while both its Note row and a Content row exist: it is announced as added
  // once both have arrived, as deleted when its content goes while the row stays, and
  // changes of its attachments, content and tag assignments are announced as updates of the
  // note (not for a note that is itself new in the batch). Each identifier is asked about at
  // most once per question. The batch is not changed.
  NotificationBatch notificationBatch(const NotePresence* store) const;

  const QStringList& newAttachmentNoteIdentifiers() const { return _newAttachmentNoteIdentifiers; }
  const QStringList& updatedAttachmentNoteIdentifiers() const { return _updatedAttachmentNoteIdentifiers; }
  const QStringList& deletedAttachmentNoteIdentifiers() const { return _deletedAttachmentNoteIdentifiers; }
  const QStringList& newContentNoteIdentifiers() const { return _newContentNoteIdentifiers; }
  const QStringList& updatedContentNoteIdentifiers() const { return _updatedContentNoteIdentifiers; }
  const QStringList& deletedContentNoteIdentifiers() const { return _deletedContentNoteIdentifiers; }
  const QStringList& newFolderIdentifiers() const { return _newFolderIdentifiers; }
  const QStringList& updatedFolderIdentifiers() const { return _updatedFolderIdentifiers; }
  const QStringList& deletedFolderIdentifiers() const { return _deletedFolderIdentifiers; }
  const QStringList& newNoteIdentifiers() const { return _newNoteIdentifiers; }
  const QStringList& updatedNoteIdentifiers() const { return _updatedNoteIdentifiers; }
  const QStringList& deletedNoteIdentifiers() const { return _deletedNoteIdentifiers; }
  const QStringList& newPurseIdentifiers() const { return _newPurseIdentifiers; }
  const QStringList& updatedPurseIdentifiers() const { return _updatedPurseIdentifiers; }
  const QStringList& deletedPurseIdentifiers() const { return _deletedPurseIdentifiers; }
  const QStringList& newTagIdentifiers() const { return _newTagIdentifiers; }
  const QStringList& updatedTagIdentifiers() const { return _updatedTagIdentifiers; }
  const QStringList& deletedTagIdentifiers() const { return _deletedTagIdentifiers; }
  const QStringList& newTagAssignmentNoteIdentifiers() const { return _newTagAssignmentNoteIdentifiers; }
  const QStringList& updatedTagAssignmentNoteIdentifiers() const { return _updatedTagAssignmentNoteIdentifiers; }
  const QStringList& deletedTagAssignmentNoteIdentifiers() const { return _deletedTagAssignmentNoteIdentifiers; }

 private:
  // The kind's new, updated and deleted lists; null for kinds without lists.
  QStringList* list(RecordType kind, int which);

  QStringList _newAttachmentNoteIdentifiers;
  QStringList _updatedAttachmentNoteIdentifiers;
  QStringList _deletedAttachmentNoteIdentifiers;
  QStringList _newContentNoteIdentifiers;
  QStringList _updatedContentNoteIdentifiers;
  QStringList _deletedContentNoteIdentifiers;
  QStringList _newFolderIdentifiers;
  QStringList _updatedFolderIdentifiers;
  QStringList _deletedFolderIdentifiers;
  QStringList _newNoteIdentifiers;
  QStringList _updatedNoteIdentifiers;
  QStringList _deletedNoteIdentifiers;
  QStringList _newPurseIdentifiers;
  QStringList _updatedPurseIdentifiers;
  QStringList _deletedPurseIdentifiers;
  QStringList _newTagIdentifiers;
  QStringList _updatedTagIdentifiers;
  QStringList _deletedTagIdentifiers;
  QStringList _newTagAssignmentNoteIdentifiers;
  QStringList _updatedTagAssignmentNoteIdentifiers;
  QStringList _deletedTagAssignmentNoteIdentifiers;
};

}  // namespace brimwald
