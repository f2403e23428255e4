#pragma once
// The sidebar's item for one folder, the order of siblings, the row sizes, and the rule that
// decides under which item a folder shows.
//
// Folders arrive from the store and from other installations through sync, so their parent
// links can name a folder that is gone (or "", which names none) and can even form a cycle
// (A moved under B on one installation, B under A on another). Such folders must still be
// reachable: a folder shows under its stored parent, except at the top level when that parent
// is missing or the folder lies on a cycle of parent links. The folder menus use the same rule
// (effectiveParentIdentifiers). Every walk over the tree carries a visited set.
//
// Main thread only (plain values; nothing here touches the store).

#include "store/StoreObjects.h"

#include <QHash>
#include <QString>
#include <optional>
#include <vector>

namespace brimwald {

class InterfaceFolder {
 public:
  QString identifier;
  QString name;
  std::optional<QString> parentIdentifier;  // as stored; absent at the top level
  qint64 type = static_cast<qint64>(FolderType::regular);
  // The item under which this one shows (absent: the top level), fixed when the item is made.
  std::optional<QString> effectiveParentIdentifier;

  InterfaceFolder() = default;
  explicit InterfaceFolder(const Folder& folder, std::optional<QString> effectiveParent = std::nullopt)
      : identifier(folder.identifier),
        name(folder.name),
        parentIdentifier(folder.parentIdentifier),
        type(folder.type),
        effectiveParentIdentifier(std::move(effectiveParent)) {}
};

// True when a sorts before b among siblings: by type (smaller first), then by name with the
// plain case-insensitive comparison (not locale-aware), then by identifier so that equal
// names keep one stable order.
bool interfaceFolderComesBefore(const InterfaceFolder& a, const InterfaceFolder& b);

// For every folder (by identifier; the first row wins for a repeated identifier): the
// identifier it shows under, or absent for the top level. The stored parent, unless it names
// no folder of the list ("" included) or the folder lies on a cycle of parent links.
QHash<QString, std::optional<QString>> effectiveParentIdentifiers(const std::vector<Folder>& folders);

// Row sizes of the sidebar, from the user default "UITextSize".
enum class ListSize : int { small = 0, medium = 1, large = 2 };
// 0 to 2 give their size, anything else medium.
ListSize listSizeFromDefault(qint64 value);
// 22, 27 or 36 points.
int sidebarRowHeight(ListSize size);
// "SourceAll18", "SourceFolder24"...: the image of a folder type at a size; an unknown type
// shows the folder image.
QString sidebarImageName(qint64 folderType, ListSize size);

}  // namespace brimwald
