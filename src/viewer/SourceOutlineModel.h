#pragma once
// The sidebar's folders as a Qt item model: one column, items nested by their effective
// parent (InterfaceFolder.h), siblings in sidebar order.
//
// The items are built once from the store (resetFolders) and afterwards change only through
// applyFolders, one pass per "NoteManager_FoldersChanged": items are matched to rows by
// identifier; a new name or parent is a removal plus an insertion of a new item (which comes
// back collapsed), a change of type alone is ignored. Every change is announced around
// itself, one row at a time (removals children first and later siblings first, insertions per
// parent in ascending rows, parents before their children), so that views and persistent
// indexes always agree with the list. The model never removes or moves rows on request of a
// view (no removeRows/moveRows).
//
// Main thread only.

#include "store/Identifiers.h"
#include "viewer/InterfaceFolder.h"

#include <QAbstractItemModel>
#include <QIcon>
#include <QStringList>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

class QMimeData;

namespace brimwald {

// Drags of folders inside the sidebar: their identifiers, UTF-8, one per line. The note list's
// drags (NoteListPasteboardTypes) use the same prefix and the same encoding.
namespace SidebarPasteboardTypes {
inline constexpr const char* folderIdentifier = "org.brimwald.Brimwald.folder-identifier";
}  // namespace SidebarPasteboardTypes

// The identifiers of a drag: UTF-8, one per line, at most 1,000,000 lines, each one a safe
// identifier of the kind; anything else (or nothing) refuses the whole drag.
std::optional<QStringList> decodeDraggedIdentifiers(const QByteArray& data, RecordType kind);

class SourceOutlineModel final : public QAbstractItemModel {
  Q_OBJECT
 public:
  enum Roles {
    IdentifierRole = Qt::UserRole + 1,  // QString
    TypeRole,                           // qint64, the FolderType raw value
    ParentIdentifierRole,               // QString, the stored parent; null QVariant when absent
    ImageNameRole,                      // QString, e.g. "SourceFolder18"
  };

  // What one pass changed.
  struct PassResult {
    int removedRows = 0;
    int insertedRows = 0;
    bool changed() const { return removedRows > 0 || insertedRows > 0; }
  };

  explicit SourceOutlineModel(QObject* parent = nullptr);
  ~SourceOutlineModel() override;

  // Replaces every item with the folders given (a model reset); used when the sidebar is made.
  void resetFolders(const std::vector<Folder>& folders);
  // One pass of folder changes against the store's current rows.
  PassResult applyFolders(const std::vector<Folder>& folders);
  // dataChanged over every row (never a reset: expansion and selection stay).
  void refreshAllRows();

  ListSize listSize() const { return listSize_; }
  // Row heights and images follow the size; every row is announced as changed.
  void setListSize(ListSize size);
  // Turns an image name (ImageNameRole) into the icon shown; none by default.
  void setImageProvider(std::function<QIcon(const QString& imageName)> provider);
  // Receives the text typed into a row whose folder takes a new name (Unfiled and regular
  // folders) when it differs from the name; the row changes only through the next pass.
  void setRenameHandler(std::function<void(const InterfaceFolder& folder, const QString& newName)> handler) {
    renameHandler_ = std::move(handler);
  }

  // ---- drag and drop
  // Folders dropped on a folder: one call per dragged folder, in order (absent parent: the top
  // level, for a drop on All). Notes dropped on a folder: one call with all of them.
  void setFolderDropHandler(std::function<void(const QString& folder, const std::optional<QString>& newParent)> h) {
    folderDropHandler_ = std::move(h);
  }
  void setNoteDropHandler(std::function<void(const QStringList& notes, const QString& folder)> h) {
    noteDropHandler_ = std::move(h);
  }

  // ---- lookups (items stay owned by the model; pointers live until the item leaves)
  const InterfaceFolder* folderForIndex(const QModelIndex& index) const;
  const InterfaceFolder* dataSourceFolderWithIdentifier(const QString& identifier) const;
  // The index of the item with this identifier, or an invalid index when it is not shown.
  QModelIndex indexForIdentifier(const QString& identifier) const;
  // The items shown under the parent (absent: the top level), in sibling order.
  std::vector<const InterfaceFolder*> childInterfaceFolders(const std::optional<QString>& parent) const;
  // Every shown item, depth first, each before its children.
  std::vector<const InterfaceFolder*> itemsDepthFirst() const;
  // Every item held, shown or not.
  int itemCount() const { return static_cast<int>(items_.size()); }

  // ---- QAbstractItemModel
  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // EditRole only: hands a changed name to the rename handler (the text as typed). All, smart
  // folders and the Trash refuse, also when asked directly.
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
  // Drags: only regular folders leave; drops follow the roles of the folder types. Positions
  // as Qt gives them: on an item = row -1 with that parent; between rows = row >= 0 under the
  // parent; the empty area = row -1 without a parent.
  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& indexes) const override;
  Qt::DropActions supportedDropActions() const override { return Qt::MoveAction; }
  Qt::DropActions supportedDragActions() const override { return Qt::MoveAction; }
  bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                       const QModelIndex& parent) const override;
  bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                    const QModelIndex& parent) override;

 private:
  using Siblings = std::vector<InterfaceFolder*>;
  Siblings& siblingsOf(const std::optional<QString>& parent);
  const Siblings* siblingsIfAny(const std::optional<QString>& parent) const;
  QModelIndex indexOfItem(const InterfaceFolder* item) const;
  QModelIndex indexOfParent(const std::optional<QString>& parent) const;
  void renumber(Siblings& siblings, size_t from);
  void removeShownItem(InterfaceFolder* item);
  void insertItem(std::unique_ptr<InterfaceFolder> item);
  void rebuildSiblings();
  void announceAllRows(const QList<int>& roles);

  std::unordered_map<QString, std::unique_ptr<InterfaceFolder>> items_;
  Siblings topLevel_;
  std::unordered_map<QString, Siblings> children_;
  std::unordered_map<const InterfaceFolder*, int> rowOf_;
  ListSize listSize_ = ListSize::medium;
  std::function<QIcon(const QString&)> imageProvider_;
  std::function<void(const InterfaceFolder&, const QString&)> renameHandler_;
  std::function<void(const QString&, const std::optional<QString>&)> folderDropHandler_;
  std::function<void(const QStringList&, const QString&)> noteDropHandler_;
};

}  // namespace brimwald
