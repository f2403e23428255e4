/*
 * Runs the application's life from opening the store to the last save at quit, and owns the menus
 * shared by the document windows. Launch goes through connectBeforeRunLoop and restoreWindows, or
 * else opens the store inside applicationDidFinishLaunching, which then makes windows, raises the
 * privacy shields and starts syncing. Viewer and note windows are held in two lists that shrink
 * when the window registry reports a closing window; an empty pair of lists can end the
 * application. Commands arrive through respondsToCommand, validateCommand and performCommand, and
 * mostly act on the frontmost registered window. A few flags (launchFinished_, terminating_,
 * willTerminateDone_, existingStoreOpened_) guard the order of these phases.
 */
#include "app/AppDelegate.h"

#include "app/AppWindows.h"
#include "app/DesktopServices.h"
#include "app/PrefsWindowController.h"
#include "app/HelpCommands.h"
#include "app/StoreUnlock.h"
#include "app/UserDefaultsKeys.h"
#include "crypto/EncryptedContainer.h"
#include "editor/NoteViewController.h"
#include "editor/NoteWindow.h"
#include "foundation/Clock.h"
#include "foundation/DebugLog.h"
#include "foundation/MainQueue.h"
#include "foundation/PrivateTemporaryFolder.h"
#include "kit/CaretRest.h"
#include "kit/Localization.h"
#include "kit/ModalRunner.h"
#include "kit/UserDefaults.h"
#include "kit/WindowHelpers.h"
#include "kit/WindowRegistry.h"
#include "migration/MigrationEntry.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "sync/Cloud.h"
#include "sync/CloudNames.h"
#include "viewer/FolderMenus.h"
#include "viewer/ViewerCommands.h"
#include "viewer/WindowController.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSessionManager>
#include <QUuid>

#include <algorithm>

#ifndef BRIMWALD_VERSION
// Fallback for a build that defines no version; the value is written to the defaults as the latest
// version at each completed launch step 8.
#define BRIMWALD_VERSION "0.0.0"
#endif

namespace brimwald {

namespace {

// The English text and the translator's comment are read as UTF-8 because titles such as "Print…"
// hold characters outside Latin-1; the keys are plain ASCII.
QString app(const char* key, const char* english, const char* comment = "") {
  return L(QStringLiteral("Application"), QString::fromLatin1(key), QString::fromUtf8(english),
           QString::fromUtf8(comment));
}

// Gives a window without a note of its own a unique tail for its identifier, which is appended to
// a prefix that tells the kind of window.
QString newWindowUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

// Takes out every element equal to the value and does nothing when there is none. With pointers,
// what they point to is not deleted.
template <class T>
void eraseValue(std::vector<T>& list, const T& value) {
  list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

}  // namespace

// Each dependency left unset falls back to the shared instance, so a caller can replace just the
// parts it needs. The initialisers read deps_ after it has been filled from the argument; members
// are initialised in the order of their declaration, so deps_ has to stay declared ahead of them.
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
  // This connection is what keeps viewers_ and noteWindows_ free of closed windows: the registry
  // announces the closing and windowWillClose drops the controller.
  connect(registry_, &WindowRegistry::willClose, this, [this](QWidget* window) { windowWillClose(window); });
  commands_->setApplicationResponder(this);
  // Created here but left stopped. storeOpened or the observer below starts it once the store is
  // known to be read-only, and retryWritingStore stops it again.
  storeWriteRetry_ = new QTimer(this);
  storeWriteRetry_->setObjectName(QStringLiteral("storeWriteRetryTimer"));
  storeWriteRetry_->setInterval(kStoreWriteRetryMs);
  connect(storeWriteRetry_, &QTimer::timeout, this, [this] { retryWritingStore(); });
  // A save that failed for want of room or rights turned the store read-only: the retries
  // start at once (posted on the main thread, by the editor whose save failed).
  storeWritabilityObserver_ = NotificationCenter::defaultCenter().addObserver(
      QString::fromLatin1(NoteManagerNotifications::writabilityChanged), [this](const Notification& notification) {
        // retryWritingStore posts this same notification when the store becomes writable; the
        // read-only test makes this handler ignore that post, so the timer it has just stopped is
        // not started again.
        if (notification.object != store_ || !store_->isOpen() || !store_->isReadOnly()) return;
        if (!storeWriteRetry_->isActive()) storeWriteRetry_->start();
        commands_->validateAll();
      });
  // The filter can only turn a command off, so it never enables something the responder refused.
  // It holds the store pointer rather than this object, and the destructor removes it.
  commands_->setFilter([store = store_](const QString& command, bool builtIn, CommandState& state) {
    if (state.enabled && store->isOpen() && store->isReadOnly() && commandWritesStore(command, builtIn))
      state.enabled = false;
  });
  // The menus have to exist before the first window is made, since installMenuBar hands the same
  // menu objects to each window's menu bar.
  buildMenus();
  observeApplication();
}

// The responder and the filter are detached first, so that commands validated while the windows go
// down no longer reach an object that is being destroyed.
AppDelegate::~AppDelegate() {
  commands_->setApplicationResponder(nullptr);
  commands_->setFilter(nullptr);
  syncErrorObservers_.clear();
  if (hasRemoteNotificationObserver_ && launchFinished_) engine().container().removeObserver(remoteNotificationObserver_);
  // The windows go before the menus they carry.
  closeAllWindows();
}

// terminating_ is set before anything is deleted, because windowWillClose would otherwise queue a
// quit once the last document window is gone. The loops walk copies, as a window going away can
// take its controller out of the real lists. Deleting a null pointer does nothing, so the
// preferences and photo windows need no test.
void AppDelegate::closeAllWindows() {
  terminating_ = true;
  const auto viewers = viewers_;
  for (ViewerWindowController* viewer : viewers) delete viewer->window();
  const auto notes = noteWindows_;
  for (NoteWindowController* note : notes) delete note->window();
  delete preferencesWindow_.data();
  delete photoWindow_.data();
}

// Looked up on each call instead of being stored, so the sync engine is not fetched before
// something here first needs it.
Cloud& AppDelegate::engine() const { return deps_.engine ? deps_.engine() : Cloud::shared(); }

MainQueue& AppDelegate::mainQueue() const { return *mainQueue_; }

// Without a QGuiApplication nothing is connected, aboutToQuit included; the final save then
// depends on requestQuit being called.
void AppDelegate::observeApplication() {
  auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!application) return;
  // The caret stops blinking a few seconds after the last input: at rest nothing wakes.
  new CaretRest(this);
  // Leaving the application (another application comes forward, the windows are hidden or
  // the session locks) saves every open note.
  connect(application, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    // Any state other than active counts: inactive, hidden or suspended. Before launch has
    // finished no save is made. Results are not looked at here, so a failing save raises no
    // question while the user is in another application.
    if (state != Qt::ApplicationActive && launchFinished_) saveAllOpenNotes();
  });
  // The session ends: save before the process goes. A note that cannot be saved asks, when the
  // session lets the application ask; its Cancel stops the log-out.
  connect(application, &QGuiApplication::commitDataRequest, this, [this](QSessionManager& session) {
    // The permission to interact is requested from the session only if a save fails. If it is
    // refused, saveAllOpenNotesOrAsk still returns true and the log-out goes on; only the user's
    // Cancel gives false. release() then tells the session manager that the interaction is over.
    if (!saveAllOpenNotesOrAsk([&session] { return session.allowsInteraction(); })) session.cancel();
    session.release();
  });
  // Catches a quit that did not come through requestQuit. After one that did, willTerminateDone_
  // is already set and the call returns at once.
  connect(application, &QCoreApplication::aboutToQuit, this, [this] { applicationWillTerminate(); });
}

