#pragma once
// Putting many written files on disk at once.

#include <QString>

#include <vector>

namespace brimwald {

// Flushes each file to disk (fsync); true when every one is. Many files are flushed on
// several threads (up to eight, one per eight files), so that the disk works on many of them
// at a time instead of waiting for each in turn; where no more threads can be started, the
// ones there flush all the files. Stops early after a failure.
bool flushFilesTogether(const std::vector<QString>& paths);

// A file to flush: its path, and a descriptor of it that its writer kept open (-1: none, the
// file is opened by its path). The descriptor stays open.
struct FileToFlush {
  QString path;
  int descriptor = -1;
};
// The same for files some of which are still open.
bool flushFilesTogether(const std::vector<FileToFlush>& files);

// Flushes each folder that holds one of these files, once, so that their names are on disk as
// well as their bytes; true when every one is. Stops early after a failure.
bool flushFoldersOf(const std::vector<QString>& paths);

}  // namespace brimwald
