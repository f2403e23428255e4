// The note window: placement and cascading, the edited mark and the Save command, saving when
// the window steps back or closes, the privacy shield, a note opening at its top, closing after
// a deletion, and the question after a save that failed on close.
#include "AttachmentTestSupport.h"

#include "editor/NoteWindow.h"
#include "kit/FlexibleBackgroundView.h"
#include "kit/WindowHelpers.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>

namespace brimwald::test {
namespace {

// Drives real note windows against the fixture's store, clock and alerts, and judges them by
// window state and by the text read back from the store. Windows are made on the heap and tracked
// by guarded pointers, because a closed window deletes itself later from the event loop; what is
// left is deleted before the store goes. Refused saves are staged by emptying the cached blob
// password, which also blocks reading, so a test restores it before it looks at a stored body. The
// placement tests need no window and call the static geometry functions with fixed numbers.
class NoteWindowTest : public EditorFixture {
 protected:
  void SetUp() override {
    EditorFixture::SetUp();
    // The cascade point and the first-window flag are static, shared by all note windows; left
    // over from an earlier test they would shift the positions expected here.
    NoteWindow::resetPlacement();
  }
  void TearDown() override {
    // A window that closed itself has left a null pointer here, and deleting null does nothing.
    // The others must go before the base class tears down the store and clock they were given.
    for (const QPointer<NoteWindow>& window : windows_) delete window.data();
    windows_.clear();
    // A failed assertion can leave a test while saves are still refused, so the password is put
    // back here in any case.
    allowSaves();
    EditorFixture::TearDown();
  }

  NoteWindow& makeWindow() {
    NoteEditorServices services;
    services.defaults = defaults_.get();
    // Asked anew at each call, so a test can flip the flag after the window is made. It captures
    // the fixture, which therefore has to outlive the window.
    services.privacyShieldsShowing = [this] { return shieldsShowing_; };
    auto* window = new NoteWindow(*store_, queue_->clock(), services);
    windows_.push_back(window);
    return *window;
  }
  NoteWindow& windowForNote(const QString& note) {
    NoteWindow& window = makeWindow();
    EXPECT_TRUE(window.specifyRepresentedNoteIdentifier(note));
    window.show();
    return window;
  }
  // The window must exist on entry. The guarded pointer turns null once the window is deleted,
  // which takes a turn of the event loop; a window that refuses to close makes this return false
  // after two seconds.
  static bool closes(QPointer<NoteWindow> window) {
    window->close();
    return QTest::qWaitFor([&] { return window.isNull(); }, 2000);
  }
  bool saveEnabled(NoteWindow& window) {
    CommandState state;
    window.validateCommand(QStringLiteral("saveNoteAction"), state);
    return state.enabled;
  }
  QString stored(const QString& note) {
    // An unreadable body becomes a placeholder, so the comparison fails with a readable message
    // instead of dereferencing an empty optional.
    const auto text = storedText(note);
    return text ? text->string() : QStringLiteral("<unreadable>");
  }
  // A store whose blob password is gone refuses every save (and every read of a body).
  void failSaves() {
    // Remembered only once: a second call with no restore between would otherwise overwrite the
    // password with the emptied one.
    if (blobPassword_.isEmpty()) blobPassword_ = NoteManager::cachedBlobPassword(store_->databaseBundleURL());
    NoteManager::setCachedBlobPassword(QString());
  }
  void allowSaves() {
    // Does nothing unless failSaves ran before, so it can be called at any time and more than
    // once.
    if (!blobPassword_.isEmpty()) NoteManager::setCachedBlobPassword(store_->databaseBundleURL(), blobPassword_);
  }

