#pragma once
// One viewer window: the folder sidebar, the note list and the editor pane side by side
// (a splitter [sidebar | [list | editor pane]]), and the controller that wires them together.
//
// The window controller is the delegate of all three panes. The editor pane shows the editor
// while exactly one note is selected, else the "No Note Selected" or "Multiple Notes Selected"
// placard; a swap to the kind already shown changes nothing. The controller owns the editor and
// both placards for the life of the window: a swap takes a widget out of the splitter without
// destroying it. The editor's dirty flag is the window's edited mark; the shown note is saved
// when the window closes, stops being active or is minimised. A close whose save fails keeps
// the window and asks, as a sheet, "Retry", "Discard Changes" or "Cancel". While the
// application's privacy shields are up, a white cover lies over the whole window, the window
// refuses to close and every viewer command is disabled, whichever pane would answer it.
//
// Commands (ViewerCommands.h) reach the controller through the kit's Commands: the window is
// a responder, and each pane's own responder is attached to its widget behind the shield check,
// so that the focused pane answers first. The window also answers the editor's Show Fonts
// while the editor shows a note, wherever the focus is in the window.
//
// Making one (the application):
//   auto* window = new WindowController(NoteManager::shared(), appDelegate);
//   window->setAttribute(Qt::WA_DeleteOnClose);
//   window->show();
//   window->selectFolderWithIdentifier(HardcodedFolderIdentifiers::all);
// The panes come from the factory set with setPaneFactory, else the note list
// (NoteListViewController); an editor pane must come from one of them (the editor area sits
// above this one). The window places itself (ViewerPlacement.h) when made.
//
// Main thread only.

#include "foundation/NotificationCenter.h"
#include "kit/Commands.h"
#include "viewer/EditorPane.h"
#include "viewer/ListPane.h"
#include "viewer/SourceViewController.h"

#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QVariantMap>
#include <functional>
#include <memory>

#include <QSplitter>

