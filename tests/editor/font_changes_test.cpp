// What the font popover changes: fonts, sizes and colours of the selection as undoable edits of
// the text view, the typing attributes at an insertion point, alignment, the preferences
// sample, and the note editor that opens it (real widgets offscreen, DejaVu and Liberation
// fonts).
#include "EditorTestSupport.h"
#include "FontTestSupport.h"

#include "editor/FontViewController.h"
#include "kit/Popover.h"

#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QToolButton>

namespace brimwald::test {
namespace {

const Font kSans12 = makeFont("DejaVu Sans", "DejaVuSans", 400, false, 12);
const Font kLiberationSansBold12 = makeFont("Liberation Sans", "LiberationSans-Bold", 700, false, 12);
const Font kLiberationSerifItalic14 = makeFont("Liberation Serif", "LiberationSerif-Italic", 400, true, 14);
constexpr RgbaColor kRed{200, 0, 0, 255};
constexpr RgbaColor kBlue{0, 0, 200, 255};

AttributedString textOf(std::initializer_list<std::pair<QString, Attributes>> runs) {
  AttributedString text;
  for (const auto& [string, a] : runs) text.append(string, a);
  return text;
}

// Picks an item as the user does (the activated signal is the user's choice).
void pick(QComboBox* box, const QString& title) {
  const int index = box->findText(title);
  ASSERT_GE(index, 0) << title.toStdString();
  box->setCurrentIndex(index);
  emit box->activated(index);
}

void enterSize(FontViewController& popover, const QString& size) {
  QLineEdit* edit = popover.sizeBox()->lineEdit();
  edit->clear();
  if (!size.isEmpty()) QTest::keyClicks(edit, size);
  QTest::keyClick(edit, Qt::Key_Return);
}

class FontChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    view_ = std::make_unique<TextView>();
    view_->resize(400, 300);
    view_->shouldChangeText = [this](TextRange range, const std::optional<QString>& replacement) {
      asked_.push_back({range, replacement});
      return allowChanges_;
    };
    QObject::connect(view_.get(), &TextView::didChangeText, [this] { ++didChange_; });
  }

  FontViewController& open(bool forPreferences = false) {
    controller_ = std::make_unique<FontViewController>();
    controller_->setTextView(view_.get());
    controller_->setForPreferences(forPreferences);
    QObject::connect(controller_.get(), &FontViewController::undoActionNamed,
                     [this](const QString& name) { undoNames_.append(name); });
    controller_->show();  // reads the text as the popover does when it appears
    return *controller_;
  }

  std::unique_ptr<TextView> view_;
  std::unique_ptr<FontViewController> controller_;
  std::vector<std::pair<TextRange, std::optional<QString>>> asked_;
  bool allowChanges_ = true;
  int didChange_ = 0;
  QStringList undoNames_;
};

