// NoteManager: applying changes that arrive from the server (CloudSaveRequest).
#include "store/NoteManager.h"

namespace brimwald {

namespace {

using db::Predicate;

// Kinds in the order of their raw values.
constexpr RecordType kCloudKinds[] = {RecordType::attachment, RecordType::content, RecordType::folder,
                                      RecordType::note,       RecordType::purse,   RecordType::tag,
                                      RecordType::tagAssignment};

Predicate byIdentifier(const QString& identifier) { return Predicate::equal(QStringLiteral("identifier"), identifier); }

// Stores the server's object over the row with its identifier (or as a new row). An add whose
// row is already there replaces it too: the server's values win either way.
template <class T>
bool storeServerObject(db::Connection& connection, const std::optional<T>& object, RecordType kind) {
  if (!object || !isSafeIdentifier(kind, object->identifier)) return false;
  T row = *object;
  row.rowId = 0;
  return objects::addOrUpdate(connection, row);
}

// Deletes the one row with the identifier; false when there is none.
template <class T>
bool removeRow(db::Connection& connection, const QString& identifier) {
  return objects::remove<T>(connection, byIdentifier(identifier)).value_or(0) == 1;
}

// A welcome note (or its body) that the server holds is the user's: another installation
// changed it. The note itself arriving makes it so in any case, here deleted or not; its body
// alone only makes an untouched one so (a note deleted here stays remembered as such until the
// note comes back: the pull tells the user then).
bool takeServerWelcomeNote(db::Connection& connection, const QString& identifier, bool isNote) {
  const std::optional<QString> note = NoteManager::welcomeNoteOf(identifier);
  if (!note) return true;
  using State = NoteManager::WelcomeNoteState;
  const StoreRead<State> state = NoteManager::readWelcomeNoteState(connection, *note);
  if (!state.isFound()) return false;
  if (*state == State::kept || (!isNote && *state != State::untouched)) return true;
  return NoteManager::putWelcomeNoteState(connection, *note, State::kept);
}

}  // namespace

std::optional<CloudSaveTransactionType> cloudSaveTransactionTypeFromRaw(int raw) {
  if (raw < 0 || raw >= kCloudSaveTransactionTypeCount) return std::nullopt;
  return CloudSaveTransactionType(raw);
}

std::optional<CloudSaveTransactionType> cloudSaveTransactionType(RecordType kind, CloudSaveAction action) {
  for (int index = 0; index < int(std::size(kCloudKinds)); ++index) {
    if (kCloudKinds[index] == kind) return CloudSaveTransactionType(3 * index + int(action));
  }
  return std::nullopt;
}

RecordType cloudSaveRecordType(CloudSaveTransactionType type) { return kCloudKinds[int(type) / 3]; }

CloudSaveAction cloudSaveAction(CloudSaveTransactionType type) { return CloudSaveAction(int(type) % 3); }

bool NoteManager::saveCloudRequest(CloudSaveRequest& request) {
  request.failedTransactionIndex.reset();
  auto clearResults = [&] {
    for (auto& transaction : request._transactions) transaction.executeSuccessful = false;
  };
  clearResults();
  if (!_realm) return false;

  const bool committed = write([&](db::Connection& connection) {
    for (int index = 0; index < int(request._transactions.size()); ++index) {
      CloudSaveTransaction& transaction = request._transactions[size_t(index)];
      if (!applyCloudTransaction(connection, transaction)) {
        request.failedTransactionIndex = index;
        return false;
      }
      transaction.executeSuccessful = true;
    }
    return true;
  });
  // A rolled-back write kept nothing of the request.
  if (!committed) clearResults();
  return committed;
}

bool NoteManager::applyCloudTransaction(db::Connection& connection, const CloudSaveTransaction& transaction) {
  if (!cloudSaveTransactionTypeFromRaw(int(transaction.type))) return false;
  const RecordType kind = cloudSaveRecordType(transaction.type);
  if (cloudSaveAction(transaction.type) == CloudSaveAction::remove) {
    // The record name becomes a file name below: only a safe identifier of the kind is taken.
    if (!transaction.identifier || !isSafeIdentifier(kind, *transaction.identifier)) return false;
    const QString& identifier = *transaction.identifier;
    switch (kind) {
      case RecordType::attachment: {
        if (!removeRow<Attachment>(connection, identifier)) return false;
        // Every one of the three files that is there goes, also when another is missing.
        for (const QString& extension : {QString(), QStringLiteral("thumb"), QStringLiteral("thumbLarge")}) {
          if (const auto path = attachmentFilePath(identifier, extension)) removeBlobFile(*path);
        }
        return true;
      }
      case RecordType::content:
        // The row's own file, never that of another content of the same note.
        if (!removeRow<Content>(connection, identifier)) return false;
        deleteContentFileOfContent(identifier);
        return true;
      case RecordType::folder: return removeRow<Folder>(connection, identifier);
      case RecordType::note: return removeRow<Note>(connection, identifier);
      case RecordType::purse: return removeRow<Purse>(connection, identifier);
      case RecordType::tag: return removeRow<Tag>(connection, identifier);
      case RecordType::tagAssignment: return removeRow<TagAssignment>(connection, identifier);
      case RecordType::change:
      case RecordType::setting: return false;
    }
    return false;
  }

  switch (kind) {
    case RecordType::attachment: {
      const auto& attachment = transaction.attachment;
      if (!attachment || !attachment->cloudBlob || !attachment->cloudThumbnail || !attachment->cloudThumbnailLarge) {
        return false;
      }
      return storeServerObject(connection, attachment, kind) &&
             writeAttachmentFiles(*attachment->cloudBlob, *attachment->cloudThumbnail, *attachment->cloudThumbnailLarge,
                                  attachment->identifier, true);
    }
    case RecordType::content: {
      const auto& content = transaction.content;
      if (!content || !content->cloudBlob) return false;
      return storeServerObject(connection, content, kind) &&
             writeContentFile(*content->cloudBlob, content->identifier, true) &&
             takeServerWelcomeNote(connection, content->identifier, false);
    }
    case RecordType::folder: return storeServerObject(connection, transaction.folder, kind);
    case RecordType::note:
      return storeServerObject(connection, transaction.note, kind) &&
             takeServerWelcomeNote(connection, transaction.note->identifier, true);
    case RecordType::purse: return storeServerObject(connection, transaction.purse, kind);
    case RecordType::tag: return storeServerObject(connection, transaction.tag, kind);
    case RecordType::tagAssignment: return storeServerObject(connection, transaction.tagAssignment, kind);
    case RecordType::change:
    case RecordType::setting: return false;
  }
  return false;
}

}  // namespace brimwald
