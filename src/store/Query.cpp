/*
 * Turns condition trees and table schemas into SQL text for SQLite. The factories and operators of
 * Predicate only link nodes; nothing is checked until rendering, when the table is known.
 * Rendering walks the tree depth first and appends SQL with ? placeholders while pushing the
 * values to bind in the same order, so a new kind of node must keep text and values in step. Field
 * names can't be bound: they are looked up in the schema, then quoted into the text. An unknown
 * field stops the rendering with a message.
 */
#include "store/Query.h"

#include <set>

namespace brimwald::db {

// Which fields count depends on kind: value for equal, notEqual and contains; list for in and
// groupsAll; left alone for negation and as a subquery's condition; left and right for the two
// joins. Predicates share subtrees, so a node must not change once it is linked.
struct Predicate::Node {
  enum class Kind { all, none, equal, notEqual, in, contains, subquery, groupsAll, conjunction, disjunction, negation };
  Kind kind = Kind::all;
  QString key;
  Value value;
  std::vector<QString> list;
  // Not owned: the schema must outlive every predicate that refers to it.
  const TableSchema* table = nullptr;
  QString selectKey;
  QString matchKey;
  std::shared_ptr<const Node> left;
  std::shared_ptr<const Node> right;
};

namespace {

using Node = Predicate::Node;

std::shared_ptr<Node> makeNode(Node::Kind kind) {
  auto node = std::make_shared<Node>();
  node->kind = kind;
  return node;
}

std::string columnSql(const QString& key) {
  if (key == QLatin1String("rowid")) return "rowid";
  return quoteIdentifier(key.toUtf8().constData());
}

// A column's text for comparing and sorting: a packed column's values unpacked.
std::string columnTextSql(const TableSchema& table, const QString& key) {
  // Null for rowid, which is a valid key without an entry in the schema. Unpacking matters because
  // SQLite never finds a BLOB equal to a TEXT, so a packed value would match no plain string.
  const ColumnSchema* column = table.column(key);
  if (column && column->packed) return "bw_note_text(" + columnSql(key) + ")";
  return columnSql(key);
}

bool checkKey(const TableSchema& table, const QString& key, QString* error) {
  if (table.hasKey(key)) return true;
  if (error) *error = QStringLiteral("unknown field %1 of %2").arg(key, QString::fromUtf8(table.name));
  return false;
}

// Keeps the first of each value in the order given: a, b, a becomes a, b.
std::vector<QString> distinct(const std::vector<QString>& values) {
  std::set<QString> seen;
  std::vector<QString> out;
  for (const auto& v : values) {
    if (seen.insert(v).second) out.push_back(v);
  }
  return out;
}

// On false, sql and values hold a half-written condition and must be thrown away.
bool renderNode(const Node& node, const TableSchema& table, std::string& sql, std::vector<Value>& values,
                QString* error) {
  switch (node.kind) {
    case Node::Kind::all:
      sql += "1";
      return true;
    case Node::Kind::none:
      sql += "0";
      return true;
    case Node::Kind::equal:
      if (!checkKey(table, node.key, error)) return false;
      // In SQL "= NULL" is true for no row, so null needs its own test. It can look at the raw
      // column, since packing leaves NULL as NULL.
      if (node.value.isNull()) {
        sql += columnSql(node.key) + " IS NULL";
      } else {
        sql += columnTextSql(table, node.key) + " = ?";
        values.push_back(node.value);
      }
      return true;
    case Node::Kind::notEqual:
      if (!checkKey(table, node.key, error)) return false;
      if (node.value.isNull()) {
        sql += columnSql(node.key) + " IS NOT NULL";
      } else {
        // Unlike <>, IS NOT also gives true when the column is NULL, so rows without a value count
        // as different from 'a'.
        sql += columnTextSql(table, node.key) + " IS NOT ?";
        values.push_back(node.value);
      }
      return true;
    case Node::Kind::in:
      if (!checkKey(table, node.key, error)) return false;
      if (node.list.empty()) {
        sql += "0";
        return true;
      }
      // The whole list travels as one bound value that bw_list expands to rows, so one placeholder
      // is enough for 3 or 3000 entries.
      sql += columnTextSql(table, node.key) + " IN (SELECT value FROM bw_list(?))";
      values.emplace_back(encodeList(node.list));
      return true;
    case Node::Kind::contains:
      if (!checkKey(table, node.key, error)) return false;
      // Takes the raw column, without bw_note_text, because bw_contains reads packed values
      // itself.
      sql += "bw_contains(" + columnSql(node.key) + ", ?)";
      values.push_back(node.value);
      return true;
    case Node::Kind::subquery: {
      if (!checkKey(table, node.key, error) || !checkKey(*node.table, node.selectKey, error)) return false;
      sql += columnSql(node.key) + " IN (SELECT " + columnSql(node.selectKey) + " FROM " +
             quoteIdentifier(node.table->name) + " WHERE ";
      // The inner condition is checked against the inner table, not the outer one. Its values land
      // between those of the conditions before and after the subquery, as its placeholders do.
      if (!renderNode(*node.left, *node.table, sql, values, error)) return false;
      sql += ")";
      return true;
    }
    case Node::Kind::groupsAll: {
      if (!checkKey(table, node.key, error) || !checkKey(*node.table, node.selectKey, error) ||
          !checkKey(*node.table, node.matchKey, error)) {
        return false;
      }
      // Duplicates must go because the number of wanted values is compared with a distinct count.
      // For a, b, a the count is 2: a group with rows a, a, b passes and one with a, a has 1 and
      // fails. Counting the list as given would ask for 3, which no group could reach.
      const auto wanted = distinct(node.list);
      // An empty list matches no row here, as it does for in.
      if (wanted.empty()) {
        sql += "0";
        return true;
      }
      const std::string select = columnSql(node.selectKey);
      const std::string match = columnSql(node.matchKey);
      sql += columnSql(node.key) + " IN (SELECT " + select + " FROM " + quoteIdentifier(node.table->name) +
             " WHERE " + match + " IN (SELECT value FROM bw_list(?)) GROUP BY " + select +
             " HAVING count(DISTINCT " + match + ") = ?)";
      values.emplace_back(encodeList(wanted));
      values.emplace_back(qint64(wanted.size()));
      return true;
    }
    case Node::Kind::conjunction:
    case Node::Kind::disjunction:
      // The parentheses keep the tree's grouping, since AND binds tighter than OR in SQL.
      sql += "(";
      if (!renderNode(*node.left, table, sql, values, error)) return false;
      sql += node.kind == Node::Kind::conjunction ? " AND " : " OR ";
      if (!renderNode(*node.right, table, sql, values, error)) return false;
      sql += ")";
      return true;
    case Node::Kind::negation:
      // NOT of NULL is NULL, so negating equal still leaves out rows whose column is NULL;
      // notEqual includes them.
      sql += "NOT (";
      if (!renderNode(*node.left, table, sql, values, error)) return false;
      sql += ")";
      return true;
  }
  return false;
}

// The value is written into the text because CREATE TABLE takes no bound parameters. Without a
// number or text as default, the column's type decides, which gives NOT NULL columns an empty text
// or a zero.
std::string literal(const ColumnSchema& column) {
  const auto& storage = column.defaultValue.storage();
  if (const auto* i = std::get_if<qint64>(&storage)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&storage)) return std::to_string(*d);
  if (const auto* s = std::get_if<QString>(&storage)) {
    std::string text = s->toStdString();
    std::string out = "'";
    for (char c : text) {
      out += c;
      // A quote inside the text is doubled: it's becomes 'it''s'.
      if (c == '\'') out += '\'';
    }
    return out + "'";
  }
  switch (column.type) {
    case ColumnType::text: return "''";
    case ColumnType::integer:
    case ColumnType::boolean: return "0";
    case ColumnType::real: return "0.0";
    default: return "NULL";
  }
}

}  // namespace

