#include "store/Database.h"
#include "foundation/Seams.h"
#include "store/NoteSearchIndex.h"
#include "store/PackedText.h"

#include <sqlcipher/sqlite3.h>

#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QMutex>
#include <QMutexLocker>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <mutex>
#include <strings.h>
#include <unistd.h>

namespace brimwald::db {

namespace {

constexpr char kPlainHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

QString errorText(sqlite3* db) { return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("out of memory"); }

// The name of a table whose rows a transaction changed, as its report gives it. Made once per
// table and thread and shared by every row change that names it: a transaction that writes a
// hundred thousand rows holds one string per table, not one per row.
QString reportedTableName(const char* table) {
  thread_local std::vector<QString> names;  // a store has a few dozen tables
  const QLatin1String wanted(table);
  for (const QString& name : names) {
    if (name == wanted) return name;
  }
  return names.emplace_back(QString::fromUtf8(table));
}

// ---- bw_contains(haystack, needle): case-insensitive over all of Unicode (simple case
// folding), sensitive to diacritics, with no wildcard characters at all. The haystack may be a
// packed text (PackedText.h).

void destroyFoldedNeedle(void* p) { delete static_cast<QString*>(p); }

void containsFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  auto* needle = static_cast<QString*>(sqlite3_get_auxdata(ctx, 1));
  if (!needle) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
    needle = new QString(QString::fromUtf8(text, sqlite3_value_bytes(argv[1])).toCaseFolded());
    sqlite3_set_auxdata(ctx, 1, needle, destroyFoldedNeedle);
    needle = static_cast<QString*>(sqlite3_get_auxdata(ctx, 1));
    if (!needle) {
      sqlite3_result_error_nomem(ctx);
      return;
    }
  }
  if (needle->isEmpty()) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  thread_local std::string unpacked;
  const std::string_view hay = unpackedUtf8(argv[0], unpacked);
  const QString haystack = QString::fromUtf8(hay.data(), qsizetype(hay.size()));
  sqlite3_result_int(ctx, haystack.contains(*needle, Qt::CaseInsensitive) ? 1 : 0);
}

// ---- bw_list(blob): a table-valued function yielding the strings of an encoded list.
// Encoding: for each string, its UTF-8 length as 4 bytes little-endian, then the bytes.
// bw_rowids(blob): the same for integers, each 8 bytes little-endian.

struct ListTable {
  sqlite3_vtab base;
  bool integers = false;
};

struct ListCursor {
  sqlite3_vtab_cursor base;
  bool integers = false;
  QByteArray data;
  std::vector<std::pair<int, int>> items;  // offset, length
  size_t index = 0;
};

int listConnect(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** out, char**) {
  const bool integers = aux != nullptr;
  const int rc = sqlite3_declare_vtab(db, integers ? "CREATE TABLE x(value INTEGER, list HIDDEN)"
                                                   : "CREATE TABLE x(value TEXT, list HIDDEN)");
  if (rc != SQLITE_OK) return rc;
  auto* vtab = static_cast<ListTable*>(sqlite3_malloc(sizeof(ListTable)));
  if (!vtab) return SQLITE_NOMEM;
  new (vtab) ListTable{};
  vtab->integers = integers;
  *out = &vtab->base;
  return SQLITE_OK;
}

int listDisconnect(sqlite3_vtab* vtab) {
  sqlite3_free(vtab);
  return SQLITE_OK;
}

int listBestIndex(sqlite3_vtab*, sqlite3_index_info* info) {
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (c.iColumn == 1 && c.op == SQLITE_INDEX_CONSTRAINT_EQ && c.usable) {
      info->aConstraintUsage[i].argvIndex = 1;
      info->aConstraintUsage[i].omit = 1;
      info->idxNum = 1;
      info->estimatedCost = 10;
      info->estimatedRows = 100;
      return SQLITE_OK;
    }
  }
  info->idxNum = 0;  // no list given: no rows
  info->estimatedCost = 1e12;
  return SQLITE_OK;
}

int listOpen(sqlite3_vtab* vtab, sqlite3_vtab_cursor** out) {
  auto* cursor = new (std::nothrow) ListCursor();
  if (!cursor) return SQLITE_NOMEM;
  std::memset(&cursor->base, 0, sizeof(cursor->base));
  cursor->integers = reinterpret_cast<ListTable*>(vtab)->integers;
  *out = &cursor->base;
  return SQLITE_OK;
}

int listClose(sqlite3_vtab_cursor* cur) {
  delete reinterpret_cast<ListCursor*>(cur);
  return SQLITE_OK;
}