// ---- start-up ------------------------------------------------------------------------------

void AppDelegate::setDatabasePassword(const QString& password) {
  // Shared by both ways of opening the store, so that whoever listens through
  // databasePasswordChanged hears of the password in either case.
  databasePassword_ = password;
  if (deps_.databasePasswordChanged) deps_.databasePasswordChanged(password);
}

// Tries to open the store before the event loop runs. When it gives no password, false is returned
// with no flag changed, and applicationDidFinishLaunching opens the store instead, seeing that
// connectedBeforeRunLoop_ is still false.
bool AppDelegate::connectBeforeRunLoop() {
  StoreUnlock unlock(*store_, defaults_);
  const auto password = unlock.connectBeforeRunLoop();
  if (!password) return false;
  connectedBeforeRunLoop_ = true;
  existingStoreOpened_ = true;
  setDatabasePassword(*password);
  storeOpened();
  // Has to be read before restoreWindows is called: restoreWindowWithIdentifier looks at the mode
  // flag to decide whether a window comes back transparent and without input.
  if (store_->settingValueForKey(QString::fromLatin1(Settings::privacyEnabled)) ==
      QString::fromLatin1(SettingsValues::yes)) {
    privacyShieldModeEnabled_ = true;
  }
  return true;
}

// Returns how many windows came back; entries that cannot be restored are skipped. The saved list
// runs front to back, as saveWindowRestoration writes it. With A, B, C saved, C is raised first,
// then B, then A, which leaves A in front again.
int AppDelegate::restoreWindows() {
  const std::vector<WindowRestoration> saved = restoration_.load();
  int restored = 0;
  // Back to front, so that the front window of the last run ends in front.
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    const auto result = restoreWindowWithIdentifier(it->identifier);
    // get_if gives null when the result is an error; the second test covers a result that holds a
    // null window.
    QWidget* const* window = std::get_if<QWidget*>(&result);
    if (!window || !*window) continue;
    // With no saved geometry the window keeps the size and place it was made with.
    if (!it->geometry.isEmpty()) RestorationStore::applyGeometry(**window, it->geometry);
    if (ViewerWindowController* viewer = viewerForWindow(*window)) viewer->restoreState(it->state);
    if (auto* preferences = qobject_cast<PrefsWindowController*>(*window)) preferences->restoreState(it->state);
    (*window)->show();
    registry_->bringToFront(*window);
    ++restored;
  }
  return restored;
}

// Opens a viewer on All Notes only when the store is open and neither a viewer nor a note window
// exists. True means that a window was really opened.
bool AppDelegate::openUntitledWindowIfNeeded() {
  if (!store_->isOpen() || !viewers_.empty() || !noteWindows_.empty()) return false;
  ViewerWindowController* viewer = makeViewerWindowController(std::nullopt, true);
  if (!viewer) return false;
  viewer->selectFolderWithIdentifier(QString::fromLatin1(HardcodedFolderIdentifiers::all));
  viewer->window()->show();
  registry_->bringToFront(viewer->window());
  return true;
}

// The order of the numbered steps matters. The store opens before windows that read it are made,
// windows exist before the shields cover them, and the sync error observers are in place before
// the first sync can fail. The method may return early, when no store was opened or the unlock
// window was closed, and launchFinished_ then stays false.
void AppDelegate::applicationDidFinishLaunching() {
  // Dropped files, compressed videos and migration copies that a crashed run left behind.
  removeStalePrivateTemporaryFolders();
  removeStalePrivateTemporaryFolders(applicationCacheDirectory());

  // 1, 2, 3
  setDebugLoggingEnabled(defaults_->boolValue(UserDefaultsKeys::DebugLoggingEnabled));
  // Takes the state set on the line before, not the stored preference, and also passes it to the
  // sync engine as its log mode.
  updateDebugMenuItem();

  // 4
  if (!connectedBeforeRunLoop_) {
    StoreUnlock unlock(*store_, defaults_);
    const auto password = unlock.connectOrCreateDatabase();
    if (!password) {
      // Nothing is open and nothing needs saving.
      terminating_ = true;
      // Marks the final saving as done, so that aboutToQuit does not run applicationWillTerminate
      // for a store that was not opened.
      willTerminateDone_ = true;
      if (deps_.exitApplication) deps_.exitApplication();
      else QCoreApplication::quit();
      return;
    }
    setDatabasePassword(*password);
    storeOpened();
    // Comes ahead of restoreWindows below for the same reason as in connectBeforeRunLoop: windows
    // must come back transparent if the notes are locked.
    if (store_->settingValueForKey(QString::fromLatin1(Settings::privacyEnabled)) ==
        QString::fromLatin1(SettingsValues::yes)) {
      privacyShieldModeEnabled_ = true;
    }
    // The keyring had no password (or a wrong one), so the windows of the last run could not
    // come back before the loop; they come back now, with their search and selection, rather
    // than one empty viewer whose state would replace theirs at quit. A store made in this
    // launch has no windows of its own to bring back.
    if (!store_->newlyCreated()) {
      // restoreWindowWithIdentifier refuses every identifier while this is false, so it has to be
      // set before restoreWindows.
      existingStoreOpened_ = true;
      restoreWindows();
    }
  }

  // 5
  if (viewers_.empty() && store_->isOpen()) {
    // Unlike openUntitledWindowIfNeeded, this looks at viewers alone: if just note windows were
    // restored, a viewer is opened beside them.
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
    // Restored windows are still at opacity 0 and take no input at this point. The shields go on
    // first and the unlocking follows; hidePrivacyShields later removes the shields and brings
    // back opacity and input together.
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
                           CloudNotificationNames::errorCredentialsRefused, CloudNotificationNames::errorQuotaExceeded,
                           CloudNotificationNames::errorRecordSkipped}) {
    // One handler serves all five errors, so each observer keeps its own copy of the name to tell
    // showSyncError which of them happened.
    const QString notificationName = QString::fromLatin1(name);
    const QPointer<AppDelegate> self(this);
    syncErrorObservers_.push_back(NotificationCenter::defaultCenter().addObserver(
        notificationName, [self, notificationName](const Notification& notification) {
          // A notification without this key gives an empty string, since the missing value is an
          // invalid QVariant.
          const QString serverMessage =
              notification.userInfo.value(QString::fromLatin1(CloudUserInfoKeys::serverMessage)).toString();
          if (self && self->deps_.showSyncError) self->deps_.showSyncError(notificationName, serverMessage);
        }));
  }
  {
    const QPointer<AppDelegate> self(this);
    syncErrorObservers_.push_back(NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(CloudNotificationNames::errorAccountUnavailable), [self](const Notification& notification) {
          // The reason is handed on as it comes, and is an empty string when the notification
          // carries none.
          const QString reason = notification.userInfo.value(QString::fromLatin1(CloudUserInfoKeys::accountTrouble)).toString();
          if (self && self->deps_.showAccountTrouble) self->deps_.showAccountTrouble(reason);
        }));
  }
  {
    const QPointer<AppDelegate> self(this);
    syncErrorObservers_.push_back(NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(CloudNotificationNames::conflictCopiesMade), [self](const Notification& notification) {
          // Titles of the copies that were made; a notification without the key gives an empty
          // list.
          const QStringList titles =
              notification.userInfo.value(QString::fromLatin1(CloudUserInfoKeys::conflictCopyTitles)).toStringList();
          if (self && self->deps_.showConflictCopies) self->deps_.showConflictCopies(titles);
        }));
  }
  {
    const QPointer<AppDelegate> self(this);
    syncErrorObservers_.push_back(NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(CloudNotificationNames::deletedNotesKept), [self](const Notification& notification) {
          const QStringList titles =
              notification.userInfo.value(QString::fromLatin1(CloudUserInfoKeys::keptNoteTitles)).toStringList();
          if (self && self->deps_.showDeletedNotesKept) self->deps_.showDeletedNotesKept(titles);
        }));
  }

  // 12
  Cloud& cloud = engine();
  // Comes after the observers above, so that an error or a conflict in this first sync already has
  // someone listening.
  cloud.sync(CloudSyncPurpose::initial);

  // 13: silent pushes arrive on the cloud layer's threads; they are handled on the main queue.
  {
    // The handler runs on another thread, so it does nothing but copy the subscription identifier
    // and queue the rest. The QPointer is tested inside the queued call, on the main thread,
    // because this QObject could go away between a test made earlier and its use. Holding the
    // queue by shared_ptr keeps it alive for as long as the handler exists.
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
  // From here on leaving the application saves the notes, closing the last window can quit, and a
  // store that becomes writable again starts a sync.
  launchFinished_ = true;
}

