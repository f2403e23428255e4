// Renaming folders in place and deleting a folder tree from the sidebar.

#include "ViewerTestSupport.h"

#include <QLineEdit>
#include <QTest>
#include <QTreeView>

#include "foundation/NotificationCenter.h"
#include "foundation/Progress.h"
#include "kit/ModalRunner.h"
#include "kit/NotificationManager.h"
#include "kit/ProgressViewController.h"
#include "richtext/AttributedString.h"
#include "store/Database.h"
#include "store/Identifiers.h"
#include "store/NoteTextSnapshot.h"
#include "sync/Cloud.h"
#include "viewer/FolderOperations.h"

namespace brimwald::test {
namespace {

// Records the sidebar's reports and the bulk-job calls with the engine's pause state.
class JobRecordingDelegate final : public SourceViewControllerDelegate {
 public:
  // Keeps a reference, not a copy, so each event reads the pause state at the moment of the call.
  // The engine must outlive this object.
  explicit JobRecordingDelegate(Cloud& engine) : engine_(engine) {}
  void sourceViewControllerDidSelectFoldersWithIdentifiers(const QStringList&) override {}
  void sourceViewControllerDidDeselectAll() override {}
  void sourceViewControllerExpandedItemStateChanged() override {}
  void sourceViewControllerMoveNotesWithIdentifiers(const QStringList&, const QString&) override {}
  void sourceViewControllerWillStartBulkDatabaseJob() override {
    // The bool prints as 0 or 1, so a call made while sync runs records "willStart paused=0".
    events << QStringLiteral("willStart paused=%1").arg(engine_.isPaused());
  }
  void sourceViewControllerDidEndBulkDatabaseJob() override {
    events << QStringLiteral("didEnd paused=%1").arg(engine_.isPaused());
  }
  QStringList events;

 private:
  Cloud& engine_;
};

class FolderOperationsTest : public ViewerFixture {
 protected:
  void SetUp() override {
    ViewerFixture::SetUp();
    // Whatever the runner reports through this callback becomes a failure of the running test,
    // without ending it.
    runner_ = std::make_shared<ScriptedModalRunner>([](const QString& m) { ADD_FAILURE() << m.toStdString(); });
    // The runner is installed globally. The one it replaces is kept so that TearDown can put it
    // back.
    previousRunner_ = ModalRunner::setCurrent(runner_);
    engine_ = std::make_unique<Cloud>();
    delegate_ = std::make_unique<JobRecordingDelegate>(*engine_);
    for (const char* name : {NoteManagerNotifications::folderUpdated, NoteManagerNotifications::folderDeleted,
                             NoteManagerNotifications::notesUpdated}) {
      const QString n = QString::fromLatin1(name);
      // The lambda copies n because it outlives this pass of the loop. It writes into posts, so
      // the observers must be removed before the fixture's members are destroyed.
      observers_.observe(n, [this, n](const Notification& note) {
        // A folder notification is recorded with its folder's identifier, any other with the
        // number of its notes. Two moved notes give "NotesUpdated:2", and a missing identifier
        // list would count as 0.
        const QString detail = note.userInfo.contains("FolderIdentifier")
                                   ? note.userInfo.value("FolderIdentifier").toString()
                                   : QString::number(note.userInfo.value("NoteIdentifiers").toStringList().size());
        // section('_', 1) keeps what follows the first underscore, so the expected strings need no
        // name prefix.
        posts << n.section('_', 1) + ":" + detail;
      });
    }
  }
  void TearDown() override {
    // posts is declared after observers_ and so is destroyed first; an observer still registered
    // then would write into a dead list.
    observers_.removeAllObservers();
    // The sidebar goes before the window it was given as parent. A Qt parent deletes its children,
    // and sidebar_ would then delete the same object again. The engine and delegate it points to
    // live on until the fixture itself is destroyed.
    sidebar_.reset();
    window_.reset();
    ModalRunner::setCurrent(previousRunner_);
    ViewerFixture::TearDown();
  }

