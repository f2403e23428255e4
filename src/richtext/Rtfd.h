#pragma once
// RTFD: rich text with its attachments, as a package folder or as one flat byte buffer.
//
// The package is a folder "Name.rtfd" holding "TXT.rtf" and one file per attachment; TXT.rtf
// names each attachment in a \NeXTGraphic group followed by the attachment character.
//
// The flat form ("RTFD data") is what the store keeps as a note's body and what sync carries.
// It is a stored format: never change the meaning of version 1, add a version instead.
//
//   RTFD data, version 1 (all integers unsigned, little-endian)
//   offset  size  field
//   0       8     magic: "BWRTFD" 0x0D 0x0A
//   8       4     version: 1
//   12      4     entry count N (1 ... 10000)
//   16      ...   N entries, one after the other:
//                   4   name length L (1 ... 255)
//                   L   name, UTF-8: a plain file name (no "/", "\", control characters,
//                       ".", ".."), unique within the data
//                   8   data length D (at most 1 GiB)
//                   D   the file's bytes
//   The first entry is "TXT.rtf"; the others are the attachment files in the order the text
//   first names them. Nothing follows the last entry.
//
// Reading either form takes only plain files directly inside the package: names with folders,
// "..", absolute names, symbolic links and special files are refused. A refused or missing
// attachment file leaves its attachment character with the file name and no contents; a
// missing or unreadable "TXT.rtf", or damaged flat data, gives nullopt.
//
// One note holds at most kMaxRtfdEntries entries: "TXT.rtf" and kMaxRtfdEntries - 1 attachment
// files. The writer refuses more (rtfdData gives empty data, writeRtfdPackage false), the reader
// of flat data refuses more, and so does the reader of packages and files from outside, so that
// whatever is written reads back. Flat data holds files of at most 1 GiB, 2 GiB in all; what
// comes from outside (a package folder or a file read by readRichTextFile) at most
// kMaxRtfdImportSize in all, read by what its files really hold (never by the size they
// claim) and refused whole past it. Those two readers say which limit a refused document met.
// Writing sanitises the attachment file names (no folders, control characters or bidirectional
// overrides and isolates, at most 200 bytes, "Attachment" for an empty name) and numbers
// repeated names ("a.png", "a 2.png"), so the names read back may differ from those written;
// equal attachments share one file. Writing takes time and memory linear in the text and its
// files.

#include "richtext/AttributedString.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace brimwald {

inline constexpr qint64 kMaxRtfdFileSize = qint64(1) << 30;     // one file of flat data
inline constexpr qint64 kMaxRtfdTotalSize = qint64(2) << 30;    // all files of flat data
inline constexpr int kMaxRtfdEntries = 10000;                    // TXT.rtf and the attachment files
// All the files of a document read from outside (a package, an RTF or flat RTFD file): what one
// imported note may hold.
inline constexpr qint64 kMaxRtfdImportSize = qint64(256) << 20;

// Which limit a refused document met.
enum class RtfdLimit {
  none,
  entries,  // more than kMaxRtfdEntries - 1 attachment files
  size,     // more than kMaxRtfdImportSize bytes
};

// The flat RTFD data of the whole text; empty when the text needs more entries or bytes than
// flat data may hold.
QByteArray rtfdData(const AttributedString& text);
// The same, taking the text: each attachment's bytes are let go once they are in the data, so
// that a text that alone holds them never needs twice their size (the text is empty after).
QByteArray rtfdDataTakingText(AttributedString&& text);
std::optional<AttributedString> attributedStringFromRtfdData(const QByteArray& data);
// The number of attachment files the text's RTFD data or package holds (equal attachments
// share one file).
int rtfdAttachmentFileCount(const AttributedString& text);
// True when data starts like flat RTFD data (the magic), whether or not the rest is sound.
bool isRtfdData(const QByteArray& data);

