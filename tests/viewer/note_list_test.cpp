// The note list on a real store: refetches by filter, live changes as row operations with the
// selection kept, sync notices, the selection table and mouse rules, row texts, thumbnails and
// a picture of the list while searching.
#include "NoteListTestSupport.h"
#include "viewer/NoteCellDelegate.h"

#include <QBuffer>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextLayout>
#include <QToolButton>

#include <thread>

namespace brimwald {
namespace {

using test::NoteListFixture;

constexpr const char* kAll = HardcodedFolderIdentifiers::all;
constexpr const char* kUnfiled = HardcodedFolderIdentifiers::unfiled;
constexpr const char* kTrash = HardcodedFolderIdentifiers::trash;

class NoteListTest : public NoteListFixture {
 protected:
  QPoint rowCentre(int row) const {
    return list_->listView()->visualRect(list_->model().index(row)).center();
  }
  void click(int row, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QTest::mouseClick(list_->listView()->viewport(), Qt::LeftButton, modifiers, rowCentre(row));
  }
  QStringList rowsOf(const QStringList& ids) const {
    QStringList out;
    for (int row : list_->selectedRows()) out << list_->model().noteIdentifierAt(row);
    return out;
  }
};

TEST_F(NoteListTest, RefetchFollowsFolderSortSearchFavouritesAndTagLog) {
  // The welcome notes share one time stamp (no fixed order): out of the way.
  ASSERT_TRUE(run({SaveTransaction(SaveTransactionType::moveNotes,
                                   QStringList{HardcodedNoteIdentifiers::welcome, HardcodedNoteIdentifiers::welcomeBenefits},
                                   kTrash)}));
  ASSERT_TRUE(addFolder("Folder-A", "A"));
  const QStringList inA = addNotes(3, "Folder-A", "A");
  addNotes(2, kUnfiled, "U");
  ASSERT_TRUE(run({addTransaction(noteWith("Note-Fav", kUnfiled, "blue whale song", 5000), "blue whale song")}));
  {
    std::optional<Note> favourite = store_->noteWithIdentifier("Note-Fav");
    favourite->favorite = true;
    ASSERT_TRUE(run({updateTransaction(*favourite, "blue whale song")}));
  }
  makeList("Folder-A");
  EXPECT_EQ(list_->model().noteIdentifiers(), (QStringList{inA[2], inA[1], inA[0]}));
  EXPECT_FALSE(list_->countLabel()->isVisible());
  EXPECT_EQ(list_->headerHeight(), NoteListViewController::kHeaderHeight);

  const QStringList unfiled{"Note-Fav", "Note-U-1", "Note-U-0"};
  struct Case {
    const char* name;
    std::function<void()> set;
    QStringList expected;
    bool filtered;
  };
  const std::vector<Case> cases = {
      {"sort ascending", [&] { list_->setSelectedSort(SortField::dateEdited, SortDirection::ascending); }, inA, false},
      {"another folder",
       [&] {
         list_->setRepresentedFolderIdentifier(QString::fromLatin1(kUnfiled));
         list_->setSelectedSort(SortField::dateEdited, SortDirection::descending);
       },
       unfiled,
       false},
      {"two-word search", [&] { list_->searchField()->setText("whale blue"); list_->updateFilterAction(); },
       {"Note-Fav"}, true},
      {"favourites", [&] { list_->searchField()->clear(); list_->updateFilterAction(); list_->setFilterFavorites(true); },
       {"Note-Fav"}, true},
      {"only unassigned tags",
       [&] {
         list_->setFilterFavorites(false);
         TagAssignmentEntry entry;
         entry.tagIdentifier = "Tag-X";
         entry.status = TagAssignmentStatus::unassigned;
         list_->filterTagAssignmentLog()->_entries.push_back(entry);
       },
       unfiled,
       true},
  };
  bool wasFiltered = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.set();
    list_->updateFilterPredicateWithClearSearchField(false);
    EXPECT_EQ(list_->model().noteIdentifiers(), c.expected);
    EXPECT_EQ(list_->headerHeight(), c.filtered ? NoteListViewController::kFilteredHeaderHeight
                                                : NoteListViewController::kHeaderHeight);
    if (c.filtered && !wasFiltered) {
      // The header grows first; the count shows when it has arrived.
      EXPECT_TRUE(list_->isHeaderAnimating());
      EXPECT_FALSE(list_->countLabel()->isVisible());
    }
    waitForHeader();
    EXPECT_EQ(list_->countLabel()->isVisible(), c.filtered);
    wasFiltered = c.filtered;
  }
  EXPECT_EQ(list_->countLabel()->text(), "3 notes found");
}

TEST_F(NoteListTest, SearchFieldFetchesAfterAPauseInTyping) {
  addNotes(3, kUnfiled, "Kiwi");
  makeList();
  const int resets = list_->model().resetCount();
  list_->setSearchText("Kiwi 1");
  queue_->advance(NoteListViewController::kSearchPauseMs - 1);
  EXPECT_EQ(list_->model().resetCount(), resets);
  list_->setSearchText("Kiwi 2");  // typing again starts the pause anew
  queue_->advance(NoteListViewController::kSearchPauseMs - 1);
  EXPECT_EQ(list_->model().resetCount(), resets);
  queue_->advance(1);
  // The fetch runs on the worker; the rows reload once its result is there.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    queue_->runPending();
    return !list_->isSearchFetchPending();
  }));
  EXPECT_EQ(list_->model().resetCount(), resets + 1);
  EXPECT_EQ(list_->countLabel()->text(), "1 note found");
}