int listFilter(sqlite3_vtab_cursor* cur, int idxNum, const char*, int argc, sqlite3_value** argv) {
  auto* cursor = reinterpret_cast<ListCursor*>(cur);
  cursor->items.clear();
  cursor->index = 0;
  cursor->data.clear();
  if (idxNum != 1 || argc < 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) return SQLITE_OK;
  const int size = sqlite3_value_bytes(argv[0]);
  const auto* bytes = static_cast<const char*>(sqlite3_value_blob(argv[0]));
  cursor->data = QByteArray(bytes, size);
  if (cursor->integers) {
    if (size % 8 != 0) {
      cur->pVtab->zErrMsg = sqlite3_mprintf("malformed list");
      return SQLITE_ERROR;
    }
    cursor->items.reserve(size_t(size / 8));
    for (int offset = 0; offset < size; offset += 8) cursor->items.emplace_back(offset, 8);
    return SQLITE_OK;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(cursor->data.constData());
  int offset = 0;
  while (offset + 4 <= size) {
    const std::uint32_t length = std::uint32_t(p[offset]) | (std::uint32_t(p[offset + 1]) << 8) |
                                 (std::uint32_t(p[offset + 2]) << 16) | (std::uint32_t(p[offset + 3]) << 24);
    offset += 4;
    if (length > std::uint32_t(size - offset)) {
      cur->pVtab->zErrMsg = sqlite3_mprintf("malformed list");
      return SQLITE_ERROR;
    }
    cursor->items.emplace_back(offset, int(length));
    offset += int(length);
  }
  if (offset != size) {
    cur->pVtab->zErrMsg = sqlite3_mprintf("malformed list");
    return SQLITE_ERROR;
  }
  return SQLITE_OK;
}

int listNext(sqlite3_vtab_cursor* cur) {
  ++reinterpret_cast<ListCursor*>(cur)->index;
  return SQLITE_OK;
}

int listEof(sqlite3_vtab_cursor* cur) {
  auto* cursor = reinterpret_cast<ListCursor*>(cur);
  return cursor->index >= cursor->items.size() ? 1 : 0;
}

int listColumn(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int column) {
  auto* cursor = reinterpret_cast<ListCursor*>(cur);
  if (column != 0) {
    sqlite3_result_null(ctx);
    return SQLITE_OK;
  }
  const auto& [offset, length] = cursor->items[cursor->index];
  if (cursor->integers) {
    std::int64_t value;
    std::memcpy(&value, cursor->data.constData() + offset, 8);
    sqlite3_result_int64(ctx, value);
    return SQLITE_OK;
  }
  sqlite3_result_text(ctx, cursor->data.constData() + offset, length, SQLITE_TRANSIENT);
  return SQLITE_OK;
}

int listRowid(sqlite3_vtab_cursor* cur, sqlite3_int64* rowId) {
  *rowId = sqlite3_int64(reinterpret_cast<ListCursor*>(cur)->index);
  return SQLITE_OK;
}

const sqlite3_module kListModule = {
    0,               // iVersion
    nullptr,         // xCreate: eponymous only
    listConnect,     // xConnect
    listBestIndex,   // xBestIndex
    listDisconnect,  // xDisconnect
    nullptr,         // xDestroy
    listOpen,        // xOpen
    listClose,       // xClose
    listFilter,      // xFilter
    listNext,        // xNext
    listEof,         // xEof
    listColumn,      // xColumn
    listRowid,       // xRowid
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// ---- process-wide listeners of commits, per file

struct FileListener {
  QString path;
  CommitListener listener;
};

// The tables below are never destroyed: a connection or checkpointer of a static object (the
// shared store) may go during the process's exit, after their destructors would have run.
QMutex& registryMutex() {
  static QMutex* const mutex = new QMutex;
  return *mutex;
}
std::map<int, FileListener>& fileListeners() {
  static auto* const listeners = new std::map<int, FileListener>;
  return *listeners;
}
int& nextFileListenerToken() {
  static int token = 1;
  return token;
}

QString canonicalPath(const QString& path) {
  const QString canonical = QFileInfo(path).canonicalFilePath();
  return canonical.isEmpty() ? QFileInfo(path).absoluteFilePath() : canonical;
}

// ---- background checkpointers, per file (the first one of a file is woken)

std::mutex& checkpointerMutex() {
  static auto* const mutex = new std::mutex;
  return *mutex;
}
std::map<QString, std::vector<BackgroundCheckpointer::State*>>& checkpointers() {
  static auto* const registered = new std::map<QString, std::vector<BackgroundCheckpointer::State*>>;
  return *registered;
}

// ---- long writes, per file

struct LongWrites {
  std::mutex mutex;
  std::condition_variable ended;
  std::multimap<QString, const Connection*> running;
};
LongWrites& longWrites() {
  static auto* const writes = new LongWrites;
  return *writes;
}

// The log size at which a file without a background checkpointer is checkpointed by the
// connection that commits (SQLite's own default).
constexpr int kWriterCheckpointFrames = 1000;

bool createPrivateFile(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST;
  ::close(fd);
  return true;
}

// ---- reading a file whose log cannot be indexed beside it

// How a connection opened for reading only reads its file. A folder that cannot be written
// (a read-only mount, an immutable folder) may still hold the log of a writer that ended
// without closing the file (a crash): its newest commits are in the log, and SQLite reads a
// log only through an index that it keeps in the shared-memory file beside the database,
// which it must be able to write.
//
// The index that the writer left there is not read as it is (SQLite's readonly_shm): the
// process shares one index file among its connections, so the connection that writes once the
// folder can be written would share the read-only one and fail.
enum class ReadMode {
  shared,         // as every connection does: the index in the file beside it, made or updated
  indexInMemory,  // the log read into this connection's own memory: needs nothing beside the
                  // file, takes no locks (nothing can write a folder that this process cannot)
  unchanging,     // no log to read: the file alone, as one that nothing changes while open
};

QByteArray openName(const QString& path, ReadMode mode) {
  const QByteArray native = QFile::encodeName(path);
  if (mode == ReadMode::shared) return native;
  const QByteArray name = "file:" + QUrl::toPercentEncoding(QString::fromLocal8Bit(native), "/");
  return name + (mode == ReadMode::indexInMemory ? "?vfs=unix-none" : "?immutable=1");
}

// The handles that read their log in their own memory. Such a handle locks nothing, and
// closing its file would end every lock that the process's other connections hold on the same
// file (POSIX locks belong to the process, not to the descriptor), so that another process
// could take the file for its own while they write. It is kept open instead, its memory given
// back, until the process ends: one per store that could not be written at some time.
std::mutex& lockFreeHandlesMutex() {
  static auto* const mutex = new std::mutex;
  return *mutex;
}
std::vector<sqlite3*>& lockFreeHandles() {
  static auto* const handles = new std::vector<sqlite3*>;
  return *handles;
}
std::vector<sqlite3*>& parkedHandles() {
  static auto* const handles = new std::vector<sqlite3*>;
  return *handles;
}

void closeHandle(sqlite3* db) {
  {
    std::lock_guard lock(lockFreeHandlesMutex());
    auto& lockFree = lockFreeHandles();
    if (const auto it = std::find(lockFree.begin(), lockFree.end(), db); it != lockFree.end()) {
      lockFree.erase(it);
      sqlite3_db_release_memory(db);
      parkedHandles().push_back(db);
      return;
    }
  }
  sqlite3_close_v2(db);
}

}  // namespace

// ---------------------------------------------------------------- checkpointer state

struct BackgroundCheckpointer::State {
  QString path;  // canonical
  Opener opener;
  Thresholds thresholds;
  std::mutex mutex;
  std::condition_variable changed;
  bool wanted = false;
  bool running = false;
  bool stopping = false;
  qint64 done = 0;

  void wake() {
    {
      std::lock_guard lock(mutex);
      wanted = true;
    }
    changed.notify_all();
  }

  void run() {
    std::unique_ptr<Connection> connection;
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stopping || wanted; });
      if (stopping) break;
      wanted = false;
      running = true;
      lock.unlock();
      // Opened here, on the first wake: an instance whose writes never need a checkpoint
      // opens nothing. A failed open is tried again at the next wake (the writers' own
      // checkpoint past writerBytes keeps the log bounded meanwhile).
      if (!connection && opener) connection = opener();
      if (connection) {
        sqlite3_wal_checkpoint_v2(connection->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      }
      lock.lock();
      running = false;
      ++done;
      changed.notify_all();
    }
    lock.unlock();
    connection.reset();
  }
};

