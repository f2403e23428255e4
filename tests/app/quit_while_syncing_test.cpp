// Quitting while the sync engine is busy (the countdown window), and the sync trouble alerts.
#include "AppTestSupport.h"

#include "app/QuitWhileSyncing.h"
#include "app/SyncAlerts.h"
#include "foundation/MainQueue.h"
#include "foundation/NotificationCenter.h"
#include "foundation/ManualMainQueue.h"
#include "kit/TextHelpers.h"
#include "sync/CloudNames.h"

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>

#include <functional>

namespace brimwald::test {
namespace {

QString countdownText(int seconds) {
  return QStringLiteral("If you do nothing, %1 will automatically quit in %2 seconds.").arg(applicationName()).arg(seconds);
}

class QuitWhileSyncingTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    quit_ = std::make_shared<QuitWhileSyncing>([this] { return engine().isSyncing(); }, defaults_.get());
    shouldTerminate_ = [this] { return quit_->applicationShouldTerminate(); };
  }
  void TearDown() override {
    if (previousQueue_) MainQueue::setInstance(previousQueue_);
    previousQueue_.reset();
    if (cloud_) cloud_->resume();
    AppFixture::TearDown();
  }

  // An application on an existing store whose first sync has ended, then paused as a bulk job
  // would pause it; the countdown runs on a manual main queue from here on.
  AppDelegate& launchPaused() {
    makeExistingStore(QString::fromLatin1(kPassword), QString::fromLatin1(kPassword));
    AppDelegate& app = launch();
    EXPECT_TRUE(waitForIdle());
    engine().pause();
    EXPECT_TRUE(engine().isSyncing());
    previousQueue_ = MainQueue::setInstance(queue_);
    return app;
  }

  static QuitViewController* quitWindow(QDialog& dialog) {
    auto* window = qobject_cast<QuitViewController*>(&dialog);
    EXPECT_NE(window, nullptr) << "expected the quit window, got " << dialog.objectName().toStdString();
    return window;
  }

  std::shared_ptr<QuitWhileSyncing> quit_;
  std::shared_ptr<ManualMainQueue> queue_ = std::make_shared<ManualMainQueue>();
  std::shared_ptr<MainQueue> previousQueue_;
};

TEST_F(QuitWhileSyncingTest, IdleQuitsAtOnceWhateverTheDefault) {
  makeExistingStore(QString::fromLatin1(kPassword), QString::fromLatin1(kPassword));
  AppDelegate& app = launch();
  ASSERT_TRUE(waitForIdle());
  EXPECT_TRUE(app.requestQuit());
  EXPECT_EQ(exits_, 1);
  EXPECT_EQ(modal_->dialogCount(), 0);
}

