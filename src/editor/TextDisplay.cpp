#include "editor/TextDisplay.h"

#include "kit/DisplayBridge.h"
#include "kit/HtmlReader.h"
#include "richtext/Rtfd.h"

#include <QFont>
#include <QMimeData>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextFragment>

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

void insertText(QTextCursor& cursor, const AttributedString& text, TextRange range, double scale) {
  for (const AttributedString::Run& run : text.runs(range)) {
    const QTextCharFormat format = displayCharFormat(run.attributes, scale);
    const QString piece = text.string().mid(run.range.location, run.range.length);
    qsizetype start = 0;
    for (qsizetype i = 0; i <= piece.size(); ++i) {
      const bool end = i == piece.size();
      const QChar c = end ? QChar() : piece.at(i);
      if (!end && c != u'\n' && c != QChar(kAttachmentCharacter) && !isBreakingCharacter(c)) continue;
      if (i > start) cursor.insertText(piece.mid(start, i - start), format);
      if (!end) {
        if (c == u'\n') {
          cursor.insertBlock(cursor.blockFormat(), format);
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

// The paragraph style of the block that starts at position.
const ParagraphStyle& styleOfBlockAt(const AttributedString& text, qsizetype position) {
  if (position < text.length()) return text.attributesAt(position).paragraphStyle;
  if (position > 0) return text.attributesAt(position - 1).paragraphStyle;
  static const ParagraphStyle none;
  return none;
}

void formatBlocks(QTextDocument& document, const AttributedString& text, TextRange range, double scale) {
  QTextBlock block = document.findBlock(int(range.location));
  while (block.isValid() && block.position() <= range.end()) {
    QTextCursor cursor(block);
    cursor.setBlockFormat(displayBlockFormat(styleOfBlockAt(text, block.position()), scale));
    block = block.next();
  }
}

}  // namespace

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

void projectDocument(QTextDocument& document, const AttributedString& text, double scale) {
  document.clear();
  QTextCursor cursor(&document);
  cursor.beginEditBlock();
  cursor.setBlockFormat(displayBlockFormat(styleOfBlockAt(text, 0), scale));
  insertText(cursor, text, {0, text.length()}, scale);
  formatBlocks(document, text, {0, text.length()}, scale);
  cursor.endEditBlock();
}

void projectDocumentRange(QTextDocument& document, const AttributedString& text, TextRange oldRange,
                          qsizetype newLength, double scale) {
  QTextCursor cursor(&document);
  cursor.beginEditBlock();
  cursor.setPosition(int(oldRange.location));
  cursor.setPosition(int(oldRange.end()), QTextCursor::KeepAnchor);
  cursor.removeSelectedText();
  insertText(cursor, text, {oldRange.location, newLength}, scale);
  formatBlocks(document, text, {oldRange.location, newLength}, scale);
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
    if (separator >= range.location && separator < end && block.next().isValid()) {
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

std::optional<AttributedString> attributedStringFromMimeData(const QMimeData& data, const Attributes& typing) {
  if (data.hasFormat(kRichTextMimeType)) {
    if (auto text = attributedStringFromRtfdData(data.data(kRichTextMimeType))) return text;
  }
  if (data.hasHtml()) return attributedStringFromHtml(data.html(), typing);
  if (data.hasText()) {
    QString text = data.text();
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    text.replace(QChar::ParagraphSeparator, u'\n');
    text.replace(QChar::LineSeparator, u'\n');
    text.remove(QChar(kAttachmentCharacter));
    return AttributedString(text, typing);
  }
  return std::nullopt;
}

}  // namespace brimwald