TEST_F(NoteListTest, EscapeInTheSearchFieldClearsTheSearch) {
  addNotes(3, kUnfiled, "Kiwi");
  makeList();
  const qsizetype everything = resultIdentifiers().size();
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  QLineEdit* field = list_->searchField();
  field->setFocus();
  const auto settle = [&] {
    queue_->advance(NoteListViewController::kSearchPauseMs);
    return QTest::qWaitFor([&] {
      queue_->runPending();
      return !list_->isSearchFetchPending();
    });
  };
  QTest::keyClicks(field, "Kiwi 1");
  ASSERT_TRUE(settle());
  ASSERT_EQ(resultIdentifiers().size(), 1);
  QTest::keyClick(field, Qt::Key_Escape);
  EXPECT_TRUE(field->text().isEmpty());
  ASSERT_TRUE(settle());
  EXPECT_EQ(resultIdentifiers().size(), everything);
}

TEST_F(NoteListTest, SearchControlsFollowTheSidebarsStateNotTheirOwnPosition) {
  makeList();
  const int shown = list_->searchControlLeadingOffset();
  list_->adjustListSettingsButtonPosition(false);
  list_->adjustListSettingsButtonPosition(false);  // told twice: still one shift
  EXPECT_EQ(list_->searchControlLeadingOffset(), shown + NoteListViewController::kSearchControlShift);
  list_->adjustListSettingsButtonPosition(true);
  list_->adjustListSettingsButtonPosition(true);
  EXPECT_EQ(list_->searchControlLeadingOffset(), shown);
}