// Called after both ways of opening. A store that opens read-only posts nothing that this method
// relies on, so the retries are started directly.
void AppDelegate::storeOpened() {
  if (store_->isOpen() && store_->isReadOnly()) storeWriteRetry_->start();
}

// Runs on each tick of the timer and also when the user chooses Retry in the quit question. It
// tries to reopen the store for writing and tells the rest of the application only if something
// changed.
void AppDelegate::retryWritingStore() {
  // Another path may have closed the store or made it writable since the timer was started; there
  // is nothing left to retry then.
  if (!store_->isOpen() || !store_->isReadOnly()) {
    storeWriteRetry_->stop();
    return;
  }
  // Read before reopening, to be compared with the state after it. A store that stays readOnly is
  // passed over in silence; one that goes from diskFull to readOnly is announced although it still
  // cannot be written, so that the stated reason can follow.
  const storefiles::Writability before = store_->writability();
  const bool writable = store_->reopenWhenWritable();
  if (writable) storeWriteRetry_->stop();
  if (!writable && store_->writability() == before) return;
  // The store is sent as the notification's object because the observer set up in the constructor
  // ignores notifications about any other one.
  NotificationCenter::defaultCenter().post(QString::fromLatin1(NoteManagerNotifications::writabilityChanged), store_);
  commands_->validateAll();
  // What waited on the server while nothing could be written comes now.
  if (writable && launchFinished_) engine().sync(CloudSyncPurpose::userInitiated);
}

// Tells the filter which commands to turn off while the store is read-only. Commands that are not
// listed, such as exporting and printing, stay available then. A new command that writes to the
// store has to be added here, or it stays enabled on a read-only store.
bool AppDelegate::commandWritesStore(const QString& command, bool builtIn) {
  static const QStringList writing = {
      AppCommands::newNote,          AppCommands::moveToFolder,        AppCommands::copyToFolder,
      AppCommands::migrate,          AppCommands::changeEncryptionPassword, ViewerCommandNames::newFolder,
      ViewerCommandNames::saveNote,  ViewerCommandNames::emptyTrash,   ViewerCommandNames::importFiles,
      ViewerCommandNames::renameFolder,
  };
  if (writing.contains(command)) return true;
  // Deleting notes, folders or attachments; the Delete of a text field edits only the field.
  return !builtIn && command == QLatin1String(StandardCommands::deleteSelection);
}

// Only the private database's subscription starts a sync; any other identifier is ignored.
void AppDelegate::didReceiveRemoteNotification(const QString& subscriptionID) {
  if (subscriptionID != databaseIdentifierRawValue(DatabaseIdentifiersWrapper::privateDatabase)) return;
  engine().sync(CloudSyncPurpose::remoteNotification);
}

// ---- quitting ------------------------------------------------------------------------------

bool AppDelegate::requestQuit(QuitRequest request) {
  // A second request during quitting reports success without saving or asking again. False means
  // that the quit was refused, by shouldTerminate or by Cancel on an unsaved note; shouldTerminate
  // is consulted only for a request made by the user.
  if (terminating_) return true;
  if (request == QuitRequest::user && deps_.shouldTerminate && !deps_.shouldTerminate()) return false;
  // A note whose save fails keeps the quit until the user retries, quits anyway or cancels.
  if (!saveAllOpenNotesOrAsk()) return false;
  // Set before the last saves and the exit, so that windows closing on the way out do not queue
  // another requestQuit from windowWillClose.
  terminating_ = true;
  applicationWillTerminate();
  if (deps_.exitApplication) deps_.exitApplication();
  else QCoreApplication::quit();
  return true;
}

// Note windows come first, then viewers, which is also the order in which unsaved notes are asked
// about. Controllers without an editor are left out.
std::vector<QPointer<NoteViewController>> AppDelegate::openEditors() const {
  std::vector<QPointer<NoteViewController>> editors;
  for (NoteWindowController* window : noteWindows_) {
    if (NoteViewController* editor = window->noteEditor()) editors.emplace_back(editor);
  }
  for (ViewerWindowController* viewer : viewers_) {
    if (NoteViewController* editor = viewer->noteEditor()) editors.emplace_back(editor);
  }
  return editors;
}

