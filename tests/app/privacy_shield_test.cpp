// The note lock: locking after the password, the stored setting, the covers and the unlock
// window at launch, unlocking, and the commands while covered.
#include "AppTestSupport.h"

#include "app/PrivacyShield.h"
#include "kit/RoundedRectButton.h"
#include "store/Identifiers.h"

#include <QLabel>

namespace brimwald::test {
namespace {

// Both windows put this sentence in their title after a refused password. It is compared as a
// whole, so a change of wording in either window has to be made here too.
const QString kInvalid = QStringLiteral("Invalid password. Please try again.");

// Types each password into a lock or unlock window and submits it (Return for the last one when
// asked), checking that every one but the last is refused. Returns the window's code.
std::function<int(QDialog&)> submitPasswords(QStringList passwords, bool returnKey = false) {
  // The passwords and the flag are captured by value because the returned function runs later,
  // when the scripted runner shows a window, and by then the arguments are gone.
  return [passwords, returnKey](QDialog& dialog) {
    PasswordEntry* entry = nullptr;
    QLabel* title = nullptr;
    std::function<void()> submit;
    // The lock and the unlock window have the same accessors but are matched by separate casts.
    // The three variables hide the difference, so the loop below treats both alike.
    if (auto* unlock = qobject_cast<PrivacyShieldViewController*>(&dialog)) {
      entry = unlock->passwordEntry();
      title = unlock->titleLabel();
      submit = [unlock] { unlock->continueButton()->click(); };
    } else if (auto* lock = qobject_cast<EnablePrivacyShieldViewController*>(&dialog)) {
      entry = lock->passwordEntry();
      title = lock->titleLabel();
      submit = [lock] { lock->continueButton()->click(); };
    }
    // EXPECT and a plain return are used because the ASSERT macros only work in functions that
    // return void. Another kind of dialog fails the test and is answered with 0.
    EXPECT_NE(entry, nullptr) << "expected a privacy shield window, got " << dialog.objectName().toStdString();
    if (!entry) return 0;
    saveScreenshot(&dialog, dialog.objectName());
    for (int i = 0; i < passwords.size(); ++i) {
      entry->setPassword(passwords[i]);
      // With an empty password, "wrong password" and kPassword, rounds 0 and 1 must be refused and
      // round 2 is the last. The last one is not judged here: callers check what it did to the
      // application.
      const bool last = i == passwords.size() - 1;
      if (last && returnKey) QTest::keyClick(entry->visibleField(), Qt::Key_Return);
      else submit();
      if (!last) {
        // The title is what proves the refusal. A result of 0 alone would not, since QDialog
        // starts with 0 and also uses 0 for a rejected dialog.
        EXPECT_EQ(title->text(), kInvalid);
        EXPECT_EQ(dialog.result(), 0);
      }
    }
    return dialog.result();
  };
}

// Supplies a plain widget as the preferences window, so that the relaunch test can restore one and
// see it covered and uncovered with the others.
class FactoryWithPreferences : public AppWindowFactory {
 public:
  QWidget* makePreferencesWindow(AppDelegate&) override {
    auto* window = new QWidget;
    window->resize(300, 200);
    return window;
  }
};

class PrivacyShieldTest : public AppFixture {
 protected:
  // Writes through a NoteManager of its own on the same root, so it works before a launch as well
  // as beside a running application. It does not touch the application's own flag. A failed ASSERT
  // leaves only this helper, and the calling test goes on.
  void putSetting(const QString& value) {
    NoteManager writer(root_);
    ASSERT_TRUE(writer.connectToDatabase(QString::fromLatin1(kPassword)));
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::putSetting,
                                   Setting(QString::fromLatin1(Settings::privacyEnabled), value)));
    ASSERT_TRUE(writer.saveRequest(request));
  }
  // Opens the store afresh, so the answer is what was really saved and not what the application
  // remembers. No stored value gives nullopt, and a store that cannot be opened gives a text of
  // its own, so the two are never confused.
  std::optional<QString> storedSetting() {
    NoteManager reader(root_);
    if (!reader.connectToDatabase(QString::fromLatin1(kPassword))) return QStringLiteral("<cannot open>");
    return reader.settingValueForKey(QString::fromLatin1(Settings::privacyEnabled));
  }
  // Queues the answer, so it must be called before the command that raises the alert.
  void answerLockedAlert() { modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("Notes locked.")); }
  void answerUnlockedAlert() { modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("Notes Unlocked.")); }
  // An application launched on an existing store, the lock off.
  AppDelegate& launchUnlocked() {
    makeExistingStore(QString::fromLatin1(kPassword), QString::fromLatin1(kPassword));
    AppDelegate& app = launch();
    EXPECT_TRUE(store_->isOpen());
    EXPECT_FALSE(app.privacyShieldModeEnabled());
    return app;
  }
  // True means that the command ran, not that the lock changed: a cancelled password window still
  // gives true.
  bool perform(const char* command) { return commands_.perform(QString::fromLatin1(command)); }
};

