/*
 * Orders sidebar folders, decides which parent each one shows under, and turns size codes and
 * folder types into row heights and image names. The functions share no state and work from their
 * arguments alone. The parent rule is worked out in passes: copy the stored links, clear those
 * that name no folder, walk upwards to find cycles, then return the links with those of cycle
 * members removed.
 */
#include "viewer/InterfaceFolder.h"

#include <QSet>

namespace brimwald {

bool interfaceFolderComesBefore(const InterfaceFolder& a, const InterfaceFolder& b) {
  if (a.type != b.type) return a.type < b.type;
  const int byName = QString::compare(a.name, b.name, Qt::CaseInsensitive);
  if (byName != 0) return byName < 0;
  return a.identifier < b.identifier;
}

QHash<QString, std::optional<QString>> effectiveParentIdentifiers(const std::vector<Folder>& folders) {
  QHash<QString, std::optional<QString>> stored;
  stored.reserve(static_cast<qsizetype>(folders.size()));
  for (const Folder& folder : folders) {
    if (!stored.contains(folder.identifier)) stored.insert(folder.identifier, folder.parentIdentifier);
  }
  // A parent that names no folder counts as none.
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    // Only values change here, not keys, so the lookups stay right whatever order the hash is
    // visited in.
    if (it.value() && !stored.contains(*it.value())) it.value().reset();
  }
  // Each folder is walked once: 0 unseen, 1 on the walk in progress, 2 done.
  QHash<QString, int> state;
  state.reserve(stored.size());
  QSet<QString> onCycle;
  for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
    if (state.value(it.key()) != 0) continue;
    QStringList path;
    std::optional<QString> current = it.key();
    while (current && state.value(*current) == 0) {
      state.insert(*current, 1);
      path << *current;
      current = stored.value(*current);
    }
    // With the links A to B, B to C and C to B, a walk from A gives the path A, B, C and returns
    // to B. B and C are marked, while A only leads into the cycle and keeps B as its parent. A
    // walk that stops at a folder in state 2 has met an earlier walk, which already marked any
    // cycle there.
    if (current && state.value(*current) == 1) {
      // The walk came back to a folder of its own path: from there on the path is a cycle.
      for (qsizetype i = path.indexOf(*current); i < path.size(); ++i) onCycle.insert(path[i]);
    }
    // Closing the whole path keeps state 1 for the current walk alone; otherwise a later walk that
    // ran into this one would be taken for a cycle.
    for (const QString& id : path) state.insert(id, 2);
  }
  QHash<QString, std::optional<QString>> result;
  result.reserve(stored.size());
  for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
    result.insert(it.key(), onCycle.contains(it.key()) ? std::nullopt : it.value());
  }
  return result;
}

ListSize listSizeFromDefault(qint64 value) {
  switch (value) {
    case 0: return ListSize::small;
    case 2: return ListSize::large;
    default: return ListSize::medium;
  }
}

int sidebarRowHeight(ListSize size) {
  switch (size) {
    case ListSize::small: return 22;
    case ListSize::large: return 36;
    case ListSize::medium: break;
  }
  return 27;
}

QString sidebarImageName(qint64 folderType, ListSize size) {
  QString kind = QStringLiteral("Folder");
  switch (folderTypeFromCode(folderType).value_or(FolderType::regular)) {
    case FolderType::all: kind = QStringLiteral("All"); break;
    case FolderType::unfiled: kind = QStringLiteral("Unfiled"); break;
    case FolderType::trash: kind = QStringLiteral("Trash"); break;
    case FolderType::smart:
    case FolderType::regular: break;
  }
  const int suffix = size == ListSize::small ? 14 : size == ListSize::large ? 24 : 18;
  return QStringLiteral("Source%1%2").arg(kind).arg(suffix);
}

}  // namespace brimwald
