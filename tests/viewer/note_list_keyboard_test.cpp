// The note list from the keyboard: Down, Return and Enter in the search field go on to the
// first result; a list the focus reaches by Tab starts the arrows at its first row; and the row
// the keyboard is on is marked while the list has the focus and nothing is selected.
#include "NoteListTestSupport.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include "kit/Palette.h"

namespace brimwald {
namespace {

using test::NoteListFixture;

constexpr const char* kUnfiled = HardcodedFolderIdentifiers::unfiled;

class NoteListKeyboardTest : public NoteListFixture {
 protected:
  void activate() {
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  }
  // The key goes to whatever holds the focus, as the keyboard's does.
  static void press(Qt::Key key) {
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    QTest::keyClick(focus, key);
  }
  QString selected() const { return list_->selectedNoteIdentifiers().join(QLatin1Char(',')); }
  QString rowIdentifier(int row) const { return list_->model().noteIdentifierAt(row); }
};

TEST_F(NoteListKeyboardTest, DownReturnAndEnterInTheSearchFieldSelectTheFirstResult) {
  addNotes(3, kUnfiled, "Kiwi");
  addNotes(2, kUnfiled, "Plum");
  makeList();
  activate();
  QLineEdit* field = list_->searchField();
  for (const Qt::Key key : {Qt::Key_Down, Qt::Key_Return, Qt::Key_Enter}) {
    SCOPED_TRACE(QKeySequence(key).toString().toStdString());
    list_->clickedRow(-1, Qt::NoModifier);
    field->clear();
    field->setFocus(Qt::OtherFocusReason);
    // Typed and the key pressed at once: the key does not wait for the pause in typing, and
    // the first result is that of the text in the field.
    QTest::keyClicks(field, "Kiwi");
    QTest::keyClick(field, key);
    EXPECT_FALSE(list_->isSearchFetchPending());
    ASSERT_EQ(list_->model().rowCount(), 3);
    EXPECT_TRUE(list_->listView()->hasFocus());
    EXPECT_EQ(selected(), QString("Note-Kiwi-2"));
    EXPECT_EQ(delegate_.events.last(), QString("select:Note-Kiwi-2"));
    press(Qt::Key_Down);
    EXPECT_EQ(selected(), QString("Note-Kiwi-1"));
  }
  // With no result the focus stays where the user types.
  list_->clickedRow(-1, Qt::NoModifier);
  field->clear();
  field->setFocus(Qt::OtherFocusReason);
  QTest::keyClicks(field, "Nothing like it");
  QTest::keyClick(field, Qt::Key_Down);
  EXPECT_EQ(list_->model().rowCount(), 0);
  EXPECT_TRUE(field->hasFocus());
  EXPECT_EQ(field->text(), QString("Nothing like it"));
}

TEST_F(NoteListKeyboardTest, TheArrowsMoveTheRowFromTheFirstOneAfterTheFocusCameByTab) {
  addNotes(3, kUnfiled, "N");
  makeList();
  activate();
  list_->searchField()->setFocus(Qt::OtherFocusReason);
  // The header's buttons may come between the search field and the rows.
  for (int i = 0; i < 8 && !list_->listView()->hasFocus(); ++i) press(Qt::Key_Tab);
  ASSERT_TRUE(list_->listView()->hasFocus());
  EXPECT_TRUE(selected().isEmpty()) << "the focus alone selects nothing";
  struct Step {
    Qt::Key key;
    int row;
  };
  for (const Step& step : {Step{Qt::Key_Down, 0}, Step{Qt::Key_Down, 1}, Step{Qt::Key_Down, 2}, Step{Qt::Key_Up, 1}}) {
    press(step.key);
    EXPECT_EQ(selected(), rowIdentifier(step.row)) << "after a step to row " << step.row;
    EXPECT_EQ(delegate_.events.last(), "select:" + rowIdentifier(step.row));
  }
  // Away and back by Tab: the arrows go on from the selected row.
  list_->searchField()->setFocus(Qt::OtherFocusReason);
  for (int i = 0; i < 8 && !list_->listView()->hasFocus(); ++i) press(Qt::Key_Tab);
  ASSERT_TRUE(list_->listView()->hasFocus());
  press(Qt::Key_Down);
  EXPECT_EQ(selected(), rowIdentifier(2));
}

TEST_F(NoteListKeyboardTest, TheKeyboardsRowIsMarkedOnlyWhileTheListHasTheFocus) {
  addNotes(2, kUnfiled, "N");
  makeList();
  activate();
  NoteListView* view = list_->listView();
  const QRect first = view->visualRect(list_->model().index(0));
  const QPoint edge(first.left() + 1, first.center().y());
  const QColor mark = Palette::selectionOrangeColor();  // the dark theme's
  const auto colourAtEdge = [&] { return view->viewport()->grab().toImage().pixelColor(edge); };

  list_->searchField()->setFocus(Qt::OtherFocusReason);
  EXPECT_NE(colourAtEdge(), mark);
  for (int i = 0; i < 8 && !view->hasFocus(); ++i) press(Qt::Key_Tab);
  ASSERT_TRUE(view->hasFocus());
  ASSERT_TRUE(selected().isEmpty());
  EXPECT_EQ(colourAtEdge(), mark);
  screenshot(*window_, "note-list-keyboard-row");
  list_->searchField()->setFocus(Qt::OtherFocusReason);
  EXPECT_NE(colourAtEdge(), mark);
}

}  // namespace
}  // namespace brimwald
