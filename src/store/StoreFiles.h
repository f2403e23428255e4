#pragma once
// File-system helpers of the store: private folders and atomic, durable file writes.

#include <QByteArray>
#include <QString>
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

}  // namespace brimwald::storefiles