TEST_F(FontChanges, AFamilyChangeKeepsEachRunsTraitsAsOneUndoableEdit) {
  const AttributedString original =
      textOf({{"bold ", attributes(kLiberationSansBold12, kRed)}, {"italic", attributes(kLiberationSerifItalic14)}});
  view_->setAttributedString(original);
  view_->setSelectedRange({0, 11});
  FontViewController& popover = open();

  pick(popover.familyButton(), "DejaVu Serif");
  const AttributedString& text = view_->textStorage();
  EXPECT_EQ(text.attributesAt(0).font, makeFont("DejaVu Serif", "DejaVuSerif-Bold", 700, false, 12));
  EXPECT_EQ(text.attributesAt(0).foregroundColor, kRed);
  EXPECT_EQ(text.attributesAt(6).font, makeFont("DejaVu Serif", "DejaVuSerif-Italic", 400, true, 14));
  // The face pop-up now lists the new family and selects the first character's face.
  EXPECT_TRUE(popover.faceButton()->findText("Bold Italic") >= 0);
  EXPECT_EQ(popover.faceButton()->currentText(), "Bold");
  // One edit through the text view's change protocol, named "Set Font".
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].first, (TextRange{0, 11}));
  EXPECT_FALSE(asked_[0].second);
  EXPECT_EQ(didChange_, 1);
  EXPECT_EQ(view_->undoActionName(), "Set Font");
  EXPECT_EQ(undoNames_, QStringList{"Set Font"});
  EXPECT_EQ(view_->typingAttributes().font, text.attributesAt(0).font);
  EXPECT_EQ(view_->selectedRange(), (TextRange{0, 11}));
  EXPECT_EQ(popover.lastFontInfo().family, "DejaVu Serif");
  EXPECT_FALSE(popover.lastFontInfo().face);
  EXPECT_FALSE(popover.lastFontInfo().size);

  // A face applies to every run.
  pick(popover.faceButton(), "Book");
  EXPECT_EQ(view_->textStorage().attributesAt(0).font, makeFont("DejaVu Serif", "DejaVuSerif", 400, false, 12));
  EXPECT_EQ(view_->textStorage().attributesAt(6).font, makeFont("DejaVu Serif", "DejaVuSerif", 400, false, 14));
  EXPECT_EQ(popover.lastFontInfo().face, "DejaVuSerif");

  view_->undoEdit();
  view_->undoEdit();
  EXPECT_EQ(view_->textStorage(), original);
}

TEST_F(FontChanges, AtAnInsertionPointOnlyTheTypingFontChanges) {
  const AttributedString original =
      textOf({{"abc", attributes(kLiberationSansBold12)}, {"def", attributes(kLiberationSerifItalic14)}});
  view_->setAttributedString(original);
  view_->setSelectedRange({3, 0});
  view_->setTypingAttributes(attributes(kSans12, kBlue));
  FontViewController& popover = open();

  // The font of the character before the caret is converted, not the typing font.
  pick(popover.familyButton(), "DejaVu Serif");
  EXPECT_EQ(view_->typingAttributes().font, makeFont("DejaVu Serif", "DejaVuSerif-Bold", 700, false, 12));
  EXPECT_EQ(view_->typingAttributes().foregroundColor, kBlue);
  EXPECT_EQ(view_->textStorage(), original);
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(didChange_, 0);
  EXPECT_FALSE(view_->canUndo());
  EXPECT_EQ(undoNames_, QStringList{"Set Font"});
  EXPECT_EQ(popover.faceButton()->currentText(), "Bold");

  // At the start of the text the typing font is converted; the face pop-up's choice applies.
  view_->setSelectedRange({0, 0});
  view_->setTypingAttributes(attributes(makeFont("DejaVu Sans", "DejaVuSans-Oblique", 400, true, 10.5)));
  pick(popover.familyButton(), "Liberation Mono");
  EXPECT_EQ(view_->typingAttributes().font, makeFont("Liberation Mono", "LiberationMono-Italic", 400, true, 10.5));
  pick(popover.faceButton(), "Bold");
  EXPECT_EQ(view_->typingAttributes().font, makeFont("Liberation Mono", "LiberationMono-Bold", 700, false, 10.5));
  EXPECT_EQ(view_->textStorage(), original);

  // Without a typing font nothing changes, but the change is still named.
  view_->setSelectedRange({2, 0});
  view_->setTypingAttributes(attributes(std::nullopt, kBlue));
  undoNames_.clear();
  pick(popover.familyButton(), "DejaVu Sans");
  EXPECT_FALSE(view_->typingAttributes().font);
  EXPECT_EQ(view_->textStorage(), original);
  EXPECT_EQ(undoNames_, QStringList{"Set Font"});
  EXPECT_FALSE(view_->canUndo());
}

