// Launch: set-up on first start, the silent unlock and restoration, the prompt and its
// alerts, damaged stores, silent pushes, saving when the application is left, and the sync
// engine's store password and last-sync time.
#include "AppTestSupport.h"

#include "foundation/NotificationCenter.h"
#include "store/Identifiers.h"
#include "store/ObjectStore.h"
#include "sync/CloudNames.h"
#include "viewer/ViewerRestorableState.h"
#include "support/Seams.h"

#include <QGuiApplication>
#include <QListWidget>
#include <QSignalSpy>
#include <QTextEdit>

namespace brimwald::test {
namespace {

// These tests run the application's launch in process and check what it leaves behind: the count
// of quits in exits_, the store, the keyring, the alerts shown and the open windows. Answers for
// dialogs and alerts are queued before the launch, because the launch meets those dialogs on its
// way. Many tests call launch() for the whole sequence; those that look between its stages call
// makeApp, connectBeforeRunLoop, restoreWindows and applicationDidFinishLaunching themselves, in
// that order. Tests with several runs end each one with quitAndForget, after which windows and
// controllers must be looked up again.
class LaunchTest : public AppFixture {
 protected:
  // Looks the controller up in app_ at each call, so it stays right after a relaunch. An index
  // past the last viewer gives nullptr, but app_ itself must already exist.
  ViewerWindowController* viewer(int index = 0) {
    const auto& viewers = app_->viewerWindowControllers();
    if (index >= int(viewers.size())) return nullptr;
    return viewers[size_t(index)];
  }
  // Writes the file a previous run would have left, with one viewer and empty state, so it has to
  // be called before the windows are restored. The ASSERT inside leaves only this helper: a failed
  // save marks the test as failed but does not stop it.
  void saveOneViewerForRestoration() {
    RestorationStore store(dir_.path() + QStringLiteral("/WindowRestoration.json"));
    ASSERT_TRUE(store.save({WindowRestoration{QStringLiteral("ViewerWindow:0F1C2B3A-0000-4000-8000-000000000001"), {}, {}}}));
  }
};

TEST_F(LaunchTest, FirstLaunchSetsUpTheStoreAndOpensOneViewerOnAll) {
  modal_->answerDialog(setUpWith(QString::fromLatin1(kPassword)));
  AppDelegate& app = launch();
  EXPECT_EQ(exits_, 0);
  ASSERT_TRUE(store_->isOpen());
  EXPECT_TRUE(store_->newlyCreated());
  // The store was created by the set-up dialog, so this is false although the store is open by
  // now.
  EXPECT_FALSE(app.connectedToExistingDatabaseDuringPreRunLoopStage());
  ASSERT_EQ(app.viewerWindowControllers().size(), 1u);
  EXPECT_TRUE(app.noteWindowControllers().empty());
  EXPECT_EQ(viewer()->selectedFolderIdentifier(), QString::fromLatin1(HardcodedFolderIdentifiers::all));
  // The list fills from the event loop after the window is up, hence the wait instead of a direct
  // comparison.
  EXPECT_TRUE(QTest::qWaitFor([&] { return listedNotes(viewer()) == 2; }, 5000));  // the welcome notes
  EXPECT_FALSE(app.privacyShieldsShowing());
  // The password has to end up in two places: in memory for this run, and in the keyring, where
  // the next launch looks for it.
  EXPECT_EQ(password_->get(), QString::fromLatin1(kPassword));
  EXPECT_EQ(std::get<QString>(KeychainPasswordItem::databasePassword().readPassword()), QString::fromLatin1(kPassword));
  EXPECT_EQ(defaults_->string(UserDefaultsKeys::LatestAppVersionNumber), QString::fromLatin1(BRIMWALD_TEST_VERSION));
  // The first sync was asked for: the engine talks to the account.
  EXPECT_TRUE(QTest::qWaitFor([&] { return callsOf(CloudCallKind::accountStatus) >= 1; }, 20000));
  EXPECT_TRUE(waitForIdle());
  saveScreenshot(viewer()->window(), QStringLiteral("first-viewer"));
}

TEST_F(LaunchTest, SetupLeftWithoutPasswordQuits) {
  // 0 is the value of QDialog::Rejected, so the set-up ends without a password having been chosen.
  modal_->answerDialog([](QDialog&) { return 0; });
  AppDelegate& app = launch();
  EXPECT_EQ(exits_, 1);
  EXPECT_FALSE(store_->isOpen());
  EXPECT_TRUE(app.viewerWindowControllers().empty());
  EXPECT_FALSE(store_->databaseExists());
}

TEST_F(LaunchTest, TheNoteLockCoversRestoredWindowsUntilItsWindowEnds) {
  makeExistingStore(QString::fromLatin1(kPassword), QString::fromLatin1(kPassword));
  {
    // The lock setting lives inside the encrypted store, so a separate manager writes it before
    // the application exists. The block destroys that manager before the application connects to
    // the same store.
    NoteManager writer(root_);
    ASSERT_TRUE(writer.connectToDatabase(QString::fromLatin1(kPassword)));
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::putSetting,
                                   Setting(QString::fromLatin1(Settings::privacyEnabled), QStringLiteral("yes"))));
    ASSERT_TRUE(writer.saveRequest(request));
  }
  saveOneViewerForRestoration();
  bool coveredDuringUnlock = false;
  // The unlock window of the lock is later work; here it checks the covers and lifts them.
  runPrivacyShieldUnlock_ = [this, &coveredDuringUnlock] {
    QWidget* window = app_->viewerWindowControllers().front()->window();
    // All three must hold together: the application reports the covers as showing, the window is
    // fully transparent, and the cover view exists inside it.
    coveredDuringUnlock = app_->privacyShieldsShowing() && window->windowOpacity() == 0.0 &&
                          window->findChild<QWidget*>(QStringLiteral("privacyShieldView")) != nullptr;
    app_->hidePrivacyShields();
  };
  makeApp();
  ASSERT_TRUE(app_->connectBeforeRunLoop());
  // The mode is already known here, before any window is restored. Were it read later, a restored
  // window could appear uncovered.
  EXPECT_TRUE(app_->privacyShieldModeEnabled());
  EXPECT_EQ(app_->restoreWindows(), 1);
  app_->applicationDidFinishLaunching();
  EXPECT_TRUE(coveredDuringUnlock);
  EXPECT_FALSE(app_->privacyShieldsShowing());
  EXPECT_EQ(app_->viewerWindowControllers().front()->window()->windowOpacity(), 1.0);
  EXPECT_TRUE(waitForIdle());
}

