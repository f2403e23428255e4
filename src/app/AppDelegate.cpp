#include "app/AppDelegate.h"

#include "app/AppWindows.h"
#include "app/PrefsWindowController.h"
#include "app/HelpCommands.h"
#include "app/StoreUnlock.h"
#include "app/UserDefaultsKeys.h"
#include "foundation/Clock.h"
#include "foundation/DebugLog.h"
#include "foundation/MainQueue.h"
#include "foundation/PrivateTemporaryFolder.h"
#include "kit/Localization.h"
#include "kit/UserDefaults.h"
#include "kit/WindowHelpers.h"
#include "kit/WindowRegistry.h"
#include "migration/MigrationEntry.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "sync/Cloud.h"
#include "sync/CloudNames.h"
#include "viewer/FolderMenus.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QUuid>

#include <algorithm>

#ifndef BRIMWALD_VERSION
#define BRIMWALD_VERSION "0.0.0"
#endif

namespace brimwald {

namespace {

QString app(const char* key, const char* english, const char* comment = "") {
  return L(QStringLiteral("Application"), QString::fromLatin1(key), QString::fromUtf8(english),
           QString::fromUtf8(comment));
}

QString newWindowUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

template <class T>
void eraseValue(std::vector<T>& list, const T& value) {
  list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

}  // namespace

AppDelegate::AppDelegate(AppDependencies dependencies, QObject* parent)
    : QObject(parent),
      deps_(std::move(dependencies)),
      store_(deps_.store ? deps_.store : &NoteManager::shared()),
      defaults_(deps_.defaults ? deps_.defaults : &UserDefaults::standard()),
      registry_(deps_.registry ? deps_.registry : &WindowRegistry::shared()),
      commands_(deps_.commands ? deps_.commands : &Commands::shared()),
      windows_(deps_.windows ? deps_.windows : std::make_shared<AppWindowFactory>()),
      restoration_(deps_.restoration ? *deps_.restoration : RestorationStore()),
      mainQueue_(deps_.mainQueue ? deps_.mainQueue : MainQueue::instance()) {
  connect(registry_, &WindowRegistry::willClose, this, [this](QWidget* window) { windowWillClose(window); });
  commands_->setApplicationResponder(this);
  buildMenus();
  observeApplication();
}

AppDelegate::~AppDelegate() {
  commands_->setApplicationResponder(nullptr);
  syncErrorObservers_.clear();
  if (hasRemoteNotificationObserver_ && launchFinished_) engine().container().removeObserver(remoteNotificationObserver_);
  // The windows go before the menus they carry.
  closeAllWindows();
}

void AppDelegate::closeAllWindows() {
  terminating_ = true;
  const auto viewers = viewers_;
  for (ViewerWindowController* viewer : viewers) delete viewer->window();
  const auto notes = noteWindows_;
  for (NoteWindowController* note : notes) delete note->window();
  delete preferencesWindow_.data();
  delete photoWindow_.data();
}

Cloud& AppDelegate::engine() const { return deps_.engine ? deps_.engine() : Cloud::shared(); }

MainQueue& AppDelegate::mainQueue() const { return *mainQueue_; }

void AppDelegate::observeApplication() {
  auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!application) return;
  // Leaving the application (another application comes forward, the windows are hidden or
  // the session locks) saves every open note.
  connect(application, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state != Qt::ApplicationActive && launchFinished_) saveAllOpenNotes();
  });
  // The session ends: save before the process goes.
  connect(application, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { saveAllOpenNotes(); });
  connect(application, &QCoreApplication::aboutToQuit, this, [this] { applicationWillTerminate(); });
}

// ---- start-up ------------------------------------------------------------------------------

void AppDelegate::setDatabasePassword(const QString& password) {
  databasePassword_ = password;
  if (deps_.databasePasswordChanged) deps_.databasePasswordChanged(password);
}

bool AppDelegate::connectBeforeRunLoop() {
  StoreUnlock unlock(*store_, defaults_);
  const auto password = unlock.connectBeforeRunLoop();
  if (!password) return false;
  connectedBeforeRunLoop_ = true;
  setDatabasePassword(*password);
  if (store_->settingValueForKey(QString::fromLatin1(Settings::privacyEnabled)) ==
      QString::fromLatin1(SettingsValues::yes)) {
    privacyShieldModeEnabled_ = true;
  }
  return true;
}