TEST_F(FontChanges, TypedSizes) {
  view_->setAttributedString(textOf({{"some text", attributes(kSans12)}}));
  view_->setSelectedRange({0, 9});
  FontViewController& popover = open();
  const auto sizeNow = [&] { return view_->textStorage().attributesAt(0).font->pointSize; };

  // The size shown at opening changes nothing; after a family change the same size applies.
  quint64 revision = view_->textRevision();
  enterSize(popover, "12");
  EXPECT_EQ(view_->textRevision(), revision);
  pick(popover.familyButton(), "DejaVu Serif");
  revision = view_->textRevision();
  enterSize(popover, "12");
  EXPECT_GT(view_->textRevision(), revision);
  EXPECT_EQ(view_->undoActionName(), "Set Font");

  // Sizes that are no sizes do nothing.
  for (const char* typed : {"0", "-3", "abc", "nan", "inf", "-inf", ""}) {
    revision = view_->textRevision();
    enterSize(popover, typed);
    EXPECT_EQ(view_->textRevision(), revision) << typed;
    EXPECT_EQ(sizeNow(), 12) << typed;
  }
  const struct {
    const char* typed;
    double applied;
    const char* shown;
  } sizes[] = {
      {"200", 200, "200"},
      {"10.5", 10.5, "10.5"},
      {"5000", 1000, "1000"},  // kept to 1000 points
      {"0.25", 1, "1"},        // and to at least 1
      {"1", 1, "1"},           // no completion to the list's 10
      {"13.254", 13.25, "13.25"}  // two fraction digits, as the box shows them,
  };
  for (const auto& row : sizes) {
    enterSize(popover, row.typed);
    EXPECT_DOUBLE_EQ(sizeNow(), row.applied) << row.typed;
    EXPECT_EQ(popover.sizeBox()->currentText(), row.shown) << row.typed;
    EXPECT_EQ(view_->textStorage().attributesAt(0).font->family, "DejaVu Serif") << row.typed;
  }
  // A size from the list.
  const int index = popover.sizeBox()->findText("48");
  popover.sizeBox()->setCurrentIndex(index);
  emit popover.sizeBox()->activated(index);
  EXPECT_EQ(sizeNow(), 48);
}

TEST_F(FontChanges, ColoursAndFontlessText) {
  view_->setAttributedString(
      textOf({{"none ", attributes(std::nullopt)}, {"font", attributes(kSans12, kRed)}}));
  view_->setSelectedRange({3, 0});
  view_->setTypingAttributes(attributes(kSans12));
  FontViewController& popover = open();

  // At an insertion point only the typing colour changes.
  const AttributedString before = view_->textStorage();
  popover.colorWell()->chooseColor(kBlue);
  EXPECT_EQ(view_->typingAttributes().foregroundColor, kBlue);
  EXPECT_EQ(view_->textStorage(), before);
  EXPECT_FALSE(view_->canUndo());
  EXPECT_EQ(undoNames_, QStringList{"Set Color"});
  EXPECT_EQ(popover.lastFontInfo().color, kBlue);

  // Over a selection every run takes the colour; the fontless run stays fontless. The colour
  // is picked from the well's menu.
  view_->setSelectedRange({0, 9});
  QTest::mouseClick(popover.colorWell(), Qt::LeftButton);
  auto* menu = popover.colorWell()->findChild<QMenu*>("colorMenu");
  ASSERT_NE(menu, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }));
  saveScreenshot(*menu, "font_popover_colors");
  auto* swatch = menu->findChild<QToolButton*>("colorSwatch0");  // black
  ASSERT_NE(swatch, nullptr);
  QTest::mouseClick(swatch, Qt::LeftButton);
  EXPECT_FALSE(menu->isVisible());
  EXPECT_EQ(view_->textStorage().attributesAt(0).foregroundColor, (RgbaColor{0, 0, 0, 255}));
  popover.colorWell()->chooseColor(kRed);
  EXPECT_EQ(view_->textStorage().attributesAt(0).foregroundColor, kRed);
  EXPECT_EQ(view_->textStorage().attributesAt(6).foregroundColor, kRed);
  EXPECT_FALSE(view_->textStorage().attributesAt(0).font);
  EXPECT_EQ(view_->undoActionName(), "Set Color");
  EXPECT_EQ(didChange_, 2);

  // A font change leaves fontless text without a font; the typing font follows the first
  // character, which has none.
  pick(popover.familyButton(), "Liberation Sans");
  EXPECT_FALSE(view_->textStorage().attributesAt(0).font);
  EXPECT_EQ(view_->textStorage().attributesAt(6).font, makeFont("Liberation Sans", "LiberationSans", 400, false, 12));
  EXPECT_FALSE(view_->typingAttributes().font);
}