namespace brimwald {

class Cloud;
class FlexibleBackgroundView;
class NoteManager;
class WindowController;

// The application's side of a viewer window.
class WindowControllerDelegate {
 public:
  virtual ~WindowControllerDelegate() = default;
  // Show the note in its own note window (make one when none exists).
  virtual void windowControllerOpenWindowForNoteWithIdentifier(WindowController& controller,
                                                               const QString& noteIdentifier) = 0;
  // True while the privacy shields cover the windows.
  virtual bool privacyShieldsShowing() const = 0;
  // The list's header button while new notes do not go to the viewer: the application's New
  // Note command (a note window).
  virtual void windowControllerNewNoteInOwnWindow(WindowController& controller) { (void)controller; }
};

// The list and the editor a viewer window is made with.
struct ViewerPanes {
  std::unique_ptr<ListPane> list;
  std::unique_ptr<EditorPane> editor;
};
using ViewerPaneFactory = std::function<ViewerPanes(NoteManager& store)>;

// Notification names and keys the viewer posts (default centre, object the window controller).
namespace ViewerNotifications {
inline constexpr const char* folderListVisibilityChanged = "FolderList_VisibilityChanged";
inline constexpr const char* folderListVisibilityStateKey = "State";  // Boolean: collapsed
inline constexpr const char* sortingChanged = "ListView_SortingChanged";
inline constexpr const char* sortTagKey = "SortTag";  // integer: the sort item's tag
}  // namespace ViewerNotifications

class WindowController final : public QMainWindow,
                               public SourceViewControllerDelegate,
                               public ListPaneDelegate,
                               public EditorPaneDelegate,
                               public CommandResponder {
  Q_OBJECT
 public:
  enum class EditorPaneKind { editor, noSelection, multipleSelection };
  // The view that holds the keyboard focus, as the restorable state names it.
  enum class FirstResponderOptions : int { sourceList = 0, searchField = 1, notesList = 2, noteTextView = 3 };

  // store: NoteManager::shared() in the application; must outlive the window. delegate may be
  // null (no note windows, shields never up). Panes left empty come from the pane factory.
  WindowController(NoteManager& store, WindowControllerDelegate* delegate, ViewerPanes panes = {},
                   QWidget* parent = nullptr);
  ~WindowController() override;

  // The factory of the panes of later windows (null: none; the list is then the note list).
  static void setPaneFactory(ViewerPaneFactory factory);
  // Defines the viewer's commands (titles, shortcuts, the exclusive sort choices); idempotent.
  static void defineViewerCommands(Commands& commands = Commands::shared());
  // The View menu: the folder-list item and the Sort By submenu.
  static void addViewMenuItems(QMenu* view, Commands& commands);

  // The engine the window's bulk jobs pause (the list's and the sidebar's); null, the default:
  // Cloud::shared(). Looked up only when a job runs: building the window never reaches it.
  void setSyncEngine(Cloud* engine);
  void setSyncEngineSource(const SyncEngineSource& engine);

  // ---- panes
  SourceViewController* sourceViewController() const { return sourceViewController_; }
  ListPane& listPane() const { return *list_; }
  EditorPane& editorPane() const { return *editor_; }
  QSplitter* splitView() const { return splitView_; }
  QSplitter* noteSplitView() const { return noteSplitView_; }
  EditorPaneKind editorPaneKind() const;
  // The widget shown in the editor pane now.
  QWidget* editorPaneWidget() const;

  // ---- operations
  // The editor shows the note selected in the list (unsaved edits saved first): at once, or,
  // whenSettled, once keys held down in the list have stopped passing notes by.
  void showSelectedNote(const QString& noteIdentifier, bool whenSettled);
  void swapNoteViewSplitPaneAccordingly();
  void showPrivacyShield();
  void hidePrivacyShield();
  QWidget* privacyShieldView() const;
  std::optional<QString> selectedFolderIdentifier() const;
  void selectFolderWithIdentifier(const QString& folderIdentifier);
  int numberOfSelectedNotes() const;
  QStringList selectedNoteIdentifiers() const;
  void moveSelectedNotesToFolderWithIdentifier(const QString& folderIdentifier);
  void copySelectedNotesToFolderWithIdentifier(const QString& folderIdentifier);
  void newNote() { listPaneNewNote(); }
  bool isFolderListCollapsed() const;

  // ---- restorable state (ViewerRestorableState.h)
  // The state map of this window now; the search text is sealed with the store's blob password.
  QVariantMap encodeRestorableStateWithCoder() const;
  // Takes a state back, in the order sort, expanded folders, folder, search, notes, focus;
  // each value is checked first and only valid ones are used.
  void restoreStateWithCoder(const QVariantMap& state);
  FirstResponderOptions firstResponderOption() const;
  // Set by every change of a value the state holds; cleared when the state is encoded.
  bool isRestorableStateStale() const { return restorableStateStale_; }

  // ---- commands (also reachable through Commands::shared())
  void newFolderAction();
  void toggleFolderListAction();
  void saveNoteAction();
  void emptyTrashAction();
  void sortByAction(int tag);
  void noteInfoAction();
  void importAction();
  void exportAction();
  // Emptying the Trash, import and export are made elsewhere; until set they do nothing.
  void setEmptyTrashHandler(std::function<void(WindowController&)> handler) { emptyTrashHandler_ = std::move(handler); }
  void setImportHandler(std::function<void(WindowController&)> handler) { importHandler_ = std::move(handler); }
  void setExportHandler(std::function<void(WindowController&)> handler) { exportHandler_ = std::move(handler); }

  // CommandResponder
  bool respondsToCommand(const QString& command) const override;
  void validateCommand(const QString& command, CommandState& state) override;
  void performCommand(const QString& command, const QVariant& argument) override;

  // SourceViewControllerDelegate
  void sourceViewControllerDidSelectFoldersWithIdentifiers(const QStringList& folderIdentifiers) override;
  void sourceViewControllerDidDeselectAll() override;
  void sourceViewControllerWillStartBulkDatabaseJob() override;
  void sourceViewControllerDidEndBulkDatabaseJob() override;
  void sourceViewControllerExpandedItemStateChanged() override;
  void sourceViewControllerMoveNotesWithIdentifiers(const QStringList& noteIdentifiers,
                                                    const QString& folderIdentifier) override;

  // ListPaneDelegate
  void listPaneNewNote() override;
  void listPaneDidSelectNoteWithIdentifier(const QString& noteIdentifier) override;
  void listPaneDidSelectNoteByKeyRepeat(const QString& noteIdentifier) override;
  void listPaneSelectionSettled() override;
  void listPaneDidSelectMultipleNotes() override;
  void listPaneDidDeselectAll() override;
  void listPaneHighlightSearchTerms(const SearchInfo& searchInfo) override;
  void listPaneUnhighlightSearchTermsIfRelevant() override;
  void listPaneOpenWindowForNoteWithIdentifier(const QString& noteIdentifier) override;
  void listPaneTagFilterChanged() override;
  void listPaneEmptyTrash() override;
  void listPaneNewNoteInOwnWindow() override;
  void listPaneSearchChanged() override { invalidateRestorableState(); }

  // EditorPaneDelegate
  void editorPaneDidDeleteNote() override;
  bool editorPaneIsInNoteWindow() const override { return false; }
  void editorPaneDirtyChanged(bool dirty) override;

 signals:
  // A value the window's restorable state holds changed (folder, sort, expansion, selection).
  void restorableStateInvalidated();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class ShieldedResponder;
  // The editor's command that the window passes on (Show Fonts while a note shows).
  bool forwardsToEditor(const QString& command) const;
  void revealNewNote();
  void folderListCollapseMayHaveChanged();
  void invalidateRestorableState() {
    restorableStateStale_ = true;
    emit restorableStateInvalidated();
  }
  bool shieldsShowing() const;
  // Closing: the note could not be saved; asks Retry, Discard Changes or Cancel (a sheet).
  void askAfterFailedClose();
  // Shows, words or hides the banner that says why nothing can be saved (the store cannot be
  // written), as the store stands now.
  void updateStoreBanner();
  void placeWindow();
  void buildMenus();

  NoteManager& store_;
  WindowControllerDelegate* delegate_ = nullptr;
  std::unique_ptr<ListPane> list_;
  std::unique_ptr<EditorPane> editor_;
  bool destroying_ = false;  // set first thing in the destructor
  bool askingAfterFailedClose_ = false;  // the question after a save that failed on close is up
  std::unique_ptr<ShieldedResponder> listResponder_;
  std::unique_ptr<ShieldedResponder> editorResponder_;
  std::unique_ptr<ShieldedResponder> sidebarResponder_;
  QPointer<QWidget> central_;
  QPointer<QLabel> storeBanner_;
  ObserverToken storeWritabilityObserver_;
  QPointer<QSplitter> splitView_;
  QPointer<QSplitter> noteSplitView_;
  QPointer<SourceViewController> sourceViewController_;
  QPointer<QWidget> editorWidget_;
  QPointer<QWidget> noSelectionPlacard_;
  QPointer<QWidget> multipleSelectionPlacard_;
  QPointer<FlexibleBackgroundView> privacyShieldView_;
  bool folderListCollapsed_ = false;
  mutable bool restorableStateStale_ = false;
  std::function<void(WindowController&)> emptyTrashHandler_;
  std::function<void(WindowController&)> importHandler_;
  std::function<void(WindowController&)> exportHandler_;
};

}  // namespace brimwald