  void makeSidebar() {
    window_ = std::make_unique<QWidget>();
    window_->resize(260, 420);
    sidebar_ = std::make_unique<SourceViewController>(*store_, window_.get());
    sidebar_->resize(260, 420);
    sidebar_->setSyncEngine(engine_.get());
    sidebar_->setDelegate(delegate_.get());
    window_->show();
  }
  // The placeholder tells a missing row from a folder whose name is empty, which the rename table
  // accepts as a valid name.
  QString nameOf(const QString& id) {
    const std::optional<Folder> row = store_->folderWithIdentifier(id);
    return row ? row->name : QStringLiteral("<none>");
  }
  // Builds one transaction per note and runs them together. Identifiers come from prefix and
  // index, such as Note-T-0 and Note-T-1, so each call within a test needs its own prefix.
  void addNotes(const QString& folder, int count, const QString& prefix) {
    std::vector<SaveTransaction> transactions;
    for (int i = 0; i < count; ++i) {
      const QString text = QStringLiteral("%1 %2").arg(prefix).arg(i);
      const std::optional<NoteTextSnapshot> snap = noteTextSnapshot(AttributedString(text));
      const Note note(QStringLiteral("Note-%1-%2").arg(prefix).arg(i), snap->summary, 2e9, 2e9, "UTC", folder,
                      snap->searchable, false, 0, 0);
      transactions.emplace_back(SaveTransactionType::addNotePackage,
                                std::make_shared<NotePackage>(note, std::nullopt, snap->rtfdData,
                                                              std::make_shared<Paperclips>(),
                                                              std::make_shared<TagAssignmentLog>()));
    }
    // A failed assertion here returns from this helper but does not stop the test that called it.
    ASSERT_TRUE(run(std::move(transactions)));
  }
  // Top (2 notes) > [Sub-A (1) > [Sub-A1 (1)], Sub-B (1)].
  void makeTree() {
    // Each parent is added before the folders that name it. Below Top this makes 3 subfolders, and
    // 2 + 1 + 1 + 1 = 5 notes in the whole tree; Sub A alone has 1 subfolder and 1 + 1 = 2 notes.
    // The delete questions are checked against these numbers.
    ASSERT_TRUE(addFolder("Folder-Top", "Top"));
    ASSERT_TRUE(addFolder("Folder-A", "Sub A", QStringLiteral("Folder-Top")));
    ASSERT_TRUE(addFolder("Folder-A1", "Sub A1", QStringLiteral("Folder-A")));
    ASSERT_TRUE(addFolder("Folder-B", "Sub B", QStringLiteral("Folder-Top")));
    addNotes("Folder-Top", 2, "T");
    addNotes("Folder-A", 1, "A");
    addNotes("Folder-A1", 1, "AA");
    addNotes("Folder-B", 1, "B");
  }

