/*
 * Holds the sidebar's folder tree and answers Qt's model calls from it. One map owns the items by
 * identifier; the sibling lists and the row table only point at them, so every change must update
 * all of these together. Store rows come in as a whole list, which is either built from scratch
 * under a model reset or compared with the held items and turned into single row removals and
 * insertions. Edits and drops travel the other way: they are checked here and handed to a handler,
 * and the tree changes only when a later pass brings the new rows.
 */
#include "viewer/SourceOutlineModel.h"

#include "store/Identifiers.h"
#include "viewer/NoteListViewController.h"

#include <QHash>
#include <QMimeData>
#include <QSet>
#include <QSize>
#include <algorithm>

namespace brimwald {

namespace {

// The sorts and the binary search in insertItem must share this one order; a list sorted by
// another order would give wrong insertion rows.
bool comesBefore(const InterfaceFolder* a, const InterfaceFolder* b) { return interfaceFolderComesBefore(*a, *b); }

// Items whose names cannot be edited in place: All, smart folders and the Trash.
bool nameIsFixed(qint64 type) {
  // flags and setData both ask this, so what a view offers for editing and what a direct call
  // accepts cannot drift apart.
  return type == static_cast<qint64>(FolderType::all) || type == static_cast<qint64>(FolderType::smart) ||
         type == static_cast<qint64>(FolderType::trash);
}

}  // namespace

SourceOutlineModel::SourceOutlineModel(QObject* parent) : QAbstractItemModel(parent) {}
SourceOutlineModel::~SourceOutlineModel() = default;

// ---- building

void SourceOutlineModel::resetFolders(const std::vector<Folder>& folders) {
  // Indexes carry raw item pointers, so the reset has to be announced before clear() destroys the
  // items behind them.
  beginResetModel();
  items_.clear();
  const auto effective = effectiveParentIdentifiers(folders);
  for (const Folder& folder : folders) {
    // The first row with an identifier wins, as it does in applyFolders, so a duplicate never
    // yields a second item.
    if (items_.count(folder.identifier)) continue;
    items_.emplace(folder.identifier, std::make_unique<InterfaceFolder>(folder, effective.value(folder.identifier)));
  }
  rebuildSiblings();
  endResetModel();
}

// Derives the sibling lists and row numbers from items_ alone. It announces nothing, so it may run
// only inside a model reset.
void SourceOutlineModel::rebuildSiblings() {
  topLevel_.clear();
  children_.clear();
  rowOf_.clear();
  // items_ is unordered, so the lists fill in arbitrary order and get their sidebar order only
  // from the sort below.
  for (auto& [id, item] : items_) siblingsOf(item->effectiveParentIdentifier).push_back(item.get());
  auto sortAndNumber = [this](Siblings& siblings) {
    std::sort(siblings.begin(), siblings.end(), comesBefore);
    renumber(siblings, 0);
  };
  sortAndNumber(topLevel_);
  for (auto& [id, siblings] : children_) sortAndNumber(siblings);
}

// Creates an empty list when the parent has none yet. The reference survives later additions to
// children_, because an unordered_map keeps its elements in place when it rehashes.
SourceOutlineModel::Siblings& SourceOutlineModel::siblingsOf(const std::optional<QString>& parent) {
  return parent ? children_[*parent] : topLevel_;
}

// The read-only counterpart of siblingsOf: it returns null instead of adding a list, so lookups
// leave children_ as it is.
const SourceOutlineModel::Siblings* SourceOutlineModel::siblingsIfAny(const std::optional<QString>& parent) const {
  if (!parent) return &topLevel_;
  auto it = children_.find(*parent);
  return it == children_.end() ? nullptr : &it->second;
}

// Rows before `from` must already be right. After the removal of row 2 from five siblings, a call
// with from = 2 gives the former rows 3 and 4 the numbers 2 and 3.
void SourceOutlineModel::renumber(Siblings& siblings, size_t from) {
  for (size_t i = from; i < siblings.size(); ++i) rowOf_[siblings[i]] = static_cast<int>(i);
}

// ---- one pass of folder changes

SourceOutlineModel::PassResult SourceOutlineModel::applyFolders(const std::vector<Folder>& folders) {
  PassResult result;
  const auto effective = effectiveParentIdentifiers(folders);
  // Points into `folders`, which outlives the pass. For duplicate identifiers the first row is
  // kept.
  QHash<QString, const Folder*> rowById;
  rowById.reserve(static_cast<qsizetype>(folders.size()));
  for (const Folder& folder : folders) {
    if (!rowById.contains(folder.identifier)) rowById.insert(folder.identifier, &folder);
  }

  // The differences are collected first and applied afterwards, since erasing from items_ inside
  // the loop would invalidate its iterator. A changed folder lands in both sets: its old item
  // leaves before the new one, which has the same identifier, enters.
  QSet<QString> removals;
  std::vector<std::unique_ptr<InterfaceFolder>> pending;
  for (const auto& [id, item] : items_) {
    const Folder* row = rowById.value(id);
    if (!row) {
      removals.insert(id);
      continue;
    }
    const std::optional<QString> parent = effective.value(id);
    // The effective parent is compared separately because it is worked out from the whole list and
    // can change while the folder's own row stays the same.
    if (row->name != item->name || row->parentIdentifier != item->parentIdentifier ||
        parent != item->effectiveParentIdentifier) {
      removals.insert(id);
      pending.push_back(std::make_unique<InterfaceFolder>(*row, parent));
    }
  }
  for (auto it = rowById.cbegin(); it != rowById.cend(); ++it) {
    if (!items_.count(it.key())) pending.push_back(std::make_unique<InterfaceFolder>(**it, effective.value(it.key())));
  }

  // Removals: children before their parents, later siblings before earlier ones. Descendants
  // that stay (the subfolders of a renamed folder) leave the view with their parent and come
  // back with its new item.
  if (!removals.isEmpty()) {
    // The snapshot is taken before any removal and read backwards. With A, its child B, and then C
    // at the top level, it holds A, B, C, and the removals run C, B, A. Each item appears once, so
    // no pointer is read after its item has been destroyed.
    const auto shown = itemsDepthFirst();
    for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
      if (!removals.contains((*it)->identifier)) continue;
      removeShownItem(const_cast<InterfaceFolder*>(*it));
      ++result.removedRows;
    }
    // An item that was not shown (cannot happen while the tree is whole) leaves silently.
    for (const QString& id : removals) {
      // Items removed by the loop above are no longer found and are skipped.
      auto found = items_.find(id);
      if (found == items_.end()) continue;
      auto& siblings = siblingsOf(found->second->effectiveParentIdentifier);
      siblings.erase(std::remove(siblings.begin(), siblings.end(), found->second.get()), siblings.end());
      renumber(siblings, 0);
      // The sibling list and the row table are cleaned while the item still exists; erasing it
      // from items_ destroys it.
      rowOf_.erase(found->second.get());
      items_.erase(found);
    }
  }