TEST_F(LaunchTest, AFailedCreationAlertsAndQuits) {
  // Only the step named "keyFile" is made to fail; every other step of the creation goes on as
  // usual.
  seams::failWhen(seams::Point::storeCreationStep, [](std::string_view step) { return step == "keyFile"; });
  modal_->answerDialog(setUpWith(QString::fromLatin1(kPassword)));
  modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("cannot be created"));
  AppDelegate& app = launch();
  // The failure is set through a free function and not on the fixture, so it would outlast this
  // test. It is cleared straight after the launch, before the checks, so that a failed check
  // cannot leave it in place.
  seams::failWhen(seams::Point::storeCreationStep, nullptr);
  EXPECT_EQ(exits_, 1);
  EXPECT_FALSE(store_->isOpen());
  // A creation that fails part way must leave no database behind, or the next launch would take it
  // for an existing store.
  EXPECT_FALSE(store_->databaseExists());
  EXPECT_TRUE(app.viewerWindowControllers().empty());
}

TEST_F(LaunchTest, AnotherCopyBringsTheFrontWindowForward) {
  modal_->answerDialog(setUpWith(QString::fromLatin1(kPassword)));
  AppDelegate& app = launch();
  app.newViewerWindowAction();
  ASSERT_EQ(app.viewerWindowControllers().size(), 2u);
  QWidget* first = app.viewerWindowControllers().front()->window();
  // The older viewer is put in front on purpose: the check below then tells the front window apart
  // from the one opened last.
  registry_.markFront(first);
  app.activateFromOtherCopy();
  EXPECT_EQ(registry_.frontWindow(), first);
  EXPECT_EQ(app.viewerWindowControllers().size(), 2u);  // nothing new opened
  EXPECT_TRUE(waitForIdle());
}

