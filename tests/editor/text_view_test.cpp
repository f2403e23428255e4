/*
 * Drives a ContentTextView the way a user or the application would, through key clicks, pasted
 * MIME data, input-method events, resizes and notifications, and checks what comes out. The text
 * exists twice: as the model returned by textStorage() and as the QTextDocument on display, which
 * attributedStringFromDocument() turns back into a model for comparison. Edit tests keep an
 * expected string and apply to it by hand what the view should have done, so both copies can be
 * checked after a step. Views read their font size constant from the fixture's shared defaults_,
 * so a test has to set that constant before it rescales or posts the change notification.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QImage>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <QAbstractTextDocumentLayout>
#include <QInputMethodEvent>
#include <QTextCursor>
#include <QTextObjectInterface>

#include "editor/ImageAttachmentCell.h"

#include "EditorTestSupport.h"
#include "editor/ContentTextView.h"
#include "editor/TextDisplay.h"
#include "foundation/NotificationCenter.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

// Encodes the picture in memory, so the attachments need no files. The fill is needed because a
// new QImage holds uninitialised pixels.
QByteArray pngOf(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// A text with every kind of attribute, paragraph styles, special characters and attachments.
AttributedString richModel() {
  Attributes a;
  a.font = Font{QStringLiteral("Avenir Next"), QStringLiteral("AvenirNext-DemiBold"), 600, true, 15.5};
  a.foregroundColor = RgbaColor{10, 20, 30, 200};
  a.backgroundColor = RgbaColor{0, 0, 255, 255};
  a.underline = UnderlineStyle::Double;
  a.strikethrough = StrikethroughStyle::Single;
  a.link = QStringLiteral("https://example.org/a?b=c");
  a.paragraphStyle.alignment = TextAlignment::Center;
  a.paragraphStyle.firstLineHeadIndent = 12.5;
  a.paragraphStyle.headIndent = 6;
  a.paragraphStyle.tailIndent = -4;
  a.paragraphStyle.minimumLineHeight = 18;
  a.paragraphStyle.maximumLineHeight = 30;
  a.paragraphStyle.paragraphSpacingBefore = 3;
  a.paragraphStyle.paragraphSpacing = 5;
  a.paragraphStyle.baseWritingDirection = WritingDirection::RightToLeft;
  a.paragraphStyle.tabStops = {{28, TabAlignment::Left}, {100, TabAlignment::Decimal}};
  Attributes b;
  b.font = Font{QStringLiteral("Helvetica"), {}, 400, false, 12};
  AttributedString text(QStringLiteral("Title line\n"), a);
  // Holds characters that QTextDocument::toPlainText() would flatten: U+2029 and U+2028 become
  // newlines and U+00A0 becomes a plain space. Reading the document back that way would fail the
  // equality checks. The emoji takes two UTF-16 units, so positions after it test that lengths are
  // counted in code units.
  text.append(QString::fromUtf8("no\u00A0break\u2029para\rcr\u2028ls \U0001F600 emoji\tTab\n"), b);
  // This attachment has no size of its own while the PDF below carries 30 x 40, so both states of
  // the optional have to survive the round trip.
  auto picture = std::make_shared<TextAttachment>(TextAttachment{QStringLiteral("p.png"), pngOf(40, 20), std::nullopt});
  text.append(AttributedString::fromAttachment(picture, b));
  auto file = std::make_shared<TextAttachment>(TextAttachment{QStringLiteral("doc.pdf"), QByteArray("%PDF-"), SizeF{30, 40}});
  text.append(QStringLiteral(" and "), b);
  text.append(AttributedString::fromAttachment(file, a));
  // Two newlines at the end leave an empty last paragraph, which must not be lost or merged when
  // the text is read back.
  text.append(QStringLiteral("\n\n"), a);
  return text;
}

class TextViewTest : public EditorFixture {};

TEST_F(TextViewTest, ModelsShowAndReadBackUnchanged) {
  struct Case {
    const char* name;
    AttributedString text;
  };
  const Case cases[] = {
      {"empty", AttributedString()},
      {"plain", AttributedString(QStringLiteral("one\ntwo"), plain())},
      {"every attribute and special character", richModel()},
      {"only newlines", AttributedString(QStringLiteral("\n\n\n"), plain())},
      {"attachment first", AttributedString::fromAttachment(
                               std::make_shared<TextAttachment>(TextAttachment{QStringLiteral("x.png"), pngOf(8, 8), {}}),
                               plain())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContentTextView view(nullptr, defaults_.get());
    view.setAttributedString(c.text);
    EXPECT_EQ(view.textStorage(), c.text);
    // QTextDocument counts the separator of its final block, so an empty document reports 1.
    // Without it the count must equal the model's length, which keeps positions interchangeable
    // between the two.
    EXPECT_EQ(view.document()->characterCount() - 1, c.text.length());
    // The read-back is given the scale the view displays at, so that model sizes come out whatever
    // the font size constant is.
    EXPECT_EQ(attributedStringFromDocument(*view.document(), {0, c.text.length()}, view.displayScale()), c.text);
    // Rescaling changes the display only.
    for (int constant = 1; constant <= 9; ++constant) {
      defaults_->set("EntryFontSizeConstant", constant);
      view.rescale();
      ASSERT_EQ(view.textStorage(), c.text);
      ASSERT_EQ(attributedStringFromDocument(*view.document(), {0, c.text.length()}, view.displayScale()), c.text);
    }
    // The loop ended on constant 9, which gives 22/12. Elsewhere in these tests constant 3 gives
    // 12/12 and constant 1 gives 10/12.
    EXPECT_DOUBLE_EQ(view.currentTextScaleFactor(), 22.0 / 12);
    // The defaults outlive the view, so without this the next case would build its view with
    // constant 9 still stored.
    defaults_->set("EntryFontSizeConstant", 5);
  }
}

TEST_F(TextViewTest, UserEditsChangeTheModelAndTheDisplayAlike) {
  ContentTextView view(nullptr, defaults_.get());
  const AttributedString start = richModel();
  view.setAttributedString(start);
  QSignalSpy changes(&view, &TextView::didChangeText);
  std::vector<std::pair<TextRange, std::optional<QString>>> asked;
  // Logs each request and allows it. The log is compared with the number of didChangeText signals
  // further down.
  view.shouldChangeText = [&](TextRange range, const std::optional<QString>& replacement) {
    asked.emplace_back(range, replacement);
    return true;
  };
  AttributedString expected = start;
  view.setSelectedRange({5, 0});
  view.setTypingAttributes(plain(13));
  QTest::keyClicks(&view, "XY");
  // The inserted letters must carry the 13 point typing attributes, not those of the title text
  // around them.
  expected.replaceCharacters({5, 0}, AttributedString(QStringLiteral("XY"), plain(13)));
  EXPECT_EQ(view.textStorage(), expected);

  QTest::keyClick(&view, Qt::Key_Backspace);
  // The caret stood at 7 after typing X at 5 and Y at 6, so Backspace removes index 6 and leaves
  // the caret at 6, where Return then puts its newline.
  expected.deleteCharacters({6, 1});
  EXPECT_EQ(view.textStorage(), expected);

  QTest::keyClick(&view, Qt::Key_Return);
  expected.replaceCharacters({6, 0}, AttributedString(QStringLiteral("\n"), plain(13)));
  EXPECT_EQ(view.textStorage(), expected);

  // Deleting backwards over an emoji removes both of its code units.
  const qsizetype emoji = expected.string().indexOf(QString::fromUtf8("\U0001F600"));
  // The caret goes behind both halves of the surrogate pair. Removing just one unit would leave
  // half a character in the model.
  view.setSelectedRange({emoji + 2, 0});
  QTest::keyClick(&view, Qt::Key_Backspace);
  expected.deleteCharacters({emoji, 2});
  EXPECT_EQ(view.textStorage(), expected);

  view.changeAttributesByUser({0, 3}, [](Attributes& a) { a.underline = UnderlineStyle::Thick; }, "Underline");
  expected.setUnderline({0, 3}, UnderlineStyle::Thick);
  EXPECT_EQ(view.textStorage(), expected);
  EXPECT_EQ(asked.back().second, std::nullopt);  // attribute-only change

  // Cut and paste go through the model with their attributes.
  view.setSelectedRange({0, 4});
  QTest::keyClick(&view, Qt::Key_X, Qt::ControlModifier);
  // Copied out before the deletion, because the paste is expected to bring back exactly this
  // piece: "Titl", with the thick underline on its first three characters.
  const AttributedString cut = expected.substring({0, 4});
  expected.deleteCharacters({0, 4});
  EXPECT_EQ(view.textStorage(), expected);
  // The caret moves to the very end, so the paste lands in the empty last paragraph and the
  // expected result is a simple append.
  view.setSelectedRange({expected.length(), 0});
  QTest::keyClick(&view, Qt::Key_V, Qt::ControlModifier);
  expected.append(cut);
  EXPECT_EQ(view.textStorage(), expected);

  EXPECT_EQ(attributedStringFromDocument(*view.document(), {0, expected.length()}, view.displayScale()), expected);
  // One didChangeText for each approved request, including the attribute-only one. A signal sent
  // twice, or an edit that skipped the question, would break the equality.
  EXPECT_EQ(changes.count(), int(asked.size()));

  // Undo walks back to the start, one named step at a time.
  EXPECT_EQ(view.undoActionName(), "Paste");
  while (view.canUndo()) view.undoEdit();
  EXPECT_EQ(view.textStorage(), start);
  EXPECT_EQ(attributedStringFromDocument(*view.document(), {0, start.length()}, view.displayScale()), start);

  // A refused edit changes nothing.
  view.shouldChangeText = [](TextRange, const std::optional<QString>&) { return false; };
  QTest::keyClicks(&view, "zz");
  EXPECT_EQ(view.textStorage(), start);
}

TEST_F(TextViewTest, PastedHtmlLoadsNothingAndKeepsItsText) {
  ContentTextView view(nullptr, defaults_.get());
  view.setTypingAttributes(plain());
  QMimeData data;
  data.setHtml(QStringLiteral("<p><b>Bold</b> and <img src=\"http://example.invalid/x.png\"> "
                              "<img src=\"file:///etc/hostname\">text<br>next</p>"));
  view.pasteMimeData(data);
  // Both images vanish without leaving an object character, the spaces around them collapse to
  // one, the line break becomes a newline, and the closing paragraph tag adds none at the end.
  EXPECT_EQ(view.textStorage().string(), QStringLiteral("Bold and text\nnext"));
  EXPECT_TRUE(view.textStorage().attributesAt(0).font->isBold());
  EXPECT_FALSE(view.textStorage().containsAttachments());
}

TEST_F(TextViewTest, MarginsAndPlaceholder) {
  ContentTextView view(nullptr, defaults_.get());
  EXPECT_DOUBLE_EQ(view.currentTextScaleFactor(), 14.0 / 12);
  // Margins grow with the text scale: at 14/12 the 35 on the left and right becomes about 40.8,
  // the 28 on top about 32.7 and the 58 at the bottom about 67.7.
  EXPECT_EQ(view.displayMargins(), QMarginsF(35 * 14.0 / 12, 28 * 14.0 / 12, 35 * 14.0 / 12, 58 * 14.0 / 12));
  view.setCollectionViewOffset(200);
  EXPECT_NEAR(view.currentInsets().vertical, 128.5, 1e-9);
  EXPECT_NEAR(view.currentInsets().originShift, 70.5, 1e-9);
  // 5, 9, then 1: the scale of the last one.
  for (int constant : {5, 9, 1}) {
    defaults_->set("EntryFontSizeConstant", constant);
    // The view is told through the notification here, not by a call to rescale(), so this covers
    // its subscription as well as the calculation.
    NotificationCenter::defaultCenter().post(kEntryTextScaleChangedNotification);
  }
  EXPECT_DOUBLE_EQ(view.currentTextScaleFactor(), 10.0 / 12);

  ContentTextView sample(nullptr, defaults_.get());
  sample.setForPreferences(true);
  EXPECT_EQ(sample.placeholderPoint(), QPointF(5, -3));
  EXPECT_EQ(sample.displayMargins(), QMarginsF(0, 0, 0, 0));
  EXPECT_EQ(sample.placeholder().string(), QString::fromUtf8("Type journal entry…"));

  // The placeholder shows only while the text is exactly empty.
  sample.resize(300, 100);
  sample.setAttributedString(AttributedString());
  const QImage empty = sample.grab().toImage();
  sample.setAttributedString(AttributedString(QStringLiteral(" "), plain()));
  const QImage space = sample.grab().toImage();
  EXPECT_NE(empty, space);
  sample.setAttributedString(AttributedString(QStringLiteral(" "), plain()));
  // Starts as a copy of the grabbed picture so that size and format match, and filling it detaches
  // it from the original. Equality then means that nothing but the base colour was painted,
  // neither placeholder nor caret.
  QImage blank = space;
  blank.fill(sample.palette().base().color());
  EXPECT_EQ(space, blank);

  // A new default entry font makes a new placeholder; the text keeps its font.
  defaults_->set("DefaultEntryFontSize", 20);
  NotificationCenter::defaultCenter().post(kDefaultEntryFontChangedNotification);
  EXPECT_EQ(sample.placeholder().attributesAt(0).font->pointSize, 20);
  EXPECT_EQ(sample.textStorage().attributesAt(0).font->pointSize, 14);
}

}  // namespace

namespace {

TEST_F(TextViewTest, AttachmentCellsFitTheTextWidth) {
  ContentTextView view(nullptr, defaults_.get());
  defaults_->set("EntryFontSizeConstant", 3);  // scale 1
  view.rescale();
  view.resize(800, 400);
  view.document()->setTextWidth(600);
  Attributes attributes = EditorFixture::plain();
  AttributedString text = AttributedString::fromAttachment(
      std::make_shared<TextAttachment>(TextAttachment{"wide.png", pngOf(2000, 1000), std::nullopt}), attributes);
  text.append(AttributedString::fromAttachment(
      std::make_shared<TextAttachment>(TextAttachment{"small.png", pngOf(300, 200), std::nullopt}), attributes));
  text.append(AttributedString::fromAttachment(
      std::make_shared<TextAttachment>(TextAttachment{"notes.pdf", QByteArray("%PDF-1.4"), std::nullopt}), attributes));
  view.setAttributedString(text);
  // Adds the margins to the width so that 600 remain for the text itself. At scale 1 that makes 35
  // + 600 + 35 = 670.
  view.document()->setTextWidth(600 + view.displayMargins().left() + view.displayMargins().right());
  QAbstractTextDocumentLayout* layout = view.document()->documentLayout();
  QTextObjectInterface* handler = layout->handlerForObject(kAttachmentObjectType);
  // The lambda below dereferences the handler, so a missing registration has to end the test here.
  ASSERT_TRUE(handler);
  auto sizeAt = [&](int position) {
    QTextCursor cursor(view.document());
    // QTextCursor::charFormat() describes the character before the cursor, so the cursor must
    // stand one past the attachment to get its format.
    cursor.setPosition(position + 1);
    return handler->intrinsicSize(view.document(), position, cursor.charFormat());
  };
  // The 2000 x 1000 picture is shrunk by 0.3 to the text width with its proportions kept. The 300
  // x 200 one already fits and is not enlarged, and the PDF gets the fixed size of a file cell.
  EXPECT_EQ(sizeAt(0), QSizeF(600, 300));
  EXPECT_EQ(sizeAt(1), QSizeF(300, 200));
  EXPECT_EQ(sizeAt(2), ImageAttachmentCell::fileCellSize());
  // The text reads back with its attachments unchanged.
  EXPECT_EQ(attributedStringFromDocument(*view.document(), {0, text.length()}, view.displayScale()), text);
}

TEST_F(TextViewTest, InputMethodTextIsAUserEdit) {
  ContentTextView view(nullptr, defaults_.get());
  view.setTypingAttributes(EditorFixture::plain());
  int asked = 0;
  // Counts the calls and allows each one, since the count is already above zero when it is
  // compared.
  view.shouldChangeText = [&](TextRange, const std::optional<QString>&) { return ++asked > 0; };
  // Carries preedit text without a commit string. Such text must stay out of the model, and the
  // final count of 1 shows that it did not ask for permission either.
  QInputMethodEvent composing(QString::fromUtf8("ni"), {});
  QApplication::sendEvent(&view, &composing);
  EXPECT_TRUE(view.textStorage().isEmpty());
  QInputMethodEvent commit;
  commit.setCommitString(QString::fromUtf8("你"));
  QApplication::sendEvent(&view, &commit);
  EXPECT_EQ(view.textStorage().string(), QString::fromUtf8("你"));
  EXPECT_EQ(asked, 1);
}

TEST_F(TextViewTest, AResizeKeepsTheVisiblePart) {
  ContentTextView view(nullptr, defaults_.get());
  QString text;
  for (int i = 0; i < 400; ++i) text += QStringLiteral("Line %1 with some words to wrap around\n").arg(i);
  view.setAttributedString(AttributedString(text, EditorFixture::plain()));
  view.resize(500, 300);
  view.show();
  // The target is far down the text, so a view that jumped to the top or kept its pixel offset
  // while lines rewrapped would show a different line.
  view.scrollRangeToVisible({text.indexOf("Line 200"), 8});
  const qsizetype before = view.characterIndexAt(QPoint(0, 0));
  view.resize(300, 300);
  // Lets work posted by the resize finish before the position is read again.
  QApplication::processEvents();
  const qsizetype after = view.characterIndexAt(QPoint(0, 0));
  const QString& shown = view.textStorage().string();
  // Compares the line at the top edge, not the exact character, since wrapping at the new width
  // moves the character. The + 1 lets a position on the newline just before a line count as that
  // line.
  EXPECT_EQ(shown.lastIndexOf("Line ", before), shown.lastIndexOf("Line ", after + 1));
}

}  // namespace

namespace {

TEST_F(TextViewTest, TypingAttributesNeverRestyleTheSelection) {
  ContentTextView view(nullptr, defaults_.get());
  const AttributedString text("keep this style", EditorFixture::plain(14));
  view.setAttributedString(text);
  view.setSelectedRange({5, 4});
  Attributes bold = EditorFixture::plain(14);
  bold.font->weight = 700;
  view.setTypingAttributes(bold);
  EXPECT_EQ(view.textStorage(), text);
  EXPECT_EQ(attributedStringFromDocument(*view.document(), {0, text.length()}, view.displayScale()), text);
  // The first key replaces the four selected characters and the other three follow it. Index 5 is
  // therefore the first new letter, and index 4 is the untouched space before it.
  QTest::keyClicks(&view, "that");
  EXPECT_EQ(view.textStorage().string(), "keep that style");
  EXPECT_TRUE(view.textStorage().attributesAt(5).font->isBold());
  EXPECT_FALSE(view.textStorage().attributesAt(4).font->isBold());
}

}  // namespace
