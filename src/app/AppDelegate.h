#pragma once
// The application shell: start-up and quitting, the store unlock, the windows and their
// restoration, the menus and their validation, silent pushes.
//
// Start-up, in this order (main.cpp):
//   setupDefaults -> single-copy check -> value transformer -> connectBeforeRunLoop (silent
//   unlock with the keyring's password) -> restoreWindows (only after that unlock) ->
//   openUntitledWindowIfNeeded -> event loop -> applicationDidFinishLaunching (queued):
//     1 store  2 debug-log flag  3 debug menu title, engine log mode  4 unlock or set-up;
//     an existing store opened through the password prompt brings back the windows of the
//     last run here, as the silent unlock does before the loop (nothing is shown behind the
//     prompt, so nothing of the last run is overwritten)
//     5 first viewer on All  6 location service  7 privacy shield  8 version recorded
//     9 update check  10 (helper notification: none on Linux)  11 sync error observers
//     12 first sync (initial)  13 silent pushes  14 status item
// Every way of quitting (the Quit command, the last window closed, a termination signal) goes
// through requestQuit(), and logging out through the same saving: a note that cannot be saved
// asks before its text could go; applicationWillTerminate saves every open note and the window
// list.
// Becoming inactive saves every open note too.
//
// The pieces of later work (viewer and note windows, preferences, sync error alerts, quit
// confirmation, update check, status item, location service, migration, printing) are
// reached through WindowFactory and the hooks of AppDependencies; unset hooks do nothing,
// except runPrivacyShieldUnlock, whose default is the note lock's own unlock window. main.cpp
// installs the quit confirmation (QuitWhileSyncing.h) and the sync alerts (SyncAlerts.h).
//
// Main thread only.

#include "app/WindowControllers.h"
#include "foundation/NotificationCenter.h"
#include "kit/Commands.h"
#include "kit/RestorationStore.h"
#include "viewer/ViewerCommands.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

class QMainWindow;
class QMenu;
class QMenuBar;

namespace brimwald {

class Clock;
class Cloud;
class MainQueue;
class MenuBuilderManager;
class NoteManager;
class NoteViewController;
class UserDefaults;
class WindowRegistry;

inline constexpr const char* kRestorationErrorDomain = "Brimwald Domain";
inline constexpr int kRestorationErrorCode = 100;

struct RestorationError {
  QString domain = QString::fromLatin1(kRestorationErrorDomain);
  int code = kRestorationErrorCode;
};

// The names of the menu commands the shell answers.
namespace AppCommands {
inline constexpr const char* newNote = "newNoteAction";
inline constexpr const char* newViewerWindow = "newViewerWindowAction";
inline constexpr const char* openPreferencesWindow = "openPreferencesWindowAction";
inline constexpr const char* moveToFolder = ViewerCommandNames::moveToFolder;
inline constexpr const char* copyToFolder = ViewerCommandNames::copyToFolder;
inline constexpr const char* printInfo = "printInfoAction";
inline constexpr const char* print = "printAction";
inline constexpr const char* checkForUpdates = "checkForUpdatesAction";
inline constexpr const char* showHelp = "showHelp";
inline constexpr const char* sendFeedback = "sendFeedback";
inline constexpr const char* debugLogging = "debugLoggingAction";
inline constexpr const char* debugFile = "debugFileAction";
inline constexpr const char* changeEncryptionPassword = "changeEncryptionPassword";
inline constexpr const char* changePrivacyShieldMode = "changePrivacyShieldMode";
inline constexpr const char* migrate = "migrateAction";
inline constexpr const char* quit = "terminate";
inline constexpr const char* about = "orderFrontStandardAboutPanel";
}  // namespace AppCommands

struct AppDependencies {
  NoteManager* store = nullptr;          // null: NoteManager::shared()
  UserDefaults* defaults = nullptr;      // null: UserDefaults::standard()
  std::shared_ptr<MainQueue> mainQueue;  // null: MainQueue::instance()
  std::shared_ptr<const Clock> clock;    // null: the system clock
  std::function<Cloud&()> engine;        // null: Cloud::shared()
  std::shared_ptr<WindowFactory> windows;  // null: the real viewer and note windows (AppWindows.h)
  WindowRegistry* registry = nullptr;    // null: WindowRegistry::shared()
  Commands* commands = nullptr;          // null: Commands::shared()
  std::optional<RestorationStore> restoration;  // absent: the default file
  // Ends the process's event loop (after applicationWillTerminate). Null: QCoreApplication::quit.
  std::function<void()> exitApplication;
  // Where the password that opened the store goes (the sync engine reads it from there).
  std::function<void(const QString& password)> databasePasswordChanged;