// ---------------------------------------------------------------- Statement

Statement::Statement(Connection* connection, sqlite3_stmt* stmt, std::string sql, StatementWrites writes)
    : connection_(connection), stmt_(stmt), sql_(std::move(sql)), writes_(writes) {}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), stmt_(other.stmt_), sql_(std::move(other.sql_)), writes_(other.writes_) {
  other.connection_ = nullptr;
  other.stmt_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    connection_ = other.connection_;
    stmt_ = other.stmt_;
    sql_ = std::move(other.sql_);
    writes_ = other.writes_;
    other.connection_ = nullptr;
    other.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ && connection_) connection_->giveBack(std::move(sql_), stmt_, writes_);
  stmt_ = nullptr;
  connection_ = nullptr;
}

bool Statement::bind(int index, const Value& value) {
  if (!stmt_) return false;
  int rc = SQLITE_MISUSE;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          rc = sqlite3_bind_null(stmt_, index);
        } else if constexpr (std::is_same_v<T, qint64>) {
          rc = sqlite3_bind_int64(stmt_, index, v);
        } else if constexpr (std::is_same_v<T, double>) {
          rc = sqlite3_bind_double(stmt_, index, v);
        } else if constexpr (std::is_same_v<T, QString>) {
          const QByteArray utf8 = v.toUtf8();
          rc = sqlite3_bind_text(stmt_, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
        } else {
          // An empty byte buffer is a value, not NULL: bind a zero-length blob.
          rc = v.isEmpty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                           : sqlite3_bind_blob(stmt_, index, v.constData(), int(v.size()), SQLITE_TRANSIENT);
        }
      },
      value.storage());
  return rc == SQLITE_OK;
}

bool Statement::bindAll(const std::vector<Value>& values, int firstIndex) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (!bind(firstIndex + int(i), values[i])) return false;
  }
  return true;
}

Statement::Step Statement::step() {
  if (!stmt_) return Step::error;
  const int rc = connection_->stepStatement(stmt_, writes_);
  if (rc == SQLITE_ROW) return Step::row;
  if (connection_->hasUnkeptChanges()) connection_->keepUnkeptChanges();
  if (rc == SQLITE_DONE) return Step::done;
  return Step::error;
}

bool Statement::run() {
  for (;;) {
    switch (step()) {
      case Step::row: continue;
      case Step::done: return true;
      case Step::error: return false;
    }
  }
}

void Statement::reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::columnCount() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }
bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
qint64 Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }
double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

QString Statement::text(int column) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return p ? QString::fromUtf8(p, sqlite3_column_bytes(stmt_, column)) : QString();
}

QByteArray Statement::blob(int column) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return p ? QByteArray(p, size) : QByteArray("", 0);
}

std::optional<QString> Statement::optionalText(int column) const {
  if (isNull(column)) return std::nullopt;
  return text(column);
}

std::optional<QByteArray> Statement::optionalBlob(int column) const {
  if (isNull(column)) return std::nullopt;
  return blob(column);
}

// ---------------------------------------------------------------- Connection

Connection::Connection(sqlite3* db, QString path, bool encrypted)
    : db_(db), path_(std::move(path)), encrypted_(encrypted) {
  sqlite3_update_hook(db_, &Connection::updateHook, this);
  sqlite3_set_authorizer(db_, &Connection::authorize, this);
}

Connection::~Connection() {
  if (!db_) return;  // its handle went to another connection (adopt)
  while (depth_ > 0) rollback();
  for (auto& [sql, entry] : idle_) sqlite3_finalize(entry.first);
  idle_.clear();
  sqlite3_update_hook(db_, nullptr, nullptr);
  sqlite3_wal_hook(db_, nullptr, nullptr);
  sqlite3_set_authorizer(db_, nullptr, nullptr);
  closeHandle(db_);
}

