#include "kit/BackgroundJob.h"

#include "foundation/MainQueue.h"
#include "kit/ProgressViewController.h"

#include <QObject>
#include <QThreadPool>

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
  const bool guarded = job.context != nullptr;
  QPointer<QObject> context = job.context;
  if (job.context) {
    QObject::connect(job.context, &QObject::destroyed, [weak = std::weak_ptr<Progress>(progress)] {
      if (const auto p = weak.lock()) p->cancel();
    });
  }
  QPointer<ProgressViewController> sheet = handle.sheet;
  const qint64 units = job.unitCount;
  const qint64 lingerMs = job.lingerMs;
  const bool keepSheet = job.keepSheet;
  auto done = [progress, sheet, guarded, context, lingerMs, keepSheet, finished = std::move(finished)] {
    const bool cancelled = progress->isCancelled();
    if (!guarded || context) {
      if (finished) finished(cancelled);
    }
    // A kept sheet is the caller's, unless the caller is gone.
    if (!sheet || (keepSheet && !cancelled && (!guarded || context))) return;
    auto closeSheet = [sheet] {
      if (!sheet) return;
      sheet->close();
      sheet->deleteLater();
    };
    if (cancelled || lingerMs <= 0) closeSheet();
    else MainQueue::postAfter(lingerMs, closeSheet);
  };
  QThreadPool::globalInstance()->start([progress, units, work = std::move(work), done = std::move(done)]() mutable {
    {
      CurrentProgressScope scope(progress, units);
      if (!progress->isCancelled()) work();
    }
    MainQueue::post(std::move(done));
  });
  return handle;
}

}  // namespace brimwald
