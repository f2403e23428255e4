#pragma once
// The identifiers that one operation (a zone fetch of the pull, or one upload batch of the
// push) wrote into the store while applying server data, and the NotificationBatch that
// tells the user interface about them.
//
// Twenty-one ordered lists, new / updated / deleted for each of the seven synchronised kinds.
// Folder, note, purse and tag lists hold the object's identifier; the attachment, content and
// tag-assignment lists hold the identifier of the note the object belongs to. Lists only grow
// and may repeat an identifier. A first pull records two or three identifiers per note, so
// the lists keep their text packed (IdentifierList) rather than a string object each.
//
// No lock: a batch belongs to the one operation that made it and is used from its handlers
// only.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <map>
#include <string_view>
#include <vector>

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

// An append-only list of strings in one buffer: each value's text (one byte per character
// when every character fits, else its UTF-16 code units, behind a byte telling which) back to
// back, and where each ends. About a third of the memory of a QStringList of identifiers,
// and no allocation per value.
class IdentifierList {
 public:
  void append(const QString& value);
  qsizetype size() const { return qsizetype(ends_.size()); }
  bool isEmpty() const { return ends_.empty(); }
  QString at(qsizetype index) const;
  QStringList toList() const;
  // The stored form of a value: equal for equal strings and only for them.
  std::string_view encodedAt(qsizetype index) const;
  static QByteArray encoded(const QString& value);

 private:
  QByteArray text_;
  std::vector<quint32> ends_;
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

  // The lists as strings, copied out of their packed form when asked (for tests and logs,
  // not for the sync's own work); a reference holds until the next call of the same
  // accessor.
  const QStringList& newAttachmentNoteIdentifiers() const { return copied(_newAttachmentNoteIdentifiers); }
  const QStringList& updatedAttachmentNoteIdentifiers() const { return copied(_updatedAttachmentNoteIdentifiers); }
  const QStringList& deletedAttachmentNoteIdentifiers() const { return copied(_deletedAttachmentNoteIdentifiers); }
  const QStringList& newContentNoteIdentifiers() const { return copied(_newContentNoteIdentifiers); }
  const QStringList& updatedContentNoteIdentifiers() const { return copied(_updatedContentNoteIdentifiers); }
  const QStringList& deletedContentNoteIdentifiers() const { return copied(_deletedContentNoteIdentifiers); }
  const QStringList& newFolderIdentifiers() const { return copied(_newFolderIdentifiers); }
  const QStringList& updatedFolderIdentifiers() const { return copied(_updatedFolderIdentifiers); }
  const QStringList& deletedFolderIdentifiers() const { return copied(_deletedFolderIdentifiers); }
  const QStringList& newNoteIdentifiers() const { return copied(_newNoteIdentifiers); }
  const QStringList& updatedNoteIdentifiers() const { return copied(_updatedNoteIdentifiers); }
  const QStringList& deletedNoteIdentifiers() const { return copied(_deletedNoteIdentifiers); }
  const QStringList& newPurseIdentifiers() const { return copied(_newPurseIdentifiers); }
  const QStringList& updatedPurseIdentifiers() const { return copied(_updatedPurseIdentifiers); }
  const QStringList& deletedPurseIdentifiers() const { return copied(_deletedPurseIdentifiers); }
  const QStringList& newTagIdentifiers() const { return copied(_newTagIdentifiers); }
  const QStringList& updatedTagIdentifiers() const { return copied(_updatedTagIdentifiers); }
  const QStringList& deletedTagIdentifiers() const { return copied(_deletedTagIdentifiers); }
  const QStringList& newTagAssignmentNoteIdentifiers() const { return copied(_newTagAssignmentNoteIdentifiers); }
  const QStringList& updatedTagAssignmentNoteIdentifiers() const { return copied(_updatedTagAssignmentNoteIdentifiers); }
  const QStringList& deletedTagAssignmentNoteIdentifiers() const { return copied(_deletedTagAssignmentNoteIdentifiers); }

 private:
  // The kind's new, updated and deleted lists; null for kinds without lists.
  IdentifierList* list(RecordType kind, int which);
  const QStringList& copied(const IdentifierList& list) const;

  // Where the accessors' copies live; never copied with the batch.
  struct Copies {
    Copies() = default;
    Copies(const Copies&) {}
    Copies& operator=(const Copies&) {
      lists.clear();
      return *this;
    }
    std::map<const IdentifierList*, QStringList> lists;
  };
  mutable Copies _copies;

  IdentifierList _newAttachmentNoteIdentifiers;
  IdentifierList _updatedAttachmentNoteIdentifiers;
  IdentifierList _deletedAttachmentNoteIdentifiers;
  IdentifierList _newContentNoteIdentifiers;
  IdentifierList _updatedContentNoteIdentifiers;
  IdentifierList _deletedContentNoteIdentifiers;
  IdentifierList _newFolderIdentifiers;
  IdentifierList _updatedFolderIdentifiers;
  IdentifierList _deletedFolderIdentifiers;
  IdentifierList _newNoteIdentifiers;
  IdentifierList _updatedNoteIdentifiers;
  IdentifierList _deletedNoteIdentifiers;
  IdentifierList _newPurseIdentifiers;
  IdentifierList _updatedPurseIdentifiers;
  IdentifierList _deletedPurseIdentifiers;
  IdentifierList _newTagIdentifiers;
  IdentifierList _updatedTagIdentifiers;
  IdentifierList _deletedTagIdentifiers;
  IdentifierList _newTagAssignmentNoteIdentifiers;
  IdentifierList _updatedTagAssignmentNoteIdentifiers;
  IdentifierList _deletedTagAssignmentNoteIdentifiers;
};

}  // namespace brimwald