TEST_F(FontChanges, ARefusedChangeLeavesTheTextAndChangesTheTypingAttributes) {
  const AttributedString original = textOf({{"bold", attributes(kLiberationSansBold12, kRed)}});
  view_->setAttributedString(original);
  view_->setSelectedRange({0, 4});
  view_->setTypingAttributes(attributes(kSans12));
  FontViewController& popover = open();
  allowChanges_ = false;

  pick(popover.familyButton(), "DejaVu Sans");
  EXPECT_EQ(view_->textStorage(), original);
  // The base is the font at the selection's start.
  EXPECT_EQ(view_->typingAttributes().font, makeFont("DejaVu Sans", "DejaVuSans-Bold", 700, false, 12));
  popover.colorWell()->chooseColor(kBlue);
  EXPECT_EQ(view_->textStorage(), original);
  EXPECT_EQ(view_->typingAttributes().foregroundColor, kBlue);
  EXPECT_EQ(didChange_, 0);

  // A text view the user cannot edit (a note whose body cannot be read) refuses too.
  allowChanges_ = true;
  view_->setReadOnly(true);
  pick(popover.familyButton(), "Liberation Serif");
  popover.colorWell()->chooseColor(kRed);
  QTest::mouseClick(popover.alignmentControl()->segmentButton(1), Qt::LeftButton);
  EXPECT_EQ(view_->textStorage(), original);
  EXPECT_EQ(view_->typingAttributes().foregroundColor, kRed);
  EXPECT_EQ(didChange_, 0);
}

TEST_F(FontChanges, Alignment) {
  ParagraphStyle right;
  right.alignment = TextAlignment::Right;
  view_->setAttributedString(textOf({{"one\n", attributes(kSans12, std::nullopt, right)},
                                     {"two\n", attributes(kSans12, std::nullopt, right)},
                                     {"three", attributes(kSans12, std::nullopt, right)}}));
  view_->setSelectedRange({5, 0});
  // The caret takes the right alignment of its paragraph; typing attributes set without one
  // leave every segment unselected.
  EXPECT_EQ(view_->typingAttributes().paragraphStyle.alignment, TextAlignment::Right);
  view_->setTypingAttributes(attributes(kSans12));
  FontViewController& popover = open();
  EXPECT_EQ(popover.alignmentControl()->selectedSegment(), -1);

  // With no segment selected the paragraph becomes left aligned.
  popover.alignmentAction();
  EXPECT_EQ(view_->textStorage().attributesAt(5).paragraphStyle.alignment, TextAlignment::Left);
  EXPECT_EQ(view_->textStorage().attributesAt(0).paragraphStyle.alignment, TextAlignment::Right);
  EXPECT_EQ(view_->textStorage().attributesAt(9).paragraphStyle.alignment, TextAlignment::Right);
  EXPECT_EQ(didChange_, 1);  // an edit of the note like any other

  // A click on a segment sets it for the selected paragraphs and shows it.
  view_->setSelectedRange({2, 8});
  QTest::mouseClick(popover.alignmentControl()->segmentButton(1), Qt::LeftButton);
  for (qsizetype i : {0, 5, 9}) EXPECT_EQ(view_->textStorage().attributesAt(i).paragraphStyle.alignment, TextAlignment::Center);
  EXPECT_EQ(popover.alignmentControl()->selectedSegment(), 1);
  QTest::mouseClick(popover.alignmentControl()->segmentButton(3), Qt::LeftButton);
  EXPECT_EQ(view_->textStorage().attributesAt(0).paragraphStyle.alignment, TextAlignment::Justified);
  EXPECT_EQ(popover.alignmentControl()->selectedSegment(), 3);
  EXPECT_TRUE(undoNames_.isEmpty());
}

