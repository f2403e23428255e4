/*
 * Builds and parses the names of the viewer's commands and decides how each menu item looks. A
 * sort command carries its tag in its name: sortCommandName writes it, and validateViewerCommand
 * reads it back through sortTagOfCommand. Nothing is stored, so each answer depends only on the
 * arguments.
 */
#include "viewer/ViewerCommands.h"

#include "kit/Localization.h"

namespace brimwald {

namespace {
const QString kSortPrefix = QStringLiteral("sortByAction:");
}

QString sortCommandName(int tag) { return kSortPrefix + QString::number(tag); }

// "sortByAction:101" gives 101, while a bare "sortByAction:" fails the conversion and gives
// nothing. The number is not checked against sortTags.
std::optional<int> sortTagOfCommand(const QString& command) {
  if (!command.startsWith(kSortPrefix)) return std::nullopt;
  bool ok = false;
  const int tag = command.mid(kSortPrefix.size()).toInt(&ok);
  if (!ok) return std::nullopt;
  return tag;
}

QList<int> sortTags() { return {0, 1, 2, 100, 101}; }

QStringList viewerCommandNames() {
  namespace N = ViewerCommandNames;
  QStringList names{N::newFolder, N::toggleFolderList, N::saveNote,    N::emptyTrash,
                    N::noteInfo,  N::importFiles,      N::exportNotes, N::find};
  for (int tag : sortTags()) names << sortCommandName(tag);
  return names;
}

ViewerCommandValidation validateViewerCommand(const QString& command, const ViewerCommandContext& context) {
  namespace N = ViewerCommandNames;
  ViewerCommandValidation v;
  // The default result is disabled, without title or check mark; unknown commands end with it too.
  if (context.privacyShieldsShowing) return v;
  if (command == N::toggleFolderList) {
    v.enabled = true;
    v.title = context.folderListCollapsed
                  ? L("Application", "menu-bar.show-folder-list-menu-item.title", "Show Folder List")
                  : L("Application", "menu-bar.hide-folder-list-menu-item.title", "Hide Folder List");
  } else if (command == N::saveNote) {
    v.enabled = context.documentEdited;
  } else if (command == N::newFolder) {
    v.enabled = true;
    v.title = L({}, "New Folder", "New Folder");
  } else if (command == N::emptyTrash) {
    v.enabled = context.notesInTrash >= 1;
  } else if (const auto tag = sortTagOfCommand(command)) {
    v.enabled = true;
    // Field tags (0 to 2) and direction tags (100, 101) do not overlap, so one comparison serves
    // both groups: sorted by date edited, descending, tags 1 and 101 are checked.
    v.checked = *tag == static_cast<int>(context.sortField) || *tag == static_cast<int>(context.sortDirection);
  } else if (command == N::noteInfo) {
    v.enabled = context.selectedNoteCount == 1;
  } else if (command == N::importFiles) {
    v.enabled = true;
  } else if (command == N::exportNotes) {
    v.enabled = context.selectedNoteCount >= 1;
  } else if (command == N::find) {
    v.enabled = true;
  }
  return v;
}

}  // namespace brimwald