int AppDelegate::restoreWindows() {
  const std::vector<WindowRestoration> saved = restoration_.load();
  int restored = 0;
  // Back to front, so that the front window of the last run ends in front.
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    const auto result = restoreWindowWithIdentifier(it->identifier);
    QWidget* const* window = std::get_if<QWidget*>(&result);
    if (!window || !*window) continue;
    if (!it->geometry.isEmpty()) RestorationStore::applyGeometry(**window, it->geometry);
    if (ViewerWindowController* viewer = viewerForWindow(*window)) viewer->restoreState(it->state);
    if (auto* preferences = qobject_cast<PrefsWindowController*>(*window)) preferences->restoreState(it->state);
    (*window)->show();
    registry_->bringToFront(*window);
    ++restored;
  }
  return restored;
}

bool AppDelegate::openUntitledWindowIfNeeded() {
  if (!store_->isOpen() || !viewers_.empty() || !noteWindows_.empty()) return false;
  ViewerWindowController* viewer = makeViewerWindowController(std::nullopt, true);
  if (!viewer) return false;
  viewer->selectFolderWithIdentifier(QString::fromLatin1(HardcodedFolderIdentifiers::all));
  viewer->window()->show();
  registry_->bringToFront(viewer->window());
  return true;
}

void AppDelegate::applicationDidFinishLaunching() {
  // Dropped files, compressed videos and migration copies that a crashed run left behind.
  removeStalePrivateTemporaryFolders();

  // 1, 2, 3
  setDebugLoggingEnabled(defaults_->boolValue(UserDefaultsKeys::DebugLoggingEnabled));
  updateDebugMenuItem();

  // 4
  if (!connectedBeforeRunLoop_) {
    StoreUnlock unlock(*store_, defaults_);
    const auto password = unlock.connectOrCreateDatabase();
    if (!password) {
      // Nothing is open and nothing needs saving.
      terminating_ = true;
      willTerminateDone_ = true;
      if (deps_.exitApplication) deps_.exitApplication();
      else QCoreApplication::quit();
      return;
    }
    setDatabasePassword(*password);
    if (store_->settingValueForKey(QString::fromLatin1(Settings::privacyEnabled)) ==
        QString::fromLatin1(SettingsValues::yes)) {
      privacyShieldModeEnabled_ = true;
    }
  }

  // 5
  if (viewers_.empty() && store_->isOpen()) {
    if (ViewerWindowController* viewer = makeViewerWindowController(std::nullopt, true)) {
      viewer->selectFolderWithIdentifier(QString::fromLatin1(HardcodedFolderIdentifiers::all));
      viewer->window()->show();
      registry_->bringToFront(viewer->window());
    }
  }

  // 6
  if (deps_.startLocationService) deps_.startLocationService();

  // 7
  if (privacyShieldModeEnabled_ && !store_->newlyCreated()) {
    showPrivacyShields();
    if (deps_.runPrivacyShieldUnlock) deps_.runPrivacyShieldUnlock();
    else runPrivacyShieldUnlockWindow();
    // The unlock window was closed: the application is quitting, covered.
    if (terminating_) return;
  }

  // 8
  defaults_->set(UserDefaultsKeys::LatestAppVersionNumber, QStringLiteral(BRIMWALD_VERSION));

  // 9
  if (deps_.scheduleUpdateCheck) deps_.scheduleUpdateCheck();

  // 10: the helper application does not exist on Linux; nothing to observe.

  // 11
  for (const char* name : {CloudNotificationNames::errorServiceUnavailable, CloudNotificationNames::errorNotAuthenticated,
                           CloudNotificationNames::errorQuotaExceeded}) {
    const QString notificationName = QString::fromLatin1(name);
    const QPointer<AppDelegate> self(this);
    syncErrorObservers_.push_back(NotificationCenter::defaultCenter().addObserver(
        notificationName, [self, notificationName](const Notification&) {
          if (self && self->deps_.showSyncError) self->deps_.showSyncError(notificationName);
        }));
  }
  {
    const QPointer<AppDelegate> self(this);
    syncErrorObservers_.push_back(NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(CloudNotificationNames::errorAccountUnavailable), [self](const Notification& notification) {
          const QString reason = notification.userInfo.value(QString::fromLatin1(CloudUserInfoKeys::accountTrouble)).toString();
          if (self && self->deps_.showAccountTrouble) self->deps_.showAccountTrouble(reason);
        }));
  }

  // 12
  Cloud& cloud = engine();
  cloud.sync(CloudSyncPurpose::initial);

  // 13: silent pushes arrive on the cloud layer's threads; they are handled on the main queue.
  {
    const QPointer<AppDelegate> self(this);
    std::shared_ptr<MainQueue> queue = mainQueue_;
    remoteNotificationObserver_ =
        cloud.container().addRemoteNotificationObserver([self, queue](const CloudNotification& notification) {
          const QString subscriptionID = notification.subscriptionID;
          queue->dispatch([self, subscriptionID] {
            if (self) self->didReceiveRemoteNotification(subscriptionID);
          });
        });
    hasRemoteNotificationObserver_ = true;
  }

  // 14
  if (deps_.setupStatusItem) deps_.setupStatusItem();
  launchFinished_ = true;
}