TEST_F(FontChanges, PreferencesModeChangesTheWholeSampleAndStoresIt) {
  view_->setAttributedString(textOf({{"Sample text", attributes(kSans12)}}));
  view_->setSelectedRange({2, 0});
  view_->setReadOnly(true);
  std::vector<std::pair<AttributedString, bool>> stored;  // the text and whether it was editable
  FontViewController& popover = open(/*forPreferences=*/true);
  popover.setStoreDefaultEntryAttributes(
      [&](const AttributedString& text) { stored.push_back({text, !view_->isReadOnly()}); });

  pick(popover.familyButton(), "Liberation Serif");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].first, textOf({{"Sample text", attributes(makeFont("Liberation Serif", "LiberationSerif", 400, false, 12))}}));
  EXPECT_TRUE(stored[0].second);
  EXPECT_TRUE(view_->isReadOnly());

  popover.colorWell()->chooseColor(kRed);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].first.attributesAt(10).foregroundColor, kRed);
  enterSize(popover, "18");
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[2].first.attributesAt(0).font->pointSize, 18);
  QTest::mouseClick(popover.alignmentControl()->segmentButton(2), Qt::LeftButton);
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[3].first.attributesAt(0).paragraphStyle.alignment, TextAlignment::Right);
  EXPECT_TRUE(stored[3].second);
  EXPECT_TRUE(view_->isReadOnly());
  EXPECT_EQ(view_->textStorage(), stored.back().first);
}

// The editor's Font button opens the popover on its body; a change marks the note edited and
// is saved with it.
class FontPopoverInEditor : public EditorFixture {};

TEST_F(FontPopoverInEditor, TheFontButtonOpensThePopoverAndChangesAreSaved) {
  const QString id = storeNote(textOf({{"Hello world", attributes(kSans12)}}));
  NoteViewController& editor = makeEditor();
  ASSERT_EQ(editor.specifyRepresentedNoteIdentifier(id), LoadOutcome::loaded);
  editor.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor));
  editor.contentTextView()->setSelectedRange({0, 5});

  auto* button = editor.findChild<QToolButton*>("fontButton");
  ASSERT_NE(button, nullptr);
  button->click();
  FontViewController* popover = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    for (QWidget* widget : QApplication::allWidgets()) {
      if (auto* found = qobject_cast<FontViewController*>(widget); found && found->isVisible()) popover = found;
    }
    return popover != nullptr;
  }));
  EXPECT_EQ(popover->textView(), editor.contentTextView());
  EXPECT_FALSE(popover->forPreferences());
  EXPECT_EQ(popover->familyButton()->currentText(), "DejaVu Sans");
  saveScreenshot(*popover->window(), "font_popover_in_editor");

  EXPECT_FALSE(editor.dirty());
  pick(popover->familyButton(), "Liberation Serif");
  EXPECT_TRUE(editor.dirty());
  EXPECT_EQ(editor.saveNote().outcome, SaveOutcome::saved);
  const auto stored = storedText(id);
  ASSERT_TRUE(stored);
  ASSERT_TRUE(stored->attributesAt(0).font);
  EXPECT_EQ(stored->attributesAt(0).font->family, "Liberation Serif");
  EXPECT_EQ(stored->attributesAt(0).font->weight, 400);
  EXPECT_EQ(stored->attributesAt(6).font, kSans12);
  popover->window()->close();
}

}  // namespace
}  // namespace brimwald::test
