/*
 * Shows a progress dialog while a job runs on the main thread. runJob() stores the job and shows
 * the dialog, the next paint posts runPendingJob() to the main queue, and that runs the job in
 * place, hides the dialog and calls the finish callback. The job blocks the event loop meanwhile,
 * so fraction changes reported on the main thread go straight to fractionChanged(), which redraws
 * the bar and status text itself at a limited rate.
 */
#include "kit/ProgressViewController.h"

#include "foundation/MainQueue.h"
#include "kit/Localization.h"

#include <QLabel>
#include <QPointer>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWindow>

#include <cmath>

namespace brimwald {

namespace {
// Resolution of the bar, whose values are whole numbers: a fraction of 1/3 becomes step 3333.
constexpr int kIndicatorSteps = 10000;
}

ProgressViewController::ProgressViewController(QWidget* parent, std::shared_ptr<const Clock> clock)
    : QDialog(parent),
      clock_(clock ? std::move(clock) : SystemClock::shared()),
      masterParentProgress_(Progress::makeDetached(1)) {
  setObjectName(QStringLiteral("ProgressViewController"));
  titleLabel_ = new QLabel(this);
  titleLabel_->setObjectName(QStringLiteral("titleTextField"));
  QFont titleFont = titleLabel_->font();
  titleFont.setBold(true);
  titleLabel_->setFont(titleFont);
  titleLabel_->setWordWrap(true);
  progressIndicator_ = new QProgressBar(this);
  progressIndicator_->setObjectName(QStringLiteral("progressIndicator"));
  progressIndicator_->setRange(0, kIndicatorSteps);
  progressIndicator_->setValue(0);
  progressIndicator_->setTextVisible(false);
  statusLabel_ = new QLabel(this);
  statusLabel_->setObjectName(QStringLiteral("statusTextField"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 18, 20, 18);
  layout->setSpacing(10);
  layout->addWidget(titleLabel_);
  layout->addWidget(progressIndicator_);
  layout->addWidget(statusLabel_);
  setMinimumWidth(360);
}

ProgressViewController::~ProgressViewController() {
  *alive_ = false;
  // An id of 0 means that no observer was registered, as when the dialog was never shown.
  if (observerId_ != 0) masterParentProgress_->removeFractionObserver(observerId_);
}

void ProgressViewController::setCancellable(bool cancellable) {
  if (cancellable == isCancellable()) return;
  if (!cancellable) {
    delete cancelButton_;
    cancelButton_ = nullptr;
    return;
  }
  cancelButton_ = new QPushButton(L("Application", "generic.button.cancel", "Cancel"), this);
  cancelButton_->setObjectName(QStringLiteral("cancelButton"));
  // Push buttons in a dialog are auto-default, so Return could otherwise trigger the cancellation.
  cancelButton_->setAutoDefault(false);
  connect(cancelButton_, &QPushButton::clicked, this, [this] {
    // Disabling the button lets a cancellation be requested once. The dialog stays up until the
    // job returns and runPendingJob() hides it.
    cancelButton_->setEnabled(false);
    masterParentProgress_->cancel();
  });
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(cancelButton_);
  static_cast<QVBoxLayout*>(layout())->addLayout(row);
}

// Escape and the window's close button both arrive here. With a cancel button present they act as
// a click on it, and do nothing once it is disabled; without one the dialog closes as usual.
void ProgressViewController::reject() {
  if (!cancelButton_) return QDialog::reject();
  if (cancelButton_->isEnabled()) cancelButton_->click();
}

QString ProgressViewController::statusText() const { return statusLabel_->text(); }
QString ProgressViewController::titleText() const { return titleLabel_->text(); }

void ProgressViewController::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!loaded_) {
    loaded_ = true;
    titleLabel_->setText(initialTitle_);
    statusLabel_->clear();
  }
  // The observer is registered on the first show and kept across later hides and shows, so a
  // change is not reported twice.
  if (observerId_ != 0) return;
  masterParentProgress_->setTotalUnitCount(totalUnitCount_);
  QPointer<ProgressViewController> guard(this);
  std::weak_ptr<bool> alive = alive_;
  observerId_ = masterParentProgress_->addFractionObserver([guard, alive](double fraction) {
    // Handled directly on the main thread, because a posted update would wait until the running
    // job had returned. Other threads must post, since widgets belong to the main thread.
    if (MainQueue::isMainThread()) {
      if (!alive.expired() && guard) guard->fractionChanged(fraction);
      return;
    }
    MainQueue::post([guard, fraction] {
      if (guard) guard->fractionChanged(fraction);
    });
  });
}

void ProgressViewController::runJob(std::function<void()> job, std::function<void()> finished) {
  pendingJob_ = std::move(job);
  finished_ = std::move(finished);
  jobScheduled_ = false;
  if (parentWidget()) setWindowModality(Qt::WindowModal);
  show();
  // The job starts from the event loop after the sheet's first paint, when it is on screen.
  if (isVisible() && windowHandle() && windowHandle()->isExposed()) update();
}

void ProgressViewController::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  if (!pendingJob_ || jobScheduled_) return;
  jobScheduled_ = true;
  QPointer<ProgressViewController> guard(this);
  MainQueue::post([guard] {
    if (guard) guard->runPendingJob();
  });
}

void ProgressViewController::runPendingJob() {
  auto job = std::move(pendingJob_);
  auto finished = std::move(finished_);
  // A moved-from std::function has an unspecified state, so both are cleared explicitly:
  // paintEvent() relies on an empty pendingJob_ to schedule nothing while the job runs, and the
  // finish callback may call runJob() again.
  pendingJob_ = nullptr;
  finished_ = nullptr;
  // Two runJob() calls in quick succession can post twice; the first run takes the newest job and
  // the second finds none.
  if (!job) return;
  runningJob_ = true;
  {
    // The inner block ends this scope before the dialog is hidden and the finish callback runs.
    CurrentProgressScope scope(masterParentProgress_, totalUnitCount_);
    job();
  }
  runningJob_ = false;
  hide();
  if (finished) finished();
}

void ProgressViewController::fractionChanged(double fraction) {
  displayedFraction_ = fraction;
  // The parent's own count moves only when a child finishes; the items done are its fraction
  // of the total.
  const qint64 total = masterParentProgress_->totalUnitCount();
  // The small addition offsets floating-point error: 0.29 * 100 comes out just below 29, and floor
  // alone would show 28.
  statusLabel_->setText(total > 0 ? tr("%1 of %2").arg(qint64(std::floor(fraction * total + 1e-9))).arg(total)
                                  : QString());
  const qint64 now = clock_->nowMs();
  const bool last = fraction >= 1.0;
  // The first update and the final one pass regardless of the interval. A skipped update leaves
  // the bar at its old value, though the status text is already set.
  if (repaintedOnce_ && !last && now - lastRepaintMs_ < kMinimumRepaintIntervalMs) return;
  repaintedOnce_ = true;
  lastRepaintMs_ = now;
  if (!isVisible()) {
    progressIndicator_->setValue(int(std::lround(fraction * kIndicatorSteps)));
    return;
  }
  // Drawn at once, without returning to the event loop. The indicator repaints itself at once
  // on a visible change of its value, so it is given its value only here, at the bounded rate.
  ++repaintCount_;
  progressIndicator_->setValue(int(std::lround(fraction * kIndicatorSteps)));
  // setText() merely schedules a paint, which would wait for the event loop; this draws the text
  // now.
  statusLabel_->repaint();
}

}  // namespace brimwald
