/*
 * Translates between the model's attributed text and a QTextDocument drawn at a scale. Going in,
 * runs become char formats and line ends become blocks, while model values that Qt cannot hold
 * travel beside the drawn ones as custom properties. Coming back, those stored values win where
 * they still match what is drawn, and the rest is read from Qt and divided by the scale. The
 * document remembers its scale, which reading, paragraph edits and rescaling all rely on.
 * Attachments are drawn from image resources, either the picture or a painted file cell.
 */
#include "kit/DisplayBridge.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QFontMetricsF>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>
#include <QUrl>

#include <cmath>

namespace brimwald {

namespace {

// Dynamic property of the document that holds its scale. It is written when content is filled from
// the start and by setDocumentScale.
const char* const kScaleProperty = "brimwaldDisplayScale";
constexpr double kFileCellHeight = 36;
constexpr double kFileCellMinWidth = 120;
constexpr double kFileCellMaxWidth = 300;
// Every picture shows within a square of this side (points, before the display scale): wider than
// any text column, and the bound on the pixels a document keeps for it, whatever size the
// attachment claims.
constexpr double kMaximumPictureSide = 1280;

// NaN, infinite, zero and negative scales count as 1, because the scale is a divisor as well as a
// factor.
double validScale(double scale) {
  return std::isfinite(scale) && scale > 0 ? scale : 1.0;
}

// Qt finds a format in a document's collection by a hash that leaves out values of our own
// types (paragraph style, attachment) and lists (font families): formats that differ only there
// would share one hash and be compared one by one, and a text of many paragraph styles would
// take time growing with their square to show. The key differs where they differ.
size_t paragraphStyleHash(const ParagraphStyle& s) {
  size_t h = qHashMulti(0, int(s.alignment), int(s.baseWritingDirection), s.minimumLineHeight, s.maximumLineHeight,
                        s.paragraphSpacingBefore, s.paragraphSpacing, s.headIndent, s.firstLineHeadIndent, s.tailIndent);
  // Each stop is chained into the running hash, so the number and the order of the stops count
  // too.
  for (const TabStop& t : s.tabStops) h = qHashMulti(h, t.location, int(t.alignment));
  return h;
}

int formatKey(const Attributes& a) {
  size_t h = paragraphStyleHash(a.paragraphStyle);
  if (a.font) h = qHashMulti(h, a.font->family, a.font->face);
  // The attachment counts by address: two attachments with equal contents get different keys.
  h = qHashMulti(h, static_cast<const void*>(a.attachment.get()));
  // The property is an int, so the upper half of the hash is folded into the lower instead of
  // being cut off.
  return int(h ^ (h >> 32));
}

QColor toQColor(const RgbaColor& c) {
  return QColor(c.red, c.green, c.blue, c.alpha);
}

RgbaColor fromQColor(const QColor& c) {
  const QColor rgb = c.toRgb();
  return RgbaColor{static_cast<std::uint8_t>(rgb.red()), static_cast<std::uint8_t>(rgb.green()),
                   static_cast<std::uint8_t>(rgb.blue()), static_cast<std::uint8_t>(rgb.alpha())};
}

// Characters that QTextCursor::insertText turns into block separators, and what stands in
// for them in the document.
bool needsStandIn(char16_t c) {
  // A line feed is not listed because appendDocumentContent turns it into a real block before this
  // test is reached.
  return c == u'\r' || c == 0x2029 || c == 0xFDD0 || c == 0xFDD1;
}
char16_t standInFor(char16_t c) {
  return (c == u'\r' || c == 0x2029) ? char16_t(0x2028) : char16_t(0xFFFD);
}

QString resourceName(const TextAttachment* attachment) {
  // The name comes from the attachment's address, so repeated uses of one attachment share a
  // resource. The formats hold a shared pointer to the attachment, which keeps that address taken
  // while they exist.
  return QStringLiteral("brimwald-attachment:%1").arg(reinterpret_cast<quintptr>(attachment), 0, 16);
}

// Judges by the bytes and not by the file name. The result is empty when no image format is
// recognised.
QString pictureFormat(const QByteArray& bytes) {
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  return QString::fromLatin1(QImageReader::imageFormat(&buffer));
}

QFont fileCellFont() {
  QFont font;
  font.setPointSizeF(11);
  return font;
}

QTextImageFormat imageFormatFor(const QTextCharFormat& base, const std::shared_ptr<const TextAttachment>& attachment,
                                double scale) {
  QTextImageFormat image;
  // Merging keeps the image object type set by the constructor and brings in the base's
  // properties, such as the attachment and the paragraph style.
  image.merge(base);
  const SizeF size = attachmentDisplaySize(*attachment);
  image.setName(resourceName(attachment.get()));
  // Only the size in the format is scaled, not the resource: a 200 by 100 picture at scale 1.5
  // takes 300 by 150.
  image.setWidth(size.width * scale);
  image.setHeight(size.height * scale);
  return image;
}

void addResource(QTextDocument& document, const std::shared_ptr<const TextAttachment>& attachment) {
  const QUrl name(resourceName(attachment.get()));
  // An attachment already registered under this name is not decoded or painted again.
  if (document.resource(QTextDocument::ImageResource, name).isValid()) return;
  document.addResource(QTextDocument::ImageResource, name, attachmentDisplayImage(*attachment));
}

Qt::Alignment alignmentFor(TextAlignment a) {
  switch (a) {
    // Natural follows the paragraph's direction. Left and Right carry AlignAbsolute, without which
    // Qt would mirror them in right-to-left paragraphs.
    case TextAlignment::Natural: return Qt::AlignLeading;
    case TextAlignment::Left: return Qt::AlignLeft | Qt::AlignAbsolute;
    case TextAlignment::Right: return Qt::AlignRight | Qt::AlignAbsolute;
    case TextAlignment::Center: return Qt::AlignHCenter;
    case TextAlignment::Justified: return Qt::AlignJustify;
  }
  return Qt::AlignLeading;
}

}  // namespace

// --- attachments ---------------------------------------------------------------------------

bool isDisplayablePicture(const QByteArray& bytes) {
  const QString format = pictureFormat(bytes);
  // Other formats show as file cells, even those Qt could decode.
  return format == u"png" || format == u"jpeg" || format == u"jpg";
}

namespace {

SizeF fileCellSize(const TextAttachment& attachment) {
  const QFontMetricsF metrics(fileCellFont());
  // The 44 covers the 34 before the text and the 6 after it, with 4 to spare. A name 100 wide
  // gives a cell of 144, one 50 wide is raised to 120, and one 400 wide is held to 300 and elided
  // when painted.
  const double width =
      std::clamp(metrics.horizontalAdvance(attachment.fileName) + 44.0, kFileCellMinWidth, kFileCellMaxWidth);
  return SizeF{width, kFileCellHeight};
}

bool isUsableSize(double width, double height) {
  return std::isfinite(width) && std::isfinite(height) && width > 0 && height > 0;
}

}  // namespace

SizeF attachmentDisplaySize(const TextAttachment& attachment) {
  // Only pictures take the size the attachment claims; a file cell is a file cell.
  if (!isDisplayablePicture(attachment.contents)) return fileCellSize(attachment);
  SizeF size{0, 0};
  // A usable claimed size is taken without reading the picture's own. Otherwise the pixel size
  // counts as points.
  if (attachment.imageSize && isUsableSize(attachment.imageSize->width, attachment.imageSize->height)) {
    size = *attachment.imageSize;
  } else {
    QBuffer buffer;
    buffer.setData(attachment.contents);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    QSize pixels = reader.size();
    // The reader reports the size as stored, before the automatic turn. The flag is set for every
    // quarter turn, so a 4000 by 3000 picture stored sideways counts as 3000 by 4000.
    if (reader.transformation() & QImageIOHandler::TransformationRotate90) pixels.transpose();
    size = SizeF{double(pixels.width()), double(pixels.height())};
  }
  // A picture whose size cannot be read gives an invalid size, and is measured as a file cell.
  if (!isUsableSize(size.width, size.height)) return fileCellSize(attachment);
  // The 1.0 means pictures are only ever shrunk, and one factor for both sides keeps the
  // proportions: 3000 by 4000 gives 0.32, so 960 by 1280.
  const double factor = std::min({1.0, kMaximumPictureSide / size.width, kMaximumPictureSide / size.height});
  return SizeF{size.width * factor, size.height * factor};
}

// Decodes the picture, or paints a file cell when the bytes are no displayable picture or cannot
// be decoded. The image is independent of the display scale, so rescaling a document needs no new
// resource.
QImage attachmentDisplayImage(const TextAttachment& attachment) {
  if (isDisplayablePicture(attachment.contents)) {
    QBuffer buffer;
    buffer.setData(attachment.contents);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    // Twice the shown size is enough for sharp drawing on high-density screens.
    const SizeF shown = attachmentDisplaySize(attachment);
    const QSize natural = reader.size();
    const QSize wanted = QSize(int(std::ceil(shown.width * 2)), int(std::ceil(shown.height * 2))).expandedTo(QSize(1, 1));
    // Decoding at a reduced size saves memory, and is done only when the picture is larger than
    // wanted in both directions. Quarter-turned pictures are read in full, because the wanted size
    // is measured after the turn and the scaled size applies before it.
    if (natural.isValid() && natural.width() > wanted.width() && natural.height() > wanted.height() &&
        !(reader.transformation() & QImageIOHandler::TransformationRotate90)) {
      // Proportions come from the pixels, not from the claimed size: 4000 by 3000 with 1000 by
      // 1000 wanted is read as 1000 by 750.
      reader.setScaledSize(natural.scaled(wanted, Qt::KeepAspectRatio));
    }
    QImage image = reader.read();
    if (!image.isNull()) return image;
  }
  // A file cell: a rounded box with a page symbol and the file's name.
  const SizeF size = attachmentDisplaySize(attachment);
  const qreal ratio = 2;
  QImage image(QSize(int(std::ceil(size.width * ratio)), int(std::ceil(size.height * ratio))),
               QImage::Format_ARGB32_Premultiplied);
  // From here the painter works in points while the image has twice the pixels: a cell of 120 by
  // 36 is 240 by 72 pixels.
  image.setDevicePixelRatio(ratio);
  // A new QImage holds undefined pixels, which would show around the rounded corners.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF box(0.5, 0.5, size.width - 1, size.height - 1);
  painter.setPen(QColor(0, 0, 0, 60));
  painter.setBrush(QColor(242, 242, 242));
  painter.drawRoundedRect(box, 6, 6);
  // The page: a rectangle with a folded corner.
  const QRectF page(10, 7, 16, 22);
  QPainterPath path;
  path.moveTo(page.left(), page.top());
  path.lineTo(page.right() - 5, page.top());
  path.lineTo(page.right(), page.top() + 5);
  path.lineTo(page.right(), page.bottom());
  path.lineTo(page.left(), page.bottom());
  path.closeSubpath();
  painter.setPen(QColor(120, 120, 120));
  painter.setBrush(Qt::white);
  painter.drawPath(path);
  painter.drawLine(QPointF(page.right() - 5, page.top()), QPointF(page.right() - 5, page.top() + 5));
  painter.drawLine(QPointF(page.right() - 5, page.top() + 5), QPointF(page.right(), page.top() + 5));
  painter.setFont(fileCellFont());
  painter.setPen(QColor(40, 40, 40));
  const QRectF textRect(34, 0, size.width - 40, size.height);
  // Eliding in the middle keeps the start of the name and its extension readable.
  const QString name = QFontMetricsF(fileCellFont()).elidedText(attachment.fileName, Qt::ElideMiddle, textRect.width());
  painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, name);
  // Painting has to end before the image is handed out, as the painter would otherwise outlive the
  // return.
  painter.end();
  return image;
}