  // Insertions: per parent, in ascending rows, starting at the top level and walking on into
  // the children, so that a new folder below another new folder follows its parent.
  if (!pending.empty()) {
    std::unordered_map<QString, std::vector<std::unique_ptr<InterfaceFolder>>> byParent;
    std::vector<std::unique_ptr<InterfaceFolder>> topPending;
    // Counts the items not yet inserted, so that the walk can stop as soon as none is left.
    size_t left = pending.size();
    for (auto& item : pending) {
      if (item->effectiveParentIdentifier) {
        byParent[*item->effectiveParentIdentifier].push_back(std::move(item));
      } else {
        topPending.push_back(std::move(item));
      }
    }
    auto insertGroup = [&](std::vector<std::unique_ptr<InterfaceFolder>>& group) {
      // With the group in ascending order, each insertion lands below the previous one and does
      // not shift the rows just announced.
      std::sort(group.begin(), group.end(), [](const auto& a, const auto& b) { return comesBefore(a.get(), b.get()); });
      for (auto& item : group) {
        insertItem(std::move(item));
        ++result.insertedRows;
        --left;
      }
      group.clear();
    };
    insertGroup(topPending);
    QSet<QString> visited;
    // Visits each shown item and inserts the group waiting for it before descending. If A is new
    // at the top level and B is new below A, A is already in topLevel_ when the walk starts;
    // reaching A inserts B, `left` drops to 0 and the walk ends.
    std::function<void(const Siblings&)> walk = [&](const Siblings& siblings) {
      // Copied: insertions below change other lists, never this one, but stay safe.
      const Siblings copy = siblings;
      for (InterfaceFolder* item : copy) {
        if (left == 0) return;
        if (visited.contains(item->identifier)) continue;
        visited.insert(item->identifier);
        auto group = byParent.find(item->identifier);
        if (group != byParent.end()) {
          insertGroup(group->second);
          byParent.erase(group);
        }
        // Looked up after the group went in, so the list includes the new children and the walk
        // can reach groups waiting below them.
        if (const Siblings* below = siblingsIfAny(item->identifier)) walk(*below);
      }
    };
    if (left > 0) walk(topLevel_);
  }
  return result;
}

