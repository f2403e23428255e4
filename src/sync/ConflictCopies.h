#pragma once
// What the push does with text typed on this installation when an upload conflict is settled
// in the server's favour: nothing typed is thrown away.
//
//   - The server holds another installation's newer version of a note (or of its body): the
//     note takes the server's version, as every installation then shows it, and when the body
//     this installation held differs from the server's, that body is kept as a new note
//     beside it, "<title> (conflict copy)", with the note's attachments and tags.
//   - The server no longer knows a note that was edited here (another installation deleted
//     it): the note is copied the same way, then removed with all its rows.
//   - The pull brings another installation's version or deletion of a note whose local edit
//     has not gone up yet (the push failed before it could send it): the same.
//
// The copy, the server's version (or the removal) and the departure of the conflicting queue
// rows are one store write: there is no moment at which the local text is nowhere, and once
// the write has committed the local text is no longer in the original note nor in the queue,
// so no retried upload or later conflict of the same edit copies it again. The copy is queued
// as added and goes up with the next batch like any new note: other installations, of any
// version, see an ordinary note.
//
// Threads: the push's completion thread or the pull's, with that step's store instance.

#include <QHash>
#include <QSet>
#include <QStringList>
#include <vector>

#include "clouddb/CloudTypes.h"
#include "sync/CloudChangesBatch.h"
#include "store/StoreObjects.h"
#include "store/StoreRead.h"
#include "sync/CloudRecordConversion.h"

namespace brimwald {

class NoteManager;

// The note held here whose text the record carries a part of: the note itself, or the note
// of a body or an attachment. Not found for records of other kinds and for objects or notes
// that this installation does not hold; failed when a read failed.
StoreRead<QString> localNoteOfRecord(NoteManager& store, const CloudRecord& record);

// Applies the server's versions of records that this installation tried to change, keeping
// the local body of each note that they change as a conflict copy, and removes the records'
// locked queue rows: all in one write, all or nothing (false: nothing was written). The body
// kept is the one held at the time of the write, so it includes edits made while the upload
// was on its way; the waiting changes of a copied note's text leave the queue with it. The
// titles of the notes copied are appended to `copiedTitles` ("" for a note without a title).
// The records named in `onlyWithCopy` (server versions of notes read along with their bodies)
// are applied only to a note that is copied, and their queue rows then leave with the copied
// note's other waiting changes; otherwise they are left out and their rows stay.
bool applyServerRecordsKeepingLocalText(NoteManager& store, const std::vector<CloudRecord>& records,
                                        CloudChangesBatch& batch, QStringList& copiedTitles,
                                        const QSet<QString>& onlyWithCopy = {});

// Applies deletions of records that this installation tried to save but that the server no
// longer knows; a note that they concern is copied first and then removed whole. One write,
// all or nothing: on false every change's executeSuccessful is false.
bool applyServerDeletionsKeepingLocalText(NoteManager& store, std::vector<ServerChange>& deletions,
                                          CloudChangesBatch& batch, QStringList& copiedTitles);

// The pull's changes, applied as applyServerChanges does, except that a note whose body or
// whose existence they change while a local change of its text still waits to go up (the
// upload queue holds a save of the note or of its body) keeps the local text as a conflict
// copy, and the waiting changes of the original's text leave the queue: the server's version
// stands. With such a note, all or nothing in one write (on false every change's
// executeSuccessful is false).
// A copied note whose own save waited while the changes brought only its body keeps that save
// queued, and its row as it is then is appended to `keptNoteRows`: the server's version of the
// note is to be read and given to it (settleKeptNoteRows).
bool applyPulledChangesKeepingLocalText(NoteManager& store, std::vector<ServerChange>& changes,
                                        CloudChangesBatch& batch, QStringList& copiedTitles,
                                        std::vector<Note>& keptNoteRows);

// The server's versions of notes left as applyPulledChangesKeepingLocalText kept them, as read
// (`found`, by name): each note whose row is still the one kept takes the server's version and
// its waiting save leaves the queue, in one write. A note edited or deleted since, or that the
// server no longer holds, is left as it is: its own change goes up (or comes down) as usual.
// False when a read or the write failed.
bool settleKeptNoteRows(NoteManager& store, const std::vector<Note>& keptNoteRows, const QHash<QString, CloudRecord>& found,
                        CloudChangesBatch& batch);

}  // namespace brimwald
