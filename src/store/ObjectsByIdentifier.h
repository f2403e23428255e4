#pragma once
// Lookups of many objects at once, for the sync's batches: the stored objects of a list of
// identifiers with one query per few hundred identifiers, instead of one query each. Read on
// the caller's thread with the caller's NoteManager, like its single lookups; nothing is
// written.
//
//   const auto notes = objectsWithIdentifiers<Note>(store, names);
//   if (notes && notes->contains(name)) ...   // with notes: an absent name has no row

#include <QHash>
#include <QString>
#include <QStringList>
#include <optional>

#include "store/NoteManager.h"

namespace brimwald {

// The identifiers go to the store in lists of this many (one statement each).
inline constexpr qsizetype kIdentifiersPerLookup = 500;

// The stored objects of kind T (Attachment, Content, Folder, Note, Purse, Tag, TagAssignment)
// whose identifiers are in the list, by identifier; identifiers without a row are absent.
// None while the store is closed or when a query fails: then nothing is known about any of
// them.
template <class T>
std::optional<QHash<QString, T>> objectsWithIdentifiers(NoteManager& store, const QStringList& identifiers) {
  const std::shared_ptr<db::Connection>& connection = store.connection();
  if (!connection) return std::nullopt;
  QHash<QString, T> found;
  found.reserve(identifiers.size());
  for (qsizetype first = 0; first < identifiers.size(); first += kIdentifiersPerLookup) {
    const QStringList part = identifiers.mid(first, kIdentifiersPerLookup);
    const auto rows = objects::fetch<T>(*connection, db::Predicate::in(QStringLiteral("identifier"), part));
    if (!rows) return std::nullopt;
    for (const T& row : *rows) found.insert(row.identifier, row);
  }
  return found;
}

}  // namespace brimwald