// Doubles embedded quotes, so a"b becomes "a""b" and can't end the identifier early. The name must
// not be null.
std::string quoteIdentifier(const char* name) {
  std::string out = "\"";
  for (const char* p = name; *p; ++p) {
    out += *p;
    if (*p == '"') out += '"';
  }
  return out + "\"";
}

// The pointer leads into columns and holds only while that list is unchanged.
const ColumnSchema* TableSchema::column(const QString& key) const {
  for (const auto& c : columns) {
    if (key == QLatin1String(c.name)) return &c;
  }
  return nullptr;
}

bool TableSchema::hasKey(const QString& key) const { return key == QLatin1String("rowid") || column(key) != nullptr; }

// The table's statement comes first because the indexes after it need the table to exist.
std::vector<std::string> TableSchema::createStatements() const {
  std::string create = "CREATE TABLE " + quoteIdentifier(name) + " (";
  bool first = true;
  for (const auto& c : columns) {
    if (!first) create += ", ";
    first = false;
    create += quoteIdentifier(c.name);
    switch (c.type) {
      case ColumnType::text: create += " TEXT NOT NULL"; break;
      case ColumnType::optionalText: create += " TEXT"; break;
      case ColumnType::integer:
      case ColumnType::boolean: create += " INTEGER NOT NULL"; break;
      case ColumnType::real: create += " REAL NOT NULL"; break;
      case ColumnType::optionalBlob: create += " BLOB"; break;
    }
    // Compared as strings, since equal names may be different pointers. The key gets no default: a
    // second row relying on it would collide with the first.
    if (primaryKey && std::string(primaryKey) == c.name) {
      create += " PRIMARY KEY";
    } else if (c.type != ColumnType::optionalText && c.type != ColumnType::optionalBlob) {
      create += " DEFAULT " + literal(c);
    }
  }
  create += ")";
  std::vector<std::string> statements{create};
  for (const auto& index : indexes) {
    if (index.size() == 1 && primaryKey && std::string(index[0]) == primaryKey) continue;  // the key's own index
    // SQLite's index names are shared by the whole database, so the table's name leads: columns a
    // and b of T give T_a_b.
    std::string indexName = std::string(name);
    std::string columnsSql;
    for (const char* c : index) {
      indexName += "_";
      indexName += c;
      if (!columnsSql.empty()) columnsSql += ", ";
      columnsSql += quoteIdentifier(c);
    }
    statements.push_back("CREATE INDEX " + quoteIdentifier(indexName.c_str()) + " ON " + quoteIdentifier(name) +
                         " (" + columnsSql + ")");
  }
  return statements;
}