  // Later pieces; null: nothing happens.
  std::function<bool()> shouldTerminate;        // the quit-while-syncing question; null: true
  std::function<void()> startLocationService;
  std::function<void()> runPrivacyShieldUnlock;  // the covers' unlock window; null: runPrivacyShieldUnlockWindow
  std::function<void()> scheduleUpdateCheck;
  std::function<void()> setupStatusItem;
  std::function<bool()> statusItemShowing;       // a tray icon keeps the application running
  // A sync error report; serverMessage: the server's own words, when it gave any.
  std::function<void(const QString& notificationName, const QString& serverMessage)> showSyncError;
  // "Cloud_Error_AccountUnavailable": sync is paused, with the engine's reason.
  std::function<void(const QString& reason)> showAccountTrouble;
  // "Cloud_ConflictCopiesMade": edits kept as conflict copies of the notes with these titles.
  std::function<void(const QStringList& titles)> showConflictCopies;
  // "Cloud_DeletedNotesKept": notes deleted here came back edited from another installation.
  std::function<void(const QStringList& titles)> showDeletedNotesKept;
};

class AppDelegate : public QObject, public CommandResponder {
  Q_OBJECT
 public:
  explicit AppDelegate(AppDependencies dependencies = {}, QObject* parent = nullptr);
  ~AppDelegate() override;

  NoteManager& store() const { return *store_; }
  UserDefaults& defaults() const { return *defaults_; }
  Cloud& engine() const;
  MainQueue& mainQueue() const;
  WindowRegistry& registry() const { return *registry_; }
  Commands& commands() const { return *commands_; }

  // ---- start-up
  // The silent unlock before the event loop; true when the store opened.
  bool connectBeforeRunLoop();
  bool connectedToExistingDatabaseDuringPreRunLoopStage() const { return connectedBeforeRunLoop_; }
  // Remakes the windows of the last run (only once an existing store is open: after the silent
  // unlock, or after the password prompt in the launch steps). The number restored.
  int restoreWindows();
  // Opens the first viewer on All when the store is open and no window came back.
  bool openUntitledWindowIfNeeded();
  // The launch steps (queued on the main queue by main once the event loop runs).
  void applicationDidFinishLaunching();
  bool launchFinished() const { return launchFinished_; }
  // The password that opened or created the store (held in memory for the sync engine).
  const std::optional<QString>& databasePassword() const { return databasePassword_; }

  // ---- a store that cannot be written (a full disk, a read-only folder)
  // The store opened for reading only: every note shows, nothing can be edited and every
  // command that writes is off (the viewer's banner says why). Every kStoreWriteRetryMs the
  // application asks the file system again; once the store can be written it goes on writing
  // without a restart, and sync, which pauses meanwhile, runs again.
  static constexpr int kStoreWriteRetryMs = 30'000;
  // The timer of those retries ("storeWriteRetryTimer"); it runs only while the store cannot be written.
  QTimer* storeWriteRetryTimer() const { return storeWriteRetry_; }
  // One retry now (the timer's work).
  void retryWritingStore();
  // Whether the command changes the store (off while the store cannot be written).
  static bool commandWritesStore(const QString& command, bool builtIn);
  void setDatabasePassword(const QString& password);