namespace {

// The first line of the editor's text that holds anything, shortened for a sentence.
QString noteTitleForQuestion(const NoteViewController& editor) {
  // Runs of white space are collapsed by simplified(), so a line of blanks counts as empty. A
  // title of 40 characters stays whole; one of 41 is cut to its first 39, loses a space at the cut
  // and gets an ellipsis, so it is again 40 at most. Text with nothing in it gives an empty
  // string.
  const QStringList lines = editor.contentTextView()->toPlainText().split(u'\n');
  for (const QString& line : lines) {
    const QString title = line.simplified();
    if (title.isEmpty()) continue;
    return title.size() > 40 ? title.left(39).trimmed() + QStringLiteral("…") : title;
  }
  return {};
}

// Words the question for one note. An empty title selects the sentence that does not name the
// note.
Alert unsavedNoteQuitAlert(const NoteViewController& editor, SaveOutcome outcome, storefiles::Writability writability) {
  const QString title = noteTitleForQuestion(editor);
  const QString message =
      title.isEmpty() ? app("quit-unsaved-note.question.untitled", "The changes to a note could not be saved.")
                      : app("quit-unsaved-note.question", "The changes to “%@” could not be saved.")
                            .replace(QStringLiteral("%@"), title);
  QString reason;
  // The state of the store is looked at before the outcome of the save, because it names the cause
  // more closely: on a full disk the user reads about the disk even if the outcome is a plain
  // refusal. The last branch takes every outcome not named above.
  if (writability == storefiles::Writability::diskFull) {
    reason = app("quit-unsaved-note.disk-full", "The disk is full.");
  } else if (writability == storefiles::Writability::readOnly) {
    reason = app("quit-unsaved-note.read-only", "The notes folder is read-only.");
  } else if (outcome == SaveOutcome::storeClosed) {
    reason = app("quit-unsaved-note.store-closed", "The notes database is not open.");
  } else if (outcome == SaveOutcome::noSnapshot) {
    reason = app("quit-unsaved-note.no-snapshot", "The text of the note could not be written.");
  } else {
    reason = app("quit-unsaved-note.refused", "The notes database did not accept the changes.");
  }
  Alert alert;
  alert.message = message;
  alert.informative = reason + QLatin1Char(' ') +
                      app("quit-unsaved-note.choices",
                          "Try again once there is room, quit anyway and lose the changes made since the last "
                          "save, or cancel and keep them.");
  // The order counts: saveAllOpenNotesOrAsk reads the first button as Retry and the second as Quit
  // Anyway, and treats any other response as Cancel.
  alert.buttons = {app("quit-unsaved-note.button.retry", "Retry"),
                   app("quit-unsaved-note.button.quit-anyway", "Quit Anyway"), app("generic.button.cancel", "Cancel")};
  alert.style = AlertStyle::Warning;
  return alert;
}

}  // namespace

// Saves the open editors one by one and asks about each failure. It returns false only when the
// user cancels. True can still leave edits unsaved: those given up through Quit Anyway, those
// whose outcome is unreadable, and those that nobody could be asked about.
bool AppDelegate::saveAllOpenNotesOrAsk(const std::function<bool()>& mayAsk) {
  // The editors are followed by pointer: one may go while another one's question is up.
  const std::vector<QPointer<NoteViewController>> editors = openEditors();
  // Edits that were given up are noted here and not marked clean at once, since a Cancel on a
  // later note has to leave them as they were.
  std::vector<QPointer<NoteViewController>> dropped;
  // Without a mayAsk function questions are allowed from the start. With one, it is called at the
  // first failure that needs a question, and its answer holds for the remaining notes.
  bool askingAllowed = !mayAsk;
  bool askedWhetherAllowed = false;
  for (const QPointer<NoteViewController>& editor : editors) {
    for (;;) {
      // An editor can be destroyed while a question about it or about an earlier note is open, so
      // the pointer is tested on every round.
      if (!editor) break;
      const SaveResult result = editor->saveNote();
      // Leaves the loop for this editor on success, and also on an unreadable outcome, which
      // raises no question and does not hold up the quit.
      if (!result.failed() || result.outcome == SaveOutcome::unreadable) break;
      // A deferred save is no failure: after the wait the loop saves the same editor again without
      // asking.
      if (result.outcome == SaveOutcome::deferred) {
        // Quitting waits for the bulk write that holds the store, then saves.
        NoteManager::waitForBulkWrites();
        continue;
      }
      if (!askedWhetherAllowed && mayAsk) askingAllowed = mayAsk();
      askedWhetherAllowed = true;
      // Nobody can be asked: the edits stay where they are, and nothing is dropped.
      if (!askingAllowed) break;
      const storefiles::Writability writability =
          store_->isOpen() ? store_->writability() : storefiles::Writability::writable;
      const int response = ModalRunner::current().runAlert(unsavedNoteQuitAlert(*editor, result.outcome, writability));
      // Retry goes round the loop for the same note; if the save fails again, the question comes
      // back with the reason that holds by then.
      if (response == kAlertFirstButtonReturn) {
        // The disk may have room again, or the folder rights: the store is asked first.
        retryWritingStore();
        continue;
      }
      if (response == kAlertSecondButtonReturn) {
        dropped.push_back(editor);
        break;
      }
      // Cancel: every editor keeps its text, those that chose Quit Anyway before included.
      return false;
    }
  }
  // Reached only once no note was cancelled. Say note 1 got Quit Anyway and note 2 got Cancel: the
  // return above was taken and note 1 is still dirty. Had note 2 been saved, note 1 would be
  // marked clean here.
  for (const QPointer<NoteViewController>& editor : dropped) {
    if (editor) editor->setDirty(false);
  }
  return true;
}

// Runs once, whether requestQuit or the aboutToQuit signal comes first.
void AppDelegate::applicationWillTerminate() {
  if (willTerminateDone_) return;
  willTerminateDone_ = true;
  // A bulk write (an import) holds the store until it ends: the last saves wait for it.
  NoteManager::waitForBulkWrites();
  // Needed for a quit that skipped requestQuit, where nothing has been saved yet. No question is
  // asked at this stage.
  saveAllOpenNotes();
  // Without an open store the saved list is left alone, so that a run which showed no notes does
  // not replace the windows of the run before it.
  if (store_->isOpen()) saveWindowRestoration();
  syncErrorObservers_.clear();
}

// Brings this running copy forward. A modal dialog goes first, since it blocks input to the other
// windows; then the front window; and with no window at all a new viewer is opened, provided that
// launch has finished.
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
  // The identifier does double duty as object name and as the registry's key, which
  // saveWindowRestoration writes out and restoreWindowWithIdentifier later interprets by its
  // prefix.
  window->setObjectName(identifier);
  registry_->add(window, identifier);
}

// Makes and registers a viewer but does not show it; callers first choose a folder or restore its
// state. A given identifier is kept unless newIdentifier is set, so a restored window has the same
// identity from run to run. Null is returned when the factory gives no controller or no window,
// and nothing is registered then.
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

