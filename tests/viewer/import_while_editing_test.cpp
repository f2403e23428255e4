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
      const QString path = files_.filePath(QStringLiteral("import %1.txt").arg(i));
      QFile file(path);
      EXPECT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(QStringLiteral("Imported %1\nbody").arg(i).toUtf8());
      paths << path;
    }
    return paths;
  }

  QTemporaryDir files_;
  std::unique_ptr<WindowController> viewer_;
  QPointer<NoteWindow> noteWindow_;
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
    const QStringList paths = writeFiles(kFiles);

    WriteHold hold;
    runner_->answerOpenPanel(paths);
    viewer_->importAction();
    QPointer<ProgressViewController> sheet =
        viewer_->findChild<ProgressViewController*>(QStringLiteral("progressSheet"));
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] {
      queue_->runPending();
      return hold.held();
    }, 60000));

    // The import's write holds the store. The note window takes typing and its autosave.
    int turns = 0;
    QTimer turn;
    turn.setInterval(0);
    QObject::connect(&turn, &QTimer::timeout, [&] { ++turns; });
    turn.start();
    NoteViewController* editor = noteWindow_->editor();
    QApplication::setActiveWindow(noteWindow_);
    editor->makeContentTextViewFirstResponder();
    ASSERT_NE(noteWindow_->focusWidget(), nullptr);
    const QString typed = QStringLiteral("Typed while importing %1").arg(round);
    QTest::keyClicks(noteWindow_->focusWidget(), typed);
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
    ASSERT_TRUE(editor->representedNoteIdentifier().has_value());
    const auto content = store_->contentDataForNote(*editor->representedNoteIdentifier());
    ASSERT_TRUE(content.has_value());
    const std::optional<AttributedString> stored = attributedStringFromRtfdData(content->data);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->string(), typed);
    ASSERT_TRUE(QTest::qWaitFor([&] {
      queue_->advance(kProgressSheetLingerMs);
      return sheet.isNull() && !engine_->isPaused();
    }, 60000));
    EXPECT_EQ(store_->noteCountInFolder("Folder-I"), before + kFiles);
    EXPECT_TRUE(runner_->shownAlerts().empty());
    // The next note of the window starts empty.
    editor->clearRepresentedNote(true);
  }
}

}  // namespace
}  // namespace brimwald
