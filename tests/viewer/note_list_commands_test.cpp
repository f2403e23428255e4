// The list's bulk jobs on a real store and a real sync engine: progress sheets by size (move
// above 1000, copy above 100, empty Trash above 100), the sync pause around each store write,
// the sheet closing 1.5 seconds afterwards, and the empty-Trash question.
#include "NoteListTestSupport.h"

#include <QFile>

#include "kit/ProgressViewController.h"
#include "viewer/BulkJobs.h"

namespace brimwald {
namespace {

using test::NoteListFixture;

constexpr const char* kUnfiled = HardcodedFolderIdentifiers::unfiled;
constexpr const char* kTrash = HardcodedFolderIdentifiers::trash;

class NoteListCommandsTest : public NoteListFixture {
 protected:
  // The fixture comes first because the folder and the observers need its store. The observers run
  // as the store announces a write, so they catch the state during the job, which is gone once the
  // call returns.
  void SetUp() override {
    NoteListFixture::SetUp();
    ASSERT_TRUE(addFolder("Folder-A", "Archive"));
    // What each store write saw: the engine paused, a sheet up.
    for (const char* name : {NoteManagerNotifications::notesUpdated, NoteManagerNotifications::notesAdded,
                             NoteManagerNotifications::notesDeleted}) {
      tokens_.push_back(NotificationCenter::defaultCenter().addObserver(name, store_.get(), [this](const Notification&) {
        // An entry such as "paused:1" means that the engine was paused and one sheet was up at
        // that moment.
        writes << QStringLiteral("%1:%2").arg(engine_->isPaused() ? "paused" : "running").arg(sheets());
      }));
    }
  }
  // The observers use this object, its engine and its window, so they are dropped before the
  // fixture takes those apart.
  void TearDown() override {
    tokens_.clear();
    NoteListFixture::TearDown();
  }
  // Counts the progress controllers that are children of the window. One that is closed but not
  // yet deleted still counts, and without a window the answer is 0.
  int sheets() const { return window_ ? int(window_->findChildren<ProgressViewController*>().size()) : 0; }