TEST_F(QuitWhileSyncingTest, PausedCountsDownAndQuitsAtZero) {
  AppDelegate& app = launchPaused();
  modal_->answerDialog([this](QDialog& dialog) {
    QuitViewController* window = quitWindow(dialog);
    if (!window) return 0;
    EXPECT_EQ(window->infoTextField()->text(), countdownText(30));
    EXPECT_TRUE(quit_->isQuitWindowShowing());
    saveScreenshot(window, QStringLiteral("quit-while-syncing"));
    queue_->advance(29'000);
    EXPECT_EQ(window->infoTextField()->text(), countdownText(1));
    EXPECT_EQ(dialog.result(), 0);
    queue_->advance(1'000);
    EXPECT_EQ(window->countdownSeconds(), 0);
    EXPECT_EQ(window->infoTextField()->text(), countdownText(0));
    return dialog.result();
  });
  EXPECT_TRUE(app.requestQuit());
  EXPECT_EQ(exits_, 1);
  EXPECT_FALSE(quit_->isQuitWindowShowing());
  // The default is stored only by the check box.
  EXPECT_FALSE(defaults_->hasStoredValue(UserDefaultsKeys::ShowQuitWhileSyncingConfirmation));
}

TEST_F(QuitWhileSyncingTest, ASyncEndingMidwayQuitsAtTheNextTick) {
  AppDelegate& app = launchPaused();
  modal_->answerDialog([this](QDialog& dialog) {
    QuitViewController* window = quitWindow(dialog);
    if (!window) return 0;
    queue_->advance(6'500);
    EXPECT_EQ(window->countdownSeconds(), 24);
    engine().resume();  // the bulk job ends 6.5 s in
    EXPECT_FALSE(engine().isSyncing());
    queue_->advance(499);
    EXPECT_EQ(dialog.result(), 0);
    queue_->advance(1);
    EXPECT_EQ(dialog.result(), 1);
    EXPECT_EQ(window->countdownSeconds(), 23);
    EXPECT_EQ(window->infoTextField()->text(), countdownText(23));
    // Ended: no further tick.
    queue_->advance(5'000);
    EXPECT_EQ(window->countdownSeconds(), 23);
    return dialog.result();
  });
  EXPECT_TRUE(app.requestQuit());
  EXPECT_EQ(exits_, 1);
}

TEST_F(QuitWhileSyncingTest, ASecondQuitRequestIsCancelledAndTheFirstWindowStays) {
  AppDelegate& app = launchPaused();
  modal_->answerDialog([this, &app](QDialog& dialog) {
    QuitViewController* window = quitWindow(dialog);
    if (!window) return 0;
    queue_->advance(2'000);
    EXPECT_FALSE(app.requestQuit());
    EXPECT_EQ(exits_, 0);
    EXPECT_TRUE(quit_->isQuitWindowShowing());
    EXPECT_EQ(dialog.result(), 0);
    EXPECT_EQ(window->countdownSeconds(), 28);
    window->quitButton()->click();
    return dialog.result();
  });
  EXPECT_TRUE(app.requestQuit());
  EXPECT_EQ(exits_, 1);
  EXPECT_EQ(modal_->dialogCount(), 1);
}

TEST_F(QuitWhileSyncingTest, SuppressionIsStoredOnlyWhenTheWindowQuits) {
  AppDelegate& app = launchPaused();
  // Ticked, then cancelled: nothing stored, no quit, the countdown stopped.
  modal_->answerDialog([this](QDialog& dialog) {
    QuitViewController* window = quitWindow(dialog);
    if (!window) return 0;
    window->suppressionButton()->setChecked(true);
    window->cancelButton()->click();
    const int seconds = window->countdownSeconds();
    queue_->advance(3'000);
    EXPECT_EQ(window->countdownSeconds(), seconds);
    return dialog.result();
  });
  EXPECT_FALSE(app.requestQuit());
  EXPECT_EQ(exits_, 0);
  EXPECT_FALSE(defaults_->hasStoredValue(UserDefaultsKeys::ShowQuitWhileSyncingConfirmation));

  // Ticked, then quit: false stored; the next question during a sync asks nothing.
  modal_->answerDialog([this](QDialog& dialog) {
    QuitViewController* window = quitWindow(dialog);
    if (!window) return 0;
    window->suppressionButton()->setChecked(true);
    window->quitButton()->click();
    return dialog.result();
  });
  EXPECT_TRUE(quit_->applicationShouldTerminate());
  EXPECT_TRUE(defaults_->hasStoredValue(UserDefaultsKeys::ShowQuitWhileSyncingConfirmation));
  EXPECT_FALSE(defaults_->boolValue(UserDefaultsKeys::ShowQuitWhileSyncingConfirmation));
  EXPECT_TRUE(engine().isSyncing());
  EXPECT_TRUE(app.requestQuit());
  EXPECT_EQ(exits_, 1);
  EXPECT_EQ(modal_->dialogCount(), 2);
}

// ---- sync trouble alerts ---------------------------------------------------------------------

class SyncAlertsTest : public AppFixture {
 protected:
  // The fixture's application with the alerts installed as the application installs them.
  AppDelegate& launchWithAlerts() {
    makeExistingStore(QString::fromLatin1(kPassword), QString::fromLatin1(kPassword));
    AppDependencies deps;
    deps.store = store_.get();
    deps.defaults = defaults_.get();
    deps.engine = [this]() -> Cloud& { return engine(); };
    deps.registry = &registry_;
    deps.commands = &commands_;
    deps.restoration = RestorationStore(dir_.path() + QStringLiteral("/WindowRestoration.json"));
    deps.exitApplication = [this] { ++exits_; };
    deps.databasePasswordChanged = [this](const QString& password) { password_->set(password); };
    deps.showSyncError = [this](const QString& name, const QString& serverMessage) {
      alerts_.showCloudSyncError(name, serverMessage);
    };
    deps.showAccountTrouble = [this](const QString& reason) { alerts_.showAccountTrouble(reason); };
    deps.showConflictCopies = [this](const QStringList& titles) { alerts_.showConflictCopies(titles); };
    app_ = std::make_unique<AppDelegate>(std::move(deps));
    app_->connectBeforeRunLoop();
    app_->openUntitledWindowIfNeeded();
    app_->applicationDidFinishLaunching();
    return *app_;
  }
  // One sync run whose database fetch fails with the code; waits until its reports arrived.
  void runFailingSync(CloudErrorCode code) {
    engine();
    const int fetches = callsOf(CloudCallKind::fetchDatabaseChanges);
    container_->failCalls(CloudCallKind::fetchDatabaseChanges, code, 0.05);
    engine().sync(CloudSyncPurpose::userInitiated);
    ASSERT_TRUE(QTest::qWaitFor([&] { return callsOf(CloudCallKind::fetchDatabaseChanges) > fetches; }, 20000));
    ASSERT_TRUE(waitForIdle());
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }

  SyncAlerts alerts_;
};

TEST_F(SyncAlertsTest, EachKindShowsOncePerProcess) {
  launchWithAlerts();
  ASSERT_TRUE(waitForIdle());
  struct Case {
    CloudErrorCode code;
    const char* name;
    QString message;
  };
  const std::vector<Case> cases = {
      {CloudErrorCode::quotaExceeded, CloudNotificationNames::errorQuotaExceeded, QStringLiteral("Your cloud storage is full.")},
      {CloudErrorCode::notAuthenticated, CloudNotificationNames::errorNotAuthenticated,
       QStringLiteral("A cloud account is not currently set up.")},
      {CloudErrorCode::serviceUnavailable, CloudNotificationNames::errorServiceUnavailable,
       QStringLiteral("The sync service is currently unavailable.")},
      {CloudErrorCode::credentialsRefused, CloudNotificationNames::errorCredentialsRefused,
       QStringLiteral("The cloud server refused this installation's sign-in.")},
  };
  size_t shown = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    modal_->answerAlert(kAlertFirstButtonReturn, false, c.message);
    runFailingSync(c.code);
    ASSERT_TRUE(QTest::qWaitFor([&] { return modal_->shownAlerts().size() == shown + 1; }, 5000));
    ++shown;
    EXPECT_TRUE(alerts_.hasShown(QString::fromLatin1(c.name)));
    EXPECT_EQ(modal_->shownAlerts().back().effectiveButtons(), QStringList{QStringLiteral("OK")});
    EXPECT_FALSE(modal_->shownAlerts().back().informative.contains(QLatin1String("iCloud")));
    // The same trouble in a later run of the same process: nothing (an unscripted alert fails).
    runFailingSync(c.code);
    EXPECT_EQ(modal_->shownAlerts().size(), shown);
  }
  EXPECT_TRUE(modal_->shownAlerts()[1].informative.contains(QLatin1String("cloud-account.ini")));
  EXPECT_TRUE(modal_->shownAlerts()[1].informative.contains(QLatin1String("run \"brimwald --cloud-login\" again")));
  // A refused password or passphrase says what was refused, in the backend's words, and how to
  // sign in again.
  const QString refused = modal_->shownAlerts()[3].informative;
  EXPECT_TRUE(refused.startsWith(QLatin1String("Injected failure: credentialsRefused."))) << refused.toStdString();
  EXPECT_TRUE(refused.contains(QLatin1String("run \"brimwald --cloud-login\" in a terminal"))) << refused.toStdString();
  EXPECT_FALSE(refused.contains(QLatin1String("not currently set up")));
  // A record on the server that could not be read and was set aside, as the engine reports it.
  const QString skipped = QString::fromLatin1(CloudNotificationNames::errorRecordSkipped);
  modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("A note on the server could not be read and was skipped."));
  NotificationCenter::defaultCenter().post(skipped, &engine());
  ASSERT_TRUE(QTest::qWaitFor([&] { return modal_->shownAlerts().size() == shown + 1; }, 5000));
  ++shown;
  EXPECT_TRUE(alerts_.hasShown(skipped));
  NotificationCenter::defaultCenter().post(skipped, &engine());
  QCoreApplication::processEvents();
  EXPECT_EQ(modal_->shownAlerts().size(), shown);
  // A new process (a new SyncAlerts) may show them again.
  SyncAlerts later;
  modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("storage is full"));
  EXPECT_TRUE(later.showCloudSyncError(QString::fromLatin1(CloudNotificationNames::errorQuotaExceeded)));
  EXPECT_FALSE(later.showCloudSyncError(QString::fromLatin1(CloudNotificationNames::errorQuotaExceeded)));
  EXPECT_FALSE(later.showCloudSyncError(QStringLiteral("Cloud_SyncFinished")));
}

// Edits kept as conflict copies: every run that made copies is told, in one alert that names
// the notes (a note without a title by the list's name for it).
TEST_F(SyncAlertsTest, ConflictCopiesAreToldAfterEveryRunThatMadeThemNamingTheNotes) {
  launchWithAlerts();
  ASSERT_TRUE(waitForIdle());
  const QString name = QString::fromLatin1(CloudNotificationNames::conflictCopiesMade);
  const QString key = QString::fromLatin1(CloudUserInfoKeys::conflictCopyTitles);
  struct Case {
    QStringList titles;
    QString message;
    QStringList informativeParts;
  };
  const std::vector<Case> cases = {
      {{QStringLiteral("Shopping")},
       QStringLiteral("Your edit of \u201cShopping\u201d was kept as a conflict copy."),
       {QStringLiteral("\u201cShopping (conflict copy)\u201d")}},
      {{QStringLiteral("Shopping")},  // the same note in a later run: told again
       QStringLiteral("Your edit of \u201cShopping\u201d was kept as a conflict copy."),
       {QStringLiteral("\u201cShopping (conflict copy)\u201d")}},
      {{QStringLiteral("Roses"), QString(), QStringLiteral("Roses")},
       QStringLiteral("Your edits of several notes were kept as conflict copies."),
       {QStringLiteral("\u201cRoses\u201d, \u201cNew Note\u201d."), QStringLiteral("(conflict copy)")}},
  };
  size_t shown = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.toStdString());
    modal_->answerAlert(kAlertFirstButtonReturn, false, c.message);
    NotificationCenter::defaultCenter().post(name, &engine(), {{key, c.titles}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return modal_->shownAlerts().size() == shown + 1; }, 5000));
    ++shown;
    const auto& alert = modal_->shownAlerts().back();
    EXPECT_EQ(alert.message, c.message);
    EXPECT_EQ(alert.effectiveButtons(), QStringList{QStringLiteral("OK")});
    for (const QString& part : c.informativeParts) EXPECT_TRUE(alert.informative.contains(part)) << alert.informative.toStdString();
  }
}