// --- formats -----------------------------------------------------------------------------

QTextCharFormat charFormatForAttributes(const Attributes& a, double scale) {
  scale = validScale(scale);
  QTextCharFormat f;
  if (a.font) {
    // Tells a font of the model from the bare size that font-less text is given below.
    // attributesFromFormats depends on it.
    f.setProperty(DisplayProperty::HasFont, true);
    if (!a.font->family.isEmpty()) f.setFontFamilies(QStringList{a.font->family});
    if (!a.font->face.isEmpty()) f.setProperty(DisplayProperty::FontFace, a.font->face);
    f.setFontWeight(a.font->weight);
    f.setFontItalic(a.font->italic);
    // An unusable size is drawn at 12, but the raw model value is what gets stored. A size of 13
    // at scale 1.5 is drawn at 19.5 and stored as 13.
    const double size = std::isfinite(a.font->pointSize) && a.font->pointSize > 0 ? a.font->pointSize : 12;
    f.setFontPointSize(size * scale);
    f.setProperty(DisplayProperty::ModelPointSize, a.font->pointSize);
  } else {
    // No font in the model: the document's family at the size such text has, scaled like the rest.
    f.setFontPointSize(kFontlessPointSize * scale);
    // The drawn size is stored so that reading can tell whether someone has changed it since.
    f.setProperty(DisplayProperty::FontlessPointSize, kFontlessPointSize * scale);
  }
  if (a.foregroundColor) f.setForeground(toQColor(*a.foregroundColor));
  if (a.backgroundColor) f.setBackground(toQColor(*a.backgroundColor));
  if (a.underline != UnderlineStyle::None) {
    f.setFontUnderline(true);
    // Qt's flag alone already means a single line, so only the other styles need a stored value.
    if (a.underline != UnderlineStyle::Single) f.setProperty(DisplayProperty::UnderlineStyle, int(a.underline));
  }
  if (a.strikethrough != StrikethroughStyle::None) {
    f.setFontStrikeOut(true);
    if (a.strikethrough != StrikethroughStyle::Single) {
      f.setProperty(DisplayProperty::StrikethroughStyle, int(a.strikethrough));
    }
  }
  if (!a.link.isEmpty()) {
    f.setAnchor(true);
    f.setAnchorHref(a.link);
  }
  // Each character carries its own paragraph style, because the block can only show one of them,
  // that of its first character.
  f.setProperty(DisplayProperty::ParagraphStyle, QVariant::fromValue(a.paragraphStyle));
  if (a.attachment) f.setProperty(DisplayProperty::Attachment, QVariant::fromValue(a.attachment));
  // The key is computed from the model attributes, so a property added to the format by hand
  // afterwards does not enter it.
  f.setProperty(DisplayProperty::FormatKey, formatKey(a));
  return f;
}

