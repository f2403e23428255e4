/*
 * Wraps the SQLite handles of an encrypted database in two owning classes, a connection and the
 * statements prepared on it. Opening follows a strict order: key, library check, page size, first
 * read, then journal and cache settings, and a connection is returned only when each step
 * succeeded. A statement that failed to prepare keeps a null handle, which binding, stepping and
 * resetting tolerate; the column readers need a current row from step().
 */
#include "clouddb/CloudSql.h"

#include <sqlcipher/sqlite3.h>

#include <string>

namespace brimwald::clouddb {

namespace {
constexpr int kBusyTimeoutMs = 120000;
}

SqlStatement::SqlStatement(sqlite3* db, const char* sql) {
  // A failure shows later: valid() is false and step() answers SQLITE_MISUSE, so run() returns
  // false.
  if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

SqlStatement::~SqlStatement() { sqlite3_finalize(stmt_); }

// Parameter indexes start at 1, while the column indexes of the readers below start at 0.
SqlStatement& SqlStatement::bind(int index, qint64 value) {
  if (stmt_) sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

SqlStatement& SqlStatement::bind(int index, const QString& value) {
  if (stmt_) {
    const QByteArray utf8 = value.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because utf8 is gone at the
    // end of this block.
    sqlite3_bind_text(stmt_, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
  }
  return *this;
}

SqlStatement& SqlStatement::bind(int index, const QByteArray& value) {
  if (stmt_) sqlite3_bind_blob(stmt_, index, value.constData(), int(value.size()), SQLITE_TRANSIENT);
  return *this;
}

SqlStatement& SqlStatement::bindNull(int index) {
  if (stmt_) sqlite3_bind_null(stmt_, index);
  return *this;
}

int SqlStatement::step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_MISUSE; }

bool SqlStatement::run() {
  int rc;
  while ((rc = step()) == SQLITE_ROW) {
  }
  // Clears the bindings too, so each parameter must be bound again before the next run. The result
  // was taken before, in rc.
  reset();
  return rc == SQLITE_DONE;
}

void SqlStatement::reset() {
  if (stmt_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

qint64 SqlStatement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

QString SqlStatement::text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The length is asked after the text, so it counts the bytes of the UTF-8 form just produced.
  return p ? QString::fromUtf8(p, sqlite3_column_bytes(stmt_, column)) : QString();
}

QByteArray SqlStatement::blob(int column) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both come back
  // empty; isNull() tells them apart.
  return p ? QByteArray(p, sqlite3_column_bytes(stmt_, column)) : QByteArray();
}

// Ask this before text() or blob(): SQLite leaves the column type undefined once a read has
// converted the value.
bool SqlStatement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::unique_ptr<SqlConnection> SqlConnection::open(const QString& path, const QByteArray& keyHex, bool create,
                                                   QString* error) {
  // db is passed only while no SqlConnection owns it. Later failures pass nullptr and leave the
  // closing to conn, as a second close would hit a freed handle.
  auto fail = [&](const QString& why, sqlite3* db) -> std::unique_ptr<SqlConnection> {
    if (error) *error = why;
    if (db) sqlite3_close_v2(db);
    return nullptr;
  };
  if (keyHex.size() != 64) return fail(QStringLiteral("The database key is malformed."), nullptr);

  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, so two threads must not
  // use it or its statements at once.
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
  // A failed open usually still yields a handle, which holds the message and has to be closed.
  if (sqlite3_open_v2(path.toUtf8().constData(), &db, flags, nullptr) != SQLITE_OK)
    return fail(QStringLiteral("Cannot open the cloud database: %1").arg(db ? sqlite3_errmsg(db) : "out of memory"), db);

  auto conn = std::unique_ptr<SqlConnection>(new SqlConnection(db));
  // The raw key skips the key derivation; the statement is built only here and never logged.
  QByteArray keySql = "PRAGMA key = \"x'" + keyHex + "'\";";
  const bool keyed = conn->exec(keySql.constData());
  keySql.fill('\0');
  if (!keyed) return fail(QStringLiteral("The cloud database refused its key."), nullptr);

  // A plain SQLite library would ignore the key and write the file in the clear.
  {
    SqlStatement version(db, "PRAGMA cipher_version");
    if (!version.valid() || version.step() != SQLITE_ROW || version.text(0).isEmpty())
      return fail(QStringLiteral("The SQLite library in use does not encrypt (no cipher_version)."), nullptr);
  }
  // Has to follow the key and come before the first read, which already needs the page size to
  // decrypt.
  if (!conn->exec("PRAGMA cipher_page_size = 4096"))
    return fail(QStringLiteral("Cannot set the cipher page size: %1").arg(conn->lastError()), nullptr);
  // The first read waits for a lock another connection holds for a moment (a checkpoint, a
  // commit) like every later one, instead of taking it for a key that does not open the file.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // Setting a key does not test it. The first page read does, so a wrong key shows here.
  if (!conn->queryInt("SELECT count(*) FROM sqlite_master"))
    return fail(QStringLiteral("The cloud database cannot be opened with its key: %1").arg(conn->lastError()), nullptr);

  {
    SqlStatement wal(db, "PRAGMA journal_mode = WAL");
    if (!wal.valid() || wal.step() != SQLITE_ROW || wal.text(0).compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0)
      return fail(QStringLiteral("Cannot switch the cloud database to write-ahead logging."), nullptr);
  }
  // A negative cache_size counts KiB instead of pages: -1024 means 1 MiB.
  const std::string cacheSize = "PRAGMA cache_size = -" + std::to_string(kSqlConnectionCacheKiB);
  // A log folded in whole starts again from its beginning, cut back to 4 MB: it never keeps
  // the size of its largest transaction.
  if (!conn->exec("PRAGMA synchronous = FULL") || !conn->exec("PRAGMA temp_store = MEMORY") ||
      !conn->exec(cacheSize.c_str()) || !conn->exec("PRAGMA journal_size_limit = 4194304"))
    return fail(QStringLiteral("Cannot configure the cloud database: %1").arg(conn->lastError()), nullptr);
  return conn;
}

SqlConnection::~SqlConnection() {
  if (db_) sqlite3_close_v2(db_);
}

bool SqlConnection::exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

std::optional<qint64> SqlConnection::queryInt(const char* sql) {
  SqlStatement s(db_, sql);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return s.int64(0);
}

QString SqlConnection::lastError() const { return QString::fromUtf8(sqlite3_errmsg(db_)); }

int SqlConnection::lastErrorCode() const { return sqlite3_errcode(db_); }

void SqlConnection::rollback() {
  // SQLite ends the transaction by itself after some errors. A ROLLBACK would then fail and
  // replace the error that lastError() reports.
  if (!sqlite3_get_autocommit(db_)) exec("ROLLBACK");
}

}  // namespace brimwald::clouddb
