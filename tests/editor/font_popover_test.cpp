// What the font popover shows of a text view: the font, face, size and colour of the selection
// or of the typing attributes, the alignment segments, and its look (real widgets offscreen,
// DejaVu fonts).
#include "FontTestSupport.h"

#include "editor/FontViewController.h"
#include "kit/Popover.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QTest>

#include <memory>

namespace brimwald {
namespace {

using test::attributes;
using test::makeFont;

// These three differ in chosen ways: the two sans fonts share family and size but not face, while
// the serif one differs from both in family and size. The tests on mixed selections depend on
// that.
const Font kSans12 = makeFont("DejaVu Sans", "DejaVuSans", 400, false, 12);
const Font kSansBold12 = makeFont("DejaVu Sans", "DejaVuSans-Bold", 700, false, 12);
const Font kSerif14 = makeFont("DejaVu Serif", "DejaVuSerif", 400, false, 14);
constexpr RgbaColor kRed{200, 0, 0, 255};
constexpr RgbaColor kBlue{0, 0, 200, 255};
constexpr RgbaColor kBlack{0, 0, 0, 255};

// The direction counts only together with Natural alignment: the cases below expect left for
// Natural with LeftToRight and right for Natural with RightToLeft.
ParagraphStyle styleWith(TextAlignment alignment, WritingDirection direction = WritingDirection::Natural) {
  ParagraphStyle style;
  style.alignment = alignment;
  style.baseWritingDirection = direction;
  return style;
}

// Runs are joined in order with nothing between them, so the ranges in the tests count across the
// strings: "one\n" and "two" make 7 characters, with the second paragraph at 4.
AttributedString textOf(std::initializer_list<std::pair<QString, Attributes>> runs) {
  AttributedString text;
  for (const auto& [string, a] : runs) text.append(string, a);
  return text;
}

// Goes by the index rather than the text, so a box with nothing selected gives a null string
// whatever it displays.
QString selectedTitle(const QComboBox* box) { return box->currentIndex() >= 0 ? box->currentText() : QString(); }

QStringList titles(const QComboBox* box) {
  QStringList list;
  for (int i = 0; i < box->count(); ++i) list.append(box->itemText(i));
  return list;
}

// Saves a picture of the widget when BRIMWALD_SCREENSHOTS names a folder.
void saveScreenshot(QWidget* widget, const QString& name) {
  const QString folder = qEnvironmentVariable("BRIMWALD_SCREENSHOTS");
  if (folder.isEmpty()) return;
  // Saving does not create missing folders, so the folder is made first. The result of the save is
  // ignored: a failed write does not fail the test.
  QDir().mkpath(folder);
  widget->grab().save(folder + "/" + name + ".png");
}

// Tests fill view_ first and then call open(), which builds a new controller over the same view,
// so one test can check several states of the text in turn.
class FontPopoverRead : public ::testing::Test {
 protected:
  void SetUp() override {
    view_ = std::make_unique<TextView>();
    view_->resize(400, 300);
  }

  // Each call destroys the controller of the call before, and references to it or its controls
  // with it. The view and the mode are set before viewWillAppear() so that they are in place when
  // the popover reads the text.
  FontViewController& open(bool forPreferences = false) {
    controller_ = std::make_unique<FontViewController>();
    controller_->setTextView(view_.get());
    controller_->setForPreferences(forPreferences);
    controller_->viewWillAppear();
    return *controller_;
  }