void AppDelegate::didReceiveRemoteNotification(const QString& subscriptionID) {
  if (subscriptionID != databaseIdentifierRawValue(DatabaseIdentifiersWrapper::privateDatabase)) return;
  engine().sync(CloudSyncPurpose::remoteNotification);
}

// ---- quitting ------------------------------------------------------------------------------

bool AppDelegate::requestQuit() {
  if (terminating_) return true;
  if (deps_.shouldTerminate && !deps_.shouldTerminate()) return false;
  // A note whose save fails keeps the quit until the user retries, discards or cancels. The
  // windows are followed by pointer: one may close while another one's question is up.
  std::vector<QPointer<QWidget>> asked;
  for (NoteWindowController* window : noteWindows_) asked.emplace_back(window->window());
  std::vector<QPointer<QWidget>> discarded;
  for (const QPointer<QWidget>& widget : asked) {
    NoteWindowController* window = widget ? noteWindowForWindow(widget) : nullptr;
    if (!window) continue;
    auto* noteWindow = dynamic_cast<NoteWindow*>(window);
    const UnsavedNoteDecision decision =
        noteWindow ? noteWindow->saveOrAskBeforeClosing() : UnsavedNoteDecision::saved;
    if (decision == UnsavedNoteDecision::discarded) discarded.push_back(widget);
    if (decision != UnsavedNoteDecision::cancelled) continue;
    // The quit stops here. A window whose changes were discarded closes, as Discard Changes
    // does on a close: left open it would keep taking edits it never saves.
    for (const QPointer<QWidget>& gone : discarded) {
      if (gone) gone->close();
    }
    return false;
  }
  terminating_ = true;
  applicationWillTerminate();
  if (deps_.exitApplication) deps_.exitApplication();
  else QCoreApplication::quit();
  return true;
}

void AppDelegate::applicationWillTerminate() {
  if (willTerminateDone_) return;
  willTerminateDone_ = true;
  saveAllOpenNotes();
  if (store_->isOpen()) saveWindowRestoration();
  syncErrorObservers_.clear();
}

void AppDelegate::activateFromOtherCopy() {
  const std::vector<QWidget*> ordered = registry_->orderedWindows();
  QWidget* modal = QApplication::activeModalWidget();
  if (modal) {
    modal->raise();
    modal->activateWindow();
    return;
  }
  if (!ordered.empty()) {
    registry_->bringToFront(ordered.front());
    return;
  }
  if (store_->isOpen() && launchFinished_) openUntitledWindowIfNeeded();
}

// ---- windows -------------------------------------------------------------------------------

void AppDelegate::registerWindow(QWidget* window, const QString& identifier) {
  window->setObjectName(identifier);
  registry_->add(window, identifier);
}

ViewerWindowController* AppDelegate::makeViewerWindowController(const std::optional<QString>& identifier,
                                                                bool newIdentifier) {
  ViewerWindowController* viewer = windows_->makeViewer(*this);
  if (!viewer || !viewer->window()) return nullptr;
  const QString windowIdentifier = newIdentifier || !identifier
                                       ? viewerWindowIdentifierPrefix + newWindowUuid()
                                       : *identifier;
  viewers_.push_back(viewer);
  registerWindow(viewer->window(), windowIdentifier);
  return viewer;
}

NoteWindowController* AppDelegate::makeNoteWindowController(const std::optional<QString>& noteIdentifier,
                                                            bool newNote) {
  NoteWindowController* noteWindow = windows_->makeNoteWindow(*this);
  if (!noteWindow || !noteWindow->window()) return nullptr;
  const QString windowIdentifier = newNote || !noteIdentifier ? newNoteWindowIdentifierPrefix + newWindowUuid()
                                                              : noteWindowIdentifierPrefix + *noteIdentifier;
  const QPointer<QWidget> window(noteWindow->window());
  noteWindow->onFirstSave = [this, window](const QString& savedNote) {
    if (window) registry_->setIdentifier(window, noteWindowIdentifierPrefix + savedNote);
  };
  noteWindows_.push_back(noteWindow);
  registerWindow(noteWindow->window(), windowIdentifier);
  return noteWindow;
}