// A server that refused the connection is quoted in the service-unavailable alert, in its own
// words, above what Brimwald does meanwhile.
TEST_F(SyncAlertsTest, TheServiceUnavailableAlertQuotesTheServersRefusal) {
  launchWithAlerts();
  ASSERT_TRUE(waitForIdle());
  const QString words = QStringLiteral("The cloud server refused the connection: too many connections for role \"alice\"");
  modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("The sync service is currently unavailable."));
  NotificationCenter::defaultCenter().post(QString::fromLatin1(CloudNotificationNames::errorServiceUnavailable), &engine(),
                                           {{QString::fromLatin1(CloudUserInfoKeys::serverMessage), words}});
  ASSERT_TRUE(QTest::qWaitFor([&] { return modal_->shownAlerts().size() == 1; }, 5000));
  const QString informative = modal_->shownAlerts().back().informative;
  EXPECT_TRUE(informative.startsWith(QStringLiteral("The server said: ") + words)) << informative.toStdString();
  EXPECT_TRUE(informative.contains(QLatin1String("will keep trying to sync")));
  EXPECT_FALSE(informative.contains(QLatin1String("internet")));
}

// The account's storage cannot be used: one alert that gives the engine's reason, however many
// runs fail the same way.
TEST_F(SyncAlertsTest, AnUnusableAccountPausesSyncWithOneAlertThatSaysWhy) {
  engine();
  container_->failCalls(CloudCallKind::accountStatus, CloudErrorCode::internalError, std::nullopt, 2);
  modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("Syncing is paused."));
  // The launch's sync, then one asked for.
  launchWithAlerts();
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    if (run == 2) engine().sync(CloudSyncPurpose::userInitiated);
    ASSERT_TRUE(QTest::qWaitFor([&] { return callsOf(CloudCallKind::accountStatus) >= run; }, 20000));
    ASSERT_TRUE(waitForIdle());
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    ASSERT_TRUE(QTest::qWaitFor([&] { return modal_->shownAlerts().size() == 1; }, 5000));
  }
  ASSERT_FALSE(engine().accountTrouble().isEmpty());
  EXPECT_TRUE(modal_->shownAlerts()[0].informative.contains(engine().accountTrouble()))
      << modal_->shownAlerts()[0].informative.toStdString();
  EXPECT_EQ(modal_->shownAlerts()[0].effectiveButtons(), QStringList{QStringLiteral("OK")});
}

