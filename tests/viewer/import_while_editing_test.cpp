// An import writes its notes on a worker while a note window keeps taking typing: the note's
// save gives way to the import's write instead of freezing the windows, stays in the editor
// without any alert, and is written as soon as the import has ended. The worker opens the
// store with the open store's key, also when the keychain holds no password. A note that leaves
// the viewer's editor during that write (another note chosen, the editor cleared) waits for its
// end and is saved first.
#include "NoteListTestSupport.h"
#include "support/Seams.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "editor/NoteWindow.h"
#include "editor/ContentTextView.h"
#include "editor/NoteEditorPane.h"
#include "richtext/Rtfd.h"
#include "kit/ProgressViewController.h"
#include "viewer/NoteImportExport.h"
#include "viewer/NoteListViewController.h"
#include "viewer/WindowController.h"

namespace brimwald {
namespace {

using test::NoteListFixture;

// Holds the import's write open: the first blob file sealed off the main thread waits, inside
// the write, until released.
class WriteHold {
 public:
  WriteHold()
      : seam_(seams::Point::blobSealing, [this](std::string_view) -> std::optional<bool> {
          if (QThread::currentThread() == qApp->thread() || taken_.exchange(true)) return std::nullopt;
          std::unique_lock lock(mutex_);
          held_ = true;
          // Bounded, so that a write that wrongly runs on the main thread fails the test instead
          // of hanging it.
          released_.wait_for(lock, std::chrono::minutes(2), [this] { return release_; });
          return std::nullopt;
        }) {}
  ~WriteHold() { release(); }
  bool held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
  }

 private:
  std::atomic<bool> taken_{false};
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  bool release_ = false;
  seams::Installed seam_;
};

class ImportWhileEditingTest : public NoteListFixture {
 protected:
  void SetUp() override {
    NoteListFixture::SetUp();
    ASSERT_TRUE(addFolder("Folder-I", "Imports"));
    viewer_ = std::make_unique<WindowController>(*store_, nullptr, ViewerPanes{nullptr, makeEditorPane()});
    viewer_->resize(1000, 600);
    viewer_->show();
    viewer_->setSyncEngine(engine_.get());
    viewer_->selectFolderWithIdentifier("Folder-I");
    noteWindow_ = new NoteWindow(*store_, clock_);
    noteWindow_->show();
  }
  // The viewer's editor pane.
  virtual std::unique_ptr<EditorPane> makeEditorPane() { return std::make_unique<test::FakeEditorPane>(); }
  void TearDown() override {
    delete noteWindow_.data();
    viewer_.reset();
    NoteListFixture::TearDown();
  }
  QStringList writeFiles(int count) {
    QStringList paths;
    for (int i = 0; i < count; ++i) {
      const QString path = files_.filePath(QStringLiteral("import %1 of %2.txt").arg(i).arg(++written_));
      QFile file(path);
      EXPECT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(QStringLiteral("Imported %1\nbody").arg(i).toUtf8());
      paths << path;
    }
    return paths;
  }

  // Starts importing count files through the window's command; returns once the import's write
  // holds the store (the worker waits in `hold`). The progress sheet in `sheet`.
  void startHeldImport(WriteHold& hold, int count, QPointer<ProgressViewController>& sheet) {
    runner_->answerOpenPanel(writeFiles(count));
    viewer_->importAction();
    sheet = viewer_->findChild<ProgressViewController*>(QStringLiteral("progressSheet"));
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] {
      queue_->runPending();
      return hold.held();
    }, 60000));
  }
  // Types into the note window's text.
  void type(const QString& text) { typeInto(noteWindow_, *noteWindow_->editor(), text); }
  static void typeInto(QWidget* window, NoteViewController& editor, const QString& text) {
    QApplication::setActiveWindow(window);
    editor.makeContentTextViewFirstResponder();
    ASSERT_NE(window->focusWidget(), nullptr);
    QTest::keyClicks(window->focusWidget(), text);
  }
  // The stored text of the note the window shows.
  std::optional<QString> storedText() { return storedTextOf(noteWindow_->editor()->representedNoteIdentifier()); }
  std::optional<QString> storedTextOf(const std::optional<QString>& note) {
    const auto content = note ? store_->contentDataForNote(*note) : std::nullopt;
    const std::optional<AttributedString> text = content ? attributedStringFromRtfdData(content->data) : std::nullopt;
    if (!text) return std::nullopt;
    return text->string();
  }
  // Lets the progress sheet go and sync resume.
  void waitForImportEnd(QPointer<ProgressViewController>& sheet) {
    ASSERT_TRUE(QTest::qWaitFor([&] {
      queue_->advance(kProgressSheetLingerMs);
      return sheet.isNull() && !engine_->isPaused();
    }, 60000));
  }

  QTemporaryDir files_;
  std::unique_ptr<WindowController> viewer_;
  QPointer<NoteWindow> noteWindow_;
  int written_ = 0;
};

