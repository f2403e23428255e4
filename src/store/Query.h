#pragma once
// Table descriptions, predicates and sort descriptors of the object database. A predicate
// renders to SQL with placeholders only: field names are checked against the table's
// columns, and every value, however long a list, is bound.

#include "store/Database.h"

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brimwald::db {

enum class ColumnType { text, optionalText, integer, real, boolean, optionalBlob };

struct ColumnSchema {
  const char* name;
  ColumnType type;
  Value defaultValue;  // for NOT NULL columns
  bool packed = false;  // a text column whose long values may be packed (PackedText.h)
};

struct TableSchema {
  const char* name;
  std::vector<ColumnSchema> columns;
  const char* primaryKey = nullptr;          // absent: rows are kept by their natural order only
  std::vector<std::vector<const char*>> indexes;

  const ColumnSchema* column(const QString& key) const;
  // A stored field or the natural-order key "rowid".
  bool hasKey(const QString& key) const;
  // CREATE TABLE and CREATE INDEX statements.
  std::vector<std::string> createStatements() const;
};

struct SortDescriptor {
  QString key;
  bool ascending = true;
};

class Predicate {
 public:
  // Matches every row.
  Predicate();
  static Predicate all() { return Predicate(); }
  static Predicate none();
  // key == value; a null value matches NULL fields only.
  static Predicate equal(const QString& key, const Value& value);
  // key != value, NULL-aware: a NULL field differs from every non-null value.
  static Predicate notEqual(const QString& key, const Value& value);
  static Predicate isNull(const QString& key);
  static Predicate isNotNull(const QString& key);
  // key IN values, for any number of values (bound as one parameter).
  static Predicate in(const QString& key, const std::vector<QString>& values);
  static Predicate in(const QString& key, const QStringList& values);
  // The field contains text, ignoring case (Unicode), respecting diacritics; no wildcards.
  static Predicate contains(const QString& key, const QString& text);
  // key IN (SELECT selectKey FROM table WHERE where).
  static Predicate inSubquery(const QString& key, const TableSchema& table, const QString& selectKey,
                              const Predicate& where);
  // key IN the selectKey values of table's rows that, grouped by selectKey, have a matchKey row
  // for every one of values (duplicates in values count once). Empty values match nothing.
  static Predicate inGroupsMatchingAll(const QString& key, const TableSchema& table, const QString& selectKey,
                                       const QString& matchKey, const std::vector<QString>& values);

  Predicate operator&&(const Predicate& other) const;
  Predicate operator||(const Predicate& other) const;
  Predicate operator!() const;

  // Appends the SQL condition and its values; false (with an error) when a key is unknown.
  bool render(const TableSchema& table, std::string& sql, std::vector<Value>& values, QString* error) const;

  struct Node;

 private:
  explicit Predicate(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// SELECT statements over one table. Each column list starts with the row handle.
struct SelectSql {
  std::string sql;
  std::vector<Value> values;
};
std::optional<SelectSql> renderSelect(const TableSchema& table, const std::string& columns, const Predicate& where,
                                      const std::vector<SortDescriptor>& sort, std::optional<qint64> limit,
                                      std::optional<qint64> offset, QString* error);

std::string quoteIdentifier(const char* name);

}  // namespace brimwald::db
