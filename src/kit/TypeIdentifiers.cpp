/*
 * Answers questions about type identifiers from one fixed table: which identifier belongs to an
 * extension or MIME type, which extensions and MIME type belong to an identifier, and whether one
 * type is a kind of another. Lookups scan the table from the top, so the first matching row wins.
 * The parent column links the rows into a tree that conformsTo climbs. Only forFile looks at the
 * file system; the other functions work on their text alone.
 */
#include "kit/TypeIdentifiers.h"

#include <QFileInfo>

#include <array>

namespace brimwald::TypeIdentifiers {

namespace {

// A new type needs one row, whose parent must be the identifier of another row, or conformsTo
// stops climbing there. Extensions and MIME types have to be lower case, because lookups
// lower-case the input and not the table.
struct Row {
  const char* identifier;
  const char* parent;      // the identifier it conforms to directly
  const char* extensions;  // space separated, preferred first; may be empty
  const char* mimeTypes;   // space separated, preferred first; may be empty
};

// Abstract types first, then concrete ones. Keep identifiers as they are: they are stored.
constexpr std::array kRows = {
    Row{"public.item", "", "", ""},
    Row{"public.data", "public.item", "", "application/octet-stream"},
    Row{"public.content", "public.data", "", ""},
    Row{"public.composite-content", "public.content", "", ""},
    Row{"public.folder", "public.item", "", ""},
    Row{"public.archive", "public.data", "", ""},
    Row{"public.text", "public.content", "", ""},
    Row{"public.plain-text", "public.text", "txt text", "text/plain"},
    Row{"public.utf8-plain-text", "public.plain-text", "", ""},
    Row{"public.source-code", "public.plain-text", "", ""},
    Row{"public.rtf", "public.text", "rtf", "text/rtf application/rtf"},
    Row{"com.apple.rtfd", "public.composite-content", "rtfd", ""},
    Row{"public.html", "public.text", "html htm", "text/html"},
    Row{"public.xml", "public.text", "xml", "application/xml text/xml"},
    Row{"public.json", "public.text", "json", "application/json"},
    Row{"public.comma-separated-values-text", "public.text", "csv", "text/csv"},
    Row{"net.daringfireball.markdown", "public.plain-text", "md markdown", "text/markdown"},
    Row{"public.image", "public.content", "", ""},
    Row{"public.jpeg", "public.image", "jpeg jpg jpe", "image/jpeg"},
    Row{"public.png", "public.image", "png", "image/png"},
    Row{"com.compuserve.gif", "public.image", "gif", "image/gif"},
    Row{"public.tiff", "public.image", "tiff tif", "image/tiff"},
    Row{"com.microsoft.bmp", "public.image", "bmp", "image/bmp"},
    Row{"public.heic", "public.image", "heic", "image/heic"},
    Row{"public.heif", "public.image", "heif", "image/heif"},
    Row{"org.webmproject.webp", "public.image", "webp", "image/webp"},
    Row{"public.svg-image", "public.image", "svg", "image/svg+xml"},
    Row{"com.microsoft.ico", "public.image", "ico", "image/vnd.microsoft.icon image/x-icon"},
    Row{"com.apple.icns", "public.image", "icns", "image/icns"},
    Row{"com.adobe.photoshop-image", "public.image", "psd", "image/vnd.adobe.photoshop"},
    Row{"public.audiovisual-content", "public.content", "", ""},
    Row{"public.movie", "public.audiovisual-content", "", ""},
    Row{"public.video", "public.movie", "", ""},
    Row{"public.mpeg-4", "public.movie", "mp4 mpg4", "video/mp4"},
    Row{"com.apple.m4v-video", "public.movie", "m4v", "video/x-m4v"},
    Row{"com.apple.quicktime-movie", "public.movie", "mov qt", "video/quicktime"},
    Row{"public.avi", "public.movie", "avi", "video/x-msvideo video/avi"},
    Row{"public.mpeg", "public.movie", "mpeg mpg", "video/mpeg"},
    Row{"org.webmproject.webm", "public.movie", "webm", "video/webm"},
    Row{"org.matroska.mkv", "public.movie", "mkv", "video/x-matroska"},
    Row{"public.3gpp", "public.movie", "3gp 3gpp", "video/3gpp"},
    Row{"public.audio", "public.audiovisual-content", "", ""},
    Row{"public.mp3", "public.audio", "mp3", "audio/mpeg"},
    Row{"public.mpeg-4-audio", "public.audio", "m4a", "audio/mp4"},
    Row{"com.microsoft.waveform-audio", "public.audio", "wav wave", "audio/wav audio/x-wav"},
    Row{"public.aiff-audio", "public.audio", "aiff aif", "audio/aiff audio/x-aiff"},
    Row{"org.xiph.flac", "public.audio", "flac", "audio/flac"},
    Row{"org.xiph.ogg-audio", "public.audio", "ogg oga", "audio/ogg"},
    Row{"com.adobe.pdf", "public.composite-content", "pdf", "application/pdf"},
    Row{"public.zip-archive", "public.archive", "zip", "application/zip"},
    Row{"org.gnu.gnu-zip-archive", "public.archive", "gz gzip", "application/gzip"},
    Row{"public.tar-archive", "public.archive", "tar", "application/x-tar"},
    Row{"org.openxmlformats.wordprocessingml.document", "public.composite-content", "docx",
        "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    Row{"com.microsoft.word.doc", "public.composite-content", "doc", "application/msword"},
    Row{"org.openxmlformats.spreadsheetml.sheet", "public.composite-content", "xlsx",
        "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    Row{"com.microsoft.excel.xls", "public.composite-content", "xls", "application/vnd.ms-excel"},
    Row{"org.openxmlformats.presentationml.presentation", "public.composite-content", "pptx",
        "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    Row{"org.oasis-open.opendocument.text", "public.composite-content", "odt",
        "application/vnd.oasis.opendocument.text"},
    Row{"com.apple.pages.pages", "public.composite-content", "pages", ""},
    Row{"public.vcard", "public.text", "vcf vcard", "text/vcard"},
    Row{"com.apple.ical.ics", "public.text", "ics", "text/calendar"},
};

// The pointer leads into the constant table and stays valid for the whole run; null means an
// unknown identifier. The comparison is case-sensitive, unlike that of extensions and MIME types.
const Row* rowFor(const QString& identifier) {
  for (const Row& row : kRows) {
    if (identifier == QLatin1String(row.identifier)) return &row;
  }
  return nullptr;
}

// Skipping empty parts makes an empty column an empty list rather than a list holding one empty
// string.
QStringList split(const char* list) {
  return QString::fromLatin1(list).split(u' ', Qt::SkipEmptyParts);
}

}  // namespace

QString forExtension(const QString& extension) {
  QString ext = extension.trimmed().toLower();
  // Takes the extension with or without its dot: ".JPG" becomes "jpg" and gives public.jpeg.
  if (ext.startsWith(u'.')) ext.remove(0, 1);
  if (ext.isEmpty()) return {};
  for (const Row& row : kRows) {
    // Compares whole entries, so "mp" does not match "mp4".
    if (split(row.extensions).contains(ext)) return QString::fromLatin1(row.identifier);
  }
  return {};
}

QString forMimeType(const QString& mimeType) {
  const QString mime = mimeType.trimmed().toLower();
  // Empty input gives an empty identifier, as does a MIME type in no row; the general fallback is
  // left to forFileName.
  if (mime.isEmpty()) return {};
  for (const Row& row : kRows) {
    if (split(row.mimeTypes).contains(mime)) return QString::fromLatin1(row.identifier);
  }
  return {};
}

QString preferredExtension(const QString& typeIdentifier) {
  // The first entry is the preferred one: "jpeg" for public.jpeg. value(0) gives an empty string
  // when the type is unknown or has no extensions, as public.image.
  return extensions(typeIdentifier).value(0);
}

QString mimeType(const QString& typeIdentifier) {
  const Row* row = rowFor(typeIdentifier);
  // A known type without MIME types, such as com.apple.rtfd, gives an empty string just as an
  // unknown one does.
  return row ? split(row->mimeTypes).value(0) : QString();
}

QStringList extensions(const QString& typeIdentifier) {
  const Row* row = rowFor(typeIdentifier);
  return row ? split(row->extensions) : QStringList();
}

bool conformsTo(const QString& typeIdentifier, const QString& conformsToType) {
  if (typeIdentifier.isEmpty() || conformsToType.isEmpty()) return false;
  // Each type conforms to itself, even one that is not in the table.
  if (typeIdentifier == conformsToType) return true;
  const Row* row = rowFor(typeIdentifier);
  // An unknown identifier is taken to be plain data: it conforms to the two most general types and
  // to nothing more specific.
  if (!row) return conformsToType == data || conformsToType == item;
  // Climbs one parent at a time: public.jpeg, public.image, public.content, public.data,
  // public.item. The longest chain in the table takes five steps, so the limit of 16 matters only
  // if an edit makes parents point at each other in a circle.
  for (int depth = 0; row && depth < 16; ++depth) {
    const QString parent = QString::fromLatin1(row->parent);
    // The root, public.item, has no parent; reaching it without a match settles the answer.
    if (parent.isEmpty()) return false;
    if (parent == conformsToType) return true;
    row = rowFor(parent);
  }
  return false;
}

QString forFileName(const QString& fileName) {
  // suffix() is the part after the last dot, so "notes.tar.gz" counts as gz. A name without a dot,
  // or with an unknown extension, becomes data.
  const QString identifier = forExtension(QFileInfo(fileName).suffix());
  return identifier.isEmpty() ? data : identifier;
}

QString forFile(const QString& path) {
  const QFileInfo info(path);
  // A missing path is data whatever its extension says, and so is a link whose target is gone.
  if (!info.exists()) return data;
  if (info.isDir()) {
    // An rtfd document is a folder on disk, so its extension is tested before the answer is a
    // folder. Other folders stay folders even when named like a file, for example "trip.jpg".
    return info.suffix().compare(QStringLiteral("rtfd"), Qt::CaseInsensitive) == 0 ? rtfd : folder;
  }
  return forFileName(info.fileName());
}

}  // namespace brimwald::TypeIdentifiers
