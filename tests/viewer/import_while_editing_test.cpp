// An import writes its notes on a worker while a note window keeps taking typing: the note's
// save gives way to the import's write instead of freezing the windows, stays in the editor
// without any alert, and is written as soon as the import has ended. The worker opens the
// store with the open store's key, also when the keychain holds no password.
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
#include "richtext/Rtfd.h"
#include "kit/ProgressViewController.h"
#include "viewer/NoteImportExport.h"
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
    viewer_ = std::make_unique<WindowController>(*store_, nullptr,
                                                 ViewerPanes{nullptr, std::make_unique<test::FakeEditorPane>()});
    viewer_->resize(1000, 600);
    viewer_->show();
    viewer_->setSyncEngine(engine_.get());
    viewer_->selectFolderWithIdentifier("Folder-I");
    noteWindow_ = new NoteWindow(*store_, clock_);
    noteWindow_->show();
  }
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
  void type(const QString& text) {
    QApplication::setActiveWindow(noteWindow_);
    noteWindow_->editor()->makeContentTextViewFirstResponder();
    ASSERT_NE(noteWindow_->focusWidget(), nullptr);
    QTest::keyClicks(noteWindow_->focusWidget(), text);
  }
  // The stored text of the note the window shows.
  std::optional<QString> storedText() {
    const std::optional<QString> note = noteWindow_->editor()->representedNoteIdentifier();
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

}  // namespace
}  // namespace brimwald
