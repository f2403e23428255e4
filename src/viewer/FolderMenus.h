#pragma once
// Menus of the store's folders, for choosing where notes go: a nested menu (a folder with
// subfolders opens a submenu; Note > Move to and Copy to) and a flat list whose items are
// indented by depth (the note info popover's folder pop-up).
//
// In the nested menu a folder with subfolders opens a submenu that lists the folder itself
// first (the same identifier and action, a separator after it), then its subfolders: a parent
// folder is a destination like any other.
//
// Every build reads the folders anew and replaces the whole content of the menu. Folders nest
// under the same effective parent as in the sidebar (InterfaceFolder.h), so folders whose
// parent is missing or that lie on a cycle of parent links are listed at the top level. At
// every level: by type (Unfiled, the regular folders, the Trash), then by name in the user's
// locale, ignoring case. All and smart folders are left out with everything below them. Each
// item carries its folder's identifier (QAction::data) and, in the indented list, its depth
// (the "indentationLevel" property; the title starts with one indent per level). With a closed
// store the menu is left empty.
//
// Main thread only.

#include <QIcon>
#include <QString>
#include <functional>

class QMenu;
class QWidget;

namespace brimwald {

class Commands;
class NoteManager;

class MenuBuilderManager {
 public:
  // Runs with the chosen folder's identifier; items with a submenu run nothing.
  using Action = std::function<void(const QString& folderIdentifier)>;

  explicit MenuBuilderManager(NoteManager& store) : store_(store) {}
  // Over NoteManager::shared().
  static MenuBuilderManager& shared();

  void buildNestedFolderMenu(QMenu* menu, const Action& action = {}) const;
  void buildIndentedFolderMenu(QMenu* menu, const Action& action = {}) const;
  // The nested menu whose every folder item performs command (kit Commands) with its folder's
  // identifier, validated with the command whenever its menu opens; with start, through the
  // chain from that widget (a context menu).
  void buildNestedFolderMenu(QMenu* menu, Commands& commands, const QString& command, QWidget* start = nullptr) const;
  // Takes the folder's item out of a built menu's top level (the Trash from Move to, for notes
  // already in it).
  static void removeFolderItem(QMenu* menu, const QString& folderIdentifier);

  // "SourceUnfiled14", "SourceFolder14" (smart and regular), "SourceTrash14x14", else "SourceAll14".
  static QString imageNameForFolderType(qint64 type);
  // The named image, or an empty icon when the application has none by that name.
  static QIcon imageForFolderType(qint64 type);

 private:
  NoteManager& store_;
};

}  // namespace brimwald
