// The display bridge: models shown as QTextDocuments and read back position by position.
#include "kit/DisplayBridge.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <gtest/gtest.h>

namespace brimwald {
namespace {

// Turns AttributedString models into QTextDocuments with makeDisplayDocument, then checks both
// what Qt holds and what attributedStringFromDocument gives back. The helpers make the input:
// encoded pictures, one richly filled set of attributes, and a table of named models that the
// round trip and the scale test both loop over. The other tests build their own texts and look at
// character formats, block formats, image resources and edits made through a cursor. Cursor
// positions need care: QTextCursor::charFormat describes the character before the cursor, so
// position i + 1 reads model index i.
QByteArray pictureBytes(QSize size, QColor color, const char* format) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, format);
  return bytes;
}

QByteArray pngBytes(QSize size, QColor color) {
  return pictureBytes(size, color, "PNG");
}

// These numbers are tied to literals in the tests: 13.5 points becomes 27 at scale 2 and 40.5 at
// scale 3, and the indents and spacings reappear as doubled margins in
// ShowsAttributesAsQtDrawsThem. Change one here and those literals must follow.
Attributes richAttributes() {
  Attributes a;
  a.font = Font{"Avenir Next", "AvenirNext-DemiBoldItalic", 600, true, 13.5};
  a.foregroundColor = RgbaColor{237, 94, 27, 255};
  a.backgroundColor = RgbaColor{250, 179, 106, 128};
  a.underline = UnderlineStyle::Double;
  a.strikethrough = StrikethroughStyle::Single;
  a.link = "https://example.com/a b";
  a.paragraphStyle.alignment = TextAlignment::Center;
  a.paragraphStyle.baseWritingDirection = WritingDirection::RightToLeft;
  a.paragraphStyle.minimumLineHeight = 14;
  a.paragraphStyle.maximumLineHeight = 30;
  a.paragraphStyle.paragraphSpacingBefore = 3;
  a.paragraphStyle.paragraphSpacing = 6;
  a.paragraphStyle.headIndent = 20;
  a.paragraphStyle.firstLineHeadIndent = 10;
  // The negative value shows up as a positive right margin, 15 × 2 = 30 at scale 2.
  a.paragraphStyle.tailIndent = -15;
  a.paragraphStyle.tabStops = {{28, TabAlignment::Left}, {100.5, TabAlignment::Decimal}};
  return a;
}

// Every model of the table, with a name for failures.
std::vector<std::pair<const char*, AttributedString>> models() {
  std::vector<std::pair<const char*, AttributedString>> out;
  out.emplace_back("empty", AttributedString());
  out.emplace_back("plain", AttributedString("hello\nworld"));
  out.emplace_back("every attribute", AttributedString("Rich text\nsecond line", richAttributes()));

  // Indices count UTF-16 units: a is 0, the NBSP 1, b 2, a space 3, the emoji 4 and 5, a space 6,
  // c 7, the line feeds 8 and 9, and "last" starts at 10. The ranges below are a start and a
  // length, so an edit to this text shifts them.
  AttributedString mixed("a\u00A0b 😀 c\n\nlast");
  Attributes bold;
  bold.font = Font{"Helvetica", "", 700, false, 12};
  mixed.setAttributes({2, 4}, bold);  // "b 😀" with its surrogate pair
  Attributes underlined;
  underlined.underline = UnderlineStyle::Thick;
  underlined.strikethrough = StrikethroughStyle::Double;
  mixed.setAttributes({7, 2}, underlined);  // "c\n"
  ParagraphStyle right;
  right.alignment = TextAlignment::Right;
  mixed.setParagraphStyle({9, 1}, right);  // the empty paragraph
  out.emplace_back("NBSP, emoji, empty paragraph", mixed);

  // Without a size of its own this picture shows at its pixel size, 40 by 20; the next one has as
  // many pixels but asks for 80 by 40.
  auto picture = std::make_shared<const TextAttachment>(
      TextAttachment{"photo.png", pngBytes({40, 20}, Qt::red), std::nullopt});
  auto sized = std::make_shared<const TextAttachment>(
      TextAttachment{"photo2.png", pngBytes({40, 20}, Qt::blue), SizeF{80, 40}});
  auto file = std::make_shared<const TextAttachment>(TextAttachment{"Report.zip", QByteArray("PK\x03\x04 zip"), {}});
  AttributedString withAttachments("before ");
  withAttachments.append(AttributedString::fromAttachment(picture));
  withAttachments.append(AttributedString("\n"));
  withAttachments.append(AttributedString::fromAttachment(sized, richAttributes()));
  withAttachments.append(AttributedString::fromAttachment(file));
  withAttachments.append(AttributedString(" after\n"));
  out.emplace_back("attachments", withAttachments);

  // Characters Qt would turn into block separators of its own, and a bare U+FFFC.
  out.emplace_back("separators", AttributedString(QString::fromUtf16(u"a\r\nb\rc\u2029d\u2028e\uFDD0\uFFFC f")));
  return out;
}

