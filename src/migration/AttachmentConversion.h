#pragma once
// The one attachment of an earlier note that was a PDF, a picture, a movie, a web archive, an
// audio file or another file: its file name, type identifier, bytes and the two thumbnails
// that every attachment carries (made by the kit, from memory: no copy of the bytes is ever
// written to disk). A maker answers nothing when the thumbnails cannot be made; the note then
// gets the LINKED notice instead.
//
// The earlier product could also store such files as serialized file wrappers in a layout of
// its platform that is not published; those bytes are not unwrapped here: picture bytes that
// are no picture give no attachment, movie and file bytes are kept as they are stored.

#include "migration/ModelManager.h"
#include "store/Paperclips.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace brimwald::migration {

// The attachment's file name (see the Part of each kind in the .cpp).
QString attachmentFilename(const ManagedNote& note);
// The name without the characters . " ' \ / * space < > ? % |
QString sanitizedWithFilename(const QString& filename);

std::optional<Paperclip> imagePaperclip(const ManagedNote& note, const std::optional<QByteArray>& contents);
std::optional<Paperclip> pdfPaperclip(const ManagedNote& note, const std::optional<QByteArray>& contents);
std::optional<Paperclip> moviePaperclip(const ManagedNote& note, const std::optional<QByteArray>& contents);
std::optional<Paperclip> filePaperclip(const ManagedNote& note, const std::optional<QByteArray>& contents);

// The attachment of the note's kind (none for kinds without one).
std::optional<Paperclip> paperclipForNote(const ManagedNote& note, const std::optional<QByteArray>& contents);
// Whether the kind carries an attachment (3 to 7 and 9).
bool kindHasAttachment(int windowType);

}  // namespace brimwald::migration