// Removes one row and destroys its item. The parent must still be held, otherwise indexOfParent
// would announce the removal at the top level; this is why children go before their parents.
void SourceOutlineModel::removeShownItem(InterfaceFolder* item) {
  auto& siblings = siblingsOf(item->effectiveParentIdentifier);
  const auto pos = std::find(siblings.begin(), siblings.end(), item);
  if (pos == siblings.end()) return;
  const int row = static_cast<int>(pos - siblings.begin());
  beginRemoveRows(indexOfParent(item->effectiveParentIdentifier), row, row);
  siblings.erase(pos);
  // Only the siblings that moved up need new numbers; the ones before the removed row keep theirs.
  renumber(siblings, static_cast<size_t>(row));
  rowOf_.erase(item);
  // Copied because the key passed to erase must not live inside the item that erase destroys.
  const QString identifier = item->identifier;
  // The item's own list in children_ stays under its identifier, so subfolders that remain are
  // attached again when a new item with that identifier is inserted.
  items_.erase(identifier);  // destroys the item
  endRemoveRows();
}

// The identifier must not be in items_ at this point: emplace keeps an existing entry and would
// not store the new item, leaving the sibling list with a pointer nobody owns.
void SourceOutlineModel::insertItem(std::unique_ptr<InterfaceFolder> item) {
  InterfaceFolder* raw = item.get();
  auto& siblings = siblingsOf(raw->effectiveParentIdentifier);
  // The list is sorted by the same order, so the binary search gives the row that keeps it sorted.
  const auto pos = std::lower_bound(siblings.begin(), siblings.end(), raw, comesBefore);
  const int row = static_cast<int>(pos - siblings.begin());
  beginInsertRows(indexOfParent(raw->effectiveParentIdentifier), row, row);
  siblings.insert(siblings.begin() + row, raw);
  renumber(siblings, static_cast<size_t>(row));
  // The key is read through `raw`, which stays valid while ownership moves into the map.
  items_.emplace(raw->identifier, std::move(item));
  endInsertRows();
}

// ---- announcing every row

void SourceOutlineModel::refreshAllRows() { announceAllRows({}); }

void SourceOutlineModel::setListSize(ListSize size) {
  if (size == listSize_) return;
  listSize_ = size;
  // These are the roles that data() computes from listSize_; names and identifiers do not depend
  // on it.
  announceAllRows({Qt::SizeHintRole, Qt::DecorationRole, ImageNameRole});
}

void SourceOutlineModel::setImageProvider(std::function<QIcon(const QString&)> provider) {
  imageProvider_ = std::move(provider);
  announceAllRows({Qt::DecorationRole});
}

// An empty role list tells views that any role may have changed. One signal is sent per sibling
// list, because the two corners of a dataChanged range must have the same parent.
void SourceOutlineModel::announceAllRows(const QList<int>& roles) {
  QSet<QString> visited;
  std::function<void(const QModelIndex&, const Siblings&)> walk = [&](const QModelIndex& parent,
                                                                      const Siblings& siblings) {
    if (siblings.empty()) return;
    emit dataChanged(index(0, 0, parent), index(static_cast<int>(siblings.size()) - 1, 0, parent), roles);
    for (InterfaceFolder* item : siblings) {
      if (visited.contains(item->identifier)) continue;
      visited.insert(item->identifier);
      if (const Siblings* below = siblingsIfAny(item->identifier)) walk(indexOfItem(item), *below);
    }
  };
  walk(QModelIndex(), topLevel_);
}

// ---- lookups

const InterfaceFolder* SourceOutlineModel::folderForIndex(const QModelIndex& index) const {
  // An index of another model, such as a proxy, carries an internal pointer that is not one of
  // these items, so it is refused before the cast.
  if (!index.isValid() || index.model() != this) return nullptr;
  return static_cast<const InterfaceFolder*>(index.internalPointer());
}