TEST_F(LaunchTest, RightKeyringPasswordOpensBeforeTheLoopAndRestoresTheWindows) {
  makeExistingStore(QString::fromLatin1(kPassword), QString::fromLatin1(kPassword));
  {
    AppDelegate& app = launch();
    EXPECT_TRUE(app.connectedToExistingDatabaseDuringPreRunLoopStage());
    ASSERT_EQ(app.viewerWindowControllers().size(), 1u);
    // Four windows are open at the end of this run: two viewers, the window of the welcome note
    // and one for a note not yet stored. Three should come back, as the last has no stored note to
    // return to.
    app.newViewerWindowAction();
    app.openWindowForNoteWithIdentifier(QString::fromLatin1(HardcodedNoteIdentifiers::welcome));
    NoteWindowController* fresh = app.makeNoteWindowController(std::nullopt, true);
    ASSERT_NE(fresh, nullptr);
    fresh->window()->show();
    EXPECT_EQ(app.viewerWindowControllers().size(), 2u);
    EXPECT_EQ(app.noteWindowControllers().size(), 2u);
    EXPECT_TRUE(waitForIdle());
    quitAndForget();
  }
  AppDelegate& app = launch();
  EXPECT_TRUE(app.connectedToExistingDatabaseDuringPreRunLoopStage());
  EXPECT_EQ(app.viewerWindowControllers().size(), 2u);
  ASSERT_EQ(app.noteWindowControllers().size(), 1u);
  EXPECT_EQ(app.noteWindowControllers().front()->representedNoteIdentifier(),
            QString::fromLatin1(HardcodedNoteIdentifiers::welcome));
  // The counts above could be right with the wrong window restored, so the identifiers are checked
  // too: none may belong to a new, unstored note.
  for (QWidget* window : registry_.allWindows()) {
    EXPECT_FALSE(registry_.identifier(window).startsWith(newNoteWindowIdentifierPrefix));
  }
  EXPECT_TRUE(modal_->shownAlerts().empty());
  EXPECT_TRUE(waitForIdle());
  quitAndForget();

  // Nothing saved: exactly one viewer.
  RestorationStore(dir_.path() + QStringLiteral("/WindowRestoration.json")).clear();
  AppDelegate& again = launch();
  EXPECT_EQ(again.viewerWindowControllers().size(), 1u);
  EXPECT_TRUE(again.noteWindowControllers().empty());
  EXPECT_TRUE(waitForIdle());
}

// The first windows (restored ones and the untitled viewer) come up before the sync engine is
// made: building a viewer never reaches it; its jobs ask for the application's engine when
// they run.
TEST_F(LaunchTest, TheFirstWindowsComeUpBeforeTheSyncEngineIsMade) {
  makeExistingStore(QString::fromLatin1(kPassword), QString::fromLatin1(kPassword));
  saveOneViewerForRestoration();
  AppDelegate& app = makeApp();
  app.connectBeforeRunLoop();
  EXPECT_EQ(app.restoreWindows(), 1);
  // Adds nothing here, because a viewer was already restored: one restored, none untitled and one
  // new make the two counted below.
  app.openUntitledWindowIfNeeded();
  app.newViewerWindowAction();
  ASSERT_EQ(app.viewerWindowControllers().size(), 2u);
  // The second viewer was built new, not restored, and still lists both notes with no engine in
  // existence.
  EXPECT_TRUE(QTest::qWaitFor([&] { return listedNotes(viewer(1)) == 2; }, 5000));
  EXPECT_EQ(cloud_, nullptr) << "the sync engine was made before the first window was up";

  app.applicationDidFinishLaunching();
  ASSERT_NE(cloud_, nullptr);
  for (int i = 0; i < 2; ++i) {
    auto* list = dynamic_cast<NoteListViewController*>(&controllerOf(viewer(i))->listPane());
    ASSERT_NE(list, nullptr);
    // Addresses are compared: viewers built before the engine must reach the application's one
    // engine, not one of their own or a reference taken too early.
    EXPECT_EQ(&list->syncEngine(), cloud_.get());
    EXPECT_EQ(&controllerOf(viewer(i))->sourceViewController()->syncEngine(), cloud_.get());
  }
  EXPECT_TRUE(waitForIdle());
}