TEST_F(ImportWhileEditingTest, ANoteTypedDuringTheImportsWriteIsSavedWhenItEndsWhereverThePasswordIsKept) {
  constexpr int kFiles = 40;
  const struct {
    const char* name;
    bool passwordInKeychain;
  } cases[] = {{"password in the keychain", true}, {"password only in the user's head", false}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    if (!c.passwordInKeychain) keyring_->memory.remove(kKeychainService, kKeychainAccount, std::nullopt);
    ASSERT_EQ(keyring_->password().has_value(), c.passwordInKeychain);
    const int before = store_->noteCountInFolder("Folder-I");
    WriteHold hold;
    QPointer<ProgressViewController> sheet;
    startHeldImport(hold, kFiles, sheet);

    // The import's write holds the store. The note window takes typing and its autosave, and
    // the event loop keeps turning.
    int turns = 0;
    QTimer turn;
    turn.setInterval(0);
    QObject::connect(&turn, &QTimer::timeout, [&] { ++turns; });
    turn.start();
    NoteViewController* editor = noteWindow_->editor();
    const QString typed = QStringLiteral("Typed while importing %1").arg(round);
    type(typed);
    ASSERT_TRUE(editor->dirty());
    queue_->advance(NoteViewController::kAutosaveIntervalMs);
    const int turnsAtSave = turns;
    ASSERT_TRUE(QTest::qWaitFor([&] { return turns >= turnsAtSave + 5; }, 60000));
    turn.stop();
    // The save gave way: the edits are kept, nothing says that saving failed.
    EXPECT_TRUE(editor->dirty());
    EXPECT_FALSE(editor->saveNoticeShown());
    EXPECT_TRUE(runner_->shownAlerts().empty());
    EXPECT_EQ(editor->contentTextView()->toPlainText(), typed);

    // The import ends; the note is written at once, without waiting for another autosave.
    hold.release();
    ASSERT_TRUE(QTest::qWaitFor([&] {
      queue_->runPending();
      return !editor->dirty();
    }, 60000));
    EXPECT_EQ(storedText(), typed);
    waitForImportEnd(sheet);
    EXPECT_EQ(store_->noteCountInFolder("Folder-I"), before + kFiles);
    EXPECT_TRUE(runner_->shownAlerts().empty());
    // The next note of the window starts empty.
    editor->clearRepresentedNote(true);
  }
}

TEST_F(ImportWhileEditingTest, ANoteWindowClosedDuringTheImportsWriteClosesOnceItsEditsAreSaved) {
  WriteHold hold;
  QPointer<ProgressViewController> sheet;
  startHeldImport(hold, 10, sheet);
  type(QStringLiteral("Closed while importing"));
  QPointer<NoteViewController> editor = noteWindow_->editor();
  EXPECT_FALSE(noteWindow_->close());
  // It stays, with its edits and without a question, until they are written.
  EXPECT_TRUE(noteWindow_->isVisible());
  EXPECT_TRUE(editor->dirty());
  EXPECT_TRUE(runner_->shownAlerts().empty());
  std::optional<QString> saved;
  QObject::connect(editor, &NoteViewController::saveSucceeded, [&](const QString& note) {
    const auto content = store_->contentDataForNote(note);
    const auto text = content ? attributedStringFromRtfdData(content->data) : std::nullopt;
    if (text) saved = text->string();
  });
  hold.release();
  ASSERT_TRUE(QTest::qWaitFor([&] {
    queue_->runPending();
    return !noteWindow_ || !noteWindow_->isVisible();
  }, 60000));
  EXPECT_EQ(saved, QStringLiteral("Closed while importing"));
  waitForImportEnd(sheet);
  EXPECT_TRUE(runner_->shownAlerts().empty());
}

// The viewer with its real note editor.
class ImportWhileSwitchingNotesTest : public ImportWhileEditingTest {
 protected:
  std::unique_ptr<EditorPane> makeEditorPane() override {
    auto pane = std::make_unique<NoteEditorPane>(*store_, clock_);
    pane_ = pane.get();
    return pane;
  }
  NoteEditorPane* pane_ = nullptr;
};

