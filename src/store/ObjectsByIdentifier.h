#pragma once
// Lookups for the sync: the stored objects of a list of identifiers with one query per few
// hundred identifiers, instead of one query each (for the push's batches), and the archived
// system fields of one object without the rest of it (for each record the pull compares).
// Read on the caller's thread with the caller's NoteManager, like its single lookups; nothing
// is written.
//
//   const auto notes = objectsWithIdentifiers<Note>(store, names);
//   if (notes && notes->contains(name)) ...   // with notes: an absent name has no row

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <optional>
#include <string>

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
    if (!rows.isFound()) return std::nullopt;
    for (const T& row : *rows) found.insert(row.identifier, row);
  }
  return found;
}

// What the pull compares a server record with: the row's archived system fields and, for the
// objects that belong to a note (attachments, contents, tag assignments), the note's
// identifier.
struct CloudStateOfRow {
  std::optional<QByteArray> cloudMetadata;
  QString noteIdentifier;
};

// The CloudStateOfRow of the row of kind T with that identifier, read without the rest of the
// row (no text is unpacked, no object built): found, not found, or failed (no store open, or
// the read failed).
template <class T>
StoreRead<CloudStateOfRow> cloudStateWithIdentifier(NoteManager& store, const QString& identifier) {
  constexpr bool ofNote = requires(T object) { object.noteIdentifier; };
  static const std::string sql = std::string("SELECT \"cloudMetadata\"") + (ofNote ? ", \"noteIdentifier\"" : "") +
                                 " FROM " + db::quoteIdentifier(schemaOf<T>().name) + " WHERE \"identifier\" = ?1";
  const std::shared_ptr<db::Connection>& connection = store.connection();
  if (!connection) return StoreRead<CloudStateOfRow>::failed(QStringLiteral("no store is open"));
  auto statement = connection->prepare(sql);
  if (!statement.valid() || !statement.bind(1, db::Value(identifier))) return objects::detail::readFailure(*connection);
  switch (statement.step()) {
    case db::Statement::Step::row:
      return CloudStateOfRow{statement.optionalBlob(0), ofNote ? statement.text(1) : QString()};
    case db::Statement::Step::done: return StoreRead<CloudStateOfRow>::notFound();
    case db::Statement::Step::error: break;
  }
  return objects::detail::readFailure(*connection);
}

}  // namespace brimwald
