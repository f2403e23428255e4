#pragma once
// The folder sidebar of a viewer window: the outline of every folder (SourceOutlineModel in a
// QTreeView), its selection and expansion, and the sync bar at its bottom.
//
// Selection: every change of the outline's selection is reported to the delegate (a folder
// selected, or none), whether the user or the code made it, except the changes the sidebar makes
// itself under ignoreSelectionChange (a size change, the refresh after a folder change, the
// detour of selectFolderWithIdentifier).
//
// Folder changes: "NoteManager_FoldersChanged" from any sender runs one pass of the model
// (SourceOutlineModel::applyFolders); with no selection left afterwards, the folder selected
// before is selected again when it is visible, else the first row. A pass that removed rows
// refreshes every row one second later.
//
// Folder drops: a folder dropped on another is shown where it went (its new parent and theirs
// expanded) and selected, as the new-folder sheet's folder is (WindowController).
//
// Sync bar: slides in when a sync starts ("Syncing…" during the first 7 seconds of each
// showing, then the engine's progress messages; a critical message ends that phase at once) and
// out when it ends (after 0.5 seconds when a message may be showing, at once otherwise, never
// while "ConsecutiveSyncComing" is true). Its text is cut with "…" to the bar's width and shown
// whole as its tool tip. The user default "SyncBarDisabled" and the
// notifications "Cloud_SyncBarEnabled"/"Cloud_SyncBarDisabled" switch it off and on. Delayed
// steps run on the main queue and do nothing once the sidebar is gone.
//
// The user defaults "UITextSize" (row size) and "UseDarkUITheme" (colours) are read when the
// sidebar is made and followed afterwards.
//
// Main thread only.

#include "kit/Commands.h"
#include "kit/NotificationManager.h"
#include "viewer/BulkJobs.h"
#include "viewer/SourceOutlineModel.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <memory>
#include <optional>

class QLabel;
class QMenu;
class QTreeView;
class QVariantAnimation;

namespace brimwald {

class Cloud;
class NoteManager;

class SourceViewControllerDelegate {
 public:
  virtual ~SourceViewControllerDelegate() = default;
  // A reported selection change left this folder selected (always one identifier).
  virtual void sourceViewControllerDidSelectFoldersWithIdentifiers(const QStringList& folderIdentifiers) = 0;
  // A reported selection change left no folder selected.
  virtual void sourceViewControllerDidDeselectAll() = 0;
  // Around the delete-folder job.
  virtual void sourceViewControllerWillStartBulkDatabaseJob() {}
  virtual void sourceViewControllerDidEndBulkDatabaseJob() {}
  // An item of the outline was expanded or collapsed.
  virtual void sourceViewControllerExpandedItemStateChanged() = 0;
  // Notes of the list were dropped on a folder.
  virtual void sourceViewControllerMoveNotesWithIdentifiers(const QStringList& noteIdentifiers,
                                                            const QString& folderIdentifier) = 0;
};

class SourceViewController final : public QWidget {
  Q_OBJECT
 public:
  // Reads the folders of store (NoteManager::shared() in the application), which must outlive
  // the sidebar.
  explicit SourceViewController(NoteManager& store, QWidget* parent = nullptr);
  ~SourceViewController() override;

  void setDelegate(SourceViewControllerDelegate* delegate) { delegate_ = delegate; }
  SourceViewControllerDelegate* delegate() const { return delegate_; }

  // The engine paused around the delete-folder job (null: Cloud::shared()), asked for only
  // when the job runs.
  void setSyncEngine(Cloud* engine) { setSyncEngineSource(syncEngineSourceOf(engine)); }
  void setSyncEngineSource(SyncEngineSource engine) { engine_ = std::move(engine); }
  Cloud& syncEngine() const;

  SourceOutlineModel& model() { return *model_; }
  QTreeView* outlineView() const { return outlineView_; }
  ListSize listSize() const { return model_->listSize(); }