  std::unique_ptr<TextView> view_;
  // Declared after view_ so that it is destroyed first, while the text view it points to still
  // exists.
  std::unique_ptr<FontViewController> controller_;
};

TEST_F(FontPopoverRead, MixedRunsShowWhatTheyShareUpToTheFirstDifference) {
  // The walk stops at the bold run: the face differs there, family and size do not. The third
  // run (another family and size) is never compared, so family and size stay shown.
  view_->setAttributedString(textOf({{"plain ", attributes(kSans12)},
                                     {"bold ", attributes(kSansBold12)},
                                     {"serif", attributes(kSerif14)}}));
  view_->setSelectedRange({0, view_->textStorage().length()});
  FontViewController& popover = open();

  EXPECT_EQ(selectedTitle(popover.familyButton()), "DejaVu Sans");
  EXPECT_EQ(popover.sizeBox()->currentText(), "12");
  // No face is selected, yet the list is still filled: the shared family is enough to know which
  // faces to offer.
  EXPECT_EQ(popover.faceButton()->currentIndex(), -1);
  EXPECT_TRUE(titles(popover.faceButton()).contains("Bold"));
  EXPECT_TRUE(titles(popover.faceButton()).contains("Book"));
  // An assertion that ends the test, because the loop below indexes both lists. Entry i of faces()
  // has to be item i of the button for a chosen index to mean the right face.
  ASSERT_EQ(popover.faces().size(), std::size_t(popover.faceButton()->count()));
  for (std::size_t i = 0; i < popover.faces().size(); ++i) {
    EXPECT_EQ(popover.faces()[i].name, popover.faceButton()->itemText(int(i)));
  }
  const FontViewController::Info& info = popover.lastFontInfo();
  // There is no single font to report once the faces differ, so font and face are empty while the
  // shared family and size keep their values.
  EXPECT_FALSE(info.font);
  EXPECT_EQ(info.family, "DejaVu Sans");
  EXPECT_FALSE(info.face);
  EXPECT_EQ(info.size, 12.0);
  EXPECT_EQ(popover.colorWell()->color(), kBlack);

  // One font over the selection shows its face; a fractional size keeps its digits.
  const Font italic = makeFont("DejaVu Serif", "DejaVuSerif-Italic", 400, true, 10.5);
  view_->setAttributedString(textOf({{"one font", attributes(italic, kBlue)}}));
  view_->setSelectedRange({1, 3});
  // This replaces the controller that `popover` refers to, so from here on the test goes through
  // controller_.
  open();
  EXPECT_EQ(selectedTitle(controller_->familyButton()), "DejaVu Serif");
  EXPECT_EQ(selectedTitle(controller_->faceButton()), "Italic");
  EXPECT_EQ(controller_->sizeBox()->currentText(), "10.5");
  EXPECT_EQ(controller_->lastFontInfo().font, italic);
  EXPECT_EQ(controller_->colorWell()->color(), kBlue);
}

TEST_F(FontPopoverRead, FontlessTextAndTypingAttributesShowEmptyControls) {
  // A selection without fonts: empty font controls, the first character's colour.
  view_->setAttributedString(textOf({{"red", attributes(std::nullopt, kRed)}, {"blue", attributes(std::nullopt, kBlue)}}));
  // "red" and "blue" have 3 and 4 characters, so both colours are selected and the well has to
  // choose the first.
  view_->setSelectedRange({0, 7});
  open();
  EXPECT_EQ(controller_->familyButton()->currentIndex(), -1);
  // With no family there are no faces to list, unlike a mixed selection within one family, where
  // the list is full and only the selection is empty.
  EXPECT_EQ(controller_->faceButton()->count(), 0);
  EXPECT_EQ(controller_->sizeBox()->currentText(), "");
  EXPECT_EQ(controller_->colorWell()->color(), kRed);

  // An insertion point whose typing attributes have a colour but no font: all empty and black.
  view_->setSelectedRange({2, 0});
  view_->setTypingAttributes(attributes(std::nullopt, kBlue));
  open();
  EXPECT_EQ(controller_->familyButton()->currentIndex(), -1);
  EXPECT_EQ(controller_->faceButton()->count(), 0);
  EXPECT_EQ(controller_->sizeBox()->currentText(), "");
  EXPECT_EQ(controller_->colorWell()->color(), kBlack);
  // The typing colour is blue, but without a typing font it is not taken over: the info holds no
  // colour and the well shows its black fallback.
  EXPECT_FALSE(controller_->lastFontInfo().color);

  // With a typing font the typing attributes are shown, colour included.
  view_->setTypingAttributes(attributes(kSansBold12, kBlue));
  // The caret has not moved since the last step; the typing attributes alone bring the font and
  // the blue in.
  open();
  EXPECT_EQ(selectedTitle(controller_->familyButton()), "DejaVu Sans");
  EXPECT_EQ(selectedTitle(controller_->faceButton()), "Bold");
  EXPECT_EQ(controller_->sizeBox()->currentText(), "12");
  EXPECT_EQ(controller_->colorWell()->color(), kBlue);
}

TEST_F(FontPopoverRead, FaceNamesComeFromTheFamilysMembers) {
  FontViewController popover;
  EXPECT_EQ(popover.faceNameOfFont(kSansBold12), "Bold");
  // With an empty font name only the weight and slant can identify the face: 400 and italic lead
  // to Oblique.
  EXPECT_EQ(popover.faceNameOfFont(makeFont("DejaVu Sans", "", 400, true, 12)), "Oblique");
  // A face the family does not have: the family's first face.
  const QString first = FontManager::shared().availableMembersOfFontFamily("DejaVu Sans").front().faceName;
  // The expected name is asked of the font manager because the order of the members depends on the
  // installed fonts.
  EXPECT_EQ(popover.faceNameOfFont(makeFont("DejaVu Sans", "Helvetica-Bold", 700, false, 12)), first);
  // Helvetica stands for the family fontconfig takes for it (Liberation Sans or Nimbus Sans):
  // its bold face.
  EXPECT_EQ(popover.faceNameOfFont(makeFont("Helvetica", "Helvetica-Bold", 700, false, 12)), "Bold");
  // An unknown or empty family gives an empty name, not the first face of some substitute.
  EXPECT_EQ(popover.faceNameOfFont(makeFont("No Such Family 1234", "", 700, false, 12)), "");
  EXPECT_EQ(popover.faceNameOfFont(makeFont("", "", 400, false, 12)), "");
}

TEST_F(FontPopoverRead, AlignmentSegmentsFollowTheParagraphs) {
  const ParagraphStyle left = styleWith(TextAlignment::Left);
  const ParagraphStyle center = styleWith(TextAlignment::Center);
  const ParagraphStyle naturalLtr = styleWith(TextAlignment::Natural, WritingDirection::LeftToRight);
  const ParagraphStyle naturalRtl = styleWith(TextAlignment::Natural, WritingDirection::RightToLeft);
  const ParagraphStyle justified = styleWith(TextAlignment::Justified);
  const ParagraphStyle none;  // no paragraph style
  const struct {
    const char* name;
    ParagraphStyle first, second;  // of "one\n" and "two"
    // A length of 0 is a caret. At 1 it stands inside the first paragraph and goes by the typing
    // style alone, so a left paragraph selects nothing there; at 7, the end of the text, it takes
    // the last paragraph's alignment.
    TextRange selection;
    ParagraphStyle typing;
    // Selected before the popover reads the text. It differs from the expected segment in every
    // row but the last, so a leftover selection cannot pass for a result; in the last row keeping
    // it is the point.
    int segmentBefore;
    // 0 is left, 1 centre, 2 right and 3 justified; -1 means that no segment is selected, as when
    // left and centred paragraphs are mixed.
    int expected;
  } cases[] = {
      {"caret inside, no typing style", left, center, {1, 0}, none, 2, -1},
      {"caret at the very end takes the last paragraph", left, center, {7, 0}, none, -1, 1},
      {"left with natural left-to-right", left, naturalLtr, {0, 7}, none, -1, 0},
      {"natural right-to-left", naturalRtl, naturalRtl, {0, 7}, none, -1, 2},
      {"left with centre", left, center, {0, 7}, none, 3, -1},
      {"paragraphs without a style are skipped", none, justified, {0, 7}, none, -1, 3},
      {"nothing styled", none, none, {0, 7}, none, 1, -1},
      {"typing style at the caret", left, left, {1, 0}, justified, -1, 3},
      {"natural typing style keeps the segments", left, center, {1, 0}, naturalLtr, 3, 3},
  };
  for (const auto& c : cases) {
    view_->setAttributedString(textOf({{"one\n", attributes(kSans12, std::nullopt, c.first)},
                                       {"two", attributes(kSans12, std::nullopt, c.second)}}));
    view_->setSelectedRange(c.selection);
    view_->setTypingAttributes(attributes(kSans12, std::nullopt, c.typing));
    // Does the steps of open() by hand, because the earlier segment has to be selected before
    // viewWillAppear().
    controller_ = std::make_unique<FontViewController>();
    controller_->setTextView(view_.get());
    controller_->alignmentControl()->selectSegmentWithTag(c.segmentBefore);
    controller_->viewWillAppear();
    EXPECT_EQ(controller_->alignmentControl()->selectedSegment(), c.expected) << c.name;
  }
}

TEST_F(FontPopoverRead, PreferencesModeReadsTheWholeSample) {
  // The selection and the typing attributes of the sample do not matter.
  const ParagraphStyle center = styleWith(TextAlignment::Center);
  view_->setAttributedString(textOf({{"Sample ", attributes(kSerif14, kRed, center)},
                                     {"text", attributes(kSerif14, kBlue, center)}}));
  // "Sample " is 7 characters long, so this caret stands inside the blue "text". Reading at the
  // caret would give blue, and the typing attributes would give bold sans and right alignment; the
  // values expected below come from neither.
  view_->setSelectedRange({8, 0});
  view_->setTypingAttributes(attributes(kSansBold12, kBlue, styleWith(TextAlignment::Right)));
  open(/*forPreferences=*/true);
  EXPECT_EQ(selectedTitle(controller_->familyButton()), "DejaVu Serif");
  EXPECT_EQ(selectedTitle(controller_->faceButton()), "Book");
  EXPECT_EQ(controller_->sizeBox()->currentText(), "14");
  // The sample mixes red and blue, and the colour of its first character is shown.
  EXPECT_EQ(controller_->colorWell()->color(), kRed);
  EXPECT_EQ(controller_->alignmentControl()->selectedSegment(), 1);
}

TEST_F(FontPopoverRead, WithoutATextViewEverythingIsEmpty) {
  FontViewController popover;
  popover.alignmentControl()->selectSegmentWithTag(2);
  popover.viewWillAppear();
  EXPECT_EQ(popover.familyButton()->currentIndex(), -1);
  EXPECT_EQ(popover.faceButton()->count(), 0);
  EXPECT_EQ(popover.sizeBox()->currentText(), "");
  EXPECT_EQ(popover.colorWell()->color(), kBlack);
  // With no paragraphs to read, the segment selected above stays as it was instead of being
  // cleared.
  EXPECT_EQ(popover.alignmentControl()->selectedSegment(), 2);
  // Changes do nothing at all.
  int named = 0;
  // Counts the undo names announced, so a count of 0 shows that none of the three changes below
  // registered an action.
  QObject::connect(&popover, &FontViewController::undoActionNamed, [&] { ++named; });
  popover.applyFont(QString("DejaVu Serif"), std::nullopt, 20.0);
  popover.applyColor(kRed);
  popover.alignmentAction();
  EXPECT_EQ(named, 0);
}

TEST_F(FontPopoverRead, SizeListAndFamilyList) {
  FontViewController popover;
  const QStringList expected{"9", "10", "11", "12", "13", "14", "18", "24", "36", "48", "64", "72", "96", "144"};
  EXPECT_EQ(titles(popover.sizeBox()), expected);
  EXPECT_EQ(titles(popover.familyButton()), FontManager::shared().availableFontFamilies());
  // Whole sizes get no decimal point, fractions keep the digits they need, and 1000 has no group
  // separator or exponent.
  EXPECT_EQ(FontViewController::formattedSize(12), "12");
  EXPECT_EQ(FontViewController::formattedSize(10.5), "10.5");
  EXPECT_EQ(FontViewController::formattedSize(12.25), "12.25");
  EXPECT_EQ(FontViewController::formattedSize(1000), "1000");
}

TEST_F(FontPopoverRead, ShownInAPopoverItReadsTheTextAndNothingIsClipped) {
  QWidget window;
  window.resize(500, 400);
  auto* anchor = new QWidget(&window);
  anchor->setGeometry(20, 20, 60, 24);
  window.show();
  // The popover is anchored to a widget of this window, so the window has to be on screen first.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  view_->setAttributedString(textOf({{"Some text", attributes(kSansBold12, kBlue, styleWith(TextAlignment::Center))}}));
  view_->setSelectedRange({0, 4});

  Popover* popover = FontViewController::showForNote(view_.get(), anchor, anchor->rect());
  ASSERT_TRUE(popover->isShown());
  auto* controller = qobject_cast<FontViewController*>(popover->contentWidget());
  ASSERT_NE(controller, nullptr);
  // The geometry checks below need a visible controller whose controls have been laid out.
  ASSERT_TRUE(QTest::qWaitFor([&] { return controller->isVisible(); }));
  EXPECT_EQ(selectedTitle(controller->familyButton()), "DejaVu Sans");
  EXPECT_EQ(selectedTitle(controller->faceButton()), "Bold");
  EXPECT_EQ(controller->alignmentControl()->selectedSegment(), 1);

  // Every control gets at least the room it asks for, inside the popover.
  for (QWidget* control : std::initializer_list<QWidget*>{controller->familyButton(), controller->faceButton(),
                                                         controller->sizeBox(), controller->colorWell(),
                                                         controller->alignmentControl()}) {
    EXPECT_GE(control->width(), control->minimumSizeHint().width()) << control->objectName().toStdString();
    EXPECT_GE(control->height(), control->minimumSizeHint().height()) << control->objectName().toStdString();
    // geometry() is relative to a widget's parent, so this comparison holds for controls that are
    // direct children of the controller.
    EXPECT_TRUE(controller->rect().contains(control->geometry())) << control->objectName().toStdString();
  }
  saveScreenshot(popover->window(), "font_popover");

  // The popover is deleted as a result of closing, possibly only from the event loop. The QPointer
  // turns null at that moment, whereas the plain pointer must not be used after it.
  QPointer<Popover> watched = popover;
  popover->performClose();
  ASSERT_TRUE(QTest::qWaitFor([&] { return watched.isNull(); }));
}

}  // namespace
}  // namespace brimwald
