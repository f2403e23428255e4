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
// Long paragraphs: Qt lays a block out whole on every change, so a paragraph longer than
// kLongParagraphLength is shown as several blocks ("runs") of about kParagraphRunLength
// characters each, the later ones continuing the first (no first-line indent, no spacing
// between them). The display puts a block separator at each run break, a character the text
// does not hold: there document positions are the text's plus the run breaks before them
// (RunBreaks maps them). Without long paragraphs the two are the same.
//
// Also the clipboard form of a body's text. Main thread only (QTextDocument), but for reading
// pasted text (readPastedText).

#include "kit/HtmlReader.h"
#include "richtext/AttributedString.h"

#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QTextFormat>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QMimeData;
class QTextCursor;
class QTextDocument;

namespace brimwald {

inline constexpr int kAttachmentObjectType = QTextFormat::UserObject + 0x42;
// Block property: the block continues the paragraph of the block before it (a run break).
inline constexpr int kRunContinuationProperty = QTextFormat::UserProperty + 0x4280;

inline constexpr qsizetype kLongParagraphLength = 8192;
inline constexpr qsizetype kParagraphRunLength = 4096;
// Runs that shrink below this are joined with their neighbour when they are shown anew.
inline constexpr qsizetype kShortRunLength = 1024;

// Where the display of a text breaks its long paragraphs into runs: ascending text positions,
// each the first character of a run that continues a paragraph (never a paragraph's start).
class RunBreaks {
 public:
  RunBreaks() = default;
  explicit RunBreaks(std::vector<qsizetype> positions) : positions_(std::move(positions)) {}

  bool isEmpty() const { return positions_.empty(); }
  const std::vector<qsizetype>& positions() const { return positions_; }
  bool contains(qsizetype index) const;
  // How many breaks lie before index (strictly), or at or before it.
  qsizetype countBefore(qsizetype index) const;
  qsizetype countThrough(qsizetype index) const;
  // The document position of a text position. At a break there are two: the end of the run
  // before it (the default, where typing continues) or the start of the next run.
  qsizetype documentPosition(qsizetype index, bool startOfRun = false) const {
    return index + (startOfRun ? countThrough(index) : countBefore(index));
  }
  // The text position of a document position (both sides of a break give the break).
  qsizetype textPosition(qsizetype documentPosition) const;
  // The last break before index (strictly) or -1; the first break after index (strictly) or -1.
  qsizetype breakBefore(qsizetype index) const;
  qsizetype breakAfter(qsizetype index) const;
  // The breaks in (from, to) of the old text are replaced by `inside` (ascending, within
  // (from, to + delta)); those at or after `to` move by delta.
  void replace(qsizetype from, qsizetype to, qsizetype delta, const std::vector<qsizetype>& inside);

 private:
  std::vector<qsizetype> positions_;
};

// The run breaks of text[start, end) (whole paragraphs, or a part of one that is shown as runs
// of its own: a part longer than kLongParagraphLength is cut; shorter parts are one run).
// Breaks fall after a space where one is near, anywhere else (never inside a surrogate pair).
std::vector<qsizetype> runBreaksIn(const QString& text, qsizetype start, qsizetype end);

// How attachments are drawn: as cells of the editor (editor/ImageAttachmentCell.h, registered
// with the document) or as pictures the document holds (as kit/DisplayBridge.h draws them).
enum class AttachmentDrawing { cell, picture };

// Inserts text[range] at the cursor, starting a continuing block at each run break inside it.
// Every block it starts has its format; the one it starts in is the caller's.
void insertDisplayText(QTextCursor& cursor, const AttributedString& text, TextRange range, double scale,
                       const RunBreaks& breaks, AttachmentDrawing attachments = AttachmentDrawing::cell);
// The display format of the block that starts at text position `start`: its paragraph's style;
// a run that continues a paragraph has no first-line indent and no spacing before it, one that
// a run continues no spacing after it.
QTextBlockFormat displayBlockFormatAt(const AttributedString& text, qsizetype start, const RunBreaks& breaks,
                                      double scale);

QTextCharFormat displayCharFormat(const Attributes& attributes, double scale);
// The same for attributes held by a text (the format keeps that very object).
QTextCharFormat displayCharFormat(const std::shared_ptr<const Attributes>& attributes, double scale);
QTextBlockFormat displayBlockFormat(const ParagraphStyle& style, double scale);
// The attributes a character format (in a block of that format) stands for; formats that did
// not come from a projection (pasted HTML) are read from what Qt shows.
Attributes attributesFromCharFormat(const QTextCharFormat& format, const QTextBlockFormat& block, double scale);
// The attachment of an attachment character's format, or null.
std::shared_ptr<const TextAttachment> attachmentOfFormat(const QTextFormat& format);

// Shows the whole text in the document (replacing what it held), with run breaks if given.
void projectDocument(QTextDocument& document, const AttributedString& text, double scale,
                     const RunBreaks& breaks = {});
// The text of a range of the document (run breaks hold no character of the text).
AttributedString attributedStringFromDocument(const QTextDocument& document, TextRange range, double scale);

// Clipboard: the text as the application's own rich form, HTML and plain text.
QMimeData* mimeDataForAttributedString(const AttributedString& text);
// Pasted or dropped text: the application's own form, else HTML (kit/HtmlReader, over the typing
// attributes), else plain text in the typing attributes.
std::optional<AttributedString> attributedStringFromMimeData(const QMimeData& data, const Attributes& typing);
// The HTML or plain text that attributedStringFromMimeData would read from data, taken as the
// data holds it: the bytes another application offered or the string this one set, shared, so
// that taking it costs nothing in its size. Reading it (decoding and converting) is left to
// readPastedText, which runs on any thread. Kind none when data holds the application's own
// form (which comes first) or no text.
struct PastedText {
  enum class Kind { none, html, plain };
  Kind kind = Kind::none;
  QVariant content;  // a QString or a QByteArray
  // Characters of a string, bytes of bytes: bytes read as at least a quarter as many characters
  // and at most as many.
  qsizetype size() const;
  // Whether it surely reads as more than maxLength characters.
  bool exceeds(qsizetype maxLength) const;
};
PastedText pastedTextOfMimeData(const QMimeData& data);
// The pasted text read: HTML through kit/HtmlReader over the typing attributes, plain text in
// them with its line ends made "\n"; more than kMaxRichTextInputLength characters is refused
// as tooLong. `cancelled` as for readHtml.
HtmlReading readPastedText(const PastedText& pasted, const Attributes& typing,
                           const std::function<bool()>& cancelled = {});

}  // namespace brimwald
