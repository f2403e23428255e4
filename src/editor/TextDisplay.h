#pragma once
// How a note body's AttributedString is shown in a QTextDocument and read back from one.
//
// Positions are the same on both sides: a "\n" of the text is a block separator of the
// document, an attachment (U+FFFC) one object character handled by ImageAttachmentCell. Each
// projected character format carries the text's own Attributes (kAttributesProperty), so text
// read back from a projected document has every attribute it had, whatever Qt can show.
// Lengths of the display are the text's times `scale`.
//
// Also the clipboard form of a body's text. Main thread only (QTextDocument).

#include "richtext/AttributedString.h"

#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextFormat>
#include <memory>
#include <optional>

class QMimeData;
class QTextDocument;

namespace brimwald {

inline constexpr int kAttributesProperty = QTextFormat::UserProperty + 0x4257;
inline constexpr int kAttachmentObjectType = QTextFormat::UserObject + 0x42;

QTextCharFormat displayCharFormat(const Attributes& attributes, double scale);
// The same for attributes held by a text (the format keeps that very object).
QTextCharFormat displayCharFormat(const std::shared_ptr<const Attributes>& attributes, double scale);
QTextBlockFormat displayBlockFormat(const ParagraphStyle& style, double scale);
// The attributes a character format stands for: its own when it carries them, else read from
// what Qt shows (text that did not come from a projection, e.g. pasted HTML).
Attributes attributesFromCharFormat(const QTextCharFormat& format, double scale);
// The attachment of an attachment character's format, or null.
std::shared_ptr<const TextAttachment> attachmentOfFormat(const QTextFormat& format);

// Shows the whole text in the document (replacing what it held).
void projectDocument(QTextDocument& document, const AttributedString& text, double scale);
// The document held the old text; `oldRange` of it became text[oldRange.location, + newLength).
void projectDocumentRange(QTextDocument& document, const AttributedString& text, TextRange oldRange,
                          qsizetype newLength, double scale);
// The text of a range of the document.
AttributedString attributedStringFromDocument(const QTextDocument& document, TextRange range, double scale);

// Clipboard: the text as the application's own rich form, HTML and plain text.
QMimeData* mimeDataForAttributedString(const AttributedString& text);
// Pasted or dropped text: the application's own form, else HTML (no image or other resource
// is loaded: pictures are left out), else plain text in the typing attributes.
std::optional<AttributedString> attributedStringFromMimeData(const QMimeData& data, const Attributes& typing);

}  // namespace brimwald