TEST_F(NoteListTest, LiveChangesKeepRowsEqualToTheResultAndTheSelection) {
  const QStringList ids = addNotes(6, kUnfiled);  // listed N-5 .. N-0
  makeList();
  list_->selectNotesWithIdentifiers({ids[4], ids[2], ids[1]}, false);
  ASSERT_EQ(list_->lastSelectedNoteIdentifiers().size(), 3);
  const int resets = list_->model().resetCount();
  delegate_.events.clear();

  struct Step {
    const char* name;
    std::function<void()> write;
  };
  const std::vector<Step> steps = {
      {"insert at top", [&] { ASSERT_TRUE(run({addTransaction(noteWith("Note-Top", kUnfiled, "top", 9000), "top")})); }},
      {"delete in the middle",
       [&] { ASSERT_TRUE(run({SaveTransaction(SaveTransactionType::moveNotes, QStringList{ids[3]}, kTrash)})); }},
      {"modify", [&] {
         const std::optional<Note> note = store_->noteWithIdentifier(ids[2]);
         Note changed = *note;
         changed.summary = "changed summary";
         ASSERT_TRUE(run({updateTransaction(changed, "changed summary")}));
       }},
      {"sort key change", [&] {
         Note moved = *store_->noteWithIdentifier(ids[0]);
         moved.dateEdited = 1e9 + 9500;
         ASSERT_TRUE(run({updateTransaction(moved, "moved up")}));
       }},
      {"ten commits in one turn", [&] {
         for (int i = 0; i < 10; ++i) {
           const QString id = QStringLiteral("Note-Burst-%1").arg(i);
           ASSERT_TRUE(run({addTransaction(noteWith(id, kUnfiled, id, 2000 + i), id)}));
         }
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.write();
    pump();
    EXPECT_EQ(list_->model().noteIdentifiers(), resultIdentifiers());
    EXPECT_EQ(list_->model().resetCount(), resets);
    EXPECT_EQ(list_->selectedNoteIdentifiers().size(), 3);
    EXPECT_TRUE(delegate_.events.isEmpty()) << delegate_.events.join(",").toStdString();
  }
  EXPECT_EQ(list_->model().data(list_->model().index(*list_->model().rowOfNote(ids[2])), NoteListModel::SummaryRole),
            "changed summary");

  // A write through another thread's store instance.
  const QString root = store_->rootFolderOfInstance();
  std::thread writer([root] {
    auto other = NoteManager::initOpeningExistingStore(root);
    ASSERT_TRUE(other && other->isOpen());
    SaveRequest request({addTransaction(noteWith("Note-Thread", kUnfiled, "thread", 9900), "thread")});
    EXPECT_TRUE(other->saveRequest(request));
  });
  writer.join();
  ASSERT_TRUE(QTest::qWaitFor([&] {
    queue_->runPending();
    list_->fetchedNotesController().refresh();
    queue_->runPending();
    return list_->model().rowOfNote("Note-Thread").has_value();
  }));
  EXPECT_EQ(list_->model().noteIdentifiers(), resultIdentifiers());
  EXPECT_EQ(list_->selectedNoteIdentifiers().size(), 3);
  EXPECT_TRUE(delegate_.events.isEmpty());
}

TEST_F(NoteListTest, OnlyTheEnginesNoticesReloadRows) {
  const QStringList ids = addNotes(2, kUnfiled);
  makeList();
  list_->model().prefetchRows(0, 1);
  // Change the store behind the list's back (the fetched notes controller would report it).
  list_->fetchedNotesController().stopObserving();
  Note changed = *store_->noteWithIdentifier(ids[0]);
  changed.summary = "from the server";
  ASSERT_TRUE(run({updateTransaction(changed, "from the server")}));
  pump();
  const QModelIndex row = list_->model().index(*list_->model().rowOfNote(ids[0]));
  const QVariantMap info{{NoteManagerUserInfoKeys::noteIdentifiers, QStringList{ids[0]}}};
  NotificationCenter::defaultCenter().post(NoteManagerNotifications::notesUpdated, store_.get(), info);
  pump();
  EXPECT_NE(row.data(NoteListModel::SummaryRole).toString(), "from the server");
  NotificationCenter::defaultCenter().post(NoteManagerNotifications::notesUpdated, engine_.get(), info);
  pump();
  EXPECT_EQ(row.data(NoteListModel::SummaryRole).toString(), "from the server");
}

// The rows keep the texts of what is shown and a margin, not of every row passed: paging to
// the end of a long list, a write to every note (the sync's change tags) and an engine notice
// naming every note leave the held texts bounded, and the rows on screen drawn from them.
TEST_F(NoteListTest, PagingThroughALongListHoldsTheTextsOfAScreenfulAndAMargin) {
  const QStringList ids = addNotes(700, kUnfiled);  // listed N-699 .. N-0
  makeList();
  const qsizetype bound = 40 + NoteListModel::kRowsKeptBeyondShown;  // a screenful is about eight rows
  auto shownRowsHaveTheirTexts = [&] {
    const QModelIndex top = list_->listView()->indexAt(QPoint(1, 1));
    const QModelIndex bottom = list_->listView()->indexAt(QPoint(1, list_->listView()->viewport()->height() - 1));
    if (!top.isValid() || !bottom.isValid()) return false;
    for (int row = top.row(); row <= bottom.row(); ++row) {
      const QModelIndex index = list_->model().index(row);
      const QString id = index.data(NoteListModel::NoteIdentifierRole).toString();
      const std::optional<Note> note = store_->noteWithIdentifier(id);
      if (!note || !index.data(NoteListModel::LoadedRole).toBool() ||
          index.data(NoteListModel::SummaryRole).toString() != note->summary) {
        return false;
      }
    }
    return true;
  };
  list_->focus();
  list_->selectNotesWithIdentifiers({ids.last()}, false);
  const int last = list_->model().rowCount() - 1;
  for (int page = 0; page < 200 && list_->selectedRows() != QList<int>{last}; ++page) {
    QTest::keyClick(list_->listView(), Qt::Key_PageDown);
    QCoreApplication::processEvents();
  }
  ASSERT_EQ(list_->selectedRows(), QList<int>{last});
  const QStringList selected = list_->selectedNoteIdentifiers();
  EXPECT_LE(list_->model().cachedRowCount(), bound);
  EXPECT_TRUE(shownRowsHaveTheirTexts());

  // Every note written at once, as a push batch's change tags are.
  ASSERT_TRUE(store_->write([&](db::Connection&) {
    for (const QString& id : ids) {
      if (!store_->updateCloudMetadata(id, QByteArray("tag"))) return false;
    }
    return true;
  }));
  pump();
  EXPECT_EQ(list_->model().noteIdentifiers(), resultIdentifiers());
  EXPECT_LE(list_->model().cachedRowCount(), bound);
  EXPECT_TRUE(shownRowsHaveTheirTexts());

  // The engine names every note (a pull): the rows are repainted, the held ones read again.
  NotificationCenter::defaultCenter().post(NoteManagerNotifications::notesUpdated, engine_.get(),
                                           QVariantMap{{NoteManagerUserInfoKeys::noteIdentifiers, ids}});
  pump();
  EXPECT_LE(list_->model().cachedRowCount(), bound);
  EXPECT_TRUE(shownRowsHaveTheirTexts());
  EXPECT_EQ(list_->selectedNoteIdentifiers(), selected);
}

// A sync marks every note uploaded, a batch per commit, and may then name every note in a
// notice: nothing of what the rows show changes, so the list's rows stay as they are, a batch
// tells the view nothing, the notice tells it once (not once a note) and the rows on screen
// still show their notes.
TEST_F(NoteListTest, BatchesOfUploadedNotesTellTheViewOnceABatch) {
  const QStringList ids = addNotes(600, kUnfiled);  // listed N-599 .. N-0
  makeList();
  list_->selectNotesWithIdentifiers({ids[300]}, true);
  list_->listView()->viewport()->repaint();
  const QStringList listed = list_->model().noteIdentifiers();
  const int resets = list_->model().resetCount();
  NoteListModel& model = list_->model();
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
  QSignalSpy laidOut(&model, &QAbstractItemModel::layoutChanged);

  constexpr int kBatch = 100;  // spread over the list: every sixth note a batch
  struct Step {
    const char* name;
    std::function<void()> write;
    int tellsAtMost = 0;  // dataChanged signals
  };
  std::vector<Step> steps;
  for (int first = 0; first < kBatch * 6; first += kBatch) {
    steps.push_back({"a batch's change tags", [&, first] {
                       ASSERT_TRUE(store_->write([&](db::Connection&) {
                         for (int i = first / kBatch; i < ids.size(); i += 6) {
                           if (!store_->updateCloudMetadata(ids[i], QByteArray("tag"))) return false;
                         }
                         return true;
                       }));
                     }});
  }
  steps.push_back({"the engine names every note", [&] {
                     NotificationCenter::defaultCenter().post(NoteManagerNotifications::notesUpdated, engine_.get(),
                                                              QVariantMap{{NoteManagerUserInfoKeys::noteIdentifiers, ids}});
                   }, 1});
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    changed.clear();
    step.write();
    pump();
    EXPECT_LE(changed.size(), step.tellsAtMost);
    EXPECT_EQ(model.noteIdentifiers(), listed);
  }
  EXPECT_EQ(inserted.size() + removed.size() + reset.size() + laidOut.size(), 0);
  EXPECT_EQ(model.resetCount(), resets);
  EXPECT_EQ(model.noteIdentifiers(), resultIdentifiers());
  EXPECT_EQ(list_->selectedNoteIdentifiers(), QStringList{ids[300]});
  // The rows on screen show their notes' texts, read again after the writes.
  list_->listView()->viewport()->repaint();
  const QModelIndex top = list_->listView()->indexAt(QPoint(1, 1));
  ASSERT_TRUE(top.isValid());
  for (int row = top.row(); row < top.row() + 4; ++row) {
    const QModelIndex index = model.index(row);
    const std::optional<Note> note = store_->noteWithIdentifier(index.data(NoteListModel::NoteIdentifierRole).toString());
    ASSERT_TRUE(note);
    EXPECT_TRUE(index.data(NoteListModel::LoadedRole).toBool());
    EXPECT_EQ(index.data(NoteListModel::SummaryRole).toString(), note->summary);
  }
}

// A change to a span of rows repaints those of them on screen, be the span a few rows or the
// whole list (a search's result that keeps every row shown: the rows show its excerpts).
TEST_F(NoteListTest, AChangedSpanRepaintsItsRowsOnScreen) {
  const QStringList ids = addNotes(600, kUnfiled);
  makeList();
  list_->selectNotesWithIdentifiers({ids[300]}, true);
  QAbstractItemView* view = list_->listView();
  view->viewport()->repaint();
  const QModelIndex top = view->indexAt(QPoint(1, 1));
  ASSERT_TRUE(top.isValid());
  ASSERT_GT(top.row(), 100);
  test::PaintRecorder painted;
  view->viewport()->installEventFilter(&painted);
  struct Span {
    const char* name;
    int first;  // rows
    int last;
  };
  const int shown = top.row();
  const Span spans[] = {{"two rows on screen", shown + 1, shown + 2},
                        {"a long span around the screen", shown - 200, shown + 200},
                        {"every row", 0, int(ids.size()) - 1}};
  NoteListModel& model = list_->model();
  for (const Span& span : spans) {
    SCOPED_TRACE(span.name);
    painted.region = QRegion();
    emit model.dataChanged(model.index(span.first), model.index(span.last));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !painted.region.isEmpty(); }));
    for (int row = std::max(span.first, shown); row <= std::min(span.last, shown + 3); ++row) {
      const QRect rect = view->visualRect(model.index(row)) & view->viewport()->rect();
      EXPECT_TRUE(painted.region.contains(rect)) << row;
    }
  }
  view->viewport()->removeEventFilter(&painted);
}