  // ---- selection and expansion
  const InterfaceFolder* selectedInterfaceFolder() const;
  std::optional<QString> selectedFolderIdentifier() const;
  // Selects the folder's row, expanding its collapsed ancestors (nearest first). Selecting the
  // first row always reports, even when it was selected already. An unknown identifier changes
  // nothing.
  void selectFolderWithIdentifier(const QString& folderIdentifier);
  // Every expanded item, depth first over the whole tree (inside collapsed items too).
  QStringList expandedFolderIdentifiers() const;
  // Expands exactly the named items; unknown identifiers are passed over.
  void restoreExpandedStateWithFolderIdentifiers(const QStringList& folderIdentifiers);
  void makeOutlineViewFirstResponder();
  bool isOutlineViewFirstResponder() const;
  bool ignoreSelectionChange() const { return ignoreSelectionChange_; }
  void setIgnoreSelectionChange(bool ignore) { ignoreSelectionChange_ = ignore; }

  // ---- folder changes
  // One pass against the store's folders (what "NoteManager_FoldersChanged" runs).
  void applyFolderChanges();
  // Announces every row as changed when a row is selected; the selection stays, unreported.
  void reloadOutlineKeepingSelection();

  // ---- rename and delete
  // Rows of Unfiled and regular folders are edited in place (double click, the edit key, or the
  // Rename command of the folder menu); a changed text renames the folder (FolderOperations.h).
  void editSelectedFolderName();
  bool canRenameSelectedFolder() const;
  // False while the store cannot be written: no name is edited in place and nothing dropped on
  // the outline is taken.
  bool canWriteStore() const;
  // The folder menu (a right click on the outline): New Folder, Rename, Delete Folder, each the
  // command of that name asked through the chain from outline.
  static void buildFolderContextMenu(QMenu* menu, QWidget* outline);
  // The Delete command: enabled only with a regular folder selected.
  bool canDeleteSelectedFolder() const;
  // Asks, then deletes the selected folder (nothing unless canDeleteSelectedFolder).
  void deleteAction();
  // The delete job for one folder (see FolderOperations.h); false when refused or failed.
  bool deleteFolderWithIdentifier(const QString& folderIdentifier);
  // Answers "deleteAction" and "renameFolderAction" while the outline has the focus (Delete and
  // Backspace there send the first); the window attaches it to the outline behind its own
  // checks.
  CommandResponder* commandResponder() { return &commandHandlers_; }

  // ---- sync bar
  void showSyncBar(bool show);
  bool isShowingSyncBar() const { return showingSyncBar_; }
  // The whole text; the bar shows it cut to its width ("…"), whole in its tool tip.
  QString syncBarText() const;
  bool isSyncBarEnabled() const { return syncBarNotificationManager_ != nullptr; }
  int syncIndex() const { return syncIndex_; }

  // ---- appearance
  void applyTheme(bool initial);
  bool usesDarkTheme() const { return darkTheme_; }

 private:
  void outlineSelectionDidChange();
  void userDefaultChanged(const QString& key);
  void configureSyncBar();
  void disableSyncBar();
  void hideSyncBar();
  void animateSyncBar();
  void setSyncBarText(const QString& text);
  void syncStarted();
  void syncProgressMessage(const QVariantMap& userInfo);
  void syncFinished(const QVariantMap& userInfo);
  void selectIndex(const QModelIndex& index);
  bool isShown(const QModelIndex& index) const;

  NoteManager& store_;
  SyncEngineSource engine_;
  CommandHandlers commandHandlers_;
  SourceViewControllerDelegate* delegate_ = nullptr;
  SourceOutlineModel* model_ = nullptr;
  QTreeView* outlineView_ = nullptr;
  QWidget* containerView_ = nullptr;
  QWidget* headerView_ = nullptr;
  QWidget* syncBarView_ = nullptr;
  QLabel* syncBarTextField_ = nullptr;
  QVariantAnimation* syncBarAnimation_ = nullptr;
  bool darkTheme_ = true;
  bool ignoreSelectionChange_ = false;

  NotificationManager notificationManager_;
  std::unique_ptr<NotificationManager> syncBarNotificationManager_;
  int showGenericMessageForSyncIndex_ = -1;
  int syncIndex_ = 0;
  bool showingSyncBar_ = false;
};

}  // namespace brimwald
