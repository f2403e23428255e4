#pragma once
// A small embedded object database over SQLCipher: encrypted connections, statements
// with bound values only, nestable write transactions, and reports of what each commit
// changed. The note store's object mapping (ObjectStore.h) and queries (Query.h) sit on it.
//
// Connections run with triggers off: the store keeps its derived tables (the note search
// index) itself when a write transaction commits, in that transaction.
//
// A Connection belongs to one thread at a time. Several connections (in this process or
// another) may have one file open; their write transactions wait for each other (the busy
// timeout) instead of failing, unless a begin is asked to give way to a long write of this
// process (LongWrite).
//
// A statement that writes Note rows outside a write transaction runs in one of its own, so
// that the row and its search index entry are committed together.
//
// The write-ahead log is folded back into the file (checkpointed) by a BackgroundCheckpointer
// of the file when the process has one, else by the committing connection once the log holds
// 1000 pages (SQLite's own rule).

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace brimwald::db {

// One bound or stored value. Booleans are stored as the integers 0 and 1.
class Value {
 public:
  using Storage = std::variant<std::monostate, qint64, double, QString, QByteArray>;
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(qint64(b ? 1 : 0)) {}
  Value(int i) : v_(qint64(i)) {}
  Value(qint64 i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(const QString& s) : v_(s) {}
  Value(const char* s) : v_(QString::fromUtf8(s)) {}
  Value(const QByteArray& b) : v_(b) {}
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }
  bool isNull() const { return std::holds_alternative<std::monostate>(v_); }
  const Storage& storage() const { return v_; }
  bool operator==(const Value&) const = default;

 private:
  Storage v_;
};

class Connection;

// What a statement writes, as SQLite tells it while preparing the statement.
struct StatementWrites {
  bool note = false;            // inserts, updates or deletes Note rows
  bool noteSearchText = false;  // ... and may change what the note search index is made of
  bool noteBeyondCloudMetadata = false;  // ... and may change more of a row than its cloud metadata
};

// A prepared statement, borrowed from its connection's cache and handed back (reset, bindings
// cleared) when it goes away. Must not outlive its connection.
class Statement {
 public:
  enum class Step { row, done, error };

  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  bool valid() const { return stmt_ != nullptr; }
  sqlite3_stmt* handle() const { return stmt_; }
  // 1-based, as SQLite counts.
  bool bind(int index, const Value& value);
  bool bindAll(const std::vector<Value>& values, int firstIndex = 1);
  Step step();
  // Steps to the end; true when no error occurred.
  bool run();
  void reset();

  int columnCount() const;
  bool isNull(int column) const;
  qint64 int64(int column) const;
  double real(int column) const;
  QString text(int column) const;
  QByteArray blob(int column) const;
  std::optional<QString> optionalText(int column) const;
  std::optional<QByteArray> optionalBlob(int column) const;

 private:
  friend class Connection;
  Statement(Connection* connection, sqlite3_stmt* stmt, std::string sql, StatementWrites writes);
  void release();
  Connection* connection_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;
  StatementWrites writes_;
};

// One row that a committed transaction inserted, updated or deleted.
struct RowChange {
  enum class Operation { insert, update, remove };
  QString table;
  qint64 rowId = 0;
  Operation operation = Operation::insert;
  // An update made by a statement that sets none of the columns the note search index is
  // made of (the text of a Note row): the index keeps the row's words and records only that
  // the row changed.
  bool searchTextKept = false;
  // An update made by a statement that sets a Note row's cloudMetadata column and nothing else
  // (the sync recording an upload): what the note lists show, sort and filter by stayed.
  bool cloudMetadataOnly = false;
  bool operator==(const RowChange&) const = default;
};

// What one commit changed, reported after the commit (never for a rolled-back transaction).
struct CommitReport {
  QString path;                   // the database file
  const Connection* origin = nullptr;
  std::vector<RowChange> changes;  // in the order in which they happened
  // The note search index's clock after this commit, when the commit wrote Note rows and the
  // file has the index (each such commit moves the clock on by one); 0 otherwise.
  qint64 noteRevision = 0;
};
using CommitListener = std::function<void(const CommitReport&)>;

// What the page caches of all connections of the process may hold together. Each connection
// also has a cap of its own (OpenOptions::cacheSizeKiB); once the process's SQLite memory
// reaches this, the caches reuse their pages instead of growing, however many connections
// (the application's, each background task's, the search worker's) are open: room for the
// search worker's and the application's caches and two more full ones. Files are never
// mapped into memory.
inline constexpr qint64 kProcessCacheBudgetBytes = 96ll * 1024 * 1024;

// The most a connection's page cache may grow to for one large write (growCacheForWrite).
inline constexpr qint64 kLargeWriteCacheKiB = 48 * 1024;

// How the store's updates begin (see Connection::write).
inline constexpr const char* kUpdateOrFail = "UPDATE OR FAIL ";

// The size to which a connection cuts the write-ahead log back once it was folded in whole.
inline constexpr qint64 kLogSizeLimitBytes = 4ll * 1024 * 1024;

struct OpenOptions {
  bool create = false;                // make the file when it is missing (else: missing)
  std::optional<QByteArray> rawKey;   // 32-byte key; absent opens an unencrypted file
  int pageSize = 4096;
  // Per connection. Every store instance (the application's, each background task's) has
  // its own: a small cache keeps the process's memory flat however large the store grows;
  // the note search's worker asks for a larger one (FetchedNotesController).
  int cacheSizeKiB = 16 * 1024;
  int busyTimeoutMs = 5 * 60 * 1000;  // writers queue up behind each other
  bool fullSync = true;               // synchronous FULL (else NORMAL)
  // Opens for reading only (a disk that is full, a folder that cannot be written): nothing is
  // made or changed. Where the log's index cannot be made beside the file and there is no
  // log to read, the file is read as one that nothing changes while it is open.
  bool readOnly = false;
};

enum class OpenError {
  none,
  missing,       // no such file and create not asked for
  noCipher,      // the SQLite library does not encrypt: refuse to work
  plainFile,     // an unencrypted file where an encrypted one was expected
  notADatabase,  // wrong key, or not a database at all
  failed,        // any other failure (permissions, I/O, pragmas)
};

struct OpenOutcome {
  std::unique_ptr<Connection> connection;  // set exactly when error is none
  OpenError error = OpenError::failed;
  QString message;                         // never contains key material
};

class Connection {
 public:
  static OpenOutcome open(const QString& path, const OpenOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const QString& path() const { return path_; }
  // The file's path with every link resolved (the same for every connection to the file).
  const QString& canonicalFilePath() const { return canonicalPath_; }
  // Opened for reading only (OpenOptions::readOnly, or a file the system lets no one write).
  bool isReadOnly() const;
  // Goes on with the database handle of `fresh` (an open of the same file, made for writing
  // once that is possible again), so that every holder of this connection reads and writes
  // through it from now on. Only between statements and outside transactions; false (nothing
  // changed) otherwise.
  bool adopt(std::unique_ptr<Connection> fresh);
  bool encrypted() const { return encrypted_; }
  sqlite3* handle() const { return db_; }

  // Runs statements without parameters; the SQL must never hold outside text.
  bool exec(std::string_view sql);
  // A SELECT that the store-read seam fails (foundation/Seams.h) is refused here, as an
  // invalid statement, on every connection of the process, as a read that meets an I/O error
  // would be.
  Statement prepare(std::string_view sql);
  QString lastError() const;
  int lastErrorCode() const;
  qint64 changes() const;
  qint64 lastInsertRowId() const;

  // Nesting depth of open write transactions (0: none).
  int transactionDepth() const { return depth_; }
  // Starts a write transaction (BEGIN IMMEDIATE, waiting for other writers), or a savepoint
  // inside the one already open on this connection. Prefer WriteTransaction or write().
  // With yieldAfterMs, a transaction (not a savepoint) waits for the write lock no longer than
  // that while another connection of this process has a long write open on the file
  // (LongWrite), and fails instead (yieldedToLongWrite() tells it).
  bool begin(std::optional<int> yieldAfterMs = std::nullopt);
  // Whether the last begin failed because it gave way to a long write.
  bool yieldedToLongWrite() const { return yielded_; }
  // Commits the innermost level; the outermost COMMIT reports the changes to the listeners.
  // A failing COMMIT rolls the whole transaction back and answers false.
  bool commit();
  // Rolls the innermost level back, with every change made in it.
  void rollback();
  // Runs body in a write transaction (or savepoint); commits when it returns true, else rolls
  // back. True when committed.
  //
  // A statement that fails fails its whole write, which is rolled back: no statement needs to
  // be undone on its own. Updates are therefore written UPDATE OR FAIL (kUpdateOrFail). Under
  // the default conflict handling SQLite keeps a statement journal for each UPDATE in a
  // transaction, and SQLCipher encrypts every page that goes into it: two to five pages for
  // each row changed, most of the cost of writing a row whose pages are cached.
  bool write(const std::function<bool()>& body);

  // Folds the whole write-ahead log into the file and empties it, without waiting: as far as
  // no other connection writes or reads an older state at this moment. True when done whole.
  bool checkpointAndTruncate();

  // Changes whenever another connection commits to the file.
  qint64 dataVersion();
  // True once since the last call when another connection committed meanwhile.
  bool takeExternalChange();

  std::optional<int> userVersion();
  bool setUserVersion(int version);

  // The page cache's cap for one large write: what the write touches (kib), at least the
  // connection's own cap (OpenOptions::cacheSizeKiB) and at most kLargeWriteCacheKiB, so that
  // the pages it reads and dirties stay cached until its commit instead of being spilled to
  // the log and read back. resetCacheSize goes back to the connection's own cap (and gives
  // back the pages above it) once the write is over. False when the pragma failed.
  bool growCacheForWrite(qint64 kib);
  bool resetCacheSize();

  // Listeners of this connection's commits; called on the committing thread after COMMIT.
  int addCommitListener(CommitListener listener);
  void removeCommitListener(int token);
  // Listeners of every commit that any connection of this process makes to the file at path.
  // Called on the committing thread: marshal to your own thread as needed.
  static int addFileCommitListener(const QString& path, CommitListener listener);
  static void removeFileCommitListener(int token);

 private:
  friend class Statement;
  Connection(sqlite3* db, QString path, bool encrypted);
  void giveBack(std::string sql, sqlite3_stmt* stmt, StatementWrites writes);
  void recordChange(int op, const char* dbName, const char* table, long long rowId);
  bool hasUnkeptChanges() const { return depth_ == 0 && !unkept_.empty(); }
  void keepUnkeptChanges();
  void deliver(CommitReport report);
  // Prepares one statement, learning what it writes; tail (when given) gets the SQL after it.
  sqlite3_stmt* prepareStatement(const char* sql, int bytes, StatementWrites& writes, const char** tail);
  // Steps a statement; one that writes Note rows outside a write transaction runs in one.
  int stepStatement(sqlite3_stmt* stmt, const StatementWrites& writes);
  static void updateHook(void* self, int op, const char* dbName, const char* table, long long rowId);
  static int authorize(void* self, int action, const char* first, const char* second, const char* dbName,
                       const char* trigger);
  static int walCommitted(void* self, sqlite3* db, const char* dbName, int frames);
  // The busy handler of a begin that gives way to long writes (SQLite's own waits otherwise).
  static int busyYielding(void* self, int count);

  sqlite3* db_ = nullptr;
  QString path_;
  QString canonicalPath_;
  qint64 pageSize_ = 4096;
  int busyTimeoutMs_ = 0;
  int cacheSizeKiB_ = 0;       // OpenOptions::cacheSizeKiB
  int grownCacheSizeKiB_ = 0;  // the cap set by growCacheForWrite, 0 when it is the own one
  bool encrypted_ = false;
  int depth_ = 0;
  std::optional<int> yieldAfterMs_;  // while a begin that gives way to long writes waits
  bool yielded_ = false;
  StatementWrites* preparing_ = nullptr;  // what the statement being prepared writes
  bool keepingSearchText_ = false;        // a statement that keeps the search text is running
  bool settingCloudMetadataOnly_ = false;  // a statement that sets only the cloud metadata is running
  // changes() and lastInsertRowId() of the last statement that ran in a transaction of its own
  // (the upkeep of the index in its commit ran statements after it).
  std::optional<std::pair<qint64, qint64>> ownTransactionResult_;
  std::optional<std::pair<int, QString>> ownTransactionError_;  // its error, when it failed
  std::vector<size_t> savepointMarks_;
  std::vector<RowChange> pending_;
  // Note rows written outside a transaction past this class (straight on handle()), index not
  // yet kept
  std::vector<RowChange> unkept_;
  std::unordered_multimap<std::string, std::pair<sqlite3_stmt*, StatementWrites>> idle_;
  std::vector<std::pair<int, CommitListener>> listeners_;
  int nextListener_ = 1;
  std::optional<qint64> seenDataVersion_;
};

// A write transaction scoped to a block: rolls back unless committed.
class WriteTransaction {
 public:
  explicit WriteTransaction(Connection& connection);
  ~WriteTransaction();
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  bool ok() const { return open_; }
  bool commit();
  void rollback();

 private:
  Connection& connection_;
  bool open_ = false;
};

// Marks the write transactions of a connection as long ones (an import of many notes) while
// it lives: a begin with yieldAfterMs on another connection of this process to the same file
// stops waiting for the write lock after that time instead of waiting for the long write's end.
class LongWrite {
 public:
  explicit LongWrite(const Connection& connection);
  ~LongWrite();
  LongWrite(const LongWrite&) = delete;
  LongWrite& operator=(const LongWrite&) = delete;

  // Whether a connection of this process other than `except` has a long write on the file.
  static bool runsOn(const QString& canonicalPath, const Connection* except);
  // Blocks until no connection of this process has a long write.
  static void waitUntilNone();

 private:
  const Connection* connection_;
  QString canonicalPath_;
};

// Folds the write-ahead log of one database file back into the file on a thread of its own, so
// that the connections writing to the file never spend their commits on it. While one exists,
// every connection of this process to the file leaves the log to it: a commit wakes it once
// the log holds wakeBytes, and checkpoints itself only once the log holds writerBytes (readers
// that keep the log from being folded in must not let it grow without bound). Passive: it never
// waits for readers or writers. Its connection (opener, called on its thread) is opened at the
// first wake. Destroying it stops and joins the thread; destroy it before the file's last
// connection of the process closes, so that that close folds in what is left, as always.
class BackgroundCheckpointer {
 public:
  using Opener = std::function<std::unique_ptr<Connection>()>;
  struct Thresholds {
    qint64 wakeBytes = 1000ll * 4096;         // SQLite's own checkpoint size
    qint64 writerBytes = 64ll * 1024 * 1024;  // the writer folds it in past this
  };
  BackgroundCheckpointer(const QString& path, Opener opener);
  BackgroundCheckpointer(const QString& path, Opener opener, Thresholds thresholds);
  ~BackgroundCheckpointer();
  BackgroundCheckpointer(const BackgroundCheckpointer&) = delete;
  BackgroundCheckpointer& operator=(const BackgroundCheckpointer&) = delete;

  // Blocks until every wake so far has been served; answers the checkpoints run since start.
  qint64 waitUntilIdle();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Encodes a list of strings as one blob for the table-valued function bw_list(blob), so that
// "x IN (SELECT value FROM bw_list(?))" takes a list of any length as one bound parameter.
QByteArray encodeList(const std::vector<QString>& values);
// The same for integers (row handles) and the table-valued function bw_rowids(blob).
QByteArray encodeRowIds(const std::vector<qint64>& values);

// Whether the bytes begin with the header of an unencrypted SQLite file.
bool hasPlainSqliteHeader(const QString& path);

}  // namespace brimwald::db