void AppDelegate::windowWillClose(QWidget* window) {
  bool wasDocumentWindow = false;
  if (ViewerWindowController* viewer = viewerForWindow(window)) {
    eraseValue(viewers_, viewer);
    wasDocumentWindow = true;
  }
  if (NoteWindowController* note = noteWindowForWindow(window)) {
    eraseValue(noteWindows_, note);
    wasDocumentWindow = true;
  }
  if (window == photoWindow_) photoWindow_ = nullptr;
  // Without a tray icon the application has nothing left to show: it quits, through the
  // same question as the Quit command.
  if (wasDocumentWindow && viewers_.empty() && noteWindows_.empty() && launchFinished_ && !terminating_ &&
      !(deps_.statusItemShowing && deps_.statusItemShowing())) {
    const QPointer<AppDelegate> self(this);
    mainQueue().dispatch([self] {
      if (self && self->viewers_.empty() && self->noteWindows_.empty()) self->requestQuit();
    });
  }
}

ViewerWindowController* AppDelegate::viewerForWindow(const QWidget* window) const {
  for (ViewerWindowController* viewer : viewers_) {
    if (viewer->window() == window) return viewer;
  }
  return nullptr;
}

NoteWindowController* AppDelegate::noteWindowForWindow(const QWidget* window) const {
  for (NoteWindowController* note : noteWindows_) {
    if (note->window() == window) return note;
  }
  return nullptr;
}

void AppDelegate::openWindowForNoteWithIdentifier(const QString& noteIdentifier) {
  if (!store_->isOpen()) return;
  for (NoteWindowController* note : noteWindows_) {
    if (note->representedNoteIdentifier() == noteIdentifier) {
      registry_->bringToFront(note->window());
      return;
    }
  }
  NoteWindowController* note = makeNoteWindowController(noteIdentifier, false);
  if (!note) return;
  note->specifyRepresentedNoteIdentifier(noteIdentifier);
  note->window()->show();
  registry_->bringToFront(note->window());
}

ViewerWindowController* AppDelegate::frontmostViewerWindowController() const {
  for (QWidget* window : registry_->orderedWindows()) {
    if (ViewerWindowController* viewer = viewerForWindow(window)) return viewer;
  }
  return nullptr;
}

QString AppDelegate::figureDefaultFolderIdentifierForNewNote() const {
  const QString fallback = QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);
  ViewerWindowController* viewer = frontmostViewerWindowController();
  if (!viewer) return fallback;
  const auto selected = viewer->selectedFolderIdentifier();
  if (!selected) return fallback;
  const auto folder = store_->folderWithIdentifier(*selected);
  if (!folder) return fallback;
  if (folder->type == static_cast<qint64>(FolderType::regular) ||
      folder->type == static_cast<qint64>(FolderType::unfiled)) {
    return folder->identifier;
  }
  return fallback;
}

void AppDelegate::newNoteAction() {
  if (!store_->isOpen()) return;
  if (defaults_->boolValue(UserDefaultsKeys::CreateNotesInViewerWindow)) {
    if (ViewerWindowController* viewer = frontmostViewerWindowController()) {
      viewer->newNote();
      return;
    }
  }
  NoteWindowController* note = makeNoteWindowController(std::nullopt, true);
  if (!note) return;
  note->window()->show();
  registry_->bringToFront(note->window());
}

void AppDelegate::newViewerWindowAction() {
  if (!store_->isOpen()) return;
  ViewerWindowController* viewer = makeViewerWindowController(std::nullopt, true);
  if (!viewer) return;
  viewer->selectFolderWithIdentifier(QString::fromLatin1(HardcodedFolderIdentifiers::all));
  viewer->window()->show();
  registry_->bringToFront(viewer->window());
}

QWidget* AppDelegate::preferencesWindow() {
  if (!preferencesWindowMade_) {
    preferencesWindowMade_ = true;
    preferencesWindow_ = windows_->makePreferencesWindow(*this);
    if (preferencesWindow_) registerWindow(preferencesWindow_, preferencesWindowIdentifierPrefix);
  }
  return preferencesWindow_;
}

void AppDelegate::openPreferencesWindowAction() {
  QWidget* window = preferencesWindow();
  if (!window) return;
  // Closing only hid it, and the registry let go of it: it joins again to be restored.
  if (!registry_->contains(window)) registerWindow(window, preferencesWindowIdentifierPrefix);
  registry_->bringToFront(window);
}

void AppDelegate::openPhotoWindow(QWidget* photoWindow, const QRect& frame) {
  // The previous attachment viewer is closed, not left behind without an owner.
  closePhotoViewer();
  if (!photoWindow) return;
  photoWindow_ = photoWindow;
  photoWindow->setAttribute(Qt::WA_DeleteOnClose);
  registry_->add(photoWindow);
  if (!defaults_->boolValue(UserDefaultsKeys::UsePhotoWindowAutoSaveName)) {
    photoWindow->setGeometry(frame);
    defaults_->set(UserDefaultsKeys::UsePhotoWindowAutoSaveName, true);
  }
  photoWindow->show();
  registry_->bringToFront(photoWindow);
}

