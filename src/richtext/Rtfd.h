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
// "..", absolute names, symbolic links, files over 1 GiB or more than 2 GiB in all are refused.
// A refused or missing attachment file leaves its attachment character with the file name and
// no contents; a missing or unreadable "TXT.rtf", or damaged flat data, gives nullopt.
// Writing sanitises the attachment file names (no folders or control characters, at most 200
// bytes, "Attachment" for an empty name) and numbers repeated names ("a.png", "a 2.png"), so the
// names read back may differ from those written; equal attachments share one file.

#include "richtext/AttributedString.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace brimwald {

inline constexpr qint64 kMaxRtfdFileSize = qint64(1) << 30;     // one file of a package
inline constexpr qint64 kMaxRtfdTotalSize = qint64(2) << 30;    // all files of a package
inline constexpr int kMaxRtfdEntries = 10000;

// The flat RTFD data of the whole text.
QByteArray rtfdData(const AttributedString& text);
std::optional<AttributedString> attributedStringFromRtfdData(const QByteArray& data);
// True when data starts like flat RTFD data (the magic), whether or not the rest is sound.
bool isRtfdData(const QByteArray& data);

// Writes the package folder at path, which must not exist yet: the folder is built beside it
// under a temporary name and renamed into place, so a failure leaves nothing at path.
bool writeRtfdPackage(const QString& path, const AttributedString& text);
std::optional<AttributedString> readRtfdPackage(const QString& path);

// Reads a rich-text document: an RTFD package folder, flat RTFD data or an RTF file.
std::optional<AttributedString> readRichTextFile(const QString& path);

// The file name an attachment gets inside a package, before numbering.
QString sanitizedAttachmentFileName(const QString& name);
// True for a name that may stand for a file directly inside a package.
bool isPlainPackageFileName(const QString& name);

}  // namespace brimwald