TEST_F(PrivacyShieldTest, LockingAsksThePasswordAndStoresYesOnlyAfterIt) {
  AppDelegate& app = launchUnlocked();
  ASSERT_TRUE(waitForIdle());

  // Cancelled: nothing stored, no alert, the lock stays off.
  modal_->answerDialog([](QDialog& dialog) {
    auto* lock = qobject_cast<EnablePrivacyShieldViewController*>(&dialog);
    EXPECT_NE(lock, nullptr);
    if (lock) lock->cancelButton()->click();
    return dialog.result();
  });
  ASSERT_TRUE(perform(AppCommands::changePrivacyShieldMode));
  EXPECT_FALSE(app.privacyShieldModeEnabled());
  // This store never had the setting, so cancelling must leave it absent, not write "no".
  EXPECT_EQ(storedSetting(), std::nullopt);
  EXPECT_TRUE(modal_->shownAlerts().empty());

  // An empty and a wrong password are refused; the right one (by Return) locks.
  modal_->answerDialog(submitPasswords({QString(), QStringLiteral("wrong password"), QString::fromLatin1(kPassword)}, true));
  answerLockedAlert();
  ASSERT_TRUE(perform(AppCommands::changePrivacyShieldMode));
  EXPECT_TRUE(app.privacyShieldModeEnabled());
  EXPECT_EQ(storedSetting(), QStringLiteral("yes"));
  // Stops the test here if there is no alert, since the next check reads element 0.
  ASSERT_EQ(modal_->shownAlerts().size(), 1u);
  EXPECT_EQ(modal_->shownAlerts()[0].informative,
            QStringLiteral("The next time you launch Brimwald, your notes will be hidden until you enter your password."));
  // Nothing is covered until the next launch.
  EXPECT_FALSE(app.privacyShieldsShowing());
  EXPECT_EQ(app.viewerWindowControllers().front()->window()->findChild<QWidget*>(QStringLiteral("privacyShieldView")),
            nullptr);
  CommandState state;
  app.validateMenuItem(QString::fromLatin1(AppCommands::changePrivacyShieldMode), state);
  // The title names what the command would do next, so with the lock on it offers to unlock.
  EXPECT_EQ(state.title, QStringLiteral("Unlock Notes"));

  // Uncovered, the unlock command asks nothing and stores "no".
  answerUnlockedAlert();
  ASSERT_TRUE(perform(AppCommands::changePrivacyShieldMode));
  EXPECT_FALSE(app.privacyShieldModeEnabled());
  EXPECT_EQ(storedSetting(), QStringLiteral("no"));
  // The two dialogs are the cancelled one and the one that took three passwords. Unlocking added
  // none.
  EXPECT_EQ(modal_->dialogCount(), 2);
}

TEST_F(PrivacyShieldTest, AFailedSaveChangesNothing) {
  makeExistingStore(QString::fromLatin1(kPassword), QString::fromLatin1(kPassword));
  // The shell's store is not open: the password checks out against the key file, the save fails.
  AppDelegate& app = makeApp();
  modal_->answerDialog(submitPasswords({QString::fromLatin1(kPassword)}));
  modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("could not be locked"));
  app.changePrivacyShieldMode();
  EXPECT_FALSE(app.privacyShieldModeEnabled());
  EXPECT_EQ(modal_->shownAlerts().size(), 1u);

  // Sets only the flag in memory: the store still has no setting at the end of the test. No covers
  // are up, so unlocking goes straight to the save, which fails, and the flag must stay on.
  app.setPrivacyShieldModeEnabled(true);
  modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("could not be unlocked"));
  app.changePrivacyShieldMode();
  EXPECT_TRUE(app.privacyShieldModeEnabled());
  EXPECT_EQ(modal_->shownAlerts().size(), 2u);
  EXPECT_EQ(storedSetting(), std::nullopt);
}