TEST_F(LaunchTest, RestorationOfUnknownAndDeletedWindowsFailsWithError100) {
  makeExistingStore(QString::fromLatin1(kPassword), QString::fromLatin1(kPassword));
  AppDelegate& app = makeApp();
  // Before the silent unlock nothing is restored.
  const auto early = app.restoreWindowWithIdentifier(QStringLiteral("ViewerWindow:ABC"));
  ASSERT_TRUE(std::holds_alternative<RestorationError>(early));
  EXPECT_EQ(std::get<RestorationError>(early).code, 100);
  EXPECT_EQ(std::get<RestorationError>(early).domain, QStringLiteral("Brimwald Domain"));
  ASSERT_TRUE(app.connectBeforeRunLoop());
  // Three different reasons end in the same error: a window of a note never stored, a note that is
  // not in the store, and a kind of window that is not known.
  for (const QString& identifier : {QStringLiteral("NewNoteWindow:0F1C2B3A-0000-4000-8000-000000000001"),
                                    QStringLiteral("NoteWindow:Note-0F1C2B3A-0000-4000-8000-00000000DEAD"),
                                    QStringLiteral("SomethingElse:1")}) {
    const auto result = app.restoreWindowWithIdentifier(identifier);
    ASSERT_TRUE(std::holds_alternative<RestorationError>(result)) << identifier.toStdString();
    EXPECT_EQ(std::get<RestorationError>(result).code, 100);
  }
  // The preferences window always exists to come back to.
  const auto preferences = app.restoreWindowWithIdentifier(QStringLiteral("PreferencesWindow:"));
  ASSERT_TRUE(std::holds_alternative<QWidget*>(preferences));
  EXPECT_EQ(std::get<QWidget*>(preferences), app.preferencesWindow());
  // While the lock is on, restored windows stay invisible and let clicks through.
  app.setPrivacyShieldModeEnabled(true);
  const auto result = app.restoreWindowWithIdentifier(QStringLiteral("ViewerWindow:0F1C2B3A-0000-4000-8000-000000000001"));
  ASSERT_TRUE(std::holds_alternative<QWidget*>(result));
  QWidget* window = std::get<QWidget*>(result);
  EXPECT_EQ(window->windowOpacity(), 0.0);
  EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowTransparentForInput));
  // Lifting the covers must undo both effects. A window left transparent for input would be
  // visible but ignore every click.
  app.hidePrivacyShields();
  EXPECT_EQ(window->windowOpacity(), 1.0);
  EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowTransparentForInput));
}

