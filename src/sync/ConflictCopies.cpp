#include "sync/ConflictCopies.h"

#include <QSet>

#include "store/NoteManager.h"
#include "store/UploadQueueReads.h"
#include "sync/CloudRecordFormat.h"

namespace brimwald {

namespace {

bool sameText(const NoteManager::LocalNoteText& a, const NoteManager::LocalNoteText& b) {
  return a.contentIdentifier.has_value() == b.contentIdentifier.has_value() && a.body == b.body;
}

// The note whose text a record carries a part of: a note is its own, a body or an
// attachment belongs to its local row's note. Not found for other kinds, which hold no typed
// text, and for a body or attachment this installation does not hold; failed when the row
// could not be read, and then the caller writes nothing.
StoreRead<QString> noteOfRecord(NoteManager& store, RecordType kind, const QString& name) {
  switch (kind) {
    case RecordType::note: return name;
    case RecordType::content: {
      const StoreRead<Content> row = store.lookUp<Content>(name);
      if (!row.isFound()) return row.as<QString>();
      return row->noteIdentifier;
    }
    case RecordType::attachment: {
      const StoreRead<Attachment> row = store.lookUp<Attachment>(name);
      if (!row.isFound()) return row.as<QString>();
      return row->noteIdentifier;
    }
    default: return StoreRead<QString>::notFound();
  }
}

// Whether the note's text is still the one read before, once the server's versions are in:
// false when it changed, when the note is gone, and when the text now held cannot be read (a
// server body that does not open): in doubt the local text is kept as a copy.
bool textUnchanged(NoteManager& store, const NoteManager::LocalNoteText& before) {
  const StoreRead<NoteManager::LocalNoteText> after = store.localNoteText(before.note.identifier);
  return after.isFound() && sameText(before, *after);
}

QString titleOf(const Note& note) {
  const qsizetype lineEnd = note.summary.indexOf(QLatin1Char('\n'));
  return (lineEnd < 0 ? note.summary : note.summary.left(lineEnd)).trimmed();
}

// Copies the note as read and records the copy for the store notifications.
bool addCopy(NoteManager& store, const NoteManager::LocalNoteText& local, CloudChangesBatch& batch,
             QStringList& copiedTitles) {
  const std::optional<QString> copy = store.addConflictCopy(local);
  if (!copy) return false;
  batch.recordSaved(RecordType::note, true, *copy);
  if (local.contentIdentifier) batch.recordSaved(RecordType::content, true, *copy);
  if (!local.attachmentIdentifiers.isEmpty()) batch.recordSaved(RecordType::attachment, true, *copy);
  if (!local.tagIdentifiers.isEmpty()) batch.recordSaved(RecordType::tagAssignment, true, *copy);
  copiedTitles.append(titleOf(local.note));
  return true;
}

// Inside the caller's write: the saves of these objects that wait to go up (sent or not) leave
// the queue; deletions stay.
bool dropSaves(NoteManager& store, const QStringList& identifiers) {
  const StoreRead<std::vector<Change>> rows = savesFor(store, identifiers);
  if (!rows.isFound()) return false;
  QStringList names;
  for (const Change& row : store.lockChanges(*rows)) names.append(row.identifier);
  return store.deleteLockedChanges(names);
}

// Inside the caller's write, once the copy holds the local text: the changes of the
// original's text that still wait to go up (a save of the note or of its body, made before
// the copy was read) leave the queue, so that no later upload sends them over the server's
// version, which the original holds now. Deletions stay. `keepNoteRow`: the note's own row
// holds no server version yet, and its change stays queued until it does.
bool dropWaitingTextChanges(NoteManager& store, const NoteManager::LocalNoteText& local, bool keepNoteRow = false) {
  QStringList settled;
  if (!keepNoteRow) settled.append(local.note.identifier);
  if (local.contentIdentifier) settled.append(*local.contentIdentifier);
  return dropSaves(store, settled);
}

// Inside the caller's write, for notes whose text stayed the one typed here while the server's
// versions went in (`kept`, as read before them): a note whose own row took the server's
// version while its body typed here still waits to go up keeps the title and search text of
// that body, which the server's describe the body it is to replace, and its save goes up
// again with them. Called once the locked rows of the versions applied left the queue.
bool keepTitlesOfWaitingBodies(NoteManager& store, const std::vector<const NoteManager::LocalNoteText*>& kept,
                               CloudChangesBatch& batch) {
  QStringList bodies;
  for (const NoteManager::LocalNoteText* local : kept)
    if (local->contentIdentifier) bodies.append(*local->contentIdentifier);
  if (bodies.isEmpty()) return true;
  const StoreRead<std::vector<Change>> saves = savesFor(store, bodies);
  if (!saves.isFound()) return false;
  QSet<QString> waiting;
  for (const Change& row : *saves) waiting.insert(row.identifier);
  std::vector<ServerChange> retitled;
  for (const NoteManager::LocalNoteText* local : kept) {
    if (!local->contentIdentifier || !waiting.contains(*local->contentIdentifier)) continue;
    const StoreRead<Note> row = store.lookUp<Note>(local->note.identifier);
    if (row.isFailed()) return false;
    if (!row.isFound()) continue;
    if (row->summary == local->note.summary && row->searchable == local->note.searchable) continue;
    Note note = *row;
    note.summary = local->note.summary;
    note.searchable = local->note.searchable;
    retitled.push_back(ServerChange{CloudSaveTransaction(CloudSaveTransactionType::updateNote, std::move(note)),
                                    RecordType::note, false, false, local->note.identifier, 0});
  }
  if (retitled.empty()) return true;
  if (!applyServerChanges(store, retitled, batch)) return false;
  for (const ServerChange& change : retitled)
    if (!store.recordChange(change.batchValue, ChangeRecordType::note, ChangeType::updated)) return false;
  return true;
}

}  // namespace

StoreRead<QString> localNoteOfRecord(NoteManager& store, const CloudRecord& record) {
  const std::optional<RecordType> kind = recordTypeForCloudRecordType(record.recordType());
  const QString& name = record.recordID().recordName;
  QString note;
  if (kind == RecordType::note) {
    note = name;
  } else if (kind) {
    const StoreRead<QString> owner = noteOfRecord(store, *kind, name);
    if (!owner.isFound()) return owner;
    note = *owner;
  } else {
    return StoreRead<QString>::notFound();
  }
  const StoreRead<Note> row = store.lookUp<Note>(note);
  if (!row.isFound()) return row.as<QString>();
  return note;
}

bool applyServerRecordsKeepingLocalText(NoteManager& store, const std::vector<CloudRecord>& records,
                                        CloudChangesBatch& batch, QStringList& copiedTitles,
                                        const QSet<QString>& onlyWithCopy) {
  QStringList names;
  std::vector<CloudRecord> applied;
  QHash<QString, CloudRecord> withCopy;  // by note
  for (const CloudRecord& record : records) {
    const QString& name = record.recordID().recordName;
    if (onlyWithCopy.contains(name)) {
      withCopy.insert(name, record);
    } else {
      names.append(name);
      applied.push_back(record);
    }
  }
  QStringList titles;
  const bool written = store.write([&](db::Connection&) {
    // The notes' text as this installation has it, before the server's versions replace it.
    std::vector<NoteManager::LocalNoteText> before;
    QSet<QString> seen;
    // A read that fails ends the write with nothing applied: the local version stays whole,
    // its rows stay queued, and the next run meets the conflict again.
    for (const CloudRecord& record : records) {
      const std::optional<RecordType> kind = recordTypeForCloudRecordType(record.recordType());
      if (!kind) continue;
      const StoreRead<QString> note = noteOfRecord(store, *kind, record.recordID().recordName);
      if (note.isFailed()) return false;
      if (note.isNotFound() || seen.contains(*note)) continue;
      seen.insert(*note);
      StoreRead<NoteManager::LocalNoteText> local = store.localNoteText(*note);
      if (local.isFailed()) return false;
      if (local.isNotFound()) continue;
      before.push_back(std::move(*local));
    }
    if (!applyServerRecords(store, applied, batch)) return false;
    std::vector<const NoteManager::LocalNoteText*> unchanged;
    for (const NoteManager::LocalNoteText& local : before) {
      if (textUnchanged(store, local)) {
        unchanged.push_back(&local);
        continue;
      }
      // The text read above is the newest typed here, an edit made while the upload was on
      // its way included: the copy keeps it and the original's waiting changes go. The
      // original takes the server's version of the note itself too when it was read along
      // (only its body conflicted): else it would keep the title typed here, which no upload
      // sends any more.
      if (!addCopy(store, local, batch, titles)) return false;
      if (const auto it = withCopy.constFind(local.note.identifier);
          it != withCopy.cend() && !applyServerRecordsOverLocalEdits(store, {*it}, batch))
        return false;
      if (!dropWaitingTextChanges(store, local)) return false;
    }
    return store.deleteLockedChanges(names) && keepTitlesOfWaitingBodies(store, unchanged, batch);
  });
  if (written) copiedTitles.append(titles);
  return written;
}

bool applyServerDeletionsKeepingLocalText(NoteManager& store, std::vector<ServerChange>& deletions,
                                          CloudChangesBatch& batch, QStringList& copiedTitles) {
  QStringList names;
  QSet<QString> named;
  QStringList notes;
  for (const ServerChange& change : deletions) {
    names.append(change.recordName());
    named.insert(change.recordName());
    const bool ofNote =
        change.kind == RecordType::note || change.kind == RecordType::content || change.kind == RecordType::attachment;
    if (ofNote && !notes.contains(change.batchValue)) notes.append(change.batchValue);
  }
  QStringList titles;
  std::vector<ServerChange> all;
  const bool written = store.write([&](db::Connection&) {
    all = deletions;
    // Parts of the notes that the server did not say are gone: an attachment or a tag
    // assignment made elsewhere, which the installation that deleted the note never saw,
    // stays on the server. Their deletion goes up, so that no installation keeps them
    // without their note.
    std::vector<std::pair<QString, ChangeRecordType>> leftOnServer;
    for (const QString& note : notes) {
      const StoreRead<NoteManager::LocalNoteText> local = store.localNoteText(note);
      if (local.isFailed()) return false;
      if (local.isNotFound()) continue;
      if (!addCopy(store, *local, batch, titles)) return false;
      // The server no longer has the note: the rest of it goes too, as the server's deletion
      // of its other records would take it, so that no later conflict copies it again.
      const StoreRead<std::vector<TagAssignment>> assignments = store.readTagAssignmentsForNote(note);
      if (assignments.isFailed()) return false;
      QStringList rest{note};
      if (local->contentIdentifier) rest.append(*local->contentIdentifier);
      rest.append(local->attachmentIdentifiers);
      for (const TagAssignment& assignment : *assignments) rest.append(assignment.identifier);
      for (const QString& name : rest) {
        if (named.contains(name)) continue;
        named.insert(name);
        ServerDeletionConversion deletion = convertServerDeletion(store, CloudRecordID(name));
        if (deletion.change) {
          if (deletion.change->kind == RecordType::attachment)
            leftOnServer.emplace_back(name, ChangeRecordType::attachment);
          else if (deletion.change->kind == RecordType::tagAssignment)
            leftOnServer.emplace_back(name, ChangeRecordType::tagAssignment);
          all.push_back(std::move(*deletion.change));
        } else if (deletion.result == CloudCKToLocalDeleteResult::failure) {
          return false;
        }
      }
    }
    if (!applyServerChanges(store, all, batch) || !store.deleteLockedChanges(names)) return false;
    for (const auto& [name, kind] : leftOnServer)
      if (!store.recordChange(name, kind, ChangeType::deleted)) return false;
    return true;
  });
  for (size_t i = 0; i < deletions.size(); ++i)
    deletions[i].transaction.executeSuccessful = written && i < all.size() && all[i].transaction.executeSuccessful;
  if (written) copiedTitles.append(titles);
  return written;
}

bool applyPulledChangesKeepingLocalText(NoteManager& store, std::vector<ServerChange>& changes,
                                        CloudChangesBatch& batch, QStringList& copiedTitles,
                                        std::vector<Note>& keptNoteRows) {
  QStringList notes;
  QSet<QString> notesChanged;  // notes whose own record the changes bring
  for (const ServerChange& change : changes) {
    const bool text = change.kind == RecordType::note || change.kind == RecordType::content;
    if (text && !change.isNew && !notes.contains(change.batchValue)) notes.append(change.batchValue);
    if (change.kind == RecordType::note && !change.isDeletion) notesChanged.insert(change.recordName());
  }
  QSet<QString> waiting;  // objects with a save waiting to go up
  if (!notes.isEmpty()) {
    // Only notes whose text has a local change waiting. A queue that cannot be read is not an
    // empty one: nothing is applied over a local edit that may wait in it.
    const StoreRead<std::vector<Change>> queue = store.readAllChanges();
    if (queue.isFailed()) {
      for (ServerChange& change : changes) change.transaction.executeSuccessful = false;
      return false;
    }
    for (const Change& row : *queue)
      if (row.type != qint64(ChangeType::deleted)) waiting.insert(row.identifier);
    QStringList edited;
    for (const ServerChange& change : changes) {
      const bool text = change.kind == RecordType::note || change.kind == RecordType::content;
      if (text && notes.contains(change.batchValue) && waiting.contains(change.recordName()) &&
          !edited.contains(change.batchValue))
        edited.append(change.batchValue);
    }
    notes = edited;
  }
  if (notes.isEmpty()) return applyServerChanges(store, changes, batch);

  QStringList titles;
  std::vector<Note> kept;
  const bool written = store.write([&](db::Connection&) {
    kept.clear();
    std::vector<NoteManager::LocalNoteText> before;
    for (const QString& note : notes) {
      StoreRead<NoteManager::LocalNoteText> local = store.localNoteText(note);
      if (local.isFailed()) return false;
      if (local.isNotFound()) continue;
      before.push_back(std::move(*local));
    }
    if (!applyServerChanges(store, changes, batch)) return false;
    std::vector<const NoteManager::LocalNoteText*> unchanged;
    for (const NoteManager::LocalNoteText& local : before) {
      if (textUnchanged(store, local)) {
        unchanged.push_back(&local);
        continue;
      }
      // The copy holds the local text now; the original keeps the server's version. When only
      // the body came, the note's own row still holds the title typed here: its save stays
      // queued until the server's version of it is read (or, failing that, goes up as it is).
      const QString& note = local.note.identifier;
      const bool keepNoteRow = waiting.contains(note) && !notesChanged.contains(note);
      if (!addCopy(store, local, batch, titles) || !dropWaitingTextChanges(store, local, keepNoteRow)) return false;
      if (keepNoteRow) {
        const StoreRead<Note> row = store.lookUp<Note>(note);
        if (row.isFailed()) return false;
        if (row.isFound()) kept.push_back(*row);
      }
    }
    return keepTitlesOfWaitingBodies(store, unchanged, batch);
  });
  if (!written)
    for (ServerChange& change : changes) change.transaction.executeSuccessful = false;
  if (written) {
    copiedTitles.append(titles);
    keptNoteRows.insert(keptNoteRows.end(), kept.begin(), kept.end());
  }
  return written;
}

bool settleKeptNoteRows(NoteManager& store, const std::vector<Note>& keptNoteRows, const QHash<QString, CloudRecord>& found,
                        CloudChangesBatch& batch) {
  return store.write([&](db::Connection&) {
    std::vector<CloudRecord> records;
    QStringList names;
    for (const Note& kept : keptNoteRows) {
      const auto record = found.constFind(kept.identifier);
      if (record == found.cend()) continue;
      const StoreRead<Note> now = store.lookUp<Note>(kept.identifier);
      if (now.isFailed()) return false;
      if (!now.isFound() || *now != kept) continue;
      records.push_back(*record);
      names.append(kept.identifier);
    }
    return records.empty() || (applyServerRecordsOverLocalEdits(store, records, batch) && dropSaves(store, names));
  });
}

}  // namespace brimwald
