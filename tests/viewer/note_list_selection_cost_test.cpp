// Selecting every note of a long list in the viewer window: Ctrl+A through the window, the
// selection restored with the window's state, the menus validated again and again with all of it
// selected, and the window closing. The selection model holds one range for a run of rows, and
// the menus ask the list for a kept count: a pass over the selection per question would cost
// seconds of the main thread at this size.
#include "NoteListTestSupport.h"

#include <QScrollBar>
#include <QTest>

#include <ctime>

#include "store/ObjectStore.h"
#include "viewer/ViewerCommands.h"
#include "viewer/ViewerRestorableState.h"
#include "viewer/WindowController.h"

namespace brimwald {
namespace {

using test::NoteListFixture;

constexpr int kNotes = 10000;

// The processor time of the calling thread, in seconds.
double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

class NoteListSelectionCostTest : public NoteListFixture {
 protected:
  void TearDown() override {
    viewer_.reset();
    NoteListFixture::TearDown();
  }
  // kNotes notes written as rows straight into the store (their bodies play no part here).
  void writeNotes() {
    ASSERT_TRUE(store_->write([](db::Connection& c) {
      for (int i = 0; i < kNotes; ++i) {
        const QString id = QStringLiteral("Note-S-%1").arg(i);
        Note note = noteWith(id, QString::fromLatin1(HardcodedFolderIdentifiers::unfiled),
                             QStringLiteral("Note %1\nbody").arg(i), i);
        Content content(newIdentifier(IdentifierPrefixes::content), id);
        if (!objects::insert(c, content) || !objects::insert(c, note)) return false;
      }
      return true;
    }));
  }
  NoteListViewController& makeWindow() {
    viewer_ = std::make_unique<WindowController>(*store_, nullptr,
                                                 ViewerPanes{nullptr, std::make_unique<test::FakeEditorPane>()});
    viewer_->resize(1100, 640);
    viewer_->show();
    viewer_->setSyncEngine(engine_.get());
    viewer_->selectFolderWithIdentifier(HardcodedFolderIdentifiers::all);
    auto* list = dynamic_cast<NoteListViewController*>(&viewer_->listPane());
    EXPECT_NE(list, nullptr);
    waitForWholeList(*list);
    return *list;
  }
  // A long list shows its first rows at once and the rest when the worker has read them.
  void waitForWholeList(NoteListViewController& list) {
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          pump();
          return !list.isShowingFirstRows();
        },
        120'000));
  }
  // What the menus do while the selection stands: every command validated, many times over
  // (each focus change, shortcut and menu opening validates them all).
  void validateMenusRepeatedly(int times) {
    for (int i = 0; i < times; ++i) Commands::of(viewer_.get()).validateAll();
  }
  // Every note selected, held by the selection model as one range.
  static void expectEverythingSelected(NoteListViewController& list) {
    const int rows = list.model().rowCount();  // the notes written and the welcome notes
    EXPECT_GE(rows, kNotes);
    EXPECT_EQ(list.numberOfSelectedNotes(), rows);
    EXPECT_EQ(list.selectedNoteIdentifiers().size(), rows);
    EXPECT_EQ(list.listView()->selectionModel()->selection().size(), 1);
  }