TEST_F(LaunchTest, WrongKeyringPasswordAlertsAndPromptsUntilTheRightOne) {
  // The first password encrypts the store and the second is what the keyring holds. The answers
  // below follow from that: an alert for the keyring's password, a prompt answered wrongly, a
  // second alert, then the prompt answered rightly.
  makeExistingStore(QString::fromLatin1(kPassword), QStringLiteral("not the password"));
  saveOneViewerForRestoration();
  modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("not correct"));
  modal_->answerDialog(promptAnswer(QStringLiteral("still the wrong one")));
  modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("not correct"));
  modal_->answerDialog(promptAnswer(QString::fromLatin1(kPassword)));
  AppDelegate& app = launch();
  EXPECT_EQ(exits_, 0);
  ASSERT_TRUE(store_->isOpen());
  EXPECT_EQ(modal_->shownAlerts().size(), 2u);
  // Two alerts shown and no answer left over prove that the whole sequence ran and that the prompt
  // stopped after the right password.
  EXPECT_EQ(modal_->pendingAnswers(), 0);
  // Once the store is open the last run's viewer comes back, and no other window opens.
  ASSERT_EQ(app.viewerWindowControllers().size(), 1u);
  EXPECT_EQ(registry_.identifier(app.viewerWindowControllers().front()->window()),
            QStringLiteral("ViewerWindow:0F1C2B3A-0000-4000-8000-000000000001"));
  // The wrong entry in the keyring has been replaced, so the next launch would open without a
  // prompt.
  EXPECT_EQ(std::get<QString>(KeychainPasswordItem::databasePassword().readPassword()), QString::fromLatin1(kPassword));
  EXPECT_EQ(password_->get(), QString::fromLatin1(kPassword));
  EXPECT_TRUE(waitForIdle());
}

// The keyring lost its entry: the windows cannot come back before the loop, only once the
// password typed into the prompt has opened the store. They come back then, with their search
// and their selected note, instead of one empty viewer that would replace them at the next quit.
TEST_F(LaunchTest, AfterThePasswordPromptTheViewerComesBackWithItsSearchAndSelectedNote) {
  makeExistingStore(QString::fromLatin1(kPassword), QString::fromLatin1(kPassword));
  const QString note = QString::fromLatin1(HardcodedNoteIdentifiers::welcomeBenefits);
  const QString query = QStringLiteral("encrypted");
  const auto listOf = [](ViewerWindowController* viewer) {
    WindowController* window = controllerOf(viewer);
    return window ? dynamic_cast<NoteListViewController*>(&window->listPane()) : nullptr;
  };
  QString viewerIdentifier;
  {
    AppDelegate& app = launch();
    ASSERT_EQ(app.viewerWindowControllers().size(), 1u);
    ViewerWindowController* viewer = app.viewerWindowControllers().front();
    // Copied out as a string, since the controller and its window do not outlive quitAndForget.
    viewerIdentifier = registry_.identifier(viewer->window());
    NoteListViewController* list = listOf(viewer);
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return listedNotes(viewer) == 2; }, 5000));
    list->searchField()->setFocus();
    QTest::keyClicks(list->searchField(), query);
    // The search must have taken effect before a note is selected; otherwise the list could still
    // change under the selection.
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->searchQuery() == query && list->model().rowCount() >= 1; }, 10000));
    selectNotes(viewer, {note});
    ASSERT_TRUE(QTest::qWaitFor([&] { return editorOf(viewer)->representedNoteIdentifier() == note; }, 10000));
    EXPECT_TRUE(waitForIdle());
    quitAndForget();
  }

  // Deleted after the first run has ended, so that only the second launch finds the keyring
  // without an entry.
  KeychainPasswordItem::databasePassword().deleteItem();
  modal_->answerDialog(promptAnswer(QString::fromLatin1(kPassword)));
  // exits_ goes on counting across both runs, so the second launch is compared with this value and
  // not with 0.
  const int quits = exits_;  // the first run's
  AppDelegate& app = launch();
  EXPECT_EQ(exits_, quits);
  EXPECT_EQ(modal_->pendingAnswers(), 0);
  EXPECT_FALSE(app.connectedToExistingDatabaseDuringPreRunLoopStage());
  ASSERT_EQ(app.viewerWindowControllers().size(), 1u);
  ViewerWindowController* viewer = app.viewerWindowControllers().front();
  EXPECT_EQ(registry_.identifier(viewer->window()).toStdString(), viewerIdentifier.toStdString());
  NoteListViewController* list = listOf(viewer);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->searchField()->text().toStdString(), query.toStdString());
  // The search text is back as soon as the launch returns, but the selection needs the list's
  // rows, which arrive from the event loop.
  EXPECT_TRUE(QTest::qWaitFor([&] { return list->selectedNoteIdentifiers() == QStringList{note}; }, 10000))
      << "selected: " << list->selectedNoteIdentifiers().join(u',').toStdString();
  EXPECT_TRUE(QTest::qWaitFor([&] { return editorOf(viewer)->representedNoteIdentifier() == note; }, 10000));
  saveScreenshot(viewer->window(), QStringLiteral("restored-after-prompt"));
  EXPECT_TRUE(waitForIdle());
}