  // ---- quitting
  // Who asks to quit: the user (Quit, the last window closed) or the system (SIGTERM, SIGINT,
  // SIGHUP), which is not asked whether to stop a sync.
  enum class QuitRequest { user, signal };
  // The one way to quit: asks shouldTerminate (the user's quits only), then saves every open
  // note, asking about each one that cannot be saved (saveAllOpenNotesOrAsk), then
  // applicationWillTerminate, then exits. False when the quit was refused.
  bool requestQuit(QuitRequest request = QuitRequest::user);
  // Saves every open editor, note windows first, then viewers. An editor whose note cannot be
  // saved asks (through the modal runner), naming the note and why: "Retry" (the store is
  // asked again whether it can write, then the note is saved again), "Quit Anyway" (its edits
  // are dropped once every editor has answered) or "Cancel" (false: nothing is dropped, every
  // editor keeps its text). mayAsk (null: always) is asked once before the first question; when
  // it says no, nothing is asked and the edits that could not be saved stay in their editors.
  bool saveAllOpenNotesOrAsk(const std::function<bool()>& mayAsk = nullptr);
  void applicationWillTerminate();
  bool isTerminating() const { return terminating_; }
  // At the end of the process, after the event loop: every window goes (viewers, note
  // windows, preferences, the attachment viewer) with the live queries and the workers they
  // hold. Saves nothing (applicationWillTerminate did).
  void closeAllWindows();
  // A later copy asked this one to come forward.
  void activateFromOtherCopy();

  // ---- silent pushes
  void didReceiveRemoteNotification(const QString& subscriptionID);

  // ---- windows
  ViewerWindowController* makeViewerWindowController(const std::optional<QString>& identifier, bool newIdentifier);
  NoteWindowController* makeNoteWindowController(const std::optional<QString>& noteIdentifier, bool newNote);
  void openWindowForNoteWithIdentifier(const QString& noteIdentifier);
  ViewerWindowController* frontmostViewerWindowController() const;
  QString figureDefaultFolderIdentifierForNewNote() const;
  void newNoteAction();
  void newViewerWindowAction();
  void openPreferencesWindowAction();
  QWidget* preferencesWindow();
  // Shows an attachment viewer window (made by the editor): the previous one is closed first.
  void openPhotoWindow(QWidget* photoWindow, const QRect& frame);
  void closePhotoViewer();
  QWidget* photoWindow() const { return photoWindow_; }
  std::variant<QWidget*, RestorationError> restoreWindowWithIdentifier(const QString& identifier);
  void saveAllOpenNotes();
  // Saves the list of open windows for the next launch.
  bool saveWindowRestoration();

  const std::vector<ViewerWindowController*>& viewerWindowControllers() const { return viewers_; }
  const std::vector<NoteWindowController*>& noteWindowControllers() const { return noteWindows_; }
  ViewerWindowController* viewerForWindow(const QWidget* window) const;
  NoteWindowController* noteWindowForWindow(const QWidget* window) const;

  // ---- the note lock (its windows and operations: PrivacyShield.h/.cpp)
  bool privacyShieldModeEnabled() const { return privacyShieldModeEnabled_; }
  void setPrivacyShieldModeEnabled(bool enabled) { privacyShieldModeEnabled_ = enabled; }
  bool privacyShieldsShowing() const { return privacyShieldsShowing_; }
  void setPrivacyShieldsShowing(bool showing) { privacyShieldsShowing_ = showing; }
  void showPrivacyShields();
  // Uncovers every window, and makes every window that restoration left transparent visible
  // and clickable again.
  void hidePrivacyShields();
  // Locks after the password was confirmed; the flag follows only a successful save.
  void enablePrivacyShieldMode();
  // Unlocks (asking the password first while the covers show); the flag follows the save.
  void disablePrivacyShieldMode();
  // The lock command.
  void changePrivacyShieldMode();
  bool hidePrivacyShieldsIfValidPassword(const QString& password);
  // The unlock window over the covers (used at launch unless runPrivacyShieldUnlock is set):
  // returns once the password lifted the covers or the application is quitting.
  void runPrivacyShieldUnlockWindow();
  // The change-password window and its outcome (ChangePasswordViewController.cpp).
  void changeEncryptionPassword();

