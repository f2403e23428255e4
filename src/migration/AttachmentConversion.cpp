/*
 * Turns the contents of one old note into a Paperclip, or into nothing. paperclipForNote picks a
 * maker by windowType; the maker rejects missing or empty contents, derives the file name from the
 * note, then asks the kit for a small and a large thumbnail. A failure on the way yields nullopt,
 * so a returned Paperclip has had both thumbnails made.
 */
#include "migration/AttachmentConversion.h"

#include "kit/Thumbnails.h"
#include "kit/TypeIdentifiers.h"
#include "migration/NoteBodyConversion.h"
#include "store/Identifiers.h"

namespace brimwald::migration {

namespace {

const QString kUntitled = QStringLiteral("Untitled");

// The last component of a path ("a/b/" gives "b"); "" for an empty path.
QString lastPathComponent(const QString& path) {
  QString trimmed = path;
  while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/'))) trimmed.chop(1);
  // A bare "/" is kept as it is; attachmentFilename treats it as no name.
  if (trimmed == QLatin1String("/")) return trimmed;
  return trimmed.mid(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
}

// The extension of a file name ("" when none; a leading dot starts no extension).
QString pathExtension(const QString& name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  // deletingPathExtension uses the same test, so the two agree: ".profile" and "a." have no
  // extension, while "a.tar.gz" has "gz".
  if (dot <= 0 || dot == name.size() - 1) return {};
  return name.mid(dot + 1);
}

QString deletingPathExtension(const QString& name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot <= 0 || dot == name.size() - 1) return name;
  return name.left(dot);
}

bool hasBytes(const std::optional<QByteArray>& contents) { return contents && !contents->isEmpty(); }

Paperclip makePaperclip(const QString& name, const QString& type, const QByteArray& data, const QByteArray& small,
                        const QByteArray& large) {
  return Paperclip(newIdentifier(IdentifierPrefixes::attachment), name, type, data, small, large,
                   PaperclipStatus::new_);
}

// Files: the kit's thumbnail of bytes named name, both sizes; the type of the small one.
std::optional<Paperclip> paperclipFromData(const ManagedNote& note, const std::optional<QByteArray>& contents) {
  if (!hasBytes(contents)) return std::nullopt;
  const QString name = attachmentFilename(note);
  const auto thumbnails = thumbnailsForData(*contents, name);
  if (!thumbnails) return std::nullopt;
  return makePaperclip(name, thumbnails->small.typeIdentifier, *contents, thumbnails->small.jpegData,
                       thumbnails->large.jpegData);
}

}  // namespace

QString sanitizedWithFilename(const QString& filename) {
  static const QString removed = QStringLiteral(".\"'\\/* <>?%|");
  QString result;
  result.reserve(filename.size());
  for (const QChar c : filename) {
    if (!removed.contains(c)) result.append(c);
  }
  return result;
}

QString attachmentFilename(const ManagedNote& note) {
  if (note.windowType == HVWebArchiveWindowType) {
    // Web archives are named after the title, not the address: "Docs/My page.html" gives "My
    // page", then "Mypage.webarchive".
    QString base = deletingPathExtension(lastPathComponent(note.title));
    if (base.isEmpty()) base = kUntitled;
    base = sanitizedWithFilename(base);
    if (base.isEmpty()) base = kUntitled;
    return base + QStringLiteral(".webarchive");
  }
  // An address that does not decode counts as empty and ends as "Untitled", which for an image
  // becomes "Untitled.jpeg".
  QString name = lastPathComponent(strictlyPercentDecoded(note.url).value_or(QString()));
  if (name.isEmpty() || name == QLatin1String("/")) name = kUntitled;
  if (note.windowType == HVImageWindowType && pathExtension(name).isEmpty()) name += QStringLiteral(".jpeg");
  return name;
}

std::optional<Paperclip> imagePaperclip(const ManagedNote& note, const std::optional<QByteArray>& contents) {
  if (!hasBytes(contents)) return std::nullopt;
  const QString name = attachmentFilename(note);
  const QString extension = pathExtension(name);
  // The thumbnail is also the check that the bytes are a picture Qt reads.
  const auto small = thumbnailForImageData(*contents, extension, false);
  if (!small) return std::nullopt;
  const auto large = thumbnailForImageData(*contents, extension, true);
  if (!large) return std::nullopt;
  return makePaperclip(name, small->typeIdentifier, *contents, small->jpegData, large->jpegData);
}

std::optional<Paperclip> pdfPaperclip(const ManagedNote& note, const std::optional<QByteArray>& contents) {
  return paperclipFromData(note, contents);
}

std::optional<Paperclip> moviePaperclip(const ManagedNote& note, const std::optional<QByteArray>& contents) {
  if (!hasBytes(contents)) return std::nullopt;
  const QString name = attachmentFilename(note);
  const auto small = thumbnailForMovieData(*contents, false);
  if (!small) return std::nullopt;
  const auto large = thumbnailForMovieData(*contents, true);
  if (!large) return std::nullopt;
  // Movie thumbnails come back without a type, so the type is taken from the file name; the image
  // and file makers take it from the small thumbnail.
  return makePaperclip(name, TypeIdentifiers::forFileName(name), *contents, *small, *large);
}

std::optional<Paperclip> filePaperclip(const ManagedNote& note, const std::optional<QByteArray>& contents) {
  return paperclipFromData(note, contents);
}

bool kindHasAttachment(int windowType) {
  // Depends on the numeric order of the window types: those from PDF to audio must stay
  // contiguous. It must also agree with the cases in paperclipForNote. True says only that the
  // kind can carry an attachment; empty contents or a failed thumbnail still give none.
  return (windowType >= HVPDFWindowType && windowType <= HVAudioWindowType) || windowType == HVFileWindowType;
}

std::optional<Paperclip> paperclipForNote(const ManagedNote& note, const std::optional<QByteArray>& contents) {
  switch (note.windowType) {
    case HVPDFWindowType: return pdfPaperclip(note, contents);
    case HVImageWindowType: return imagePaperclip(note, contents);
    case HVMovieWindowType: return moviePaperclip(note, contents);
    // Web archives and audio have no maker of their own and go the generic file way, where
    // thumbnailsForData receives the file name along with the bytes.
    case HVWebArchiveWindowType:
    case HVAudioWindowType:
    case HVFileWindowType: return filePaperclip(note, contents);
    default: return std::nullopt;
  }
}

}  // namespace brimwald::migration
