#pragma once
// Renaming and deleting folders from the sidebar.
//
// Rename: the text exactly as typed (no trimming; "" is a name too) goes out in one
// renameFolder request when it differs from the current name (exact comparison, so a change
// of letter case renames). All, smart folders and the Trash never take a new name.
//
// Delete: only a regular folder, asked first ("Delete Folder" / "Cancel") with its name, the
// number of folders below it (all depths) and the notes of the whole tree. The job moves the
// notes of every folder of the tree to the Trash and deletes the folders (the ones below first,
// depth first, the folder itself last) in ONE request, so that a failure changes nothing: a
// folder is never deleted while its notes are still in it. The job re-reads the folder and
// refuses anything but a stored regular folder, whoever calls it, because deleting a fixed
// folder would orphan its notes. Sync is paused around the write; above 1000 notes a progress
// sheet (one unit per folder) shows and closes 1.5 seconds after the job.
//
// Main thread only.

#include <QString>
#include <QWidget>

namespace brimwald {

class Cloud;
class InterfaceFolder;
class NoteManager;
class SourceViewControllerDelegate;

inline constexpr qint64 kDeleteFolderSheetThreshold = 1000;  // more notes than this: a sheet

// Whether a folder of this type takes a new name by editing its row (Unfiled and regular).
bool folderTypeTakesNewName(qint64 type);
// Whether the Delete command applies to a folder of this type (regular only).
bool folderTypeMayBeDeleted(qint64 type);

// Sends the rename; false when nothing was sent (fixed name, or the same text).
bool renameFolder(NoteManager& store, const InterfaceFolder& folder, const QString& newName);

// The notes of the folder and of every folder below it; 0 without an open store.
qint64 noteCountInFolderTree(NoteManager& store, const QString& folderIdentifier);

// "Delete the folder 'name' containing 3 subfolder(s) and 5 note(s)?"
QString deleteFolderQuestion(const QString& name, qint64 folderCount, qint64 noteCount);

struct FolderDeletion {
  NoteManager* store = nullptr;
  Cloud* engine = nullptr;                            // paused around the write; null: no pause
  QWidget* window = nullptr;                          // the sheets' parent
  SourceViewControllerDelegate* delegate = nullptr;   // told around the job; may be null
};

// Asks, and deletes on "Delete Folder". Nothing for a folder that may not be deleted.
void confirmAndDeleteFolder(const FolderDeletion& context, const InterfaceFolder& folder);
// The job; false when it refused or the store refused the write (then nothing changed and an
// alert said so).
bool deleteFolderWithIdentifier(const FolderDeletion& context, const QString& folderIdentifier);

}  // namespace brimwald