// Compares the text first, then the attributes index by index, then the whole value. The
// comparisons have no tolerance, so a font size drawn as 13.5 × 1.75 = 23.625 has to come back as
// 13.5 and not merely close to it.
TEST(DisplayBridge, ModelsReadBackAtEveryPosition) {
  for (double scale : {1.0, 1.75}) {
    for (const auto& [name, model] : models()) {
      SCOPED_TRACE(::testing::Message() << name << " at scale " << scale);
      auto document = makeDisplayDocument(model, scale);
      // A QTextDocument counts one closing paragraph separator even when empty, so the empty model
      // gives 1 - 1 = 0. The check is fatal because the loop below uses one index for both sides.
      ASSERT_EQ(document->characterCount() - 1, model.length());  // the document's own end aside
      const AttributedString back = attributedStringFromDocument(*document);
      ASSERT_EQ(back.string(), model.string());
      for (qsizetype i = 0; i < model.length(); ++i) {
        // Display positions equal model positions: the document shows the same character there.
        const QChar shown = document->characterAt(int(i));
        const QChar original = model.string().at(i);
        // Qt ends a block with U+2029 where the model has a line feed. Carriage return, U+2029 and
        // U+FDD0 are left out of the comparison of shown characters, but they still have to come
        // back unchanged in the string check above.
        if (original == u'\n') {
          EXPECT_EQ(shown, QChar(QChar::ParagraphSeparator)) << "index " << i;
        } else if (original != u'\r' && original != QChar(0x2029) && original != QChar(0xFDD0)) {
          EXPECT_EQ(shown, original) << "index " << i;
        }
        // EXPECT_TRUE alone would print just "false" on a mismatch, hence both descriptions in the
        // message.
        EXPECT_TRUE(back.attributesAt(i) == model.attributesAt(i))
            << "index " << i << "\nmodel: " << model.debugDescription().toStdString()
            << "\nback:  " << back.debugDescription().toStdString();
      }
      // For the empty model the loop runs zero times, so this and the two checks before the loop
      // are what cover it.
      EXPECT_TRUE(back == model);
    }
  }
}

