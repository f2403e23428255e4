// Paperclips and TagAssignmentLog: the edit state of a note's attachments and tags.
#include "store/Identifiers.h"
#include "store/Paperclips.h"
#include "store/TagAssignmentLog.h"

#include <algorithm>

namespace brimwald {

// Keeps pending edits as statuses on list entries, so a removal can stay recorded until a later
// call drops it. In both classes an edit changes the status of the first entry that matches, a
// second step turns new entries into existing ones, and a third erases those marked as removed.
// Readers skip the marked entries, except entryForTag, which returns them too. Nothing here writes
// to a store.
bool Paperclips::markDeleted(const QString& identifier) {
  for (auto& item : _items) {
    if (item.identifier == identifier) {
      item.status = PaperclipStatus::deleted;
      return true;
    }
  }
  return false;
}

int Paperclips::visibleCount() const {
  return int(std::count_if(_items.begin(), _items.end(),
                           [](const Paperclip& p) { return p.status != PaperclipStatus::deleted; }));
}

// The index counts non-deleted items, not places in _items: with existing, deleted, new, index 1
// gives the third item. An index at or past visibleCount() gives null.
const Paperclip* Paperclips::visibleItemAtIndex(qint64 index) const {
  if (index < 0) return nullptr;
  qint64 number = 0;
  for (const auto& item : _items) {
    if (item.status == PaperclipStatus::deleted) continue;
    if (number == index) return &item;
    ++number;
  }
  return nullptr;
}

Paperclip* Paperclips::visibleItemAtIndex(qint64 index) {
  // Casting const away is sound here because this overload runs on a non-const object.
  return const_cast<Paperclip*>(static_cast<const Paperclips*>(this)->visibleItemAtIndex(index));
}

void Paperclips::markNewAsExisting() {
  for (auto& item : _items) {
    if (item.status == PaperclipStatus::new_) item.status = PaperclipStatus::existing;
  }
}

void Paperclips::purgeDeleted() {
  std::erase_if(_items, [](const Paperclip& p) { return p.status == PaperclipStatus::deleted; });
}

void TagAssignmentLog::assignTag(const QString& tagIdentifier, const QString& noteIdentifier) {
  for (auto& entry : _entries) {
    if (entry.tagIdentifier != tagIdentifier) continue;
    // Taking a tag back restores the entry with its old identifier, and as alreadyAssigned, so a
    // later unassignTag marks it again instead of erasing it.
    if (entry.status == TagAssignmentStatus::unassigned) entry.status = TagAssignmentStatus::alreadyAssigned;
    // One entry per tag: when one is found, noteIdentifier is ignored.
    return;
  }
  _entries.push_back({newIdentifier(IdentifierPrefixes::tagAssignment), tagIdentifier, noteIdentifier,
                      TagAssignmentStatus::newlyAssigned});
}

void TagAssignmentLog::unassignTag(const QString& tagIdentifier) {
  for (auto it = _entries.begin(); it != _entries.end(); ++it) {
    if (it->tagIdentifier != tagIdentifier) continue;
    // Erasing invalidates the iterator, so the return below must come before the loop advances it.
    if (it->status == TagAssignmentStatus::newlyAssigned) _entries.erase(it);
    else if (it->status == TagAssignmentStatus::alreadyAssigned) it->status = TagAssignmentStatus::unassigned;
    return;
  }
}

int TagAssignmentLog::removeEntriesForTag(const QString& tagIdentifier) {
  return static_cast<int>(
      std::erase_if(_entries, [&](const TagAssignmentEntry& e) { return e.tagIdentifier == tagIdentifier; }));
}

// May return an unassigned entry, so check its status. Don't hold the pointer across calls that
// add or remove entries.
const TagAssignmentEntry* TagAssignmentLog::entryForTag(const QString& tagIdentifier) const {
  for (const auto& entry : _entries) {
    if (entry.tagIdentifier == tagIdentifier) return &entry;
  }
  return nullptr;
}

// From here on, unassignTag keeps these entries as unassigned rather than erasing them.
void TagAssignmentLog::markNewlyAssignedAsAlreadyAssigned() {
  for (auto& entry : _entries) {
    if (entry.status == TagAssignmentStatus::newlyAssigned) entry.status = TagAssignmentStatus::alreadyAssigned;
  }
}

// Assigning a removed tag again then creates an entry with a new identifier.
void TagAssignmentLog::removeUnassigned() {
  std::erase_if(_entries, [](const TagAssignmentEntry& e) { return e.status == TagAssignmentStatus::unassigned; });
}

bool TagAssignmentLog::hasAssignedTags() const {
  return std::any_of(_entries.begin(), _entries.end(),
                     [](const TagAssignmentEntry& e) { return e.status != TagAssignmentStatus::unassigned; });
}

QStringList TagAssignmentLog::assignedTagIdentifiers() const {
  QStringList tags;
  for (const auto& entry : _entries) {
    if (entry.status != TagAssignmentStatus::unassigned) tags << entry.tagIdentifier;
  }
  return tags;
}

}  // namespace brimwald
