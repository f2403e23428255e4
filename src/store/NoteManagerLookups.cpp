// NoteManager: lookups. None writes; each answers its empty value while no store is open.
#include "store/NoteManager.h"

#include <QSet>

namespace brimwald {

namespace {

using db::Predicate;

// Answers questions about stored records by running predicates, and in two places plain SQL, on
// the open connection. The methods returning StoreRead keep a failed read apart from a missing
// record, while the plain ones fold both into nullopt, zero or an empty list. The folder walks
// call the plain lookups one step at a time and track visited identifiers so that a cycle ends
// them. The two methods that return Results hand out a query object tied to the connection instead
// of a filled vector.
template <class T>
qint64 countWhere(const std::shared_ptr<db::Connection>& connection, const char* key, const QString& value) {
  if (!connection) return 0;
  return objects::count<T>(*connection, Predicate::equal(key, value)).orEmpty();
}

}  // namespace

std::vector<Folder> NoteManager::allFolders() { return allObjects<Folder>(); }
std::vector<Content> NoteManager::allContents() { return allObjects<Content>(); }
std::vector<Attachment> NoteManager::allAttachments() { return allObjects<Attachment>(); }

std::vector<Tag> NoteManager::allTags() {
  if (!_realm) return {};
  // The query does the sorting by name, so callers need not sort again; a failed read looks like a
  // store without tags.
  return objects::fetch<Tag>(*_realm, Predicate::all(), {{RealmTagKeys::name, true}}).orEmpty();
}

// Here and in the six lookups that follow, nullopt can also mean that the read failed. Code that
// would delete or recreate something because a record is absent needs a StoreRead instead.
std::optional<Attachment> NoteManager::attachmentWithIdentifier(const QString& identifier) {
  return lookUp<Attachment>(identifier).orNothing();
}
std::optional<Content> NoteManager::contentWithIdentifier(const QString& identifier) {
  return lookUp<Content>(identifier).orNothing();
}
std::optional<Folder> NoteManager::folderWithIdentifier(const QString& identifier) {
  return lookUp<Folder>(identifier).orNothing();
}
std::optional<Note> NoteManager::noteWithIdentifier(const QString& identifier) {
  return lookUp<Note>(identifier).orNothing();
}
std::optional<Purse> NoteManager::purseWithIdentifier(const QString& identifier) {
  return lookUp<Purse>(identifier).orNothing();
}
std::optional<Tag> NoteManager::tagWithIdentifier(const QString& identifier) {
  return lookUp<Tag>(identifier).orNothing();
}
std::optional<TagAssignment> NoteManager::tagAssignmentWithIdentifier(const QString& identifier) {
  return lookUp<TagAssignment>(identifier).orNothing();
}

// The record name alone decides which table is searched. nullopt has several causes: no store, a
// name of no known kind, a missing row, a row without metadata, or a kind that is not
// synchronised.
std::optional<QByteArray> NoteManager::cloudMetadataForRecordName(const QString& recordName) {
  if (!_realm) return std::nullopt;
  const auto kind = recordTypeForRecordName(recordName);
  if (!kind) return std::nullopt;
  // Generic because each lookup returns an optional of a different type; the rows need only share
  // the cloudMetadata field.
  auto metadata = [](const auto& row) -> std::optional<QByteArray> { return row ? row->cloudMetadata : std::nullopt; };
  switch (*kind) {
    case RecordType::attachment: return metadata(attachmentWithIdentifier(recordName));
    case RecordType::content: return metadata(contentWithIdentifier(recordName));
    case RecordType::folder: return metadata(folderWithIdentifier(recordName));
    case RecordType::note: return metadata(noteWithIdentifier(recordName));
    case RecordType::purse: return metadata(purseWithIdentifier(recordName));
    case RecordType::tag: return metadata(tagWithIdentifier(recordName));
    case RecordType::tagAssignment: return metadata(tagAssignmentWithIdentifier(recordName));
    case RecordType::change:
    case RecordType::setting: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Content> NoteManager::contentForNote(const QString& noteIdentifier) {
  return readContentForNote(noteIdentifier).orNothing();
}

// An empty list may hide a failed read; readAttachmentIdentifiersForNote tells the two apart.
QStringList NoteManager::attachmentIdentifiersForNote(const QString& noteIdentifier) {
  return readAttachmentIdentifiersForNote(noteIdentifier).orEmpty();
}

std::vector<TagAssignment> NoteManager::tagAssignmentsForNote(const QString& noteIdentifier) {
  return readTagAssignmentsForNote(noteIdentifier).orEmpty();
}

// Takes the first matching row and asks for no order, so with several contents for one note the
// choice between them is not fixed here.
StoreRead<Content> NoteManager::readContentForNote(const QString& noteIdentifier) {
  if (!_realm) return StoreRead<Content>::failed(QStringLiteral("no store is open"));
  return objects::first<Content>(*_realm, Predicate::equal(RealmContentKeys::noteIdentifier, noteIdentifier));
}

StoreRead<QStringList> NoteManager::readAttachmentIdentifiersForNote(const QString& noteIdentifier) {
  if (!_realm) return StoreRead<QStringList>::failed(QStringLiteral("no store is open"));
  const auto identifiers = objects::fetchStrings<Attachment>(
      *_realm, RealmAttachmentKeys::identifier, Predicate::equal(RealmAttachmentKeys::noteIdentifier, noteIdentifier));
  // Carries the status over to the other result type without its value, so a failure stays a
  // failure.
  if (!identifiers.isFound()) return identifiers.as<QStringList>();
  return QStringList(identifiers->begin(), identifiers->end());
}

StoreRead<QString> NoteManager::readNoteSummary(const QString& noteIdentifier) {
  if (!_realm) return StoreRead<QString>::failed(QStringLiteral("no store is open"));
  const auto summaries = objects::fetchStrings<Note>(*_realm, RealmNoteKeys::summary,
                                                     Predicate::equal(RealmNoteKeys::identifier, noteIdentifier));
  if (!summaries.isFound()) return summaries.as<QString>();
  // An empty result must be caught before front(), which is undefined on an empty vector.
  if (summaries->empty()) return StoreRead<QString>::notFound();
  return summaries->front();
}

StoreRead<std::vector<TagAssignment>> NoteManager::readTagAssignmentsForNote(const QString& noteIdentifier) {
  if (!_realm) return StoreRead<std::vector<TagAssignment>>::failed(QStringLiteral("no store is open"));
  return objects::fetch<TagAssignment>(*_realm,
                                       Predicate::equal(RealmTagAssignmentKeys::noteIdentifier, noteIdentifier));
}

// Direct children only; without a parent it gives the top-level folders.
std::vector<Folder> NoteManager::childFolders(const std::optional<Folder>& parent,
                                              const std::vector<db::SortDescriptor>& sortDescriptors) {
  if (!_realm) return {};
  // The top level needs its own predicate because in SQL a comparison with NULL by equality
  // matches no row.
  const Predicate where = parent ? Predicate::equal(RealmFolderKeys::parentIdentifier, parent->identifier)
                                 : Predicate::isNull(RealmFolderKeys::parentIdentifier);
  return objects::fetch<Folder>(*_realm, where, sortDescriptors).orEmpty();
}

// Appends to the list passed in and leaves out the starting folder. With B and C in A, and D in B,
// A gives B, D, C when childFolders returns B before C. Entries already in the list do not count
// as visited.
QStringList NoteManager::descendantFolderIdentifiers(const Folder& folder, QStringList list) {
  if (!_realm) return list;
  // Pre-order, iteratively: a stack of child lists still to visit. A folder seen before (a
  // cycle, which can arrive from the server) is neither listed again nor entered.
  QSet<QString> visited{folder.identifier};
  struct Level {
    std::vector<Folder> children;
    size_t next = 0;
  };
  std::vector<Level> stack;
  stack.push_back({childFolders(folder), 0});
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next >= level.children.size()) {
      // This destroys what level refers to, so the loop starts over at once.
      stack.pop_back();
      continue;
    }
    // The child is copied and next advanced before the push below, which may reallocate the stack
    // and leave level dangling. Do not use level after that push.
    const Folder child = level.children[level.next++];
    if (visited.contains(child.identifier)) continue;
    visited.insert(child.identifier);
    list.append(child.identifier);
    stack.push_back({childFolders(child), 0});
  }
  return list;
}

// Nearest first: for C in B in A the answer is B, A. The folder itself is not included.
QStringList NoteManager::ancestorFolderIdentifiers(const QString& folderIdentifier) {
  QStringList ancestors;
  if (!_realm) return ancestors;
  QSet<QString> visited{folderIdentifier};
  auto folder = folderWithIdentifier(folderIdentifier);
  while (folder && folder->parentIdentifier) {
    const QString parent = *folder->parentIdentifier;
    // Ends a cycle: if A and B are each other's parent, starting at A gives just B.
    if (visited.contains(parent)) break;
    visited.insert(parent);
    // Added before its row is looked up, so a parent whose row is missing is still listed, as the
    // last entry.
    ancestors.append(parent);
    folder = folderWithIdentifier(parent);
  }
  return ancestors;
}

// False for every identifier while no store is open, even that of the trash.
bool NoteManager::isTrashFolder(const QString& identifier) const {
  return _realm && identifier == QLatin1String(HardcodedFolderIdentifiers::trash);
}

// nullopt covers no store, no tags given and no matching note alike, so a returned Results had at
// least one note when it was counted.
std::optional<Results<Note>> NoteManager::notesWithAllTags(const QStringList& tagIdentifiers) {
  if (!_realm || tagIdentifiers.isEmpty()) return std::nullopt;
  // Assignments are grouped by note, and a note matches when its group covers every tag: for tags
  // a and b, a note carrying only a is left out.
  Results<Note> results(_realm, Predicate::inGroupsMatchingAll(
                                    RealmNoteKeys::identifier, schemaOf<TagAssignment>(),
                                    RealmTagAssignmentKeys::noteIdentifier, RealmTagAssignmentKeys::tagIdentifier,
                                    std::vector<QString>(tagIdentifiers.begin(), tagIdentifiers.end())));
  if (results.count() == 0) return std::nullopt;
  return results;
}

qint64 NoteManager::tagAssignmentCountForTag(const QString& tagIdentifier) {
  return countWhere<TagAssignment>(_realm, RealmTagAssignmentKeys::tagIdentifier, tagIdentifier);
}

// One grouped query instead of a count per tag: two assignments of t1 and one of t2 give t1 = 2
// and t2 = 1. A tag without assignments has no entry at all, so treat a missing key as zero.
QHash<QString, qint64> NoteManager::tagAssignmentCountsByTag() {
  QHash<QString, qint64> counts;
  if (!_realm) return counts;
  auto statement = _realm->prepare(
      "SELECT \"tagIdentifier\", count(*) FROM TagAssignment GROUP BY \"tagIdentifier\"");
  if (!statement.valid()) return counts;
  while (statement.step() == db::Statement::Step::row) counts.insert(statement.text(0), statement.int64(1));
  return counts;
}

qint64 NoteManager::favoriteNoteCount() {
  if (!_realm) return 0;
  auto statement = _realm->prepare("SELECT count(*) FROM Note WHERE \"favorite\" = 1");
  // A count without GROUP BY yields one row even for an empty table, so no row here means the
  // query failed.
  if (!statement.valid() || statement.step() != db::Statement::Step::row) return 0;
  return statement.int64(0);
}

// With a tag on notes 1, 2 and 3, asking about note 2 gives 2. Zero means no other note carries
// the tag, but is also the answer when the count fails.
qint64 NoteManager::tagAssignmentCountForTagOnOtherNotes(const QString& tagIdentifier,
                                                        const QString& noteIdentifier) {
  if (!_realm) return 0;
  return objects::count<TagAssignment>(*_realm, Predicate::equal(RealmTagAssignmentKeys::tagIdentifier, tagIdentifier) &&
                                                    Predicate::notEqual(RealmTagAssignmentKeys::noteIdentifier,
                                                                        noteIdentifier))
      .orEmpty();
}

// Counts notes filed directly in the folder, not those in its subfolders.
qint64 NoteManager::noteCountInFolder(const QString& folderIdentifier) {
  return countWhere<Note>(_realm, RealmNoteKeys::folderIdentifier, folderIdentifier);
}

// Unlike notesWithAllTags, a store without notes still gives a Results, an empty one; nullopt only
// means that no store is open.
std::optional<Results<Note>> NoteManager::allNotesResults() {
  if (!_realm) return std::nullopt;
  return Results<Note>(_realm, Predicate::all());
}

}  // namespace brimwald