// A pause that ended (the folder came back) and a later one (it went away again) are two
// pauses: each is told, not only the first of the process.
TEST_F(SyncAlertsTest, EachPauseOfTheSameProcessIsToldAgain) {
  engine();
  container_->failCalls(CloudCallKind::accountStatus, CloudErrorCode::internalError, std::nullopt, 1);
  modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("Syncing is paused."));
  launchWithAlerts();
  auto runUntilIdle = [&](int accountChecks) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return callsOf(CloudCallKind::accountStatus) >= accountChecks; }, 20000));
    ASSERT_TRUE(waitForIdle());
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  };
  runUntilIdle(1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return modal_->shownAlerts().size() == 1; }, 5000));
  ASSERT_FALSE(engine().accountTrouble().isEmpty());

  // The account is usable again: the pause ends without a word.
  engine().sync(CloudSyncPurpose::userInitiated);
  runUntilIdle(2);
  ASSERT_TRUE(engine().accountTrouble().isEmpty());
  EXPECT_EQ(modal_->shownAlerts().size(), 1u);

  // A new pause, found in the middle of a run (the run goes back to the account check): one
  // more alert, with its reason.
  container_->failCalls(CloudCallKind::fetchDatabaseChanges, CloudErrorCode::accountTemporarilyUnavailable, std::nullopt, 1);
  container_->failCalls(CloudCallKind::accountStatus, CloudErrorCode::internalError, std::nullopt, 1);
  modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("Syncing is paused."));
  engine().sync(CloudSyncPurpose::userInitiated);
  runUntilIdle(3);
  ASSERT_TRUE(QTest::qWaitFor([&] { return modal_->shownAlerts().size() == 2; }, 5000));
  ASSERT_FALSE(engine().accountTrouble().isEmpty());
  EXPECT_TRUE(modal_->shownAlerts()[1].informative.contains(engine().accountTrouble()))
      << modal_->shownAlerts()[1].informative.toStdString();
}

