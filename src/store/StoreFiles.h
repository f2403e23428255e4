#pragma once
// File-system helpers of the store: private folders and atomic, durable file writes.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace brimwald::storefiles {

// Creates the folder and any missing parents with mode 0700. True when it exists as a folder.
bool makePrivateDirectory(const QString& path);
bool isDirectory(const QString& path);
bool isFile(const QString& path);

// Writes data to path so that a reader sees the old file or the new one, never a part, and
// the new one survives a crash once this returns true: a temporary file beside it (mode 0600),
// fsync, rename over path, fsync of the folder.
bool writeFileAtomically(const QString& path, const QByteArray& data);
// The whole file, or absent when it cannot be read.
std::optional<QByteArray> readWholeFile(const QString& path);
// rename(2) followed by an fsync of the target's folder.
bool renameDurably(const QString& from, const QString& to);
bool fsyncDirectory(const QString& path);

// Whether the store can be written now, and if not, why.
enum class Writability {
  writable,
  diskFull,  // no room for a write (the disk or the user's quota is full, or a file size limit)
  readOnly,  // the folder or one of the files cannot be written (permissions, a read-only file system)
};
// The room a store write is asked to find before it is taken as possible: a commit of a few
// notes with their write-ahead log.
inline constexpr qint64 kWriteCheckBytes = 1024 * 1024;
// Asks the file system, without touching the store: every existing file of `files` must be
// writable, and a new file in `folder` must get kWriteCheckBytes of room (reserved, then
// removed again). Cheap enough to ask every few seconds.
Writability checkWritable(const QString& folder, const QStringList& files);

}  // namespace brimwald::storefiles
