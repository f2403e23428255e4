// The note list from the keyboard: Down, Return and Enter in the search field go on to the
// first result; a list the focus reaches by Tab starts the arrows at its first row; the row
// the keyboard is on is marked while the list has the focus and nothing is selected; keys held
// down report their selections as repeats and the keys let go; an arrow repaints only the two
// rows it moved between; and a row painted again as the selection moves is drawn from the
// layout of its texts made the first time.
#include "NoteListTestSupport.h"

#include <QApplication>
#include <QLineEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTest>

#include "kit/Palette.h"
#include "viewer/NoteCellDelegate.h"

namespace brimwald {
namespace {

using test::NoteListFixture;
using test::PaintRecorder;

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

// What the window hears of the list's selections, key repeats and the keys let go apart.
class RepeatRecordingDelegate final : public ListPaneDelegate {
 public:
  void listPaneNewNote() override {}
  void listPaneDidSelectNoteWithIdentifier(const QString& id) override { events << "select:" + id; }
  void listPaneDidSelectNoteByKeyRepeat(const QString& id) override { events << "repeat:" + id; }
  void listPaneSelectionSettled() override { events << "settled"; }
  void listPaneDidSelectMultipleNotes() override { events << "multiple"; }
  void listPaneDidDeselectAll() override { events << "deselect"; }
  void listPaneHighlightSearchTerms(const SearchInfo&) override {}
  void listPaneUnhighlightSearchTermsIfRelevant() override {}
  void listPaneOpenWindowForNoteWithIdentifier(const QString&) override {}
  void listPaneTagFilterChanged() override {}
  void listPaneEmptyTrash() override {}
  QStringList events;
};

TEST_F(NoteListKeyboardTest, HeldKeysReportTheirSelectionsAsRepeatsAndTheKeysLetGo) {
  addNotes(30, kUnfiled, "N");
  makeList();
  activate();
  RepeatRecordingDelegate recorder;
  list_->setDelegate(&recorder);
  list_->selectNotesWithIdentifiers({rowIdentifier(0)}, true);
  list_->focus();
  QWidget* view = list_->listView();
  const auto send = [&](QEvent::Type type, Qt::Key key, bool repeat) {
    QKeyEvent event(type, key, Qt::NoModifier, QString(), repeat);
    QCoreApplication::sendEvent(view, &event);
  };
  struct Step {
    QEvent::Type type;
    Qt::Key key;
    bool repeat;
    const char* reported;  // "select", "repeat" (of the row selected then), "settled" or nothing
  };
  const Step steps[] = {
      {QEvent::KeyPress, Qt::Key_Down, false, "select"},    {QEvent::KeyRelease, Qt::Key_Down, true, ""},
      {QEvent::KeyPress, Qt::Key_Down, true, "repeat"},     {QEvent::KeyRelease, Qt::Key_Down, true, ""},
      {QEvent::KeyPress, Qt::Key_PageDown, true, "repeat"}, {QEvent::KeyRelease, Qt::Key_PageDown, false, "settled"},
      {QEvent::KeyPress, Qt::Key_Up, false, "select"},      {QEvent::KeyRelease, Qt::Key_Up, false, "settled"},
  };
  for (const Step& step : steps) {
    recorder.events.clear();
    send(step.type, step.key, step.repeat);
    const QString reported = QString::fromLatin1(step.reported);
    const QStringList expected = reported.isEmpty()    ? QStringList()
                                 : reported == "settled" ? QStringList{reported}
                                                         : QStringList{reported + ":" + selected()};
    EXPECT_EQ(recorder.events, expected) << QKeySequence(step.key).toString().toStdString() << " "
                                         << (step.type == QEvent::KeyPress ? "press" : "release")
                                         << (step.repeat ? " (repeat)" : "");
  }
  EXPECT_EQ(selected(), rowIdentifier(list_->selectedRows().value(0)));
  EXPECT_GT(list_->selectedRows().value(0), 2);
  list_->setDelegate(&delegate_);
}

TEST_F(NoteListKeyboardTest, ARowPaintedAgainAsTheSelectionMovesIsNotLaidOutAgain) {
  const QStringList notes = addNotes(4, kUnfiled, "N");
  makeList();
  activate();
  list_->selectNotesWithIdentifiers({rowIdentifier(0)}, true);
  list_->focus();
  auto* cells = qobject_cast<NoteCellDelegate*>(list_->listView()->itemDelegate());
  ASSERT_NE(cells, nullptr);
  QWidget* viewport = list_->listView()->viewport();
  viewport->repaint();
  const quint64 first = cells->textLayoutCount();
  EXPECT_GT(first, 0u);
  // The selection moves down and back, the focus goes and comes, the whole list is painted
  // again: the same texts at the same width, nothing laid out.
  for (const Qt::Key key : {Qt::Key_Down, Qt::Key_Down, Qt::Key_Up}) {
    QTest::keyClick(viewport->parentWidget(), key);
    viewport->repaint();
  }
  viewport->repaint();
  EXPECT_EQ(cells->textLayoutCount(), first);
  const QImage before = viewport->grab().toImage();

  // A note's text changes: its row, and only its row, is laid out again, and shows the change.
  const Note stored = *store_->noteWithIdentifier(notes.first());
  const QString text = QStringLiteral("Changed title\nand a changed body");
  Note changed = noteWith(stored.identifier, stored.folderIdentifier, text, stored.dateEdited - 1e9);
  ASSERT_TRUE(run({updateTransaction(changed, text)}));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        pump();
        return list_->model().index(list_->model().rowOfNote(notes.first()).value_or(-1))
            .data(NoteListModel::SummaryRole)
            .toString()
            .startsWith(QStringLiteral("Changed title"));
      },
      10'000));
  viewport->repaint();
  const quint64 changedLayouts = cells->textLayoutCount() - first;
  EXPECT_GE(changedLayouts, 1u);
  EXPECT_LE(changedLayouts, 2u);
  EXPECT_NE(viewport->grab().toImage(), before);
}

TEST_F(NoteListKeyboardTest, AnArrowRepaintsTheTwoRowsItMovedBetweenAndNothingElse) {
  addNotes(6, kUnfiled, "N");
  makeList();
  activate();
  list_->selectNotesWithIdentifiers({rowIdentifier(1)}, true);
  list_->focus();
  QAbstractItemView* view = list_->listView();
  QWidget* viewport = view->viewport();
  viewport->repaint();
  QCoreApplication::processEvents();
  PaintRecorder paints;
  viewport->installEventFilter(&paints);
  viewport->repaint(QRect(0, 0, 1, 1));  // what was pending is painted now; then nothing is
  paints.region = QRegion();

  QTest::keyClick(view, Qt::Key_Down);
  ASSERT_EQ(selected(), rowIdentifier(2));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !paints.region.isEmpty(); }, 10'000));
  QCoreApplication::processEvents();
  const QRegion rows =
      (QRegion(view->visualRect(list_->model().index(1))) + view->visualRect(list_->model().index(2)))
          .intersected(viewport->rect());
  EXPECT_EQ(paints.region, rows);
  viewport->removeEventFilter(&paints);
}

