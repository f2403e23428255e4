#include "sync/CloudChangesBatch.h"

#include <QHash>
#include <QSet>

namespace brimwald {

namespace {

enum Which { kNew = 0, kUpdated = 1, kDeleted = 2 };

QSet<QString> toSet(const QStringList& list) { return QSet<QString>(list.cbegin(), list.cend()); }

// Asks the store once per identifier and question.
class CachedPresence {
 public:
  explicit CachedPresence(const NotePresence* store) : store_(store) {}

  bool isOpen() const { return store_ != nullptr; }

  bool noteExists(const QString& id) {
    if (!store_) {
      return false;
    }
    auto it = notes_.constFind(id);
    if (it == notes_.cend()) {
      it = notes_.insert(id, store_->noteExists(id));
    }
    return it.value();
  }

  bool contentExists(const QString& id) {
    if (!store_) {
      return false;
    }
    auto it = contents_.constFind(id);
    if (it == contents_.cend()) {
      it = contents_.insert(id, store_->contentExistsForNote(id));
    }
    return it.value();
  }

 private:
  const NotePresence* store_;
  QHash<QString, bool> notes_;
  QHash<QString, bool> contents_;
};

}  // namespace

QStringList* CloudChangesBatch::list(RecordType kind, int which) {
  switch (kind) {
    case RecordType::attachment: {
      QStringList* l[] = {&_newAttachmentNoteIdentifiers, &_updatedAttachmentNoteIdentifiers,
                          &_deletedAttachmentNoteIdentifiers};
      return l[which];
    }
    case RecordType::content: {
      QStringList* l[] = {&_newContentNoteIdentifiers, &_updatedContentNoteIdentifiers,
                          &_deletedContentNoteIdentifiers};
      return l[which];
    }
    case RecordType::folder: {
      QStringList* l[] = {&_newFolderIdentifiers, &_updatedFolderIdentifiers, &_deletedFolderIdentifiers};
      return l[which];
    }
    case RecordType::note: {
      QStringList* l[] = {&_newNoteIdentifiers, &_updatedNoteIdentifiers, &_deletedNoteIdentifiers};
      return l[which];
    }
    case RecordType::purse: {
      QStringList* l[] = {&_newPurseIdentifiers, &_updatedPurseIdentifiers, &_deletedPurseIdentifiers};
      return l[which];
    }
    case RecordType::tag: {
      QStringList* l[] = {&_newTagIdentifiers, &_updatedTagIdentifiers, &_deletedTagIdentifiers};
      return l[which];
    }
    case RecordType::tagAssignment: {
      QStringList* l[] = {&_newTagAssignmentNoteIdentifiers, &_updatedTagAssignmentNoteIdentifiers,
                          &_deletedTagAssignmentNoteIdentifiers};
      return l[which];
    }
    case RecordType::change:
    case RecordType::setting:
      break;
  }
  return nullptr;
}

void CloudChangesBatch::recordSaved(RecordType kind, bool isNew, const QString& value) {
  if (QStringList* target = list(kind, isNew ? kNew : kUpdated)) {
    target->append(value);
  }
}

void CloudChangesBatch::recordDeleted(RecordType kind, const QString& value) {
  if (QStringList* target = list(kind, kDeleted)) {
    target->append(value);
  }
}

qint64 CloudChangesBatch::count() const {
  const QStringList* all[] = {
      &_newAttachmentNoteIdentifiers,    &_updatedAttachmentNoteIdentifiers,    &_deletedAttachmentNoteIdentifiers,
      &_newContentNoteIdentifiers,       &_updatedContentNoteIdentifiers,       &_deletedContentNoteIdentifiers,
      &_newFolderIdentifiers,            &_updatedFolderIdentifiers,            &_deletedFolderIdentifiers,
      &_newNoteIdentifiers,              &_updatedNoteIdentifiers,              &_deletedNoteIdentifiers,
      &_newPurseIdentifiers,             &_updatedPurseIdentifiers,             &_deletedPurseIdentifiers,
      &_newTagIdentifiers,               &_updatedTagIdentifiers,               &_deletedTagIdentifiers,
      &_newTagAssignmentNoteIdentifiers, &_updatedTagAssignmentNoteIdentifiers, &_deletedTagAssignmentNoteIdentifiers,
  };
  qint64 total = 0;
  for (const QStringList* l : all) {
    total += l->size();
  }
  return total;
}

NotificationBatch CloudChangesBatch::notificationBatch(const NotePresence* store) const {
  NotificationBatch result;
  result.addedFolderIdentifiers = toSet(_newFolderIdentifiers);
  result.updatedFolderIdentifiers = toSet(_updatedFolderIdentifiers);
  result.deletedFolderIdentifiers = toSet(_deletedFolderIdentifiers);
  result.addedPurseIdentifiers = toSet(_newPurseIdentifiers);
  result.updatedPurseIdentifiers = toSet(_updatedPurseIdentifiers);
  result.deletedPurseIdentifiers = toSet(_deletedPurseIdentifiers);
  result.addedTagIdentifiers = toSet(_newTagIdentifiers);
  result.updatedTagIdentifiers = toSet(_updatedTagIdentifiers);
  result.deletedTagIdentifiers = toSet(_deletedTagIdentifiers);

  CachedPresence presence(store);
  const QSet<QString> newNotes = toSet(_newNoteIdentifiers);
  const QSet<QString> updatedNotes = toSet(_updatedNoteIdentifiers);
  const QSet<QString> deletedNotes = toSet(_deletedNoteIdentifiers);
  const QSet<QString> newContents = toSet(_newContentNoteIdentifiers);

  // Added: a new note whose content is here too, or a new content whose note is here.
  for (const QString& id : _newNoteIdentifiers) {
    if (newContents.contains(id) || presence.contentExists(id)) {
      result.addedNoteIdentifiers.insert(id);
    }
  }
  for (const QString& id : _newContentNoteIdentifiers) {
    if (!newNotes.contains(id) && presence.noteExists(id)) {
      result.addedNoteIdentifiers.insert(id);
    }
  }

  // Updated: the note itself, or what hangs on it.
  result.updatedNoteIdentifiers.unite(updatedNotes);
  result.updatedNoteIdentifiers.unite(toSet(_updatedAttachmentNoteIdentifiers));
  for (const QString& id : _deletedAttachmentNoteIdentifiers) {
    if (!newNotes.contains(id)) {
      result.updatedNoteIdentifiers.insert(id);
    }
  }
  for (const QString& id : _newAttachmentNoteIdentifiers) {
    if (!newNotes.contains(id) && presence.noteExists(id)) {
      result.updatedNoteIdentifiers.insert(id);
    }
  }
  for (const QStringList* l :
       {&_updatedContentNoteIdentifiers, &_newTagAssignmentNoteIdentifiers, &_updatedTagAssignmentNoteIdentifiers}) {
    for (const QString& id : *l) {
      if (!newNotes.contains(id) && !updatedNotes.contains(id) && presence.noteExists(id)) {
        result.updatedNoteIdentifiers.insert(id);
      }
    }
  }
  for (const QString& id : _deletedTagAssignmentNoteIdentifiers) {
    if (!newNotes.contains(id) && !updatedNotes.contains(id) && !deletedNotes.contains(id) &&
        presence.noteExists(id)) {
      result.updatedNoteIdentifiers.insert(id);
    }
  }

  // Deleted: the note row went, or its content went while the row stayed.
  for (const QString& id : _deletedNoteIdentifiers) {
    if (!presence.isOpen() || !presence.noteExists(id)) {
      result.deletedNoteIdentifiers.insert(id);
    }
  }
  for (const QString& id : _deletedContentNoteIdentifiers) {
    if (!deletedNotes.contains(id) && presence.noteExists(id)) {
      result.deletedNoteIdentifiers.insert(id);
    }
  }
  return result;
}

}  // namespace brimwald
