#pragma once
// The new body of an earlier note: its rich text (text notes), its fields as labelled text
// (form notes) or a notice that says what became of the note (the other kinds), headed by the
// note's title in bold. Pure functions; main thread in practice. Nothing here touches a store.
//
// Outside input: the body bytes come from the user's earlier database. RTF is read by our own
// bounded reader; a form's XML is refused above kMaxFormXmlSize or when it declares a document
// type (no DTD, no entity declarations, nothing external is ever loaded).

#include "migration/ModelManager.h"
#include "richtext/AttributedString.h"

#include <QByteArray>
#include <QString>
#include <optional>

class QDomDocument;

namespace brimwald::migration {

inline constexpr qint64 kMaxFormXmlSize = 16 * 1024 * 1024;

inline constexpr const char* kFilePrefix = "x-halvanefile://";
inline constexpr const char* kNoUrlAvailable = "No url available.";

struct NoteBody {
  AttributedString text;
  // Body bytes were there but no text could be read from them: only the header is left.
  bool unreadable = false;
  // Attachments inside the text that could not be read (they are left out of the body).
  int attachmentsNotImported = 0;
};

// The whole body of the note; contents are its body bytes (absent: none).
NoteBody noteBody(const ManagedNote& note, const std::optional<QByteArray>& contents, bool linked);

// The notice of the kinds 3 to 9 (the file or URL at its end).
QString conversionNotice(const ManagedNote& note, bool linked);

// A form's fields: "Label: value" with the label and its colon in bold, fields apart by a
// blank line.
AttributedString formText(const QDomDocument& document);

// "&lt;", "&gt;", "&amp;", "&apos;", "&quot;" replaced, in that order.
QString unescapedXMLEntities(const QString& text);

// Percent-decoding that fails (absent) on a "%" without two hex digits after it or on bytes
// that are not UTF-8.
std::optional<QString> strictlyPercentDecoded(const QString& text);

// The RTF document embedded somewhere in bytes of another framing: from the first "{\rtf" to
// its matching closing brace (escaped braces and backslashes and \binN data skipped); absent
// when there is none or it never closes.
std::optional<QByteArray> embeddedRtf(const QByteArray& bytes);

// The bold font that headers and form labels get.
Attributes boldAttributes();

}  // namespace brimwald::migration