namespace {
// A raw key: SQLCipher uses it as it is instead of running its own key derivation.
bool setKey(Connection& connection, const QByteArray& rawKey, int pageSize) {
  QByteArray pragma = "PRAGMA key = \"x'" + rawKey.toHex() + "'\"";
  const bool keyed = sqlite3_exec(connection.handle(), pragma.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
  pragma.fill('\0');
  return keyed && connection.exec("PRAGMA cipher_page_size = " + std::to_string(pageSize));
}
}  // namespace

bool Connection::isReadOnly() const { return sqlite3_db_readonly(db_, "main") == 1; }

bool Connection::adopt(std::unique_ptr<Connection> fresh) {
  if (!fresh || fresh.get() == this || depth_ != 0 || fresh->depth_ != 0) return false;
  for (Connection* connection : {this, fresh.get()}) {
    for (auto& [sql, entry] : connection->idle_) sqlite3_finalize(entry.first);
    connection->idle_.clear();
    sqlite3_update_hook(connection->db_, nullptr, nullptr);
    sqlite3_wal_hook(connection->db_, nullptr, nullptr);
    sqlite3_set_authorizer(connection->db_, nullptr, nullptr);
  }
  closeHandle(db_);
  db_ = std::exchange(fresh->db_, nullptr);
  canonicalPath_ = fresh->canonicalPath_;
  pageSize_ = fresh->pageSize_;
  busyTimeoutMs_ = fresh->busyTimeoutMs_;
  cacheSizeKiB_ = fresh->cacheSizeKiB_;
  grownCacheSizeKiB_ = fresh->grownCacheSizeKiB_;
  encrypted_ = fresh->encrypted_;
  seenDataVersion_ = fresh->seenDataVersion_;
  sqlite3_update_hook(db_, &Connection::updateHook, this);
  sqlite3_set_authorizer(db_, &Connection::authorize, this);
  sqlite3_wal_hook(db_, &Connection::walCommitted, this);
  return true;
}

OpenOutcome Connection::open(const QString& path, const OpenOptions& options) {
  OpenOutcome outcome;
  const bool exists = QFileInfo::exists(path);
  if (!exists && !options.create) {
    outcome.error = OpenError::missing;
    outcome.message = QStringLiteral("no database file");
    return outcome;
  }
  if (exists && options.rawKey && hasPlainSqliteHeader(path)) {
    outcome.error = OpenError::plainFile;
    outcome.message = QStringLiteral("the database file is not encrypted");
    return outcome;
  }
  if (options.rawKey && options.rawKey->size() != 32) {
    outcome.error = OpenError::failed;
    outcome.message = QStringLiteral("the raw key must be 32 bytes");
    return outcome;
  }
  // SQLite gives its WAL and shared-memory files the mode of the database file: make that
  // file private before SQLite first opens it.
  if (!exists && !createPrivateFile(path)) {
    outcome.error = OpenError::failed;
    outcome.message = QStringLiteral("cannot create the database file");
    return outcome;
  }

  static std::once_flag budget;
  std::call_once(budget, [] { sqlite3_soft_heap_limit64(kProcessCacheBudgetBytes); });

  sqlite3* raw = nullptr;
  std::unique_ptr<Connection> connection;
  auto fail = [&](OpenError error, QString message) {
    outcome.error = error;
    outcome.message = std::move(message);
    outcome.connection.reset();
    return std::move(outcome);
  };
  // A read-only open that cannot keep the log's index beside the file (a folder or files that
  // cannot be written, a full disk) reads the log through an index in its own memory; without
  // a log to read, it reads the file as unchanging.
  const QString logPath = path + QStringLiteral("-wal");
  ReadMode mode = ReadMode::shared;
  bool keyed = false;
  for (;;) {
    int flags = SQLITE_OPEN_FULLMUTEX | (options.readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
    if (mode != ReadMode::shared) flags |= SQLITE_OPEN_URI;
    const QByteArray name = openName(path, mode);
    raw = nullptr;
    const int rc = sqlite3_open_v2(name.constData(), &raw, flags, nullptr);
    if (rc != SQLITE_OK) {
      outcome.error = rc == SQLITE_CANTOPEN && !QFileInfo::exists(path) ? OpenError::missing : OpenError::failed;
      outcome.message = errorText(raw);
      sqlite3_close_v2(raw);
      return outcome;
    }
    if (mode == ReadMode::indexInMemory) {
      std::lock_guard lock(lockFreeHandlesMutex());
      lockFreeHandles().push_back(raw);
    }
    connection.reset(new Connection(raw, path, options.rawKey.has_value()));
    sqlite3_busy_timeout(raw, options.busyTimeoutMs);
    connection->busyTimeoutMs_ = options.busyTimeoutMs;
    connection->cacheSizeKiB_ = options.cacheSizeKiB;
    sqlite3_extended_result_codes(raw, 1);
    // The store keeps its derived tables (the note search index) when it commits; the triggers
    // in the file are for connections that do not (see NoteSearchIndex.h).
    sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    if (!options.readOnly || mode == ReadMode::unchanging || !options.rawKey) break;
    keyed = setKey(*connection, *options.rawKey, options.pageSize);
    if (!keyed) break;
    // Only a connection that holds the file for itself keeps the log's index in its memory.
    if (mode == ReadMode::indexInMemory && !connection->exec("PRAGMA locking_mode = EXCLUSIVE")) break;
    auto check = connection->prepare("SELECT count(*) FROM sqlite_master");
    if (check.valid() && check.step() == Statement::Step::row) break;
    const int code = connection->lastErrorCode() & 0xff;
    check = Statement();
    // Damage, or a wrong key, is said as it is.
    if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) break;
    if (mode == ReadMode::shared && code != SQLITE_CANTOPEN && code != SQLITE_IOERR && code != SQLITE_READONLY) break;
    if (mode == ReadMode::indexInMemory) {
      return fail(OpenError::failed,
                  QStringLiteral("the notes folder cannot be written, and it holds changes that are not yet in "
                                 "the store file, which can be read only by writing there: Brimwald can open "
                                 "them once the folder can be written"));
    }
    const QFileInfo log(logPath);
    const bool logHoldsCommits = log.exists() && log.size() > 0;
    connection.reset();
    mode = logHoldsCommits ? ReadMode::indexInMemory : ReadMode::unchanging;
    keyed = false;
  }

  if (options.rawKey) {
    // Fail closed: a library that does not encrypt would write the notes in plain.
    auto version = connection->prepare("PRAGMA cipher_version");
    if (!version.valid() || version.step() != Statement::Step::row || version.text(0).isEmpty()) {
      return fail(OpenError::noCipher, QStringLiteral("the SQLite library does not support encryption"));
    }
    version = Statement();
    if (!keyed && !setKey(*connection, *options.rawKey, options.pageSize))
      return fail(OpenError::failed, QStringLiteral("cannot set the key"));
  } else if (!exists) {
    if (!connection->exec("PRAGMA page_size = " + std::to_string(options.pageSize))) {
      return fail(OpenError::failed, connection->lastError());
    }
  }

  // Verify the key at once.
  {
    auto check = connection->prepare("SELECT count(*) FROM sqlite_master");
    if (!check.valid() || check.step() != Statement::Step::row) {
      const int code = connection->lastErrorCode() & 0xff;
      return fail(code == SQLITE_NOTADB ? OpenError::notADatabase : OpenError::failed, connection->lastError());
    }
  }

  if (!connection->exec("PRAGMA temp_store = MEMORY") ||
      !connection->exec("PRAGMA cache_size = -" + std::to_string(options.cacheSizeKiB)) ||
      !connection->exec("PRAGMA mmap_size = 0") ||
      // A log folded in whole starts again from its beginning, cut back to this size: it
      // never keeps the size of its largest transaction.
      !connection->exec("PRAGMA journal_size_limit = " + std::to_string(kLogSizeLimitBytes)) ||
      !connection->exec(options.fullSync ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL")) {
    return fail(OpenError::failed, connection->lastError());
  }
  {
    auto mode = connection->prepare("PRAGMA journal_mode");
    const bool isWal = mode.valid() && mode.step() == Statement::Step::row && mode.text(0) == QLatin1String("wal");
    mode = Statement();
    if (!isWal && !options.readOnly) {
      auto set = connection->prepare("PRAGMA journal_mode = WAL");
      if (!set.valid() || set.step() != Statement::Step::row || set.text(0) != QLatin1String("wal")) {
        return fail(OpenError::failed, QStringLiteral("cannot switch to WAL mode: ") + connection->lastError());
      }
    }
  }
  {
    auto size = connection->prepare("PRAGMA page_size");
    if (size.valid() && size.step() == Statement::Step::row && size.int64(0) > 0) connection->pageSize_ = size.int64(0);
  }
  // Commits leave the log to the file's background checkpointer, if there is one.
  connection->canonicalPath_ = canonicalPath(path);
  sqlite3_wal_hook(raw, &Connection::walCommitted, connection.get());

  if (sqlite3_create_function_v2(raw, "bw_contains", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                 containsFunction, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_create_module_v2(raw, "bw_list", &kListModule, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_create_module_v2(raw, "bw_rowids", &kListModule, reinterpret_cast<void*>(1), nullptr) != SQLITE_OK ||
      !search::registerFunctions(raw) || !registerPackedTextFunction(raw)) {
    return fail(OpenError::failed, connection->lastError());
  }

  connection->seenDataVersion_ = connection->dataVersion();
  outcome.error = OpenError::none;
  outcome.connection = std::move(connection);
  return outcome;
}

bool Connection::exec(std::string_view sql) {
  const std::string text(sql);
  const char* next = text.c_str();
  bool ok = true;
  while (ok && *next) {
    StatementWrites writes;
    const char* tail = nullptr;
    sqlite3_stmt* stmt = prepareStatement(next, -1, writes, &tail);
    if (!stmt) {
      // An error, or only white space and comments left.
      ok = sqlite3_errcode(db_) == SQLITE_OK;
      break;
    }
    next = tail;
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW) rc = stepStatement(stmt, writes);
    // Finalizing keeps the statement's error as the connection's.
    sqlite3_finalize(stmt);
    ok = rc == SQLITE_DONE;
  }
  if (hasUnkeptChanges()) keepUnkeptChanges();
  return ok;
}

sqlite3_stmt* Connection::prepareStatement(const char* sql, int bytes, StatementWrites& writes, const char** tail) {
  writes = StatementWrites();
  preparing_ = &writes;
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql, bytes, &stmt, tail);
  preparing_ = nullptr;
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  return stmt;
}

int Connection::stepStatement(sqlite3_stmt* stmt, const StatementWrites& writes) {
  if (!sqlite3_stmt_readonly(stmt)) {
    ownTransactionResult_.reset();
    ownTransactionError_.reset();
  }
  // A statement that writes Note rows outside a write transaction gets one of its own, so that
  // the index upkeep commits with it. (A statement that also answers rows cannot be wrapped:
  // its index is kept right after it, as for writes made straight on handle().)
  const bool own = writes.note && depth_ == 0 && !sqlite3_stmt_busy(stmt) && sqlite3_column_count(stmt) == 0;
  if (own && !begin()) return SQLITE_ERROR;
  keepingSearchText_ = writes.note && !writes.noteSearchText;
  settingCloudMetadataOnly_ = writes.note && !writes.noteBeyondCloudMetadata;
  const int rc = sqlite3_step(stmt);
  keepingSearchText_ = false;
  settingCloudMetadataOnly_ = false;
  if (!own) return rc;
  if (rc == SQLITE_DONE) {
    const std::pair<qint64, qint64> result(sqlite3_changes(db_), sqlite3_last_insert_rowid(db_));
    if (!commit()) return SQLITE_ERROR;
    ownTransactionResult_ = result;
    return rc;
  }
  const std::pair<int, QString> error(sqlite3_extended_errcode(db_), errorText(db_));
  rollback();
  ownTransactionError_ = error;
  return rc;
}

void Connection::keepUnkeptChanges() {
  if (depth_ != 0) return;
  const std::vector<RowChange> changes = std::move(unkept_);
  unkept_.clear();
  write([&] { return search::keepIndex(*this, changes); });
}

Statement Connection::prepare(std::string_view sql) {
  if (sql.starts_with("SELECT") && seams::fails(seams::Point::storeRead, sql)) return Statement();
  std::string key(sql);
  if (auto it = idle_.find(key); it != idle_.end()) {
    const auto [stmt, writes] = it->second;
    idle_.erase(it);
    return Statement(this, stmt, std::move(key), writes);
  }
  StatementWrites writes;
  sqlite3_stmt* stmt = prepareStatement(key.c_str(), int(key.size()), writes, nullptr);
  if (!stmt) return Statement();
  return Statement(this, stmt, std::move(key), writes);
}

void Connection::giveBack(std::string sql, sqlite3_stmt* stmt, StatementWrites writes) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  // Keep a bounded number of idle statements.
  if (idle_.size() >= 256) {
    sqlite3_finalize(stmt);
    return;
  }
  idle_.emplace(std::move(sql), std::make_pair(stmt, writes));
}

QString Connection::lastError() const { return ownTransactionError_ ? ownTransactionError_->second : errorText(db_); }
int Connection::lastErrorCode() const {
  return ownTransactionError_ ? ownTransactionError_->first : sqlite3_extended_errcode(db_);
}
qint64 Connection::changes() const { return ownTransactionResult_ ? ownTransactionResult_->first : sqlite3_changes(db_); }
qint64 Connection::lastInsertRowId() const {
  return ownTransactionResult_ ? ownTransactionResult_->second : sqlite3_last_insert_rowid(db_);
}

bool Connection::begin(std::optional<int> yieldAfterMs) {
  yielded_ = false;
  if (depth_ == 0) {
    pending_.clear();
    savepointMarks_.clear();
    if (yieldAfterMs) {
      yieldAfterMs_ = yieldAfterMs;
      sqlite3_busy_handler(db_, &Connection::busyYielding, this);
    }
    const bool begun = exec("BEGIN IMMEDIATE");
    if (yieldAfterMs) {
      sqlite3_busy_timeout(db_, busyTimeoutMs_);
      yieldAfterMs_.reset();
    }
    if (!begun) return false;
  } else {
    if (!exec("SAVEPOINT bw_level_" + std::to_string(depth_))) return false;
    savepointMarks_.push_back(pending_.size());
  }
  ++depth_;
  return true;
}

bool Connection::commit() {
  if (depth_ == 0) return false;
  if (depth_ > 1) {
    if (!exec("RELEASE bw_level_" + std::to_string(depth_ - 1))) {
      rollback();
      return false;
    }
    savepointMarks_.pop_back();
    --depth_;
    return true;
  }
  std::vector<RowChange> changes = std::move(pending_);
  pending_.clear();
  // The note search index is kept here, in the same transaction, for the whole commit at once.
  qint64 noteRevision = 0;
  if (!search::keepIndex(*this, changes, &noteRevision) || !exec("COMMIT")) {
    rollback();
    return false;
  }
  depth_ = 0;
  CommitReport report;
  report.path = path_;
  report.origin = this;
  report.changes = std::move(changes);
  report.noteRevision = noteRevision;
  pending_.clear();
  seenDataVersion_ = dataVersion();
  deliver(std::move(report));
  return true;
}

void Connection::rollback() {
  if (depth_ == 0) return;
  if (depth_ > 1) {
    const std::string name = "bw_level_" + std::to_string(depth_ - 1);
    if (!exec("ROLLBACK TO " + name) || !exec("RELEASE " + name)) {
      // The savepoint is gone (SQLite rolled everything back after an error): unwind it all.
      while (depth_ > 1) {
        savepointMarks_.pop_back();
        --depth_;
      }
      rollback();
      return;
    }
    pending_.resize(savepointMarks_.back());
    savepointMarks_.pop_back();
    --depth_;
    return;
  }
  if (!sqlite3_get_autocommit(db_)) exec("ROLLBACK");
  depth_ = 0;
  pending_.clear();
  savepointMarks_.clear();
}

bool Connection::write(const std::function<bool()>& body) {
  WriteTransaction transaction(*this);
  if (!transaction.ok()) return false;
  if (!body()) {
    transaction.rollback();
    return false;
  }
  return transaction.commit();
}

bool Connection::growCacheForWrite(qint64 kib) {
  const qint64 wanted = std::min(kib, kLargeWriteCacheKiB);
  if (wanted <= std::max(cacheSizeKiB_, grownCacheSizeKiB_)) return true;
  if (!exec("PRAGMA cache_size = -" + std::to_string(wanted))) return false;
  grownCacheSizeKiB_ = int(wanted);
  return true;
}

bool Connection::resetCacheSize() {
  if (grownCacheSizeKiB_ == 0) return true;
  if (!exec("PRAGMA cache_size = -" + std::to_string(cacheSizeKiB_))) return false;
  grownCacheSizeKiB_ = 0;
  return true;
}

bool Connection::checkpointAndTruncate() {
  // Without the busy handler: a quit must not wait for another process's reader.
  sqlite3_busy_timeout(db_, 0);
  const int rc = sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db_, busyTimeoutMs_);
  return rc == SQLITE_OK;
}