  bool shieldsShowing_ = false;
  // Empty until the first failSaves; that emptiness is also how allowSaves knows there is nothing
  // to restore.
  QString blobPassword_;
  std::vector<QPointer<NoteWindow>> windows_;
};

TEST(NoteWindowSizeTest, DefaultSizeIsThirtyPercentOfTheAvailableAreaAtLeast500By300) {
  const struct {
    QSizeF available;
    QSizeF expected;
  } cases[] = {
      {{800, 600}, {500, 300}},
      {{1920, 1050}, {576, 315}},
      {{1000, 2000}, {500, 600}},
      {{3000, 500}, {900, 300}},
  };
  // Width and height are bounded separately: for 1000 by 2000, 30 percent gives 300 by 600, and
  // only the width is raised, to 500.
  for (const auto& c : cases) {
    EXPECT_EQ(defaultNoteWindowSize(c.available), c.expected) << c.available.width() << "x" << c.available.height();
  }
}

TEST(NoteWindowPlacementTest, FirstAtTheTopOfTheAreaThenCascadedFromTheSharedPoint) {
  const QRect area(0, 30, 1920, 1050);
  const QSize size(576, 315);
  // The first window ignores its own origin (300, 400) and takes the corner of the available area,
  // which starts at y 30.
  const NoteWindow::Placement first = NoteWindow::placement(true, QPoint(300, 400), QPoint(0, 0), area, size);
  EXPECT_EQ(first.frame, QRect(QPoint(0, 30), size));
  EXPECT_EQ(first.nextCascadePoint, QPoint(NoteWindow::kCascadeOffset, 30 + NoteWindow::kCascadeOffset));
  const NoteWindow::Placement second = NoteWindow::placement(false, QPoint(0, 0), first.nextCascadePoint, area, size);
  EXPECT_EQ(second.frame, QRect(first.nextCascadePoint, size));
  // A later window keeps its own origin when there is nothing to cascade from.
  EXPECT_EQ(NoteWindow::placement(false, QPoint(40, 50), QPoint(0, 0), area, size).frame.topLeft(), QPoint(40, 50));
  // A cascade that would leave the area starts again at its top-left.
  const NoteWindow::Placement far = NoteWindow::placement(false, QPoint(0, 0), QPoint(1500, 900), area, size);
  // From (1500, 900) the window would reach x 2076 and y 1215, past the area's edges at 1920 and
  // 1080.
  EXPECT_EQ(far.frame.topLeft(), QPoint(0, 30));
}

TEST(NoteWindowPlacementTest, ANewNotesWindowSitsOverTheViewerItCameFrom) {
  const QRect area(0, 0, 1024, 640);
  const QSize size(500, 310);
  struct Case {
    QRect viewer;
    QRect expected;
  };
  // The expected sizes fit 55 percent of the viewer's width and 70 percent of its height, no less
  // than the default, centred and then moved inside the area. In the last case 495 by 420 becomes
  // 500 by 420, centred at (1000, 490), and is pushed back to (524, 220).
  const std::vector<Case> cases = {
      // Over the middle of the viewer, large enough to write in beside it.
      {QRect(0, 0, 1024, 640), QRect(230, 96, 563, 448)},
      // A small viewer: no smaller than the default size.
      {QRect(100, 100, 600, 400), QRect(150, 145, 500, 310)},
      // A viewer near the edge: the window stays inside the area.
      {QRect(800, 400, 900, 600), QRect(524, 220, 500, 420)},
  };
  for (const Case& c : cases) {
    const QRect frame = NoteWindow::frameOverWindow(c.viewer, area, size);
    EXPECT_EQ(frame, c.expected) << c.viewer.x() << "," << c.viewer.y();
    EXPECT_TRUE(area.contains(frame));
    EXPECT_GE(frame.width(), size.width());
    EXPECT_GE(frame.height(), size.height());
  }
}

TEST_F(NoteWindowTest, TheFirstWindowSitsAtTheTopAndTheSecondCascadesWithTheDefaultSize) {
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  const QSize size = defaultNoteWindowSize().toSize();
  NoteWindow& first = windowForNote(storeNote(AttributedString(QStringLiteral("One"), plain())));
  EXPECT_EQ(first.pos(), QPoint(0, available.top()));
  EXPECT_EQ(first.size(), size);
  EXPECT_FALSE(NoteWindow::firstNoteWindowToCome());

  // The second window must take the default size, not the one the first has been given.
  first.resize(size.width() + 120, size.height() + 80);  // the user makes it larger
  NoteWindow& second = windowForNote(storeNote(AttributedString(QStringLiteral("Two"), plain())));
  EXPECT_EQ(second.size(), size);
  EXPECT_EQ(second.pos(), QPoint(NoteWindow::kCascadeOffset, available.top() + NoteWindow::kCascadeOffset));
  // Never shown: the position is already set when the window is constructed.
  NoteWindow& third = makeWindow();
  EXPECT_EQ(third.pos(), second.pos() + QPoint(NoteWindow::kCascadeOffset, NoteWindow::kCascadeOffset));
  saveScreenshot(second, QStringLiteral("note-window"));
}

TEST_F(NoteWindowTest, TheEditedMarkFollowsTheEditorAndSaveIsEnabledOnlyWithIt) {
  const QString note = storeNote(AttributedString(QStringLiteral("Body"), plain()));
  NoteWindow& window = windowForNote(note);
  EXPECT_FALSE(window.isWindowModified());
  EXPECT_FALSE(saveEnabled(window));
  // Qt draws the modified mark where the title holds this placeholder; without it the modified
  // state would have no place to show.
  EXPECT_TRUE(window.windowTitle().contains(QLatin1String("[*]")));

  window.editor()->contentTextView()->moveCursor(QTextCursor::End);
  type(*window.editor(), QStringLiteral(" more"));
  EXPECT_TRUE(window.isWindowModified());
  EXPECT_TRUE(saveEnabled(window));

  advance(20);  // the autosave
  EXPECT_FALSE(window.isWindowModified());
  EXPECT_FALSE(saveEnabled(window));
  EXPECT_EQ(stored(note), QStringLiteral("Body more"));

  // The Save command itself.
  type(*window.editor(), QStringLiteral("!"));
  ASSERT_TRUE(saveEnabled(window));
  window.performCommand(QStringLiteral("saveNoteAction"), {});
  EXPECT_FALSE(window.isWindowModified());
  // The caret was not moved again, so this also shows that the autosave left it behind the typed
  // text.
  EXPECT_EQ(stored(note), QStringLiteral("Body more!"));
}

TEST_F(NoteWindowTest, SteppingBackMinimisingAndClosingSaveADirtyNote) {
  const struct {
    const char* name;
    std::function<void(NoteWindow&)> act;
  } cases[] = {
      {"deactivated",
       [](NoteWindow& w) {
         // Sent straight to the window, so the case does not depend on the window system really
         // moving the activation.
         QEvent deactivate(QEvent::WindowDeactivate);
         QApplication::sendEvent(&w, &deactivate);
       }},
      {"minimised", [](NoteWindow& w) { w.setWindowState(Qt::WindowMinimized); }},
      {"closed", [](NoteWindow& w) { w.close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString note = storeNote(AttributedString(QStringLiteral("Start"), plain()));
    NoteWindow& window = windowForNote(note);
    window.editor()->contentTextView()->moveCursor(QTextCursor::End);
    type(*window.editor(), QStringLiteral(" edited"));
    ASSERT_TRUE(window.editor()->dirty());
    c.act(window);
    // Read with no turn of the event loop in between: the save has to happen inside the handler
    // itself. The window is not touched again, as closing may have scheduled its deletion.
    EXPECT_EQ(stored(note), QStringLiteral("Start edited"));
  }
}

TEST_F(NoteWindowTest, TheShieldCoversTheWindowTakesTheFocusAndKeepsItOpen) {
  const QString note = storeNote(AttributedString(QStringLiteral("Secret words"), plain()));
  QPointer<NoteWindow> window = &windowForNote(note);
  QApplication::setActiveWindow(window);
  window->editor()->makeContentTextViewFirstResponder();

  // Two separate things: the flag is what the window hears when it asks whether shields show, the
  // call lays the view over this window. Both are undone before the final close.
  shieldsShowing_ = true;
  window->showPrivacyShield();
  FlexibleBackgroundView* shield = window->privacyShieldView();
  ASSERT_NE(shield, nullptr);
  EXPECT_EQ(shield->solidColor(), QColor(Qt::white));
  EXPECT_EQ(shield->geometry(), window->centralWidget()->rect());
  EXPECT_TRUE(shield->isVisible());
  // A widget has the real focus only in an active window; the window's own focus widget answers
  // even where the platform did not activate it.
  EXPECT_TRUE(shield->hasFocus() || window->focusWidget() == shield);
  // Typing no longer reaches the note.
  QTest::keyClicks(window->focusWidget(), QStringLiteral("xyz"));
  EXPECT_EQ(window->editor()->contentTextView()->toPlainText(), QStringLiteral("Secret words"));
  // Nothing of the note shows.
  const QImage picture = window->centralWidget()->grab().toImage();
  EXPECT_EQ(picture.pixelColor(picture.width() / 2, picture.height() / 2), QColor(Qt::white));
  saveScreenshot(*window, QStringLiteral("note-window-shielded"));

  window->resize(window->width() + 50, window->height() + 40);
  // The shield has to grow with the window, or a strip of the note would show along the new edges.
  EXPECT_EQ(shield->geometry(), window->centralWidget()->rect());
  // The info command is off behind the shields.
  CommandState info;
  window->validateCommand(QStringLiteral("noteInfoAction"), info);
  EXPECT_FALSE(info.enabled);

  window->close();
  QCoreApplication::processEvents();
  ASSERT_FALSE(window.isNull());
  // Checked besides the pointer, since a window that was merely hidden would still exist.
  EXPECT_TRUE(window->isVisible());

  shieldsShowing_ = false;
  window->hidePrivacyShield();
  EXPECT_EQ(window->privacyShieldView(), nullptr);
  EXPECT_TRUE(closes(window));
}

TEST_F(NoteWindowTest, TheBodyTextHasTheKeyboardWhenTheWindowFirstShows) {
  const QString note = storeNote(AttributedString(QStringLiteral("Words"), plain()));
  NoteWindow& window = windowForNote(note);
  // Asks the window for its focus widget, which holds whether or not the window is active.
  EXPECT_EQ(window.focusWidget(), window.editor()->contentTextView());
  // A new note too.
  NoteWindow& fresh = makeWindow();
  fresh.show();
  EXPECT_EQ(fresh.focusWidget(), fresh.editor()->contentTextView());
}

// The window is small: the note still opens at the top, its attachments in full view.
TEST_F(NoteWindowTest, ANoteOpensAtTheTopOfItsAttachments) {
  const QByteArray png = pngBytes(Qt::darkCyan, {200, 150});
  const auto onePicture = [&] {
    // A new list and a new attachment identifier at each call, so the two notes share neither.
    auto clips = std::make_shared<Paperclips>();
    clips->append(Paperclip(newIdentifier(IdentifierPrefixes::attachment), "a.png", "public.png", png, png, png,
                            PaperclipStatus::new_));
    return clips;
  };
  const QString note =
      storeNote(AttributedString(QStringLiteral("Title\nA body long enough for a line or two."), plain()),
                HardcodedFolderIdentifiers::unfiled, onePicture());
  NoteWindow& window = windowForNote(note);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  NoteViewController& editor = *window.editor();
  QScrollBar* scroll = editor.contentTextView()->verticalScrollBar();
  ASSERT_NE(editor.attachmentStrip()->collectionView(), nullptr);
  EXPECT_EQ(scroll->value(), 0);
  EXPECT_EQ(editor.attachmentStrip()->collectionView()->y(), 0);
  saveScreenshot(window, QStringLiteral("note-window-with-attachment"));
  // Another note shown in the same window, scrolled down before.
  const QString other = storeNote(AttributedString(QStringLiteral("Other\nbody"), plain()),
                                  HardcodedFolderIdentifiers::unfiled, onePicture());
  scroll->setValue(scroll->maximum());
  // Without a real scroll offset here, the zero expected after the next load would prove nothing.
  ASSERT_GT(scroll->value(), 0);
  ASSERT_EQ(editor.specifyRepresentedNoteIdentifier(other), LoadOutcome::loaded);
  EXPECT_EQ(scroll->value(), 0);
}

TEST_F(NoteWindowTest, DeletingTheNoteClosesTheWindow) {
  // With the confirmation off, the deletion goes ahead without a question to answer.
  defaults_->set(QStringLiteral("ShowNoteDeletionConfirmation"), false);
  const QString note = storeNote(AttributedString(QStringLiteral("Short lived"), plain()));
  QPointer<NoteWindow> window = &windowForNote(note);
  window->editor()->deleteAction();
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 2000));
  // Deleting moves the note to the trash folder; its record stays in the store.
  EXPECT_EQ(store_->noteWithIdentifier(note)->folderIdentifier, QString::fromLatin1(HardcodedFolderIdentifiers::trash));
}

TEST_F(NoteWindowTest, ANewNoteNamesItsWindowOnItsFirstSave) {
  NoteWindow& window = makeWindow();
  // Attached before the first save, so that its signal is counted; the second save must not add
  // another.
  QSignalSpy named(&window, &NoteWindow::firstSaved);
  EXPECT_FALSE(window.representedNoteIdentifier().has_value());
  type(*window.editor(), QStringLiteral("Fresh"));
  window.saveNote();
  ASSERT_EQ(named.count(), 1);
  EXPECT_EQ(named.at(0).at(0).toString(), window.representedNoteIdentifier().value_or(QString()));
  type(*window.editor(), QStringLiteral(" again"));
  window.saveNote();
  EXPECT_EQ(named.count(), 1);
}

TEST_F(NoteWindowTest, AFailedSaveOnCloseKeepsTheWindowAndAsks) {
  const QString note = storeNote(AttributedString(QStringLiteral("Kept"), plain()));
  QPointer<NoteWindow> window = &windowForNote(note);
  window->editor()->contentTextView()->moveCursor(QTextCursor::End);
  type(*window->editor(), QStringLiteral(" precious"));
  // Refused only now, because loading the note's body above needs the password too.
  failSaves();

  // Cancel: the window and its edits stay.
  alerts_->answerAlert(kAlertThirdButtonReturn, false, QStringLiteral("could not be saved"));
  window->close();
  QCoreApplication::processEvents();
  ASSERT_FALSE(window.isNull());
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->editor()->dirty());
  ASSERT_EQ(alerts_->shownAlerts().size(), 1u);
  EXPECT_EQ(alerts_->shownAlerts().back().buttons,
            (QStringList{QStringLiteral("Retry"), QStringLiteral("Discard Changes"), QStringLiteral("Cancel")}));

