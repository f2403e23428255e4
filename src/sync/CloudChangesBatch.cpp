/*
 * Collects the identifiers of saved and deleted records, one list per record kind and event, and
 * turns them into sets of added, updated and deleted folders, purses, tags and notes. recordSaved
 * and recordDeleted choose a list through list() and append to it. Each list packs its values into
 * a single byte buffer, and the packed bytes double as comparison keys. notificationBatch reads
 * what has been recorded up to that call; for notes it weighs several lists against each other and
 * asks the store, if there is one, what the batch alone cannot tell.
 */
#include "sync/CloudChangesBatch.h"

#include <QHash>
#include <QSet>
#include <algorithm>
#include <cstring>

namespace brimwald {

namespace {

// The values index the arrays in list(), so their order must match the new, updated, deleted order
// there.
enum Which { kNew = 0, kUpdated = 1, kDeleted = 2 };

// How a value's characters are stored.
constexpr char kOneBytePerCharacter = 'L';
// The marker is the first byte of a stored value. "ab" takes three bytes, 'L' and two characters;
// a two-character value with one character above 0xFF takes five.
constexpr char kUtf16 = 'U';

// Latin-1 covers 0x00 to 0xFF, so toLatin1 loses nothing when this holds. It also holds for an
// empty value, which is then stored as the marker alone.
bool fitsOneByte(const QString& value) {
  return std::all_of(value.cbegin(), value.cend(), [](QChar c) { return c.unicode() < 0x100; });
}

// Duplicates in the list collapse here.
QSet<QString> toSet(const IdentifierList& list) {
  QSet<QString> set;
  set.reserve(list.size());
  for (qsizetype i = 0; i < list.size(); ++i) set.insert(list.at(i));
  return set;
}

// The distinct values of a list, for membership tests without a string object per value.
class Membership {
 public:
  // Sorting is needed by the binary search in contains. Comparing bytes is enough because equal
  // strings get the same stored form.
  explicit Membership(const IdentifierList& list) {
    values_.reserve(size_t(list.size()));
    for (qsizetype i = 0; i < list.size(); ++i) values_.push_back(list.encodedAt(i));
    std::sort(values_.begin(), values_.end());
    values_.erase(std::unique(values_.begin(), values_.end()), values_.end());
  }
  bool contains(std::string_view encoded) const { return std::binary_search(values_.begin(), values_.end(), encoded); }

 private:
  // These views point into the list's own buffer, so the list must outlive this object and must
  // not be appended to meanwhile.
  std::vector<std::string_view> values_;
};

// Asks the store once per identifier and question.
class CachedPresence {
 public:
  explicit CachedPresence(const NotePresence* store) : store_(store) {}

  bool isOpen() const { return store_ != nullptr; }

