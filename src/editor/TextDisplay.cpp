#include "editor/TextDisplay.h"

#include "kit/DisplayBridge.h"
#include "kit/HtmlReader.h"
#include "richtext/Rtfd.h"

#include <QFont>
#include <QMimeData>
#include <QStringDecoder>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextFragment>

#include <algorithm>

namespace brimwald {

namespace {

constexpr const char* kRichTextMimeType = "application/x-brimwald-rtfd";

// Characters that QTextCursor::insertText would turn into block or frame breaks. They are
// shown as a stand-in character whose format remembers the original (as the kit's display
// documents do), so that positions stay one to one and the text reads back unchanged.
constexpr int kOriginalCharacterProperty = DisplayProperty::ModelCharacter;

bool isBreakingCharacter(QChar c) {
  return c == u'\r' || c == QChar::ParagraphSeparator || c == QChar(0xFDD0) || c == QChar(0xFDD1);
}

bool isOrdinaryCharacter(QChar c) {
  return c != u'\n' && c != QChar(kAttachmentCharacter) && !isBreakingCharacter(c);
}

// The paragraph style of the block that starts at position.
const ParagraphStyle& styleOfBlockAt(const AttributedString& text, qsizetype position) {
  if (position < text.length()) return text.attributesAt(position).paragraphStyle;
  if (position > 0) return text.attributesAt(position - 1).paragraphStyle;
  static const ParagraphStyle none;
  return none;
}

}  // namespace

QTextBlockFormat displayBlockFormatAt(const AttributedString& text, qsizetype start, const RunBreaks& breaks,
                                      double scale) {
  QTextBlockFormat format = displayBlockFormat(styleOfBlockAt(text, start), scale);
  if (breaks.isEmpty()) return format;
  if (breaks.contains(start)) {
    format.setTopMargin(0);
    format.setTextIndent(0);
    format.setProperty(kRunContinuationProperty, true);
  }
  const qsizetype nextBreak = breaks.breakAfter(start);
  if (nextBreak >= 0) {
    const qsizetype lineEnd = text.string().indexOf(u'\n', start);
    if (lineEnd < 0 || nextBreak <= lineEnd) format.setBottomMargin(0);
  }
  return format;
}

void insertDisplayText(QTextCursor& cursor, const AttributedString& text, TextRange range, double scale,
                       const RunBreaks& breaks, AttachmentDrawing attachments) {
  const std::vector<qsizetype>& positions = breaks.positions();
  auto nextBreak = std::upper_bound(positions.begin(), positions.end(), range.location);
  const auto lastBreak = std::lower_bound(positions.begin(), positions.end(), range.end());
  for (const AttributedString::Run& run : text.runs(range)) {
    const QTextCharFormat format = displayCharFormat(run.attributes, scale);
    const QString piece = text.string().mid(run.range.location, run.range.length);
    qsizetype start = 0;
    for (qsizetype i = 0; i <= piece.size(); ++i) {
      const bool end = i == piece.size();
      if (!end && nextBreak != lastBreak && *nextBreak == run.range.location + i) {
        if (i > start) cursor.insertText(piece.mid(start, i - start), format);
        cursor.insertBlock(displayBlockFormatAt(text, run.range.location + i, breaks, scale), format);
        ++nextBreak;
        start = i;
      }
      const QChar c = end ? QChar() : piece.at(i);
      if (!end && isOrdinaryCharacter(c)) continue;
      if (i > start) cursor.insertText(piece.mid(start, i - start), format);
      if (!end) {
        if (c == u'\n') {
          cursor.insertBlock(displayBlockFormatAt(text, run.range.location + i + 1, breaks, scale), format);
        } else if (c == QChar(kAttachmentCharacter) && attachments == AttachmentDrawing::picture &&
                   run.attributes->attachment) {
          insertAttachmentPicture(cursor, format, run.attributes->attachment, scale);
        } else if (c == QChar(kAttachmentCharacter)) {
          QTextCharFormat object = format;
          object.setObjectType(kAttachmentObjectType);
          cursor.insertText(QString(QChar::ObjectReplacementCharacter), object);
        } else {
          QTextCharFormat standIn = format;
          standIn.setProperty(kOriginalCharacterProperty, int(c.unicode()));
          cursor.insertText(QString(c == u'\r' || c == QChar::ParagraphSeparator ? QChar::LineSeparator
                                                                                 : QChar::ReplacementCharacter),
                            standIn);
        }
      }
      start = i + 1;
    }
  }
}

namespace {

// Cuts the paragraph part text[start, end) (no "\n" in it) into runs.
void cutIntoRuns(const QString& text, qsizetype start, qsizetype end, std::vector<qsizetype>& breaks) {
  constexpr qsizetype kLookAhead = 256;
  qsizetype runStart = start;
  while (end - runStart > kLongParagraphLength) {
    qsizetype at = runStart + kParagraphRunLength;
    // After a space if one is near: the run's last line then ends where a line would.
    for (qsizetype i = at; i < at + kLookAhead; ++i) {
      if (text.at(i - 1) == u' ') {
        at = i;
        break;
      }
    }
    if (text.at(at - 1).isHighSurrogate()) ++at;
    breaks.push_back(at);
    runStart = at;
  }
}

}  // namespace

bool RunBreaks::contains(qsizetype index) const {
  return std::binary_search(positions_.begin(), positions_.end(), index);
}

qsizetype RunBreaks::countBefore(qsizetype index) const {
  return std::lower_bound(positions_.begin(), positions_.end(), index) - positions_.begin();
}

qsizetype RunBreaks::countThrough(qsizetype index) const {
  return std::upper_bound(positions_.begin(), positions_.end(), index) - positions_.begin();
}

qsizetype RunBreaks::textPosition(qsizetype documentPosition) const {
  // Break i sits at document position positions_[i] + i: the breaks before a document position
  // are those with positions_[i] + i < documentPosition.
  qsizetype low = 0;
  qsizetype high = qsizetype(positions_.size());
  while (low < high) {
    const qsizetype middle = (low + high) / 2;
    if (positions_[middle] + middle < documentPosition) low = middle + 1;
    else high = middle;
  }
  return documentPosition - low;
}

qsizetype RunBreaks::breakBefore(qsizetype index) const {
  const qsizetype count = countBefore(index);
  return count > 0 ? positions_[count - 1] : -1;
}

qsizetype RunBreaks::breakAfter(qsizetype index) const {
  const qsizetype count = countThrough(index);
  return count < qsizetype(positions_.size()) ? positions_[count] : -1;
}

void RunBreaks::replace(qsizetype from, qsizetype to, qsizetype delta, const std::vector<qsizetype>& inside) {
  const auto first = std::upper_bound(positions_.begin(), positions_.end(), from);
  const auto last = std::lower_bound(first, positions_.end(), to);
  for (auto it = last; it != positions_.end(); ++it) *it += delta;
  const auto at = positions_.erase(first, last);
  positions_.insert(at, inside.begin(), inside.end());
}

std::vector<qsizetype> runBreaksIn(const QString& text, qsizetype start, qsizetype end) {
  std::vector<qsizetype> breaks;
  // Line ends found by QStringView's search, much faster than a look at each character: a
  // note of many short paragraphs is scanned whole before its first slice is shown.
  const QStringView part = QStringView(text).first(end);
  for (qsizetype partStart = start;;) {
    const qsizetype lineEnd = part.indexOf(QChar(u'\n'), partStart);
    const qsizetype partEnd = lineEnd < 0 ? end : lineEnd;
    if (partEnd - partStart > kLongParagraphLength) cutIntoRuns(text, partStart, partEnd, breaks);
    if (lineEnd < 0) break;
    partStart = lineEnd + 1;
  }
  return breaks;
}

QTextCharFormat displayCharFormat(const Attributes& attributes, double scale) {
  return charFormatForAttributes(attributes, scale);
}

QTextCharFormat displayCharFormat(const std::shared_ptr<const Attributes>& attributes, double scale) {
  return charFormatForAttributes(*attributes, scale);
}

QTextBlockFormat displayBlockFormat(const ParagraphStyle& style, double scale) {
  return blockFormatForParagraphStyle(style, scale);
}

std::shared_ptr<const TextAttachment> attachmentOfFormat(const QTextFormat& format) {
  const QVariant value = format.property(DisplayProperty::Attachment);
  if (!value.isValid()) return nullptr;
  return value.value<std::shared_ptr<const TextAttachment>>();
}

Attributes attributesFromCharFormat(const QTextCharFormat& format, const QTextBlockFormat& block, double scale) {
  return attributesFromFormats(format, block, scale);
}

void projectDocument(QTextDocument& document, const AttributedString& text, double scale, const RunBreaks& breaks) {
  // Cleared inside the edit: the whole document then counts as new, which Qt's layout takes in
  // steps from the event loop (a change of a part of it is laid out at once, and that costs
  // more than linear time in a large document).
  QTextCursor cursor(&document);
  cursor.beginEditBlock();
  document.clear();
  cursor.setBlockFormat(displayBlockFormatAt(text, 0, breaks, scale));
  insertDisplayText(cursor, text, {0, text.length()}, scale, breaks);
  cursor.endEditBlock();
}

AttributedString attributedStringFromDocument(const QTextDocument& document, TextRange range, double scale) {
  auto read = [&](const QTextCharFormat& format, const QTextBlockFormat& block) {
    return std::make_shared<const Attributes>(attributesFromCharFormat(format, block, scale));
  };
  AttributedStringBuilder builder;
  const qsizetype end = range.end();
  for (QTextBlock block = document.findBlock(int(range.location)); block.isValid() && block.position() < end;
       block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      const qsizetype start = std::max<qsizetype>(fragment.position(), range.location);
      const qsizetype stop = std::min<qsizetype>(fragment.position() + fragment.length(), end);
      if (start >= stop) continue;
      const QTextCharFormat format = fragment.charFormat();
      if (format.isImageFormat() && !attachmentOfFormat(format)) continue;  // pictures of foreign text
      builder.setAttributes(read(format, block.blockFormat()));
      QString piece = fragment.text().mid(start - fragment.position(), stop - start);
      if (format.hasProperty(kOriginalCharacterProperty)) {
        piece.fill(QChar(char16_t(format.intProperty(kOriginalCharacterProperty))));
      }
      builder.append(piece);
    }
    const qsizetype separator = block.position() + block.length() - 1;
    if (separator >= range.location && separator < end && block.next().isValid() &&
        !block.next().blockFormat().boolProperty(kRunContinuationProperty)) {
      builder.setAttributes(
          read(block.next().charFormat(), block.blockFormat()));
      builder.append(u"\n");
    }
  }
  return builder.finish();
}