TEST(DisplayBridge, ShowsAttributesAsQtDrawsThem) {
  AttributedString text("Rich\nplain", richAttributes());
  // The range covers "plain", indices 5 to 9. The line feed at index 4 keeps the rich attributes,
  // and with them the style of the first paragraph.
  text.setAttributes({5, 5}, Attributes());
  auto document = makeDisplayDocument(text, 2.0);

  QTextCursor cursor(document.get());
  cursor.setPosition(1);
  const QTextCharFormat rich = cursor.charFormat();
  EXPECT_EQ(rich.fontPointSize(), 27.0);  // 13.5 at scale 2
  EXPECT_EQ(rich.fontWeight(), 600);
  EXPECT_TRUE(rich.fontItalic());
  // A yes or no that can't tell Double from Single. Since the round trip expects Double back, the
  // bridge has to carry the exact style in something other than this flag.
  EXPECT_TRUE(rich.fontUnderline());
  EXPECT_TRUE(rich.fontStrikeOut());
  EXPECT_EQ(rich.foreground().color(), QColor(237, 94, 27));
  EXPECT_EQ(rich.anchorHref(), "https://example.com/a b");
  const QTextBlockFormat block = document->begin().blockFormat();
  EXPECT_EQ(block.alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
  EXPECT_EQ(block.layoutDirection(), Qt::RightToLeft);
  // Qt measures the first line from the left margin, while the model gives both indents from the
  // same edge. So headIndent 20 becomes 20 × 2 = 40, and the first line (10 - 20) × 2 = -20.
  EXPECT_EQ(block.leftMargin(), 40.0);
  EXPECT_EQ(block.textIndent(), -20.0);
  EXPECT_EQ(block.rightMargin(), 30.0);
  EXPECT_EQ(block.topMargin(), 6.0);
  EXPECT_EQ(block.bottomMargin(), 12.0);
  ASSERT_EQ(block.tabPositions().size(), 2);
  // The first line's indent is taken off the model's position and the rest is scaled: (100.5 - 10)
  // × 2 = 181.
  EXPECT_EQ(block.tabPositions()[1].position, 181.0);  // from where the first line starts (10 points in)

  // The second paragraph has the default style: nothing drawn for it.
  const QTextBlockFormat plain = document->begin().next().blockFormat();
  EXPECT_EQ(plain.leftMargin(), 0.0);
  // alignment() reports left for a format that has none set, so the property itself is tested.
  EXPECT_FALSE(plain.hasProperty(QTextFormat::BlockAlignment));
  // Text without a font is drawn at its 12 points times the scale, and reads back without one.
  cursor.setPosition(7);
  EXPECT_EQ(cursor.charFormat().fontPointSize(), 24.0);
  EXPECT_FALSE(cursor.charFormat().hasProperty(QTextFormat::FontFamilies));
  EXPECT_FALSE(attributedStringFromDocument(*document).attributesAt(7).font.has_value());
}

// Looks first at how contents and sizes are judged without a document, then at the image formats
// and resources of a document at scale 1.5, and last at painted pixels. isDisplayablePicture gets
// the bytes alone, so the file name has no part in its answer.
TEST(DisplayBridge, AttachmentsShowAsPicturesOrFileCells) {
  auto picture = std::make_shared<const TextAttachment>(TextAttachment{"p.png", pngBytes({40, 20}, Qt::red), {}});
  auto sized = std::make_shared<const TextAttachment>(
      TextAttachment{"p.png", pngBytes({40, 20}, Qt::red), SizeF{20, 10}});
  auto file = std::make_shared<const TextAttachment>(TextAttachment{"Notes.txt", QByteArray("just text"), {}});
  auto jpeg = std::make_shared<const TextAttachment>(
      TextAttachment{"photo.jpg", pictureBytes({30, 40}, Qt::green, "JPEG"), {}});
  auto bmp = std::make_shared<const TextAttachment>(TextAttachment{"old.bmp", pictureBytes({30, 40}, Qt::green, "BMP"), {}});
  // An image writer that produced nothing could also make the BMP count as not displayable, so
  // there must be bytes to judge first.
  ASSERT_FALSE(bmp->contents.isEmpty());
  EXPECT_TRUE(isDisplayablePicture(jpeg->contents));
  EXPECT_FALSE(isDisplayablePicture(bmp->contents));  // other pictures show as file cells
  EXPECT_EQ(attachmentDisplaySize(*jpeg), (SizeF{30, 40}));
  EXPECT_EQ(attachmentDisplaySize(*bmp).height, 36);
  EXPECT_EQ(attachmentDisplayImage(*jpeg).size(), QSize(30, 40));
  AttributedString text = AttributedString::fromAttachment(picture);
  text.append(AttributedString::fromAttachment(sized));
  text.append(AttributedString::fromAttachment(file));
  auto document = makeDisplayDocument(text, 1.5);

  QTextCursor cursor(document.get());
  // Both attachments hold the same pixels. The one without a size shows at 40 by 20 times 1.5, the
  // other at the 20 by 10 it asks for times 1.5.
  const QSizeF expected[] = {{60, 30}, {30, 15}};
  for (int i = 0; i < 2; ++i) {
    cursor.setPosition(i + 1);
    const QTextImageFormat format = cursor.charFormat().toImageFormat();
    ASSERT_TRUE(format.isValid());
    EXPECT_EQ(QSizeF(format.width(), format.height()), expected[i]);
    // The format's name is the key under which the document holds the image, so this takes the
    // same route as Qt does when drawing.
    const QImage image = document->resource(QTextDocument::ImageResource, QUrl(format.name())).value<QImage>();
    ASSERT_FALSE(image.isNull());
    // An exact colour can be asked of PNG, which is lossless; the JPEG above is checked for kind
    // and size only.
    EXPECT_EQ(image.pixelColor(image.width() / 2, image.height() / 2), QColor(Qt::red));
  }
  cursor.setPosition(3);
  const QTextImageFormat cell = cursor.charFormat().toImageFormat();
  ASSERT_TRUE(cell.isValid());
  EXPECT_EQ(cell.height(), 36 * 1.5);
  // The width is a lower bound, 180 here, while the height is fixed at 54.
  EXPECT_GE(cell.width(), 120 * 1.5);
  EXPECT_FALSE(document->resource(QTextDocument::ImageResource, QUrl(cell.name())).value<QImage>().isNull());

  // Drawing a document of the picture alone paints it whole, at its shown size.
  auto alone = makeDisplayDocument(AttributedString::fromAttachment(picture), 1.5);
  QImage canvas(200, 100, QImage::Format_ARGB32);
  canvas.fill(Qt::white);
  QPainter painter(&canvas);
  alone->drawContents(&painter);
  painter.end();
  int red = 0;
  for (int y = 0; y < canvas.height(); ++y) {
    for (int x = 0; x < canvas.width(); ++x) red += canvas.pixelColor(x, y) == QColor(Qt::red) ? 1 : 0;
  }
  // That is 1800 pixels of pure red. Clipping, another size or blended edges would change the
  // count, while the picture's place on the canvas doesn't matter as long as it fits.
  EXPECT_EQ(red, 60 * 30);
}

// Rescales a document in place and compares it with one built at the target scale, so that
// setDocumentScale and makeDisplayDocument can't drift apart. The model read back has to stay
// equal, because the scale is no part of it.
TEST(DisplayBridge, ScaleChangesDrawingOnly) {
  for (const auto& [name, text] : models()) {
    SCOPED_TRACE(name);
    auto document = makeDisplayDocument(text, 1.0);
    QTextCursor selection(document.get());
    // Clamped for the empty model, whose sole valid position is 0.
    selection.setPosition(std::min<int>(2, int(text.length())));
    setDocumentScale(*document, 3.0);
    EXPECT_EQ(documentScale(*document), 3.0);
    EXPECT_EQ(selection.position(), std::min<int>(2, int(text.length())));  // cursors stay
    EXPECT_TRUE(attributedStringFromDocument(*document) == text);
    // The same as a document made at that scale.
    auto direct = makeDisplayDocument(text, 3.0);
    for (int i = 0; i < int(text.length()); ++i) {
      QTextCursor a(document.get());
      QTextCursor b(direct.get());
      a.setPosition(i + 1);
      b.setPosition(i + 1);
      EXPECT_EQ(a.charFormat().fontPointSize(), b.charFormat().fontPointSize()) << i;
      EXPECT_EQ(a.blockFormat().leftMargin(), b.blockFormat().leftMargin()) << i;
      // For ordinary text both widths are 0, as its format has no image width; the line matters at
      // attachments.
      EXPECT_EQ(a.charFormat().toImageFormat().width(), b.charFormat().toImageFormat().width()) << i;
    }
  }
  AttributedString rich("Scaled words\nand more", richAttributes());
  rich.append(AttributedString(" plain"));
  auto document = makeDisplayDocument(rich, 1.0);
  setDocumentScale(*document, 3.0);
  QTextCursor cursor(document.get());
  cursor.setPosition(2);
  EXPECT_EQ(cursor.charFormat().fontPointSize(), 40.5);
  cursor.setPosition(int(rich.length()));  // in the text without a font
  // Text without a font is still drawn at 12 points, so 12 × 3 = 36. That size must not turn into
  // a font when read back, or the equality below fails.
  EXPECT_EQ(cursor.charFormat().fontPointSize(), 36.0);
  EXPECT_TRUE(attributedStringFromDocument(*document) == rich);
}

// Changes the document through a cursor, as an editor would, and reads the result as a model.
// "two" is at indices 4 to 6, the line feed at 7 and "three" at 8 to 12.
TEST(DisplayBridge, EditsThroughQtReadBackAsModelAttributes) {
  AttributedString text("one two\nthree");
  auto document = makeDisplayDocument(text, 2.0);
  QTextCursor cursor(document.get());
  cursor.setPosition(4);
  cursor.setPosition(7, QTextCursor::KeepAnchor);
  QTextCharFormat bold;
  bold.setFontWeight(700);
  bold.setFontPointSize(28);  // 14 points at scale 2
  // The merged format sets weight and size but names no family, and that is enough for these
  // characters to read back with a font.
  cursor.mergeCharFormat(bold);
  ParagraphStyle centred;
  centred.alignment = TextAlignment::Center;
  // Moving without KeepAnchor drops the selection, so the style goes to the paragraph that holds
  // position 9.
  cursor.setPosition(9);
  applyParagraphStyle(cursor, centred);

  const AttributedString back = attributedStringFromDocument(*document);
  ASSERT_EQ(back.string(), text.string());
  // Fatal, because the next lines dereference the optional.
  ASSERT_TRUE(back.attributesAt(5).font.has_value());
  EXPECT_EQ(back.attributesAt(5).font->weight, 700);
  EXPECT_EQ(back.attributesAt(5).font->pointSize, 14.0);
  EXPECT_FALSE(back.attributesAt(3).font.has_value());
  // Index 10 lies past the cursor and index 2 in the paragraph before: the style reaches beyond
  // the cursor within its paragraph but not across the line feed.
  EXPECT_EQ(back.attributesAt(10).paragraphStyle.alignment, TextAlignment::Center);
  EXPECT_EQ(back.attributesAt(2).paragraphStyle.alignment, TextAlignment::Natural);
  EXPECT_EQ(document->lastBlock().blockFormat().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
}

}  // namespace
}  // namespace brimwald