TEST_F(NoteListTest, SelectionTableSendsOneMessagePerChange) {
  const QStringList ids = addNotes(4, kUnfiled);  // rows: N-3 N-2 N-1 N-0
  makeList();
  struct Cell {
    QStringList before;
    QStringList after;
    QStringList expected;
  };
  const std::vector<Cell> cells = {
      {{}, {}, {}},
      {{}, {ids[3]}, {"select:" + ids[3]}},
      {{}, {ids[3], ids[2]}, {"multiple"}},
      {{ids[3]}, {}, {"deselect"}},
      {{ids[3]}, {ids[3]}, {}},
      {{ids[3]}, {ids[2]}, {"select:" + ids[2]}},
      {{ids[3]}, {ids[3], ids[2]}, {"multiple"}},
      {{ids[3], ids[2]}, {}, {"deselect"}},
      {{ids[3], ids[2]}, {ids[1]}, {"select:" + ids[1]}},
      {{ids[3], ids[2]}, {ids[3], ids[2], ids[1]}, {}},
  };
  for (const Cell& cell : cells) {
    SCOPED_TRACE((cell.before.join(",") + " -> " + cell.after.join(",")).toStdString());
    list_->selectNotesWithIdentifiers(cell.before, false);
    delegate_.events.clear();
    list_->selectNotesWithIdentifiers(cell.after, false);
    EXPECT_EQ(delegate_.events, cell.expected);
    EXPECT_EQ(list_->selectedNoteIdentifiers().size(), cell.after.size());  // every listed note
  }
  // Notes that left the result: the selection empties and that is reported.
  list_->selectNotesWithIdentifiers({ids[3], ids[2]}, false);
  delegate_.events.clear();
  ASSERT_TRUE(run({SaveTransaction(SaveTransactionType::moveNotes, QStringList{ids[3], ids[2]}, kTrash)}));
  pump();
  EXPECT_EQ(delegate_.events, QStringList{"deselect"});
  EXPECT_TRUE(list_->selectedNoteIdentifiers().isEmpty());
}

TEST_F(NoteListTest, MouseRulesShiftAnchorAndPlainClickInAMultipleSelection) {
  addNotes(6, kUnfiled);
  makeList();
  // Shift with no earlier click and no selection: from the top.
  click(2, Qt::ShiftModifier);
  EXPECT_EQ(list_->selectedRows(), (QList<int>{0, 1, 2}));
  EXPECT_EQ(delegate_.events, QStringList{"multiple"});
  // A click sets the anchor; Shift above it selects the same kind of range.
  click(4);
  click(1, Qt::ShiftModifier);
  EXPECT_EQ(list_->selectedRows(), (QList<int>{1, 2, 3, 4}));
  // A plain click inside the multiple selection reduces it once, on release.
  delegate_.events.clear();
  click(3);
  EXPECT_EQ(list_->selectedRows(), QList<int>{3});
  EXPECT_EQ(delegate_.events, QStringList{"select:" + list_->model().noteIdentifierAt(3)});
  // A plain click on the only selected note reports nothing.
  delegate_.events.clear();
  click(3);
  EXPECT_TRUE(delegate_.events.isEmpty());
  // Control adds and removes.
  click(5, Qt::ControlModifier);
  EXPECT_EQ(list_->selectedRows(), (QList<int>{3, 5}));
  // With a search running, one selected note asks for highlighting.
  list_->searchField()->setText("N");
  list_->updateFilterAction();
  delegate_.extras.clear();
  click(0);
  EXPECT_EQ(delegate_.extras, QStringList{"highlight:N"});
  // Double click opens the note.
  delegate_.events.clear();
  QTest::mouseDClick(list_->listView()->viewport(), Qt::LeftButton, Qt::NoModifier, rowCentre(1));
  EXPECT_TRUE(delegate_.events.contains("open:" + list_->model().noteIdentifierAt(1)));
}

