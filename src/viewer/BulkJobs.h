#pragma once
// The frame of the viewer's bulk jobs (move, copy, empty the Trash, import, export), run
// synchronously on the main thread:
//   a progress sheet when the job is large, its progress current around the job;
//   the sync engine paused around the store write (not for export);
//   the job;
//   the engine resumed; the sheet closed 1.5 seconds later through the main queue.
// Failures are gathered by the job and shown afterwards in one summary alert.
// Linux has no process activities; BulkJobActivity stands in for one and does nothing.
//
// Emptying the Trash lives here too: the question ("ShowEmptyTrashConfirmation" suppresses it),
// then a sheet from 101 notes, the pause, one emptyTrash request, the resume.
//
// Main thread only.

#include <QString>
#include <QStringList>

#include <functional>

#include "store/SaveRequest.h"

class QWidget;

namespace brimwald {

class Cloud;
class NoteManager;

// How a pane reaches the engine its jobs pause: asked only when a job (or a notice from the
// engine) needs it, so that building a window never makes the engine.
using SyncEngineSource = std::function<Cloud&()>;
// The source that always gives this engine (null: none, the pane's default).
inline SyncEngineSource syncEngineSourceOf(Cloud* engine) {
  if (!engine) return nullptr;
  return [engine]() -> Cloud& { return *engine; };
}

inline constexpr qint64 kProgressSheetLingerMs = 1500;
inline constexpr qint64 kEmptyTrashSheetThreshold = 100;  // more notes than this: a sheet

// A process activity where the platform has one; here a scope that does nothing.
class BulkJobActivity {
 public:
  explicit BulkJobActivity(const QString& reason) : reason_(reason) {}
  const QString& reason() const { return reason_; }

 private:
  QString reason_;
};

struct BulkJob {
  QWidget* window = nullptr;   // the sheet's parent
  bool showSheet = false;
  QString sheetTitle;
  qint64 unitCount = 0;        // the sheet's total and the pending units of its progress
  QString activityReason;
  Cloud* engine = nullptr;     // paused around the job; null: no pause
};

void runBulkJob(const BulkJob& job, const std::function<void()>& work);

// One alert listing what failed (nothing when the list is empty), as a sheet of window.
void showFailureSummary(QWidget* window, const QString& message, const QStringList& failures);
// Why a copy of notes was refused, naming the note and the attachment that could not be read.
QString copyRefusedInformation(const UnreadableNotePart& part);

// Asks (unless suppressed) and empties the Trash; nothing without an open store or an empty Trash.
void emptyTrashAction(NoteManager& store, Cloud& engine, QWidget* window);
// Empties the Trash at once; false when the store refused the request (already reported).
bool performEmptyTrash(NoteManager& store, Cloud& engine, QWidget* window);

}  // namespace brimwald