QTextBlockFormat blockFormatForParagraphStyle(const ParagraphStyle& s, double scale) {
  scale = validScale(scale);
  QTextBlockFormat b;
  // The whole style is stored because the drawing below loses parts of it: a maximum line height
  // without an equal minimum, the sign of the tail indent, and stops that lie before the line
  // start.
  b.setProperty(DisplayProperty::ParagraphStyle, QVariant::fromValue(s));
  const size_t key = paragraphStyleHash(s);
  b.setProperty(DisplayProperty::FormatKey, int(key ^ (key >> 32)));
  if (s.alignment != TextAlignment::Natural) b.setAlignment(alignmentFor(s.alignment));
  if (s.baseWritingDirection == WritingDirection::LeftToRight) b.setLayoutDirection(Qt::LeftToRight);
  if (s.baseWritingDirection == WritingDirection::RightToLeft) b.setLayoutDirection(Qt::RightToLeft);
  // Equal limits give a fixed height, so 20 and 20 at scale 1.5 give exactly 30. With a minimum of
  // 20 and a maximum of 40 only the minimum is drawn.
  if (s.minimumLineHeight > 0 && s.maximumLineHeight > 0 && s.minimumLineHeight == s.maximumLineHeight) {
    b.setLineHeight(s.minimumLineHeight * scale, QTextBlockFormat::FixedHeight);
  } else if (s.minimumLineHeight > 0) {
    b.setLineHeight(s.minimumLineHeight * scale, QTextBlockFormat::MinimumHeight);
  }
  if (s.paragraphSpacingBefore != 0) b.setTopMargin(s.paragraphSpacingBefore * scale);
  if (s.paragraphSpacing != 0) b.setBottomMargin(s.paragraphSpacing * scale);
  if (s.headIndent != 0) b.setLeftMargin(s.headIndent * scale);
  // Qt's text indent is relative to the left margin: a head indent of 20 with a first line at 35
  // gives 15, and with a first line at 0 gives a hanging -20.
  if (s.firstLineHeadIndent != s.headIndent) b.setTextIndent((s.firstLineHeadIndent - s.headIndent) * scale);
  if (s.tailIndent != 0) b.setRightMargin(std::fabs(s.tailIndent) * scale);
  if (!s.tabStops.empty()) {
    QList<QTextOption::Tab> tabs;
    for (const TabStop& t : s.tabStops) {
      QTextOption::TabType type = QTextOption::LeftTab;
      QChar delimiter;
      switch (t.alignment) {
        case TabAlignment::Left: type = QTextOption::LeftTab; break;
        case TabAlignment::Right: type = QTextOption::RightTab; break;
        case TabAlignment::Center: type = QTextOption::CenterTab; break;
        case TabAlignment::Decimal: type = QTextOption::DelimiterTab; delimiter = u'.'; break;
      }
      // The model measures a stop from the leading margin, Qt from where the line starts.
      const double position = t.location - s.firstLineHeadIndent;
      // Stops at or before the line start are not drawn. A stop at 72 with a first line at 36 lies
      // at 36, or 54 at scale 1.5.
      if (position <= 0) continue;
      tabs.append(QTextOption::Tab(position * scale, type, delimiter));
    }
    b.setTabPositions(tabs);
  }
  return b;
}