TEST(NoteListRowTexts, TitleAndRest) {
  struct Case {
    QString summary;
    QString title;
    QString rest;
  };
  const std::vector<Case> cases = {
      {"", "New Note", ""},
      {"One line", "One line", ""},
      {"Same\nmore Same\nSame again", "Same", "more Same\nSame again"},
      {"\n\n   Leading\nrest", "Leading", "rest"},
      {"   ", "", "   "},
      // List items read as plain text would: no bullet, no gap.
      {"Groceries\n\u2022\tMilk\n\u2022\tBread", "Groceries", "Milk\nBread"},
      {"\u2022\tFirst item\n\u25e6\tNested\n\u25aa\tDeeper", "First item", "Nested\nDeeper"},
      {"Steps\n1.\tOpen\n2.\tClose", "Steps", "1. Open\n2. Close"},
      {"Name\t\tValue", "Name Value", ""},
      {"\u2022 not a list item\u2022", "\u2022 not a list item\u2022", ""},
  };
  for (const Case& c : cases) {
    const RowTexts texts = rowTexts(c.summary);
    EXPECT_EQ(texts.title, c.title) << c.summary.toStdString();
    EXPECT_EQ(texts.rest, c.rest) << c.summary.toStdString();
  }
}

// Long row texts of every kind a cut can meet: words, one long word, narrow and wide letters,
// surrogate pairs, right-to-left text, a text with line ends.
std::vector<QString> longRowTexts() {
  QString words;
  for (int i = 0; words.size() < 3000; ++i) words += QStringLiteral("word%1 lentil river ").arg(i);
  QString lines;
  for (int i = 0; lines.size() < 2000; ++i) lines += QStringLiteral("line %1 of a note").arg(i) + QChar::LineSeparator;
  return {words,
          QString(3000, u'i'),
          QString(3000, u'W'),
          QStringLiteral("il ").repeated(1000),
          QStringLiteral("\U0001F600\U0001F4DD ").repeated(600),
          QStringLiteral("\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD ").repeated(300),
          lines,
          QStringLiteral("short")};
}

TEST(NoteListRowTexts, ElidedAsQtElidesTheWholeText) {
  QFont font = QApplication::font();
  for (const qreal size : {10.0, 13.0, 16.0}) {
    font.setPointSizeF(size);
    for (const QString& text : longRowTexts()) {
      for (const qreal width : {1.0, 40.0, 266.0, 700.0}) {
        EXPECT_EQ(elidedRowText(text, font, width), QFontMetricsF(font).elidedText(text, Qt::ElideRight, width))
            << text.left(20).toStdString() << " at " << width << " in " << size << " pt";
      }
    }
  }
}