// Writes the package folder at path, which must not exist yet: the folder is built beside it
// under a temporary name and renamed into place, so a failure leaves nothing at path.
bool writeRtfdPackage(const QString& path, const AttributedString& text);
// nullopt when the package cannot be read, or when it meets a limit (then *limit says which).
std::optional<AttributedString> readRtfdPackage(const QString& path, RtfdLimit* limit = nullptr);

// Reads a rich-text document: an RTFD package folder, flat RTFD data or an RTF file, within
// kMaxRtfdImportSize; a refusal for a limit is told as by readRtfdPackage.
std::optional<AttributedString> readRichTextFile(const QString& path, RtfdLimit* limit = nullptr);

// The file name an attachment gets inside a package, before numbering.
QString sanitizedAttachmentFileName(const QString& name);
// True for a name that may stand for a file directly inside a package.
bool isPlainPackageFileName(const QString& name);

// The entry codec of the flat layouts: RTFD data (above) and folder archives (FolderArchive.h).
// A layout is an 8-byte magic, a u32 version and a u32 entry count, then the entries one after
// the other, each a u32 name length, the UTF-8 name, a u64 data length and the data (integers
// unsigned, little-endian); nothing follows the last entry. Both formats read and write their
// entries, and their package files on disk, only through these functions.
namespace package_entries {

struct Entry {
  QString name;
  QByteArray contents;
};

struct Layout {
  const char* magic;  // 8 bytes
  quint32 version;
  quint32 minEntries, maxEntries;
  int maxNameBytes;
  qint64 maxEntrySize, maxTotalSize;
  bool (*nameIsValid)(const QString& name);
};

// Writes entries one after the other into one buffer, so that a caller that reads them one at
// a time holds each only until it is added. Refuses (add gives false, finish nullopt) what the
// layout's reader would refuse for its count, name length or sizes; names are the caller's to
// check.
class Writer {
 public:
  explicit Writer(const Layout& layout);
  // Room for this many bytes in all (an estimate; the buffer grows past it when needed).
  void reserve(qsizetype bytes) { out_.reserve(bytes); }
  bool add(const QString& name, const QByteArray& contents);
  // Adds the plain file `name` of the folder open as dirFd as the entry `entryName`, read
  // straight into the buffer under the same rules and bounds as readFileAt (and the layout's).
  // False when it cannot be read or is over a bound (then *overBudget becomes true); the
  // writer goes on without it.
  bool addFileAt(int dirFd, const QString& name, const QString& entryName, qint64& budget,
                 bool* overBudget = nullptr);
  std::optional<QByteArray> finish();

 private:
  const Layout& layout_;
  QByteArray out_;
  quint32 count_ = 0;
  qint64 total_ = 0;
  bool refused_ = false;
};

// The whole buffer at once; nullopt as Writer refuses.
std::optional<QByteArray> write(const Layout& layout, const std::vector<Entry>& entries);
// The entries of a whole, sound buffer; nullopt (nothing at all) for another magic or version, a
// count, name length or data length outside its cap, a name that is not UTF-8 or that the
// layout's check refuses, a name met twice, a length past the end, or bytes after the last entry.
std::optional<std::vector<Entry>> read(const QByteArray& data, const Layout& layout);

// Reads the plain file `name` directly inside the folder open as dirFd: never a symbolic link or
// a special file, at most kMaxRtfdFileSize bytes and at most `budget`, which is lowered by what is
// read. The file is read by what it really holds, in chunks, and the read stops past the bound.
// nullopt when the name is no plain package file name or the file cannot be read, or when it
// holds more than the bound (then *overBudget becomes true).
std::optional<QByteArray> readFileAt(int dirFd, const QString& name, qint64& budget, bool* overBudget = nullptr);
// Writes a new file (never replacing one) in a folder.
bool writeNewFile(const QString& folder, const QString& name, const QByteArray& contents);
// Renames a finished temporary folder to `target`, never replacing what appeared there.
bool renameFolderIntoPlace(const QString& from, const QString& target);

}  // namespace package_entries

}  // namespace brimwald