ParagraphStyle paragraphStyleFromBlockFormat(const QTextBlockFormat& b, double scale) {
  scale = validScale(scale);
  const QVariant stored = b.property(DisplayProperty::ParagraphStyle);
  // The stored style is returned unscaled and as it was given. The drawn values are read only for
  // blocks that do not carry one.
  if (stored.canConvert<ParagraphStyle>() && stored.isValid()) return stored.value<ParagraphStyle>();
  // A block made elsewhere: read what Qt holds.
  ParagraphStyle s;
  if (b.hasProperty(QTextFormat::BlockAlignment)) {
    const Qt::Alignment a = b.alignment();
    // The order matters, since in Qt leading equals left and trailing equals right. A plain left
    // without AlignAbsolute therefore stays natural, while the two absolute sides are tested
    // before the trailing case.
    if (a & Qt::AlignJustify) s.alignment = TextAlignment::Justified;
    else if (a & Qt::AlignHCenter) s.alignment = TextAlignment::Center;
    else if ((a & Qt::AlignRight) && (a & Qt::AlignAbsolute)) s.alignment = TextAlignment::Right;
    else if ((a & Qt::AlignLeft) && (a & Qt::AlignAbsolute)) s.alignment = TextAlignment::Left;
    else if (a & Qt::AlignTrailing) s.alignment = TextAlignment::Right;
  }
  if (b.hasProperty(QTextFormat::LayoutDirection)) {
    s.baseWritingDirection =
        b.layoutDirection() == Qt::RightToLeft ? WritingDirection::RightToLeft : WritingDirection::LeftToRight;
  }
  if (b.lineHeightType() == QTextBlockFormat::MinimumHeight) s.minimumLineHeight = b.lineHeight() / scale;
  if (b.lineHeightType() == QTextBlockFormat::FixedHeight) {
    s.minimumLineHeight = s.maximumLineHeight = b.lineHeight() / scale;
  }
  s.paragraphSpacingBefore = b.topMargin() / scale;
  s.paragraphSpacing = b.bottomMargin() / scale;
  s.headIndent = b.leftMargin() / scale;
  s.firstLineHeadIndent = (b.leftMargin() + b.textIndent()) / scale;
  // The model's tail indent comes back negative: a right margin of 30 at scale 1.5 becomes -20.
  s.tailIndent = -b.rightMargin() / scale;
  for (const QTextOption::Tab& t : b.tabPositions()) {
    TabAlignment a = TabAlignment::Left;
    switch (t.type) {
      case QTextOption::LeftTab: a = TabAlignment::Left; break;
      case QTextOption::RightTab: a = TabAlignment::Right; break;
      case QTextOption::CenterTab: a = TabAlignment::Center; break;
      case QTextOption::DelimiterTab: a = TabAlignment::Decimal; break;
    }
    // Undoes the shift made in blockFormatForParagraphStyle: 54 at scale 1.5 with a first line at
    // 36 is 72 again. The first line indent must therefore be read before the stops.
    s.tabStops.push_back(TabStop{t.position / scale + s.firstLineHeadIndent, a});
  }
  return s;
}