// A row's summary lines break where they break in the whole text, though only a little more
// than they hold is laid out: a long text is not shaped whole for three lines (a line of narrow
// letters holds more than a guess from the font's average width, and is laid out further only
// as far as it needs).
TEST(NoteListRowTexts, ASummaryIsLaidOutLittleBeyondItsLinesAndBrokenAsTheWholeText) {
  constexpr int kLines = 3;
  QFont font = QApplication::font();
  for (const qreal size : {10.0, 12.0, 16.0}) {
    font.setPointSizeF(size);
    for (const QString& text : longRowTexts()) {
      for (const qreal width : {40.0, 266.0, 700.0}) {
        QString whole = text;
        whole.replace(QLatin1Char('\n'), QChar::LineSeparator);
        QTextLayout layout(whole, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        QStringList lines;
        qsizetype shown = 0;
        for (int i = 0; i < kLines; ++i) {
          QTextLine line = layout.createLine();
          if (!line.isValid()) break;
          line.setLineWidth(width);
          lines << whole.mid(line.textStart(), line.textLength());
          shown = line.textStart() + line.textLength();
        }
        layout.endLayout();
        const RowTextLines row = rowTextLines(text, font, width, kLines);
        const std::string what = text.left(20).toStdString() + " at " + std::to_string(width) + " in " +
                                 std::to_string(size) + " pt";
        EXPECT_EQ(row.lines, lines) << what;
        // A few times what shows at most (a line of wide letters holds fewer than the font's
        // average ones), never the whole of a long text for a few short lines.
        EXPECT_LE(row.laidOut, std::min<qsizetype>(text.size(), 3 * shown + 128)) << what;
      }
    }
  }
}

TEST_F(NoteListTest, LateThumbnailLandsOnItsNoteNotOnTheReusedRow) {
  const QStringList ids = addNotes(3, kUnfiled);
  makeList();
  auto& model = list_->model();
  QImage red(8, 8, QImage::Format_RGB32);
  red.fill(Qt::red);
  // The picture for row 0's note arrives after another note took row 0.
  const QString first = model.noteIdentifierAt(0);
  ASSERT_TRUE(run({addTransaction(noteWith("Note-New", kUnfiled, "new", 9000), "new")}));
  pump();
  ASSERT_EQ(model.noteIdentifierAt(0), "Note-New");
  model.setThumbnail(first, "Attachment-1", red);
  EXPECT_TRUE(model.index(0).data(NoteListModel::ThumbnailRole).value<QImage>().isNull());
  // No attachment recorded for that note: the picture is cached but shown nowhere.
  EXPECT_TRUE(model.index(1).data(NoteListModel::ThumbnailRole).value<QImage>().isNull());
}

// The title line and the thumbnail of the first row, as drawn.
class NoteListRowPictureTest : public NoteListTest {
 protected:
  QRect firstRow() const { return list_->listView()->visualRect(list_->model().index(0)); }
  QImage rows() const { return list_->listView()->viewport()->grab().toImage(); }
};

TEST_F(NoteListRowPictureTest, ATitleTooLongForTheRowEndsInAnEllipsisNotAtAWord) {
  // One short word, then one longer than the row: a title cut at a word shows "Plan" alone.
  const QString text = QStringLiteral("Plan ") + QString(120, QLatin1Char('m')) + QStringLiteral("\nbody");
  ASSERT_TRUE(run({addTransaction(noteWith("Note-Long", kUnfiled, text, 9000), text)}));
  makeList();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  ASSERT_EQ(list_->model().noteIdentifierAt(0), "Note-Long");
  const QImage image = rows();
  const QRect row = firstRow();
  const QRgb background = image.pixel(row.left() + 2, row.top() + 2);
  // Ink in the last fifth of the row (the rest, "body", is short): the title runs to the row's
  // end and stops there. The row's last pixel line is the separator.
  const int titleTop = row.top(), titleBottom = row.bottom() - 2;
  const int from = row.right() - 10 - row.width() / 5, to = row.right() - 10;
  bool ink = false;
  for (int y = titleTop; y <= titleBottom && !ink; ++y) {
    for (int x = from; x <= to && !ink; ++x) ink = image.pixel(x, y) != background;
  }
  EXPECT_TRUE(ink);
  // Nothing is drawn past the content's right margin.
  for (int y = titleTop; y <= titleBottom; ++y) {
    for (int x = row.right() - 8; x < row.right(); ++x) ASSERT_EQ(image.pixel(x, y), background) << x << "," << y;
  }
  screenshot(*window_, "note_list_long_title");
}

TEST_F(NoteListRowPictureTest, ALightThumbnailGetsTheStripsBorderInTheLightTheme) {
  UserDefaults::standard().set("UseDarkUITheme", false);
  QImage page(120, 160, QImage::Format_RGB32);  // a PDF's white page
  page.fill(Qt::white);
  QByteArray pagePicture;
  QBuffer buffer(&pagePicture);
  buffer.open(QIODevice::WriteOnly);
  page.save(&buffer, "PNG");
  auto clips = std::make_shared<Paperclips>();
  clips->append(Paperclip("Attachment-Page", "Page.pdf", QStringLiteral("com.adobe.pdf"), QByteArray("%PDF-1.4"),
                          pagePicture, pagePicture, PaperclipStatus::new_));
  const QString text = QStringLiteral("Invoice");
  const std::optional<NoteTextSnapshot> snapshot = noteTextSnapshot(AttributedString(text));
  ASSERT_TRUE(run({SaveTransaction(
      SaveTransactionType::addNotePackage,
      std::make_shared<NotePackage>(noteWith("Note-Pdf", kUnfiled, text, 9000), std::nullopt, snapshot->rtfdData, clips,
                                    std::make_shared<TagAssignmentLog>()))}));
  makeList();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  ASSERT_EQ(list_->model().noteIdentifierAt(0), "Note-Pdf");
  ASSERT_TRUE(QTest::qWaitFor([&] {
    pump();
    return !list_->model().index(0).data(NoteListModel::ThumbnailRole).value<QImage>().isNull();
  }, 10000));
  const QImage image = rows();
  const QRect content = firstRow().adjusted(10, 8, -10, -8);
  const QRect thumbnail(content.right() - content.height() + 1, content.top(), content.height(), content.height());
  const auto grey = [&](QPoint at) { return qGray(image.pixel(at)); };
  // The page's own pixels are white; its outermost ones carry the hairline on every side.
  EXPECT_EQ(grey(thumbnail.center()), 255);
  for (const QPoint edge : {QPoint(thumbnail.left(), thumbnail.center().y()), QPoint(thumbnail.right(), thumbnail.center().y()),
                            QPoint(thumbnail.center().x(), thumbnail.top()), QPoint(thumbnail.center().x(), thumbnail.bottom())}) {
    EXPECT_LT(grey(edge), 225) << edge.x() << "," << edge.y();
  }
  screenshot(*window_, "note_list_light_thumbnail");
}

TEST_F(NoteListTest, DeleteKeyAndDeleteCommand) {
  const QStringList ids = addNotes(3, kUnfiled);
  makeList();
  // The keys ask the list's responder, which its window attaches to its widget.
  Commands::setResponder(list_->widget(), list_->commandResponder());
  list_->listView()->setFocus();
  // Nothing selected: the key is left to the view.
  QTest::keyClick(list_->listView(), Qt::Key_Delete);
  EXPECT_EQ(runner_->shownAlerts().size(), 0u);
  list_->selectNotesWithIdentifiers({ids[0], ids[1]}, false);
  // Suppression ticked, then Cancel: nothing stored, nothing moved.
  runner_->answerAlert(kAlertSecondButtonReturn, true);
  QTest::keyClick(list_->listView(), Qt::Key_Backspace);
  pump();
  EXPECT_FALSE(UserDefaults::standard().hasStoredValue("ShowNoteDeletionConfirmation"));
  EXPECT_EQ(store_->noteCountInFolder(kTrash), 0);
  // Confirmed with the box ticked: stored, moved.
  runner_->answerAlert(kAlertFirstButtonReturn, true);
  QTest::keyClick(list_->listView(), Qt::Key_Delete);
  pump();
  EXPECT_FALSE(UserDefaults::standard().boolValue("ShowNoteDeletionConfirmation"));
  EXPECT_EQ(store_->noteCountInFolder(kTrash), 2);
  // In the Trash deleting is disabled.
  list_->setRepresentedFolderIdentifier(QString::fromLatin1(kTrash));
  list_->updateFilterPredicateWithClearSearchField(false);
  list_->selectNotesWithIdentifiers({ids[0]}, false);
  EXPECT_FALSE(list_->canDelete());
  // The header button in the Trash asks to empty it.
  delegate_.events.clear();
  list_->newNoteButton()->click();
  EXPECT_EQ(delegate_.events, QStringList{"emptyTrash"});
}

// After a delete the list shows the note that takes the deleted one's place: the one after
// it, or the one before when the last was deleted; not "No Note Selected".
TEST_F(NoteListTest, AfterADeleteTheNoteInItsPlaceIsSelected) {
  addNotes(6, kUnfiled);
  makeList();
  Commands::setResponder(list_->widget(), list_->commandResponder());
  const struct {
    const char* name;
    std::function<QList<int>(int count)> selected;  // the rows deleted
    std::function<int(int count)> next;             // the row (before the delete) selected afterwards
  } cases[] = {
      {"one in the middle", [](int) { return QList<int>{1}; }, [](int) { return 2; }},
      {"the last one", [](int count) { return QList<int>{count - 1}; }, [](int count) { return count - 2; }},
      {"the first two", [](int) { return QList<int>{0, 1}; }, [](int) { return 2; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QStringList before = list_->model().noteIdentifiers();
    const int count = int(before.size());
    ASSERT_GE(count, 4);
    QStringList deleted;
    for (int row : c.selected(count)) deleted << before.at(row);
    const QString expected = before.at(c.next(count));
    list_->selectNotesWithIdentifiers(deleted, false);
    ASSERT_EQ(list_->selectedNoteIdentifiers(), deleted);
    delegate_.events.clear();
    runner_->answerAlert(kAlertFirstButtonReturn);
    list_->listView()->setFocus();
    QTest::keyClick(list_->listView(), Qt::Key_Delete);
    pump();
    EXPECT_EQ(list_->model().rowCount(), count - deleted.size());
    EXPECT_EQ(list_->selectedNoteIdentifiers(), QStringList{expected});
    EXPECT_EQ(delegate_.events, QStringList{"select:" + expected});
  }
}

// A click goes to the note shown under the pointer after the list scrolled (scrolling moves the
// painted rows and paints only those coming into view).
TEST_F(NoteListTest, AClickAfterScrollingSelectsTheNoteUnderThePointer) {
  addNotes(60, kUnfiled);
  makeList();
  NoteListView& view = *list_->listView();
  view.viewport()->repaint();
  for (int steps : {7, 19, -5}) {
    SCOPED_TRACE(steps);
    view.verticalScrollBar()->setValue(view.verticalScrollBar()->value() + steps * view.verticalScrollBar()->singleStep());
    QCoreApplication::processEvents();  // paints what came into view
    const QModelIndex top = view.indexAt(QPoint(1, 1));
    ASSERT_TRUE(top.isValid());
    const QModelIndex clicked = list_->model().index(top.row() + 2, 0);
    const QPoint at = view.visualRect(clicked).center();
    EXPECT_EQ(view.noteShownAt(at), list_->model().noteIdentifierAt(clicked.row()));
    QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, at);
    EXPECT_EQ(list_->selectedNoteIdentifiers(), QStringList{list_->model().noteIdentifierAt(clicked.row())});
  }
}

TEST_F(NoteListTest, DragCarriesThePressedRowOrTheWholeSelection) {
  addNotes(5, kUnfiled);
  makeList();
  NoteListView& view = *list_->listView();
  list_->selectNotesWithIdentifiers({list_->model().noteIdentifierAt(0), list_->model().noteIdentifierAt(2),
                                     list_->model().noteIdentifierAt(3)},
                                    false);
  // An unselected row carries itself.
  std::unique_ptr<QMimeData> single(view.mimeDataForRows(view.draggedRows(4)));
  EXPECT_EQ(single->data(NoteListPasteboardTypes::noteIdentifier), list_->model().noteIdentifierAt(4).toUtf8());
  EXPECT_EQ(single->data(NoteListPasteboardTypes::noteIdentifiers), list_->model().noteIdentifierAt(4).toUtf8());
  // A selected row carries the selection: three entries, one list.
  std::unique_ptr<QMimeData> three(view.mimeDataForRows(view.draggedRows(2)));
  const QList<QByteArray> entries = three->data(NoteListPasteboardTypes::noteIdentifier).split('\n');
  EXPECT_EQ(entries.size(), 3);
  EXPECT_EQ(QString::fromUtf8(three->data(NoteListPasteboardTypes::noteIdentifiers)).split('\n'),
            list_->selectedNoteIdentifiers());
}

TEST_F(NoteListTest, PictureWhileSearching) {
  for (int i = 0; i < 20; ++i) {
    const QString id = QStringLiteral("Note-P-%1").arg(i);
    const QString text = QStringLiteral("Meeting notes %1\nThe quarterly plan needs a review of the budget, the "
                                        "hiring and the road map before Friday.")
                             .arg(i);
    ASSERT_TRUE(run({addTransaction(noteWith(id, kUnfiled, text, 3000 + i), text)}));
  }
  makeList();
  list_->selectNotesWithIdentifiers({"Note-P-19"}, false);
  list_->listView()->setFocus();
  screenshot(*window_, "note_list");
  list_->searchField()->setText("budget");
  list_->updateFilterAction();
  screenshot(*window_, "note_list_search");
  EXPECT_EQ(list_->countLabel()->text(), "20 notes found");
  // The selection fill follows the focus (dark theme): grey without it, orange with it.
  const auto fillOfFirstRow = [&] { return list_->listView()->viewport()->grab().toImage().pixel(3, 3); };
  list_->listView()->clearFocus();
  EXPECT_EQ(fillOfFirstRow(), Palette::listBorderDarkColor().rgb());
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  list_->listView()->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return list_->listView()->hasFocus(); }));
  EXPECT_EQ(fillOfFirstRow(), Palette::selectionOrangeColor().rgb());
}

