#pragma once
// Folder archives: a whole folder (a package such as "Report.rtfd", nested folders included) as
// one byte buffer, so that it can be kept as one attachment and given back as a folder later.
//
// It is a stored format (attachment files, and what sync carries to other installations): never
// change the meaning of version 1, add a version instead. The layout is that of flat RTFD data
// (Rtfd.h), read and written by the same entry codec, with paths instead of plain names:
//
//   Folder archive, version 1 (all integers unsigned, little-endian)
//   offset  size  field
//   0       8     magic: "BWFOLD" 0x0D 0x0A
//   8       4     version: 1
//   12      4     entry count N (0 ... 10000)
//   16      ...   N entries, one after the other:
//                   4   path length L (1 ... 4095)
//                   L   path relative to the folder, UTF-8, components separated by "/"; every
//                       component a plain package file name (isPlainPackageFileName: not "", ".",
//                       "..", no "/", "\", NUL or other control characters). A folder's path
//                       ends in "/"; unique within the archive
//                   8   data length D: 0 for a folder, at most 1 GiB for a file
//                   D   the file's bytes, exactly as they were
//   Every folder comes before what it holds (its own entry, then its contents); the folder
//   itself has no entry. Nothing follows the last entry. Writers list each folder's entries
//   sorted by name; readers take any order that satisfies the rule above.
//
// Both directions refuse the whole archive, never part of it: reading a folder from disk fails on
// a symbolic link, a special file, a name that is not a plain package file name, a file over
// 1 GiB, more than 2 GiB in all (what the files really hold as they are read, never the size
// they claim; each goes into the archive as it is read) or more than 10000 entries; reading
// archive bytes fails on
// truncated data, an absolute path, "..", ".", an empty component, a path whose folder has no
// earlier entry, a folder entry with bytes, a size past the end, or anything the entry codec
// refuses. Nothing on disk ever points outside the folder being written.
//
// Pure functions; any thread.

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace brimwald {

inline constexpr int kMaxFolderArchivePathBytes = 4095;

struct FolderArchiveEntry {
  QString path;         // relative; a folder's ends in "/"
  QByteArray contents;  // empty for a folder
  bool isFolder() const { return path.endsWith(QLatin1Char('/')); }
};

// True when data starts like a folder archive (the magic), whether or not the rest is sound.
bool isFolderArchiveData(const QByteArray& data);

// The archive of the folder at path (not followed when it is a symbolic link itself), whose
// files may hold at most `limit` bytes in all (at most 2 GiB); past it nullopt, and *tooLarge
// becomes true.
std::optional<QByteArray> folderArchiveData(const QString& folderPath, qint64 limit = qint64(2) << 30,
                                            bool* tooLarge = nullptr);

// The entries of sound archive bytes, in stored order.
std::optional<std::vector<FolderArchiveEntry>> folderArchiveEntries(const QByteArray& data);

// Writes the archive as the folder `path`, which must not exist yet: the folder is built beside it
// under a temporary name and renamed into place, so refused data or a failure leaves nothing there.
bool writeFolderArchive(const QString& path, const QByteArray& data);

// True for a relative archive path as the table above allows it (a folder's with its "/").
bool isFolderArchivePath(const QString& path);

}  // namespace brimwald
