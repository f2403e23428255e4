#include "viewer/BulkJobs.h"

#include "foundation/MainQueue.h"
#include "foundation/Progress.h"
#include "kit/Localization.h"
#include "kit/ModalRunner.h"
#include "kit/ProgressViewController.h"
#include "kit/UserDefaults.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "store/SaveRequest.h"
#include "sync/Cloud.h"

#include <QLocale>
#include <QPointer>

#include <optional>

namespace brimwald {

void runBulkJob(const BulkJob& job, const std::function<void()>& work) {
  QPointer<ProgressViewController> sheet;
  if (job.showSheet && job.window) {
    sheet = new ProgressViewController(job.window);
    sheet->setObjectName(QStringLiteral("progressSheet"));
    sheet->setInitialTitle(job.sheetTitle);
    sheet->setTotalUnitCount(job.unitCount);
    sheet->setWindowModality(Qt::WindowModal);
    sheet->show();
  }
  {
    const BulkJobActivity activity(job.activityReason);
    std::optional<CurrentProgressScope> scope;
    if (sheet) scope.emplace(sheet->masterParentProgress(), job.unitCount);
    if (job.engine) job.engine->pause();
    work();
    if (job.engine) job.engine->resume();
  }
  if (sheet) {
    MainQueue::postAfter(kProgressSheetLingerMs, [sheet] {
      if (!sheet) return;
      sheet->close();
      sheet->deleteLater();
    });
  }
}

void showFailureSummary(QWidget* window, const QString& message, const QStringList& failures) {
  if (failures.isEmpty()) return;
  Alert alert;
  alert.message = message;
  constexpr int kListed = 20;
  QStringList shown = failures.mid(0, kListed);
  if (failures.size() > kListed) {
    shown << L("Viewer", "bulk-job-failures.more", "and %1 more").arg(failures.size() - kListed);
  }
  alert.informative = shown.join(QLatin1Char('\n'));
  alert.buttons = {L("Application", "generic.button.ok", "OK")};
  ModalRunner::current().beginSheet(alert, window, [](int) {});
}

QString copyRefusedInformation(const UnreadableNotePart& part) {
  const QString title = part.noteTitle.isEmpty() ? L({}, "New Note", "New Note") : part.noteTitle;
  if (!part.attachmentFilename.isEmpty()) {
    return L("Viewer", "copy-notes-unreadable-attachment.information",
             "The attachment \u201c%1\u201d of the note \u201c%2\u201d could not be read. Nothing was copied.")
        .arg(part.attachmentFilename, title);
  }
  return L("Viewer", "copy-notes-unreadable-note.information",
           "A part of the note \u201c%1\u201d could not be read. Nothing was copied.")
      .arg(title);
}

bool performEmptyTrash(NoteManager& store, Cloud& engine, QWidget* window) {
  const qint64 n = store.isOpen() ? store.noteCountInFolder(HardcodedFolderIdentifiers::trash) : 0;
  BulkJob job;
  job.window = window;
  job.showSheet = n > kEmptyTrashSheetThreshold;
  job.sheetTitle = L("Viewer", "empty-trash-progress-sheet.title", "Emptying Trash…");
  job.unitCount = n;
  job.activityReason = QStringLiteral("Emptying Trash");
  job.engine = &engine;
  bool ok = false;
  runBulkJob(job, [&] {
    SaveRequest request({SaveTransaction(SaveTransactionType::emptyTrash)});
    ok = store.saveRequest(request);
  });
  if (!ok) {
    showFailureSummary(window, L("Viewer", "empty-trash-failed.message", "The Trash could not be emptied."),
                       {L("Viewer", "empty-trash-failed.information",
                          "The notes are still in the Trash. Please try again.")});
  }
  return ok;
}

void emptyTrashAction(NoteManager& store, Cloud& engine, QWidget* window) {
  if (!store.isOpen()) return;
  const qint64 count = store.noteCountInFolder(HardcodedFolderIdentifiers::trash);
  if (count < 1) return;
  if (!UserDefaults::standard().boolValue(QStringLiteral("ShowEmptyTrashConfirmation"))) {
    performEmptyTrash(store, engine, window);
    return;
  }
  Alert alert;
  alert.message = L("Viewer", "empty-trash-alert.question.%n",
                    "Are you sure you want to empty the Trash and delete the note in it?",
                    "Are you sure you want to empty the Trash and delete the %n notes in it?", count);
  alert.informative = L("Viewer", "empty-trash-alert.information",
                        "All of the notes in the Trash will be permanently deleted. This action cannot be undone.");
  alert.buttons = {L("Viewer", "empty-trash-alert.button.empty", "Empty Trash"),
                   L("Application", "generic.button.cancel", "Cancel")};
  alert.suppressionKey = QStringLiteral("ShowEmptyTrashConfirmation");
  alert.destructive = true;
  QPointer<QWidget> owner = window;
  ModalRunner::current().beginSheet(alert, window, [&store, &engine, owner](int response) {
    if (response != kAlertFirstButtonReturn) return;
    performEmptyTrash(store, engine, owner);
  });
}

}  // namespace brimwald