Attributes attributesFromFormats(const QTextCharFormat& f, const QTextBlockFormat& block, double scale) {
  scale = validScale(scale);
  Attributes a;
  // A character drawn at the size of font-less text, with no family given since, has no font.
  const bool fontless = !f.boolProperty(DisplayProperty::HasFont) && f.hasProperty(DisplayProperty::FontlessPointSize) &&
                        !f.hasProperty(QTextFormat::FontFamilies) &&
                        std::fabs(f.fontPointSize() - f.doubleProperty(DisplayProperty::FontlessPointSize)) < 1e-6;
  // A size or a family set from outside is enough to make a font, even without the HasFont mark.
  if (!fontless && (f.boolProperty(DisplayProperty::HasFont) || f.hasProperty(QTextFormat::FontPointSize) ||
                    f.hasProperty(QTextFormat::FontFamilies))) {
    Font font;
    font.family = f.fontFamilies().toStringList().value(0);
    font.face = f.stringProperty(DisplayProperty::FontFace);
    font.weight = f.hasProperty(QTextFormat::FontWeight) ? f.fontWeight() : 400;
    font.italic = f.fontItalic();
    const double shown = f.fontPointSize();
    if (f.hasProperty(DisplayProperty::ModelPointSize)) {
      const double model = f.doubleProperty(DisplayProperty::ModelPointSize);
      const double drawn = (std::isfinite(model) && model > 0 ? model : 12) * scale;
      // The stored size holds only while the text is still drawn at it. With a stored 13 at scale
      // 1.5, a shown 19.5 gives back 13, but a size changed to 24 gives 16. Comparing with the
      // fallback of 12 lets an unusable stored size come back unchanged too.
      font.pointSize = (!f.hasProperty(QTextFormat::FontPointSize) || std::fabs(drawn - shown) < 1e-6)
                           ? model
                           : shown / scale;
    } else {
      font.pointSize = shown > 0 ? shown / scale : 12;
    }
    a.font = font;
  }
  if (f.hasProperty(QTextFormat::ForegroundBrush) && f.foreground().style() != Qt::NoBrush) {
    a.foregroundColor = fromQColor(f.foreground().color());
  }
  if (f.hasProperty(QTextFormat::BackgroundBrush) && f.background().style() != Qt::NoBrush) {
    a.backgroundColor = fromQColor(f.background().color());
  }
  if (f.fontUnderline()) {
    const int stored = f.intProperty(DisplayProperty::UnderlineStyle);
    // The property reads as 0 when absent, and a value other than Double or Thick counts as a
    // single line.
    a.underline = (stored == int(UnderlineStyle::Double) || stored == int(UnderlineStyle::Thick))
                      ? static_cast<UnderlineStyle>(stored)
                      : UnderlineStyle::Single;
  }
  if (f.fontStrikeOut()) {
    const int stored = f.intProperty(DisplayProperty::StrikethroughStyle);
    a.strikethrough = stored == int(StrikethroughStyle::Double) ? StrikethroughStyle::Double : StrikethroughStyle::Single;
  }
  if (f.isAnchor()) a.link = f.anchorHref();
  const QVariant style = f.property(DisplayProperty::ParagraphStyle);
  // The character's own style goes before its block's, so text whose paragraphs mix styles reads
  // back as it was.
  a.paragraphStyle = style.isValid() && style.canConvert<ParagraphStyle>() ? style.value<ParagraphStyle>()
                                                                           : paragraphStyleFromBlockFormat(block, scale);
  const QVariant attachment = f.property(DisplayProperty::Attachment);
  if (attachment.isValid()) a.attachment = attachment.value<std::shared_ptr<const TextAttachment>>();
  return a;
}

