// Searching the note list as the user types: the fetch runs on the live query's worker, the
// list shows the newest search's result with the selection kept and the count of that result,
// an older result never shows, and writes meanwhile are not lost.
#include "NoteListTestSupport.h"

#include "kit/Palette.h"
#include "viewer/NoteCellDelegate.h"

#include <sqlcipher/sqlite3.h>

#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <map>

namespace brimwald {
namespace {

using test::NoteListFixture;

constexpr const char* kUnfiled = HardcodedFolderIdentifiers::unfiled;
constexpr const char* kTrash = HardcodedFolderIdentifiers::trash;

class NoteListSearchTest : public NoteListFixture {
 protected:
  void SetUp() override {
    NoteListFixture::SetUp();
    // The welcome notes share one time stamp (no fixed order): out of the way.
    ASSERT_TRUE(run({SaveTransaction(SaveTransactionType::moveNotes,
                                     QStringList{HardcodedNoteIdentifiers::welcome,
                                                 HardcodedNoteIdentifiers::welcomeBenefits},
                                     kTrash)}));
    // Listed newest first: Note-Apple, Note-Apply, Note-Apex, Note-Map, Note-Kiwi.
    const std::vector<std::pair<QString, QString>> notes = {
        {"Note-Kiwi", "Kiwi\nno vowel a here"},  {"Note-Map", "Map of the town"},
        {"Note-Apex", "Apex of the hill"},        {"Note-Apply", "Apply for the permit"},
        {"Note-Apple", "Apple crumble recipe"},
    };
    double edited = 100;
    for (const auto& [id, text] : notes) {
      ASSERT_TRUE(run({addTransaction(noteWith(id, kUnfiled, text, edited), text)}));
      edited += 1;
    }
    makeList(QString::fromLatin1(kUnfiled));
    ASSERT_EQ(list_->model().noteIdentifiers(), allNotes());
    // Every reload of the rows, with the search text it was made under.
    QObject::connect(&list_->model(), &QAbstractItemModel::modelReset, &list_->model(), [this] {
      reloads_.push_back({list_->searchQuery(), list_->model().noteIdentifiers()});
    });
  }

  static QStringList allNotes() { return {"Note-Apple", "Note-Apply", "Note-Apex", "Note-Map", "Note-Kiwi"}; }
  // What the list must show for each text typed below.
  static QStringList expectedFor(const QString& text) {
    static const std::map<QString, QStringList> expected = {
        {"", allNotes()},
        {"a", allNotes()},
        {"ap", {"Note-Apple", "Note-Apply", "Note-Apex", "Note-Map"}},
        {"app", {"Note-Apple", "Note-Apply"}},
        {"appl", {"Note-Apple", "Note-Apply"}},
        {"apple", {"Note-Apple"}},
    };
    const auto found = expected.find(text);
    EXPECT_NE(found, expected.end()) << text.toStdString();
    return found == expected.end() ? QStringList() : found->second;
  }

  // Types the text and lets the pause in typing pass: the fetch starts on the worker.
  void typeAndPause(const QString& text) {
    list_->setSearchText(text);
    queue_->advance(NoteListViewController::kSearchPauseMs);
  }
  // Until the worker has delivered the newest search and no look of the live query is left.
  void waitForSearch() {
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          queue_->runPending();
          return !list_->isSearchFetchPending() && !list_->fetchedNotesController().isFetching();
        },
        20'000));
    queue_->runPending();
  }
  // The rows never showed a result of another text than the one in the field when they reloaded.
  void expectNoStaleReload() {
    for (const auto& [text, shown] : reloads_) {
      SCOPED_TRACE("reloaded under \"" + text.toStdString() + "\"");
      EXPECT_EQ(shown, expectedFor(text));
    }
  }

