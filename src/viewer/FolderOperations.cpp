/*
 * Renames and deletes folders by sending save requests to the NoteManager, and words the question
 * asked before a deletion. confirmAndDeleteFolder counts the tree, asks in a sheet and, on the
 * first button, passes the identifier to deleteFolderWithIdentifier. That job looks the folder up
 * again, since the store may have changed while the sheet was open, and writes all moves and
 * deletions as one request. Before the write it tells the delegate and pauses the sync engine;
 * afterwards it resumes the engine and tells the delegate again.
 */
#include "viewer/FolderOperations.h"

#include "foundation/MainQueue.h"
#include "foundation/Progress.h"
#include "kit/Localization.h"
#include "kit/ModalRunner.h"
#include "kit/ProgressViewController.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "store/SaveRequest.h"
#include "sync/Cloud.h"
#include "viewer/BulkJobs.h"
#include "viewer/InterfaceFolder.h"
#include "viewer/SourceViewController.h"

#include <QLocale>
#include <QPointer>
#include <optional>

namespace brimwald {

namespace {

constexpr qint64 typeValue(FolderType type) { return static_cast<qint64>(type); }

// Fills "%@" and "%ld" placeholders in order, in one pass, so that a folder name holding a
// placeholder is never filled in turn.
QString fillPlaceholders(const QString& format, const QStringList& values) {
  // Values go straight to the output, which is not scanned again: "'%@' has %@" with "50%@" and "3
  // notes" gives "'50%@' has 3 notes".
  QString out;
  int next = 0;
  for (int i = 0; i < format.size(); ++i) {
    // Once the values run out, further placeholders are copied as plain text.
    if (format[i] == QLatin1Char('%') && next < values.size()) {
      if (format.mid(i, 2) == QLatin1String("%@")) {
        out += values[next++];
        // The loop's own increment passes one character, so this skips only the rest of the
        // placeholder: one for "%@", two for "%ld".
        i += 1;
        continue;
      }
      if (format.mid(i, 3) == QLatin1String("%ld")) {
        out += values[next++];
        i += 2;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

}  // namespace

bool folderTypeTakesNewName(qint64 type) {
  return type == typeValue(FolderType::unfiled) || type == typeValue(FolderType::regular);
}

bool folderTypeMayBeDeleted(qint64 type) { return type == typeValue(FolderType::regular); }

bool renameFolder(NoteManager& store, const InterfaceFolder& folder, const QString& newName) {
  if (!folderTypeTakesNewName(folder.type)) return false;
  if (newName == folder.name) return false;
  SaveRequest request({SaveTransaction(SaveTransactionType::renameFolder, folder.identifier, newName)});
  // The row follows through the folder-change pass; a refused rename leaves the old name shown.
  store.saveRequest(request);
  // True means only that the request was sent; the store's answer is not looked at.
  return true;
}

qint64 noteCountInFolderTree(NoteManager& store, const QString& folderIdentifier) {
  if (!store.isOpen()) return 0;
  qint64 count = store.noteCountInFolder(folderIdentifier);
  // The folders below are found through the stored row. With 2 notes in the folder and 3 and 4 in
  // its subfolders the result is 9; without a row only the folder's own count is returned.
  if (const std::optional<Folder> row = store.folderWithIdentifier(folderIdentifier)) {
    for (const QString& below : store.descendantFolderIdentifiers(*row)) count += store.noteCountInFolder(below);
  }
  return count;
}

QString deleteFolderQuestion(const QString& name, qint64 folderCount, qint64 noteCount) {
  const QString format = L("Viewer", "delete-folder-sheet.question.counted",
                           "Delete the folder '%@' containing %@ and %@?",
                           "{folder name}, {\"3 subfolders\"}, {\"5 notes\"}");
  // Each number becomes a phrase of its own first, so that singular and plural are chosen
  // separately: 1 and 5 give "1 subfolder" and "5 notes".
  const QString folders = L("Viewer", "delete-folder-sheet.subfolders.%n", "%n subfolder", "%n subfolders", folderCount);
  const QString notes = L("Viewer", "delete-folder-sheet.notes.%n", "%n note", "%n notes", noteCount);
  return fillPlaceholders(format, {name, folders, notes});
}

void confirmAndDeleteFolder(const FolderDeletion& context, const InterfaceFolder& folder) {
  if (!context.store || !folderTypeMayBeDeleted(folder.type)) return;
  NoteManager& store = *context.store;
  // Stays 0 when the store is closed or the folder is gone. The question is still asked then, and
  // the job refuses after the answer.
  qint64 folderCount = 0;
  if (store.isOpen()) {
    if (const std::optional<Folder> row = store.folderWithIdentifier(folder.identifier)) {
      folderCount = store.descendantFolderIdentifiers(*row).size();
    }
  }
  const qint64 noteCount = noteCountInFolderTree(store, folder.identifier);
  Alert alert;
  alert.message = deleteFolderQuestion(folder.name, folderCount, noteCount);
  alert.informative = L("Viewer", "delete-folder-sheet.information",
                        "Deleting a folder permanently deletes the folder, deletes its subfolders, and moves all "
                        "of the notes contained therein to the Trash. This action cannot be undone.");
  // The order matters: the callback below takes the first button as consent to delete.
  alert.buttons = {L("Viewer", "delete-folder-sheet.button.delete", "Delete Folder"),
                   L("Application", "generic.button.cancel", "Cancel")};
  alert.destructive = true;
  const QString identifier = folder.identifier;
  // The window may be destroyed before the sheet is answered. The callback therefore replaces the
  // raw pointer in its copy with this one, which is null by then. The store, engine and delegate
  // pointers are copied as they are and must outlive the sheet.
  QPointer<QWidget> window = context.window;
  const FolderDeletion copy = context;
  ModalRunner::current().beginSheet(alert, context.window, [copy, window, identifier](int response) {
    if (response != kAlertFirstButtonReturn) return;
    FolderDeletion job = copy;
    job.window = window;
    deleteFolderWithIdentifier(job, identifier);
  });
}

bool deleteFolderWithIdentifier(const FolderDeletion& context, const QString& folderIdentifier) {
  if (!context.store || !context.store->isOpen()) return false;
  NoteManager& store = *context.store;
  // Whoever calls: only a stored regular folder. The store deletes any row it is asked to.
  const std::optional<Folder> row = store.folderWithIdentifier(folderIdentifier);
  if (!row || row->type != typeValue(FolderType::regular) || isHardcodedFolderIdentifier(folderIdentifier)) {
    return false;
  }
  QStringList folders = store.descendantFolderIdentifiers(*row);
  // The deletions follow the order of this list, so the folder itself goes after everything below
  // it.
  folders << folderIdentifier;
  const qint64 noteCount = noteCountInFolderTree(store, folderIdentifier);

  // The sheet is a child of the window and can be destroyed with it before the delayed close runs;
  // the pointer then reads null and the close does nothing.
  QPointer<ProgressViewController> sheet;
  // Exactly 1000 notes show no sheet, 1001 do. Without a window there is none either.
  if (noteCount > kDeleteFolderSheetThreshold && context.window) {
    sheet = new ProgressViewController(context.window);
    sheet->setObjectName(QStringLiteral("progressSheet"));
    sheet->setInitialTitle(L("Viewer", "deleting-folder-progress-sheet.title", "Deleting selected folder and its contents…"));
    sheet->setTotalUnitCount(folders.size());
    sheet->setWindowModality(Qt::WindowModal);
    sheet->show();
  }

  bool ok = false;
  {
    // Lives until the end of this block, so it is gone before a failure alert is shown.
    const BulkJobActivity activity(QStringLiteral("Deleting Folder"));
    if (context.delegate) context.delegate->sourceViewControllerWillStartBulkDatabaseJob();
    if (context.engine) context.engine->pause();
    // Every move first, then every delete: all or nothing, so no folder goes while its notes
    // are still in it.
    std::vector<SaveTransaction> transactions;
    // One move and one deletion per folder: a folder with two subfolders makes six transactions.
    transactions.reserve(static_cast<size_t>(folders.size()) * 2);
    for (const QString& folder : folders) {
      transactions.push_back(SaveTransaction::moveFolderContents(folder, QString::fromLatin1(HardcodedFolderIdentifiers::trash)));
    }
    for (const QString& folder : folders) transactions.emplace_back(SaveTransactionType::deleteFolder, folder);
    SaveRequest request(std::move(transactions));
    {
      // Set only when there is a sheet, and ended right after the write. It claims folders.size()
      // units, the same total the sheet was given.
      std::optional<CurrentProgressScope> scope;
      if (sheet) scope.emplace(sheet->masterParentProgress(), folders.size());
      ok = store.saveRequest(request);
    }
    // Reached whether or not the write succeeded, so a refused request does not leave sync paused
    // or the delegate waiting for the end of the job.
    if (context.engine) context.engine->resume();
    if (context.delegate) context.delegate->sourceViewControllerDidEndBulkDatabaseJob();
  }
  if (sheet) {
    MainQueue::postAfter(kProgressSheetLingerMs, [sheet] {
      if (!sheet) return;
      sheet->close();
      sheet->deleteLater();
    });
  }
  if (!ok) {
    showFailureSummary(context.window, L("Viewer", "delete-folder-failed.message", "The folder could not be deleted."),
                       {L("Viewer", "delete-folder-failed.information",
                          "Nothing was changed: the folder, its subfolders and their notes are as they were.")});
  }
  return ok;
}

}  // namespace brimwald