  std::shared_ptr<ScriptedModalRunner> runner_;
  std::shared_ptr<ModalRunner> previousRunner_;
  // Declared before delegate_, which refers to it: members are destroyed in reverse order, so the
  // engine goes last.
  std::unique_ptr<Cloud> engine_;
  std::unique_ptr<JobRecordingDelegate> delegate_;
  std::unique_ptr<QWidget> window_;
  std::unique_ptr<SourceViewController> sidebar_;
  NotificationManager observers_;
  // Notifications as "name:detail" in order of arrival. Tests clear it just before the action they
  // check, because adding folders and notes may post as well.
  QStringList posts;
};

TEST_F(FolderOperationsTest, RenameTableThroughTheModel) {
  ASSERT_TRUE(addFolder("Folder-R", "Recipes"));
  ASSERT_TRUE(addFolder("Folder-S", "Smart", std::nullopt, FolderType::smart));
  makeSidebar();
  struct Case {
    QString folder;
    QString typed;
    bool accepted;
    QString nameAfter;
  };
  const QString all = HardcodedFolderIdentifiers::all, unfiled = HardcodedFolderIdentifiers::unfiled,
                trash = HardcodedFolderIdentifiers::trash;
  // Read before the table runs, as the refused renames must leave exactly these names behind.
  const QString allName = nameOf(all), trashName = nameOf(trash);
  // The order of the rows matters: Folder-R carries its name from one row to the next, from
  // "Recipes" to "recipes" to "  spaced  " to the empty name. The first row is refused just
  // because the name still matches.
  const std::vector<Case> cases = {
      {"Folder-R", "Recipes", false, "Recipes"},      // unchanged: nothing written
      {"Folder-R", "recipes", true, "recipes"},       // a case change renames
      {"Folder-R", "  spaced  ", true, "  spaced  "}, // as typed, untrimmed
      {"Folder-R", "", true, ""},                     // the empty name too
      {unfiled, "Inbox", true, "Inbox"},
      {all, "Everything", false, allName},
      {"Folder-S", "Clever", false, "Smart"},
      {trash, "Bin", false, trashName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.toStdString() + " <- '" + c.typed.toStdString() + "'");
    posts.clear();
    // The row is looked up by identifier in each round and again after the rename, so no index has
    // to survive the model's folder pass.
    const QModelIndex index = sidebar_->model().indexForIdentifier(c.folder);
    ASSERT_TRUE(index.isValid());
    EXPECT_EQ(sidebar_->model().setData(index, c.typed, Qt::EditRole), c.accepted);
    // An accepted rename posts exactly one notification, a refused one none.
    EXPECT_EQ(posts, c.accepted ? QStringList{"FolderUpdated:" + c.folder} : QStringList{});
    EXPECT_EQ(nameOf(c.folder), c.nameAfter);
    // The row follows through the folder pass.
    EXPECT_EQ(sidebar_->model().indexForIdentifier(c.folder).data().toString(), c.nameAfter);
  }
}

TEST_F(FolderOperationsTest, RenameThroughTheRowEditor) {
  ASSERT_TRUE(addFolder("Folder-R", "Recipes"));
  makeSidebar();
  // The row editor depends on keyboard focus, so the window has to be active before the outline
  // view is focused and the edit begins.
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  sidebar_->makeOutlineViewFirstResponder();
  sidebar_->selectFolderWithIdentifier("Folder-R");
  sidebar_->editSelectedFolderName();
  auto* editor = sidebar_->outlineView()->findChild<QLineEdit*>();
  ASSERT_NE(editor, nullptr);

  EXPECT_EQ(editor->text(), "Recipes");
  // Qt reads an ampersand in label text as a mnemonic mark; in a folder name it must reach the
  // store as typed.
  editor->setText("Baking & Recipes");
  screenshot(*window_, "folder-rename-editor");
  // What the row's delegate does when the edit ends (Return, Tab, focus leaving).
  QAbstractItemDelegate* delegate = sidebar_->outlineView()->itemDelegate();
  // Emits the delegate's signal by name. The call is direct within one thread, so the view has
  // already passed the editor's text to the model when the next line reads the store.
  QMetaObject::invokeMethod(delegate, "commitData", Q_ARG(QWidget*, editor));
  EXPECT_EQ(nameOf("Folder-R"), "Baking & Recipes");
  // The renamed row is selected again after the pass.
  EXPECT_EQ(sidebar_->selectedFolderIdentifier().value_or(""), "Folder-R");
}

TEST_F(FolderOperationsTest, DeleteIsOfferedForRegularFoldersOnly) {
  ASSERT_TRUE(addFolder("Folder-R", "Recipes"));
  ASSERT_TRUE(addFolder("Folder-S", "Smart", std::nullopt, FolderType::smart));
  makeSidebar();
  const std::vector<std::pair<QString, bool>> cases = {{"Folder-R", true},
                                                       {"Folder-S", false},
                                                       {HardcodedFolderIdentifiers::all, false},
                                                       {HardcodedFolderIdentifiers::unfiled, false},
                                                       {HardcodedFolderIdentifiers::trash, false}};
  for (const auto& [id, enabled] : cases) {
    sidebar_->selectFolderWithIdentifier(id);
    CommandState state;
    sidebar_->commandResponder()->validateCommand("deleteAction", state);
    EXPECT_EQ(state.enabled, enabled) << id.toStdString();
    // Without the question answered nothing may be asked either.
    if (!enabled) sidebar_->deleteAction();
  }
  // The action was run for the four refused folders and not for Folder-R, so a single alert here
  // means that one of them got as far as the question.
  EXPECT_TRUE(runner_->shownAlerts().empty());
}

TEST_F(FolderOperationsTest, DeleteAsksThenMovesEveryNoteToTheTrashInOneRequest) {
  makeTree();
  makeSidebar();
  sidebar_->selectFolderWithIdentifier("Folder-Top");
  const qint64 trashBefore = store_->noteCountInFolder(HardcodedFolderIdentifiers::trash);
  // The answer has to be scripted before the action runs, since the alert is answered inside
  // deleteAction. The first button is "Delete Folder".
  runner_->answerAlert(kAlertFirstButtonReturn, false, "'Top' containing 3 subfolders and 5 notes?");
  posts.clear();
  sidebar_->deleteAction();
  ASSERT_EQ(runner_->shownAlerts().size(), 1u);
  EXPECT_EQ(runner_->shownAlerts()[0].buttons, QStringList({"Delete Folder", "Cancel"}));
  // Pre-order below the folder, the folder last: four moves, then four deletes.
  const QStringList order = {"Folder-A", "Folder-A1", "Folder-B", "Folder-Top"};
  // The counts follow the same folder order: one note each from A, A1 and B, then two from Top.
  // Every move comes before the first delete, so each folder is already empty when it goes.
  EXPECT_EQ(posts, QStringList({"NotesUpdated:1", "NotesUpdated:1", "NotesUpdated:1", "NotesUpdated:2",
                                "FolderDeleted:" + order[0], "FolderDeleted:" + order[1],
                                "FolderDeleted:" + order[2], "FolderDeleted:" + order[3]}));
  // The engine is running at both calls, so any pause the job makes must begin after the first and
  // end before the second.
  EXPECT_EQ(delegate_->events, QStringList({"willStart paused=0", "didEnd paused=0"}));
  EXPECT_FALSE(engine_->isPaused());
  EXPECT_EQ(store_->noteCountInFolder(HardcodedFolderIdentifiers::trash), trashBefore + 5);
  for (const QString& id : order) EXPECT_FALSE(store_->folderWithIdentifier(id).has_value());
  EXPECT_FALSE(sidebar_->model().indexForIdentifier("Folder-Top").isValid());
  // Five notes are too few for a progress sheet; the test with 1001 notes covers the case that
  // shows one.
  EXPECT_EQ(window_->findChild<ProgressViewController*>(), nullptr);
}

TEST_F(FolderOperationsTest, CancelChangesNothing) {
  makeTree();
  makeSidebar();
  sidebar_->selectFolderWithIdentifier("Folder-A");
  // The second button is Cancel. The question counts the whole subtree: Sub A1 is the one
  // subfolder, and each of the two folders holds one note.
  runner_->answerAlert(kAlertSecondButtonReturn, false, "'Sub A' containing 1 subfolder and 2 notes?");
  posts.clear();
  sidebar_->deleteAction();
  EXPECT_TRUE(posts.isEmpty());
  EXPECT_TRUE(delegate_->events.isEmpty());
  EXPECT_TRUE(store_->folderWithIdentifier("Folder-A").has_value());
  EXPECT_EQ(noteCountInFolderTree(*store_, "Folder-Top"), 5);
}

// The question counts in words: one subfolder, no subfolders, one note.
TEST_F(FolderOperationsTest, TheDeleteQuestionCountsInRealPlurals) {
  makeTree();
  addFolder("Folder-Empty", "Empty");
  makeSidebar();
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"Folder-Top", "Delete the folder 'Top' containing 3 subfolders and 5 notes?"},
      {"Folder-A", "Delete the folder 'Sub A' containing 1 subfolder and 2 notes?"},
      {"Folder-A1", "Delete the folder 'Sub A1' containing 0 subfolders and 1 note?"},
      {"Folder-Empty", "Delete the folder 'Empty' containing 0 subfolders and 0 notes?"},
  };
  for (const auto& [folder, question] : cases) {
    SCOPED_TRACE(folder);
    sidebar_->selectFolderWithIdentifier(QString::fromLatin1(folder));
    // Cancelling in every round keeps the tree whole, so the counts expected by later rows still
    // hold.
    runner_->answerAlert(kAlertSecondButtonReturn);
    sidebar_->deleteAction();
    ASSERT_FALSE(runner_->shownAlerts().empty());
    // Alerts pile up over the rounds, so the last one belongs to this folder.
    EXPECT_EQ(runner_->shownAlerts().back().message, QString::fromLatin1(question));
    EXPECT_TRUE(runner_->shownAlerts().back().destructive);
  }
}