  std::vector<std::pair<QString, QStringList>> reloads_;
};

// Counts the reads of a whole note list on a connection: the walk over the rows in their sort
// order and the count of every note.
class ListReads {
 public:
  explicit ListReads(db::Connection& connection) : connection_(connection) {
    sqlite3_trace_v2(connection_.handle(), SQLITE_TRACE_STMT, &ListReads::traced, this);
  }
  ~ListReads() { sqlite3_trace_v2(connection_.handle(), 0, nullptr, nullptr); }
  ListReads(const ListReads&) = delete;
  ListReads& operator=(const ListReads&) = delete;
  int count() const { return count_; }

 private:
  static int traced(unsigned, void* self, void*, void* sql) {
    const QByteArray text(static_cast<const char*>(sql));
    if ((text.contains("FROM Note AS n") && text.contains("ORDER BY")) || text.contains("count(*) FROM Note")) {
      ++static_cast<ListReads*>(self)->count_;
    }
    return 0;
  }
  db::Connection& connection_;
  int count_ = 0;
};

TEST_F(NoteListSearchTest, TypingQuicklyEndsWithTheLastTextsRowsSelectionAndCount) {
  list_->selectNotesWithIdentifiers({"Note-Apply"}, false);
  delegate_.events.clear();

  typeAndPause("a");
  typeAndPause("ap");
  typeAndPause("app");
  // Whatever is still on its way, the list keeps rows the controller lists and stays usable.
  EXPECT_EQ(list_->model().noteIdentifiers(), resultIdentifiers());
  waitForSearch();

  EXPECT_FALSE(list_->isSearchFetchPending());
  EXPECT_EQ(list_->model().noteIdentifiers(), expectedFor("app"));
  EXPECT_EQ(list_->selectedNoteIdentifiers(), QStringList{"Note-Apply"});
  // The selected note stayed listed throughout: the window was never told anything else.
  EXPECT_TRUE(delegate_.events.isEmpty()) << delegate_.events.join(", ").toStdString();
  EXPECT_EQ(list_->countLabel()->text(), "2 notes found");
  EXPECT_EQ(list_->headerHeight(), NoteListViewController::kFilteredHeaderHeight);
  waitForHeader();
  EXPECT_TRUE(list_->countLabel()->isVisible());
  ASSERT_FALSE(reloads_.empty());
  EXPECT_EQ(reloads_.back().first, "app");
  expectNoStaleReload();

  // A selected note the new search leaves out is deselected when the result arrives.
  typeAndPause("apple");
  waitForSearch();
  EXPECT_EQ(list_->model().noteIdentifiers(), expectedFor("apple"));
  EXPECT_TRUE(list_->selectedNoteIdentifiers().isEmpty());
  EXPECT_EQ(delegate_.events, QStringList{"deselect"});
  EXPECT_EQ(list_->countLabel()->text(), "1 note found");
  expectNoStaleReload();
}

// Typing on while the hits shrink and grow: the rows are always exactly the hits in list order,
// and a selected note stays selected while it is among them. A letter that every row shown
// holds, found by the worker in the whole list it read, keeps the rows as they stand (no reset:
// at a hundred thousand rows that is the longest stretch of the main thread while typing); their
// texts are read again for the search all the same.
TEST_F(NoteListSearchTest, TypingKeepsExactlyTheHitsAndTheSelectionAsTheyShrinkAndGrow) {
  // The whole list as the worker reads it: a write (a note in the Trash, not listed here) ends
  // the list set aside for the search, so that emptying the field has the worker read it.
  typeAndPause("ap");
  waitForSearch();
  ASSERT_TRUE(run({addTransaction(noteWith("Note-Binned", kTrash, "Pear tart", 50), "Pear tart")}));
  pump();
  typeAndPause("");
  waitForSearch();
  ASSERT_EQ(list_->model().noteIdentifiers(), allNotes());
  list_->selectNotesWithIdentifiers({"Note-Apex"}, false);
  delegate_.events.clear();

  struct Step {
    const char* typed;
    bool rowsKept;  // the very rows shown: no reset
  };
  const Step steps[] = {{"a", true}, {"ap", false}, {"a", false}, {"ap", false}, {"app", false}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.typed);
    const int resets = list_->model().resetCount();
    const int reloads = list_->model().reloadCount();
    typeAndPause(step.typed);
    waitForSearch();
    const QStringList expected = expectedFor(step.typed);
    EXPECT_EQ(list_->model().noteIdentifiers(), expected);
    EXPECT_EQ(resultIdentifiers(), expected);
    EXPECT_EQ(list_->model().reloadCount(), reloads + 1);
    EXPECT_EQ(list_->model().resetCount(), resets + (step.rowsKept ? 0 : 1));
    EXPECT_EQ(list_->countLabel()->text(), QStringLiteral("%1 notes found").arg(expected.size()));
    if (expected.contains("Note-Apex")) {
      EXPECT_EQ(list_->selectedNoteIdentifiers(), QStringList{"Note-Apex"});
      EXPECT_TRUE(delegate_.events.isEmpty()) << delegate_.events.join(", ").toStdString();
    } else {
      EXPECT_TRUE(list_->selectedNoteIdentifiers().isEmpty());
      EXPECT_EQ(delegate_.events, QStringList{"deselect"});
    }
    // Every row shows the excerpt of this search, kept rows too.
    list_->listView()->viewport()->repaint();
    for (int row = 0; row < list_->model().rowCount(); ++row) {
      const QString id = list_->model().noteIdentifierAt(row);
      EXPECT_EQ(list_->model().index(row).data(NoteListModel::ExcerptRole).toString(),
                rowSearchExcerpt(store_->noteWithIdentifier(id)->searchable, QString::fromLatin1(step.typed)))
          << id.toStdString();
    }
  }
  expectNoStaleReload();
}