  QStringList writes;
  std::vector<ObserverToken> tokens_;
};

TEST_F(NoteListCommandsTest, MoveAndCopyShowASheetOnlyAboveTheirThresholds) {
  const QStringList ids = addNotes(1001, kUnfiled);
  makeList(QString::fromLatin1(kUnfiled));
  struct Case {
    const char* name;
    bool copy;
    int count;
    int sheets;
  };
  // Each pair sits on both sides of a threshold: 1000 and 1001 for moves, 100 and 101 for copies.
  const std::vector<Case> cases = {
      {"move 1000", false, 1000, 0},
      {"move 1001", false, 1001, 1},
      {"copy 100", true, 100, 0},
      {"copy 101", true, 101, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writes.clear();
    // The first move takes 1000 notes to the archive and the second takes all 1001 to Unfiled, so
    // the later copies start from an archive that is empty again.
    const QString destination = c.copy ? "Folder-A" : (c.count == 1000 ? "Folder-A" : kUnfiled);
    if (c.copy) {
      list_->copyNotesWithIdentifiers(ids.mid(0, c.count), destination);
    } else {
      list_->moveNotesWithIdentifiers(ids.mid(0, c.count), destination);
    }
    ASSERT_FALSE(writes.isEmpty());
    EXPECT_EQ(writes.first(), QStringLiteral("paused:%1").arg(c.sheets));
    // Sync resumes as soon as the write is done, while the sheet, if there is one, still lingers.
    EXPECT_FALSE(engine_->isPaused());
    EXPECT_EQ(sheets(), c.sheets);
    // The test moves the queue's clock by hand. One millisecond short of the linger time the sheet
    // must still be there, and the last millisecond takes it away.
    queue_->advance(kProgressSheetLingerMs - 1);
    pump();
    EXPECT_EQ(sheets(), c.sheets);
    queue_->advance(1);
    // An object given to deleteLater goes only when its DeferredDelete event is delivered. Until
    // then sheets() would still find it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(sheets(), 0);
  }
  // The moves cancel out, 1000 in and 1000 out, which leaves the copies: 100 + 101 = 201.
  EXPECT_EQ(store_->noteCountInFolder("Folder-A"), 1 + 100 + 101 - 1);  // 1 moved there + copies
}

TEST_F(NoteListCommandsTest, EmptyTrashAsksAndShowsASheetFrom101Notes) {
  for (int count : {100, 101}) {
    SCOPED_TRACE(count);
    addNotes(count, kTrash, QStringLiteral("T%1").arg(count));
    makeList(QString::fromLatin1(kTrash));
    // Forgets the writes made while filling the Trash, so that only those of emptying it are
    // compared.
    writes.clear();
    // Suppression ticked, then Cancel: nothing stored, nothing emptied.
    runner_->answerAlert(kAlertSecondButtonReturn, true, QStringLiteral("delete the %1 notes in it?").arg(count));
    emptyTrashAction(*store_, *engine_, window_.get());
    pump();
    // The ticked box must count for nothing when the question is cancelled, or the next emptying
    // would go ahead unasked.
    EXPECT_FALSE(UserDefaults::standard().hasStoredValue("ShowEmptyTrashConfirmation"));
    EXPECT_EQ(store_->noteCountInFolder(kTrash), count);
    runner_->answerAlert(kAlertFirstButtonReturn);
    emptyTrashAction(*store_, *engine_, window_.get());
    pump();
    EXPECT_EQ(store_->noteCountInFolder(kTrash), 0);
    // Compares the whole list, so the emptying must be a single write however many notes there
    // are.
    EXPECT_EQ(writes, QStringList{QStringLiteral("paused:%1").arg(count > 100 ? 1 : 0)});
    EXPECT_FALSE(engine_->isPaused());
    EXPECT_EQ(list_->model().rowCount(), 0);
    queue_->advance(kProgressSheetLingerMs);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(sheets(), 0);
    list_.reset();
    window_.reset();
  }
  // An empty Trash asks nothing.
  emptyTrashAction(*store_, *engine_, nullptr);
}

// The question names the Trash's notes as they are: one note, or how many.
TEST_F(NoteListCommandsTest, TheEmptyTrashQuestionReadsForOneAndSeveralNotes) {
  const struct {
    int count;
    const char* question;
  } cases[] = {
      {1, "Are you sure you want to empty the Trash and delete the note in it?"},
      {2, "Are you sure you want to empty the Trash and delete the 2 notes in it?"},
      {12, "Are you sure you want to empty the Trash and delete the 12 notes in it?"},
  };
  // Cancelling keeps the notes in the Trash, so each pass adds only the difference: 1, then 1
  // more, then 10 more to reach 12.
  int inTrash = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    addNotes(c.count - inTrash, kTrash, QStringLiteral("Q%1-").arg(c.count));
    inTrash = c.count;
    ASSERT_EQ(store_->noteCountInFolder(kTrash), c.count);
    runner_->answerAlert(kAlertSecondButtonReturn);
    emptyTrashAction(*store_, *engine_, nullptr);
    pump();
    ASSERT_FALSE(runner_->shownAlerts().empty());
    // The runner keeps the alerts of earlier passes, so the newest one is at the back.
    EXPECT_EQ(runner_->shownAlerts().back().message, QString::fromUtf8(c.question));
  }
}

TEST_F(NoteListCommandsTest, AFailedMoveIsReportedOnceAndResumesSync) {
  NoteManager closed(root());  // no store open: every write fails
  window_ = std::make_unique<QWidget>();
  NoteListViewController list(closed);
  list.setSyncEngine(engine_.get());
  window_->show();
  // A single answer is queued. No pending answer afterwards means that the alert came, and one
  // shown alert means that it was not repeated.
  runner_->answerAlert(kAlertFirstButtonReturn, false, "could not be moved");
  list.moveNotesWithIdentifiers({"Note-A"}, "Folder-A");
  EXPECT_EQ(runner_->pendingAnswers(), 0);
  EXPECT_EQ(runner_->shownAlerts().size(), 1u);
  EXPECT_FALSE(engine_->isPaused());
}

TEST_F(NoteListCommandsTest, ACopyOfANoteWhosePictureCannotBeReadIsRefusedNamingIt) {
  // A note with a picture whose file is there but cannot be opened.
  const QString note = QStringLiteral("Note-Receipts");
  const QString picture = QStringLiteral("Attachment-Receipts");
  SaveTransaction add = addTransaction(noteWith(note, kUnfiled, QStringLiteral("Receipts\nMarch"), 1000),
                                       QStringLiteral("Receipts\nMarch"));
  add.notePackage->paperclips->_items.push_back(Paperclip(picture, QStringLiteral("scan.png"), QStringLiteral("public.png"),
                                                          "picture", "thumb", "large thumb", PaperclipStatus::new_));
  // The store has to write the picture first, because the next step asks for the path of its file
  // and overwrites it.
  ASSERT_TRUE(run({add}));
  QFile file(*store_->attachmentFilePath(picture));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write("not a sealed file");
  // Closing writes out the buffered bytes, so the copy below meets the spoiled file.
  file.close();
  makeList(QString::fromLatin1(kUnfiled));

  runner_->answerAlert(kAlertFirstButtonReturn, false, "could not be copied");
  list_->copyNotesWithIdentifiers({note}, "Folder-A");
  pump();
  EXPECT_EQ(runner_->pendingAnswers(), 0);
  ASSERT_EQ(runner_->shownAlerts().size(), 1u);
  // The message uses names the user knows: the attachment's file name and the note's first line,
  // not their identifiers.
  EXPECT_EQ(runner_->shownAlerts().front().informative,
            QStringLiteral("The attachment \u201cscan.png\u201d of the note \u201cReceipts\u201d could not be read. "
                           "Nothing was copied."));
  // A copy is all or nothing: the text could be read, yet no note without its picture may appear.
  EXPECT_EQ(store_->noteCountInFolder("Folder-A"), 0);
  EXPECT_FALSE(engine_->isPaused());
}

}  // namespace
}  // namespace brimwald