// Like the viewer's counterpart, it leaves the window hidden. The identifier of a window on an
// existing note contains the note's own identifier, from which the window can be restored. A new
// note has none yet, so its window gets a random one under another prefix.
NoteWindowController* AppDelegate::makeNoteWindowController(const std::optional<QString>& noteIdentifier,
                                                            bool newNote) {
  NoteWindowController* noteWindow = windows_->makeNoteWindow(*this);
  if (!noteWindow || !noteWindow->window()) return nullptr;
  const QString windowIdentifier = newNote || !noteIdentifier ? newNoteWindowIdentifierPrefix + newWindowUuid()
                                                              : noteWindowIdentifierPrefix + *noteIdentifier;
  // On the first save the random identifier is exchanged for one built from the note, which lets
  // the window come back in the next run. The pointer is guarded because the callback can outlive
  // the window.
  const QPointer<QWidget> window(noteWindow->window());
  noteWindow->onFirstSave = [this, window](const QString& savedNote) {
    if (window) registry_->setIdentifier(window, noteWindowIdentifierPrefix + savedNote);
  };
  noteWindows_.push_back(noteWindow);
  registerWindow(noteWindow->window(), windowIdentifier);
  return noteWindow;
}

// Drops the closing window's controller from its list. Preferences and photo windows are in
// neither list, so closing one does not by itself lead to a quit.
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
    // Queued rather than called directly, because the window is still in the middle of closing.
    // The lists are tested again when the call runs, as a new window may have opened meanwhile,
    // and the delegate itself may be gone.
    const QPointer<AppDelegate> self(this);
    mainQueue().dispatch([self] {
      if (self && self->viewers_.empty() && self->noteWindows_.empty()) self->requestQuit();
    });
  }
}

// Gives null for note, preferences and photo windows, which is how callers find out what kind of
// window is in front.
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

// Keeps one window per note: if a note window already shows this note, it is raised instead. A
// viewer that has the note selected is not considered.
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
  // Set before the window is shown, so that it does not appear first without its note.
  note->specifyRepresentedNoteIdentifier(noteIdentifier);
  note->window()->show();
  registry_->bringToFront(note->window());
}

// Walks from the front backwards past windows of other kinds. With a note window in front of two
// viewers, the nearer viewer is returned.
ViewerWindowController* AppDelegate::frontmostViewerWindowController() const {
  for (QWidget* window : registry_->orderedWindows()) {
    if (ViewerWindowController* viewer = viewerForWindow(window)) return viewer;
  }
  return nullptr;
}

// Takes the folder selected in the frontmost viewer if it is a regular one or Unfiled. All Notes,
// the Trash, a folder the store no longer has, no selection and no viewer all lead to Unfiled.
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

// Depending on a preference the note is made inside the frontmost viewer or in a window of its
// own. With the preference on but no viewer open, it falls through to the separate window.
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
  // Over the viewer it was asked from, large enough to write in, rather than at the default
  // size in the screen's corner over the viewer's menu bar.
  if (ViewerWindowController* viewer = frontmostViewerWindowController(); viewer && viewer->window()->isVisible()) {
    // The frame is worked out from the viewer's outer frame and the free area of its screen;
    // without a screen an empty rectangle is passed. It is applied before show(), so the window
    // does not jump.
    QWidget* window = note->window();
    const QScreen* screen = viewer->window()->screen();
    const QRect frame = NoteWindow::frameOverWindow(viewer->window()->frameGeometry(),
                                                    screen ? screen->availableGeometry() : QRect(),
                                                    defaultNoteWindowSize().toSize());
    window->resize(frame.size());
    window->move(frame.topLeft());
  }
  note->window()->show();
  registry_->bringToFront(note->window());
}

// Opens one more viewer however many there are already, unlike openUntitledWindowIfNeeded.
void AppDelegate::newViewerWindowAction() {
  if (!store_->isOpen()) return;
  ViewerWindowController* viewer = makeViewerWindowController(std::nullopt, true);
  if (!viewer) return;
  viewer->selectFolderWithIdentifier(QString::fromLatin1(HardcodedFolderIdentifiers::all));
  viewer->window()->show();
  registry_->bringToFront(viewer->window());
}

// Made on first use and asked of the factory once: the flag decides, not the pointer, so a factory
// that returned nothing is not asked again. Callers have to expect null.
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
  // The window deletes itself on closing. photoWindow_ is a guarded pointer and becomes null then,
  // so no stale address stays behind.
  photoWindow_ = photoWindow;
  photoWindow->setAttribute(Qt::WA_DeleteOnClose);
  installWindowCommands(*photoWindow);
  // Added without an identifier, and restoreWindowWithIdentifier has no branch for photo windows,
  // so they are not brought back in the next run.
  registry_->add(photoWindow);
  // The proposed frame is applied the first time only. After that the preference is set, and later
  // windows keep the geometry they arrive with.
  if (!defaults_->boolValue(UserDefaultsKeys::UsePhotoWindowAutoSaveName)) {
    photoWindow->setGeometry(frame);
    defaults_->set(UserDefaultsKeys::UsePhotoWindowAutoSaveName, true);
  }
  photoWindow->show();
  registry_->bringToFront(photoWindow);
}

void AppDelegate::closePhotoViewer() {
  // The member is cleared before close(), because closing can call back into windowWillClose,
  // which should no longer find the window there.
  if (QWidget* window = photoWindow_) {
    photoWindow_ = nullptr;
    window->close();
  }
}

// Turns a saved identifier into a window, choosing the kind by prefix. The window is not shown
// here; restoreWindows does that after applying geometry and state. An unknown prefix, a missing
// note or a factory without a window gives RestorationError.
std::variant<QWidget*, RestorationError> AppDelegate::restoreWindowWithIdentifier(const QString& identifier) {
  if (!existingStoreOpened_) return RestorationError{};
  QWidget* window = nullptr;
  if (identifier.startsWith(viewerWindowIdentifierPrefix)) {
    // A window already registered under this identifier is used again, provided it really belongs
    // to a viewer, so restoring twice does not make a second one.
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
      // The note was found in the store just above, so the window is made under the note's
      // identifier and then pointed at it.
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
    // restoreWindows shows its windows before the shields are raised, so a locked note would be
    // readable for a moment without this. Changing a window flag hides a visible widget, which
    // does no harm here because show() follows. hidePrivacyShields reverses both settings.
    window->setWindowOpacity(0.0);
    window->setWindowFlag(Qt::WindowTransparentForInput, true);
  }
  return window;
}

// Saves without asking and without reporting failures; saveAllOpenNotesOrAsk is the one that asks.
// The copies keep the loops valid if a save changes the lists.
void AppDelegate::saveAllOpenNotes() {
  const auto notes = noteWindows_;
  for (NoteWindowController* note : notes) note->saveNote();
  const auto viewers = viewers_;
  for (ViewerWindowController* viewer : viewers) viewer->saveNote();
}