qint64 Connection::dataVersion() {
  auto statement = prepare("PRAGMA data_version");
  if (!statement.valid() || statement.step() != Statement::Step::row) return -1;
  return statement.int64(0);
}

bool Connection::takeExternalChange() {
  const qint64 now = dataVersion();
  const bool changed = seenDataVersion_ && now != *seenDataVersion_;
  seenDataVersion_ = now;
  return changed;
}

std::optional<int> Connection::userVersion() {
  auto statement = prepare("PRAGMA user_version");
  if (!statement.valid() || statement.step() != Statement::Step::row) return std::nullopt;
  return int(statement.int64(0));
}

bool Connection::setUserVersion(int version) { return exec("PRAGMA user_version = " + std::to_string(version)); }

int Connection::addCommitListener(CommitListener listener) {
  const int token = nextListener_++;
  listeners_.emplace_back(token, std::move(listener));
  return token;
}

void Connection::removeCommitListener(int token) {
  std::erase_if(listeners_, [token](const auto& entry) { return entry.first == token; });
}

int Connection::addFileCommitListener(const QString& path, CommitListener listener) {
  QMutexLocker lock(&registryMutex());
  const int token = nextFileListenerToken()++;
  fileListeners().emplace(token, FileListener{canonicalPath(path), std::move(listener)});
  return token;
}