TEST_F(LaunchTest, KeyringReadErrorPromptsWithoutAlertAndRefusedWritesStillSync) {
  makeExistingStore(QString::fromLatin1(kPassword), QString::fromLatin1(kPassword));
  // Set after the store is made, because makeExistingStore also has to put its password into the
  // keyring.
  keyring_->failWith(2);  // a locked keyring: reads and writes fail
  modal_->answerDialog(promptAnswer(QString::fromLatin1(kPassword)));
  // Connected before the launch so that no change made during it is missed.
  QSignalSpy changed(defaults_.get(), &UserDefaults::changed);
  AppDelegate& app = launch();
  EXPECT_EQ(exits_, 0);
  ASSERT_TRUE(store_->isOpen());
  EXPECT_TRUE(modal_->shownAlerts().empty());
  EXPECT_EQ(app.viewerWindowControllers().size(), 1u);
  // The keyring's refusal is kept on the store and not shown: the store is open, and the user has
  // nothing to answer.
  EXPECT_TRUE(store_->lastKeychainError().has_value());
  // The engine opens the store with the password kept in memory: the welcome notes go up.
  EXPECT_TRUE(QTest::qWaitFor([&] { return modifyRecordCalls() >= 1; }, 20000));
  EXPECT_TRUE(waitForIdle());
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        // The signal's first argument is the key that changed. The spy keeps every emission, so a
        // sync that finished before this wait began still counts.
        for (const auto& arguments : changed) {
          if (arguments.value(0).toString() == UserDefaultsKeys::LastCloudKitSyncStatus) return true;
        }
        return false;
      },
      20000));
  EXPECT_GT(defaults_->doubleValue(UserDefaultsKeys::LastCloudKitSyncStatus), 1.7e9);
}

TEST_F(LaunchTest, CancellingThePromptQuits) {
  // No keyring entry at all, unlike a wrong one: the prompt comes first with no alert before it.
  // The empty answer below stands for cancelling it.
  makeExistingStore(QString::fromLatin1(kPassword), std::nullopt);
  modal_->answerDialog(promptAnswer(QString()));
  AppDelegate& app = launch();
  EXPECT_EQ(exits_, 1);
  EXPECT_FALSE(store_->isOpen());
  EXPECT_TRUE(app.viewerWindowControllers().empty());
  EXPECT_TRUE(modal_->shownAlerts().empty());
}