TEST_F(FolderOperationsTest, AFailedWriteChangesNothingAndSaysSo) {
  makeTree();
  makeSidebar();
  // The store's connection runs no triggers; a read-only connection refuses the write instead.
  ASSERT_TRUE(store_->connection()->exec("PRAGMA query_only = ON"));
  // This answers the failure alert. deleteFolderWithIdentifier is called directly and asks no
  // question first.
  runner_->answerAlert(kAlertFirstButtonReturn, false, "could not be deleted");
  posts.clear();
  EXPECT_FALSE(sidebar_->deleteFolderWithIdentifier("Folder-Top"));
  EXPECT_TRUE(posts.isEmpty());
  for (const QString id : {"Folder-Top", "Folder-A", "Folder-A1", "Folder-B"}) {
    EXPECT_TRUE(store_->folderWithIdentifier(id).has_value()) << id.toStdString();
  }
  // The moves come first in the request, so unchanged counts show that none of them took effect.
  EXPECT_EQ(store_->noteCountInFolder("Folder-Top"), 2);
  EXPECT_EQ(store_->noteCountInFolder("Folder-A1"), 1);
  EXPECT_FALSE(engine_->isPaused());
  // The start and end calls stay paired even when the write fails, so a delegate can rely on the
  // second to undo the first.
  EXPECT_EQ(delegate_->events.size(), 2);
  ASSERT_TRUE(store_->connection()->exec("PRAGMA query_only = OFF"));
}