// Writes the windows front to back, the order restoreWindows counts on. Viewers and the
// preferences window add state of their own; a note window needs just its identifier and geometry.
bool AppDelegate::saveWindowRestoration() {
  std::vector<WindowRestoration> list;
  for (QWidget* window : registry_->orderedWindows()) {
    const QString identifier = registry_->identifier(window);
    // Windows without an identifier could not be recognised in the next run, so they are left out.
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

// Covers the windows that exist now. privacyShieldsShowing_ says that the notes are covered at
// this moment and disables several commands; privacyShieldModeEnabled_ says that locking is
// switched on, and the two can differ once the notes are unlocked.
void AppDelegate::showPrivacyShields() {
  privacyShieldsShowing_ = true;
  // Nothing derived from the password stays at hand while the notes are covered.
  EncryptedContainer::clearKeyCache();
  for (NoteWindowController* note : noteWindows_) note->showPrivacyShield();
  for (ViewerWindowController* viewer : viewers_) viewer->showPrivacyShield();
}

void AppDelegate::hidePrivacyShields() {
  privacyShieldsShowing_ = false;
  for (NoteWindowController* note : noteWindows_) note->hidePrivacyShield();
  for (ViewerWindowController* viewer : viewers_) viewer->hidePrivacyShield();
  // Goes through all registered windows rather than the two lists, because a restored preferences
  // window was made transparent as well.
  for (QWidget* window : registry_->allWindows()) {
    if (window->windowOpacity() < 1.0) window->setWindowOpacity(1.0);
    if (window->windowFlags().testFlag(Qt::WindowTransparentForInput)) {
      // Clearing the flag hides a visible widget, so its visibility is noted beforehand and the
      // window is shown again afterwards. A window that was hidden stays hidden.
      const bool visible = window->isVisible();
      window->setWindowFlag(Qt::WindowTransparentForInput, false);
      if (visible) window->show();
    }
  }
}

// ---- menus ---------------------------------------------------------------------------------

void AppDelegate::buildMenus() {
  // Defines the commands first and then builds the menus from them. This runs once; the resulting
  // menus are owned here and shared by the windows' menu bars.
  Commands& c = *commands_;
  const auto define = [&c](const char* command, const QString& title, const QKeySequence& key = {}) {
    c.define(QString::fromLatin1(command), title, key);
  };
  const auto add = [&c](QMenu* menu, const char* command) { c.addToMenu(menu, QString::fromLatin1(command)); };
  namespace S = StandardCommands;
  namespace V = ViewerCommandNames;
  // The menus below use viewer commands, such as V::newFolder and V::saveNote, that this method
  // does not define, so the viewer's definitions are made before them.
  WindowController::defineViewerCommands(c);

  define(AppCommands::newNote, app("menu-bar.new-note.title", "New Note"), QKeySequence::New);
  define(AppCommands::newViewerWindow, app("menu-bar.new-viewer-window.title", "New Viewer Window"),
         QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_N));
  define(AppCommands::printInfo, app("menu-bar.page-setup.title", "Page Setup…"));
  define(AppCommands::print, app("menu-bar.print.title", "Print…"), QKeySequence::Print);
  define(AppCommands::openPreferencesWindow, app("menu-bar.preferences.title", "Preferences…"),
         QKeySequence(Qt::CTRL | Qt::Key_Comma));
  define(AppCommands::changeEncryptionPassword, app("menu-bar.change-password.title", "Change Encryption Password…"));
  define(AppCommands::changePrivacyShieldMode,
         app("menu-bar.enable-privacy-shield-mode.title", "Lock Notes…", "Enable privacy shield mode."),
         QKeySequence(Qt::CTRL | Qt::Key_L));
  define(AppCommands::migrate, app("menu-bar.migrate.title", "Migrate from Zorv Notes…"));
  // Ctrl+Q, as on every Linux desktop; the platform's standard Quit key is only that where its
  // theme says so (some platforms, the offscreen one among them, bind none).
  define(AppCommands::quit, app("menu-bar.quit.title", "Quit Brimwald"), QKeySequence(Qt::CTRL | Qt::Key_Q));
  define(AppCommands::showHelp, app("menu-bar.help.title", "Brimwald Help"), QKeySequence::HelpContents);
  define(AppCommands::sendFeedback, app("menu-bar.feedback.title", "Send Feedback…"));
  define(AppCommands::checkForUpdates, app("menu-bar.check-for-updates.title", "Check for Updates…"));
  define(AppCommands::about, app("menu-bar.about.title", "About Brimwald"));
  define(AppCommands::debugLogging, L({}, QStringLiteral("Enable Log File"), QStringLiteral("Enable Log File")));
  define(AppCommands::debugFile, L({}, QStringLiteral("Send Log File…"), QStringLiteral("Send Log File…")));
  // The check mark itself is set in validateMenuItem, from the stored preference.
  c.action(QString::fromLatin1(AppCommands::debugLogging))->setCheckable(true);
  define(S::undo, app("menu-bar.undo.title", "Undo"), QKeySequence::Undo);
  define(S::redo, app("menu-bar.redo.title", "Redo"), QKeySequence::Redo);
  define(S::cut, app("menu-bar.cut.title", "Cut"), QKeySequence::Cut);
  define(S::copy, app("menu-bar.copy.title", "Copy"), QKeySequence::Copy);
  define(S::paste, app("menu-bar.paste.title", "Paste"), QKeySequence::Paste);
  define(S::deleteSelection, app("menu-bar.delete.title", "Delete"), QKeySequence(Qt::Key_Delete));
  define(S::selectAll, app("menu-bar.select-all.title", "Select All"), QKeySequence::SelectAll);
  define(S::toggleBold, app("menu-bar.bold.title", "Bold"), QKeySequence::Bold);
  define(S::toggleItalic, app("menu-bar.italic.title", "Italic"), QKeySequence::Italic);
  define(S::toggleUnderline, app("menu-bar.underline.title", "Underline"), QKeySequence::Underline);
  define(S::showFonts, app("menu-bar.show-fonts.title", "Show Fonts"), QKeySequence(Qt::CTRL | Qt::Key_T));
  define(S::performMiniaturize, app("menu-bar.minimize.title", "Minimize"), QKeySequence(Qt::CTRL | Qt::Key_M));
  define(S::performClose, app("menu-bar.close.title", "Close"), QKeySequence(Qt::CTRL | Qt::Key_W));

  // A menu made of groups of commands, a separator between groups.
  const auto addGroups = [&add](QMenu* menu, std::initializer_list<std::initializer_list<const char*>> groups) {
    for (const auto& group : groups) {
      // No separator goes in front of the first group. The Edit menu's four groups therefore get
      // three separators between them.
      if (!menu->isEmpty()) menu->addSeparator();
      for (const char* command : group) add(menu, command);
    }
  };
  fileMenu_ = std::make_unique<QMenu>(app("menu-bar.file.title", "&File"));
  addGroups(fileMenu_.get(), {{AppCommands::newNote, AppCommands::newViewerWindow, V::newFolder},
                              {V::saveNote},
                              {V::importFiles, V::exportNotes},
                              {V::emptyTrash},
                              {AppCommands::printInfo, AppCommands::print},
                              {AppCommands::migrate},
                              {AppCommands::quit}});
  editMenu_ = std::make_unique<QMenu>(app("menu-bar.edit.title", "&Edit"));
  addGroups(editMenu_.get(), {{S::undo, S::redo},
                              {S::cut, S::copy, S::paste, S::deleteSelection, S::selectAll},
                              {S::find},
                              {AppCommands::openPreferencesWindow}});

  viewMenu_ = std::make_unique<QMenu>(app("menu-bar.view.title", "&View"));
  WindowController::addViewMenuItems(viewMenu_.get(), c);

  formatMenu_ = std::make_unique<QMenu>(app("menu-bar.format.title", "F&ormat"));
  addGroups(formatMenu_.get(), {{S::toggleBold, S::toggleItalic, S::toggleUnderline}, {S::showFonts}});

  noteMenu_ = std::make_unique<QMenu>(app("menu-bar.note.title", "&Note"));
  add(noteMenu_.get(), V::noteInfo);
  add(noteMenu_.get(), S::editTags);
  add(noteMenu_.get(), S::toggleFavorite);
  noteMenu_->addSeparator();
  // Both submenus belong to noteMenu_ and are kept as plain pointers, so they must not be used
  // after it is gone.
  moveToMenu_ = noteMenu_->addMenu(app("menu-bar.move-to.title", "Move to"));
  moveToMenu_->setObjectName(QStringLiteral("moveToMenu"));
  copyToMenu_ = noteMenu_->addMenu(app("menu-bar.copy-to.title", "Copy to"));
  copyToMenu_->setObjectName(QStringLiteral("copyToMenu"));
  // Refilled before they are validated, so that the new items are validated too.
  connect(moveToMenu_, &QMenu::aboutToShow, this, [this] { menuNeedsUpdate(moveToMenu_); });
  connect(copyToMenu_, &QMenu::aboutToShow, this, [this] { menuNeedsUpdate(copyToMenu_); });
  // Qt calls slots in the order they were connected, so these two lines have to stay below the
  // connections that refill the submenus.
  c.watchMenu(moveToMenu_);
  c.watchMenu(copyToMenu_);
  noteMenu_->addSeparator();
  add(noteMenu_.get(), AppCommands::changePrivacyShieldMode);
  add(noteMenu_.get(), AppCommands::changeEncryptionPassword);
  // Filled once, so that the submenus never open empty.
  menuNeedsUpdate(moveToMenu_);

  windowMenu_ = std::make_unique<QMenu>(app("menu-bar.window.title", "&Window"));
  addGroups(windowMenu_.get(), {{S::performMiniaturize, S::performClose}});

  helpMenu_ = std::make_unique<QMenu>(app("menu-bar.help-menu.title", "&Help"));
  addGroups(helpMenu_.get(), {{AppCommands::showHelp, AppCommands::sendFeedback, AppCommands::checkForUpdates}});
  helpMenu_->addSeparator();
  debugMenu_ = helpMenu_->addMenu(L({}, QStringLiteral("Debug"), QStringLiteral("Debug")));
  // Kept so that updateDebugMenuItem can change the submenu's title later.
  debugMenuItem_ = debugMenu_->menuAction();
  add(debugMenu_, AppCommands::debugLogging);
  add(debugMenu_, AppCommands::debugFile);
  // Shares the debugFile command with Send Log File; the argument 1 is what tells the two apart
  // when performCommand passes it on to HelpCommands.
  c.addItem(debugMenu_, L({}, QStringLiteral("Show Log Folder"), QStringLiteral("Show Log Folder")),
            QString::fromLatin1(AppCommands::debugFile), 1);
  helpMenu_->addSeparator();
  add(helpMenu_.get(), AppCommands::about);
}

void AppDelegate::installMenuBar(QMainWindow& window, bool viewerWindow) {
  // addMenu does not take ownership, so the same QMenu can sit in several bars at once. The menus
  // must outlive those windows, which is why the destructor closes the windows first.
  QMenuBar* bar = window.menuBar();
  bar->addMenu(fileMenu_.get());
  bar->addMenu(editMenu_.get());
  // Note windows leave out the View menu.
  if (viewerWindow) bar->addMenu(viewMenu_.get());
  bar->addMenu(formatMenu_.get());
  bar->addMenu(noteMenu_.get());
  bar->addMenu(windowMenu_.get());
  bar->addMenu(helpMenu_.get());
  commands_->useForWindow(&window);
}

void AppDelegate::installWindowCommands(QWidget& window) { commands_->addWindowCommands(&window); }

// Judges the frontmost window alone. A viewer needs at least one selected note, a note window is
// enough by itself, and any other window in front, such as the preferences, gives false. The
// answer also decides whether Print and Page Setup are enabled.
bool AppDelegate::canMoveOrCopy() const {
  if (privacyShieldsShowing_) return false;
  const std::vector<QWidget*> ordered = registry_->orderedWindows();
  if (ordered.empty()) return false;
  QWidget* front = ordered.front();
  if (ViewerWindowController* viewer = viewerForWindow(front)) return viewer->numberOfSelectedNotes() > 0;
  return noteWindowForWindow(front) != nullptr;
}

// Returns whether the command is enabled and, for some commands, also fills in the check mark or
// the title. A command without a branch here ends up disabled.
bool AppDelegate::validateMenuItem(const QString& command, CommandState& state) const {
  const bool covered = privacyShieldsShowing_;
  if (command == QLatin1String(AppCommands::newNote)) {
    if (covered) return false;
    if (defaults_->boolValue(UserDefaultsKeys::CreateNotesInViewerWindow)) {
      if (ViewerWindowController* viewer = frontmostViewerWindowController()) {
        // With notes created inside the viewer, a new one would land in the selected folder, so
        // the command is off while that is the Trash. A note in its own window needs no such test,
        // since figureDefaultFolderIdentifierForNewNote replaces the Trash with Unfiled.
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
    // The title follows the mode, not whether the shields are showing: with locking switched on it
    // reads Unlock Notes even while the notes are uncovered.
    state.title = privacyShieldModeEnabled_
                      ? app("menu-bar.disable-privacy-shield-mode.title", "Unlock Notes", "Disable privacy shield mode.")
                      : app("menu-bar.enable-privacy-shield-mode.title", "Lock Notes…", "Enable privacy shield mode.");
    return true;
  }
  if (command == QLatin1String(AppCommands::openPreferencesWindow) ||
      command == QLatin1String(AppCommands::checkForUpdates) || command == QLatin1String(AppCommands::showHelp) ||
      command == QLatin1String(AppCommands::sendFeedback) || command == QLatin1String(AppCommands::debugFile) ||
      command == QLatin1String(AppCommands::migrate) || command == QLatin1String(AppCommands::quit) ||
      command == QLatin1String(AppCommands::about)) {
    return true;
  }
  return false;
}

// This list, validateMenuItem and performCommand have to be kept in step. A command added here
// without a branch in validateMenuItem stays disabled.
bool AppDelegate::respondsToCommand(const QString& command) const {
  static const QStringList commands = {
      AppCommands::newNote, AppCommands::newViewerWindow, AppCommands::openPreferencesWindow,
      AppCommands::moveToFolder, AppCommands::copyToFolder, AppCommands::printInfo, AppCommands::print,
      AppCommands::checkForUpdates, AppCommands::showHelp, AppCommands::sendFeedback, AppCommands::debugLogging,
      AppCommands::debugFile, AppCommands::changeEncryptionPassword, AppCommands::changePrivacyShieldMode,
      AppCommands::migrate, AppCommands::quit, AppCommands::about,
  };
  return commands.contains(command);
}

void AppDelegate::validateCommand(const QString& command, CommandState& state) {
  state.enabled = validateMenuItem(command, state);
}

// Carries out the commands that respondsToCommand claims; those without a branch of their own go
// to HelpCommands at the end.
void AppDelegate::performCommand(const QString& command, const QVariant& argument) {
  if (command == QLatin1String(AppCommands::newNote)) newNoteAction();
  else if (command == QLatin1String(AppCommands::newViewerWindow)) newViewerWindowAction();
  else if (command == QLatin1String(AppCommands::openPreferencesWindow)) openPreferencesWindowAction();
  else if (command == QLatin1String(AppCommands::moveToFolder) || command == QLatin1String(AppCommands::copyToFolder)) {
    // The target folder's identifier travels as the command's argument. Without a string there is
    // no target, and nothing is moved or copied.
    if (argument.typeId() != QMetaType::QString) return;
    moveOrCopySelectedNotes(argument.toString(), command == QLatin1String(AppCommands::moveToFolder));
  } else if (command == QLatin1String(AppCommands::debugLogging)) debugLoggingAction();
  else if (command == QLatin1String(AppCommands::changePrivacyShieldMode)) changePrivacyShieldMode();
  else if (command == QLatin1String(AppCommands::changeEncryptionPassword)) {
    // Checked here as well as in validateMenuItem, so that the password cannot be changed behind
    // the shields if the command arrives without having been validated.
    if (!privacyShieldsShowing_) changeEncryptionPassword();
  }
  else if (command == QLatin1String(AppCommands::quit)) requestQuit();
  else if (command == QLatin1String(AppCommands::migrate)) {
    // The front window is passed along with the store and the engine; with no window open it is
    // null.
    const std::vector<QWidget*> ordered = registry_->orderedWindows();
    migration::migrateAction(*store_, engine(), ordered.empty() ? nullptr : ordered.front());
  }
  else if (command == QLatin1String(AppCommands::about)) orderFrontStandardAboutPanel();
  else HelpCommands::perform(*this, command, argument);
}

// Refills both submenus whichever of them is about to open; other menus are ignored.
void AppDelegate::menuNeedsUpdate(QMenu* menu) {
  if (menu != moveToMenu_ && menu != copyToMenu_) return;
  if (canMoveOrCopy() && store_->isOpen()) {
    // The shared builder reads the shared store; a store given to the application gets its own.
    const MenuBuilderManager own(*store_);
    const MenuBuilderManager& builder = deps_.store ? own : MenuBuilderManager::shared();
    builder.buildNestedFolderMenu(moveToMenu_, *commands_, QString::fromLatin1(AppCommands::moveToFolder));
    // Moving notes to the folder they are already in would do nothing useful, so the Trash is
    // taken out of Move to. Copy to keeps the entry.
    if (frontNotesAreInTrash()) {
      MenuBuilderManager::removeFolderItem(moveToMenu_, QString::fromLatin1(HardcodedFolderIdentifiers::trash));
    }
    builder.buildNestedFolderMenu(copyToMenu_, *commands_, QString::fromLatin1(AppCommands::copyToFolder));
    return;
  }
  // Reached when no note can be acted on, when the notes are covered and when the store is closed.
  // A single disabled entry replaces the old folders, so the submenu is not empty.
  for (QMenu* submenu : {moveToMenu_, copyToMenu_}) {
    submenu->clear();
    submenu->addAction(app("menu-bar.move-to-or-copy-to-empty-submenu-item.title", "(no selected note)",
                           "Appears in the Note > Move to or Note > Copy to submenu when there isn't a selected note."))
        ->setEnabled(false);
  }
}

// For a viewer the selected folder decides; with none selected the comparison of an empty optional
// with the Trash is false. For a note window the store is asked where the note is now. A new note
// that was not saved yet has no identifier and counts as not in the Trash.
bool AppDelegate::frontNotesAreInTrash() const {
  const std::vector<QWidget*> ordered = registry_->orderedWindows();
  if (ordered.empty()) return false;
  const QString trash = QString::fromLatin1(HardcodedFolderIdentifiers::trash);
  // A viewer's selected notes are those of its list, which shows one folder.
  if (ViewerWindowController* viewer = viewerForWindow(ordered.front())) return viewer->selectedFolderIdentifier() == trash;
  if (NoteWindowController* note = noteWindowForWindow(ordered.front())) {
    const std::optional<QString> identifier = note->representedNoteIdentifier();
    if (!identifier || identifier->isEmpty()) return false;
    const std::optional<Note> stored = store_->noteWithIdentifier(*identifier);
    return stored && stored->folderIdentifier == trash;
  }
  return false;
}

// Acts on the frontmost window: a viewer passes on its selected notes, a note window its own note.
// An empty selection or another kind of window leaves everything as it is.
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
  // Reads the logging state in force, so callers have to switch logging before calling this. The
  // menu title and the sync engine's log mode then change together.
  const bool enabled = isDebugLoggingEnabled();
  if (debugMenuItem_) {
    debugMenuItem_->setText(enabled ? L({}, QStringLiteral("Debug (Log File Enabled)"), QStringLiteral("Debug (Log File Enabled)"))
                                    : L({}, QStringLiteral("Debug"), QStringLiteral("Debug")));
  }
  engine().setLogMode(enabled ? Cloud::LogMode::concise : Cloud::LogMode::none);
}

void AppDelegate::orderFrontStandardAboutPanel() {
  Alert alert;
  alert.message = app("about-panel.title", "Brimwald");
  // The placeholder is filled in after translation, so a translated text can put the version
  // number wherever its language needs it.
  alert.informative = app("about-panel.version", "Version %@").replace(QStringLiteral("%@"), applicationShortVersion()) +
                      QStringLiteral("\n\n") +
                      app("about-panel.description",
                          "A notes application that keeps every note, attachment, folder and tag encrypted, on "
                          "this computer and in your cloud account.");
  alert.buttons = {app("generic.button.ok", "OK")};
  alert.style = AlertStyle::Informational;
  ModalRunner::current().runAlert(alert);
}

// Flips the state in force and stores the result, which applicationDidFinishLaunching applies at
// the next start. The menu is updated last, since it reads the new state.
void AppDelegate::debugLoggingAction() {
  const bool enabled = !isDebugLoggingEnabled();
  setDebugLoggingEnabled(enabled);
  defaults_->set(UserDefaultsKeys::DebugLoggingEnabled, enabled);
  updateDebugMenuItem();
}

}  // namespace brimwald