// Works on whole paragraphs, even when the selection touches only part of them. A second cursor
// makes the edit, so the caller's selection is not replaced, and the edit block makes it one undo
// step.
void applyParagraphStyle(QTextCursor& cursor, const ParagraphStyle& style) {
  QTextDocument* document = cursor.document();
  if (!document) return;
  const double scale = documentScale(*document);
  const QTextBlock first = document->findBlock(cursor.selectionStart());
  const QTextBlock last = document->findBlock(cursor.selectionEnd());
  QTextCursor edit(document);
  edit.beginEditBlock();
  edit.setPosition(first.position());
  // A block's length counts its line end, so one less stops at the end of the last paragraph and
  // leaves the next block's format alone.
  edit.setPosition(last.position() + last.length() - 1, QTextCursor::KeepAnchor);
  edit.setBlockFormat(blockFormatForParagraphStyle(style, scale));
  QTextCharFormat styleOnly;
  styleOnly.setProperty(DisplayProperty::ParagraphStyle, QVariant::fromValue(style));
  // The characters of those paragraphs, their line ends included (the last one only when it
  // is not the end of the document).
  const int end = std::min(last.position() + last.length(), document->characterCount() - 1);
  edit.setPosition(first.position());
  edit.setPosition(end, QTextCursor::KeepAnchor);
  // Merging changes the paragraph style alone and leaves fonts, colours, links and attachments as
  // they are.
  edit.mergeCharFormat(styleOnly);
  // Line ends are read back from block char formats, so the style has to be merged there as well.
  edit.mergeBlockCharFormat(styleOnly);
  edit.endEditBlock();
}

