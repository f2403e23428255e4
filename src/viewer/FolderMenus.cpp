/*
 * Fills a QMenu with the store's folders, either as nested submenus or as one list indented by
 * depth. Each build clears the menu, reads the folders into a local vector, sorts them into a
 * FolderTree that points into that vector, and walks the tree recursively from the top level. The
 * visited set and the icon cache live for one build and are passed down the recursion. Items keep
 * copies of the identifiers, so the finished menu does not depend on the vector. The command
 * variant runs the nested build without an action, then binds the finished items to a command.
 */
#include "viewer/FolderMenus.h"

#include "kit/Commands.h"
#include "kit/NamedImages.h"
#include "store/NoteManager.h"
#include "viewer/InterfaceFolder.h"

#include <QAction>
#include <QCollator>
#include <QHash>
#include <QLocale>
#include <QMenu>
#include <QSet>
#include <algorithm>
#include <optional>
#include <vector>

namespace brimwald {

namespace {

// Marks the submenus made here, so that clearMenu can tell them from other child menus of the same
// parent.
const char* kSubmenuMarker = "brimwaldFolderSubmenu";
const QString kIndent = QStringLiteral("    ");

bool isSkipped(qint64 type) {
  return type == static_cast<qint64>(FolderType::all) || type == static_cast<qint64>(FolderType::smart);
}

// The folders by effective parent, each level in menu order.
class FolderTree {
 public:
  // The tree stores pointers into folders, so the vector must outlive the tree and stay unchanged
  // meanwhile. Both builders hold it in a local declared before the tree.
  explicit FolderTree(const std::vector<Folder>& folders) {
    const auto effective = effectiveParentIdentifiers(folders);
    QSet<QString> seen;
    for (const Folder& folder : folders) {
      // The first row wins for a repeated identifier, as in effectiveParentIdentifiers, so the row
      // listed is the one whose parent link was used.
      if (seen.contains(folder.identifier)) continue;
      seen.insert(folder.identifier);
      const std::optional<QString> parent = effective.value(folder.identifier);
      (parent ? children_[*parent] : top_).push_back(&folder);
    }
    QCollator collator{QLocale()};
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    const auto before = [&collator](const Folder* a, const Folder* b) {
      if (a->type != b->type) return a->type < b->type;
      const int byName = collator.compare(a->name, b->name);
      if (byName != 0) return byName < 0;
      // Identifiers are unique after the filter above, so no two folders compare equal and
      // std::sort, which is not stable, still gives the same order on every build.
      return a->identifier < b->identifier;
    };
    std::sort(top_.begin(), top_.end(), before);
    for (auto& level : children_) std::sort(level.begin(), level.end(), before);
  }
  // The listed children (All and smart folders left out).
  std::vector<const Folder*> childrenOf(const std::optional<QString>& parent) const {
    const std::vector<const Folder*>* level = &top_;
    if (parent) {
      // A folder without children has no entry in the hash; the empty list returned for it is what
      // ends the recursion of both walks.
      auto it = children_.constFind(*parent);
      if (it == children_.constEnd()) return {};
      level = &*it;
    }
    std::vector<const Folder*> out;
    for (const Folder* folder : *level) {
      // Dropping a folder here drops its whole subtree too, because the walks reach children only
      // through a listed parent.
      if (!isSkipped(folder->type)) out.push_back(folder);
    }
    return out;
  }

 private:
  std::vector<const Folder*> top_;
  QHash<QString, std::vector<const Folder*>> children_;
};

void clearMenu(QMenu* menu) {
  // QMenu::clear() deletes the actions the menu owns but not the submenus, which are separate
  // child objects and would pile up with every rebuild. Deeper submenus are children of these and
  // go with them, so direct children are enough.
  menu->clear();
  for (QMenu* sub : menu->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly)) {
    if (sub->property(kSubmenuMarker).toBool()) delete sub;
  }
}

// One icon per folder type for a whole build (looking an image up per item costs more than
// the rest of the item).
class IconsByType {
 public:
  // The returned reference points into the hash and may be invalid after a later call inserts
  // another type; makeItem hands it straight to the QAction, which keeps its own copy.
  const QIcon& operator()(qint64 type) {
    auto found = icons_.constFind(type);
    if (found == icons_.constEnd()) found = icons_.insert(type, MenuBuilderManager::imageForFolderType(type));
    return *found;
  }