  // Without a store the answer is false, which here means "not known to exist". Callers for whom
  // that differs from "gone" must ask isOpen first.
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

// ---- IdentifierList

QByteArray IdentifierList::encoded(const QString& value) {
  // The choice of form depends on the value alone. Storing a one-byte value as UTF-16 would break
  // the key comparisons in notificationBatch.
  QByteArray out;
  if (fitsOneByte(value)) {
    out.reserve(value.size() + 1);
    out.append(kOneBytePerCharacter);
    out.append(value.toLatin1());
  } else {
    out.reserve(value.size() * 2 + 1);
    out.append(kUtf16);
    out.append(reinterpret_cast<const char*>(value.utf16()), value.size() * 2);
  }
  return out;
}

void IdentifierList::append(const QString& value) {
  text_.append(encoded(value));
  // Records where the value ends, which is also where the next one begins.
  ends_.push_back(quint32(text_.size()));
}

// After appending "ab" and "c" the buffer holds "LabLc" and the ends are 3 and 5, so index 1 gives
// begin 3 and length 2. The index must be in range, and the view lasts until the buffer changes.
std::string_view IdentifierList::encodedAt(qsizetype index) const {
  const quint32 begin = index == 0 ? 0 : ends_[size_t(index - 1)];
  return std::string_view(text_.constData() + begin, ends_[size_t(index)] - begin);
}

QString IdentifierList::at(qsizetype index) const {
  const std::string_view stored = encodedAt(index);
  const std::string_view characters = stored.substr(1);
  if (stored.front() == kOneBytePerCharacter) return QString::fromLatin1(characters.data(), qsizetype(characters.size()));
  QString value(qsizetype(characters.size() / 2), Qt::Uninitialized);
  // Copied bytewise because the characters follow a one-byte marker and may not be aligned for
  // 16-bit reads.
  std::memcpy(value.data(), characters.data(), characters.size());
  return value;
}

QStringList IdentifierList::toList() const {
  QStringList out;
  out.reserve(size());
  for (qsizetype i = 0; i < size(); ++i) out.append(at(i));
  return out;
}

// ---- CloudChangesBatch

IdentifierList* CloudChangesBatch::list(RecordType kind, int which) {
  switch (kind) {
    case RecordType::attachment: {
      IdentifierList* l[] = {&_newAttachmentNoteIdentifiers, &_updatedAttachmentNoteIdentifiers,
                          &_deletedAttachmentNoteIdentifiers};
      return l[which];
    }
    case RecordType::content: {
      IdentifierList* l[] = {&_newContentNoteIdentifiers, &_updatedContentNoteIdentifiers,
                          &_deletedContentNoteIdentifiers};
      return l[which];
    }
    case RecordType::folder: {
      IdentifierList* l[] = {&_newFolderIdentifiers, &_updatedFolderIdentifiers, &_deletedFolderIdentifiers};
      return l[which];
    }
    case RecordType::note: {
      IdentifierList* l[] = {&_newNoteIdentifiers, &_updatedNoteIdentifiers, &_deletedNoteIdentifiers};
      return l[which];
    }
    case RecordType::purse: {
      IdentifierList* l[] = {&_newPurseIdentifiers, &_updatedPurseIdentifiers, &_deletedPurseIdentifiers};
      return l[which];
    }
    case RecordType::tag: {
      IdentifierList* l[] = {&_newTagIdentifiers, &_updatedTagIdentifiers, &_deletedTagIdentifiers};
      return l[which];
    }
    case RecordType::tagAssignment: {
      IdentifierList* l[] = {&_newTagAssignmentNoteIdentifiers, &_updatedTagAssignmentNoteIdentifiers,
                          &_deletedTagAssignmentNoteIdentifiers};
      return l[which];
    }
    case RecordType::change:
    case RecordType::setting:
      break;
  }
  // Changes and settings have no list; recordSaved and recordDeleted ignore them on this null.
  return nullptr;
}

// The copy is kept per list address and rebuilt on each call, so a reference from an earlier call
// for the same list shows the new contents.
const QStringList& CloudChangesBatch::copied(const IdentifierList& list) const {
  QStringList& copy = _copies.lists[&list];
  copy = list.toList();
  return copy;
}

void CloudChangesBatch::recordSaved(RecordType kind, bool isNew, const QString& value) {
  if (IdentifierList* target = list(kind, isNew ? kNew : kUpdated)) {
    target->append(value);
  }
}

void CloudChangesBatch::recordDeleted(RecordType kind, const QString& value) {
  if (IdentifierList* target = list(kind, kDeleted)) {
    target->append(value);
  }
}

// Counts entries, not distinct identifiers: a value recorded twice adds two.
qint64 CloudChangesBatch::count() const {
  const IdentifierList* all[] = {
      &_newAttachmentNoteIdentifiers,    &_updatedAttachmentNoteIdentifiers,    &_deletedAttachmentNoteIdentifiers,
      &_newContentNoteIdentifiers,       &_updatedContentNoteIdentifiers,       &_deletedContentNoteIdentifiers,
      &_newFolderIdentifiers,            &_updatedFolderIdentifiers,            &_deletedFolderIdentifiers,
      &_newNoteIdentifiers,              &_updatedNoteIdentifiers,              &_deletedNoteIdentifiers,
      &_newPurseIdentifiers,             &_updatedPurseIdentifiers,             &_deletedPurseIdentifiers,
      &_newTagIdentifiers,               &_updatedTagIdentifiers,               &_deletedTagIdentifiers,
      &_newTagAssignmentNoteIdentifiers, &_updatedTagAssignmentNoteIdentifiers, &_deletedTagAssignmentNoteIdentifiers,
  };
  qint64 total = 0;
  for (const IdentifierList* l : all) {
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
  const Membership newNotes(_newNoteIdentifiers);
  const Membership updatedNotes(_updatedNoteIdentifiers);
  const Membership deletedNotes(_deletedNoteIdentifiers);
  const Membership newContents(_newContentNoteIdentifiers);
  // Calls visit(identifier, its stored form) for every value of the list, in order.
  auto forEach = [](const IdentifierList& list, auto&& visit) {
    for (qsizetype i = 0; i < list.size(); ++i) visit(list.at(i), list.encodedAt(i));
  };

  // Added: a new note whose content is here too, or a new content whose note is here.
  forEach(_newNoteIdentifiers, [&](const QString& id, std::string_view key) {
    // The batch is checked first, which spares a store query when the content arrived together
    // with its note.
    if (newContents.contains(key) || presence.contentExists(id)) {
      result.addedNoteIdentifiers.insert(id);
    }
  });
  forEach(_newContentNoteIdentifiers, [&](const QString& id, std::string_view key) {
    // Notes that are new in this batch were settled by the loop above.
    if (!newNotes.contains(key) && presence.noteExists(id)) {
      result.addedNoteIdentifiers.insert(id);
    }
  });

  // Updated: the note itself, or what hangs on it.
  result.updatedNoteIdentifiers.unite(toSet(_updatedNoteIdentifiers));
  result.updatedNoteIdentifiers.unite(toSet(_updatedAttachmentNoteIdentifiers));
  forEach(_deletedAttachmentNoteIdentifiers, [&](const QString& id, std::string_view key) {
    if (!newNotes.contains(key)) {
      result.updatedNoteIdentifiers.insert(id);
    }
  });
  forEach(_newAttachmentNoteIdentifiers, [&](const QString& id, std::string_view key) {
    // An attachment may arrive before its note; until the store has the note there is nothing to
    // report as updated.
    if (!newNotes.contains(key) && presence.noteExists(id)) {
      result.updatedNoteIdentifiers.insert(id);
    }
  });
  for (const IdentifierList* l :
       {&_updatedContentNoteIdentifiers, &_newTagAssignmentNoteIdentifiers, &_updatedTagAssignmentNoteIdentifiers}) {
    forEach(*l, [&](const QString& id, std::string_view key) {
      // Notes in the updated list are already in the result, so skipping them saves a store query.
      if (!newNotes.contains(key) && !updatedNotes.contains(key) && presence.noteExists(id)) {
        result.updatedNoteIdentifiers.insert(id);
      }
    });
  }
  forEach(_deletedTagAssignmentNoteIdentifiers, [&](const QString& id, std::string_view key) {
    // A tag assignment that went together with its note must not report that note as updated.
    if (!newNotes.contains(key) && !updatedNotes.contains(key) && !deletedNotes.contains(key) &&
        presence.noteExists(id)) {
      result.updatedNoteIdentifiers.insert(id);
    }
  });

  // Deleted: the note row went, or its content went while the row stayed.
  forEach(_deletedNoteIdentifiers, [&](const QString& id, std::string_view) {
    // A note that the store still has, for example one deleted and then saved again, is not
    // reported. Without a store the recorded deletion is taken as it stands.
    if (!presence.isOpen() || !presence.noteExists(id)) {
      result.deletedNoteIdentifiers.insert(id);
    }
  });
  forEach(_deletedContentNoteIdentifiers, [&](const QString& id, std::string_view key) {
    // Needs a store that confirms the row; without one, a deleted content alone reports nothing.
    if (!deletedNotes.contains(key) && presence.noteExists(id)) {
      result.deletedNoteIdentifiers.insert(id);
    }
  });
  return result;
}

}  // namespace brimwald
