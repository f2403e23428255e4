#include "editor/TextDisplay.h"

#include "richtext/Rtfd.h"

#include <QFont>
#include <QMimeData>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextFragment>
#include <QUrl>

Q_DECLARE_METATYPE(std::shared_ptr<const brimwald::Attributes>)

namespace brimwald {

namespace {

constexpr const char* kRichTextMimeType = "application/x-brimwald-rtfd";

QColor qColor(const RgbaColor& c) { return QColor(c.red, c.green, c.blue, c.alpha); }
RgbaColor rgba(const QColor& c) {
  return {std::uint8_t(c.red()), std::uint8_t(c.green()), std::uint8_t(c.blue()), std::uint8_t(c.alpha())};
}

// A document that never loads anything named by the HTML it is given.
class ClosedDocument final : public QTextDocument {
 protected:
  QVariant loadResource(int, const QUrl&) override { return QVariant(); }
};

// Characters that QTextCursor::insertText would turn into block or frame breaks. They are
// shown as a stand-in character whose format remembers the original, so that positions stay
// one to one and the text reads back unchanged.
constexpr int kOriginalCharacterProperty = QTextFormat::UserProperty + 0x4258;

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
  return displayCharFormat(std::make_shared<const Attributes>(attributes), scale);
}

QTextCharFormat displayCharFormat(const std::shared_ptr<const Attributes>& held, double scale) {
  const Attributes& attributes = *held;
  QTextCharFormat format;
  const Font font = attributes.font.value_or(Font{QStringLiteral("Helvetica"), {}, 400, false, 12});
  QFont qfont;
  QStringList families;
  if (!font.family.isEmpty()) families << font.family;
  if (!font.face.isEmpty()) families << font.face;
  if (!families.isEmpty()) qfont.setFamilies(families);
  qfont.setWeight(QFont::Weight(std::clamp(font.weight, 100, 900)));
  qfont.setItalic(font.italic);
  qfont.setPointSizeF(std::max(1.0, font.pointSize * scale));
  format.setFont(qfont, QTextCharFormat::FontPropertiesAll);
  format.setForeground(attributes.foregroundColor ? qColor(*attributes.foregroundColor) : QColor(Qt::black));
  if (attributes.backgroundColor) format.setBackground(qColor(*attributes.backgroundColor));
  switch (attributes.underline) {
    case UnderlineStyle::None:
      break;
    case UnderlineStyle::Single:
    case UnderlineStyle::Thick:
      format.setUnderlineStyle(QTextCharFormat::SingleUnderline);
      break;
    case UnderlineStyle::Double:
      format.setUnderlineStyle(QTextCharFormat::DashUnderline);
      break;
  }
  format.setFontStrikeOut(attributes.strikethrough != StrikethroughStyle::None);
  if (!attributes.link.isEmpty()) {
    format.setAnchor(true);
    format.setAnchorHref(attributes.link);
  }
  format.setProperty(kAttributesProperty, QVariant::fromValue(held));
  return format;
}

QTextBlockFormat displayBlockFormat(const ParagraphStyle& style, double scale) {
  QTextBlockFormat format;
  switch (style.alignment) {
    case TextAlignment::Natural: format.setAlignment(Qt::AlignLeading | Qt::AlignAbsolute); break;
    case TextAlignment::Left: format.setAlignment(Qt::AlignLeft | Qt::AlignAbsolute); break;
    case TextAlignment::Right: format.setAlignment(Qt::AlignRight | Qt::AlignAbsolute); break;
    case TextAlignment::Center: format.setAlignment(Qt::AlignHCenter); break;
    case TextAlignment::Justified: format.setAlignment(Qt::AlignJustify); break;
  }
  if (style.baseWritingDirection == WritingDirection::RightToLeft) format.setLayoutDirection(Qt::RightToLeft);
  if (style.baseWritingDirection == WritingDirection::LeftToRight) format.setLayoutDirection(Qt::LeftToRight);
  format.setLeftMargin(style.headIndent * scale);
  format.setTextIndent((style.firstLineHeadIndent - style.headIndent) * scale);
  format.setRightMargin(std::abs(style.tailIndent) * scale);
  format.setTopMargin(style.paragraphSpacingBefore * scale);
  format.setBottomMargin(style.paragraphSpacing * scale);
  if (style.minimumLineHeight > 0) {
    format.setLineHeight(style.minimumLineHeight * scale, QTextBlockFormat::MinimumHeight);
  }
  QList<QTextOption::Tab> tabs;
  for (const TabStop& stop : style.tabStops) {
    QTextOption::TabType type = QTextOption::LeftTab;
    if (stop.alignment == TabAlignment::Right) type = QTextOption::RightTab;
    if (stop.alignment == TabAlignment::Center) type = QTextOption::CenterTab;
    if (stop.alignment == TabAlignment::Decimal) type = QTextOption::DelimiterTab;
    tabs.append(QTextOption::Tab(stop.location * scale, type, type == QTextOption::DelimiterTab ? QChar(u'.') : QChar()));
  }
  format.setTabPositions(tabs);
  return format;
}

std::shared_ptr<const TextAttachment> attachmentOfFormat(const QTextFormat& format) {
  const QVariant value = format.property(kAttributesProperty);
  if (!value.canConvert<std::shared_ptr<const Attributes>>()) return nullptr;
  const auto attributes = value.value<std::shared_ptr<const Attributes>>();
  return attributes ? attributes->attachment : nullptr;
}

Attributes attributesFromCharFormat(const QTextCharFormat& format, double scale) {
  const QVariant own = format.property(kAttributesProperty);
  if (own.isValid() && own.canConvert<std::shared_ptr<const Attributes>>()) {
    if (auto attributes = own.value<std::shared_ptr<const Attributes>>()) return *attributes;
  }
  Attributes out;
  const QFont qfont = format.font();
  Font font;
  font.family = qfont.families().value(0, qfont.family());
  font.weight = qfont.weight();
  font.italic = qfont.italic();
  const double size = qfont.pointSizeF() > 0 ? qfont.pointSizeF() : 12 * scale;
  font.pointSize = size / (scale > 0 ? scale : 1);
  out.font = font;
  if (format.hasProperty(QTextFormat::ForegroundBrush)) out.foregroundColor = rgba(format.foreground().color());
  if (format.hasProperty(QTextFormat::BackgroundBrush)) out.backgroundColor = rgba(format.background().color());
  if (format.fontUnderline()) out.underline = UnderlineStyle::Single;
  if (format.fontStrikeOut()) out.strikethrough = StrikethroughStyle::Single;
  if (format.isAnchor()) out.link = format.anchorHref();
  return out;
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
      builder.setAttributes(std::make_shared<const Attributes>(attributesFromCharFormat(format, scale)));
      QString piece = fragment.text().mid(start - fragment.position(), stop - start);
      if (format.hasProperty(kOriginalCharacterProperty)) {
        piece.fill(QChar(char16_t(format.intProperty(kOriginalCharacterProperty))));
      }
      builder.append(piece);
    }
    const qsizetype separator = block.position() + block.length() - 1;
    if (separator >= range.location && separator < end && block.next().isValid()) {
      builder.setAttributes(
          std::make_shared<const Attributes>(attributesFromCharFormat(block.next().charFormat(), scale)));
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
  if (data.hasHtml()) {
    ClosedDocument document;
    document.setHtml(data.html());
    AttributedString text = attributedStringFromDocument(document, {0, document.characterCount() - 1}, 1.0);
    // Line breaks of the HTML (<br>) become paragraphs of the note.
    QString lines = text.string();
    for (qsizetype i = 0; i < lines.size(); ++i) {
      if (lines.at(i) == QChar::LineSeparator) text.replaceCharacters({i, 1}, QStringLiteral("\n"));
    }
    return text;
  }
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