TEST_F(NoteListTest, SearchOptionsSetThePlaceholderAndSearchOnlyWithText) {
  addNotes(3, kUnfiled, "Kiwi");
  makeList();
  const auto fetches = [&] { return list_->model().resetCount(); };
  const auto checks = [&] {
    QStringList on;
    for (QAction* item : list_->searchOptionsMenu()->actions()) {
      if (item->isSeparator()) continue;
      emit list_->searchOptionsMenu()->aboutToShow();
      if (item->isChecked()) on << item->text();
    }
    return on;
  };
  EXPECT_EQ(checks(), (QStringList{"All Fields", "Basic"}));

  // Scope and kind with an empty field: placeholder and check marks, no fetch.
  int before = fetches();
  list_->updateFilterOptionsAction(1);
  list_->updateFilterOptionsAction(101);
  list_->updateFilterOptionsAction(7);  // unknown tags change nothing
  EXPECT_EQ(fetches(), before);
  EXPECT_EQ(list_->selectedSearchField(), SearchField::title);
  EXPECT_EQ(list_->selectedSearchType(), SearchType::advanced);
  EXPECT_EQ(list_->searchField()->placeholderText(), "Search 5 notes") << "the count stays whatever the scope";
  EXPECT_EQ(checks(), (QStringList{"Title", "Advanced"}));
  EXPECT_EQ(delegate_.extras.count("searchChanged"), 2);
  // The options open from the magnifier at the field's leading edge.
  QAction* button = list_->searchField()->findChild<QAction*>("searchOptionsButton");
  ASSERT_NE(button, nullptr);
  button->trigger();
  EXPECT_TRUE(list_->searchOptionsMenu()->isVisible());
  screenshot(*list_->searchOptionsMenu(), "note_list_search_options");
  list_->searchOptionsMenu()->hide();

  // With text: the same search again, once per change.
  list_->searchField()->setText("Kiwi 1");
  list_->updateFilterAction();
  before = fetches();
  const QStringList result = list_->model().noteIdentifiers();
  list_->updateFilterOptionsAction(0);
  EXPECT_EQ(fetches(), before + 1);
  EXPECT_EQ(list_->model().noteIdentifiers(), result);
  list_->updateFilterOptionsAction(0);  // no change: nothing
  EXPECT_EQ(fetches(), before + 1);
  EXPECT_EQ(list_->searchField()->placeholderText(), "Search") << "one note found";

  // A new query searches; an empty one ends the search (the list must not keep the old result).
  list_->applySearchSettings(SearchField::all, SearchType::basic, "Kiwi 2");
  EXPECT_EQ(list_->model().noteIdentifiers(), QStringList{"Note-Kiwi-2"});
  list_->applySearchSettings(SearchField::all, SearchType::basic, "");
  EXPECT_EQ(list_->model().noteIdentifiers().size(), 3 + 2);  // the welcome notes too
  waitForHeader();
  EXPECT_FALSE(list_->countLabel()->isVisible());
}

