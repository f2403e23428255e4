// The viewer window's restorable state on a real store with the real note list and sidebar: a
// round trip through the restoration file into a second window, the checks on each value, the
// focus, and the search text that never reaches the file in clear.
#include "NoteListTestSupport.h"

#include <QFile>
#include <QSplitter>
#include <QTemporaryDir>
#include <QTest>

#include "kit/RestorationStore.h"
#include "viewer/ViewerRestorableState.h"
#include "viewer/WindowController.h"

namespace brimwald {
namespace {

using test::FakeEditorPane;
using test::NoteListFixture;
using Focus = WindowController::FirstResponderOptions;
namespace K = ViewerRestorationKeys;

constexpr const char* kAll = HardcodedFolderIdentifiers::all;
// A made-up word that occurs nowhere else, so finding it in the saved state or the file can only
// mean that the search text was written in clear.
const QString kCanary = QStringLiteral("quokkacanary");

// The store holds Projects, Quarterly and Reports nested in that order, and five notes in
// Projects. Tests build as many viewer windows on it as they need, and the fixture keeps them
// until TearDown.
class RestorableStateTest : public NoteListFixture {
 protected:
  void SetUp() override {
    NoteListFixture::SetUp();
    ASSERT_TRUE(addFolder("Folder-P", "Projects"));
    ASSERT_TRUE(addFolder("Folder-Q", "Quarterly", QString("Folder-P")));
    ASSERT_TRUE(addFolder("Folder-R", "Reports", QString("Folder-Q")));
    for (int i = 0; i < 5; ++i) {
      // Every note contains the canary word, so a search for it keeps all five. The number 100 + i
      // rises with i, which puts the notes in a known order.
      const QString text = QStringLiteral("Plan %1\nthe %2 word").arg(i).arg(kCanary);
      ASSERT_TRUE(run({addTransaction(noteWith(QStringLiteral("Note-P-%1").arg(i), "Folder-P", text, 100 + i), text)}));
    }
  }
  void TearDown() override {
    // The windows refer to the store and the sync engine, so they go before the base fixture takes
    // those down.
    windows_.clear();
    NoteListFixture::TearDown();
  }
  WindowController& makeViewer() {
    auto editor = std::make_unique<FakeEditorPane>();
    // The plain pointer is kept before the window takes ownership, so that a test can ask the
    // editor what happened to it. It is good only as long as its window lives.
    editors_.push_back(editor.get());
    // Only the editor is replaced by a fake. The null list pane lets the window make its real note
    // list, which listOf relies on.
    auto window = std::make_unique<WindowController>(*store_, nullptr, ViewerPanes{nullptr, std::move(editor)});
    window->resize(1100, 640);
    window->show();
    window->setSyncEngine(engine_.get());
    windows_.push_back(std::move(window));
    // The reference stays valid when more windows are added, since the vector holds pointers and
    // only those move.
    return *windows_.back();
  }
  static NoteListViewController& listOf(WindowController& window) {
    // The cast is by reference, so a pane of another kind throws here instead of giving a null
    // pointer.
    return dynamic_cast<NoteListViewController&>(window.listPane());
  }
  // The password cached for this database, with which the window seals the search text. Read on
  // each call, because one test takes it away.
  QString blobPassword() const { return NoteManager::cachedBlobPassword(store_->databaseBundleURL()); }
  // The widths of sidebar, list and editor.
  static QList<int> splitSizes(WindowController& window) {
    // The splits are nested: the outer one divides the sidebar from the rest, the inner one the
    // list from the editor.
    return {window.splitView()->sizes().value(0), window.noteSplitView()->sizes().value(0),
            window.noteSplitView()->sizes().value(1)};
  }
  // Drags the handle between the first two panes of a split by dx pixels with the mouse.
  static void dragSplit(QSplitter* split, int dx) {
    // Qt counts handles by the widget they precede, and handle 0 is always hidden. The one between
    // the first two panes is therefore 1.
    QSplitterHandle* handle = split->handle(1);
    const QPoint middle(handle->width() / 2, handle->height() / 2);
    QTest::mousePress(handle, Qt::LeftButton, {}, middle);
    QTest::mouseMove(handle, middle + QPoint(dx, 0));  // the handle follows: one move
    QTest::mouseRelease(handle, Qt::LeftButton, {}, handle->rect().center());
  }

