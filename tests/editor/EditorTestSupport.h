/*
 * Swaps the process-wide main queue, user defaults, modal runner and cloud sync requester for
 * controlled ones while a test runs, then builds a store and editors on top of them. Nothing
 * posted to the manual queue runs until a test pumps it or advances its clock, so the order of
 * events is in the test's hands. Tests make editors through the fixture, type into them, and read
 * the store back to see what a save wrote. Teardown goes in the opposite direction, since editors
 * refer to the store and the defaults.
 */
#pragma once
// Shared pieces of the editor tests: a real store in a temporary folder, the manual main
// queue and its clock, user defaults in a temporary file, scripted alerts, and editors made
// on them.

#include <gtest/gtest.h>

#include <QDir>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTest>

#include "editor/NoteViewController.h"
#include "foundation/MainQueue.h"
#include "foundation/ReferenceDate.h"
#include "foundation/ManualMainQueue.h"
#include "kit/ModalRunner.h"
#include "kit/UserDefaults.h"
#include "richtext/Rtfd.h"
#include "store/CloudSyncRequest.h"
#include "store/Identifiers.h"
#include "store/SaveRequest.h"
#include "store/StoreTestSupport.h"

namespace brimwald::test {

inline void PrintTo(const AttributedString& text, std::ostream* os) { *os << text.debugDescription().toStdString(); }

// The editor receives this as a plain pointer and the fixture does not own it, so the test keeps
// it alive while the editor may call it.
class RecordingDelegate final : public NoteViewControllerDelegate {
 public:
  explicit RecordingDelegate(bool inNoteWindow = false) : inNoteWindow(inNoteWindow) {}
  void noteViewControllerDidDeleteNote(NoteViewController*) override { ++deletions; }
  bool noteViewControllerIsInNoteWindow() const override { return inNoteWindow; }
  bool inNoteWindow;
  int deletions = 0;
};

class EditorFixture : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    queue_ = std::make_shared<ManualMainQueue>(std::make_shared<ManualClock>(qint64(1'800'000'000'000)));
    // setInstance hands back the queue it replaces; TearDown needs it to restore the process for
    // the next test.
    previousQueue_ = MainQueue::setInstance(queue_);
    defaults_ = std::make_shared<UserDefaults>(dir_.path() + "/Brimwald.conf");
    defaults_->registerDefaults({{"ShowNoteDeletionConfirmation", true},
                                 {"UnboldFirstLineOfText", false},
                                 {"EntryFontSizeConstant", 5}});
    previousDefaults_ = UserDefaults::setStandard(defaults_);
    // Whatever the runner reports becomes a non-fatal test failure, so the test runs on to its
    // other checks.
    alerts_ = std::make_shared<ScriptedModalRunner>([](const QString& m) { ADD_FAILURE() << m.toStdString(); });
    previousRunner_ = ModalRunner::setCurrent(alerts_);
    setCloudSyncRequester([](CloudSyncPurpose) {});
    store_ = createdStore(QStringLiteral("correct horse"), withWelcomeNotes());
    // A fatal failure here skips the test body, but GoogleTest still calls TearDown, which
    // therefore has to cope with a null store_.
    ASSERT_TRUE(store_ && store_->isOpen());
  }
  void TearDown() override {
    // Editors go first: they hold a reference to the store and a raw pointer to the defaults, and
    // one with unsaved changes saves as it is destroyed.
    editors_.clear();
    store_.reset();
    setCloudSyncRequester(nullptr);
    ModalRunner::setCurrent(previousRunner_);
    alerts_.reset();
    UserDefaults::setStandard(previousDefaults_);
    MainQueue::setInstance(previousQueue_);
    StoreFixture::TearDown();
  }
  // SetUp asks this, so a derived fixture that overrides it gets its answer used.
  virtual bool withWelcomeNotes() const { return false; }

  // The fixture's defaults replace any set in services. The returned reference stays valid when
  // more editors are made, because the vector moves only the owning pointers.
  NoteViewController& makeEditor(RecordingDelegate* delegate = nullptr, NoteEditorServices services = {}) {
    services.defaults = defaults_.get();
    auto editor = std::make_unique<NoteViewController>(*store_, queue_->clock(), std::move(services));
    editor->resize(700, 500);
    if (delegate) editor->setDelegate(delegate);
    editors_.push_back(std::move(editor));
    return *editors_.back();
  }

  // A stored note with this text; its identifier.
  QString storeNote(const AttributedString& text, const QString& folder = HardcodedFolderIdentifiers::unfiled,
                    std::shared_ptr<Paperclips> paperclips = nullptr) {
    // Writes straight to the store without an editor. A failed save is reported, but the
    // identifier is still returned.
    const QString id = newIdentifier(IdentifierPrefixes::note);
    Note note(id, text.string().left(20), 700'000'000, 700'000'100, QStringLiteral("UTC"), folder, text.string(), false,
              0, 0);
    auto package = std::make_shared<NotePackage>(note, std::nullopt, rtfdData(text),
                                                 paperclips ? paperclips : std::make_shared<Paperclips>(),
                                                 std::make_shared<TagAssignmentLog>());
    SaveRequest request({SaveTransaction(SaveTransactionType::addNotePackage, package)});
    EXPECT_TRUE(store_->saveRequest(request));
    return id;
  }
  // The stored body of a note.
  std::optional<AttributedString> storedText(const QString& note) {
    auto content = store_->contentDataForNote(note);
    if (!content) return std::nullopt;
    return attributedStringFromRtfdData(content->data);
  }
  std::optional<QByteArray> storedBytes(const QString& note) {
    auto content = store_->contentDataForNote(note);
    if (!content) return std::nullopt;
    return content->data;
  }

  static Attributes plain(double size = 14) {
    Attributes a;
    a.font = Font{QStringLiteral("Helvetica"), {}, 400, false, size};
    return a;
  }

  // Types the text key by key ("\n" as the Return key).
  static void type(NoteViewController& editor, const QString& text) {
    // "a\n\nb" splits into "a", "" and "b", which types a, Return, Return, b.
    const QStringList lines = text.split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
      if (i > 0) QTest::keyClick(editor.contentTextView(), Qt::Key_Return);
      if (!lines[i].isEmpty()) QTest::keyClicks(editor.contentTextView(), lines[i]);
    }
  }
  // Lets the thumbnail reads of the editors' notes (on worker threads) end and hands over what
  // they read.
  void finishThumbnailReads() {
    // The workers must end before the queue is pumped; otherwise a late result would stay queued.
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(120'000));
    queue_->runPending();
  }
  // Moves the virtual clock (and runs the timers due) by seconds.
  void advance(double seconds) { queue_->advance(qint64(seconds * 1000)); }
  double nowSeconds() const { return secondsSinceReferenceDate(queue_->clock()->now()); }

  std::shared_ptr<ManualMainQueue> queue_;
  std::shared_ptr<MainQueue> previousQueue_;
  std::shared_ptr<UserDefaults> defaults_;
  std::shared_ptr<UserDefaults> previousDefaults_;
  std::shared_ptr<ScriptedModalRunner> alerts_;
  std::shared_ptr<ModalRunner> previousRunner_;
  std::unique_ptr<NoteManager> store_;
  // Declared after store_, so that even without TearDown the editors are destroyed before it.
  std::vector<std::unique_ptr<NoteViewController>> editors_;
};

// Saves a picture of the widget when BRIMWALD_SCREENSHOTS names a folder.
inline void saveScreenshot(QWidget& widget, const QString& name) {
  const QString folder = qEnvironmentVariable("BRIMWALD_SCREENSHOTS");
  if (folder.isEmpty()) return;
  QDir().mkpath(folder);
  widget.grab().save(folder + "/" + name + ".png");
}

}  // namespace brimwald::test