void AppDelegate::closePhotoViewer() {
  if (QWidget* window = photoWindow_) {
    photoWindow_ = nullptr;
    window->close();
  }
}

std::variant<QWidget*, RestorationError> AppDelegate::restoreWindowWithIdentifier(const QString& identifier) {
  if (!connectedBeforeRunLoop_) return RestorationError{};
  QWidget* window = nullptr;
  if (identifier.startsWith(viewerWindowIdentifierPrefix)) {
    window = registry_->windowWithIdentifier(identifier);
    if (!window || !viewerForWindow(window)) {
      ViewerWindowController* viewer = makeViewerWindowController(identifier, false);
      window = viewer ? viewer->window() : nullptr;
    }
  } else if (identifier.startsWith(noteWindowIdentifierPrefix)) {
    window = registry_->windowWithIdentifier(identifier);
    if (!window || !noteWindowForWindow(window)) {
      const QString noteIdentifier = noteIdentifierFromWindowIdentifier(identifier);
      // A note deleted since the last run has no window to come back to.
      if (noteIdentifier.isEmpty() || !store_->noteWithIdentifier(noteIdentifier)) return RestorationError{};
      NoteWindowController* note = makeNoteWindowController(noteIdentifier, false);
      if (!note) return RestorationError{};
      note->specifyRepresentedNoteIdentifier(noteIdentifier);
      window = note->window();
    }
  } else if (identifier.startsWith(preferencesWindowIdentifierPrefix)) {
    window = preferencesWindow();
  }
  if (!window) return RestorationError{};
  if (privacyShieldModeEnabled_) {
    window->setWindowOpacity(0.0);
    window->setWindowFlag(Qt::WindowTransparentForInput, true);
  }
  return window;
}

void AppDelegate::saveAllOpenNotes() {
  const auto notes = noteWindows_;
  for (NoteWindowController* note : notes) note->saveNote();
  const auto viewers = viewers_;
  for (ViewerWindowController* viewer : viewers) viewer->saveNote();
}

bool AppDelegate::saveWindowRestoration() {
  std::vector<WindowRestoration> list;
  for (QWidget* window : registry_->orderedWindows()) {
    const QString identifier = registry_->identifier(window);
    if (identifier.isEmpty()) continue;
    WindowRestoration entry;
    entry.identifier = identifier;
    entry.geometry = RestorationStore::captureGeometry(*window);
    if (ViewerWindowController* viewer = viewerForWindow(window)) entry.state = viewer->restorationState();
    if (auto* preferences = qobject_cast<PrefsWindowController*>(window)) entry.state = preferences->restorationState();
    list.push_back(entry);
  }
  return restoration_.save(list);
}

void AppDelegate::showPrivacyShields() {
  privacyShieldsShowing_ = true;
  for (NoteWindowController* note : noteWindows_) note->showPrivacyShield();
  for (ViewerWindowController* viewer : viewers_) viewer->showPrivacyShield();
}

void AppDelegate::hidePrivacyShields() {
  privacyShieldsShowing_ = false;
  for (NoteWindowController* note : noteWindows_) note->hidePrivacyShield();
  for (ViewerWindowController* viewer : viewers_) viewer->hidePrivacyShield();
  for (QWidget* window : registry_->allWindows()) {
    if (window->windowOpacity() < 1.0) window->setWindowOpacity(1.0);
    if (window->windowFlags().testFlag(Qt::WindowTransparentForInput)) {
      const bool visible = window->isVisible();
      window->setWindowFlag(Qt::WindowTransparentForInput, false);
      if (visible) window->show();
    }
  }
}

// ---- menus ---------------------------------------------------------------------------------