// What the window shows of a widget now (the window's backing store, not a fresh paint).
QImage shownPicture(QWidget& widget) {
  QWidget* window = widget.window();
  const QPoint at = widget.mapTo(window, QPoint(0, 0));
  return QGuiApplication::primaryScreen()
      ->grabWindow(window->winId(), at.x(), at.y(), widget.width(), widget.height())
      .toImage()
      .convertToFormat(QImage::Format_RGB32);
}

// Page Down moves the scroll bar's handle: the bar repaints where the handle was and where it
// is, not its whole length, and shows then just what a paint of the whole bar shows, down to
// the end of the list (where the bar is painted whole).
TEST_F(NoteListKeyboardTest, PageDownRepaintsTheScrollBarAroundItsHandleAndItShowsAsPaintedWhole) {
  addNotes(80, kUnfiled, "N");
  makeList();
  activate();
  list_->selectNotesWithIdentifiers({rowIdentifier(0)}, true);
  list_->focus();
  QAbstractItemView* view = list_->listView();
  QScrollBar* bar = view->verticalScrollBar();
  ASSERT_TRUE(bar->isVisible());
  ASSERT_GT(bar->maximum(), 0);
  QTest::keyClick(view, Qt::Key_PageDown);  // to the last row shown: the list does not move yet
  bar->repaint();
  QCoreApplication::processEvents();
  PaintRecorder paints;
  bar->installEventFilter(&paints);
  int middlePaints = 0;
  while (bar->value() < bar->maximum()) {
    paints.region = QRegion();
    const int before = bar->value();
    QTest::keyClick(view, Qt::Key_PageDown);
    ASSERT_GT(bar->value(), before);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          QCoreApplication::processEvents();
          return !paints.region.isEmpty();
        },
        10'000));
    QCoreApplication::processEvents();
    if (before > bar->minimum() && bar->value() < bar->maximum()) {
      ++middlePaints;
      EXPECT_LT(paints.region.boundingRect().height(), bar->height() / 2) << "at " << bar->value();
    }
    const QImage shown = shownPicture(*bar);
    ASSERT_FALSE(shown.isNull());
    bar->repaint();
    EXPECT_EQ(shown, shownPicture(*bar)) << "at " << bar->value() << " of " << bar->maximum();
  }
  EXPECT_GT(middlePaints, 2);
  bar->removeEventFilter(&paints);
}

// The rows paint all of their rects and the list the rest: below the last row of a short list
// the list's colour, in either theme.
TEST_F(NoteListKeyboardTest, BelowTheLastRowTheListShowsItsColour) {
  for (const bool dark : {true, false}) {
    UserDefaults::standard().set("UseDarkUITheme", dark);
    list_.reset();
    addNotes(2, kUnfiled, dark ? "Dark" : "Light");
    makeList();
    QAbstractItemView* view = list_->listView();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    const int rows = list_->model().rowCount();
    const int below = view->visualRect(list_->model().index(rows - 1)).bottom() + 1;
    ASSERT_LT(below + 10, view->viewport()->height());
    const QColor colour = dark ? Palette::listHeaderDarkColor() : Palette::listHeaderLightColor();
    for (const QImage& image : {view->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32),
                                shownPicture(*view->viewport())}) {
      for (int y = below; y < image.height(); y += 7) {
        for (int x = 0; x < image.width(); x += 5) {
          ASSERT_EQ(QColor(image.pixel(x, y)).name(), colour.name()) << x << "," << y << (dark ? " dark" : " light");
        }
      }
    }
  }
}

}  // namespace
}  // namespace brimwald