TEST_F(LaunchTest, MissingOrDamagedFilesAlertOnceAndQuit) {
  struct Case {
    const char* name;
    std::function<void(const NoteManager&)> damage;
  };
  // Each damage leaves the database or its key unusable in a way that no password can mend, which
  // is why an alert and not the prompt is expected. An ASSERT inside these lambdas leaves only the
  // lambda.
  const std::vector<Case> cases = {
      {"missing key file", [](const NoteManager& s) { ASSERT_TRUE(QFile::remove(s.encryptionKeyFileURL())); }},
      {"truncated key file",
       [](const NoteManager& s) {
         QFile file(s.encryptionKeyFileURL());
         ASSERT_TRUE(file.open(QIODevice::ReadWrite));
         ASSERT_TRUE(file.resize(40));
       }},
      {"plain SQLite store",
       [](const NoteManager& s) {
         QFile file(s.realmStoreURL());
         ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
         QByteArray page(4096, '\0');
         // The length is given because the header's sixteenth byte is a zero, which a plain C
         // string would drop.
         page.replace(0, 16, QByteArray("SQLite format 3\0", 16));
         // The page size is stored high byte first: 0x10 and 0x00 make 0x1000, which is 4096, the
         // size of the page written.
         page[16] = 0x10;  // page size 4096
         page[17] = 0x00;
         file.write(page);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh fixture: the checks expect exactly one quit and one alert, and the
    // damage must not carry over. Taking down first and setting up again keeps the calls paired
    // with those the test framework makes around the test.
    TearDown();
    SetUp();
    makeExistingStore(QString::fromLatin1(kPassword), QString::fromLatin1(kPassword));
    c.damage(*store_);
    modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("cannot be opened"));
    AppDelegate& app = launch();
    EXPECT_EQ(exits_, 1);
    EXPECT_FALSE(store_->isOpen());
    EXPECT_TRUE(app.viewerWindowControllers().empty());
    ASSERT_EQ(modal_->shownAlerts().size(), 1u);
    EXPECT_FALSE(modal_->shownAlerts().front().informative.contains(QString::fromLatin1(kPassword)));
    EXPECT_EQ(modal_->dialogCount(), 0);  // never the prompt
  }
}

TEST_F(LaunchTest, OnlyPrivateDatabasePushesSync) {
  modal_->answerDialog(setUpWith(QString::fromLatin1(kPassword)));
  launch();
  // The launch asks for a sync of its own. It has to be over before the observer is added, or its
  // start would be counted as well.
  ASSERT_TRUE(waitForIdle());
  int started = 0;
  auto token = NotificationCenter::defaultCenter().addObserver(
      QString::fromLatin1(CloudNotificationNames::syncStarted), [&](const Notification&) { ++started; });
  const int pullsBefore = callsOf(CloudCallKind::fetchDatabaseChanges);
  // The push that must be ignored is delivered first, so a run wrongly started by it would have
  // begun by the time the count is checked.
  container_->deliverRemoteNotification(QStringLiteral("SharedDatabase"));
  container_->deliverRemoteNotification(QStringLiteral("PrivateDatabase"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return started >= 1; }, 20000));
  ASSERT_TRUE(waitForIdle());
  QCoreApplication::processEvents();
  // One run: the other subscription's push asked for nothing.
  EXPECT_EQ(started, 1);
  // A start notification alone does not show that the run reached the account; the added fetch
  // call does.
  EXPECT_GT(callsOf(CloudCallKind::fetchDatabaseChanges), pullsBefore);
}

TEST_F(LaunchTest, BecomingInactiveSavesADirtyNote) {
  modal_->answerDialog(setUpWith(QString::fromLatin1(kPassword)));
  launch();
  ViewerWindowController* window = viewer();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return listedNotes(window) == 2; }, 5000));
  selectNotes(window, {QString::fromLatin1(HardcodedNoteIdentifiers::welcomeBenefits)});
  NoteViewController* editor = editorOf(window);
  ASSERT_NE(editor, nullptr);
  ASSERT_EQ(editor->representedNoteIdentifier(), QString::fromLatin1(HardcodedNoteIdentifiers::welcomeBenefits));
  // A new cursor on a document stands at its beginning, so the text goes in front of the note.
  // That is what the startsWith check below relies on.
  QTextCursor cursor(editor->contentTextView()->document());
  cursor.insertText(QStringLiteral("Edited before leaving. "));
  ASSERT_TRUE(editor->dirty());
  // Emitted by hand in place of a real loss of focus. The save must happen inside this call: the
  // next line checks it without turning the event loop.
  emit qApp->applicationStateChanged(Qt::ApplicationInactive);
  EXPECT_FALSE(editor->dirty());
  const auto note = store_->noteWithIdentifier(QString::fromLatin1(HardcodedNoteIdentifiers::welcomeBenefits));
  ASSERT_TRUE(note.has_value());
  EXPECT_TRUE(note->searchable.startsWith(QStringLiteral("Edited before leaving. ")));
  EXPECT_TRUE(waitForIdle());
}