TEST_F(PrivacyShieldTest, ALockedRelaunchCoversEveryWindowUntilThePassword) {
  makeExistingStore(QString::fromLatin1(kPassword), QString::fromLatin1(kPassword));
  // The setting and the restoration file must both be in place before the launch that reads them.
  putSetting(QStringLiteral("yes"));
  const QString noteWindow = noteWindowIdentifierPrefix + QString::fromLatin1(HardcodedNoteIdentifiers::welcome);
  ASSERT_TRUE(RestorationStore(dir_.path() + QStringLiteral("/WindowRestoration.json"))
                  .save({WindowRestoration{QStringLiteral("ViewerWindow:0F1C2B3A-0000-4000-8000-000000000001"), {}, {}},
                         WindowRestoration{noteWindow, {}, {}},
                         WindowRestoration{preferencesWindowIdentifierPrefix, {}, {}}}));

  // The checks under the covers run only if the unlock window appears. Without this flag a launch
  // that never asked would skip them unnoticed.
  bool checkedWhileCovered = false;
  // Runs inside launch(), before that call has returned its reference, so the application is
  // reached through app_ here.
  modal_->answerDialog([&](QDialog& dialog) {
    EXPECT_TRUE(app_->privacyShieldsShowing());
    EXPECT_EQ(app_->viewerWindowControllers().size(), 1u);
    EXPECT_EQ(app_->noteWindowControllers().size(), 1u);
    for (QWidget* window : registry_.allWindows()) {
      // Opacity 0 makes the window invisible, and the input flag lets clicks pass through it. Both
      // are needed, or an unseen window could still be used.
      EXPECT_EQ(window->windowOpacity(), 0.0) << window->objectName().toStdString();
      EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowTransparentForInput)) << window->objectName().toStdString();
    }
    EXPECT_NE(app_->viewerWindowControllers().front()->window()->findChild<QWidget*>(QStringLiteral("privacyShieldView")),
              nullptr);
    EXPECT_NE(app_->noteWindowControllers().front()->window()->findChild<QWidget*>(QStringLiteral("privacyShieldView")),
              nullptr);
    // Every command that shows, makes, moves, copies or prints notes or changes the password is off.
    const std::vector<std::pair<const char*, bool>> commands = {
        {AppCommands::newNote, false},          {AppCommands::newViewerWindow, false},
        {AppCommands::print, false},            {AppCommands::printInfo, false},
        {AppCommands::moveToFolder, false},     {AppCommands::copyToFolder, false},
        {AppCommands::changeEncryptionPassword, false}, {AppCommands::changePrivacyShieldMode, true},
        {AppCommands::openPreferencesWindow, true},     {AppCommands::quit, true},
    };
    // Locking, preferences and quitting stay available, so a covered application can still be
    // left.
    for (const auto& [command, enabled] : commands) {
      CommandState state;
      EXPECT_EQ(app_->validateMenuItem(QString::fromLatin1(command), state), enabled) << command;
    }
    EXPECT_EQ(qobject_cast<PrivacyShieldViewController*>(&dialog)->passwordEntry()->isShowingPlainText(), true);
    saveScreenshot(&dialog, QStringLiteral("privacy-shield-unlock"));
    checkedWhileCovered = true;
    // The function is built and called at once on the window already open: "not it" is refused,
    // then the right password ends the window.
    return submitPasswords({QStringLiteral("not it"), QString::fromLatin1(kPassword)})(dialog);
  });
  AppDelegate& app = launch(std::make_shared<FactoryWithPreferences>());
  EXPECT_TRUE(checkedWhileCovered);
  EXPECT_EQ(exits_, 0);
  EXPECT_TRUE(app.launchFinished());
  // The password uncovers this run only. The lock itself stays on for the next launch.
  EXPECT_TRUE(app.privacyShieldModeEnabled());
  EXPECT_FALSE(app.privacyShieldsShowing());
  ASSERT_EQ(registry_.allWindows().size(), 3u);
  // A widget handed to deleteLater stays a child until its deferred delete is handled, and
  // findChild would still find it. The event is therefore delivered before the windows are
  // searched.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  for (QWidget* window : registry_.allWindows()) {
    EXPECT_EQ(window->windowOpacity(), 1.0) << window->objectName().toStdString();
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowTransparentForInput)) << window->objectName().toStdString();
    EXPECT_EQ(window->findChild<QWidget*>(QStringLiteral("privacyShieldView")), nullptr);
  }
  ASSERT_NE(app.preferencesWindow(), nullptr);
  EXPECT_EQ(app.preferencesWindow()->windowOpacity(), 1.0);
  CommandState state;
  EXPECT_TRUE(app.validateMenuItem(QString::fromLatin1(AppCommands::changeEncryptionPassword), state));
  EXPECT_TRUE(waitForIdle());
}

