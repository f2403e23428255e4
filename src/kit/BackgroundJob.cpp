/*
 * Runs a job's work on the global thread pool and brings the outcome back through the main queue.
 * runInBackground takes its progress from a new sheet or makes a detached one, starts the worker
 * and returns the handle at once. The worker runs the work and then posts `done`, which reports to
 * the caller, raises the memory alert and closes the sheet, in that order.
 */
#include "kit/BackgroundJob.h"

#include "foundation/MainQueue.h"
#include "kit/Localization.h"
#include "kit/ModalRunner.h"
#include "kit/ProgressViewController.h"

#include <QObject>
#include <QThreadPool>

#include <new>

namespace brimwald {

BackgroundJobHandle runInBackground(const BackgroundJob& job, std::function<void()> work,
                                    std::function<void(bool cancelled)> finished) {
  BackgroundJobHandle handle;
  if (job.showSheet && job.window) {
    auto* sheet = new ProgressViewController(job.window);
    sheet->setObjectName(QStringLiteral("progressSheet"));
    sheet->setInitialTitle(job.sheetTitle);
    sheet->setTotalUnitCount(job.unitCount);
    sheet->setCancellable(true);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->show();
    handle.sheet = sheet;
    handle.progress = sheet->masterParentProgress();
  } else {
    handle.progress = Progress::makeDetached(job.unitCount);
  }
  const std::shared_ptr<Progress> progress = handle.progress;
  // Once destroyed, the context reads as null, just as if none had been given; this flag keeps the
  // two cases apart.
  const bool guarded = job.context != nullptr;
  QPointer<QObject> context = job.context;
  if (job.context) {
    // The connection lasts as long as the context, so a strong pointer here would keep the
    // progress of a finished job alive until then.
    QObject::connect(job.context, &QObject::destroyed, [weak = std::weak_ptr<Progress>(progress)] {
      if (const auto p = weak.lock()) p->cancel();
    });
  }
  QPointer<ProgressViewController> sheet = handle.sheet;
  const qint64 units = job.unitCount;
  const qint64 lingerMs = job.lingerMs;
  const bool keepSheet = job.keepSheet;
  QPointer<QWidget> window = job.window;
  const QString title = job.sheetTitle;
  auto done = [progress, sheet, guarded, context, lingerMs, keepSheet, window, title,
               finished = std::move(finished)](bool outOfMemory) {
    const bool cancelled = progress->isCancelled();
    if (!guarded || context) {
      if (finished) finished(cancelled);
    }
    if (outOfMemory) {
      Alert alert;
      alert.message = L("Application", "background-job-out-of-memory.message",
                        "There was not enough memory to finish this work.");
      alert.informative = title;
      ModalRunner::current().beginSheet(alert, window, [](int) {});
    }
    // A kept sheet is the caller's, unless the caller is gone.
    if (!sheet || (keepSheet && !cancelled && (!guarded || context))) return;
    // The sheet may be deleted during the linger time, so the pointer is checked again when the
    // closing runs.
    auto closeSheet = [sheet] {
      if (!sheet) return;
      sheet->close();
      sheet->deleteLater();
    };
    if (cancelled || lingerMs <= 0) closeSheet();
    else MainQueue::postAfter(lingerMs, closeSheet);
  };
  QThreadPool::globalInstance()->start([progress, units, work = std::move(work), done = std::move(done)]() mutable {
    // A job that runs out of memory ends as cancelled, and says why; it never takes the
    // application with it.
    bool outOfMemory = false;
    try {
      CurrentProgressScope scope(progress, units);
      if (!progress->isCancelled()) work();
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
      // Cancelling before `done` is posted makes finished receive true and the sheet close without
      // lingering.
      progress->cancel();
    }
    MainQueue::post([done = std::move(done), outOfMemory]() mutable { done(outOfMemory); });
  });
  return handle;
}

}  // namespace brimwald