void Connection::removeFileCommitListener(int token) {
  QMutexLocker lock(&registryMutex());
  fileListeners().erase(token);
}

void Connection::updateHook(void* self, int op, const char* dbName, const char* table, long long rowId) {
  static_cast<Connection*>(self)->recordChange(op, dbName, table, rowId);
}

void Connection::recordChange(int op, const char* dbName, const char* table, long long rowId) {
  // The search index's own rows are upkeep of Note rows, not changes of their own.
  if (std::strcmp(dbName, "main") != 0 || search::isIndexTable(table)) return;
  if (depth_ == 0) {
    // A write outside a transaction (no report): the index is kept right after it.
    if (std::strcmp(table, "Note") == 0) {
      unkept_.push_back(RowChange{reportedTableName(table), rowId,
                                  op == SQLITE_INSERT   ? RowChange::Operation::insert
                                  : op == SQLITE_DELETE ? RowChange::Operation::remove
                                                        : RowChange::Operation::update});
    }
    return;
  }
  RowChange change;
  change.table = reportedTableName(table);
  change.rowId = rowId;
  change.operation = op == SQLITE_INSERT   ? RowChange::Operation::insert
                     : op == SQLITE_DELETE ? RowChange::Operation::remove
                                           : RowChange::Operation::update;
  change.searchTextKept = op == SQLITE_UPDATE && keepingSearchText_;
  change.cloudMetadataOnly = op == SQLITE_UPDATE && settingCloudMetadataOnly_;
  pending_.push_back(std::move(change));
}