// --- documents ---------------------------------------------------------------------------

double documentScale(const QTextDocument& document) {
  const QVariant v = document.property(kScaleProperty);
  return v.isValid() ? validScale(v.toDouble()) : 1.0;
}

void setDocumentContent(QTextDocument& document, const AttributedString& text, double scale) {
  appendDocumentContent(document, text, {0, text.length()}, scale);
}

// Lets a long text be filled in pieces. The first piece must start at 0, which clears the document
// and records the scale; later ones must follow on in order with the same scale, as they neither
// clear nor record anything.
void appendDocumentContent(QTextDocument& document, const AttributedString& text, TextRange range, double scale) {
  scale = validScale(scale);
  const QString& chars = text.string();
  const qsizetype length = chars.size();
  range.location = std::clamp<qsizetype>(range.location, 0, length);
  // The location is clamped first because the length depends on it: 12 and 10 in a text of 15
  // become 12 and 3.
  range.length = std::clamp<qsizetype>(range.length, 0, length - range.location);
  auto styleAt = [&](qsizetype index) -> const ParagraphStyle& {
    return text.attributesAt(std::clamp<qsizetype>(index, 0, std::max<qsizetype>(0, length - 1))).paragraphStyle;
  };

  QTextCursor cursor(&document);
  cursor.beginEditBlock();
  if (range.location == 0) {
    // Cleared inside the edit: the whole document then counts as new, which Qt's layout takes in
    // steps (a change of a part of it is laid out at once, in more than linear time when large).
    document.clear();
    document.setProperty(kScaleProperty, scale);
    // The cleared document already has one block, which no insertBlock call below makes, so it
    // gets its formats here.
    cursor.setBlockFormat(blockFormatForParagraphStyle(length > 0 ? styleAt(0) : ParagraphStyle(), scale));
    if (length > 0) cursor.setBlockCharFormat(charFormatForAttributes(text.attributesAt(0), scale));
  } else {
    cursor.movePosition(QTextCursor::End);
  }

  for (const AttributedString::Run& run : text.runs(range)) {
    const Attributes& attributes = *run.attributes;
    const QTextCharFormat format = charFormatForAttributes(attributes, scale);
    QString segment;
    // Plain characters are gathered and inserted together. Every insertion with a format of its
    // own must flush first, or the text would come out of order.
    auto flush = [&] {
      if (!segment.isEmpty()) cursor.insertText(segment, format);
      segment.clear();
    };
    for (qsizetype i = run.range.location; i < run.range.end(); ++i) {
      const char16_t c = chars.at(i).unicode();
      if (c == u'\n') {
        flush();
        // The new block is laid out with the style of its first character (this line end's
        // own style when nothing follows it).
        cursor.insertBlock(blockFormatForParagraphStyle(i + 1 < length ? styleAt(i + 1) : styleAt(i), scale), format);
      } else if (c == kAttachmentCharacter && attributes.attachment) {
        flush();
        addResource(document, attributes.attachment);
        cursor.insertText(QString(QChar(kAttachmentCharacter)), imageFormatFor(format, attributes.attachment, scale));
      } else if (needsStandIn(c)) {
        flush();
        QTextCharFormat standIn = format;
        standIn.setProperty(DisplayProperty::ModelCharacter, int(c));
        cursor.insertText(QString(QChar(standInFor(c))), standIn);
      } else {
        segment.append(QChar(c));
      }
    }
    flush();
  }
  cursor.endEditBlock();
}

// The returned pointer owns the document even when a parent is given, so it must be reset or
// released before the parent goes.
std::unique_ptr<QTextDocument> makeDisplayDocument(const AttributedString& text, double scale, QObject* parent) {
  auto document = std::make_unique<QTextDocument>(parent);
  setDocumentContent(*document, text, scale);
  return document;
}

