#pragma once
// Rich text on screen: an AttributedString shown as a QTextDocument, and read back from it.
//
// The one place where the text model meets Qt's text engine: the tray's note preview, the note
// editor (which adds its editing direction on top of these functions) and printing all use it.
//
// Positions are kept one to one: the character at UTF-16 index i of the model is the character
// at document position i, so model ranges (search hits, selections, attachment positions) apply
// to the document unchanged. Each "\n" of the model is a block separator; U+FFFC stays one
// character. Characters that Qt would turn into block separators of its own ("\r", U+2029,
// U+FDD0, U+FDD1) are shown as a line separator (U+2028) or U+FFFD that remembers the original,
// so they too take exactly one position and read back unchanged.
//
// Every attribute the model holds is shown and read back: font (family, face, weight, italic,
// size), foreground and background colour, underline and strikethrough styles, link, paragraph
// style (per character; a block is laid out with the style of its first character) and the
// attachment. Values Qt cannot draw exactly (a face name, double underline, maximum line height)
// are kept in user properties of the formats beside the nearest visible form. Attachments whose
// bytes are a PNG or JPEG picture show as that picture, at the size they claim fitted within a
// square of 1280 points (a document keeps at most twice the shown size in pixels for it); every
// other attachment shows as a file cell (a page symbol and the file name) whatever size it claims.
//
// A display scale multiplies every length that is drawn (font sizes, indents, spacings, tab
// stops, attachment sizes) without touching the model; it is kept on the document and undone
// when reading back. Characters without a font are drawn at kFontlessPointSize times the scale
// (in the document's default family), so that they too follow the text-size preference; they
// read back without a font.
//
// Threads: a QTextDocument belongs to one thread; build and read it on that thread (the main
// thread for anything shown).

#include "richtext/AttributedString.h"

#include <QMetaType>
#include <QTextCharFormat>
#include <QTextFormat>

#include <memory>

class QObject;
class QTextCursor;
class QTextDocument;

Q_DECLARE_METATYPE(brimwald::ParagraphStyle)
Q_DECLARE_METATYPE(std::shared_ptr<const brimwald::TextAttachment>)

namespace brimwald {

namespace DisplayProperty {
// User properties of the char and block formats that carry what Qt does not draw exactly.
enum : int {
  HasFont = QTextFormat::UserProperty + 0x4200,  // bool: the character has a font in the model
  FontFace,                                      // QString: the face name (PostScript name)
  ModelPointSize,                                // double: the model's point size (unscaled)
  UnderlineStyle,                                // int: brimwald::UnderlineStyle
  StrikethroughStyle,                            // int: brimwald::StrikethroughStyle
  ParagraphStyle,                                // brimwald::ParagraphStyle (char and block formats)
  Attachment,                                    // std::shared_ptr<const TextAttachment>
  ModelCharacter,                                // int: the model's character behind a stand-in
  FontlessPointSize,                             // double: the drawn size of a character without a font
  FormatKey,                                     // int: a hash of what Qt's format hash leaves out
};
}  // namespace DisplayProperty

// The size, in points before scaling, of text whose model has no font.
inline constexpr double kFontlessPointSize = 12.0;

// Replaces the document's whole content with text, drawn at scale.
void setDocumentContent(QTextDocument& document, const AttributedString& text, double scale = 1.0);
// Shows text[range] at the document's end, as setDocumentContent shows it: the document holds
// text[0, range.location) (a range from 0 replaces the whole content), the range goes on from
// the end of its last block.
void appendDocumentContent(QTextDocument& document, const AttributedString& text, TextRange range,
                           double scale = 1.0);
// Inserts an attachment's character at the cursor, drawn as its picture (as the two above draw it).
void insertAttachmentPicture(QTextCursor& cursor, const QTextCharFormat& format,
                             const std::shared_ptr<const TextAttachment>& attachment, double scale = 1.0);
// A new document holding text.
std::unique_ptr<QTextDocument> makeDisplayDocument(const AttributedString& text, double scale = 1.0,
                                                   QObject* parent = nullptr);
// The text the document shows, with its attributes, undoing the document's scale.
AttributedString attributedStringFromDocument(const QTextDocument& document);
// The scale the document is drawn at (1 when it was not made here).
double documentScale(const QTextDocument& document);
// Draws the same content at another scale (formats only; text and positions unchanged).
void setDocumentScale(QTextDocument& document, double scale);

// Building blocks for editors: the formats of one character's attributes and of a paragraph
// style, and their inverse. attributesFromFormats reads a character's attributes from its char
// format and the format of its block.
QTextCharFormat charFormatForAttributes(const Attributes& attributes, double scale = 1.0);
QTextBlockFormat blockFormatForParagraphStyle(const ParagraphStyle& style, double scale = 1.0);
Attributes attributesFromFormats(const QTextCharFormat& charFormat, const QTextBlockFormat& blockFormat,
                                 double scale = 1.0);
ParagraphStyle paragraphStyleFromBlockFormat(const QTextBlockFormat& blockFormat, double scale = 1.0);
// Sets the paragraph style of every paragraph the cursor's selection touches (block formats and
// the characters' stored styles together).
void applyParagraphStyle(QTextCursor& cursor, const ParagraphStyle& style);

// The picture an attachment shows as: its own picture for PNG and JPEG bytes (no larger than
// twice its shown size), else a file cell. Its size in points before scaling is
// attachmentDisplaySize: a picture's claimed or own size fitted within 1280 x 1280, a file
// cell's own size.
QImage attachmentDisplayImage(const TextAttachment& attachment);
SizeF attachmentDisplaySize(const TextAttachment& attachment);
// Whether the bytes are a PNG or JPEG picture.
bool isDisplayablePicture(const QByteArray& bytes);

}  // namespace brimwald