 private:
  QHash<qint64, QIcon> icons_;
};

QAction* makeItem(QMenu* menu, const Folder& folder, const QString& title, const MenuBuilderManager::Action& action,
                  IconsByType& icons) {
  // The menu is the item's parent, which lets clearMenu and removeFolderItem delete it. The parent
  // link alone does not show the item; the caller still has to add it.
  auto* item = new QAction(icons(folder.type), title, menu);
  item->setData(folder.identifier);
  if (action) {
    // Copied, because folder lives in the build's vector, which is gone by the time the item is
    // triggered.
    const QString identifier = folder.identifier;
    QObject::connect(item, &QAction::triggered, menu, [action, identifier] { action(identifier); });
  }
  return item;
}

void addNested(QMenu* menu, const FolderTree& tree, const std::optional<QString>& parent,
               const MenuBuilderManager::Action& action, QSet<QString>& visited, IconsByType& icons) {
  for (const Folder* folder : tree.childrenOf(parent)) {
    // Gives each folder at most one place in the menu and keeps the recursion finite even if the
    // links formed a loop.
    if (visited.contains(folder->identifier)) continue;
    visited.insert(folder->identifier);
    QAction* item = makeItem(menu, *folder, folder->name, action, icons);
    menu->addAction(item);
    // Only listed children count: a folder whose children are all of skipped types stays a plain
    // item.
    if (!tree.childrenOf(folder->identifier).empty()) {
      auto* sub = new QMenu(folder->name, menu);
      sub->setProperty(kSubmenuMarker, true);
      item->setMenu(sub);
      // An item with a submenu chooses nothing: the folder itself heads its submenu.
      sub->addAction(makeItem(sub, *folder, folder->name, action, icons));
      sub->addSeparator();
      addNested(sub, tree, folder->identifier, action, visited, icons);
    }
  }
}

void addIndented(QMenu* menu, const FolderTree& tree, const std::optional<QString>& parent, int depth,
                 const MenuBuilderManager::Action& action, QSet<QString>& visited, IconsByType& icons) {
  for (const Folder* folder : tree.childrenOf(parent)) {
    if (visited.contains(folder->identifier)) continue;
    visited.insert(folder->identifier);
    // Depth 2 puts eight spaces before the name. Only the title changes; the item's data is still
    // the bare identifier.
    QAction* item = makeItem(menu, *folder, kIndent.repeated(depth) + folder->name, action, icons);
    item->setProperty("indentationLevel", depth);
    menu->addAction(item);
    addIndented(menu, tree, folder->identifier, depth + 1, action, visited, icons);
  }
}

}  // namespace

MenuBuilderManager& MenuBuilderManager::shared() {
  // Created on first use and never deleted, so no destructor runs at exit.
  static MenuBuilderManager* instance = new MenuBuilderManager(NoteManager::shared());
  return *instance;
}

void MenuBuilderManager::buildNestedFolderMenu(QMenu* menu, const Action& action) const {
  if (!menu) return;
  // Cleared before the store is checked, so that a closed store leaves no stale folders behind.
  clearMenu(menu);
  if (!store_.isOpen()) return;
  const std::vector<Folder> folders = store_.allFolders();
  const FolderTree tree(folders);
  QSet<QString> visited;
  IconsByType icons;
  addNested(menu, tree, std::nullopt, action, visited, icons);
}

void MenuBuilderManager::buildNestedFolderMenu(QMenu* menu, Commands& commands, const QString& command,
                                               QWidget* start) const {
  // Built without an action, so the items have no handler of their own and the command is all they
  // trigger.
  buildNestedFolderMenu(menu);
  if (!menu) return;
  // Every folder item goes through the command, so that nothing runs while it is disabled
  // (shields up, no selection).
  const std::function<void(QMenu*)> bind = [&](QMenu* level) {
    commands.watchMenu(level);
    for (QAction* item : level->actions()) {
      if (item->isSeparator()) continue;
      if (QMenu* submenu = item->menu()) {
        // The item that opens a submenu is not bound itself; its folder is bound through the first
        // item inside the submenu.
        bind(submenu);
      } else {
        commands.bindItem(item, command, item->data(), start);
      }
    }
  };
  // The lambda calls itself through the std::function and captures by reference, which holds
  // because the whole walk finishes before this method returns.
  bind(menu);
}

void MenuBuilderManager::removeFolderItem(QMenu* menu, const QString& folderIdentifier) {
  if (!menu) return;
  for (QAction* item : menu->actions()) {
    // A folder that opens a submenu is left in place, since its item has a menu.
    if (!item->menu() && !item->isSeparator() && item->data().toString() == folderIdentifier) {
      menu->removeAction(item);
      // An item with another parent is only taken out of this menu, not deleted.
      if (item->parent() == menu) delete item;
    }
  }
  // A separator left at the end stands for nothing.
  const QList<QAction*> left = menu->actions();
  if (!left.isEmpty() && left.last()->isSeparator()) menu->removeAction(left.last());
}

void MenuBuilderManager::buildIndentedFolderMenu(QMenu* menu, const Action& action) const {
  if (!menu) return;
  clearMenu(menu);
  if (!store_.isOpen()) return;
  const std::vector<Folder> folders = store_.allFolders();
  const FolderTree tree(folders);
  QSet<QString> visited;
  IconsByType icons;
  addIndented(menu, tree, std::nullopt, 0, action, visited, icons);
}

QString MenuBuilderManager::imageNameForFolderType(qint64 type) {
  switch (type) {
    case static_cast<qint64>(FolderType::unfiled): return QStringLiteral("SourceUnfiled14");
    case static_cast<qint64>(FolderType::smart):
    case static_cast<qint64>(FolderType::regular): return QStringLiteral("SourceFolder14");
    case static_cast<qint64>(FolderType::trash): return QStringLiteral("SourceTrash14x14");
    default: return QStringLiteral("SourceAll14");
  }
}

QIcon MenuBuilderManager::imageForFolderType(qint64 type) {
  const QString name = imageNameForFolderType(type);
  return hasNamedImage(name) ? namedIcon(name) : QIcon();
}

}  // namespace brimwald