AttributedString attributedStringFromDocument(const QTextDocument& document) {
  const double scale = documentScale(document);
  AttributedStringBuilder builder;
  std::shared_ptr<const Attributes> last;
  auto attributesFor = [&](const QTextCharFormat& f, const QTextBlockFormat& b) {
    auto a = std::make_shared<const Attributes>(attributesFromFormats(f, b, scale));
    // Neighbouring pieces with equal attributes share one object. Only the latest is remembered.
    if (last && *last == *a) return last;
    last = a;
    return a;
  };
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    const QTextBlockFormat blockFormat = block.blockFormat();
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.isValid()) continue;
      const QTextCharFormat f = fragment.charFormat();
      builder.setAttributes(attributesFor(f, blockFormat));
      QString fragmentText = fragment.text();
      if (f.hasProperty(DisplayProperty::ModelCharacter)) {
        const QChar original(static_cast<char16_t>(f.intProperty(DisplayProperty::ModelCharacter)));
        for (QChar& c : fragmentText) {
          if (c == QChar(0x2028) || c == QChar(0xFFFD)) c = original;
        }
      }
      builder.append(fragmentText);
    }
    const QTextBlock next = block.next();
    // Only a block with a successor ends in a line feed: the two blocks of "ab\ncd" give one, and
    // the end of the document gives none.
    if (next.isValid()) {
      // The line end between two blocks carries the next block's char format.
      builder.setAttributes(attributesFor(next.charFormat(), blockFormat));
      builder.append(u"\n");
    }
  }
  return builder.finish();
}

// The format must already carry the attachment property. Only the resource name and the size are
// set here, and reading back finds the attachment through that property.
void insertAttachmentPicture(QTextCursor& cursor, const QTextCharFormat& format,
                             const std::shared_ptr<const TextAttachment>& attachment, double scale) {
  scale = validScale(scale);
  addResource(*cursor.document(), attachment);
  cursor.insertText(QString(QChar(kAttachmentCharacter)), imageFormatFor(format, attachment, scale));
}

void setDocumentScale(QTextDocument& document, double scale) {
  scale = validScale(scale);
  const double previous = documentScale(document);
  if (previous == scale) return;
  // The same characters and attributes, drawn at the new scale: formats are replaced in place,
  // so that cursors and selections stay where they are.
  auto rescaled = [&](const QTextCharFormat& f, const QTextBlockFormat& b) {
    // Going through the model attributes instead of multiplying the drawn sizes keeps repeated
    // zooming from adding up rounding errors.
    const Attributes a = attributesFromFormats(f, b, previous);
    QTextCharFormat out = charFormatForAttributes(a, scale);
    if (f.hasProperty(DisplayProperty::ModelCharacter)) {
      out.setProperty(DisplayProperty::ModelCharacter, f.property(DisplayProperty::ModelCharacter));
    }
    // Without this a picture would lose its resource name and size and no longer be drawn.
    if (f.isImageFormat() && a.attachment) out = imageFormatFor(out, a.attachment, scale);
    return out;
  };
  QTextCursor cursor(&document);
  cursor.beginEditBlock();
  for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
    const QTextBlockFormat oldBlock = block.blockFormat();
    const QTextCharFormat separator = block.charFormat();
    // New formats are collected first, since setting one can split or join the fragments being
    // walked. The positions stay valid because no text changes.
    std::vector<std::pair<std::pair<int, int>, QTextCharFormat>> fragments;
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (fragment.isValid()) {
        fragments.push_back({{fragment.position(), fragment.length()}, rescaled(fragment.charFormat(), oldBlock)});
      }
    }
    cursor.setPosition(block.position());
    cursor.setBlockFormat(blockFormatForParagraphStyle(paragraphStyleFromBlockFormat(oldBlock, previous), scale));
    cursor.setBlockCharFormat(rescaled(separator, oldBlock));
    for (const auto& [range, format] : fragments) {
      cursor.setPosition(range.first);
      cursor.setPosition(range.first + range.second, QTextCursor::KeepAnchor);
      cursor.setCharFormat(format);
    }
  }
  cursor.endEditBlock();
  // Stored after the formats are replaced; later reads divide by the new value.
  document.setProperty(kScaleProperty, scale);
}

}  // namespace brimwald