QMimeData* mimeDataForAttributedString(const AttributedString& text) {
  auto* data = new QMimeData;
  data->setData(kRichTextMimeType, rtfdData(text));
  QString plain = text.string();
  plain.remove(QChar(kAttachmentCharacter));
  data->setText(plain);
  return data;
}

namespace {

// A paste's plain text with its line ends made "\n" and without attachment characters.
QString plainPastedText(QString text) {
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(u'\r', u'\n');
  text.replace(QChar::ParagraphSeparator, u'\n');
  text.replace(QChar::LineSeparator, u'\n');
  text.remove(QChar(kAttachmentCharacter));
  return text;
}

// The data of a format as the mime data holds it, without Qt's conversion to a string: through
// the protected accessor that QMimeData's own getters call. Asked for bytes, a platform's
// clipboard hands over what the other application wrote.
struct HeldMimeData : QMimeData {
  static QVariant of(const QMimeData& data, const QString& format) {
    return (data.*(&HeldMimeData::retrieveData))(format, QMetaType(QMetaType::QByteArray));
  }
};

bool isStringOrBytes(const QVariant& value) {
  return value.typeId() == QMetaType::QString || value.typeId() == QMetaType::QByteArray;
}

}  // namespace

qsizetype PastedText::size() const {
  if (content.typeId() == QMetaType::QString) return content.toString().size();
  if (content.typeId() == QMetaType::QByteArray) return content.toByteArray().size();
  return 0;
}

