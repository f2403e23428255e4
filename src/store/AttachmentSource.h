#pragma once
// Internal to the store and the editor: reading an attachment's bytes from the user's file
// (Paperclip::source) without ever taking a file that changed under the reader.
//
// A read counts only when it got every byte the file had when it was opened and the file
// (size, modification time, inode) did not change until the read ended. A file replaced,
// grown, shrunk or touched meanwhile is refused, never taken in part. A file that changed
// since its import but is steady now is read as it is now. Any thread.

#include <QIODevice>
#include <QString>
#include <functional>
#include <optional>

namespace brimwald::attachmentsource {

enum class ReadResult {
  ok,
  missing,      // no regular file at the path (removed, moved, or a folder now)
  unreadable,   // could not be opened or read
  changed,      // it changed while it was being read
  consumerFailed
};

// Opens the file and hands it to consume, which reads it to its end and returns the number of
// bytes it read (absent when it failed for its own reasons).
ReadResult readUnchanged(const QString& path, const std::function<std::optional<qint64>(QIODevice&)>& consume);

}  // namespace brimwald::attachmentsource