int Connection::authorize(void* self, int action, const char* first, const char* second, const char* dbName,
                          const char*) {
  if (!first || std::strcmp(first, "Note") != 0 || (dbName && std::strcmp(dbName, "main") != 0)) return SQLITE_OK;
  // What a statement prepared by this class writes to the Note table of the file.
  StatementWrites* writes = static_cast<Connection*>(self)->preparing_;
  switch (action) {
    case SQLITE_INSERT:
      if (writes) writes->note = writes->noteSearchText = writes->noteBeyondCloudMetadata = true;
      return SQLITE_OK;
    case SQLITE_DELETE:
      if (writes) writes->note = writes->noteSearchText = writes->noteBeyondCloudMetadata = true;
      // Deletes every row one by one, reported to the update hook, also without a WHERE
      // clause: SQLite's quick clearing of a whole table reports none, and the search index
      // would keep the entries of every deleted note.
      return SQLITE_IGNORE;
    case SQLITE_UPDATE:
      // Called once for every column the statement sets.
      if (writes) {
        writes->note = true;
        if (!second || search::isSearchTextColumn(second)) writes->noteSearchText = true;
        if (!second || strcasecmp(second, "cloudMetadata") != 0) writes->noteBeyondCloudMetadata = true;
      }
      return SQLITE_OK;
    default: return SQLITE_OK;
  }
}