bool PastedText::exceeds(qsizetype maxLength) const {
  // Any encoding takes at most four bytes for a character.
  return content.typeId() == QMetaType::QByteArray ? size() / 4 > maxLength : size() > maxLength;
}

PastedText pastedTextOfMimeData(const QMimeData& data) {
  if (data.hasFormat(kRichTextMimeType)) return {};
  if (data.hasHtml()) {
    QVariant held = HeldMimeData::of(data, QStringLiteral("text/html"));
    if (!isStringOrBytes(held)) held = data.html();
    return {PastedText::Kind::html, std::move(held)};
  }
  if (!data.hasText()) return {};
  const QString utf8Plain = QStringLiteral("text/plain;charset=utf-8");
  QVariant held = HeldMimeData::of(data, data.hasFormat(utf8Plain) ? utf8Plain : QStringLiteral("text/plain"));
  if (!isStringOrBytes(held)) held = data.text();  // what Qt makes of other data (links)
  return {PastedText::Kind::plain, std::move(held)};
}

HtmlReading readPastedText(const PastedText& pasted, const Attributes& typing,
                           const std::function<bool()>& cancelled) {
  if (pasted.kind == PastedText::Kind::none) return {};
  if (pasted.exceeds(kMaxRichTextInputLength)) return {RichTextReadStatus::tooLong, {}};
  QString text;
  if (pasted.content.typeId() == QMetaType::QByteArray) {
    // Decoded as QMimeData decodes: HTML by its byte order mark or declared charset, else UTF-8.
    const QByteArray bytes = pasted.content.toByteArray();  // shared
    QStringDecoder decoder;
    if (pasted.kind == PastedText::Kind::html) decoder = QStringDecoder::decoderForHtml(bytes);
    text = decoder.isValid() ? QString(decoder(bytes)) : QString::fromUtf8(bytes);
  } else {
    text = pasted.content.toString();
  }
  if (pasted.kind == PastedText::Kind::html) return readHtml(text, typing, cancelled);
  if (text.size() > kMaxRichTextInputLength) return {RichTextReadStatus::tooLong, {}};
  if (cancelled && cancelled()) return {RichTextReadStatus::cancelled, {}};
  return {RichTextReadStatus::ok, AttributedString(plainPastedText(std::move(text)), typing)};
}

std::optional<AttributedString> attributedStringFromMimeData(const QMimeData& data, const Attributes& typing) {
  if (data.hasFormat(kRichTextMimeType)) {
    if (auto text = attributedStringFromRtfdData(data.data(kRichTextMimeType))) return text;
  }
  if (data.hasHtml()) return attributedStringFromHtml(data.html(), typing);
  if (data.hasText()) return AttributedString(plainPastedText(data.text()), typing);
  return std::nullopt;
}

}  // namespace brimwald
