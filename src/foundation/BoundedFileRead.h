#pragma once
// Reading a whole file that comes from outside (an import, an attachment, a file of a package)
// by what it really holds, never by the size it claims.
//
// The size a file states is not what reading it gives: a sparse file claims a gigabyte and
// holds a few bytes on disk, a growing file gives more than it said, a shrinking one less. The
// bytes are read in chunks into a buffer that grows as they come, never reserved from the stated
// size, and the read stops as soon as it passes the limit: no more than the limit and one chunk
// is ever held.
//
// Any thread.

#include <QByteArray>
#include <QString>

namespace brimwald {

enum class BoundedReadStatus {
  ok,
  unreadable,  // could not be opened or read (or is no regular file, for the path form)
  tooLarge,    // gave more than the limit
};

struct BoundedRead {
  BoundedReadStatus status = BoundedReadStatus::unreadable;
  QByteArray bytes;  // the whole file when ok, else empty
};

// Reads from the open descriptor to its end (it stays open).
BoundedRead readBounded(int fd, qint64 limit);
// The same, appending the bytes to `out` (which then holds them once, not once here and once
// in a copy); out is as it was unless the status is ok.
BoundedReadStatus appendBounded(int fd, qint64 limit, QByteArray& out);
// Reads the regular file at path (a symbolic link to one counts); a folder, a pipe or a device
// is unreadable.
BoundedRead readFileBounded(const QString& path, qint64 limit);

}  // namespace brimwald