  std::vector<std::unique_ptr<WindowController>> windows_;
  std::vector<FakeEditorPane*> editors_;
};

// Gives one window a state in which the values differ from the defaults, writes it to a file, and
// restores it from there into a second window. In the end the second window must encode the same
// state as the first.
TEST_F(RestorableStateTest, RoundTripThroughTheFileIntoASecondWindow) {
  WindowController& first = makeViewer();
  NoteListViewController& list = listOf(first);
  first.selectFolderWithIdentifier("Folder-P");
  first.sourceViewController()->restoreExpandedStateWithFolderIdentifiers({"Folder-P", "Folder-R"});  // Q collapsed
  first.sortByAction(0);    // date created
  first.sortByAction(100);  // ascending
  list.applySearchSettings(SearchField::title, SearchType::advanced, kCanary);
  // Given out of order on purpose. The saved value has to follow the rows of the list and not the
  // order of selecting.
  list.selectNotesWithIdentifiers({"Note-P-3", "Note-P-1", "Note-P-2"}, false);
  list.makeSearchFieldFirstResponder();
  EXPECT_TRUE(first.isRestorableStateStale());

  const QVariantMap state = first.encodeRestorableStateWithCoder();
  // Encoding clears the stale mark, so the state counts as saved until something changes again.
  EXPECT_FALSE(first.isRestorableStateStale());
  EXPECT_EQ(state.value(K::selectedSortField).toLongLong(), 0);
  EXPECT_EQ(state.value(K::selectedSortDirection).toLongLong(), 100);
  EXPECT_EQ(state.value(K::expandedFolderIdentifiers).toStringList(), (QStringList{"Folder-P", "Folder-R"}))
      << "an expanded folder inside a collapsed one, after its parent";
  EXPECT_EQ(state.value(K::selectedFolderIdentifier).toString(), "Folder-P");
  // The search field and type are kept as numbers: 1 for the title and 101 for the advanced
  // search.
  EXPECT_EQ(state.value(K::selectedSearchField).toLongLong(), 1);
  EXPECT_EQ(state.value(K::selectedSearchType).toLongLong(), 101);
  // With ascending creation dates the rows run P-1, P-2, P-3. They touch, so the pair of ends
  // stands for all three and P-2 needn't be written.
  EXPECT_EQ(state.value(K::selectedNoteRanges).toStringList(), (QStringList{"Note-P-1", "Note-P-3"}))
      << "one run, its first and its last note in list order";
  EXPECT_FALSE(state.contains(K::selectedNoteIdentifiers));
  EXPECT_EQ(state.value(K::firstResponder).toLongLong(), 1);
  // Two sort values, the expanded and the selected folder, three for the search, the note ranges,
  // the focus and the widths of sidebar and list. A new key has to be added here and in the test
  // without a folder below.
  EXPECT_EQ(state.size(), 11);
  EXPECT_FALSE(state.value(K::searchQuery).toString().contains(kCanary));
  // Sealed, not dropped: with the database's password the text comes back whole.
  EXPECT_EQ(openedSearchQuery(state.value(K::searchQuery).toString(), blobPassword()), kCanary);

  // Through the file: the search word is nowhere in it.
  QTemporaryDir dir;
  const RestorationStore file(dir.path() + "/WindowRestoration.json");
  ASSERT_TRUE(file.save({WindowRestoration{"ViewerWindow:1", {}, state}}));
  QFile raw(file.filePath());
  ASSERT_TRUE(raw.open(QIODevice::ReadOnly));
  // The raw bytes are searched rather than the loaded values, so the word would be found under any
  // key of the file.
  EXPECT_FALSE(raw.readAll().contains(kCanary.toUtf8()));
  const std::vector<WindowRestoration> loaded = file.load();
  ASSERT_EQ(loaded.size(), 1u);

  WindowController& second = makeViewer();
  // Uses the state as loaded, not the one in memory, so the values have the kinds the file gives
  // back.
  second.restoreStateWithCoder(loaded.front().state);
  NoteListViewController& restored = listOf(second);
  EXPECT_EQ(restored.selectedSortField(), SortField::dateCreated);
  EXPECT_EQ(restored.selectedSortDirection(), SortDirection::ascending);
  // Quarterly between them is collapsed, and Reports must still come back as expanded inside it.
  EXPECT_EQ(second.sourceViewController()->expandedFolderIdentifiers(), (QStringList{"Folder-P", "Folder-R"}));
  EXPECT_EQ(second.selectedFolderIdentifier(), "Folder-P");
  EXPECT_EQ(restored.searchQuery(), kCanary);
  EXPECT_EQ(restored.selectedSearchField(), SearchField::title);
  EXPECT_EQ(restored.selectedSearchType(), SearchType::advanced);
  EXPECT_EQ(restored.model().noteIdentifiers().size(), 5) << "the search ran";
  // P-2 was never written. It is found again as the row between the two ends, which works only if
  // sort, folder and search are in place before the selection.
  EXPECT_EQ(restored.selectedNoteIdentifiers(), (QStringList{"Note-P-1", "Note-P-2", "Note-P-3"}));
  EXPECT_EQ(second.editorPaneKind(), WindowController::EditorPaneKind::multipleSelection);
  EXPECT_EQ(second.firstResponderOption(), Focus::searchField);

  QVariantMap again = second.encodeRestorableStateWithCoder();
  QVariantMap expected = state;
  // Sealing the same text twice gives different strings, so this value can't be compared. Its
  // content was checked above by way of searchQuery.
  again.remove(K::searchQuery);  // sealed anew, with fresh salts
  expected.remove(K::searchQuery);
  EXPECT_EQ(again, expected);
}

TEST_F(RestorableStateTest, TheSplitsComeBackInAWindowRestoredBeforeItIsShown) {
  WindowController& first = makeViewer();
  // A splitter hands out its real sizes only once the window is laid out, so measuring and
  // dragging have to wait.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&first));
  // A selected note puts the editor in place of the placard.
  first.selectFolderWithIdentifier("Folder-P");
  listOf(first).selectNotesWithIdentifiers({"Note-P-1"}, false);
  ASSERT_EQ(first.editorPaneKind(), WindowController::EditorPaneKind::editor);
  const QList<int> initial = splitSizes(first);
  // The outer split first, then the inner. The list keeps its width in the first drag, so each
  // pane can be compared with its own initial width.
  dragSplit(first.splitView(), 70);
  dragSplit(first.noteSplitView(), -50);
  QList<int> moved = splitSizes(first);
  EXPECT_NEAR(moved[0], initial[0] + 70, 3);  // the handle's own width aside
  EXPECT_NEAR(moved[1], initial[1] - 50, 3);
  EXPECT_TRUE(first.isRestorableStateStale());
  // A wider window widens the editor alone.
  first.resize(first.width() + 150, first.height());
  // The layout follows the resize through the event loop. The wait ends as soon as the editor's
  // width differs, and the exact figures are checked after it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return splitSizes(first)[2] != moved[2]; }, 2000));
  EXPECT_EQ(splitSizes(first)[0], moved[0]);
  EXPECT_EQ(splitSizes(first)[1], moved[1]);
  // The editor takes all 150 pixels. Sidebar and list keep the widths the user dragged them to.
  EXPECT_EQ(splitSizes(first)[2], moved[2] + 150);
  moved = splitSizes(first);
  const QVariantMap state = first.encodeRestorableStateWithCoder();
  // Only two widths are saved. The editor's isn't, since it is whatever the window leaves over.
  EXPECT_EQ(state.value(K::sourceListWidth).toLongLong(), moved[0]);
  EXPECT_EQ(state.value(K::noteListWidth).toLongLong(), moved[1]);

  // As the application restores: the state first, then a larger window is shown.
  auto second = std::make_unique<WindowController>(*store_, nullptr, ViewerPanes{nullptr, std::make_unique<FakeEditorPane>()});
  // makeViewer isn't used here because it shows the window at once, and this test needs the state
  // to be restored before that.
  second->setSyncEngine(engine_.get());
  second->restoreStateWithCoder(state);
  second->resize(1300, 700);
  second->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(second.get()));
  const QList<int> restored = splitSizes(*second);
  // The widths must hold through a resize and the first layout, which both come after the
  // restoring. A splitter left to itself would share out the larger size in proportion.
  EXPECT_EQ(restored[0], moved[0]);
  EXPECT_EQ(restored[1], moved[1]);
  EXPECT_GT(restored[2], moved[2]) << "the editor takes the larger window's room";
  // Handed to the fixture, so that TearDown destroys this window before the store as it does the
  // others.
  windows_.push_back(std::move(second));
}

TEST_F(RestorableStateTest, EachValueIsCheckedBeforeUse) {
  // Opens with the right password, so a case that uses it and finds no search shows that another
  // value was the reason.
  const QString sealed = *sealedSearchQuery(kCanary, blobPassword());
  struct Case {
    // The name is what a failure prints. before prepares the window and may be empty, state is
    // what is restored, and check looks at the outcome. A measurement passes from before to check
    // as a property on the window, because the two share no variables.
    const char* name;
    QVariantMap state;
    std::function<void(WindowController&)> before;
    std::function<void(WindowController&)> check;
  };
  // Puts the focus in the list first. A value that is refused then leaves it there, while one that
  // reads as 0 moves it to the sidebar, and the two outcomes can be told apart.
  const auto focusList = [](WindowController& w) { listOf(w).makeListViewFirstResponder(); };
  // Restoring may meet anything in the file, so the cases go through missing keys, numbers out of
  // range, values of another kind and identifiers that no longer exist. Mostly the window keeps
  // what it had. A missing focus value is the exception: it reads as 0 and selects the sidebar.
  const std::vector<Case> cases = {
      {"no firstResponder: the sidebar", {}, focusList,
       [](WindowController& w) { EXPECT_EQ(w.firstResponderOption(), Focus::sourceList); }},
      {"firstResponder 4", {{K::firstResponder, 4}}, focusList,
       [](WindowController& w) { EXPECT_EQ(w.firstResponderOption(), Focus::notesList); }},
      {"firstResponder -1", {{K::firstResponder, -1}}, focusList,
       [](WindowController& w) { EXPECT_EQ(w.firstResponderOption(), Focus::notesList); }},
      {"firstResponder 3: the note text", {{K::firstResponder, 3}}, {},
       [this](WindowController&) { EXPECT_EQ(editors_.back()->count("focus"), 1); }},
      {"firstResponder as text", {{K::firstResponder, QString("2")}}, focusList,
       [](WindowController& w) { EXPECT_EQ(w.firstResponderOption(), Focus::sourceList) << "reads 0"; }},
      {"no search type: no search",
       {{K::selectedSearchField, 1}, {K::searchQuery, sealed}}, {},
       [](WindowController& w) {
         // The saved query could be opened, but without a search type the whole search is left
         // alone, the field included: it stays at all although 1 was given.
         EXPECT_TRUE(listOf(w).searchQuery().isEmpty());
         EXPECT_EQ(listOf(w).selectedSearchField(), SearchField::all);
       }},
      {"a query that does not open", {{K::selectedSearchType, 100}, {K::searchQuery, QString("bm90IHNlYWxlZA==")}}, {},
       [](WindowController& w) { EXPECT_TRUE(listOf(w).searchQuery().isEmpty()); }},
      {"an equal sort does not refetch",
       {{K::selectedSortField, 1}, {K::selectedSortDirection, 101}},
       [](WindowController& w) { w.setProperty("resets", listOf(w).model().resetCount()); },
       [](WindowController& w) { EXPECT_EQ(listOf(w).model().resetCount(), w.property("resets").toInt()); }},
      {"a sort out of range", {{K::selectedSortField, 3}, {K::selectedSortDirection, 100}}, {},
       [](WindowController& w) { EXPECT_EQ(listOf(w).selectedSortDirection(), SortDirection::descending); }},
      {"an empty notes array keeps the selection", {{K::selectedNoteIdentifiers, QStringList()}},
       [](WindowController& w) {
         w.selectFolderWithIdentifier("Folder-P");
         // An empty list says nothing about the selection, so the one made here must survive the
         // restoring.
         listOf(w).selectNotesWithIdentifiers({"Note-P-4"}, false);
       },
       [](WindowController& w) { EXPECT_EQ(listOf(w).selectedNoteIdentifiers(), QStringList{"Note-P-4"}); }},
      // Runs of rows. Folder-P's list, newest edit first: P-4, P-3, P-2, P-1, P-0.
      {"runs of one and of several notes",
       {{K::selectedFolderIdentifier, QString("Folder-P")},
        {K::selectedNoteRanges, QStringList{"Note-P-4", "Note-P-4", "Note-P-2", "Note-P-1"}}},
       {}, [](WindowController& w) {
         // The list is read in pairs: P-4 to P-4 is one note, P-2 to P-1 two. P-3 lies between the
         // runs and stays unselected.
         EXPECT_EQ(listOf(w).selectedNoteIdentifiers(), (QStringList{"Note-P-4", "Note-P-2", "Note-P-1"}));
         EXPECT_EQ(w.editorPaneKind(), WindowController::EditorPaneKind::multipleSelection);
       }},
      {"a run given last note first",
       {{K::selectedFolderIdentifier, QString("Folder-P")}, {K::selectedNoteRanges, QStringList{"Note-P-1", "Note-P-3"}}},
       {}, [](WindowController& w) {
         // The ends are swapped, with P-1 below P-3 in this order. The run covers the rows between
         // them all the same.
         EXPECT_EQ(listOf(w).selectedNoteIdentifiers(), (QStringList{"Note-P-3", "Note-P-2", "Note-P-1"}));
       }},
      {"a run with one end gone selects the other end",
       {{K::selectedFolderIdentifier, QString("Folder-P")}, {K::selectedNoteRanges, QStringList{"Note-Gone", "Note-P-2"}}},
       {}, [](WindowController& w) { EXPECT_EQ(listOf(w).selectedNoteIdentifiers(), QStringList{"Note-P-2"}); }},
      {"a lone last identifier is a run of one",
       {{K::selectedFolderIdentifier, QString("Folder-P")},
        {K::selectedNoteRanges, QStringList{"Note-P-4", "Note-P-3", "Note-P-0"}}},
       {}, [](WindowController& w) {
         // Three identifiers: P-4 and P-3 form a pair, and P-0 has no partner and stands for
         // itself alone. P-2 and P-1 aren't drawn in.
         EXPECT_EQ(listOf(w).selectedNoteIdentifiers(), (QStringList{"Note-P-4", "Note-P-3", "Note-P-0"}));
       }},
      {"a state written before runs lists every selected note",
       {{K::selectedFolderIdentifier, QString("Folder-P")},
        {K::selectedNoteIdentifiers, QStringList{"Note-P-0", "Note-P-3", "Note-Gone"}}},
       {}, [](WindowController& w) {
         // The note that is gone is dropped and the others are still selected. They come back in
         // list order, not in the order saved.
         EXPECT_EQ(listOf(w).selectedNoteIdentifiers(), (QStringList{"Note-P-3", "Note-P-0"}));
       }},
      {"runs win over the older list",
       {{K::selectedFolderIdentifier, QString("Folder-P")}, {K::selectedNoteRanges, QStringList{"Note-P-2", "Note-P-2"}},
        {K::selectedNoteIdentifiers, QStringList{"Note-P-0"}}},
       {}, [](WindowController& w) { EXPECT_EQ(listOf(w).selectedNoteIdentifiers(), QStringList{"Note-P-2"}); }},
      {"runs of another kind: the older list", {{K::selectedFolderIdentifier, QString("Folder-P")},
        {K::selectedNoteRanges, QString("Note-P-2")}, {K::selectedNoteIdentifiers, QStringList{"Note-P-0"}}},
       {}, [](WindowController& w) { EXPECT_EQ(listOf(w).selectedNoteIdentifiers(), QStringList{"Note-P-0"}); }},
      {"a folder of another kind", {{K::selectedFolderIdentifier, 7}}, {},
       [](WindowController& w) { EXPECT_EQ(w.selectedFolderIdentifier(), std::nullopt); }},
      {"notes that are gone", {{K::selectedFolderIdentifier, QString(kAll)}, {K::selectedNoteIdentifiers, QStringList{"Note-Gone"}}},
       {}, [](WindowController& w) { EXPECT_TRUE(listOf(w).selectedNoteIdentifiers().isEmpty()); }},
      {"a restored search keeps the count in the placeholder",
       {{K::selectedFolderIdentifier, QString("Folder-P")}, {K::selectedSearchField, 0}, {K::selectedSearchType, 100},
        {K::searchQuery, QString()}},
       {}, [](WindowController& w) { EXPECT_EQ(listOf(w).searchField()->placeholderText(), "Search 5 notes"); }},
      {"a restored title search too",
       {{K::selectedFolderIdentifier, QString("Folder-P")}, {K::selectedSearchField, 1}, {K::selectedSearchType, 101},
        {K::searchQuery, QString()}},
       {}, [](WindowController& w) { EXPECT_EQ(listOf(w).searchField()->placeholderText(), "Search 5 notes"); }},
      {"split widths out of range or of another kind",
       {{K::sourceListWidth, 0}, {K::noteListWidth, 20000}},
       [](WindowController& w) { w.setProperty("sizes", QVariant::fromValue(splitSizes(w))); },
       [](WindowController& w) { EXPECT_EQ(splitSizes(w), w.property("sizes").value<QList<int>>()); }},
      {"a split width as text", {{K::sourceListWidth, QString("300")}},
       [](WindowController& w) { w.setProperty("sizes", QVariant::fromValue(splitSizes(w))); },
       [](WindowController& w) { EXPECT_EQ(splitSizes(w), w.property("sizes").value<QList<int>>()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new window for each case, so nothing carries over. It is also the last one made, which is
    // why a case can find its editor at the back of editors_.
    WindowController& window = makeViewer();
    if (c.before) c.before(window);
    window.restoreStateWithCoder(c.state);
    c.check(window);
  }
}

TEST_F(RestorableStateTest, NoFolderLeavesTheKeyOutAndNoBlobPasswordWritesNoQuery) {
  WindowController& window = makeViewer();
  // No folder has been selected in this window, yet there is a search text, so each can be left
  // out of the state for its own reason.
  listOf(window).applySearchSettings(SearchField::all, SearchType::basic, kCanary);
  QVariantMap state = window.encodeRestorableStateWithCoder();
  EXPECT_FALSE(state.contains(K::selectedFolderIdentifier));
  EXPECT_TRUE(state.contains(K::searchQuery));

  const QString bundle = store_->databaseBundleURL();
  const QString password = blobPassword();
  // An empty password stands for none being cached. Encoding must then leave the query out rather
  // than write it unsealed.
  NoteManager::setCachedBlobPassword(bundle, QString());
  state = window.encodeRestorableStateWithCoder();
  // Put back before the checks, so that a failing one doesn't leave the cache changed.
  NoteManager::setCachedBlobPassword(bundle, password);
  EXPECT_FALSE(state.contains(K::searchQuery));
  // The eleven values of the round trip less the folder and the query.
  EXPECT_EQ(state.size(), 9);

  // An empty search text hides nothing and needs no password.
  EXPECT_EQ(sealedSearchQuery(QString(), QString()), QString());
  EXPECT_EQ(openedSearchQuery(QString(), QString()), QString());
  // A wrong password gives no value at all. That differs from an empty text, which is a valid
  // query and comes back as such.
  EXPECT_EQ(openedSearchQuery(*sealedSearchQuery(kCanary, "one"), "another"), std::nullopt);
}

}  // namespace
}  // namespace brimwald