TEST_F(FolderOperationsTest, TheJobRefusesFixedFolders) {
  makeSidebar();
  const qint64 notes = store_->noteCountInFolder(HardcodedFolderIdentifiers::unfiled);
  for (const char* id : {HardcodedFolderIdentifiers::trash, HardcodedFolderIdentifiers::unfiled,
                         HardcodedFolderIdentifiers::all}) {
    EXPECT_FALSE(sidebar_->deleteFolderWithIdentifier(id)) << id;
    EXPECT_TRUE(store_->folderWithIdentifier(id).has_value()) << id;
  }
  EXPECT_EQ(store_->noteCountInFolder(HardcodedFolderIdentifiers::unfiled), notes);
  // The refusal comes before the job starts: unlike a failed write, it does not even reach the
  // delegate.
  EXPECT_TRUE(delegate_->events.isEmpty());
  EXPECT_TRUE(posts.isEmpty());
}

TEST_F(FolderOperationsTest, ASheetFromOneThousandAndOneNotesClosingLater) {
  // 1001 notes, made once: 1000 in the first tree, then all of them in the second.
  ASSERT_TRUE(addFolder("Folder-Big0", "Big"));
  ASSERT_TRUE(addFolder("Folder-Big0-Sub", "Below", QStringLiteral("Folder-Big0")));
  // 600 + 400 = 1000 notes is the largest job without a sheet. The extra note waits in another
  // folder to make the second tree 1001.
  addNotes("Folder-Big0", 600, "P");
  addNotes("Folder-Big0-Sub", 400, "Q");
  addNotes(HardcodedFolderIdentifiers::unfiled, 1, "R");
  makeSidebar();
  EXPECT_TRUE(sidebar_->deleteFolderWithIdentifier("Folder-Big0"));
  EXPECT_EQ(window_->findChild<ProgressViewController*>(), nullptr);

  ASSERT_TRUE(addFolder("Folder-Big1", "Big"));
  ASSERT_TRUE(addFolder("Folder-Big1-Sub", "Below", QStringLiteral("Folder-Big1")));
  QStringList moved;
  // The first delete left these notes in the trash under their old identifiers, so they are moved
  // out again instead of being created anew.
  for (int i = 0; i < 600; ++i) moved << QStringLiteral("Note-P-%1").arg(i);
  QStringList below;
  for (int i = 0; i < 400; ++i) below << QStringLiteral("Note-Q-%1").arg(i);
  below << "Note-R-0";
  ASSERT_TRUE(run({SaveTransaction(SaveTransactionType::moveNotes, moved, QStringLiteral("Folder-Big1")),
                   SaveTransaction(SaveTransactionType::moveNotes, below, QStringLiteral("Folder-Big1-Sub"))}));
  ASSERT_EQ(noteCountInFolderTree(*store_, "Folder-Big1"), 1001);
  EXPECT_TRUE(sidebar_->deleteFolderWithIdentifier("Folder-Big1"));
  auto* sheet = window_->findChild<ProgressViewController*>();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->totalUnitCount(), 2);  // one unit per folder
  // The job has finished by the time the call returns; the sheet merely lingers with its progress
  // full.
  EXPECT_DOUBLE_EQ(sheet->masterParentProgress()->fractionCompleted(), 1.0);
  EXPECT_TRUE(sheet->isVisible());
  // Time is advanced by hand, which pins the delay: still visible at 1499 ms, gone at 1499 + 1 =
  // 1500.
  queue_->advance(1499);
  EXPECT_TRUE(sheet->isVisible());
  queue_->advance(1);
  // An object released with deleteLater exists until its DeferredDelete event is handled. No event
  // loop runs here, so the event is delivered explicitly.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(window_->findChild<ProgressViewController*>(), nullptr);
  EXPECT_EQ(store_->noteCountInFolder(HardcodedFolderIdentifiers::trash), 1001);
}

