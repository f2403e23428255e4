#pragma once
// The keys of a note's body file, derived ahead of reading it.
//
// Reading a sealed file derives its two keys (PBKDF2 over the blob password with each of the
// file's own salts, milliseconds) unless this process holds them already
// (EncryptedContainer's key cache). A caller that must not spend that time on its thread (the
// viewer's editor, opening note after note on the main thread as the list is paged through)
// asks contentKeyJob on that thread, derives on a worker with prepareContentKeys, and reads the
// note once that is done: the read then derives nothing. Nothing is written anywhere; the
// stored files stay as they are.

#include <QByteArray>
#include <QString>
#include <optional>

namespace brimwald {

class NoteManager;

struct ContentKeyJob {
  QByteArray header;  // the file's first bytes: its version, kind and salts
  QString password;   // the blob password the store reads with first
};

// What a worker needs to derive the keys of the note's body file, when reading it through
// store (NoteManager::contentDataForNote) would derive them; absent when it would derive none
// (the keys are at hand, or there is no file to read: the read then answers as it does).
// The calling thread's store instance; outside a write.
std::optional<ContentKeyJob> contentKeyJob(NoteManager& store, const QString& noteIdentifier);

// Derives the job's keys into the process's key cache, on the calling thread. Touches no store.
void prepareContentKeys(const ContentKeyJob& job);

}  // namespace brimwald
