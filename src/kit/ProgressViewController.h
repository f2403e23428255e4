#pragma once
// The progress sheet shown while a long job (copy, move or delete notes or a folder, empty the
// Trash, import, export) runs on the main thread.
//
// How a caller drives it:
//   auto* sheet = new ProgressViewController(window);
//   sheet->setInitialTitle(L("Viewer", "...", "Copying Notes…"));
//   sheet->setTotalUnitCount(noteCount);
//   sheet->runJob([&] { copyNotes(); }, [sheet] { sheet->deleteLater(); ... });
// runJob shows the sheet (window-modal over its parent), waits until it is on screen, runs the
// job with `masterParentProgress` current for `totalUnitCount` units, closes the sheet and calls
// `finished`. A caller may also show the sheet itself and bracket its job with
//   { CurrentProgressScope scope(sheet->masterParentProgress(), noteCount); copyNotes(); }
// once the sheet is on screen (a window shown and filled in one go is mapped only afterwards).
// The job's own Progress, made while the parent is current, attaches to it; the sheet follows
// its fraction through a fraction observer.
//
// A job that runs on another thread (import, a large paste) leaves the event loop running: the
// sheet then offers Cancel (setCancellable), which cancels masterParentProgress and with it the
// job's progress; the job asks its progress and stops.
//
// A job that holds the main thread: the sheet repaints its indicator and status line itself,
// synchronously, at most about 20 times a second (and always for the last step). It never
// processes events: a job reporting from inside a store write must not meet user input, timers
// or queued tasks half-way. Those run after the job returns to the event loop.
//
// Main thread. A fraction reported from another thread is handed to the main queue.

#include "foundation/Clock.h"
#include "foundation/Progress.h"

#include <QDialog>

#include <functional>

#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;

namespace brimwald {

class ProgressViewController : public QDialog {
  Q_OBJECT

 public:
  // Repaints closer together than this are skipped (the values are still set).
  static constexpr qint64 kMinimumRepaintIntervalMs = 50;

  explicit ProgressViewController(QWidget* parent = nullptr,
                                  std::shared_ptr<const Clock> clock = SystemClock::shared());
  ~ProgressViewController() override;

  // The title, set before the sheet is first shown; a change afterwards shows nothing.
  QString initialTitle() const { return initialTitle_; }
  void setInitialTitle(const QString& title) { initialTitle_ = title; }
  void setProgressTitle(const QString& title) { initialTitle_ = title; }

  // The number of units the job reports; the parent takes it when the sheet first shows.
  qint64 totalUnitCount() const { return totalUnitCount_; }
  void setTotalUnitCount(qint64 count) { totalUnitCount_ = count; }

  // The parent progress the job's progress attaches to (total 1 until the sheet shows).
  const std::shared_ptr<Progress>& masterParentProgress() const { return masterParentProgress_; }

  // Offers a Cancel button (and Escape) that cancels masterParentProgress; set before the sheet
  // shows. With it, Escape never hides the sheet: the job decides when the sheet goes.
  void setCancellable(bool cancellable);
  bool isCancellable() const { return cancelButton_ != nullptr; }

  // Shows the sheet and, once it is on screen, runs the job behind it (see above).
  void runJob(std::function<void()> job, std::function<void()> finished = {});
  bool isRunningJob() const { return runningJob_; }

  // What the sheet shows now, and how many synchronous repaints it made (for tests).
  double displayedFraction() const { return displayedFraction_; }
  QString statusText() const;
  QString titleText() const;
  int synchronousRepaintCount() const { return repaintCount_; }
  bool isObserving() const { return observerId_ != 0; }

 public slots:
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void fractionChanged(double fraction);
  void runPendingJob();

  std::shared_ptr<const Clock> clock_;
  QString initialTitle_;
  qint64 totalUnitCount_ = 1;
  std::shared_ptr<Progress> masterParentProgress_;
  QLabel* titleLabel_ = nullptr;
  QLabel* statusLabel_ = nullptr;
  QProgressBar* progressIndicator_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
  bool loaded_ = false;
  int observerId_ = 0;
  double displayedFraction_ = 0.0;
  qint64 lastRepaintMs_ = 0;
  bool repaintedOnce_ = false;
  int repaintCount_ = 0;
  std::function<void()> pendingJob_;
  std::function<void()> finished_;
  bool jobScheduled_ = false;
  bool runningJob_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brimwald
