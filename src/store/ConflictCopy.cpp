// NoteManager: conflict copies. When the sync engine takes the server's version of a note (or
// the server's deletion of it) over an edit made on this installation, the local text is kept
// as a new note beside the original. The copy is an ordinary note with ordinary rows: every
// installation, of this version or an older one, syncs and shows it like any other.
#include "store/NoteManager.h"

namespace brimwald {

namespace {

constexpr QLatin1String kConflictCopySuffix(NoteManager::kConflictCopySuffix);
// The list's title of a note without text.
constexpr QLatin1String kUntitled("New Note");

}  // namespace

QString NoteManager::withConflictCopySuffix(const QString& text) {
  // The title is the text's first line that holds more than white space: the list shows it, and
  // the searchable text leads with it. The suffix goes at its end, so that both see it.
  for (qsizetype lineStart = 0; lineStart < text.size();) {
    qsizetype lineEnd = text.indexOf(QLatin1Char('\n'), lineStart);
    if (lineEnd < 0) lineEnd = text.size();
    const QStringView line = QStringView(text).mid(lineStart, lineEnd - lineStart);
    if (!line.trimmed().isEmpty()) {
      qsizetype end = lineEnd;
      while (end > lineStart && text.at(end - 1).isSpace()) --end;
      return text.left(end) + kConflictCopySuffix + text.mid(end);
    }
    lineStart = lineEnd + 1;
  }
  return QString(kUntitled) + kConflictCopySuffix + (text.isEmpty() ? QString() : QLatin1Char('\n') + text);
}

StoreRead<NoteManager::LocalNoteText> NoteManager::localNoteText(const QString& noteIdentifier) {
  const StoreRead<Note> note = lookUp<Note>(noteIdentifier);
  if (!note.isFound()) return note.as<LocalNoteText>();
  LocalNoteText local;
  local.note = *note;
  const StoreRead<Content> content = readContentForNote(noteIdentifier);
  if (content.isFailed()) return content.as<LocalNoteText>();
  if (content.isFound()) {
    // A body that cannot be read is never taken for an empty one.
    std::optional<QByteArray> body = readContentFile(content->identifier);
    if (!body) return StoreRead<LocalNoteText>::failed(QStringLiteral("the body of the note could not be read"));
    local.contentIdentifier = content->identifier;
    local.body = std::move(*body);
  }
  StoreRead<QStringList> attachments = readAttachmentIdentifiersForNote(noteIdentifier);
  if (attachments.isFailed()) return attachments.as<LocalNoteText>();
  local.attachmentIdentifiers = std::move(*attachments);
  const StoreRead<std::vector<TagAssignment>> assignments = readTagAssignmentsForNote(noteIdentifier);
  if (assignments.isFailed()) return assignments.as<LocalNoteText>();
  for (const TagAssignment& assignment : *assignments)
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
    const StoreRead<Attachment> row = lookUp<Attachment>(attachmentIdentifier);
    if (!row.isFound()) return std::nullopt;
    const std::optional<QByteArray> blob = attachmentData(attachmentIdentifier);
    if (!blob) return std::nullopt;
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
    const StoreRead<Tag> tag = lookUp<Tag>(tagIdentifier);
    if (tag.isFailed()) return std::nullopt;  // a tag that cannot be read is never dropped
    if (tag.isNotFound()) continue;           // the tag itself was deleted meanwhile
    TagAssignment copy(newIdentifier(IdentifierPrefixes::tagAssignment), tagIdentifier, noteIdentifier);
    if (!objects::insert(connection, copy) ||
        !recordChange(copy.identifier, ChangeRecordType::tagAssignment, ChangeType::added)) {
      return std::nullopt;
    }
  }

  Note copy = Note::copyFromNote(local.note, noteIdentifier);
  copy.summary = withConflictCopySuffix(local.note.summary);
  copy.searchable = withConflictCopySuffix(local.note.searchable);
  // The copy stays beside the original; only a folder that is gone sends it to Unfiled, never
  // one that could not be read.
  const StoreRead<Folder> folder = lookUp<Folder>(copy.folderIdentifier);
  if (folder.isFailed()) return std::nullopt;
  if (folder.isNotFound()) copy.folderIdentifier = QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);
  if (!objects::insert(connection, copy) || !recordChange(noteIdentifier, ChangeRecordType::note, ChangeType::added))
    return std::nullopt;
  return noteIdentifier;
}

}  // namespace brimwald
