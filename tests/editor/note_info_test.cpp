// The note information popover: the folder combo and the moves it sends, the counts as plain
// decimals, and dates that reach the editor and come back with the next opening.
#include "EditorTestSupport.h"

#include "editor/NoteInfoViewController.h"
#include "kit/Popover.h"
#include "kit/TextHelpers.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QLabel>
#include <QPushButton>

namespace brimwald::test {
namespace {

// Keeps the calls in order, so that a move sent twice or one sent without cause shows up in the
// lists.
class RecordingInfoDelegate final : public NoteInfoViewControllerDelegate {
 public:
  void infoViewControllerMoveToFolderWithIdentifier(NoteInfoViewController*, const QString& folder) override {
    moves.append(folder);
  }
  void infoViewControllerDeleteAction(NoteInfoViewController*) override { ++deletes; }
  void infoViewControllerDateCreatedChanged(NoteInfoViewController*, double date) override { created.push_back(date); }
  void infoViewControllerDateEditedChanged(NoteInfoViewController*, double date) override { edited.push_back(date); }
  QStringList moves;
  int deletes = 0;
  std::vector<double> created, edited;
};

class NoteInfoTest : public EditorFixture {
 protected:
  void SetUp() override {
    EditorFixture::SetUp();
    for (const auto& [id, name] : {std::pair{"Folder-A", "Alpha"}, std::pair{"Folder-B", "Beta"}}) {
      SaveRequest request({SaveTransaction(SaveTransactionType::addFolder,
                                           Folder(QString::fromLatin1(id), QString::fromLatin1(name), std::nullopt,
                                                  FolderType::regular))});
      // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on with a
      // folder lacking.
      ASSERT_TRUE(store_->saveRequest(request));
    }
  }
  // The view is not loaded yet: loadView() fills the controls from the fields, so a test sets the
  // folder and the counts first and calls it afterwards.
  std::unique_ptr<NoteInfoViewController> makeInfo(const QString& folder) {
    auto info = std::make_unique<NoteInfoViewController>(*store_);
    info->setDelegate(&delegate_);
    info->currentFolderIdentifier = folder;
    return info;
  }
  // Chooses the combo's item for the folder as the user would.
  static void choose(NoteInfoViewController& info, const QString& folder) {
    // findData() gives -1 for a folder that is not listed; the ASSERT then leaves only this
    // helper, not the test that called it.
    const int index = info.folderButton()->findData(folder);
    ASSERT_GE(index, 0) << folder.toStdString();
    info.folderButton()->setCurrentIndex(index);
    // Setting the index in code does not emit activated(), which Qt keeps for a choice made by the
    // user, so the signal is emitted by hand.
    emit info.folderButton()->activated(index);
  }
  static QStringList counts(const NoteInfoViewController& info) {
    return {info.wordCountTextField()->text(), info.characterCountTextField()->text(),
            info.paragraphCountTextField()->text()};
  }

