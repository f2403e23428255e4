// NoteManager: conflict copies. When the sync engine takes the server's version of a note (or
// the server's deletion of it) over an edit made on this installation, the local text is kept
// as a new note beside the original. The copy is an ordinary note with ordinary rows: every
// installation, of this version or an older one, syncs and shows it like any other.
#include "store/NoteManager.h"

namespace brimwald {

namespace {

constexpr QLatin1String kConflictCopySuffix(" (conflict copy)");
// The list's title of a note without text.
constexpr QLatin1String kUntitled("New Note");

}  // namespace

QString NoteManager::conflictCopySummary(const QString& summary) {
  // The list shows a note's first summary line as its title.
  const qsizetype lineEnd = summary.indexOf(QLatin1Char('\n'));
  const QString title = lineEnd < 0 ? summary : summary.left(lineEnd);
  const QString rest = lineEnd < 0 ? QString() : summary.mid(lineEnd);
  return (title.trimmed().isEmpty() ? QString(kUntitled) : title) + kConflictCopySuffix + rest;
}

std::optional<NoteManager::LocalNoteText> NoteManager::localNoteText(const QString& noteIdentifier) {
  if (!_realm) return std::nullopt;
  const std::optional<Note> note = noteWithIdentifier(noteIdentifier);
  if (!note) return std::nullopt;
  LocalNoteText local;
  local.note = *note;
  if (const std::optional<Content> content = contentForNote(noteIdentifier)) {
    // A body that cannot be read is never taken for an empty one.
    std::optional<QByteArray> body = readContentFile(content->identifier);
    if (!body) return std::nullopt;
    local.contentIdentifier = content->identifier;
    local.body = std::move(*body);
  }
  local.attachmentIdentifiers = attachmentIdentifiersForNote(noteIdentifier);
  for (const TagAssignment& assignment : tagAssignmentsForNote(noteIdentifier))
    if (!local.tagIdentifiers.contains(assignment.tagIdentifier)) local.tagIdentifiers.append(assignment.tagIdentifier);
  return local;
}

std::optional<QString> NoteManager::addConflictCopy(const LocalNoteText& local) {
  if (!_realm) return std::nullopt;
  db::Connection& connection = *_realm;
  const QString noteIdentifier = newIdentifier(IdentifierPrefixes::note);

  if (local.contentIdentifier) {
    Content content(newIdentifier(IdentifierPrefixes::content), noteIdentifier);
    if (!objects::insert(connection, content) || !writeContentFile(local.body, content.identifier, false) ||
        !recordChange(content.identifier, ChangeRecordType::content, ChangeType::added)) {
      return std::nullopt;
    }
  }

  for (const QString& attachmentIdentifier : local.attachmentIdentifiers) {
    const std::optional<Attachment> row = attachmentWithIdentifier(attachmentIdentifier);
    const std::optional<QByteArray> blob = attachmentData(attachmentIdentifier);
    if (!row || !blob) return std::nullopt;
    // Thumbnails are made again from the file when they are missing; the file itself is not.
    const QByteArray thumb = thumbnailDataForAttachment(attachmentIdentifier).value_or(QByteArray());
    const QByteArray large = thumbnailLargeDataForAttachment(attachmentIdentifier).value_or(thumb);
    Attachment copy(newIdentifier(IdentifierPrefixes::attachment), noteIdentifier, row->filename, row->type);
    if (!writeAttachmentFiles(*blob, thumb, large, copy.identifier, false) || !objects::insert(connection, copy) ||
        !recordChange(copy.identifier, ChangeRecordType::attachment, ChangeType::added)) {
      return std::nullopt;
    }
  }

  for (const QString& tagIdentifier : local.tagIdentifiers) {
    if (!tagWithIdentifier(tagIdentifier)) continue;  // the tag itself was deleted meanwhile
    TagAssignment copy(newIdentifier(IdentifierPrefixes::tagAssignment), tagIdentifier, noteIdentifier);
    if (!objects::insert(connection, copy) ||
        !recordChange(copy.identifier, ChangeRecordType::tagAssignment, ChangeType::added)) {
      return std::nullopt;
    }
  }

  Note copy = Note::copyFromNote(local.note, noteIdentifier);
  copy.summary = conflictCopySummary(local.note.summary);
  if (!folderWithIdentifier(copy.folderIdentifier))
    copy.folderIdentifier = QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);
  if (!objects::insert(connection, copy) || !recordChange(noteIdentifier, ChangeRecordType::note, ChangeType::added))
    return std::nullopt;
  return noteIdentifier;
}

}  // namespace brimwald