TEST_F(PrivacyShieldTest, ClosingTheUnlockWindowQuitsCovered) {
  makeExistingStore(QString::fromLatin1(kPassword), QString::fromLatin1(kPassword));
  putSetting(QStringLiteral("yes"));
  modal_->answerDialog([](QDialog& dialog) {
    // Escape does nothing; closing the window ends it without the password.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_EQ(dialog.result(), 0);
    dialog.close();
    return dialog.result();
  });
  AppDelegate& app = launch();
  EXPECT_EQ(exits_, 1);
  EXPECT_TRUE(app.isTerminating());
  EXPECT_FALSE(app.launchFinished());
  // The covers stay up while the application ends, so leaving without the password never shows the
  // notes.
  EXPECT_TRUE(app.privacyShieldsShowing());
  ASSERT_EQ(app.viewerWindowControllers().size(), 1u);
  EXPECT_NE(app.viewerWindowControllers().front()->window()->findChild<QWidget*>(QStringLiteral("privacyShieldView")),
            nullptr);
}

TEST_F(PrivacyShieldTest, OnlyAnExactYesOnAStoreNotMadeInThisRunCovers) {
  // "Yes" and other values count as off: no unlock window (an unscripted one fails the test).
  for (const QString& value : {QStringLiteral("Yes"), QStringLiteral("YES"), QStringLiteral("no"), QString()}) {
    SCOPED_TRACE(value.toStdString());
    makeExistingStore(QString::fromLatin1(kPassword), QString::fromLatin1(kPassword));
    putSetting(value);
    AppDelegate& app = launch();
    EXPECT_FALSE(app.privacyShieldModeEnabled());
    EXPECT_FALSE(app.privacyShieldsShowing());
    EXPECT_TRUE(app.launchFinished());
    EXPECT_TRUE(waitForIdle());
    // Each value gets a fresh fixture, and app is not used past this point. The last round also
    // ends with SetUp, which leaves a clean store_ for the part below the loop.
    TearDown();
    SetUp();
  }

  // A store created in this run shows no covers, even with the lock stored.
  ASSERT_TRUE(store_->createDatabase(QString::fromLatin1(kPassword)));
  SaveRequest request;
  request.append(SaveTransaction(SaveTransactionType::putSetting,
                                 Setting(QString::fromLatin1(Settings::privacyEnabled), QStringLiteral("yes"))));
  ASSERT_TRUE(store_->saveRequest(request));
  AppDelegate& app = launch();
  EXPECT_TRUE(store_->newlyCreated());
  // The lock counts as on, yet nothing is covered: the flag follows the stored setting, while the
  // covers also need a store from an earlier run.
  EXPECT_TRUE(app.privacyShieldModeEnabled());
  EXPECT_FALSE(app.privacyShieldsShowing());
  EXPECT_EQ(modal_->dialogCount(), 0);
  EXPECT_TRUE(waitForIdle());
}

TEST_F(PrivacyShieldTest, UnlockingWhileCoveredAsksThePasswordFirst) {
  AppDelegate& app = launchUnlocked();
  ASSERT_TRUE(waitForIdle());
  // Builds the covered state by hand in three steps, stored value, flag and covers, because this
  // launch began with the lock off and showed no unlock window.
  putSetting(QStringLiteral("yes"));
  app.setPrivacyShieldModeEnabled(true);
  app.showPrivacyShields();

  // Cancelled: the lock stays.
  modal_->answerDialog([](QDialog& dialog) {
    // Under covers the command asks through the same window class that locking uses, not the one
    // shown at launch.
    qobject_cast<EnablePrivacyShieldViewController*>(&dialog)->cancelAction();
    return dialog.result();
  });
  ASSERT_TRUE(perform(AppCommands::changePrivacyShieldMode));
  EXPECT_TRUE(app.privacyShieldModeEnabled());
  EXPECT_EQ(storedSetting(), QStringLiteral("yes"));

  modal_->answerDialog(submitPasswords({QStringLiteral("guess"), QString::fromLatin1(kPassword)}));
  answerUnlockedAlert();
  ASSERT_TRUE(perform(AppCommands::changePrivacyShieldMode));
  EXPECT_FALSE(app.privacyShieldModeEnabled());
  EXPECT_EQ(storedSetting(), QStringLiteral("no"));
  // The covers go only with hidePrivacyShields; a wrong password leaves them.
  EXPECT_TRUE(app.privacyShieldsShowing());
  // The password is checked before anything is hidden, and the result tells whether the covers
  // went. The lock is already off here, so the check does not depend on it.
  EXPECT_FALSE(app.hidePrivacyShieldsIfValidPassword(QStringLiteral("guess")));
  EXPECT_TRUE(app.privacyShieldsShowing());
  EXPECT_TRUE(app.hidePrivacyShieldsIfValidPassword(QString::fromLatin1(kPassword)));
  EXPECT_FALSE(app.privacyShieldsShowing());
}

}  // namespace
}  // namespace brimwald::test