TEST_F(FolderOperationsTest, TheOneRequestAdvancesItsFollowerStepByStep) {
  // What the sheet follows: the job's single request moves its caller's progress one share per
  // step (four moves, then four deletes), not all at once at the first step.
  makeTree();
  makeSidebar();
  // Stands in for the sheet's progress, as a tree this small shows none. The scope below assigns
  // its single unit to whatever the delete reports.
  const auto follower = Progress::makeDetached(1);
  std::vector<double> seen;
  follower->addFractionObserver([&seen](double fraction) { seen.push_back(fraction); });
  {
    CurrentProgressScope scope(follower, 1);
    ASSERT_TRUE(sidebar_->deleteFolderWithIdentifier("Folder-Top"));
  }
  // Sorted first because unique removes only neighbouring duplicates. The tolerance merges
  // repeated reports of one step that differ by rounding.
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end(), [](double a, double b) { return std::abs(a - b) < 1e-9; }),
             seen.end());
  ASSERT_EQ(seen.size(), 8u);
  // Eight steps share the unit evenly: 1/8 = 0.125 after the first move, 0.5 after the fourth, 1.0
  // after the last delete.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_NEAR(seen[i], double(i + 1) / 8, 1e-9) << i;
}

}  // namespace
}  // namespace brimwald::test
