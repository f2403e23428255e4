// NoteManager: the note kinds of a save request (copy, move, move folder contents, empty
// Trash, add and update a note package). They run inside the request's write: rows, files
// and upload-queue entries all take effect with its commit or not at all.
#include "store/NoteManager.h"

#include "foundation/Progress.h"

namespace brimwald {

namespace {

using db::Predicate;

Predicate byIdentifier(const QString& identifier) { return Predicate::equal(QStringLiteral("identifier"), identifier); }

// The progress of a bulk kind: set after every kSaveProgressStride notes and at the end.
class BulkProgress {
 public:
  explicit BulkProgress(qint64 total) : total_(total), progress_(Progress::make(total)) {}
  void step() {
    if (++done_ % kSaveProgressStride == 0) progress_->setCompletedUnitCount(done_);
  }
  void finish() { progress_->setCompletedUnitCount(total_); }

 private:
  qint64 total_;
  qint64 done_ = 0;
  std::shared_ptr<Progress> progress_;
};

std::vector<QString> toVector(const QStringList& list) { return std::vector<QString>(list.begin(), list.end()); }

// A note's title as the list shows it: the summary's first line ("" without one).
QString firstLineOf(const QString& summary) { return summary.section(QLatin1Char('\n'), 0, 0).trimmed(); }

}  // namespace

bool NoteManager::copyNotes(const QStringList& noteIdentifiers, const QString& destinationFolder, QStringList& copies,
                            std::optional<UnreadableNotePart>& unreadable) {
  if (!_realm) return false;
  db::Connection& connection = *_realm;
  const auto notes = objects::fetch<Note>(connection, Predicate::in(RealmNoteKeys::identifier, toVector(noteIdentifiers)));
  if (!notes.isFound()) return false;
  // A copy never goes without a part of its note: a body, an attachment or a tag that cannot be
  // read refuses the whole copy, saying which.
  const auto refuse = [&](const Note& source, const QString& attachmentFilename) {
    unreadable = UnreadableNotePart{firstLineOf(source.summary), attachmentFilename};
    return false;
  };
  BulkProgress progress(qint64(notes->size()));
  for (const Note& source : *notes) {
    if (source.folderIdentifier == destinationFolder) continue;
    const QString noteIdentifier = newIdentifier(IdentifierPrefixes::note);

    // The body: a file of its own for the copy.
    const StoreRead<Content> content = readContentForNote(source.identifier);
    if (content.isFailed()) return refuse(source, {});
    // A note with text and no body row has a body that is not here yet (it has not come from
    // the server): copied now, the copy would hold the title alone, for good.
    if (content.isNotFound() && !source.searchable.isEmpty()) return refuse(source, {});
    // A body whose file is gone is not there to copy; one that is there is never left out.
    const StoreRead<QByteArray> body =
        content.isFound() ? readContentBlob(content->identifier) : StoreRead<QByteArray>::notFound();
    if (body.isFailed()) return refuse(source, {});
    if (body.isFound()) {
      Content copy(newIdentifier(IdentifierPrefixes::content), noteIdentifier);
      if (!objects::insert(connection, copy) || !writeContentFile(*body, copy.identifier, false) ||
          !recordChange(copy.identifier, ChangeRecordType::content, ChangeType::added)) {
        return false;
      }
    }

    // Attachments, each re-sealed under a new identifier. One whose file is gone is not there
    // to copy; one whose file cannot be read refuses the copy. A missing thumbnail is left
    // empty, as the conflict copy leaves it.
    const StoreRead<QStringList> attachments = readAttachmentIdentifiersForNote(source.identifier);
    if (attachments.isFailed()) return refuse(source, {});
    for (const QString& attachmentIdentifier : *attachments) {
      const StoreRead<Attachment> row = lookUp<Attachment>(attachmentIdentifier);
      if (row.isFailed()) return refuse(source, {});
      if (row.isNotFound()) continue;
      const StoreRead<QByteArray> blob = readAttachmentBlob(attachmentIdentifier);
      if (blob.isFailed()) return refuse(source, row->filename);
      if (blob.isNotFound()) continue;
      const QByteArray thumb = thumbnailDataForAttachment(attachmentIdentifier).value_or(QByteArray());
      const QByteArray large = thumbnailLargeDataForAttachment(attachmentIdentifier).value_or(thumb);
      Attachment copy(newIdentifier(IdentifierPrefixes::attachment), noteIdentifier, row->filename, row->type);
      if (!writeAttachmentFiles(*blob, thumb, large, copy.identifier, false) || !objects::insert(connection, copy) ||
          !recordChange(copy.identifier, ChangeRecordType::attachment, ChangeType::added)) {
        return false;
      }
    }

    const StoreRead<std::vector<TagAssignment>> assignments = readTagAssignmentsForNote(source.identifier);
    if (assignments.isFailed()) return refuse(source, {});
    for (const TagAssignment& assignment : *assignments) {
      TagAssignment copy(newIdentifier(IdentifierPrefixes::tagAssignment), assignment.tagIdentifier, noteIdentifier);
      if (!objects::insert(connection, copy) ||
          !recordChange(copy.identifier, ChangeRecordType::tagAssignment, ChangeType::added)) {
        return false;
      }
    }

    Note copy = Note::copyFromNote(source, noteIdentifier);
    copy.folderIdentifier = destinationFolder;
    if (!objects::insert(connection, copy) || !recordChange(noteIdentifier, ChangeRecordType::note, ChangeType::added)) {
      return false;
    }
    copies << noteIdentifier;
    progress.step();
  }
  progress.finish();
  return true;
}

bool NoteManager::moveNotes(const QStringList& noteIdentifiers, const QString& destinationFolder) {
  if (!_realm) return false;
  db::Connection& connection = *_realm;
  const Predicate notes = Predicate::in(RealmNoteKeys::identifier, toVector(noteIdentifiers));
  const auto found = objects::fetchStrings<Note>(connection, RealmNoteKeys::identifier, notes);
  if (!found.isFound()) return false;
  BulkProgress progress(qint64(found->size()));
  if (!objects::setFields<Note>(connection, notes, {{RealmNoteKeys::folderIdentifier, destinationFolder}})) return false;
  for (const QString& identifier : *found) {
    if (!recordChange(identifier, ChangeRecordType::note, ChangeType::updated)) return false;
    progress.step();
  }
  progress.finish();
  return true;
}

bool NoteManager::moveFolderContents(const QString& sourceFolder, const QString& destinationFolder, QStringList& moved) {
  if (!_realm) return false;
  db::Connection& connection = *_realm;
  const Predicate inSource = Predicate::equal(RealmNoteKeys::folderIdentifier, sourceFolder);
  const auto found = objects::fetchStrings<Note>(connection, RealmNoteKeys::identifier, inSource);
  if (!found.isFound()) return false;
  BulkProgress progress(qint64(found->size()) + 1);
  if (!objects::setFields<Note>(connection, Predicate::in(RealmNoteKeys::identifier, *found),
                                {{RealmNoteKeys::folderIdentifier, destinationFolder}})) {
    return false;
  }
  for (const QString& identifier : *found) {
    moved << identifier;
    if (!recordChange(identifier, ChangeRecordType::note, ChangeType::updated)) return false;
    progress.step();
  }
  progress.finish();
  return true;
}

bool NoteManager::emptyTrash(QStringList& deleted) {
  if (!_realm) return false;
  db::Connection& connection = *_realm;
  const auto found = objects::fetchStrings<Note>(
      connection, RealmNoteKeys::identifier,
      Predicate::equal(RealmNoteKeys::folderIdentifier, HardcodedFolderIdentifiers::trash));
  if (!found.isFound()) return false;
  BulkProgress progress(qint64(found->size()) + 1);
  for (const QString& noteIdentifier : *found) {
    // A note the server holds is remembered with its version and parts until its deletion
    // has gone up: another installation may change it meanwhile.
    const StoreRead<Note> row = objects::first<Note>(connection, byIdentifier(noteIdentifier));
    if (!row.isFound()) return false;
    DeletedNoteVersion version;
    // Every content row of the note, each with its own file.
    const auto contents = objects::fetchStrings<Content>(
        connection, RealmContentKeys::identifier, Predicate::equal(RealmContentKeys::noteIdentifier, noteIdentifier));
    if (!contents.isFound()) return false;
    for (const QString& content : *contents) version.parts.append(content);
    for (const QString& content : *contents) {
      deleteContentFileOfContent(content);
      if (!objects::remove<Content>(connection, byIdentifier(content)) ||
          !recordChange(content, ChangeRecordType::content, ChangeType::deleted)) {
        return false;
      }
    }
    // A list that cannot be read is not an empty one: the note is not removed without them.
    const StoreRead<QStringList> attachments = readAttachmentIdentifiersForNote(noteIdentifier);
    const StoreRead<std::vector<TagAssignment>> assignments = readTagAssignmentsForNote(noteIdentifier);
    if (!attachments.isFound() || !assignments.isFound()) return false;
    version.parts.append(*attachments);
    for (const TagAssignment& assignment : *assignments) version.parts.append(assignment.identifier);
    for (const QString& attachment : *attachments) {
      deleteAttachmentFiles(attachment);
      const auto removed = objects::remove<Attachment>(connection, byIdentifier(attachment));
      if (!removed) return false;
      if (*removed > 0 && !recordChange(attachment, ChangeRecordType::attachment, ChangeType::deleted)) return false;
    }
    for (const TagAssignment& assignment : *assignments) {
      if (!objects::remove<TagAssignment>(connection, byIdentifier(assignment.identifier)) ||
          !recordChange(assignment.identifier, ChangeRecordType::tagAssignment, ChangeType::deleted)) {
        return false;
      }
    }
    deleted << noteIdentifier;
    // A welcome note never synced here is the one every installation makes: any version the
    // server holds of it is another installation's edit, which its deletion must not take.
    if (row->cloudMetadata || isHardcodedNoteIdentifier(noteIdentifier)) {
      version.cloudMetadata = row->cloudMetadata.value_or(QByteArray());
      if (!rememberDeletedNoteVersion(connection, noteIdentifier, version)) return false;
    }
    if (!objects::remove<Note>(connection, byIdentifier(noteIdentifier)) ||
        !recordChange(noteIdentifier, ChangeRecordType::note, ChangeType::deleted)) {
      return false;
    }
    progress.step();
  }
  progress.finish();
  return true;
}

namespace {

bool packageIsComplete(const NotePackage& package, bool needsContentIdentifier) {
  return package.note && package.contentData && package.paperclips && package.tagAssignmentLog &&
         (!needsContentIdentifier || package.contentIdentifier);
}

// A paperclip that a save stores: not deleted, with its bytes (in memory or in its source
// file) and both thumbnails.
bool isStorable(const Paperclip& paperclip) {
  return paperclip.hasBytes() && paperclip.thumbnailData && paperclip.thumbnailLargeData;
}

}  // namespace

bool NoteManager::addNotePackage(const NotePackage& package) {
  if (!_realm || !packageIsComplete(package, false)) return false;
  db::Connection& connection = *_realm;
  const Note& note = *package.note;
  if (!isSafeIdentifier(RecordType::note, note.identifier)) return false;

  const bool fixedContent = package.contentIdentifier && isHardcodedContentIdentifier(*package.contentIdentifier);
  const QString contentIdentifier =
      fixedContent ? *package.contentIdentifier : newIdentifier(IdentifierPrefixes::content);
  Content content(contentIdentifier, note.identifier);
  if (!objects::insert(connection, content) || !writeContentFile(*package.contentData, contentIdentifier, false)) {
    return false;
  }
  if (fixedContent) {
    if (!recordChange(contentIdentifier, ChangeRecordType::content, ChangeType::added)) return false;
  } else {
    // An identifier made just now: no queue row names it yet, so none is looked for.
    Change queued(contentIdentifier, ChangeRecordType::content, ChangeType::added, false);
    if (!objects::insert(connection, queued)) return false;
  }

  for (const Paperclip& paperclip : package.paperclips->_items) {
    if (paperclip.status == PaperclipStatus::deleted || !isStorable(paperclip)) continue;
    Attachment attachment(paperclip.identifier, note.identifier, paperclip.filename, paperclip.type);
    if (!writePaperclipFiles(paperclip) || !objects::insert(connection, attachment) ||
        !recordChange(paperclip.identifier, ChangeRecordType::attachment, ChangeType::added)) {
      return false;
    }
  }

  for (const TagAssignmentEntry& entry : package.tagAssignmentLog->_entries) {
    if (entry.status == TagAssignmentStatus::unassigned) continue;
    if (!isSafeIdentifier(RecordType::tagAssignment, entry.identifier)) return false;
    // The row belongs to the note being saved, whatever the entry was stamped with (a new
    // note's log is filled before the note has its identifier).
    TagAssignment assignment(entry.identifier, entry.tagIdentifier, note.identifier);
    if (!objects::insert(connection, assignment) ||
        !recordChange(entry.identifier, ChangeRecordType::tagAssignment, ChangeType::added)) {
      return false;
    }
  }

  Note row = note;
  row.rowId = 0;
  return objects::insert(connection, row) && recordChange(note.identifier, ChangeRecordType::note, ChangeType::added);
}

bool NoteManager::updateNotePackage(const NotePackage& package) {
  if (!_realm || !packageIsComplete(package, true)) return false;
  db::Connection& connection = *_realm;
  const Note& note = *package.note;
  const QString& contentIdentifier = *package.contentIdentifier;
  if (!isSafeIdentifier(RecordType::note, note.identifier)) return false;

  // The body. A note that has lost its content row (a copy made without a body) gets one, so
  // that the body written now can be found again; another note's content is never written.
  const StoreRead<Content> content = lookUp<Content>(contentIdentifier);
  if (content.isFailed()) return false;
  if (content.isFound() && content->noteIdentifier != note.identifier) return false;
  if (!writeContentFile(*package.contentData, contentIdentifier, false)) return false;
  if (content.isFound()) {
    if (!recordChange(contentIdentifier, ChangeRecordType::content, ChangeType::updated)) return false;
  } else {
    Content row(contentIdentifier, note.identifier);
    if (!objects::insert(connection, row) ||
        !recordChange(contentIdentifier, ChangeRecordType::content, ChangeType::added)) {
      return false;
    }
  }

  for (const Paperclip& paperclip : package.paperclips->_items) {
    switch (paperclip.status) {
      case PaperclipStatus::existing: break;
      case PaperclipStatus::deleted: {
        if (!isSafeIdentifier(RecordType::attachment, paperclip.identifier)) return false;
        deleteAttachmentFiles(paperclip.identifier);
        const auto removed = objects::remove<Attachment>(connection, byIdentifier(paperclip.identifier));
        if (!removed) return false;
        if (*removed > 0 && !recordChange(paperclip.identifier, ChangeRecordType::attachment, ChangeType::deleted)) {
          return false;
        }
        break;
      }
      case PaperclipStatus::new_: {
        if (!isStorable(paperclip)) break;
        Attachment attachment(paperclip.identifier, note.identifier, paperclip.filename, paperclip.type);
        if (!writePaperclipFiles(paperclip) || !objects::addOrUpdate(connection, attachment) ||
            !recordChange(paperclip.identifier, ChangeRecordType::attachment, ChangeType::added)) {
          return false;
        }
        break;
      }
    }
  }

  for (const TagAssignmentEntry& entry : package.tagAssignmentLog->_entries) {
    switch (entry.status) {
      case TagAssignmentStatus::alreadyAssigned: break;
      case TagAssignmentStatus::unassigned: {
        const auto removed = objects::remove<TagAssignment>(connection, byIdentifier(entry.identifier));
        if (!removed) return false;
        if (*removed > 0 &&
            !recordChange(entry.identifier, ChangeRecordType::tagAssignment, ChangeType::deleted)) {
          return false;
        }
        break;
      }
      case TagAssignmentStatus::newlyAssigned: {
        if (!isSafeIdentifier(RecordType::tagAssignment, entry.identifier)) return false;
        TagAssignment assignment(entry.identifier, entry.tagIdentifier, note.identifier);  // see addNotePackage
        if (!objects::addOrUpdate(connection, assignment) ||
            !recordChange(entry.identifier, ChangeRecordType::tagAssignment, ChangeType::added)) {
          return false;
        }
        break;
      }
    }
  }

  // Every field takes the package's value, except the record metadata: that belongs to the
  // sync engine, and an editor's copy may be older than the last push.
  Note row = note;
  row.rowId = 0;
  const auto stored = objects::first<Note>(connection, byIdentifier(note.identifier));
  row.cloudMetadata = stored.isFound() ? stored->cloudMetadata : std::nullopt;
  return objects::addOrUpdate(connection, row) &&
         recordChange(note.identifier, ChangeRecordType::note, ChangeType::updated);
}

}  // namespace brimwald