  std::unique_ptr<WindowController> viewer_;
};

// The bound is generous (a loaded two-core machine does it in a fraction); a selection read in
// full for every question took minutes here.
constexpr double kCpuBoundSeconds = 10;

TEST_F(NoteListSelectionCostTest, SelectAllThroughTheWindowCostsWhatChanged) {
  writeNotes();
  NoteListViewController& list = makeWindow();
  const int notes = list.model().rowCount();
  ASSERT_GE(notes, kNotes);
  list.selectNotesWithIdentifiers({list.model().noteIdentifierAt(0)}, false);
  list.focus();
  ASSERT_TRUE(QTest::qWaitForWindowActive(viewer_.get()));
  const int scrolledTo = list.listView()->verticalScrollBar()->value();
  delegate_.events.clear();

  const double before = threadCpuSeconds();
  QTest::keyClick(list.listView(), Qt::Key_A, Qt::ControlModifier);
  validateMenusRepeatedly(200);
  const double spent = threadCpuSeconds() - before;

  expectEverythingSelected(list);
  EXPECT_EQ(viewer_->editorPaneKind(), WindowController::EditorPaneKind::multipleSelection);
  EXPECT_EQ(list.listView()->verticalScrollBar()->value(), scrolledTo);  // the list does not jump
  EXPECT_LT(spent, kCpuBoundSeconds);
  // The menus see the selection as it is.
  EXPECT_TRUE(Commands::of(viewer_.get()).validate(QString::fromLatin1(StandardCommands::deleteSelection)).enabled);
  EXPECT_FALSE(
      Commands::of(viewer_.get()).validate(QString::fromLatin1(ViewerCommandNames::openNoteInOwnWindow)).enabled);

  // A live change moves the rows under the selection: the kept rows follow.
  ASSERT_TRUE(run({addTransaction(noteWith("Note-S-new", QString::fromLatin1(HardcodedFolderIdentifiers::unfiled),
                                           "new\nnote", 2 * kNotes),
                                  "new\nnote")}));
  pump();
  ASSERT_EQ(list.model().rowCount(), notes + 1);
  const QList<int> rows = list.selectedRows();
  QStringList selected;
  for (int row : rows) selected << list.model().noteIdentifierAt(row);
  EXPECT_EQ(selected, list.selectedNoteIdentifiers());
  EXPECT_EQ(list.numberOfSelectedNotes(), list.listView()->selectionModel()->selectedRows().size());
}

TEST_F(NoteListSelectionCostTest, RestoredSelectionOfEveryNoteAndClosingTheWindow) {
  writeNotes();
  QVariantMap state;
  {
    NoteListViewController& list = makeWindow();
    list.selectNotesWithIdentifiers({list.model().noteIdentifierAt(0)}, false);
    list.focus();
    list.selectAllAction();
    expectEverythingSelected(list);
    state = viewer_->encodeRestorableStateWithCoder();
    viewer_.reset();
  }
  // Every note is one run: its first and its last note.
  ASSERT_EQ(state.value(ViewerRestorationKeys::selectedNoteRanges).toStringList().size(), 2);

  NoteListViewController& list = makeWindow();
  const double before = threadCpuSeconds();
  viewer_->restoreStateWithCoder(state);
  validateMenusRepeatedly(200);
  const double restored = threadCpuSeconds() - before;
  expectEverythingSelected(list);
  EXPECT_EQ(viewer_->editorPaneKind(), WindowController::EditorPaneKind::multipleSelection);
  EXPECT_LT(restored, kCpuBoundSeconds);

  // The older form, every note listed, selects them all as well.
  QVariantMap older = state;
  older.remove(ViewerRestorationKeys::selectedNoteRanges);
  older.insert(ViewerRestorationKeys::selectedNoteIdentifiers, list.selectedNoteIdentifiers());
  list.selectNotesWithIdentifiers({list.model().noteIdentifierAt(1)}, false);
  ASSERT_EQ(list.numberOfSelectedNotes(), 1);
  viewer_->restoreStateWithCoder(older);
  expectEverythingSelected(list);

  // Closing: the state written for the next launch, then the window goes.
  const double closing = threadCpuSeconds();
  EXPECT_EQ(viewer_->encodeRestorableStateWithCoder().value(ViewerRestorationKeys::selectedNoteRanges).toStringList(),
            (QStringList{list.model().noteIdentifierAt(0), list.model().noteIdentifierAt(list.model().rowCount() - 1)}));
  viewer_->close();
  viewer_.reset();
  EXPECT_LT(threadCpuSeconds() - closing, kCpuBoundSeconds);
}

// At launch the window shows before the whole list is read: its first rows come at once, the
// rest from the worker, and a selection restored meanwhile (a note far down the list) is
// selected once its row is there.
TEST_F(NoteListSelectionCostTest, ALongListShowsItsFirstRowsBeforeTheWholeListIsRead) {
  writeNotes();
  viewer_ = std::make_unique<WindowController>(*store_, nullptr,
                                               ViewerPanes{nullptr, std::make_unique<test::FakeEditorPane>()});
  viewer_->resize(1100, 640);
  viewer_->setSyncEngine(engine_.get());
  auto* list = dynamic_cast<NoteListViewController*>(&viewer_->listPane());
  ASSERT_NE(list, nullptr);

  // The order of what happens: the window showing, and each reload of the rows with its size.
  QStringList events;
  struct ShowWatch final : QObject {
    QStringList* events = nullptr;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Show) *events << QStringLiteral("shown");
      return false;
    }
  } watch;
  watch.events = &events;
  viewer_->installEventFilter(&watch);
  QObject::connect(&list->model(), &QAbstractItemModel::modelReset, &list->model(),
                   [&] { events << QStringLiteral("rows %1").arg(list->model().rowCount()); });

  // As at launch: the folder, the restored state, then the window.
  viewer_->selectFolderWithIdentifier(HardcodedFolderIdentifiers::all);
  const QString farDown = QStringLiteral("Note-S-%1").arg(kNotes / 3);  // edited earlier than the first rows
  QVariantMap state;
  state.insert(ViewerRestorationKeys::selectedNoteIdentifiers, QStringList{farDown});
  viewer_->restoreStateWithCoder(state);
  viewer_->show();
  ASSERT_TRUE(list->isShowingFirstRows());
  const int firstRows = list->model().rowCount();
  EXPECT_EQ(firstRows, NoteListViewController::kFirstRows);
  QStringList first;
  for (int row = 0; row < firstRows; ++row) first << list->model().noteIdentifierAt(row);
  EXPECT_TRUE(list->selectedNoteIdentifiers().isEmpty());

  waitForWholeList(*list);
  const int notes = list->model().rowCount();
  EXPECT_GE(notes, kNotes);
  // Before the window showed, the rows held the first rows only; the whole list came after it.
  const qsizetype shown = events.indexOf(QStringLiteral("shown"));
  ASSERT_GE(shown, 1) << events.join(", ").toStdString();
  for (qsizetype i = 0; i < shown; ++i) EXPECT_EQ(events[i], QStringLiteral("rows %1").arg(firstRows));
  EXPECT_EQ(events.mid(shown + 1), QStringList{QStringLiteral("rows %1").arg(notes)});
  // The first rows were the whole list's first rows, and the restored note is selected.
  for (int row = 0; row < firstRows; ++row) EXPECT_EQ(list->model().noteIdentifierAt(row), first[row]) << row;
  EXPECT_EQ(list->selectedNoteIdentifiers(), QStringList{farDown});
  // The list follows the store's changes from then on.
  ASSERT_TRUE(run({addTransaction(noteWith("Note-S-new", QString::fromLatin1(HardcodedFolderIdentifiers::unfiled),
                                           "new\nnote", 2 * kNotes),
                                  "new\nnote")}));
  pump();
  EXPECT_EQ(list->model().rowCount(), notes + 1);
  EXPECT_EQ(list->model().noteIdentifierAt(0), QStringLiteral("Note-S-new"));
}

