// The process from start to end; see ApplicationMain.h and AppDelegate.h.
#include "app/ApplicationMain.h"

#include "app/AppDelegate.h"
#include "app/ApplicationStart.h"
#include "app/QuitWhileSyncing.h"
#include "app/SingleInstance.h"
#include "app/StatusItem.h"
#include "app/SyncAlerts.h"
#include "app/UpdateCheck.h"
#include "app/UserDefaultsKeys.h"
#include "clouddb/PostgresCloud.h"
#include "crypto/EncryptedContainer.h"
#include "foundation/Clock.h"
#include "foundation/ProcessMemory.h"
#include "kit/Localization.h"
#include "kit/UserDefaults.h"
#include "kit/WindowRegistry.h"
#include "locations/LocationGuru.h"
#include "store/NoteManager.h"
#include "store/ShareStore.h"
#include "sync/Cloud.h"

#include <QApplication>
#include <QIcon>
#include <QLocale>
#include <QTimer>

#include <cstdio>
#include <optional>

namespace brimwald {

namespace {

// The commands of a PostgreSQL cloud server and account run in the terminal, without a window:
// "--cloud-login" keeps the account's secrets in the keyring, "--cloud-prepare-server
// <admin conninfo>" creates or upgrades the server's schema, "--cloud-server-end-idle-sessions
// <admin conninfo> <minutes>" (from cron) ends the members' sessions left idle in a transaction.
// Nothing otherwise.
std::optional<int> runCloudCommand(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const QByteArray command = argv[1];
  if (command == "--cloud-login" && argc == 2) {
    QCoreApplication application(argc, argv);
    return runPostgresCloudLogin(terminalCloudLoginPrompter());
  }
  if (command == "--cloud-prepare-server" && argc == 3) {
    QCoreApplication application(argc, argv);
    return runPostgresCloudServerPreparation(terminalCloudLoginPrompter(), QString::fromLocal8Bit(argv[2]));
  }
  if (command == "--cloud-server-end-idle-sessions" && argc == 4) {
    QCoreApplication application(argc, argv);
    bool ok = false;
    const int minutes = QByteArray(argv[3]).toInt(&ok);
    if (ok && minutes >= 0)
      return runPostgresCloudIdleSessionEnd(terminalCloudLoginPrompter(), QString::fromLocal8Bit(argv[2]), minutes);
  }
  if (command == "--cloud-login" || command == "--cloud-prepare-server" || command == "--cloud-server-end-idle-sessions") {
    std::fprintf(stderr, "usage: brimwald --cloud-login | --cloud-prepare-server \"<admin conninfo>\" |"
                         " --cloud-server-end-idle-sessions \"<admin conninfo>\" <minutes>\n");
    return 2;
  }
  return std::nullopt;
}

}  // namespace

int runApplication(int argc, char** argv) {
  configureAllocator();
  setApplicationNames();
  if (const auto code = runCloudCommand(argc, argv)) return *code;
  QApplication application(argc, argv);
  // The installed icon of the desktop entry, found in the icon theme by the same id.
  QApplication::setWindowIcon(QIcon::fromTheme(QGuiApplication::desktopFileName()));
  // Quitting always goes through the shell (AppDelegate::requestQuit).
  application.setQuitOnLastWindowClosed(false);
  installTranslations(QLocale());

  UserDefaults& defaults = UserDefaults::standard();
  setupDefaults(defaults);

  SingleInstance single;
  switch (single.acquire()) {
    case SingleInstance::Outcome::forwarded:
      return 0;
    case SingleInstance::Outcome::otherNotAnswering:
      showAnotherCopyRunningAlert();
      return 0;
    case SingleInstance::Outcome::failed:
      qWarning("Cannot check for another running copy of Brimwald; going on.");
      break;
    case SingleInstance::Outcome::first:
      break;
  }

  registerLastSyncTransformer();

  auto password = std::make_shared<DatabasePasswordHolder>();
  Cloud::configureShared(applicationCloudDependencies(defaults, password));

  AppDependencies dependencies;
  dependencies.databasePasswordChanged = [password](const QString& text) { password->set(text); };
  // Quitting during a sync asks first; each sync trouble is explained once per run.
  auto quitWhileSyncing = std::make_shared<QuitWhileSyncing>([] { return Cloud::shared().isSyncing(); }, &defaults);
  dependencies.shouldTerminate = [quitWhileSyncing] { return quitWhileSyncing->applicationShouldTerminate(); };
  auto syncAlerts = std::make_shared<SyncAlerts>();
  dependencies.showSyncError = [syncAlerts](const QString& name, const QString& serverMessage) {
    syncAlerts->showCloudSyncError(name, serverMessage);
  };
  dependencies.showAccountTrouble = [syncAlerts](const QString& reason) { syncAlerts->showAccountTrouble(reason); };
  dependencies.showConflictCopies = [syncAlerts](const QStringList& titles) { syncAlerts->showConflictCopies(titles); };
  dependencies.showDeletedNotesKept = [syncAlerts](const QStringList& titles) { syncAlerts->showDeletedNotesKept(titles); };
  // The position service starts at launch, so that the first new note already has a place.
  dependencies.startLocationService = [] { LocationGuru::shared(); };
  // At launch: the permission question once, then a check at most every "UpdaterFrequency" days.
  dependencies.scheduleUpdateCheck = [&defaults] {
    scheduleUpdateCheck(defaults, *SystemClock::shared(), Updater::shared());
  };
  // The tray icon with the note browser, made as the launch's last step; while it shows,
  // closing the last window keeps the application running.
  std::unique_ptr<StatusItem> statusItem;
  AppDelegate* appDelegate = nullptr;
  dependencies.setupStatusItem = [&statusItem, &appDelegate] {
    if (appDelegate && !statusItem) statusItem = StatusItem::forApplication(*appDelegate);
    if (statusItem) statusItem->setupStatusItem();
  };
  dependencies.statusItemShowing = [&statusItem] { return statusItem && statusItem->isShowing(); };
  AppDelegate delegate(std::move(dependencies));
  appDelegate = &delegate;
  single.setActivationHandler([&delegate] { delegate.activateFromOtherCopy(); });
  handleTerminationSignals([&delegate] {
    // Asked to stop from outside: no question about a running sync, but a note that cannot
    // be saved still asks before its text goes.
    delegate.requestQuit(AppDelegate::QuitRequest::signal);
  });

  delegate.connectBeforeRunLoop();
  delegate.restoreWindows();
  delegate.openUntitledWindowIfNeeded();
  // The launch steps (the first sync's start among them) follow the first window's first frame,
  // so that its titles are not held up by them; windows that the privacy shields must cover
  // before anything of them shows wait for nothing.
  QWidget* first = delegate.privacyShieldModeEnabled() ? nullptr : delegate.registry().frontWindow();
  runAfterFirstFrame(first, [&delegate] { delegate.applicationDidFinishLaunching(); }, kLaunchStepsLatestMs);
  const int code = application.exec();
  // The end, in this order (ApplicationMain.h).
  delegate.applicationWillTerminate();
  Cloud::shutdownShared();
  statusItem.reset();
  delegate.closeAllWindows();
  ShareStore::flushFolderExports();
  NoteManager::shared().close();
  // The keys derived for the store's files go with it.
  EncryptedContainer::clearKeyCache();
  defaults.synchronize();
  return code;
}

}  // namespace brimwald
