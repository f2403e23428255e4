#pragma once
// How a note body's AttributedString is shown in a QTextDocument while it is edited, and read
// back from one: the kit's display formats (kit/DisplayBridge.h), laid into a document range by
// range, with attachments as object characters drawn by ImageAttachmentCell.
//
// Positions are the same on both sides: a "\n" of the text is a block separator of the
// document, an attachment (U+FFFC) one object character. Every attribute the text holds is
// kept in the formats and reads back unchanged. Lengths of the display are the text's times
// `scale`.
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

inline constexpr int kAttachmentObjectType = QTextFormat::UserObject + 0x42;

QTextCharFormat displayCharFormat(const Attributes& attributes, double scale);
// The same for attributes held by a text (the format keeps that very object).
QTextCharFormat displayCharFormat(const std::shared_ptr<const Attributes>& attributes, double scale);
QTextBlockFormat displayBlockFormat(const ParagraphStyle& style, double scale);
// The attributes a character format (in a block of that format) stands for; formats that did
// not come from a projection (pasted HTML) are read from what Qt shows.
Attributes attributesFromCharFormat(const QTextCharFormat& format, const QTextBlockFormat& block, double scale);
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
// Pasted or dropped text: the application's own form, else HTML (kit/HtmlReader, over the typing
// attributes), else plain text in the typing attributes.
std::optional<AttributedString> attributedStringFromMimeData(const QMimeData& data, const Attributes& typing);

}  // namespace brimwald