TEST_F(NoteListSearchTest, ARowShowsAHitFarInsideItsNoteAsTheRestOfTheRow) {
  // The first hit lies 3 KB in: far beyond the summary the row shows without a search.
  QString text = QStringLiteral("Travel log\n");
  while (text.size() < 3000) text += QStringLiteral("day after day the road went on,\n\n");
  text += QStringLiteral("and then Zanzibar at last.\nMore days followed.");
  ASSERT_TRUE(run({addTransaction(noteWith("Note-Long", kUnfiled, text, 200), text)}));
  ASSERT_TRUE(QTest::qWaitFor([&] {
    pump();
    return list_->model().rowOfNote("Note-Long").has_value();
  }));
  ASSERT_FALSE(store_->noteWithIdentifier("Note-Long")->summary.contains("Zanzibar"));

  list_->searchField()->setFocus();
  QTest::keyClicks(list_->searchField(), "zanzibar");
  queue_->advance(NoteListViewController::kSearchPauseMs);
  waitForSearch();
  ASSERT_EQ(list_->model().noteIdentifiers(), QStringList{"Note-Long"});
  list_->listView()->viewport()->repaint();  // the rows are read before the paint
  const QModelIndex row = list_->model().index(0);
  const QString excerpt = row.data(NoteListModel::ExcerptRole).toString();
  EXPECT_TRUE(excerpt.startsWith(QChar(0x2026))) << excerpt.toStdString();
  EXPECT_TRUE(excerpt.contains("road went on,\nand then Zanzibar at last.\nMore days followed.")) << excerpt.toStdString();
  EXPECT_LT(excerpt.indexOf("Zanzibar"), 40);

  // The row draws the hit in the hit colour, below the title.
  const QImage shown = list_->listView()->viewport()->grab().toImage();
  const QRect rect = list_->listView()->visualRect(row);
  const qreal dpr = shown.devicePixelRatio();
  int hitPixels = 0;
  for (int y = int((rect.top() + 30) * dpr); y < int(rect.bottom() * dpr); ++y) {
    for (int x = int(rect.left() * dpr); x < int(rect.right() * dpr); ++x) {
      const QColor c = shown.pixelColor(x, y);
      for (const QColor& hit : {Palette::searchHighlightDarkThemeColor(), Palette::searchHighlightLightThemeColor()}) {
        if (std::abs(c.red() - hit.red()) + std::abs(c.green() - hit.green()) + std::abs(c.blue() - hit.blue()) < 30) {
          ++hitPixels;
        }
      }
    }
  }
  if (const QString folder = qEnvironmentVariable("BRIMWALD_SCREENSHOTS"); !folder.isEmpty()) {
    shown.save(folder + "/note-list-far-hit.png");
  }
  EXPECT_GT(hitPixels, 10);

  // Without the search, the summary again.
  QTest::keyClick(list_->searchField(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(list_->searchField(), Qt::Key_Backspace);
  queue_->advance(NoteListViewController::kSearchPauseMs);
  waitForSearch();
  list_->listView()->viewport()->repaint();
  const std::optional<int> again = list_->model().rowOfNote("Note-Long");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(list_->model().index(*again).data(NoteListModel::ExcerptRole).toString().isEmpty());
}

// The user types on while the result of the text before is already waiting in the queue: that
// result is dropped, and the rows go straight to the new text's once its pause has passed.
// The header makes room for the count while the user types: it starts growing with the first
// letter, and when the rows show the result it is at its height, so that they do not move
// under the hits; the count shows with the result.
TEST_F(NoteListSearchTest, TheHeaderGrowsWhileTypingAndStandsStillWhenTheHitsShow) {
  QTest::keyClicks(list_->searchField(), "app");
  EXPECT_TRUE(list_->isHeaderAnimating());
  EXPECT_EQ(list_->headerHeight(), NoteListViewController::kFilteredHeaderHeight);
  EXPECT_FALSE(list_->countLabel()->isVisible());
  EXPECT_EQ(list_->model().noteIdentifiers(), allNotes());  // the pause has not passed

  const int resets = list_->model().resetCount();
  queue_->advance(NoteListViewController::kSearchPauseMs);
  waitForSearch();
  EXPECT_EQ(list_->model().resetCount(), resets + 1);
  EXPECT_EQ(list_->model().noteIdentifiers(), expectedFor("app"));
  EXPECT_FALSE(list_->isHeaderAnimating());
  EXPECT_EQ(list_->header()->maximumHeight(), NoteListViewController::kFilteredHeaderHeight);
  EXPECT_EQ(list_->countLabel()->text(), "2 notes found");
  EXPECT_TRUE(list_->countLabel()->isVisible());

  // Emptying the field: the header goes back with the result, as any filter's end does.
  QTest::keyClick(list_->searchField(), Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(list_->searchField(), Qt::Key_Backspace);
  EXPECT_TRUE(list_->searchQuery().isEmpty());
  EXPECT_EQ(list_->headerHeight(), NoteListViewController::kFilteredHeaderHeight);
  queue_->advance(NoteListViewController::kSearchPauseMs);
  waitForSearch();
  EXPECT_EQ(list_->model().noteIdentifiers(), allNotes());
  EXPECT_EQ(list_->headerHeight(), NoteListViewController::kHeaderHeight);
  waitForHeader();
  EXPECT_FALSE(list_->countLabel()->isVisible());
}

TEST_F(NoteListSearchTest, AResultOfAnEarlierTextArrivingAfterNewTypingIsDropped) {
  const std::vector<std::pair<QString, QString>> cases = {{"app", "ap"}, {"ap", ""}};
  for (const auto& [first, then] : cases) {
    SCOPED_TRACE(first.toStdString() + " then \"" + then.toStdString() + "\"");
    typeAndPause(first);
    // The worker has read the result and handed it to the main queue, which has not run yet
    // (unless the worker was done while the pause was passing: then it is shown already).
    ASSERT_TRUE(QTest::qWaitFor([&] { return !list_->fetchedNotesController().isFetching(); }, 20'000));
    const bool waiting = list_->isSearchFetchPending();
    reloads_.clear();
    list_->setSearchText(then);
    queue_->runPending();
    if (waiting) { EXPECT_TRUE(reloads_.empty()) << "the earlier text's result was shown"; }
    queue_->advance(NoteListViewController::kSearchPauseMs);
    waitForSearch();
    EXPECT_EQ(list_->model().noteIdentifiers(), expectedFor(then));
    EXPECT_EQ(list_->model().noteIdentifiers(), resultIdentifiers());
    expectNoStaleReload();
  }
}

TEST_F(NoteListSearchTest, EndingTheSearchWhileAFetchIsOnItsWayShowsEveryNote) {
  struct Case {
    const char* name;
    std::function<void()> end;
  };
  const std::vector<Case> cases = {
      // Clearing in code (a new note, another folder): at once, overtaking the fetch.
      {"cleared in code", [&] { list_->updateFilterPredicateWithClearSearchField(true); }},
      // The field emptied by typing: fetched on the worker as well, the newer fetch winning.
      {"emptied by typing", [&] { typeAndPause(""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reloads_.clear();
    typeAndPause("app");
    c.end();
    waitForSearch();
    EXPECT_EQ(list_->model().noteIdentifiers(), allNotes());
    EXPECT_EQ(list_->model().noteIdentifiers(), resultIdentifiers());
    EXPECT_TRUE(list_->searchQuery().isEmpty());
    EXPECT_EQ(list_->headerHeight(), NoteListViewController::kHeaderHeight);
    waitForHeader();
    EXPECT_FALSE(list_->countLabel()->isVisible());
    ASSERT_FALSE(reloads_.empty());
    EXPECT_EQ(reloads_.back().first, "");
    expectNoStaleReload();
  }
}

TEST_F(NoteListSearchTest, WritesWhileTheFetchIsOnItsWayReachTheNewResult) {
  list_->selectNotesWithIdentifiers({"Note-Apple"}, false);
  typeAndPause("app");
  // Before the worker's result is installed (or just after): a new matching note, a listed one
  // that stops matching, and one that starts to.
  const QString addedText = QStringLiteral("Application form");
  ASSERT_TRUE(run({addTransaction(noteWith("Note-Application", kUnfiled, addedText, 200), addedText)}));
  for (const auto& [id, text] : {std::pair<QString, QString>{"Note-Apply", "Submit the permit"},
                                  std::pair<QString, QString>{"Note-Map", "Map of the apple orchard"}}) {
    std::optional<Note> note = store_->noteWithIdentifier(id);
    ASSERT_TRUE(note.has_value());
    const std::optional<NoteTextSnapshot> snapshot = noteTextSnapshot(AttributedString(text));
    note->summary = snapshot->summary;
    note->searchable = snapshot->searchable;
    ASSERT_TRUE(run({updateTransaction(*note, text)}));
  }
  waitForSearch();
  // The edited notes keep their dates: the order stays by date edited.
  const QStringList expected{"Note-Application", "Note-Apple", "Note-Map"};
  EXPECT_EQ(resultIdentifiers(), expected);
  EXPECT_EQ(list_->model().noteIdentifiers(), expected);
  EXPECT_EQ(list_->selectedNoteIdentifiers(), QStringList{"Note-Apple"});
  EXPECT_EQ(list_->countLabel()->text(), "3 notes found");
}

// The rows a background search shows are the identifiers the worker read with its result,
// taken as they are (no read per row on the main thread), and they, the selection and the
// count are exactly what the same filter fetched at once gives.
TEST_F(NoteListSearchTest, ABackgroundResultShowsWhatAFetchAtOnceShows) {
  struct Case {
    const char* name;
    const char* folder;
    QStringList typed;  // each followed by the pause in typing
    QStringList selected;
    QStringList expected;
  };
  // More identifiers than are looked up one by one, some of notes the list does not hold.
  QStringList many = allNotes();
  for (int i = 0; i < 5; ++i) many << QStringLiteral("Note-Gone-%1").arg(i);
  const std::vector<Case> cases = {
      // The selected note is listed under both texts: whether the first result shows before
      // the field is emptied depends on the worker's speed.
      {"All, the search emptied", HardcodedFolderIdentifiers::all, {"app", ""}, {"Note-Apply"}, allNotes()},
      {"a folder, the search emptied", kUnfiled, {"app", ""}, {"Note-Apple"}, allNotes()},
      {"a search", kUnfiled, {"ap"}, {"Note-Apex"}, expectedFor("ap")},
      {"a search keeping a long selection", kUnfiled, {"ap"}, many, expectedFor("ap")},
      {"a search with no result", kUnfiled, {"zebra"}, {"Note-Apple"}, {}},
      {"a result overtaken by a newer filter", kUnfiled, {"a", "ap", "apple"}, {"Note-Apple"}, expectedFor("apple")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list_->setRepresentedFolderIdentifier(QString::fromLatin1(c.folder));
    list_->updateFilterPredicateWithClearSearchField(true);
    list_->selectNotesWithIdentifiers(c.selected, false);
    QStringList selectedBefore, selectedAfter;  // in list order
    for (const QString& identifier : allNotes()) {
      if (c.selected.contains(identifier)) selectedBefore << identifier;
      if (c.selected.contains(identifier) && c.expected.contains(identifier)) selectedAfter << identifier;
    }
    ASSERT_EQ(list_->selectedNoteIdentifiers(), selectedBefore);
    for (const QString& text : c.typed) typeAndPause(text);
    waitForSearch();

    const QStringList rows = list_->model().noteIdentifiers();
    const QStringList selected = list_->selectedNoteIdentifiers();
    const QString count = list_->countLabel()->text();
    EXPECT_EQ(rows, c.expected);
    EXPECT_EQ(selected, selectedAfter);
    const NoteIdentifierList* delivered = list_->fetchedNotesController().resultIdentifiers();
    ASSERT_NE(delivered, nullptr);
    EXPECT_EQ(delivered->toStringList(), rows);
    if (!rows.isEmpty()) {
      EXPECT_TRUE(list_->model().noteIdentifierList().isSharedWith(*delivered)) << "the rows were read again";
    }
    screenshot(*window_, QStringLiteral("note_list_background_search_%1").arg(&c - cases.data()));

    // The same filter fetched at once.
    const int resets = list_->model().resetCount();
    list_->updateFilterPredicateWithClearSearchField(false);
    EXPECT_EQ(list_->model().resetCount(), resets + 1);
    EXPECT_EQ(list_->model().noteIdentifiers(), rows);
    EXPECT_EQ(list_->selectedNoteIdentifiers(), selected);
    EXPECT_EQ(list_->countLabel()->text(), count);
    EXPECT_EQ(list_->model().noteIdentifiers(), resultIdentifiers());
  }
}

// Ending a search brings back the whole list it replaced: while no note was written since, at
// once and without reading it again (on the main thread or the worker); after a write, read
// again with the write in it.
TEST_F(NoteListSearchTest, EndingASearchShowsTheWholeListAgainReadOnlyAfterAWrite) {
  struct Case {
    const char* name;
    bool written;  // a note added while the search showed (each note added is the newest)
    std::function<void()> end;
  };
  const auto escape = [&] {
    QTest::keyClick(list_->searchField(), Qt::Key_Escape);
    queue_->advance(NoteListViewController::kSearchPauseMs);
  };
  const auto inCode = [&] { list_->updateFilterPredicateWithClearSearchField(true); };
  const auto byTyping = [&] { typeAndPause(""); };
  const std::vector<Case> cases = {
      {"cleared in code", false, inCode}, {"Escape", false, escape}, {"emptied by typing", false, byTyping},
      {"cleared in code after a write", true, inCode}, {"Escape after a write", true, escape},
  };
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  QStringList everything = allNotes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list_->searchField()->setFocus();
    typeAndPause("app");
    waitForSearch();
    ASSERT_EQ(list_->model().noteIdentifiers(), expectedFor("app"));
    list_->selectNotesWithIdentifiers({"Note-Apply"}, false);
    if (c.written) {
      const QString id = QStringLiteral("Note-Pear-%1").arg(&c - cases.data());
      ASSERT_TRUE(run({addTransaction(noteWith(id, kUnfiled, "Pear tart", 300 + 10 * (&c - cases.data())), "Pear tart")}));
      everything.prepend(id);
      pump();  // the live query takes the write (the note does not match)
      ASSERT_EQ(list_->model().noteIdentifiers(), expectedFor("app"));
    }
    const ListReads reads(*store_->connection());
    const int resets = list_->model().resetCount();
    c.end();
    if (c.written) {
      waitForSearch();
    } else {
      // Shown already: nothing was asked of the worker, and nothing was read here.
      EXPECT_FALSE(list_->isSearchFetchPending());
      EXPECT_FALSE(list_->fetchedNotesController().isFetching());
      EXPECT_EQ(reads.count(), 0);
    }
    EXPECT_EQ(list_->model().resetCount(), resets + 1);
    EXPECT_EQ(list_->model().noteIdentifiers(), everything);
    EXPECT_EQ(resultIdentifiers(), everything);
    EXPECT_EQ(list_->selectedNoteIdentifiers(), QStringList{"Note-Apply"});
    EXPECT_TRUE(list_->searchQuery().isEmpty());
    EXPECT_EQ(list_->headerHeight(), NoteListViewController::kHeaderHeight);

    // The list shown again is followed as any fetched one.
    const QString later = QStringLiteral("Note-Later-%1").arg(&c - cases.data());
    ASSERT_TRUE(run({addTransaction(noteWith(later, kUnfiled, "Plum jam", 305 + 10 * (&c - cases.data())), "Plum jam")}));
    everything.prepend(later);
    pump();
    EXPECT_EQ(list_->model().noteIdentifiers(), everything);
  }
}

// A search whose rows leave out the note that was open shows no note meanwhile; ending it
// (Escape, or the text deleted) selects that note again rather than leaving "No Note Selected".
// A note the user chose among the search's rows stays chosen.
TEST_F(NoteListSearchTest, EndingASearchSelectsTheNoteThatWasOpenAgain) {
  const auto escape = [&] {
    QTest::keyClick(list_->searchField(), Qt::Key_Escape);
    queue_->advance(NoteListViewController::kSearchPauseMs);
  };
  const auto byTyping = [&] { typeAndPause(""); };
  const struct {
    const char* name;
    std::function<void()> end;
    const char* chosenDuringSearch;  // null: nothing chosen while the search showed
    QString selectedAfter;
  } cases[] = {
      {"Escape", escape, nullptr, "Note-Kiwi"},
      {"emptied by typing", byTyping, nullptr, "Note-Kiwi"},
      {"Escape after choosing a found note", escape, "Note-Apply", "Note-Apply"},
  };
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    list_->selectNotesWithIdentifiers({"Note-Kiwi"}, false);
    ASSERT_EQ(list_->selectedNoteIdentifiers(), QStringList{"Note-Kiwi"});
    list_->searchField()->setFocus();
    typeAndPause("app");
    waitForSearch();
    ASSERT_EQ(list_->model().noteIdentifiers(), expectedFor("app"));
    EXPECT_TRUE(list_->selectedNoteIdentifiers().isEmpty());
    if (c.chosenDuringSearch) list_->selectNotesWithIdentifiers({QString::fromLatin1(c.chosenDuringSearch)}, false);
    delegate_.events.clear();
    c.end();
    waitForSearch();
    EXPECT_EQ(list_->model().noteIdentifiers(), allNotes());
    EXPECT_EQ(list_->selectedNoteIdentifiers(), QStringList{c.selectedAfter});
    if (!c.chosenDuringSearch) {
      EXPECT_EQ(delegate_.events, QStringList{"select:" + c.selectedAfter});
    } else {
      EXPECT_TRUE(delegate_.events.isEmpty()) << delegate_.events.join(u' ').toStdString();
    }
  }
}

}  // namespace
}  // namespace brimwald