void AppDelegate::buildMenus() {
  Commands& c = *commands_;
  c.define(QString::fromLatin1(AppCommands::newNote), app("menu-bar.new-note.title", "New Note"), QKeySequence::New);
  c.define(QString::fromLatin1(AppCommands::newViewerWindow), app("menu-bar.new-viewer-window.title", "New Viewer Window"),
           QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_N));
  c.define(QString::fromLatin1(AppCommands::printInfo), app("menu-bar.page-setup.title", "Page Setup…"));
  c.define(QString::fromLatin1(AppCommands::print), app("menu-bar.print.title", "Print…"), QKeySequence::Print);
  c.define(QString::fromLatin1(AppCommands::openPreferencesWindow), app("menu-bar.preferences.title", "Preferences…"),
           QKeySequence(Qt::CTRL | Qt::Key_Comma));
  c.define(QString::fromLatin1(AppCommands::changeEncryptionPassword),
           app("menu-bar.change-password.title", "Change Encryption Password…"));
  c.define(QString::fromLatin1(AppCommands::changePrivacyShieldMode),
           app("menu-bar.enable-privacy-shield-mode.title", "Lock Notes…", "Enable privacy shield mode."),
           QKeySequence(Qt::CTRL | Qt::Key_L));
  c.define(QString::fromLatin1(AppCommands::migrate), app("menu-bar.migrate.title", "Migrate from Zorv Notes…"));
  c.define(QString::fromLatin1(AppCommands::quit), app("menu-bar.quit.title", "Quit Brimwald"), QKeySequence::Quit);
  c.define(QString::fromLatin1(AppCommands::showHelp), app("menu-bar.help.title", "Brimwald Help"), QKeySequence::HelpContents);
  c.define(QString::fromLatin1(AppCommands::sendFeedback), app("menu-bar.feedback.title", "Send Feedback…"));
  c.define(QString::fromLatin1(AppCommands::checkForUpdates), app("menu-bar.check-for-updates.title", "Check for Updates…"));
  c.define(QString::fromLatin1(AppCommands::debugLogging), L({}, QStringLiteral("Enable Log File"), QStringLiteral("Enable Log File")));
  c.define(QString::fromLatin1(AppCommands::debugFile), L({}, QStringLiteral("Send Log File…"), QStringLiteral("Send Log File…")));
  c.action(QString::fromLatin1(AppCommands::debugLogging))->setCheckable(true);

  fileMenu_ = std::make_unique<QMenu>(app("menu-bar.file.title", "&File"));
  c.addToMenu(fileMenu_.get(), QString::fromLatin1(AppCommands::newNote));
  c.addToMenu(fileMenu_.get(), QString::fromLatin1(AppCommands::newViewerWindow));
  fileMenu_->addSeparator();
  c.addToMenu(fileMenu_.get(), QString::fromLatin1(AppCommands::printInfo));
  c.addToMenu(fileMenu_.get(), QString::fromLatin1(AppCommands::print));
  fileMenu_->addSeparator();
  c.addToMenu(fileMenu_.get(), QString::fromLatin1(AppCommands::migrate));
  fileMenu_->addSeparator();
  c.addToMenu(fileMenu_.get(), QString::fromLatin1(AppCommands::quit));

  editMenu_ = std::make_unique<QMenu>(app("menu-bar.edit.title", "&Edit"));
  c.define(QStringLiteral("undo"), app("menu-bar.undo.title", "Undo"), QKeySequence::Undo);
  c.define(QStringLiteral("redo"), app("menu-bar.redo.title", "Redo"), QKeySequence::Redo);
  c.define(QStringLiteral("cut"), app("menu-bar.cut.title", "Cut"), QKeySequence::Cut);
  c.define(QStringLiteral("copy"), app("menu-bar.copy.title", "Copy"), QKeySequence::Copy);
  c.define(QStringLiteral("paste"), app("menu-bar.paste.title", "Paste"), QKeySequence::Paste);
  c.define(QStringLiteral("selectAll"), app("menu-bar.select-all.title", "Select All"), QKeySequence::SelectAll);
  for (const char* command : {"undo", "redo"}) c.addToMenu(editMenu_.get(), QString::fromLatin1(command));
  editMenu_->addSeparator();
  for (const char* command : {"cut", "copy", "paste", "selectAll"}) c.addToMenu(editMenu_.get(), QString::fromLatin1(command));
  editMenu_->addSeparator();
  c.addToMenu(editMenu_.get(), QString::fromLatin1(AppCommands::openPreferencesWindow));

  noteMenu_ = std::make_unique<QMenu>(app("menu-bar.note.title", "&Note"));
  moveToMenu_ = noteMenu_->addMenu(app("menu-bar.move-to.title", "Move to"));
  moveToMenu_->setObjectName(QStringLiteral("moveToMenu"));
  copyToMenu_ = noteMenu_->addMenu(app("menu-bar.copy-to.title", "Copy to"));
  copyToMenu_->setObjectName(QStringLiteral("copyToMenu"));
  c.watchMenu(moveToMenu_);
  c.watchMenu(copyToMenu_);
  connect(moveToMenu_, &QMenu::aboutToShow, this, [this] { menuNeedsUpdate(moveToMenu_); });
  connect(copyToMenu_, &QMenu::aboutToShow, this, [this] { menuNeedsUpdate(copyToMenu_); });
  noteMenu_->addSeparator();
  c.addToMenu(noteMenu_.get(), QString::fromLatin1(AppCommands::changePrivacyShieldMode));
  c.addToMenu(noteMenu_.get(), QString::fromLatin1(AppCommands::changeEncryptionPassword));
  // Filled once, so that the submenus never open empty.
  menuNeedsUpdate(moveToMenu_);

  helpMenu_ = std::make_unique<QMenu>(app("menu-bar.help-menu.title", "&Help"));
  c.addToMenu(helpMenu_.get(), QString::fromLatin1(AppCommands::showHelp));
  c.addToMenu(helpMenu_.get(), QString::fromLatin1(AppCommands::sendFeedback));
  c.addToMenu(helpMenu_.get(), QString::fromLatin1(AppCommands::checkForUpdates));
  helpMenu_->addSeparator();
  debugMenu_ = helpMenu_->addMenu(L({}, QStringLiteral("Debug"), QStringLiteral("Debug")));
  debugMenuItem_ = debugMenu_->menuAction();
  c.addToMenu(debugMenu_, QString::fromLatin1(AppCommands::debugLogging));
  c.addToMenu(debugMenu_, QString::fromLatin1(AppCommands::debugFile));
  c.addItem(debugMenu_, L({}, QStringLiteral("Show Log Folder"), QStringLiteral("Show Log Folder")),
            QString::fromLatin1(AppCommands::debugFile), 1);
}