const InterfaceFolder* SourceOutlineModel::dataSourceFolderWithIdentifier(const QString& identifier) const {
  auto it = items_.find(identifier);
  return it == items_.end() ? nullptr : it->second.get();
}

// The row comes from rowOf_ without a search, which keeps parent() cheap. A stale number there
// would produce an index for the wrong row, hence the renumbering after each change to a list.
QModelIndex SourceOutlineModel::indexOfItem(const InterfaceFolder* item) const {
  auto row = rowOf_.find(item);
  if (row == rowOf_.end()) return {};
  return createIndex(row->second, 0, const_cast<InterfaceFolder*>(item));
}

// An invalid index means either the top level or a parent that is not held. Callers that must tell
// the two apart have to check the ancestors, as indexForIdentifier does.
QModelIndex SourceOutlineModel::indexOfParent(const std::optional<QString>& parent) const {
  if (!parent) return {};
  const InterfaceFolder* item = dataSourceFolderWithIdentifier(*parent);
  return item ? indexOfItem(item) : QModelIndex();
}

QModelIndex SourceOutlineModel::indexForIdentifier(const QString& identifier) const {
  // Shown means every ancestor is held: walk up with a visited set.
  const InterfaceFolder* item = dataSourceFolderWithIdentifier(identifier);
  if (!item) return {};
  QSet<QString> visited;
  for (const InterfaceFolder* step = item; step->effectiveParentIdentifier;) {
    // Meeting an ancestor twice means the parents form a loop that never reaches the top level, so
    // no view can show the item.
    if (visited.contains(step->identifier)) return {};
    visited.insert(step->identifier);
    step = dataSourceFolderWithIdentifier(*step->effectiveParentIdentifier);
    if (!step) return {};
  }
  return indexOfItem(item);
}

std::vector<const InterfaceFolder*> SourceOutlineModel::childInterfaceFolders(
    const std::optional<QString>& parent) const {
  const Siblings* siblings = siblingsIfAny(parent);
  if (!siblings) return {};
  return {siblings->begin(), siblings->end()};
}

// The visited set lists each identifier once and bounds the recursion. applyFolders relies on the
// parent-first order when it reads the result backwards.
std::vector<const InterfaceFolder*> SourceOutlineModel::itemsDepthFirst() const {
  std::vector<const InterfaceFolder*> out;
  out.reserve(items_.size());
  QSet<QString> visited;
  std::function<void(const Siblings&)> walk = [&](const Siblings& siblings) {
    for (const InterfaceFolder* item : siblings) {
      if (visited.contains(item->identifier)) continue;
      visited.insert(item->identifier);
      out.push_back(item);
      if (const Siblings* below = siblingsIfAny(item->identifier)) walk(*below);
    }
  };
  walk(topLevel_);
  return out;
}

// ---- QAbstractItemModel

QModelIndex SourceOutlineModel::index(int row, int column, const QModelIndex& parent) const {
  if (column != 0 || row < 0) return {};
  const Siblings* siblings = nullptr;
  if (!parent.isValid()) {
    siblings = &topLevel_;
  } else if (const InterfaceFolder* item = folderForIndex(parent)) {
    // For an item without children, or a parent from another model, `siblings` stays null and the
    // result is an invalid index.
    siblings = siblingsIfAny(item->identifier);
  }
  if (!siblings || row >= static_cast<int>(siblings->size())) return {};
  return createIndex(row, 0, (*siblings)[static_cast<size_t>(row)]);
}

QModelIndex SourceOutlineModel::parent(const QModelIndex& child) const {
  const InterfaceFolder* item = folderForIndex(child);
  if (!item) return {};
  // Uses the effective parent, the one the sibling lists are keyed by. The stored parent could
  // name a different place and make parent() disagree with index().
  return indexOfParent(item->effectiveParentIdentifier);
}

int SourceOutlineModel::rowCount(const QModelIndex& parent) const {
  if (!parent.isValid()) return static_cast<int>(topLevel_.size());
  // By Qt's convention only column 0 has children.
  if (parent.column() != 0) return 0;
  const InterfaceFolder* item = folderForIndex(parent);
  if (!item) return 0;
  const Siblings* siblings = siblingsIfAny(item->identifier);
  return siblings ? static_cast<int>(siblings->size()) : 0;
}

int SourceOutlineModel::columnCount(const QModelIndex&) const { return 1; }