// Matches every row, which makes it the neutral start for joining conditions with &&.
Predicate::Predicate() : node_(makeNode(Node::Kind::all)) {}

Predicate Predicate::none() { return Predicate(makeNode(Node::Kind::none)); }

Predicate Predicate::equal(const QString& key, const Value& value) {
  auto node = makeNode(Node::Kind::equal);
  node->key = key;
  node->value = value;
  return Predicate(node);
}

Predicate Predicate::notEqual(const QString& key, const Value& value) {
  auto node = makeNode(Node::Kind::notEqual);
  node->key = key;
  node->value = value;
  return Predicate(node);
}

Predicate Predicate::isNull(const QString& key) { return equal(key, Value()); }
Predicate Predicate::isNotNull(const QString& key) { return notEqual(key, Value()); }

Predicate Predicate::in(const QString& key, const std::vector<QString>& values) {
  auto node = makeNode(Node::Kind::in);
  node->key = key;
  node->list = values;
  return Predicate(node);
}

Predicate Predicate::in(const QString& key, const QStringList& values) {
  return in(key, std::vector<QString>(values.begin(), values.end()));
}

Predicate Predicate::contains(const QString& key, const QString& text) {
  auto node = makeNode(Node::Kind::contains);
  node->key = key;
  node->value = text;
  return Predicate(node);
}

// The keys in where belong to the given table, while key belongs to the table that is finally
// rendered.
Predicate Predicate::inSubquery(const QString& key, const TableSchema& table, const QString& selectKey,
                                const Predicate& where) {
  auto node = makeNode(Node::Kind::subquery);
  node->key = key;
  node->table = &table;
  node->selectKey = selectKey;
  node->left = where.node_;
  return Predicate(node);
}

Predicate Predicate::inGroupsMatchingAll(const QString& key, const TableSchema& table, const QString& selectKey,
                                         const QString& matchKey, const std::vector<QString>& values) {
  auto node = makeNode(Node::Kind::groupsAll);
  node->key = key;
  node->table = &table;
  node->selectKey = selectKey;
  node->matchKey = matchKey;
  node->list = values;
  return Predicate(node);
}

Predicate Predicate::operator&&(const Predicate& other) const {
  // A side that matches everything is dropped, so conditions added to an empty Predicate leave no
  // "1 AND" in the SQL.
  if (node_->kind == Node::Kind::all) return other;
  if (other.node_->kind == Node::Kind::all) return *this;
  auto node = makeNode(Node::Kind::conjunction);
  node->left = node_;
  node->right = other.node_;
  return Predicate(node);
}

Predicate Predicate::operator||(const Predicate& other) const {
  auto node = makeNode(Node::Kind::disjunction);
  node->left = node_;
  node->right = other.node_;
  return Predicate(node);
}

Predicate Predicate::operator!() const {
  auto node = makeNode(Node::Kind::negation);
  node->left = node_;
  return Predicate(node);
}

// Appends to sql and values without clearing them; renderSelect relies on this to continue its own
// statement.
bool Predicate::render(const TableSchema& table, std::string& sql, std::vector<Value>& values, QString* error) const {
  return renderNode(*node_, table, sql, values, error);
}

// The columns text goes in unchecked and unquoted, so the caller must supply valid SQL. Values end
// up in placeholder order: condition, limit, offset.
std::optional<SelectSql> renderSelect(const TableSchema& table, const std::string& columns, const Predicate& where,
                                      const std::vector<SortDescriptor>& sort, std::optional<qint64> limit,
                                      std::optional<qint64> offset, QString* error) {
  SelectSql out;
  out.sql = "SELECT " + columns + " FROM " + quoteIdentifier(table.name) + " WHERE ";
  if (!where.render(table, out.sql, out.values, error)) return std::nullopt;
  out.sql += " ORDER BY ";
  for (const auto& descriptor : sort) {
    if (!checkKey(table, descriptor.key, error)) return std::nullopt;
    // The trailing comma is fine because rowid always follows, even when sort is empty.
    out.sql += columnTextSql(table, descriptor.key) + (descriptor.ascending ? " ASC, " : " DESC, ");
  }
  // Rows with equal sort keys keep their natural order.
  out.sql += "rowid ASC";
  // SQLite accepts OFFSET only after LIMIT, and a negative limit means no limit: an offset of 20
  // alone binds -1 and 20.
  if (limit || offset) {
    out.sql += " LIMIT ?";
    out.values.emplace_back(limit.value_or(-1));
    if (offset) {
      out.sql += " OFFSET ?";
      out.values.emplace_back(*offset);
    }
  }
  return out;
}

}  // namespace brimwald::db
