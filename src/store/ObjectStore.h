#pragma once
// The mapping of the store's object structs onto tables, and the generic reads and writes
// on one connection. Writes must run inside a write transaction of that connection.
// Reads answer a StoreRead (a failed one on a database error, with the database's reason);
// writes answer absent (or false) on a database error. None throws.

#include "store/Database.h"
#include "store/PackedText.h"
#include "store/Query.h"
#include "store/StoreObjects.h"
#include "store/StoreRead.h"

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace brimwald {

// The schema version kept in the store file's user_version.
// Version 2 stores long search texts packed (PackedText.h); a store of version 1 keeps its
// texts as they are, readable as they are, and is marked version 2 on its first open.
inline constexpr int kStoreSchemaVersion = 2;
inline constexpr int kUnpackedStoreSchemaVersion = 1;

template <class T>
struct FieldMapping {
  const char* name;
  std::variant<QString T::*, std::optional<QString> T::*, qint64 T::*, double T::*, bool T::*,
               std::optional<QByteArray> T::*>
      member;
  // A text whose long values are stored packed (PackedText.h); read in either form.
  bool packed = false;
};

template <class T>
struct ObjectMapping {
  db::TableSchema table;
  std::vector<FieldMapping<T>> fields;  // the stored fields, in table column order
};

template <class T>
const ObjectMapping<T>& mappingOf();
template <> const ObjectMapping<Note>& mappingOf<Note>();
template <> const ObjectMapping<Folder>& mappingOf<Folder>();
template <> const ObjectMapping<Tag>& mappingOf<Tag>();
template <> const ObjectMapping<TagAssignment>& mappingOf<TagAssignment>();
template <> const ObjectMapping<Attachment>& mappingOf<Attachment>();
template <> const ObjectMapping<Content>& mappingOf<Content>();
template <> const ObjectMapping<Purse>& mappingOf<Purse>();
template <> const ObjectMapping<Setting>& mappingOf<Setting>();
template <> const ObjectMapping<Change>& mappingOf<Change>();

template <class T>
const db::TableSchema& schemaOf() {
  return mappingOf<T>().table;
}

// Every table of the store, in creation order.
std::vector<const db::TableSchema*> storeTables();
// Creates the tables and indexes of an empty store and sets its schema version, in one
// write transaction.
bool createStoreSchema(db::Connection& connection);

namespace objects {

namespace detail {

template <class T>
std::string selectColumns() {
  std::string columns = "rowid";
  for (const auto& field : mappingOf<T>().fields) columns += ", " + db::quoteIdentifier(field.name);
  return columns;
}

template <class T>
T readRow(const db::Statement& statement) {
  T object;
  object.rowId = statement.int64(0);
  int column = 1;
  for (const auto& field : mappingOf<T>().fields) {
    std::visit(
        [&](auto member) {
          using M = std::decay_t<decltype(object.*member)>;
          if constexpr (std::is_same_v<M, QString>) {
            object.*member = field.packed ? db::unpackedText(statement, column) : statement.text(column);
          }
          else if constexpr (std::is_same_v<M, std::optional<QString>>) object.*member = statement.optionalText(column);
          else if constexpr (std::is_same_v<M, qint64>) object.*member = statement.int64(column);
          else if constexpr (std::is_same_v<M, double>) object.*member = statement.real(column);
          else if constexpr (std::is_same_v<M, bool>) object.*member = statement.int64(column) != 0;
          else object.*member = statement.optionalBlob(column);
        },
        field.member);
    ++column;
  }
  return object;
}

template <class T>
std::vector<db::Value> fieldValues(const T& object) {
  std::vector<db::Value> values;
  for (const auto& field : mappingOf<T>().fields) {
    std::visit(
        [&](auto member) {
          if constexpr (std::is_same_v<std::decay_t<decltype(object.*member)>, QString>) {
            if (field.packed) {
              values.push_back(db::packedText(object.*member));
              return;
            }
          }
          values.emplace_back(object.*member);
        },
        field.member);
  }
  return values;
}

inline ReadStatus readFailure(const db::Connection& connection) {
  const QString reason = connection.lastErrorCode() != 0 ? connection.lastError() : QString();
  return ReadStatus::failed(reason.isEmpty() ? QStringLiteral("the store could not be read") : reason);
}

inline bool runWithValues(db::Connection& connection, const std::string& sql, const std::vector<db::Value>& values) {
  auto statement = connection.prepare(sql);
  return statement.valid() && statement.bindAll(values) && statement.run();
}

}  // namespace detail

// The matching rows (an empty list when there are none); failed on a database error.
template <class T>
StoreRead<std::vector<T>> fetch(db::Connection& connection, const db::Predicate& where,
                                const std::vector<db::SortDescriptor>& sort = {},
                                std::optional<qint64> limit = std::nullopt,
                                std::optional<qint64> offset = std::nullopt) {
  auto select = db::renderSelect(schemaOf<T>(), detail::selectColumns<T>(), where, sort, limit, offset, nullptr);
  if (!select) return ReadStatus::failed(QStringLiteral("the query could not be built"));
  auto statement = connection.prepare(select->sql);
  if (!statement.valid() || !statement.bindAll(select->values)) return detail::readFailure(connection);
  std::vector<T> rows;
  for (;;) {
    switch (statement.step()) {
      case db::Statement::Step::row: rows.push_back(detail::readRow<T>(statement)); break;
      case db::Statement::Step::done: return rows;
      case db::Statement::Step::error: return detail::readFailure(connection);
    }
  }
}

// The first matching row; not found when there is none.
template <class T>
StoreRead<T> first(db::Connection& connection, const db::Predicate& where,
                   const std::vector<db::SortDescriptor>& sort = {}) {
  auto rows = fetch<T>(connection, where, sort, 1);
  if (rows.isFailed()) return rows.status();
  if (rows->empty()) return StoreRead<T>::notFound();
  return std::move(rows->front());
}

// One string field of the matching rows, without loading the rows, handed to each one row at
// a time as it is read (nothing is gathered); each may write other tables on the same
// connection. A false from each stops the walk and fails it. Failed: the store could not be
// read, or each said stop (then without a database error).
template <class T>
ReadStatus forEachString(db::Connection& connection, const QString& key, const db::Predicate& where,
                         const std::vector<db::SortDescriptor>& sort, const std::function<bool(const QString&)>& each) {
  const db::ColumnSchema* column = schemaOf<T>().column(key);
  if (!column) return ReadStatus::failed(QStringLiteral("no such field"));
  auto select = db::renderSelect(schemaOf<T>(), db::quoteIdentifier(key.toUtf8().constData()), where, sort,
                                 std::nullopt, std::nullopt, nullptr);
  if (!select) return ReadStatus::failed(QStringLiteral("the query could not be built"));
  auto statement = connection.prepare(select->sql);
  if (!statement.valid() || !statement.bindAll(select->values)) return detail::readFailure(connection);
  for (;;) {
    switch (statement.step()) {
      case db::Statement::Step::row:
        if (!each(column->packed ? db::unpackedText(statement, 0) : statement.text(0))) {
          return detail::readFailure(connection);
        }
        break;
      case db::Statement::Step::done: return ReadStatus::ok();
      case db::Statement::Step::error: return detail::readFailure(connection);
    }
  }
}

// One string field of the matching rows, without loading the rows.
template <class T>
StoreRead<std::vector<QString>> fetchStrings(db::Connection& connection, const QString& key,
                                             const db::Predicate& where,
                                             const std::vector<db::SortDescriptor>& sort = {}) {
  std::vector<QString> out;
  const ReadStatus status = forEachString<T>(connection, key, where, sort, [&out](const QString& value) {
    out.push_back(value);
    return true;
  });
  if (status.isFailed()) return status;
  return out;
}

template <class T>
StoreRead<qint64> count(db::Connection& connection, const db::Predicate& where) {
  std::string sql = "SELECT count(*) FROM " + db::quoteIdentifier(schemaOf<T>().name) + " WHERE ";
  std::vector<db::Value> values;
  if (!where.render(schemaOf<T>(), sql, values, nullptr)) return ReadStatus::failed(QStringLiteral("the query could not be built"));
  auto statement = connection.prepare(sql);
  if (!statement.valid() || !statement.bindAll(values) || statement.step() != db::Statement::Step::row) {
    return detail::readFailure(connection);
  }
  return statement.int64(0);
}

// Adds a new row (a row with the same primary key makes it fail); sets object.rowId.
template <class T>
bool insert(db::Connection& connection, T& object) {
  // Made once per kind: a bulk save inserts thousands of rows of each.
  static const std::string sql = [] {
    const auto& mapping = mappingOf<T>();
    std::string columns;
    std::string marks;
    for (const auto& field : mapping.fields) {
      if (!columns.empty()) {
        columns += ", ";
        marks += ", ";
      }
      columns += db::quoteIdentifier(field.name);
      marks += "?";
    }
    return "INSERT INTO " + db::quoteIdentifier(mapping.table.name) + " (" + columns + ") VALUES (" + marks + ")";
  }();
  if (!detail::runWithValues(connection, sql, detail::fieldValues(object))) return false;
  object.rowId = connection.lastInsertRowId();
  return true;
}

// Replaces every stored field of the row with the object's primary key, keeping the row's
// place in the natural order, or adds a new row. Sets object.rowId.
template <class T>
bool addOrUpdate(db::Connection& connection, T& object) {
  const auto& mapping = mappingOf<T>();
  if (!mapping.table.primaryKey) return false;
  const QString key = QString::fromUtf8(mapping.table.primaryKey);
  db::Value keyValue;
  for (const auto& field : mapping.fields) {
    if (key == QLatin1String(field.name)) std::visit([&](auto member) { keyValue = db::Value(object.*member); }, field.member);
  }
  const std::string find =
      "SELECT rowid FROM " + db::quoteIdentifier(mapping.table.name) + " WHERE " + db::quoteIdentifier(mapping.table.primaryKey) + " = ?";
  qint64 rowId = 0;
  {
    auto statement = connection.prepare(find);
    if (!statement.valid() || !statement.bind(1, keyValue)) return false;
    switch (statement.step()) {
      case db::Statement::Step::row: rowId = statement.int64(0); break;
      case db::Statement::Step::done: break;
      case db::Statement::Step::error: return false;
    }
  }
  if (rowId == 0) return insert(connection, object);
  object.rowId = rowId;
  std::string assignments;
  for (const auto& field : mapping.fields) {
    if (!assignments.empty()) assignments += ", ";
    assignments += db::quoteIdentifier(field.name) + " = ?";
  }
  auto values = detail::fieldValues(object);
  values.emplace_back(rowId);
  return detail::runWithValues(
      connection, db::kUpdateOrFail + db::quoteIdentifier(mapping.table.name) + " SET " + assignments + " WHERE rowid = ?",
      values);
}

// Writes every stored field of a row read earlier (by its rowId). False when it is gone.
template <class T>
bool updateRow(db::Connection& connection, const T& object) {
  const auto& mapping = mappingOf<T>();
  if (object.rowId == 0) return false;
  std::string assignments;
  for (const auto& field : mapping.fields) {
    if (!assignments.empty()) assignments += ", ";
    assignments += db::quoteIdentifier(field.name) + " = ?";
  }
  auto values = detail::fieldValues(object);
  values.emplace_back(object.rowId);
  if (!detail::runWithValues(connection,
                             db::kUpdateOrFail + db::quoteIdentifier(mapping.table.name) + " SET " + assignments +
                                 " WHERE rowid = ?",
                             values)) {
    return false;
  }
  return connection.changes() == 1;
}

// Sets the given fields on every matching row; the number of rows changed.
template <class T>
std::optional<qint64> setFields(db::Connection& connection, const db::Predicate& where,
                                const std::vector<std::pair<QString, db::Value>>& assignments) {
  const auto& table = schemaOf<T>();
  if (assignments.empty()) return 0;
  std::string sql = db::kUpdateOrFail + db::quoteIdentifier(table.name) + " SET ";
  std::vector<db::Value> values;
  bool firstAssignment = true;
  for (const auto& [key, value] : assignments) {
    const db::ColumnSchema* column = table.column(key);
    if (!column) return std::nullopt;
    if (!firstAssignment) sql += ", ";
    firstAssignment = false;
    sql += db::quoteIdentifier(key.toUtf8().constData()) + " = ?";
    const auto* text = std::get_if<QString>(&value.storage());
    values.push_back(column->packed && text ? db::packedText(*text) : value);
  }
  sql += " WHERE ";
  if (!where.render(table, sql, values, nullptr)) return std::nullopt;
  if (!detail::runWithValues(connection, sql, values)) return std::nullopt;
  return connection.changes();
}

// Deletes every matching row; the number of rows deleted.
template <class T>
std::optional<qint64> remove(db::Connection& connection, const db::Predicate& where) {
  std::string sql = "DELETE FROM " + db::quoteIdentifier(schemaOf<T>().name) + " WHERE ";
  std::vector<db::Value> values;
  if (!where.render(schemaOf<T>(), sql, values, nullptr)) return std::nullopt;
  if (!detail::runWithValues(connection, sql, values)) return std::nullopt;
  return connection.changes();
}

}  // namespace objects

// A query of one class that is evaluated whenever it is read, so it always shows the
// store's current rows: a predicate and sort keys, narrowed and re-sorted inside the store.
template <class T>
class Results {
 public:
  Results(std::shared_ptr<db::Connection> connection, db::Predicate where,
          std::vector<db::SortDescriptor> sort = {})
      : connection_(std::move(connection)), where_(std::move(where)), sort_(std::move(sort)) {}

  Results filtered(const db::Predicate& more) const { return Results(connection_, where_ && more, sort_); }
  Results sorted(std::vector<db::SortDescriptor> sort) const { return Results(connection_, where_, std::move(sort)); }

  // Empty on a database error.
  std::vector<T> all() const { return objects::fetch<T>(*connection_, where_, sort_).orEmpty(); }
  qint64 count() const { return objects::count<T>(*connection_, where_).orEmpty(); }
  std::optional<T> at(qint64 index) const {
    if (index < 0) return std::nullopt;
    auto rows = objects::fetch<T>(*connection_, where_, sort_, 1, index);
    if (!rows.isFound() || rows->empty()) return std::nullopt;
    return std::move(rows->front());
  }

  const db::Predicate& predicate() const { return where_; }
  const std::vector<db::SortDescriptor>& sortDescriptors() const { return sort_; }
  const std::shared_ptr<db::Connection>& connection() const { return connection_; }

 private:
  std::shared_ptr<db::Connection> connection_;
  db::Predicate where_;
  std::vector<db::SortDescriptor> sort_;
};

}  // namespace brimwald
