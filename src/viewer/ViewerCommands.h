#pragma once
// The viewer window's menu commands: their names and the one function that decides whether
// each is enabled, how the folder-list item is titled and which sort item carries a check mark.
//
// Command names (kit Commands):
//   "newFolderAction", "toggleFolderListAction", "saveNoteAction", "emptyTrashAction",
//   "noteInfoAction", "importAction", "exportAction", the Edit menu's Find (the list's search
//   field; the kit's StandardCommands::find),
//   and one command per sort item: "sortByAction:<tag>" with the tags of SortField (0 date
//   created, 1 date edited, 2 summary) and SortDirection (100 ascending, 101 descending).
// The sort items are separate commands so that each carries its own check mark; the field's
// three and the direction's two are each one exclusive choice (radio items).
// The sidebar answers "renameFolderAction" and the shared "deleteAction" itself, the list
// "deleteAction", "selectAll" and "openNoteInOwnWindowAction".
//
// Pure functions; main thread by use.

#include "kit/Commands.h"
#include "store/StoreObjects.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace brimwald {

namespace ViewerCommandNames {
inline constexpr const char* newFolder = "newFolderAction";
inline constexpr const char* toggleFolderList = "toggleFolderListAction";
inline constexpr const char* saveNote = "saveNoteAction";
inline constexpr const char* emptyTrash = "emptyTrashAction";
inline constexpr const char* sortBy = "sortByAction";  // prefix; see sortCommandName
inline constexpr const char* noteInfo = "noteInfoAction";
inline constexpr const char* importFiles = "importAction";
inline constexpr const char* exportNotes = "exportAction";
inline constexpr const char* find = StandardCommands::find;
inline constexpr const char* renameFolder = "renameFolderAction";
inline constexpr const char* openNoteInOwnWindow = "openNoteInOwnWindowAction";
// The application's Note > Move to and Copy to (also in the list's note menu), answered by the
// application with the front window's notes.
inline constexpr const char* moveToFolder = "_moveToFolderAction";
inline constexpr const char* copyToFolder = "_copyToFolderAction";
}  // namespace ViewerCommandNames

// "sortByAction:<tag>".
QString sortCommandName(int tag);
// The tag of a "sortByAction:<tag>" name, or nothing for any other name.
std::optional<int> sortTagOfCommand(const QString& command);
// The five sort tags in menu order: 0, 1, 2, 100, 101.
QList<int> sortTags();
// Every command the viewer window answers.
QStringList viewerCommandNames();

// What the validation reads of the window at that moment.
struct ViewerCommandContext {
  bool privacyShieldsShowing = false;
  bool folderListCollapsed = false;
  bool documentEdited = false;       // the editor is dirty
  qint64 notesInTrash = 0;           // 0 while no store is open
  int selectedNoteCount = 0;
  SortField sortField = SortField::dateEdited;
  SortDirection sortDirection = SortDirection::descending;
};

struct ViewerCommandValidation {
  bool enabled = false;
  std::optional<bool> checked;
  std::optional<QString> title;
};

// The validation table, in its order: with the privacy shields up nothing is enabled (and
// nothing else is decided); then the folder-list toggle (always, titled "Show Folder List"
// while collapsed, else "Hide Folder List"), save (when edited), new folder (always, titled
// "New Folder"), empty Trash (a note in the Trash), the sort items (always, checked when their
// tag is the field's or the direction's raw value), note info (exactly one note), import
// (always), export (one note or more), find (always); any other command never.
ViewerCommandValidation validateViewerCommand(const QString& command, const ViewerCommandContext& context);

}  // namespace brimwald