void AppDelegate::installMenuBar(QMainWindow& window, QMenu* windowMenu) {
  QMenuBar* bar = window.menuBar();
  bar->addMenu(fileMenu_.get());
  bar->addMenu(editMenu_.get());
  if (windowMenu) bar->addMenu(windowMenu);
  bar->addMenu(noteMenu_.get());
  bar->addMenu(helpMenu_.get());
}

bool AppDelegate::canMoveOrCopy() const {
  if (privacyShieldsShowing_) return false;
  const std::vector<QWidget*> ordered = registry_->orderedWindows();
  if (ordered.empty()) return false;
  QWidget* front = ordered.front();
  if (ViewerWindowController* viewer = viewerForWindow(front)) return !viewer->selectedNoteIdentifiers().isEmpty();
  return noteWindowForWindow(front) != nullptr;
}

bool AppDelegate::validateMenuItem(const QString& command, CommandState& state) const {
  const bool covered = privacyShieldsShowing_;
  if (command == QLatin1String(AppCommands::newNote)) {
    if (covered) return false;
    if (defaults_->boolValue(UserDefaultsKeys::CreateNotesInViewerWindow)) {
      if (ViewerWindowController* viewer = frontmostViewerWindowController()) {
        const auto folder = viewer->selectedFolderIdentifier();
        if (folder && store_->isTrashFolder(*folder)) return false;
      }
    }
    return true;
  }
  if (command == QLatin1String(AppCommands::newViewerWindow) ||
      command == QLatin1String(AppCommands::changeEncryptionPassword)) {
    return !covered;
  }
  if (command == QLatin1String(AppCommands::moveToFolder) || command == QLatin1String(AppCommands::copyToFolder) ||
      command == QLatin1String(AppCommands::printInfo) || command == QLatin1String(AppCommands::print)) {
    return canMoveOrCopy();
  }
  if (command == QLatin1String(AppCommands::debugLogging)) {
    state.checked = defaults_->boolValue(UserDefaultsKeys::DebugLoggingEnabled);
    return true;
  }
  if (command == QLatin1String(AppCommands::changePrivacyShieldMode)) {
    state.title = privacyShieldModeEnabled_
                      ? app("menu-bar.disable-privacy-shield-mode.title", "Unlock Notes", "Disable privacy shield mode.")
                      : app("menu-bar.enable-privacy-shield-mode.title", "Lock Notes…", "Enable privacy shield mode.");
    return true;
  }
  if (command == QLatin1String(AppCommands::openPreferencesWindow) ||
      command == QLatin1String(AppCommands::checkForUpdates) || command == QLatin1String(AppCommands::showHelp) ||
      command == QLatin1String(AppCommands::sendFeedback) || command == QLatin1String(AppCommands::debugFile) ||
      command == QLatin1String(AppCommands::migrate) || command == QLatin1String(AppCommands::quit)) {
    return true;
  }
  return false;
}

bool AppDelegate::respondsToCommand(const QString& command) const {
  static const QStringList commands = {
      AppCommands::newNote, AppCommands::newViewerWindow, AppCommands::openPreferencesWindow,
      AppCommands::moveToFolder, AppCommands::copyToFolder, AppCommands::printInfo, AppCommands::print,
      AppCommands::checkForUpdates, AppCommands::showHelp, AppCommands::sendFeedback, AppCommands::debugLogging,
      AppCommands::debugFile, AppCommands::changeEncryptionPassword, AppCommands::changePrivacyShieldMode,
      AppCommands::migrate, AppCommands::quit,
  };
  return commands.contains(command);
}