QVariant SourceOutlineModel::data(const QModelIndex& index, int role) const {
  const InterfaceFolder* item = folderForIndex(index);
  if (!item) return {};
  switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
      return item->name;
    case Qt::DecorationRole:
      if (!imageProvider_) return {};
      return imageProvider_(sidebarImageName(item->type, listSize_));
    case Qt::SizeHintRole:
      // Only the height is given; -1 is no usable width.
      return QSize(-1, sidebarRowHeight(listSize_));
    case IdentifierRole:
      return item->identifier;
    case TypeRole:
      return item->type;
    case ParentIdentifierRole:
      // This is the stored parent, which can differ from the one the row is nested under.
      return item->parentIdentifier ? QVariant(*item->parentIdentifier) : QVariant();
    case ImageNameRole:
      return sidebarImageName(item->type, listSize_);
    default:
      return {};
  }
}

Qt::ItemFlags SourceOutlineModel::flags(const QModelIndex& index) const {
  const InterfaceFolder* item = folderForIndex(index);
  // Qt uses the invalid index for the area outside the rows, which must accept drops for a drag
  // there to be considered at all.
  if (!item) return index.isValid() ? Qt::NoItemFlags : Qt::ItemIsDropEnabled;
  Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (!nameIsFixed(item->type)) flags |= Qt::ItemIsEditable;
  if (item->type == static_cast<qint64>(FolderType::regular)) flags |= Qt::ItemIsDragEnabled;
  // Every item is marked as a drop target, because whether it takes a drag depends on what is
  // dragged; canDropMimeData decides that.
  return flags | Qt::ItemIsDropEnabled;
}

// Returning true means the new name was acceptable, not that the item has it: item->name is
// untouched and no dataChanged is sent from here.
bool SourceOutlineModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::EditRole) return false;
  const InterfaceFolder* item = folderForIndex(index);
  if (!item || nameIsFixed(item->type)) return false;
  const QString newName = value.toString();
  if (newName == item->name) return false;
  // A copy: the pass the rename starts may replace the item.
  const InterfaceFolder folder = *item;
  if (renameHandler_) renameHandler_(folder, newName);
  return true;
}

// ---- drag and drop

namespace {

constexpr int kMaxDraggedIdentifiers = 1'000'000;

QString folderType() { return QString::fromLatin1(SidebarPasteboardTypes::folderIdentifier); }
QString notesType() { return QString::fromLatin1(NoteListPasteboardTypes::noteIdentifiers); }
QString noteType() { return QString::fromLatin1(NoteListPasteboardTypes::noteIdentifier); }

bool typeIs(qint64 type, FolderType value) { return type == static_cast<qint64>(value); }

}  // namespace

// Splits at line feeds and stops at the first line that fails the check. For A and B joined by a
// line feed (three bytes), the first line ends at 1, the second starts at 2 and ends at the data's
// size, and the start then becomes 4, which ends the loop. A trailing line feed gives one more,
// empty line, which is checked like the others.
std::optional<QStringList> decodeDraggedIdentifiers(const QByteArray& data, RecordType kind) {
  if (data.isEmpty()) return std::nullopt;
  // Longest acceptable: every line at the identifier limit plus its line feed.
  if (data.size() > qsizetype(kMaxDraggedIdentifiers) * (kMaxIdentifierLength + 1)) return std::nullopt;
  QStringList out;
  qsizetype start = 0;
  while (start <= data.size()) {
    qsizetype end = data.indexOf('\n', start);
    if (end < 0) end = data.size();
    // Tested before the line is added, so exactly the maximum number of lines is still accepted.
    if (out.size() >= kMaxDraggedIdentifiers) return std::nullopt;
    const QString line = QString::fromUtf8(data.constData() + start, end - start);
    if (!isSafeIdentifier(kind, line)) return std::nullopt;
    out << line;
    start = end + 1;
  }
  return out;
}

QStringList SourceOutlineModel::mimeTypes() const { return {folderType(), notesType(), noteType()}; }

// The caller owns the returned object. Null instead of empty data tells Qt that there is nothing
// to drag. The identifiers are joined without a trailing line feed, which is the form
// decodeDraggedIdentifiers reads back.
QMimeData* SourceOutlineModel::mimeData(const QModelIndexList& indexes) const {
  QStringList identifiers;
  for (const QModelIndex& index : indexes) {
    if (const InterfaceFolder* item = folderForIndex(index)) identifiers << item->identifier;
  }
  if (identifiers.isEmpty()) return nullptr;
  auto* data = new QMimeData;
  data->setData(folderType(), identifiers.join(QLatin1Char('\n')).toUtf8());
  return data;
}