// Select All, quit, launch again: every note is selected again, and the file keeps the
// selection as one run (its first and its last note), not as one identifier per note.
TEST_F(LaunchTest, EveryNoteSelectedAtQuitIsSelectedAfterTheNextLaunch) {
  makeExistingStore(QString::fromLatin1(kPassword), QString::fromLatin1(kPassword));
  constexpr int kAdded = 300;
  int notes = 0;
  {
    launch();
    // The notes go straight into the open store in one write; returning false reports a failed
    // insert to the ASSERT. Each note gets a content object that carries the note's identifier.
    ASSERT_TRUE(store_->write([](db::Connection& c) {
      for (int i = 0; i < kAdded; ++i) {
        const QString id = QStringLiteral("Note-Q-%1").arg(i);
        Note note(id, QStringLiteral("Note %1").arg(i), 1000 + i, 1000 + i, "UTC", HardcodedFolderIdentifiers::unfiled,
                  QStringLiteral("Note %1").arg(i), false, 0, 0);
        Content content(newIdentifier(IdentifierPrefixes::content), id);
        if (!objects::insert(c, content) || !objects::insert(c, note)) return false;
      }
      return true;
    }));
    // The 300 added notes and the two welcome notes make at least 302 rows.
    ASSERT_TRUE(QTest::qWaitFor([&] { return listedNotes(viewer()) >= kAdded + 2; }, 20000));
    auto* list = dynamic_cast<NoteListViewController*>(&controllerOf(viewer())->listPane());
    ASSERT_NE(list, nullptr);
    notes = list->model().rowCount();
    list->selectNotesWithIdentifiers({list->model().noteIdentifierAt(0)}, false);
    list->selectAllAction();
    ASSERT_EQ(list->numberOfSelectedNotes(), notes);
    EXPECT_TRUE(waitForIdle());
    quitAndForget();
  }
  const std::vector<WindowRestoration> saved = RestorationStore(dir_.path() + QStringLiteral("/WindowRestoration.json")).load();
  ASSERT_EQ(saved.size(), 1u);
  // One run is kept as two strings, its first and its last note, so the size is 2 however many
  // notes are selected.
  EXPECT_EQ(saved.front().state.value(ViewerRestorationKeys::selectedNoteRanges).toStringList().size(), 2);
  EXPECT_FALSE(saved.front().state.contains(ViewerRestorationKeys::selectedNoteIdentifiers));

  launch();
  ASSERT_EQ(app_->viewerWindowControllers().size(), 1u);
  auto* list = dynamic_cast<NoteListViewController*>(&controllerOf(viewer())->listPane());
  ASSERT_NE(list, nullptr);
  // The list can show only its first rows for a while. Counting the selection before all rows are
  // there would compare it with a partial list.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !list->isShowingFirstRows() && list->model().rowCount() == notes; }, 20000));
  EXPECT_EQ(list->numberOfSelectedNotes(), notes);
  EXPECT_EQ(controllerOf(viewer())->editorPaneKind(), WindowController::EditorPaneKind::multipleSelection);
  EXPECT_TRUE(waitForIdle());
}

TEST_F(LaunchTest, LastDocumentWindowClosedQuitsThroughRequestQuit) {
  modal_->answerDialog(setUpWith(QString::fromLatin1(kPassword)));
  int asked = 0;
  // Counts the question and agrees to it. The final count of 1 shows that the quit neither skipped
  // the question nor asked it twice.
  shouldTerminate_ = [&] {
    ++asked;
    return true;
  };
  makeApp();
  // No store exists yet, so the set-up dialog answered above is met within this call and the first
  // viewer opens from it.
  app_->applicationDidFinishLaunching();
  ASSERT_EQ(app_->viewerWindowControllers().size(), 1u);
  ASSERT_TRUE(waitForIdle());
  app_->viewerWindowControllers().front()->window()->close();
  // The quit follows from the event loop and not inside close(), so it is waited for.
  EXPECT_TRUE(QTest::qWaitFor([&] { return exits_ == 1; }, 5000));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(app_->isTerminating());
}

}  // namespace
}  // namespace brimwald::test