  // Retry while the store still refuses asks again.
  alerts_->answerAlert(kAlertFirstButtonReturn);
  alerts_->answerAlert(kAlertThirdButtonReturn);
  window->close();
  // One alert from before plus two from this close: Retry fails and asks again, and Cancel answers
  // that.
  EXPECT_TRUE(QTest::qWaitFor([&] { return alerts_->shownAlerts().size() == 3u; }, 2000));
  QCoreApplication::processEvents();
  ASSERT_FALSE(window.isNull());
  // Reading the body needs the password, so it is restored just for this check and taken away
  // again.
  allowSaves();
  EXPECT_EQ(stored(note), QStringLiteral("Kept"));
  failSaves();

  // Retry once the store accepts again: saved and closed.
  alerts_->answerAlert(kAlertFirstButtonReturn);
  window->close();
  // The window outlives the call to close, and the answer is acted on later from the event loop.
  // That leaves room to let saves through before Retry runs.
  ASSERT_FALSE(window.isNull());
  allowSaves();
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 2000));
  EXPECT_EQ(stored(note), QStringLiteral("Kept precious"));
  EXPECT_EQ(alerts_->shownAlerts().size(), 4u);
}

TEST_F(NoteWindowTest, DiscardClosesWithoutStoring) {
  const QString note = storeNote(AttributedString(QStringLiteral("Original"), plain()));
  QPointer<NoteWindow> window = &windowForNote(note);
  window->editor()->contentTextView()->moveCursor(QTextCursor::End);
  type(*window->editor(), QStringLiteral(" lost"));
  failSaves();
  alerts_->answerAlert(kAlertSecondButtonReturn);
  // Opened briefly to confirm that the edit has not reached the store before the close.
  allowSaves();
  ASSERT_EQ(stored(note), QStringLiteral("Original"));
  failSaves();
  window->close();
  // With saves possible again, a stray write during the close would succeed and show up in the
  // comparison below.
  allowSaves();  // nothing may be written on the way out
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull(); }, 2000));
  EXPECT_EQ(stored(note), QStringLiteral("Original"));
}

}  // namespace
}  // namespace brimwald::test