bool SourceOutlineModel::canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int,
                                         const QModelIndex& parent) const {
  if (!data || action != Qt::MoveAction) return false;
  const InterfaceFolder* destination = folderForIndex(parent);
  // A valid index that yields no item belongs to another model and must not be mistaken for the
  // top level.
  if (parent.isValid() && !destination) return false;
  // The folder format is tested first, so data that also carries notes is judged as a folder drag.
  // dropMimeData tests in the same order.
  if (data->hasFormat(folderType())) {
    const std::optional<QStringList> dragged = decodeDraggedIdentifiers(data->data(folderType()), RecordType::folder);
    if (!dragged) return false;
    const QSet<QString> draggedSet(dragged->begin(), dragged->end());
    if (destination) {
      // Not onto itself, nor anywhere below itself (a walk up with a visited set: parent links
      // that came through sync may form a cycle).
      QSet<QString> visited;
      // Follows the stored parents upwards. Dragging A onto C, where C lies in B and B in A,
      // checks C, then B, then A, and is refused at A. The walk also ends at a parent that is not
      // held.
      for (const InterfaceFolder* step = destination; step;) {
        if (draggedSet.contains(step->identifier)) return false;
        if (visited.contains(step->identifier) || !step->parentIdentifier) break;
        visited.insert(step->identifier);
        step = dataSourceFolderWithIdentifier(*step->parentIdentifier);
      }
    }
    // One item of another type refuses the whole drag. An identifier without a held item has no
    // type to test and passes this loop.
    for (const QString& identifier : *dragged) {
      const InterfaceFolder* item = dataSourceFolderWithIdentifier(identifier);
      if (item && !typeIs(item->type, FolderType::regular)) return false;
    }
    // All is not refused here because dropMimeData turns it into the top level.
    if (destination && (typeIs(destination->type, FolderType::unfiled) || typeIs(destination->type, FolderType::smart) ||
                        typeIs(destination->type, FolderType::trash))) {
      return false;
    }
    return true;
  }
  // The format for several notes is preferred when both are present; dropMimeData must choose the
  // same way, since it relies on this check having decoded that very data.
  const QString notes = data->hasFormat(notesType()) ? notesType() : data->hasFormat(noteType()) ? noteType() : QString();
  if (notes.isEmpty()) return false;
  if (!decodeDraggedIdentifiers(data->data(notes), RecordType::note)) return false;
  // Notes are dropped onto a folder, not between rows, so a row position is refused.
  if (row != -1) return false;
  if (destination && (typeIs(destination->type, FolderType::all) || typeIs(destination->type, FolderType::smart))) {
    return false;
  }
  return true;
}

bool SourceOutlineModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                                      const QModelIndex& parent) {
  // Checked again because a caller may drop without having asked first. The unchecked dereferences
  // of the decoded lists below depend on this call having succeeded.
  if (!canDropMimeData(data, action, row, column, parent)) return false;
  const InterfaceFolder* destination = folderForIndex(parent);
  if (!destination) return false;
  const QString destinationIdentifier = destination->identifier;  // the item may go during the writes
  if (data->hasFormat(folderType())) {
    const QStringList dragged = *decodeDraggedIdentifiers(data->data(folderType()), RecordType::folder);
    // All is a row of the sidebar but not a stored parent here: a drop on it passes an absent
    // parent, while other folders pass their own identifier.
    const std::optional<QString> newParent =
        destinationIdentifier == QLatin1String(HardcodedFolderIdentifiers::all) ? std::nullopt
                                                                               : std::optional<QString>(destinationIdentifier);
    // Only identifiers are used from here on, because a pass started by one call may replace items
    // before the next.
    for (const QString& identifier : dragged) {
      if (folderDropHandler_) folderDropHandler_(identifier, newParent);
    }
    // The passes moved the rows already; a reset would collapse the tree and drop the selection.
    refreshAllRows();
    return true;
  }
  const QString notes = data->hasFormat(notesType()) ? notesType() : noteType();
  const QStringList identifiers = *decodeDraggedIdentifiers(data->data(notes), RecordType::note);
  if (noteDropHandler_) noteDropHandler_(identifiers, destinationIdentifier);
  return true;
}

}  // namespace brimwald
