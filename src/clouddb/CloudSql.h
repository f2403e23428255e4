#pragma once
// A minimal SQLCipher connection for the embedded cloud backend: opened with a raw key,
// refused when the library is not SQLCipher or the key does not open the file.

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

struct sqlite3;
struct sqlite3_stmt;

namespace brimwald::clouddb {

class SqlStatement {
 public:
  SqlStatement(sqlite3* db, const char* sql);
  ~SqlStatement();
  SqlStatement(const SqlStatement&) = delete;
  SqlStatement& operator=(const SqlStatement&) = delete;

  bool valid() const { return stmt_ != nullptr; }
  SqlStatement& bind(int index, qint64 value);
  SqlStatement& bind(int index, const QString& value);
  SqlStatement& bind(int index, const QByteArray& value);
  SqlStatement& bindNull(int index);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  // Steps to the end; true when it ended with SQLITE_DONE. Resets the statement.
  bool run();
  void reset();

  qint64 int64(int column) const;
  QString text(int column) const;
  QByteArray blob(int column) const;
  bool isNull(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// The page cache of each connection of the embedded backend, in KiB. The backend reads and
// writes each record about once per call (a page of changes, a batch of modifications), so
// pages kept between calls are seldom used again; up to four connections stay open, and in
// the application the backend shares the process with the store's caches.
inline constexpr int kSqlConnectionCacheKiB = 1024;

class SqlConnection {
 public:
  // Opens (or, with create, makes) the file with a 32-byte raw key given as 64 hex digits;
  // its page cache holds at most kSqlConnectionCacheKiB.
  static std::unique_ptr<SqlConnection> open(const QString& path, const QByteArray& keyHex, bool create,
                                             QString* error);
  ~SqlConnection();
  SqlConnection(const SqlConnection&) = delete;
  SqlConnection& operator=(const SqlConnection&) = delete;

  sqlite3* handle() const { return db_; }
  bool exec(const char* sql);
  std::optional<qint64> queryInt(const char* sql);
  QString lastError() const;
  int lastErrorCode() const;
  // BEGIN IMMEDIATE, waiting on other writers up to the busy timeout.
  bool beginImmediate() { return exec("BEGIN IMMEDIATE"); }
  bool begin() { return exec("BEGIN"); }
  bool commit() { return exec("COMMIT"); }
  void rollback();

 private:
  explicit SqlConnection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace brimwald::clouddb