// A selection of every note restored at launch, while the window shows the first rows only:
// once the worker has read the rest, every note is selected, one range in the selection model.
TEST_F(NoteListSelectionCostTest, ASelectionOfEveryNoteRestoredAtLaunchSelectsEveryNote) {
  writeNotes();
  QVariantMap state;
  int notes = 0;
  {
    NoteListViewController& list = makeWindow();
    list.selectNotesWithIdentifiers({list.model().noteIdentifierAt(0)}, false);
    list.selectAllAction();
    notes = list.model().rowCount();
    state = viewer_->encodeRestorableStateWithCoder();
    viewer_.reset();
  }
  viewer_ = std::make_unique<WindowController>(*store_, nullptr,
                                               ViewerPanes{nullptr, std::make_unique<test::FakeEditorPane>()});
  viewer_->resize(1100, 640);
  viewer_->setSyncEngine(engine_.get());
  auto* list = dynamic_cast<NoteListViewController*>(&viewer_->listPane());
  ASSERT_NE(list, nullptr);
  viewer_->selectFolderWithIdentifier(HardcodedFolderIdentifiers::all);
  viewer_->restoreStateWithCoder(state);
  viewer_->show();
  ASSERT_TRUE(list->isShowingFirstRows());
  // Meanwhile the first rows are selected (the run goes on past them): no note opens alone.
  EXPECT_EQ(list->numberOfSelectedNotes(), list->model().rowCount());
  EXPECT_EQ(viewer_->editorPaneKind(), WindowController::EditorPaneKind::multipleSelection);
  waitForWholeList(*list);
  ASSERT_EQ(list->model().rowCount(), notes);
  expectEverythingSelected(*list);
  EXPECT_EQ(viewer_->editorPaneKind(), WindowController::EditorPaneKind::multipleSelection);
}

}  // namespace
}  // namespace brimwald