int Connection::walCommitted(void* self, sqlite3* db, const char* dbName, int frames) {
  const auto* connection = static_cast<const Connection*>(self);
  bool checkpointHere = frames >= kWriterCheckpointFrames;
  if (std::strcmp(dbName, "main") == 0) {
    std::lock_guard lock(checkpointerMutex());
    const auto it = checkpointers().find(connection->canonicalPath_);
    if (it != checkpointers().end() && !it->second.empty()) {
      BackgroundCheckpointer::State& checkpointer = *it->second.front();
      const qint64 bytes = qint64(frames) * connection->pageSize_;
      checkpointHere = bytes >= checkpointer.thresholds.writerBytes;
      if (!checkpointHere && bytes >= checkpointer.thresholds.wakeBytes) checkpointer.wake();
    }
  }
  if (checkpointHere) sqlite3_wal_checkpoint_v2(db, dbName, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

int Connection::busyYielding(void* self, int count) {
  // SQLite's own schedule of waits (milliseconds), the last one repeated.
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  constexpr int kSteps = int(std::size(kDelays));
  auto* connection = static_cast<Connection*>(self);
  const int delay = kDelays[std::min(count, kSteps - 1)];
  const qint64 waited = count < kSteps ? kTotals[count] : kTotals[kSteps - 1] + qint64(delay) * (count - (kSteps - 1));
  if (connection->yieldAfterMs_ && waited >= *connection->yieldAfterMs_ &&
      LongWrite::runsOn(connection->canonicalPath_, connection)) {
    connection->yielded_ = true;
    return 0;
  }
  const qint64 left = connection->busyTimeoutMs_ - waited;
  if (left <= 0) return 0;
  sqlite3_sleep(int(std::min<qint64>(delay, left)));
  return 1;
}

void Connection::deliver(CommitReport report) {
  // Copies, so that a listener may add or remove listeners while it runs.
  const auto own = listeners_;
  for (const auto& [token, listener] : own) listener(report);
  std::vector<CommitListener> others;
  {
    QMutexLocker lock(&registryMutex());
    const QString path = canonicalPath(path_);
    for (const auto& [token, entry] : fileListeners()) {
      if (entry.path == path) others.push_back(entry.listener);
    }
  }
  for (const auto& listener : others) listener(report);
}

// ---------------------------------------------------------------- LongWrite

LongWrite::LongWrite(const Connection& connection)
    : connection_(&connection), canonicalPath_(connection.canonicalFilePath()) {
  auto& writes = longWrites();
  std::lock_guard lock(writes.mutex);
  writes.running.emplace(canonicalPath_, connection_);
}

LongWrite::~LongWrite() {
  auto& writes = longWrites();
  {
    std::lock_guard lock(writes.mutex);
    auto [first, last] = writes.running.equal_range(canonicalPath_);
    for (auto it = first; it != last; ++it) {
      if (it->second != connection_) continue;
      writes.running.erase(it);
      break;
    }
  }
  writes.ended.notify_all();
}

bool LongWrite::runsOn(const QString& canonicalPath, const Connection* except) {
  auto& writes = longWrites();
  std::lock_guard lock(writes.mutex);
  auto [first, last] = writes.running.equal_range(canonicalPath);
  return std::any_of(first, last, [except](const auto& entry) { return entry.second != except; });
}

void LongWrite::waitUntilNone() {
  auto& writes = longWrites();
  std::unique_lock lock(writes.mutex);
  if (writes.running.empty()) return;
  lock.unlock();
  seams::ask(seams::Point::bulkWriteAwaited);
  lock.lock();
  writes.ended.wait(lock, [&] { return writes.running.empty(); });
}

// ---------------------------------------------------------------- WriteTransaction

WriteTransaction::WriteTransaction(Connection& connection) : connection_(connection) { open_ = connection_.begin(); }

WriteTransaction::~WriteTransaction() {
  if (open_) connection_.rollback();
}

bool WriteTransaction::commit() {
  if (!open_) return false;
  open_ = false;
  return connection_.commit();
}

void WriteTransaction::rollback() {
  if (!open_) return;
  open_ = false;
  connection_.rollback();
}

// ---------------------------------------------------------------- BackgroundCheckpointer

BackgroundCheckpointer::BackgroundCheckpointer(const QString& path, Opener opener)
    : BackgroundCheckpointer(path, std::move(opener), Thresholds()) {}

BackgroundCheckpointer::BackgroundCheckpointer(const QString& path, Opener opener, Thresholds thresholds)
    : state_(std::make_shared<State>()) {
  state_->path = canonicalPath(path);
  state_->opener = std::move(opener);
  state_->thresholds = thresholds;
  thread_ = std::thread([state = state_] { state->run(); });
  std::lock_guard lock(checkpointerMutex());
  checkpointers()[state_->path].push_back(state_.get());
}

BackgroundCheckpointer::~BackgroundCheckpointer() {
  {
    std::lock_guard lock(checkpointerMutex());
    auto it = checkpointers().find(state_->path);
    if (it != checkpointers().end()) {
      std::erase(it->second, state_.get());
      if (it->second.empty()) checkpointers().erase(it);
    }
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  thread_.join();
}

qint64 BackgroundCheckpointer::waitUntilIdle() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->stopping || (!state_->wanted && !state_->running); });
  return state_->done;
}

// ---------------------------------------------------------------- helpers

QByteArray encodeList(const std::vector<QString>& values) {
  QByteArray out;
  for (const QString& value : values) {
    const QByteArray utf8 = value.toUtf8();
    const auto length = std::uint32_t(utf8.size());
    const char header[4] = {char(length & 0xff), char((length >> 8) & 0xff), char((length >> 16) & 0xff),
                            char((length >> 24) & 0xff)};
    out.append(header, 4);
    out.append(utf8);
  }
  return out;
}

QByteArray encodeRowIds(const std::vector<qint64>& values) {
  QByteArray out(qsizetype(values.size() * 8), Qt::Uninitialized);
  for (size_t i = 0; i < values.size(); ++i) {
    const auto v = std::uint64_t(values[i]);
    for (int b = 0; b < 8; ++b) out[qsizetype(i * 8 + size_t(b))] = char((v >> (8 * b)) & 0xff);
  }
  return out;
}

bool hasPlainSqliteHeader(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  const QByteArray head = file.read(16);
  return head.size() == 16 && std::memcmp(head.constData(), kPlainHeader, 16) == 0;
}

}  // namespace brimwald::db
