#pragma once
// Lookups of many objects at once, for the sync's batches: the stored objects of a list of
// identifiers with one query per few hundred identifiers, instead of one query each. Read on
// the caller's thread with the caller's NoteManager, like its single lookups; nothing is
// written.
//
//   const auto notes = objectsWithIdentifiers<Note>(store, names);
//   if (notes && notes->contains(name)) ...   // with notes: an absent name has no row

#include <QByteArray>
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

// What the pull compares a server record with: the row's archived system fields and, for the
// objects that belong to a note (attachments, contents, tag assignments), the note's
// identifier.
struct CloudStateOfRow {
  std::optional<QByteArray> cloudMetadata;
  QString noteIdentifier;
};

// The CloudStateOfRow of each row of kind T whose identifier is in the list, by identifier,
// read without the rest of the row (no text is unpacked, no object built). Absent identifiers
// and failure as for objectsWithIdentifiers.
template <class T>
std::optional<QHash<QString, CloudStateOfRow>> cloudStatesWithIdentifiers(NoteManager& store,
                                                                           const QStringList& identifiers) {
  constexpr bool ofNote = requires(T object) { object.noteIdentifier; };
  const std::shared_ptr<db::Connection>& connection = store.connection();
  if (!connection) return std::nullopt;
  const std::string columns = ofNote ? "\"identifier\", \"cloudMetadata\", \"noteIdentifier\""
                                     : "\"identifier\", \"cloudMetadata\"";
  QHash<QString, CloudStateOfRow> found;
  found.reserve(identifiers.size());
  for (qsizetype first = 0; first < identifiers.size(); first += kIdentifiersPerLookup) {
    const auto select = db::renderSelect(schemaOf<T>(), columns,
                                         db::Predicate::in(QStringLiteral("identifier"),
                                                           identifiers.mid(first, kIdentifiersPerLookup)),
                                         {}, std::nullopt, std::nullopt, nullptr);
    if (!select) return std::nullopt;
    auto statement = connection->prepare(select->sql);
    if (!statement.valid() || !statement.bindAll(select->values)) return std::nullopt;
    for (;;) {
      const db::Statement::Step step = statement.step();
      if (step == db::Statement::Step::done) break;
      if (step == db::Statement::Step::error) return std::nullopt;
      CloudStateOfRow row{statement.optionalBlob(1), ofNote ? statement.text(2) : QString()};
      found.insert(statement.text(0), std::move(row));
    }
  }
  return found;
}

}  // namespace brimwald
