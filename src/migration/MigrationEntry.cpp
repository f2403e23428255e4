/*
 * Leads the user into a migration through a chain of modal steps: tips, instructions, folder
 * choice, then the migration window. The instructions and the folder panel can end the chain, and
 * so does a folder that cannot be read. The note manager and the cloud are handed on only in the
 * last step.
 */
#include "migration/MigrationEntry.h"

#include "kit/FilePanels.h"
#include "kit/Localization.h"
#include "kit/ModalRunner.h"
#include "migration/MigrationInfoViewController.h"
#include "migration/MigrationViewController.h"
#include "migration/ModelManager.h"

#include <QDir>
#include <QFileInfo>
#include <cstdio>

namespace brimwald::migration {

QString migrationTips() {
  // The first entry joins its text and the download address with +, so the two count as one tip.
  const QStringList tips = {
      QStringLiteral("TIP #1: You MUST be using Zorv Notes 9.3.7 prior to migrating. Otherwise, you’ll receive an "
                     "error message that says, 'The managed object model version used to open the persistent store "
                     "is incompatible with the one that was used to create the persistent store'. You can download "
                     "9.3.7 here:\n\n") +
          QString::fromUtf8(kOldVersionDownloadAddress),
      QStringLiteral("TIP #2: When you migrate your data, you’ll be asked to locate the FOLDER containing your Zorv "
                     "Notes database, and not the database file itself."),
      QStringLiteral("TIP #3: The migration process requires that all notes in Zorv Notes be unencrypted first."),
      QStringLiteral("TIP #4: These fields will NOT migrate since Brimwald doesn’t have an equivalent: comments, "
                     "labels, shortcuts, alarms, and task/contact attachments."),
      QStringLiteral("TIP #5: Brimwald doesn't have the notion of a 'note type' so an 'image note' in Zorv Notes will "
                     "migrate as a regular note with an image attachment. Similarly, the contents of a 'form' note in "
                     "Zorv Notes will migrate as a regular note with the contents of the form converted to text and "
                     "stored in the note body."),
  };
  return tips.join(QStringLiteral("\n\n"));
}

void migrateAction(NoteManager& notes, Cloud& cloud, QWidget* parent) {
  Alert tips;
  tips.message = QStringLiteral("Migration Tips");
  tips.informative = migrationTips();
  tips.style = AlertStyle::Informational;
  ModalRunner::current().runAlert(tips);

  {
    // The inner block destroys the instructions window before the folder panel opens. A result of
    // 0 ends the migration before a folder is asked for.
    MigrationInfoViewController instructions(parent);
    if (ModalRunner::current().run(instructions) == 0) return;
  }

  OpenPanelRequest panel;
  panel.prompt = L("Migration", "choose-zorv-panel.button.choose", "Choose");
  panel.message = L("Migration", "choose-zorv-panel.message",
                    "Find and select the \"Databases\" folder that contains your Personal.zorvdb database file.");
  panel.showsHiddenFiles = true;
  panel.folderKey = QString::fromLatin1(FilePanelFolderKeys::migration);
  // Only a folder can be picked, because the database's fixed file name is appended to it below.
  panel.canChooseFiles = false;
  panel.canChooseDirectories = true;
  panel.allowsMultipleSelection = false;
  const QStringList chosen = runOpenPanel(panel, parent);
  if (chosen.isEmpty()) return;
  const QString folder = chosen.first();

  const QFileInfo info(folder);
  // On Unix a folder needs execute permission as well as read, or files inside it cannot be
  // opened. A plain file also fails here and, since it exists, gets the "cannot be read" text.
  if (!info.isDir() || !info.isReadable() || !info.isExecutable()) {
    const QString description = info.exists() ? QStringLiteral("The folder \"%1\" cannot be read.").arg(folder)
                                              : QStringLiteral("The folder \"%1\" does not exist.").arg(folder);
    std::printf("Error access Zorv Notes database folder: %s\n", description.toLocal8Bit().constData());
    std::fflush(stdout);
    return;
  }

  MigrationViewController window(notes, cloud, parent);
  // The window gets its database path before it appears and runs. It lives on the stack, so it is
  // gone once this function returns.
  window.specifyWithDatabaseUrl(QDir(folder).filePath(QString::fromLatin1(ModelManager::kDatabaseFileName)));
  window.viewWillAppear();
  ModalRunner::current().run(window);
}

}  // namespace brimwald::migration
