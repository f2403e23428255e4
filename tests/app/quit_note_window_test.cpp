// Quitting with a note window open: a note whose edits cannot be saved holds the quit until the
// user answers Retry, Quit Anyway or Cancel; a note without edits quits without a question.
// With several note windows the first Cancel stops the quit and every window keeps its edits,
// also one that chose Quit Anyway before; a window that goes away while another one asks is
// skipped.
#include "AppTestSupport.h"

#include "store/Identifiers.h"

#include <QPointer>

#include <utility>

namespace brimwald::test {
namespace {

const QString kWelcome = QString::fromLatin1(HardcodedNoteIdentifiers::welcome);
const QString kEdit = QStringLiteral("Unsaved words. ");

// The scripted presenter, with a hook that runs once an alert is answered (the user mends the
// store while the question is up).
class HookedModalRunner final : public ModalRunner {
 public:
  HookedModalRunner(std::shared_ptr<ScriptedModalRunner> inner, std::function<void(int)> afterAlert)
      : inner_(std::move(inner)), afterAlert_(std::move(afterAlert)) {}

  int run(QDialog& dialog) override { return inner_->run(dialog); }
  int runAlert(const Alert& alert) override {
    const int response = inner_->runAlert(alert);
    afterAlert_(response);
    return response;
  }
  void beginSheet(const Alert& alert, QWidget* window, std::function<void(int)> completion) override {
    inner_->beginSheet(alert, window, std::move(completion));
  }
  void beginSheet(QDialog& dialog, QWidget* window, std::function<void(int)> completion) override {
    inner_->beginSheet(dialog, window, std::move(completion));
  }
  QStringList runOpenPanel(const OpenPanelRequest& request, QWidget* parent) override {
    return inner_->runOpenPanel(request, parent);
  }
  std::optional<QString> runSavePanel(const SavePanelRequest& request, QWidget* parent) override {
    return inner_->runSavePanel(request, parent);
  }
  void beginOpenPanelSheet(const OpenPanelRequest& request, QWidget* window,
                           std::function<void(const QStringList&)> completion) override {
    inner_->beginOpenPanelSheet(request, window, std::move(completion));
  }
  void beginSavePanelSheet(const SavePanelRequest& request, QWidget* window,
                           std::function<void(const std::optional<QString>&)> completion) override {
    inner_->beginSavePanelSheet(request, window, std::move(completion));
  }

 private:
  std::shared_ptr<ScriptedModalRunner> inner_;
  std::function<void(int)> afterAlert_;
};

class QuitNoteWindowTest : public AppFixture {
 protected:
  void TearDown() override {
    allowSaves();
    AppFixture::TearDown();
  }

  // A first launch with the welcome note open in a note window.
  NoteWindow* launchWithNoteWindow() {
    modal_->answerDialog(setUpWith(QString::fromLatin1(kPassword)));
    launch();
    EXPECT_TRUE(waitForIdle());
    app_->openWindowForNoteWithIdentifier(kWelcome);
    EXPECT_EQ(app_->noteWindowControllers().size(), 1u);
    if (app_->noteWindowControllers().empty()) return nullptr;
    return dynamic_cast<NoteWindow*>(app_->noteWindowControllers().front());
  }
  // A store whose blob password is gone refuses every save.
  void failSaves() {
    blobPassword_ = NoteManager::cachedBlobPassword(store_->databaseBundleURL());
    ASSERT_FALSE(blobPassword_.isEmpty());
    NoteManager::setCachedBlobPassword(QString());
  }
  void allowSaves() {
    if (!blobPassword_.isEmpty() && store_) NoteManager::setCachedBlobPassword(store_->databaseBundleURL(), blobPassword_);
    blobPassword_.clear();
  }
  QString storedText(const QString& noteIdentifier) {
    const auto note = store_->noteWithIdentifier(noteIdentifier);
    return note ? note->searchable : QStringLiteral("<missing>");
  }