TEST_F(NoteListTest, HeaderButtonAsksForANoteWindowWhenNewNotesDoNotGoToTheViewer) {
  makeList();
  list_->newNoteAction();
  UserDefaults::standard().set("CreateNotesInViewerWindow", false);
  list_->searchField()->setText("anything");
  list_->updateFilterAction();
  list_->newNoteAction();
  EXPECT_EQ(delegate_.events, (QStringList{"new", "newWindow"}));
  EXPECT_TRUE(list_->searchQuery().isEmpty()) << "the filters are cleared first";
}

TEST(NoteListRowTexts, SearchExcerptsStartShortlyBeforeTheFirstHit) {
  struct Case {
    QString text;
    QString search;
    QString shown;
    std::vector<TextRange> hits;
  };
  const QString ellipsis(QChar(0x2026));
  const std::vector<Case> cases = {
      {"plain text, no search", "", "plain text, no search", {}},
      {"nothing matches here", "zebra", "nothing matches here", {}},
      {"the word kiwi at 13", "kiwi", "the word kiwi at 13", {{9, 4}}},
      // The first hit at 20: the whole text.
      {"aaaa bbbb cccc dddd kiwi", "kiwi", "aaaa bbbb cccc dddd kiwi", {{20, 4}}},
      // At 25: from the word that holds position 5, with "…" in front.
      {"aaaa bbbb cccc dddd eeee kiwi!", "kiwi", ellipsis + "bbbb cccc dddd eeee kiwi!", {{21, 4}}},
      // Every hit of two words, case-insensitive, counted in the excerpt.
      {"one two three four five six Seven eight seven", "seven", ellipsis + "three four five six Seven eight seven",
       {{21, 5}, {33, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.toStdString());
    const HighlightedRowText row = highlightedRowText(c.text, c.search);
    EXPECT_EQ(row.text, c.shown);
    EXPECT_EQ(row.hits, c.hits);
  }
}

TEST(NoteRowExcerpt, TheRestAroundTheFirstHitAfterTheTitleFromTheWholeText) {
  const QString ellipsis(QChar(0x2026));
  const QString mark = QString(QChar(kAttachmentCharacter));
  QString far = QStringLiteral("Title\n");
  while (far.size() < 6000) far += QStringLiteral("filler words here ");
  far += QStringLiteral("the kiwi sits\n\n   in a tree");
  QString tooFar = QStringLiteral("Title\n");
  while (tooFar.size() < kRowExcerptSearchLimit + 10) tooFar += QStringLiteral("filler words here ");
  tooFar += QStringLiteral("kiwi");
  QString longRest = QStringLiteral("Title\nkiwi ");
  for (int i = 0; i < 100; ++i) longRest += QStringLiteral("word%1 ").arg(i);
  struct Case {
    const char* name;
    QString text;
    QString search;
    QString excerpt;
  };
  const std::vector<Case> cases = {
      {"no search", "Title\nkiwi", "", ""},
      {"a hit in the title only", "Kiwi title\nnothing else", "kiwi", ""},
      {"no hit", "Title\nnothing", "kiwi", ""},
      {"a hit near the start of the rest: the rest as the summary has it",
       QStringLiteral("\n  Title\n\n") + mark + "  one kiwi\n\n\t two", "KIWI", "one kiwi\ntwo"},
      {"a hit further in: from the word 20 characters before it",
       "Title\naaaa bbbb cccc dddd eeee kiwi!", "kiwi", ellipsis + "bbbb cccc dddd eeee kiwi!"},
      {"a hit beyond the first 4 KB", far, "kiwi", ellipsis + "filler words here the kiwi sits\nin a tree"},
      {"a long rest is cut", longRest, "kiwi", longRest.mid(6, kRowExcerptLength)},
      {"a hit beyond the search limit: none (the summary shows)", tooFar, "kiwi", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rowSearchExcerpt(c.text, c.search).toStdString(), c.excerpt.toStdString());
  }
}

}  // namespace
}  // namespace brimwald
