#pragma once
// RTF reading and writing of rich text.
//
// Writing is deterministic: the same text always gives the same bytes. The writer emits a font
// table, a colour table, "\uc0\uN" for every character beyond ASCII, sizes in half-points and
// paragraph formatting. Attributes that plain RTF cannot hold exactly are written as ignorable
// extensions that other readers skip:
//   {\*\bwfamily NAME}        inside a font table entry whose name is a face: the family
//   \bwweightN                 font weight (100..900) when it is neither 400 nor 700
//   \bwfsN                     point size in hundredths when it is not a whole half-point
//   {\*\bwalphatbl;\bwalphaN;} alpha of the colour table entries, in the same order
//   \bwslmaxN                  maximum line height in twips
//   {\*\bwfilename NAME}       inside \pict and \bwattachment: the attachment's file name
//   {\*\bwattachment ...}      an attachment that is no PNG or JPEG picture: its bytes in hex
//
// Reading takes the RTF that word processors and this writer produce. Damaged or hostile input
// never crashes, hangs or allocates beyond a small multiple of its own size: groups nest at most
// kMaxRtfGroupDepth deep, "\bin" and hex data are bounds-checked, unknown control words are
// ignored. A document that is not RTF, nests too deep, ends inside an open group or declares
// binary data past its end is refused (nullopt).

#include "richtext/AttributedString.h"

#include <QByteArray>

#include <functional>
#include <optional>

namespace brimwald {

inline constexpr int kMaxRtfGroupDepth = 512;

// The RTF of the whole text, self-contained: attachments are embedded (PNG and JPEG pictures
// as \pict groups that word processors show, other files in {\*\bwattachment}).
QByteArray rtfData(const AttributedString& text);

// Reads RTF. Pictures (\pict PNG or JPEG) and embedded attachments become attachment
// characters; a \NeXTGraphic reference, whose file is not inside plain RTF, becomes an attachment
// with its file name and no contents.
std::optional<AttributedString> attributedStringFromRtf(const QByteArray& rtf);

// Writes rtfData(text) to a new file at path, atomically: the whole file or nothing appears, and
// nothing that exists at path (a file, a folder, a link), or appears there meanwhile, is
// replaced. False when path is taken or the write fails.
bool writeRtfFile(const QString& path, const AttributedString& text);

namespace rtf_detail {

// How RTF inside an RTFD package names its attachments.
enum class AttachmentForm {
  Embedded,     // rtfData: the bytes go into the RTF
  NeXTGraphic,  // TXT.rtf of a package: a reference by file name, the file lies beside it
};

// Writes the text; with NeXTGraphic, fileNames gives the package file name of each attachment
// character in text order (the same count as text.attachments()).
QByteArray writeRtf(const AttributedString& text, AttachmentForm form, const std::vector<QString>& fileNames);

// Reads RTF; a \NeXTGraphic reference asks resolve for its file's bytes (nullopt: missing).
using AttachmentResolver = std::function<std::optional<QByteArray>(const QString& fileName)>;
std::optional<AttributedString> readRtf(const QByteArray& rtf, const AttachmentResolver& resolve);

}  // namespace rtf_detail

}  // namespace brimwald