// Each cause of a paused sync says what it is and what to do, in words, without the keyring's
// or the backend's codes.
TEST_F(SyncAlertsTest, APausedSyncNamesItsCauseWithoutInternalCodes) {
  struct Case {
    const char* name;
    bool keyringReachable;
    QStringList contains;
    QStringList never;
  };
  const std::vector<Case> cases = {
      {"a second installation without the folder's key",
       true,
       {QStringLiteral("holds no key for the cloud folder"), QStringLiteral("give this one its key"),
        QStringLiteral("secret-tool store"), QStringLiteral("secret-tool lookup")},
       {}},
      {"no keyring at all", false, {QStringLiteral("cannot reach the keyring")}, {QStringLiteral("moved")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeCloudFolderOfAnotherInstallation();
    cloudKeyring_->makeUnavailable(!c.keyringReachable);
    modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("Syncing is paused."));
    launchWithAlerts();
    ASSERT_TRUE(QTest::qWaitFor([&] { return callsOf(CloudCallKind::accountStatus) >= 1; }, 20000));
    ASSERT_TRUE(waitForIdle());
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    ASSERT_TRUE(QTest::qWaitFor([&] { return modal_->shownAlerts().size() == 1; }, 5000));
    const QString informative = modal_->shownAlerts()[0].informative;
    for (const QString& part : c.contains) EXPECT_TRUE(informative.contains(part)) << informative.toStdString();
    for (const QString& part : c.never) EXPECT_FALSE(informative.contains(part)) << informative.toStdString();
    for (const char* code : {"noPassword", "unhandledError", "internalError", "(removed)"})
      EXPECT_FALSE(informative.contains(QLatin1String(code))) << informative.toStdString();
    if (c.keyringReachable) { EXPECT_TRUE(informative.contains(QFileInfo(cloudFolder()).canonicalFilePath())); }
    // Nothing was synced: no time of a last sync.
    EXPECT_EQ(defaults_->doubleValue(UserDefaultsKeys::LastCloudKitSyncStatus), 0.0);
    if (&c != &cases.back()) {
      TearDown();
      SetUp();
      alerts_ = SyncAlerts();  // a new run of the application
    }
  }
}

QStringList entries(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// A cloud folder that this installation synced with, made unusable: the alert names the real
// cause in words (read-only, not there), never that the folder cannot be made, and nothing is
// made in its place.
TEST_F(SyncAlertsTest, AnUnusableCloudFolderIsToldByItsRealCause) {
  struct Case {
    const char* name;
    // Makes the synced folder unusable; false where this machine cannot.
    std::function<bool(const QString& folder)> spoil;
    std::function<void(const QString& folder)> mend;
    QString says;
    bool folderStays;  // the folder is still at its place while it cannot be used
  };
  const std::vector<Case> cases = {
      {"moved aside",
       [](const QString& folder) { return QDir().rename(folder, folder + QStringLiteral(" (moved)")); },
       [](const QString& folder) { QDir().rename(folder + QStringLiteral(" (moved)"), folder); },
       QStringLiteral("The cloud folder \"%1\" is not there"), false},
      {"read-only",
       [](const QString& folder) {
         // Immutable: root cannot write it either.
         return QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), folder}) == 0;
       },
       [](const QString& folder) { QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), folder}); },
       QStringLiteral("The cloud folder \"%1\" is read-only: Brimwald cannot sync until it can write there."), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString folder = cloudFolder();
    {
      // This installation synced with the folder before: the keyring keeps its key.
      EmbeddedCloudOptions options;
      options.secretBackend = cloudKeyring_;
      options.folder = folder;
      auto before = makeEmbeddedCloudContainer(options);
      auto answered = std::make_shared<std::atomic<bool>>(false);
      before->accountStatus([answered](CloudAccountStatus, const std::optional<CloudError>&) { answered->store(true); });
      ASSERT_TRUE(QTest::qWaitFor([&] { return answered->load(); }, 20000));
      ASSERT_TRUE(QFileInfo::exists(folder + QStringLiteral("/CloudDatabase.sqlite")));
    }
    const QStringList before = entries(folder);
    if (!c.spoil(folder)) GTEST_SKIP() << c.name << " cannot be made here";
    modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("Syncing is paused."));
    launchWithAlerts();
    ASSERT_TRUE(QTest::qWaitFor([&] { return callsOf(CloudCallKind::accountStatus) >= 1; }, 20000));
    ASSERT_TRUE(waitForIdle());
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    ASSERT_TRUE(QTest::qWaitFor([&] { return modal_->shownAlerts().size() == 1; }, 5000));
    const QString informative = modal_->shownAlerts()[0].informative;
    // Nothing was made in the folder's place, nor in it.
    EXPECT_EQ(QFileInfo::exists(folder), c.folderStays);
    EXPECT_EQ(entries(folder), c.folderStays ? before : QStringList());
    c.mend(folder);
    EXPECT_TRUE(informative.contains(c.says.arg(folder))) << informative.toStdString();
    EXPECT_FALSE(informative.contains(QStringLiteral("Cannot create"))) << informative.toStdString();
    const QString trouble = engine().accountTrouble();
    EXPECT_FALSE(trouble.isEmpty());
    EXPECT_TRUE(informative.startsWith(trouble)) << "the alert gives the engine's reason as it stands";
    if (&c != &cases.back()) {
      TearDown();
      SetUp();
      alerts_ = SyncAlerts();  // a new run of the application
    }
  }
}

}  // namespace
}  // namespace brimwald::test
