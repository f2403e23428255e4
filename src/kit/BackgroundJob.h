#pragma once
// Long conversions (imports, large pastes) run on a worker thread while the window stays
// responsive, behind the progress sheet with a Cancel button:
//
//   BackgroundJob job;
//   job.window = window;  job.sheetTitle = ...;  job.unitCount = n;
//   runInBackground(job, [copies] { convert(copies); },            // worker thread
//                   [guarded](bool cancelled) { use the result; });  // main thread
//
// The work runs with the sheet's progress current for unitCount units (a Progress it makes
// attaches to it, and is cancelled with it). It holds copies of what it reads, never a widget.
// `finished` runs on the main queue once the work returned, unless the context object has gone
// meanwhile; the sheet closes right after a cancelled job, kProgressSheetLingerMs after any
// other (at once when the job showed no sheet). Destroying the context cancels the job. Work
// that runs out of memory (std::bad_alloc) ends the job as cancelled, and an alert on the
// window says so.
//
// Main thread (the work itself: its worker thread).

#include "foundation/Progress.h"

#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QObject;
class QWidget;

namespace brimwald {

class ProgressViewController;

struct BackgroundJob {
  QWidget* window = nullptr;   // the sheet's parent; none: no sheet
  bool showSheet = true;
  QString sheetTitle;
  qint64 unitCount = 1;
  QObject* context = nullptr;  // finished runs only while it lives; null: always
  qint64 lingerMs = 1500;      // how long the sheet stays after a job that was not cancelled
  // The sheet stays after a job that was not cancelled, for the caller to go on with and to
  // close (BackgroundJobHandle::sheet); lingerMs is not used then.
  bool keepSheet = false;
};

// What a running job is: its progress (cancel() cancels the work) and its sheet, if any.
struct BackgroundJobHandle {
  std::shared_ptr<Progress> progress;
  QPointer<ProgressViewController> sheet;
};

BackgroundJobHandle runInBackground(const BackgroundJob& job, std::function<void()> work,
                                    std::function<void(bool cancelled)> finished);

}  // namespace brimwald