  RecordingInfoDelegate delegate_;
};

TEST_F(NoteInfoTest, TheFolderComboListsTheFoldersAndSendsAMoveOnlyForAnotherFolder) {
  auto info = makeInfo(QStringLiteral("Folder-B"));
  info->loadView();
  QStringList identifiers;
  for (int i = 0; i < info->folderButton()->count(); ++i) identifiers << info->folderButton()->itemData(i).toString();
  EXPECT_EQ(identifiers, (QStringList{"Folder-A", "Folder-B"}));  // the fixture's store has no default folders
  EXPECT_EQ(info->folderButton()->currentData().toString(), QStringLiteral("Folder-B"));

  choose(*info, QStringLiteral("Folder-B"));  // the current folder
  EXPECT_TRUE(delegate_.moves.isEmpty());
  choose(*info, QStringLiteral("Folder-A"));
  choose(*info, QStringLiteral("Folder-B"));
  choose(*info, QStringLiteral("Folder-A"));
  // Folder-B goes through in the middle because each move also changes currentFolderIdentifier.
  // Were the choice still compared with the folder at the start, the list would read Folder-A,
  // Folder-A.
  EXPECT_EQ(delegate_.moves, (QStringList{"Folder-A", "Folder-B", "Folder-A"}));
  EXPECT_EQ(info->currentFolderIdentifier, QStringLiteral("Folder-A"));
}

TEST_F(NoteInfoTest, AFolderMatchingNoItemSelectsTheFirstAndMovesNothing) {
  auto info = makeInfo(QStringLiteral("Folder-Gone"));
  info->loadView();
  // The combo shows Folder-A, but showing it is not choosing it: if the fallback also became the
  // current folder, the choice below would send no move.
  EXPECT_EQ(info->folderButton()->currentIndex(), 0);
  EXPECT_TRUE(delegate_.moves.isEmpty());
  // Choosing the first item is a real move: the note's folder was not that one.
  choose(*info, info->folderButton()->itemData(0).toString());
  EXPECT_EQ(delegate_.moves.size(), 1);
}

TEST_F(NoteInfoTest, CountsArePlainDecimals) {
  auto info = makeInfo({});
  // These numbers are long enough for a locale to group their digits, as in 12,345; the labels
  // must show the digits alone.
  info->wordCount = 12345;
  info->characterCount = 1234567;
  info->paragraphCount = 1000;
  info->loadView();
  EXPECT_EQ(counts(*info), (QStringList{"12345", "1234567", "1000"}));
}

TEST_F(NoteInfoTest, TheEditorsTextGivesTheCounts) {
  // Line breaks count neither as characters nor as paragraphs of their own. In the last case "One
  // two three." has 14 characters with its spaces and full stop and "Four" has 4, so 18 in two
  // paragraphs.
  const struct {
    const char* text;
    QStringList expected;
  } cases[] = {
      {"", {"0", "0", "0"}},
      {"\n\n", {"0", "0", "0"}},
      {"a\nb", {"2", "2", "2"}},
      {"One two three.\nFour", {"4", "18", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    NoteViewController& editor = makeEditor();
    editor.specifyRepresentedNoteIdentifier(storeNote(AttributedString(QString::fromUtf8(c.text), plain())));
    // makeForEditor() gives a controller whose controls are already filled, so loadView() is not
    // called here; the caller owns it.
    std::unique_ptr<NoteInfoViewController> info(NoteInfoViewController::makeForEditor(editor, *store_));
    EXPECT_EQ(counts(*info), c.expected);
  }
}

TEST_F(NoteInfoTest, ThePopoverSendsMovesDeletesAndDatesToTheEditor) {
  NoteViewController& editor = makeEditor();
  const QString note = storeNote(AttributedString(QStringLiteral("Dated"), plain()), QStringLiteral("Folder-A"));
  ASSERT_EQ(editor.specifyRepresentedNoteIdentifier(note), LoadOutcome::loaded);
  std::unique_ptr<NoteInfoViewController> info(NoteInfoViewController::makeForEditor(editor, *store_));
  EXPECT_EQ(info->folderButton()->currentData().toString(), QStringLiteral("Folder-A"));
  EXPECT_EQ(info->dateCreatedPicker()->dateTime(), dateFromSecondsSinceReferenceDate(editor.dateCreated()));

  choose(*info, QStringLiteral("Folder-B"));
  EXPECT_EQ(editor.folderIdentifier(), QStringLiteral("Folder-B"));
  EXPECT_TRUE(editor.dirty());

  const QDateTime picked = dateFromSecondsSinceReferenceDate(editor.dateCreated()).addDays(-30);
  // Setting the picker is enough: the date reaches the editor at once, without the popover having
  // to close.
  info->dateCreatedPicker()->setDateTime(picked);
  EXPECT_EQ(editor.dateCreated(), secondsSinceReferenceDate(picked));
  const QDateTime edited = dateFromSecondsSinceReferenceDate(editor.dateEdited()).addDays(-2);
  info->dateEditedPicker()->setDateTime(edited);
  EXPECT_EQ(editor.dateEdited(), secondsSinceReferenceDate(edited));
  info.reset();  // the popover closes

  // Opened again: the editor's current values.
  std::unique_ptr<NoteInfoViewController> again(NoteInfoViewController::makeForEditor(editor, *store_));
  // The first controller is gone and no save has been asked for, so these values show that the
  // editor itself took the changes.
  EXPECT_EQ(again->dateCreatedPicker()->dateTime(), picked);
  EXPECT_EQ(again->dateEditedPicker()->dateTime(), edited);
  EXPECT_EQ(again->folderButton()->currentData().toString(), QStringLiteral("Folder-B"));

  // Delete goes to the editor's delete command (which asks first).
  alerts_->answerAlert(kAlertSecondButtonReturn);  // Cancel
  // The answer is set up before the click, since the alert is asked and answered while the click
  // is handled. The check is that the question came up exactly once.
  QTest::mouseClick(again->deleteButton(), Qt::LeftButton);
  EXPECT_EQ(alerts_->shownAlerts().size(), 1u);
}

TEST_F(NoteInfoTest, DatesReadAsTheSyncPanesLastSyncDoes) {
  NoteViewController& editor = makeEditor();
  ASSERT_EQ(editor.specifyRepresentedNoteIdentifier(storeNote(AttributedString(QStringLiteral("Dated"), plain()))),
            LoadOutcome::loaded);
  std::unique_ptr<NoteInfoViewController> info(NoteInfoViewController::makeForEditor(editor, *store_));
  info->dateCreatedPicker()->setDateTime(QDateTime(QDate(2026, 12, 10), QTime(9, 5)));
  // The locale's full date at its short time, as every date of the windows reads.
  EXPECT_EQ(info->dateCreatedPicker()->text(), QStringLiteral("Thursday, December 10, 2026 at 9:05 AM"));
  // The literal above pins the exact wording; this check ties the picker to the shared helper, so
  // a change to one without the other fails.
  EXPECT_EQ(info->dateCreatedPicker()->text(), displayedDateTime(QDateTime(QDate(2026, 12, 10), QTime(9, 5)), QLocale()));
}

TEST_F(NoteInfoTest, TheEditorsRequestShowsThePopover) {
  NoteViewController& editor = makeEditor();
  editor.specifyRepresentedNoteIdentifier(
      storeNote(AttributedString(QStringLiteral("Shown in a popover\nwith two paragraphs"), plain())));
  editor.show();
  NoteInfoViewController::attachToEditor(editor, *store_);
  editor.noteInfoAction();
  // The popover is a window of its own, so it is looked for among the visible top-level widgets.
  // The cast at the end gives both returns the same pointer type, which the lambda's deduced
  // return type needs.
  auto* info = QApplication::topLevelWidgets().isEmpty() ? nullptr : [] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (auto* found = top->findChild<NoteInfoViewController*>(); found && top->isVisible()) return found;
    }
    return static_cast<NoteInfoViewController*>(nullptr);
  }();
  ASSERT_NE(info, nullptr);
  // "Shown in a popover" has 18 characters and "with two paragraphs" has 19, so 37 without the
  // line break; the words are 4 + 3.
  EXPECT_EQ(counts(*info), (QStringList{"7", "37", "2"}));
  // Nothing is cut off.
  for (QLabel* label : info->findChildren<QLabel*>()) {
    EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
  }
  saveScreenshot(*info->window(), QStringLiteral("note-info-popover"));
  // Closed by hand so that the popover does not stay on screen into a later test.
  info->window()->close();
}

}  // namespace
}  // namespace brimwald::test