  // ---- menus
  // The menu bar every window carries (the same menus and actions in each): File, Edit, View
  // (viewer windows only), Format, Note, Window, Help. Commands no window answers show
  // disabled; the viewer's commands come from viewer/ViewerCommands.h, the text and window
  // commands from the kit (StandardCommands).
  void installMenuBar(QMainWindow& window, bool viewerWindow = false);
  // Windows without a menu bar (preferences, the attachment viewer) still take the window
  // commands' keys (Close, Minimize).
  void installWindowCommands(QWidget& window);
  QMenu* fileMenu() const { return fileMenu_.get(); }
  QMenu* editMenu() const { return editMenu_.get(); }
  QMenu* viewMenu() const { return viewMenu_.get(); }
  QMenu* formatMenu() const { return formatMenu_.get(); }
  QMenu* noteMenu() const { return noteMenu_.get(); }
  QMenu* windowMenu() const { return windowMenu_.get(); }
  QMenu* helpMenu() const { return helpMenu_.get(); }
  QMenu* moveToMenu() const { return moveToMenu_; }
  QMenu* copyToMenu() const { return copyToMenu_; }
  QAction* debugMenuItem() const { return debugMenuItem_; }
  // Enabled state (and check mark or title) of a shell command.
  bool validateMenuItem(const QString& command, CommandState& state) const;
  // Refills "Move to" and "Copy to" (both, whichever is opening).
  void menuNeedsUpdate(QMenu* menu);
  // Moves or copies the selected notes of the front window into the folder.
  void moveOrCopySelectedNotes(const QString& folderIdentifier, bool move);
  // Whether the front window's notes are in the Trash already (Move to then leaves it out).
  bool frontNotesAreInTrash() const;
  void updateDebugMenuItem();
  void debugLoggingAction();
  // Help > About Brimwald: the name, the version and what it is.
  void orderFrontStandardAboutPanel();

  // CommandResponder
  bool respondsToCommand(const QString& command) const override;
  void validateCommand(const QString& command, CommandState& state) override;
  void performCommand(const QString& command, const QVariant& argument) override;


 private:
  // Every open note editor, note windows first.
  std::vector<QPointer<NoteViewController>> openEditors() const;
  void registerWindow(QWidget* window, const QString& identifier);
  void windowWillClose(QWidget* window);
  bool canMoveOrCopy() const;
  void buildMenus();
  void observeApplication();
  // After the store opened: the retries start when it cannot be written.
  void storeOpened();

  AppDependencies deps_;
  NoteManager* store_;
  UserDefaults* defaults_;
  WindowRegistry* registry_;
  Commands* commands_;
  std::shared_ptr<WindowFactory> windows_;
  RestorationStore restoration_;
  std::shared_ptr<MainQueue> mainQueue_;

  std::vector<ViewerWindowController*> viewers_;
  std::vector<NoteWindowController*> noteWindows_;
  QPointer<QWidget> preferencesWindow_;
  bool preferencesWindowMade_ = false;
  QPointer<QWidget> photoWindow_;

  bool connectedBeforeRunLoop_ = false;
  // An existing store is open (not one made in this launch): the last run's windows may come back.
  bool existingStoreOpened_ = false;
  bool privacyShieldModeEnabled_ = false;
  bool privacyShieldsShowing_ = false;
  bool launchFinished_ = false;
  bool terminating_ = false;
  bool willTerminateDone_ = false;
  std::optional<QString> databasePassword_;
  QTimer* storeWriteRetry_ = nullptr;

  ObserverToken storeWritabilityObserver_;
  std::vector<ObserverToken> syncErrorObservers_;
  quint64 remoteNotificationObserver_ = 0;
  bool hasRemoteNotificationObserver_ = false;

  std::unique_ptr<QMenu> fileMenu_, editMenu_, viewMenu_, formatMenu_, noteMenu_, windowMenu_, helpMenu_;
  QMenu* moveToMenu_ = nullptr;
  QMenu* copyToMenu_ = nullptr;
  QMenu* debugMenu_ = nullptr;
  QAction* debugMenuItem_ = nullptr;
};

}  // namespace brimwald
