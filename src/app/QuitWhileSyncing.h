#pragma once
// Quitting while the sync engine is busy (paused by a bulk job, or not idle).
//
// QuitWhileSyncing::applicationShouldTerminate is the shell's quit question
// (AppDependencies::shouldTerminate), in this order:
//   1 the user default "ShowQuitWhileSyncingConfirmation" is read;
//   2 the engine not syncing: quit now;  3 the default off: quit now;
//   4 a quit window already up: cancel (the first window stays);
//   5 otherwise the quit window runs application-modal. Code 1 quits (and, with its check box
//     ticked, stores false in the default); any other code cancels and stores nothing.
//
// QuitViewController ("QuitWindow"): "If you do nothing, Brimwald will automatically quit in N
// seconds." ("infoTextField"), starting at 30. A repeating 1.0 s KitTimer (its target the
// window, so that it never keeps it alive) counts down: each tick takes one second off and
// redraws the text first, then ends the window with 1 when the count reached 0 or the engine
// is no longer syncing. "Quit Now" ("quitButton", the default) ends it with 1, "Cancel"
// ("cancelButton", Escape, closing) with 0; every end stops the timer. The check box
// "suppressionButton" is "Do not ask again".
//
// Main thread only. The timer runs on the main queue, so it fires inside the modal run, and
// tests drive it with a ManualMainQueue from the scripted dialog answer.

#include "kit/KitTimer.h"

#include <QDialog>
#include <QPointer>

#include <functional>

class QCheckBox;
class QLabel;
class QPushButton;

namespace brimwald {

class UserDefaults;

class QuitViewController : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kCountdownSeconds = 30;
  static constexpr qint64 kTickIntervalMs = 1000;

  // isSyncing: Cloud::isSyncing of the engine.
  explicit QuitViewController(std::function<bool()> isSyncing, QWidget* parent = nullptr);

  // Starts the repeating countdown timer (once) and returns it.
  KitTimer& countdownTimer();
  int countdownSeconds() const { return countdownSeconds_; }

  void defaultAction();
  void cancelAction();

  QLabel* infoTextField() const { return infoTextField_; }
  QCheckBox* suppressionButton() const { return suppressionButton_; }
  QPushButton* quitButton() const { return quitButton_; }
  QPushButton* cancelButton() const { return cancelButton_; }

 private:
  void updateInfoText();
  void countdownTick();

  std::function<bool()> isSyncing_;
  QLabel* infoTextField_;
  QCheckBox* suppressionButton_;
  QPushButton* quitButton_;
  QPushButton* cancelButton_;
  int countdownSeconds_ = kCountdownSeconds;
  KitTimer timer_;
};

class QuitWhileSyncing {
 public:
  // isSyncing: Cloud::isSyncing of the engine; defaults: null for UserDefaults::standard().
  explicit QuitWhileSyncing(std::function<bool()> isSyncing, UserDefaults* defaults = nullptr);

  // True: quit now. False: cancel.
  bool applicationShouldTerminate();
  bool isQuitWindowShowing() const { return !quitWindow_.isNull(); }

 private:
  std::function<bool()> isSyncing_;
  UserDefaults* defaults_;
  QPointer<QuitViewController> quitWindow_;
};

}  // namespace brimwald
