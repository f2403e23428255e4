#pragma once
// The Sync preferences pane: sync now, reset syncing, the sidebar's sync bar on or off, the
// progress of a running sync and the time of the last one.
//
// It meets the sync engine only through its locked accessors (isSyncing, isReachable,
// setForceSyncToResetAll) and sync(purpose), and hears it through three notifications:
//   "Cloud_SyncStarted"          the indicator runs
//   "Cloud_SyncProgressMessage"  the text shows userInfo "ProgressMessage" (a string; else
//                                nothing changes)
//   "Cloud_SyncFinished"         1.5 s later (MainQueue::postAfter) the indicator stops and
//                                hides and the text reads "Idle" again ("Paused: " and the
//                                reason while the engine's account cannot be used,
//                                Cloud::accountTrouble); every finish schedules its own reset,
//                                also when a new run has started meanwhile
// The observers live as long as the pane, whether its tab shows or not. Showing the tab while
// the engine is busy starts the indicator too.
//
// Sync now and reset: a busy engine (paused, or not idle) answers with the already-syncing
// alert, before the network is looked at; an unreachable one with the no-connection alert.
// Reset then asks (Reset, the default, or Cancel); on Reset the engine's reset flag is set and
// a sync with purpose userReset is requested. Cancel changes nothing.
//
// The check box writes "SyncBarDisabled" before it posts "Cloud_SyncBarEnabled" or
// "Cloud_SyncBarDisabled" (no object), since the sidebar reads the key when it hears the post.
// The last-sync line follows "LastCloudKitSyncStatus" in the user defaults, through
// TransformerNumberToLastSyncString on the services' clock.
//
// Main thread only.

#include "app/PrefsPane.h"
#include "kit/NotificationManager.h"

#include <memory>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace brimwald {

class TransformerNumberToLastSyncString;

class SyncPrefsViewController : public PrefsPane {
  Q_OBJECT
 public:
  // Delay between the end of a sync and "Idle".
  static constexpr qint64 kIdleDelayMs = 1500;

  explicit SyncPrefsViewController(std::shared_ptr<const PrefsServices> services, QWidget* parent = nullptr);
  ~SyncPrefsViewController() override;

  void viewDidAppear() override;

  void syncAction();
  void resetSyncAction();
  void syncBarCheckboxAction();

  bool progressIndicatorIsAnimated() const { return progressIndicatorIsAnimated_; }
  QLabel* progressTextField() const { return progressText_; }
  QProgressBar* progressIndicator() const { return progressIndicator_; }
  QCheckBox* syncBarCheckbox() const { return syncBarCheckbox_; }
  QLabel* lastSyncTextField() const { return lastSync_; }
  QPushButton* syncButton() const { return syncButton_; }
  QPushButton* resetSyncButton() const { return resetButton_; }

 private:
  // False, after telling the user why, while a sync runs or the cloud cannot be reached.
  bool engineCanSyncNow();
  void announceAlreadySyncing();
  void announceNoReachability();
  bool confirmResetSync();
  void startIndicator();
  void stopIndicator();
  void updateLastSync();
  // "Idle", or "Paused: " and the engine's reason while the account cannot be used.
  void showIdleText();

  QLabel* progressText_ = nullptr;
  QCheckBox* syncBarCheckbox_ = nullptr;
  QProgressBar* progressIndicator_ = nullptr;
  QLabel* lastSync_ = nullptr;
  QPushButton* syncButton_ = nullptr;
  QPushButton* resetButton_ = nullptr;
  bool progressIndicatorIsAnimated_ = false;
  std::unique_ptr<TransformerNumberToLastSyncString> transformer_;
  NotificationManager notificationManager_;
};

}  // namespace brimwald