TEST_F(ImportWhileSwitchingNotesTest, ANoteLeftDuringTheImportsWriteIsSavedBeforeTheEditorMovesOn) {
  constexpr int kFiles = 60;
  enum class Leaving { clickOnAnotherNote, arrowKeyToAnotherNote, emptyFolderChosen };
  const struct {
    const char* name;
    Leaving leaving;
  } cases[] = {{"a click on another note", Leaving::clickOnAnotherNote},
               {"the down arrow to another note", Leaving::arrowKeyToAnotherNote},
               {"a folder without notes chosen (the editor cleared)", Leaving::emptyFolderChosen}};
  ASSERT_TRUE(addFolder("Folder-E", "Empty"));
  auto* list = dynamic_cast<NoteListViewController*>(&viewer_->listPane());
  ASSERT_NE(list, nullptr);
  NoteViewController& editor = pane_->editor();
  const auto rowOf = [&](const QString& note) {
    const std::vector<int> rows = list->model().rowsOfNotes({note});
    return rows.empty() ? -1 : rows.front();
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    viewer_->selectFolderWithIdentifier("Folder-I");
    // Two notes listed one above the other: x is left for y.
    const QStringList added = addNotes(2, "Folder-I", QStringLiteral("R%1").arg(round), 1000 + 10 * round);
    const QString x = added[1];
    const QString y = added[0];
    ASSERT_TRUE(QTest::qWaitFor([&] {
      queue_->runPending();
      return rowOf(x) >= 0 && rowOf(y) == rowOf(x) + 1;
    }, 60000));
    list->selectNotesWithIdentifiers({x}, true);
    queue_->runPending();
    ASSERT_EQ(editor.representedNoteIdentifier(), x);
    const int before = store_->noteCountInFolder("Folder-I");

    WriteHold hold;
    // The main thread about to wait for the import's write is the moment to let the write go.
    int awaited = 0;
    const seams::Installed releaseWhenAwaited(seams::Point::bulkWriteAwaited,
                                              [&](std::string_view) -> std::optional<bool> {
                                                if (QThread::currentThread() != qApp->thread()) return std::nullopt;
                                                ++awaited;
                                                hold.release();
                                                return std::nullopt;
                                              });
    QPointer<ProgressViewController> sheet;
    startHeldImport(hold, kFiles, sheet);
    typeInto(viewer_.get(), editor, QStringLiteral("Typed before leaving %1 ").arg(round));
    const QString typed = editor.contentTextView()->toPlainText();
    queue_->advance(NoteViewController::kAutosaveIntervalMs);
    // The autosave gave way: the edits are on screen only.
    ASSERT_TRUE(editor.dirty());
    ASSERT_NE(storedTextOf(x), typed);
    ASSERT_EQ(awaited, 0);

    switch (c.leaving) {
      case Leaving::clickOnAnotherNote: {
        const QModelIndex target = list->model().index(rowOf(y), 0);
        list->listView()->scrollTo(target);
        QTest::mouseClick(list->listView()->viewport(), Qt::LeftButton, {}, list->listView()->visualRect(target).center());
        break;
      }
      case Leaving::arrowKeyToAnotherNote:
        QTest::keyClick(list->listView(), Qt::Key_Down);
        break;
      case Leaving::emptyFolderChosen:
        viewer_->selectFolderWithIdentifier("Folder-E");
        ASSERT_TRUE(QTest::qWaitFor([&] {
          queue_->runPending();
          return list->model().rowCount() == 0 && list->selectedNoteIdentifiers().isEmpty();
        }, 60000));
        break;
    }
    queue_->runPending();
    // The editor waited for the end of the import's write, saved x, and only then moved on.
    EXPECT_EQ(awaited, 1);
    EXPECT_EQ(storedTextOf(x), typed);
    EXPECT_FALSE(editor.dirty());
    const std::optional<QString> next = c.leaving == Leaving::emptyFolderChosen ? std::nullopt : std::optional(y);
    EXPECT_EQ(editor.representedNoteIdentifier(), next);
    if (next) {
      EXPECT_EQ(list->selectedNoteIdentifiers(), QStringList{y});
    }
    EXPECT_FALSE(editor.saveNoticeShown());

    hold.release();  // for an editor that did not wait: nothing else lets the write go then
    waitForImportEnd(sheet);
    EXPECT_EQ(store_->noteCountInFolder("Folder-I"), before + kFiles);
    EXPECT_EQ(storedTextOf(x), typed);
    EXPECT_FALSE(editor.saveNoticeShown());
    EXPECT_TRUE(runner_->shownAlerts().empty());
  }
}

}  // namespace
}  // namespace brimwald