  QString blobPassword_;
};

TEST_F(QuitNoteWindowTest, AFailedSaveHoldsTheQuitUntilTheUserAnswers) {
  const struct {
    const char* name;
    bool edited;
    std::vector<int> answers;  // Retry, Quit Anyway or Cancel, in order
    size_t mendAfterAnswer;    // the store takes saves again after this answer (0: never asked)
    bool quits;
    bool editsStored;  // once the quit is over (or refused and the note saved by hand)
  } cases[] = {
      {"cancel refuses the quit and keeps the edits", true, {kAlertThirdButtonReturn}, 1, false, true},
      {"retry that fails again asks again", true, {kAlertFirstButtonReturn, kAlertThirdButtonReturn}, 2, false, true},
      {"quit anyway quits without writing them", true, {kAlertSecondButtonReturn}, 1, true, false},
      {"retry once mended saves and quits", true, {kAlertFirstButtonReturn}, 1, true, true},
      {"a note without edits quits without asking", false, {}, 0, true, false},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) {
      TearDown();
      SetUp();
    }
    first = false;
    NoteWindow* window = launchWithNoteWindow();
    ASSERT_NE(window, nullptr);
    const QPointer<NoteWindow> guard(window);
    NoteViewController* editor = window->editor();
    ASSERT_NE(editor, nullptr);
    const QString original = storedText(kWelcome);
    ASSERT_FALSE(original.startsWith(kEdit));
    if (c.edited) {
      QTextCursor cursor(editor->contentTextView()->document());
      cursor.insertText(kEdit);
      ASSERT_TRUE(editor->dirty());
    }

    size_t answered = 0;
    const ModalRunner::Scope hooked(std::make_shared<HookedModalRunner>(modal_, [&](int) {
      if (++answered == c.mendAfterAnswer) allowSaves();
    }));
    for (int answer : c.answers) modal_->answerAlert(answer, false, QStringLiteral("could not be saved"));
    failSaves();
    if (c.mendAfterAnswer == 0) {
      // Nothing to save: nothing may be written or asked even while the store refuses.
      EXPECT_EQ(app_->requestQuit(), c.quits);
      allowSaves();
    } else {
      EXPECT_EQ(app_->requestQuit(), c.quits);
    }
    EXPECT_EQ(modal_->shownAlerts().size(), c.answers.size());
    for (const Alert& alert : modal_->shownAlerts()) {
      EXPECT_EQ(alert.buttons, (QStringList{QStringLiteral("Retry"), QStringLiteral("Quit Anyway"), QStringLiteral("Cancel")}));
    }
    EXPECT_EQ(modal_->pendingAnswers(), 0);
    EXPECT_EQ(exits_, c.quits ? 1 : 0);
    EXPECT_EQ(app_->isTerminating(), c.quits);

    if (!c.quits) {
      // Refused: the window and its edits stay, nothing written yet.
      QCoreApplication::processEvents();
      ASSERT_FALSE(guard.isNull());
      EXPECT_TRUE(window->isVisible());
      ASSERT_EQ(app_->noteWindowControllers().size(), 1u);
      EXPECT_EQ(dynamic_cast<NoteWindow*>(app_->noteWindowControllers().front()), window);
      EXPECT_TRUE(editor->dirty());
      EXPECT_TRUE(editor->contentTextView()->toPlainText().startsWith(kEdit));
      EXPECT_EQ(storedText(kWelcome), original);
      // The user saves, and the next quit goes through without a question.
      window->saveNote();
      EXPECT_FALSE(editor->dirty());
      EXPECT_TRUE(app_->requestQuit());
      EXPECT_EQ(exits_, 1);
      EXPECT_EQ(modal_->shownAlerts().size(), c.answers.size());
    }
    EXPECT_EQ(storedText(kWelcome).startsWith(kEdit), c.editsStored);
    if (!c.editsStored) {
      EXPECT_EQ(storedText(kWelcome), original);
    }
  }
}

// Several note windows: the quit asks each in turn and stops at the first Cancel.
TEST_F(QuitNoteWindowTest, SeveralNoteWindowsAnswerInTurn) {
  const QString benefits = QString::fromLatin1(HardcodedNoteIdentifiers::welcomeBenefits);
  modal_->answerDialog(setUpWith(QString::fromLatin1(kPassword)));
  launch();
  ASSERT_TRUE(waitForIdle());
  app_->openWindowForNoteWithIdentifier(kWelcome);
  app_->openWindowForNoteWithIdentifier(benefits);
  ASSERT_EQ(app_->noteWindowControllers().size(), 2u);
  const QPointer<NoteWindow> first(dynamic_cast<NoteWindow*>(app_->noteWindowControllers().at(0)));
  const QPointer<NoteWindow> second(dynamic_cast<NoteWindow*>(app_->noteWindowControllers().at(1)));
  ASSERT_TRUE(first && second);
  const QString firstOriginal = storedText(kWelcome);
  for (NoteWindow* window : {first.data(), second.data()}) {
    QTextCursor cursor(window->editor()->contentTextView()->document());
    cursor.insertText(kEdit);
  }

  // The first window would quit anyway, the second cancels: the quit is refused, and nothing
  // is dropped, in either window.
  std::function<void()> whileAsking;
  const ModalRunner::Scope hooked(std::make_shared<HookedModalRunner>(modal_, [&](int) {
    if (whileAsking) std::exchange(whileAsking, nullptr)();
  }));
  modal_->answerAlert(kAlertSecondButtonReturn);
  modal_->answerAlert(kAlertThirdButtonReturn);
  failSaves();
  EXPECT_FALSE(app_->requestQuit());
  EXPECT_EQ(exits_, 0);
  EXPECT_EQ(modal_->shownAlerts().size(), 2u);
  ASSERT_FALSE(first.isNull());
  ASSERT_FALSE(second.isNull());
  for (NoteWindow* window : {first.data(), second.data()}) {
    EXPECT_TRUE(window->editor()->dirty());
    EXPECT_TRUE(window->editor()->contentTextView()->toPlainText().startsWith(kEdit));
  }
  allowSaves();
  EXPECT_EQ(storedText(kWelcome), firstOriginal);
  first->saveNote();
  EXPECT_TRUE(storedText(kWelcome).startsWith(kEdit));
  first->close();
  EXPECT_TRUE(QTest::qWaitFor([&] { return first.isNull(); }, 2000));
  EXPECT_EQ(app_->noteWindowControllers().size(), 1u);

  // A window that goes away while another one's question is up (its note deleted elsewhere)
  // is skipped; the quit goes on.
  app_->openWindowForNoteWithIdentifier(kWelcome);
  ASSERT_EQ(app_->noteWindowControllers().size(), 2u);
  const QPointer<NoteWindow> third(dynamic_cast<NoteWindow*>(app_->noteWindowControllers().at(1)));
  ASSERT_TRUE(third);
  for (NoteWindow* window : {second.data(), third.data()}) {
    QTextCursor cursor(window->editor()->contentTextView()->document());
    cursor.insertText(kEdit);
    ASSERT_TRUE(window->editor()->dirty());
  }
  whileAsking = [&] {
    allowSaves();
    third->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  };
  modal_->answerAlert(kAlertFirstButtonReturn);
  failSaves();
  EXPECT_TRUE(app_->requestQuit());
  allowSaves();
  EXPECT_EQ(exits_, 1);
  EXPECT_EQ(modal_->shownAlerts().size(), 3u);
  EXPECT_TRUE(third.isNull());
  EXPECT_TRUE(storedText(benefits).startsWith(kEdit + kEdit));
  EXPECT_TRUE(storedText(kWelcome).startsWith(kEdit));
}

}  // namespace
}  // namespace brimwald::test