void AppDelegate::validateCommand(const QString& command, CommandState& state) {
  state.enabled = validateMenuItem(command, state);
}

void AppDelegate::performCommand(const QString& command, const QVariant& argument) {
  if (command == QLatin1String(AppCommands::newNote)) newNoteAction();
  else if (command == QLatin1String(AppCommands::newViewerWindow)) newViewerWindowAction();
  else if (command == QLatin1String(AppCommands::openPreferencesWindow)) openPreferencesWindowAction();
  else if (command == QLatin1String(AppCommands::moveToFolder) || command == QLatin1String(AppCommands::copyToFolder)) {
    if (argument.typeId() != QMetaType::QString) return;
    moveOrCopySelectedNotes(argument.toString(), command == QLatin1String(AppCommands::moveToFolder));
  } else if (command == QLatin1String(AppCommands::debugLogging)) debugLoggingAction();
  else if (command == QLatin1String(AppCommands::changePrivacyShieldMode)) changePrivacyShieldMode();
  else if (command == QLatin1String(AppCommands::changeEncryptionPassword)) {
    if (!privacyShieldsShowing_) changeEncryptionPassword();
  }
  else if (command == QLatin1String(AppCommands::quit)) requestQuit();
  else if (command == QLatin1String(AppCommands::migrate)) {
    const std::vector<QWidget*> ordered = registry_->orderedWindows();
    migration::migrateAction(*store_, engine(), ordered.empty() ? nullptr : ordered.front());
  }
  else if (HelpCommands::perform(*this, command, argument)) return;
  else if (deps_.performLaterCommand) deps_.performLaterCommand(command);
}

void AppDelegate::menuNeedsUpdate(QMenu* menu) {
  if (menu != moveToMenu_ && menu != copyToMenu_) return;
  if (canMoveOrCopy() && store_->isOpen()) {
    // The shared builder reads the shared store; a store given to the application gets its own.
    const MenuBuilderManager own(*store_);
    const MenuBuilderManager& builder = deps_.store ? own : MenuBuilderManager::shared();
    buildNestedFolderMenu(moveToMenu_, builder, *commands_, QString::fromLatin1(AppCommands::moveToFolder));
    buildNestedFolderMenu(copyToMenu_, builder, *commands_, QString::fromLatin1(AppCommands::copyToFolder));
    return;
  }
  for (QMenu* submenu : {moveToMenu_, copyToMenu_}) {
    submenu->clear();
    submenu->addAction(app("menu-bar.move-to-or-copy-to-empty-submenu-item.title", "(no selected note)",
                           "Appears in the Note > Move to or Note > Copy to submenu when there isn't a selected note."))
        ->setEnabled(false);
  }
}

void AppDelegate::buildNestedFolderMenu(QMenu* menu, const MenuBuilderManager& builder, Commands& commands,
                                        const QString& command) {
  Commands* perform = &commands;
  builder.buildNestedFolderMenu(menu, [perform, command](const QString& folderIdentifier) {
    // Through the command, so that nothing runs while it is disabled (shields up, no selection).
    perform->perform(command, folderIdentifier);
  });
}

void AppDelegate::moveOrCopySelectedNotes(const QString& folderIdentifier, bool move) {
  const std::vector<QWidget*> ordered = registry_->orderedWindows();
  if (ordered.empty()) return;
  QWidget* front = ordered.front();
  if (ViewerWindowController* viewer = viewerForWindow(front)) {
    const QStringList notes = viewer->selectedNoteIdentifiers();
    if (!notes.isEmpty()) {
      if (move) viewer->moveNotesToFolder(notes, folderIdentifier);
      else viewer->copyNotesToFolder(notes, folderIdentifier);
    }
  }
  if (NoteWindowController* note = noteWindowForWindow(front)) {
    if (move) note->moveToFolder(folderIdentifier);
    else note->copyToFolder(folderIdentifier);
  }
}

void AppDelegate::updateDebugMenuItem() {
  const bool enabled = isDebugLoggingEnabled();
  if (debugMenuItem_) {
    debugMenuItem_->setText(enabled ? L({}, QStringLiteral("Debug (Log File Enabled)"), QStringLiteral("Debug (Log File Enabled)"))
                                    : L({}, QStringLiteral("Debug"), QStringLiteral("Debug")));
  }
  engine().setLogMode(enabled ? Cloud::LogMode::concise : Cloud::LogMode::none);
}

void AppDelegate::debugLoggingAction() {
  const bool enabled = !isDebugLoggingEnabled();
  setDebugLoggingEnabled(enabled);
  defaults_->set(UserDefaultsKeys::DebugLoggingEnabled, enabled);
  updateDebugMenuItem();
}

}  // namespace brimwald
