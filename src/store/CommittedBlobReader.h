#pragma once
// Reading a store's blob files on any thread, as the last committed write left them.
//
// A sealed file is opened with two key derivations of its own (milliseconds each), so a caller
// that reads many of them (the small thumbnails of a note with thousands of attachments) must
// not do it on the main thread. The reader is made on the thread of the store instance, while
// no write of that instance runs, and holds copies only: the blob passwords of that moment.
// It reads a file under its path lock, as the store's own reads do, and tries the passwords in
// the store's order (both while the blob password is being changed).
//
// Made: the store instance's thread. Used: any thread.

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace brimwald {

class NoteManager;

// The decrypted contents of the blob file at path (one of NoteManager::attachmentFilePath's
// paths), absent when it is missing or cannot be opened.
using CommittedBlobReader = std::function<std::optional<QByteArray>(const QString& path)>;

// Empty while the store is closed or its blob password is not at hand.
CommittedBlobReader committedBlobReader(NoteManager& store);

}  // namespace brimwald
