#include "migration/ModelManager.h"

#include "kit/Localization.h"
#include "kit/ModalRunner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMetaObject>
#include <QObject>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimwald::migration {

namespace {

struct RequiredTable {
  const char* table;
  QStringList columns;
};

const std::vector<RequiredTable>& requiredTables() {
  static const std::vector<RequiredTable> tables = {
      {"ZNOTE",
       {"Z_PK", "Z_ENT", "Z_OPT", "ZUNIQUEID", "ZTITLE", "ZCREATED", "ZMODIFIED", "ZISENCRYPTED", "ZKEYWORDS",
        "ZLATITUDE", "ZLONGITUDE", "ZURL", "ZWINDOWTYPE", "ZCONTENTSLINK", "ZFOLDER"}},
      {"ZNOTECONTENTS", {"Z_PK", "Z_ENT", "Z_OPT", "ZCONTENTS"}},
      {"ZFOLDER", {"Z_PK", "Z_ENT", "Z_OPT", "ZUNIQUEID", "ZNAME", "ZPARENT", "ZFOLDERTYPE"}},
  };
  return tables;
}

struct Column {
  QString type;
  bool primaryKey = false;
};

// The columns of a table by upper-case name; empty when the table is missing. The table names
// are our constants.
QHash<QString, Column> columnsOf(db::Connection& connection, const char* table, int* primaryKeyColumns) {
  QHash<QString, Column> columns;
  *primaryKeyColumns = 0;
  auto info = connection.prepare(std::string("PRAGMA table_info(") + table + ")");
  if (!info.valid()) return columns;
  while (info.step() == db::Statement::Step::row) {
    Column column;
    column.type = info.text(2).trimmed().toUpper();
    column.primaryKey = info.int64(5) > 0;
    if (column.primaryKey) ++*primaryKeyColumns;
    columns.insert(info.text(1).toUpper(), column);
  }
  return columns;
}

// What the schema says a name is: "table", "view", "virtual table", or "" when it is missing.
QString kindOf(db::Connection& connection, const char* name) {
  auto row = connection.prepare("SELECT type, sql FROM sqlite_master WHERE name = ? COLLATE NOCASE");
  if (!row.valid() || !row.bind(1, QString::fromLatin1(name)) || row.step() != db::Statement::Step::row) return {};
  const QString type = row.text(0);
  if (type == QLatin1String("table") &&
      row.text(1).simplified().startsWith(QLatin1String("CREATE VIRTUAL"), Qt::CaseInsensitive)) {
    return QStringLiteral("virtual table");
  }
  return type;
}

QString tooLargeMessage() {
  return QStringLiteral("The Zorv Notes database is larger than %1 GB. No Zorv Notes database is that large: this is not "
                        "one, and it is not imported.")
      .arg(ModelManager::kMaximumStoreSize >> 30);
}

// Copies a regular file of at most *budget bytes (less what it takes). A link, FIFO, device or
// folder is refused before it is opened (and checked again once open, in case it was swapped
// meanwhile); a file larger than the budget, or one that grows past it while it is read, is
// refused too. The copy stops when *cancelled becomes true.
enum class CopyOutcome { copied, missing, refused };
CopyOutcome copyRegularFile(const QString& from, const QString& to, qint64* budget, const std::atomic<bool>& cancelled,
                            QString& error) {
  const QString name = QFileInfo(from).fileName();
  const QByteArray source = QFile::encodeName(from);
  struct stat before {};
  if (::lstat(source.constData(), &before) != 0) {
    if (errno == ENOENT) return CopyOutcome::missing;
    error = QStringLiteral("The file \"%1\" could not be read: %2").arg(name, QString::fromLocal8Bit(std::strerror(errno)));
    return CopyOutcome::refused;
  }
  auto notRegular = [&] {
    error = QStringLiteral("\"%1\" is not a regular file (a link, a folder or a device): it is not a Zorv Notes "
                           "database.")
                .arg(name);
    return CopyOutcome::refused;
  };
  if (!S_ISREG(before.st_mode)) return notRegular();
  const int in = ::open(source.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in < 0) {
    error = QStringLiteral("The file \"%1\" could not be read: %2").arg(name, QString::fromLocal8Bit(std::strerror(errno)));
    return CopyOutcome::refused;
  }
  struct stat opened {};
  if (::fstat(in, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != before.st_ino ||
      opened.st_dev != before.st_dev) {
    ::close(in);
    return notRegular();
  }
  if (opened.st_size > *budget) {
    ::close(in);
    error = tooLargeMessage();
    return CopyOutcome::refused;
  }
  const int out = ::open(QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    error = QStringLiteral("The copy of \"%1\" could not be made: %2").arg(name, QString::fromLocal8Bit(std::strerror(errno)));
    return CopyOutcome::refused;
  }
  std::vector<char> buffer(1 << 20);
  bool ok = true;
  bool tooLarge = false;
  for (;;) {
    if (cancelled.load()) {
      ok = false;
      break;
    }
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    *budget -= n;
    if (*budget < 0) {
      ok = false;
      tooLarge = true;
      break;
    }
    for (ssize_t written = 0; written < n && ok;) {
      const ssize_t w = ::write(out, buffer.data() + written, std::size_t(n - written));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) written += w;
    }
    if (!ok) break;
  }
  const int savedErrno = errno;
  ::close(in);
  if (::close(out) != 0) ok = false;
  if (!ok) {
    if (tooLarge) error = tooLargeMessage();
    else if (cancelled.load()) error = QStringLiteral("The copy of \"%1\" was cancelled.").arg(name);
    else error = QStringLiteral("The file \"%1\" could not be copied: %2").arg(name, QString::fromLocal8Bit(std::strerror(savedErrno)));
    return CopyOutcome::refused;
  }
  return CopyOutcome::copied;
}

QString textOrEmpty(const db::Statement& row, int column) {
  return row.isNull(column) ? QString() : row.text(column);
}
std::optional<double> optionalReal(const db::Statement& row, int column) {
  if (row.isNull(column)) return std::nullopt;
  return row.real(column);
}
std::optional<qint64> optionalInt(const db::Statement& row, int column) {
  if (row.isNull(column)) return std::nullopt;
  return row.int64(column);
}

bool copyIfPresent(const QString& from, const QString& to, bool required, qint64* budget,
                   const std::atomic<bool>& cancelled, QString& error) {
  switch (copyRegularFile(from, to, budget, cancelled, error)) {
    case CopyOutcome::copied: return true;
    case CopyOutcome::refused: return false;
    case CopyOutcome::missing:
      if (required) error = QStringLiteral("The file \"%1\" does not exist.").arg(QFileInfo(from).fileName());
      return !required;
  }
  return false;
}

// The database and its "-wal" and "-shm" files, copied into folder; together at most
// kMaximumStoreSize bytes.
bool copyStoreFiles(const QString& source, const QString& folder, const std::atomic<bool>& cancelled, QString& error) {
  const QString copy = QDir(folder).filePath(QString::fromLatin1(ModelManager::kDatabaseFileName));
  // Sized up before a byte is copied: a store too large writes nothing.
  qint64 total = 0;
  for (const QString& file : {source, source + QStringLiteral("-wal"), source + QStringLiteral("-shm")}) {
    struct stat status {};
    if (::lstat(QFile::encodeName(file).constData(), &status) == 0 && S_ISREG(status.st_mode)) total += status.st_size;
  }
  if (total > ModelManager::kMaximumStoreSize) {
    error = tooLargeMessage();
    return false;
  }
  qint64 budget = ModelManager::kMaximumStoreSize;
  return copyIfPresent(source, copy, true, &budget, cancelled, error) &&
         copyIfPresent(source + QStringLiteral("-wal"), copy + QStringLiteral("-wal"), false, &budget, cancelled, error) &&
         copyIfPresent(source + QStringLiteral("-shm"), copy + QStringLiteral("-shm"), false, &budget, cancelled, error);
}

}  // namespace

struct ModelManager::CopyJob {
  std::atomic<bool> cancelled{false};
  bool ok = false;  // written by the copying thread before it hands over, read after
  QString error;
};

ModelManager::ModelManager() = default;

ModelManager::~ModelManager() {
  if (_copyJob) _copyJob->cancelled = true;
  if (_copyThread.joinable()) _copyThread.join();
  _connection.reset();  // before its files go
}

void ModelManager::copyInBackground(QObject* context, std::function<void()> done) {
  auto finish = [context, done = std::move(done)] {
    QMetaObject::invokeMethod(context, done, Qt::QueuedConnection);
  };
  if (_opened || _copyJob || !_databaseUrl) {
    finish();  // nothing to copy: opening decides at once
    return;
  }
  _copyFolder = std::make_unique<PrivateTemporaryFolder>(kMigrationFolderPrefix);
  if (!_copyFolder->isValid()) {
    finish();  // opening reports it
    return;
  }
  _copyJob = std::make_shared<CopyJob>();
  _copyThread = std::thread([job = _copyJob, source = *_databaseUrl, folder = _copyFolder->path(),
                             finish = std::move(finish)] {
    job->ok = copyStoreFiles(source, folder, job->cancelled, job->error);
    // The queued call is the hand-over: the main thread reads the job only after it ran.
    finish();
  });
}

db::Connection* ModelManager::managedObjectContext() {
  if (!_opened) {
    _opened = true;
    if (!open()) {
      _connection.reset();
      _copyFolder.reset();
    }
  }
  return _connection.get();
}

bool ModelManager::open() {
  if (!_databaseUrl) return false;
  if (_copyJob) {
    // Copied (or failed) on the copying thread.
    if (_copyThread.joinable()) _copyThread.join();
    if (!_copyJob->ok) {
      reportOpenFailure(_copyJob->error);
      return false;
    }
  } else {
    if (!_copyFolder) _copyFolder = std::make_unique<PrivateTemporaryFolder>(kMigrationFolderPrefix);
    if (!_copyFolder->isValid()) {
      reportOpenFailure(QStringLiteral("A temporary folder could not be made: ") + _copyFolder->errorString());
      return false;
    }
    const std::atomic<bool> notCancelled{false};
    QString error;
    if (!copyStoreFiles(*_databaseUrl, _copyFolder->path(), notCancelled, error)) {
      reportOpenFailure(error);
      return false;
    }
  }
  if (!_copyFolder || !_copyFolder->isValid()) {
    reportOpenFailure(QStringLiteral("A temporary folder could not be made: ") +
                      (_copyFolder ? _copyFolder->errorString() : QString()));
    return false;
  }
  const QString copy = _copyFolder->filePath(QString::fromLatin1(kDatabaseFileName));
  db::OpenOptions options;
  options.create = false;
  options.fullSync = false;
  options.cacheSizeKiB = 2048;  // the import reads each row once: no need to keep pages
  options.busyTimeoutMs = 0;    // the copy is ours alone: nothing to wait for
  auto outcome = db::Connection::open(copy, options);
  if (!outcome.connection) {
    reportOpenFailure(outcome.error == db::OpenError::notADatabase
                          ? QStringLiteral("The file is not a database.")
                          : QStringLiteral("The database could not be opened: ") + outcome.message);
    return false;
  }
  for (const RequiredTable& required : requiredTables()) {
    const QString table = QLatin1String(required.table);
    const QString kind = kindOf(*outcome.connection, required.table);
    if (kind.isEmpty()) {
      reportOpenFailure(QStringLiteral("The database has no table %1: it is not a Zorv Notes 9.3.7 database.").arg(table));
      return false;
    }
    if (kind != QLatin1String("table")) {
      reportOpenFailure(
          QStringLiteral("%1 is a %2, not a table: it is not a Zorv Notes 9.3.7 database.").arg(table, kind));
      return false;
    }
    int primaryKeyColumns = 0;
    const QHash<QString, Column> present = columnsOf(*outcome.connection, required.table, &primaryKeyColumns);
    for (const QString& name : required.columns) {
      const auto column = present.constFind(name);
      if (column == present.constEnd()) {
        reportOpenFailure(QStringLiteral("The table %1 has no column %2: it is not a Zorv Notes 9.3.7 database.")
                              .arg(table, name));
        return false;
      }
    }
    const Column key = present.value(QStringLiteral("Z_PK"));
    if (!key.primaryKey || primaryKeyColumns != 1 || key.type != QLatin1String("INTEGER")) {
      reportOpenFailure(QStringLiteral("Z_PK is not the primary key of the table %1: it is not a Zorv Notes 9.3.7 database.")
                            .arg(table));
      return false;
    }
  }
  _connection = std::move(outcome.connection);
  return true;
}

void ModelManager::reportOpenFailure(const QString& description) {
  _openError = description;
  std::printf("Error adding persistent store: %s\n", description.toLocal8Bit().constData());
  std::fflush(stdout);
  Alert alert;
  alert.message = L("Migration", "open-error.message", "The Zorv Notes database could not be opened.");
  alert.informative = description;
  alert.style = AlertStyle::Critical;
  ModalRunner::current().runAlert(alert);
}

template <class T>
std::optional<T> ModelManager::fetchFailed(const QString& why) {
  _fetchError = why;
  return std::nullopt;
}

std::optional<qint64> ModelManager::rowCount(const char* table) {
  auto count = _connection->prepare(std::string("SELECT count(*) FROM ") + table);
  if (!count.valid() || count.step() != db::Statement::Step::row) return std::nullopt;
  return count.int64(0);
}

std::optional<std::vector<ManagedFolder>> ModelManager::fetchFolders() {
  _fetchError.clear();
  db::Connection* connection = managedObjectContext();
  if (!connection) return std::nullopt;
  const std::optional<qint64> count = rowCount("ZFOLDER");
  if (!count) return fetchFailed<std::vector<ManagedFolder>>(connection->lastError());
  auto rows = connection->prepare("SELECT Z_PK, ZUNIQUEID, ZNAME, ZFOLDERTYPE, ZPARENT FROM ZFOLDER ORDER BY Z_PK");
  if (!rows.valid()) return fetchFailed<std::vector<ManagedFolder>>(connection->lastError());
  std::vector<ManagedFolder> folders;
  std::vector<std::optional<qint64>> parents;
  QHash<qint64, std::size_t> byKey;
  db::Statement::Step step;
  while ((step = rows.step()) == db::Statement::Step::row) {
    if (qint64(folders.size()) >= *count) {
      return fetchFailed<std::vector<ManagedFolder>>(QStringLiteral("ZFOLDER gives more rows than it holds."));
    }
    ManagedFolder folder;
    folder.pk = rows.int64(0);
    folder.uniqueID = textOrEmpty(rows, 1);
    folder.name = textOrEmpty(rows, 2);
    folder.folderType = rows.isNull(3) ? 0 : rows.int64(3);
    byKey.insert(folder.pk, folders.size());
    folders.push_back(std::move(folder));
    parents.push_back(optionalInt(rows, 4));
  }
  if (step == db::Statement::Step::error) return fetchFailed<std::vector<ManagedFolder>>(connection->lastError());
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (!parents[i]) continue;
    const auto parent = byKey.constFind(*parents[i]);
    if (parent == byKey.constEnd()) continue;
    folders[i].parentIdentifier = folders[*parent].uniqueID;
    folders[*parent].childrenIdentifiers.insert(folders[i].uniqueID);
  }
  return folders;
}

std::optional<std::vector<ManagedNote>> ModelManager::fetchNotes() {
  _fetchError.clear();
  db::Connection* connection = managedObjectContext();
  if (!connection) return std::nullopt;
  const std::optional<qint64> count = rowCount("ZNOTE");
  if (!count) return fetchFailed<std::vector<ManagedNote>>(connection->lastError());
  // Z_PK is each table's own key: the join finds at most one folder per note.
  auto rows = connection->prepare(
      "SELECT n.Z_PK, n.ZUNIQUEID, n.ZTITLE, n.ZCREATED, n.ZMODIFIED, n.ZISENCRYPTED, n.ZKEYWORDS, n.ZLATITUDE, "
      "n.ZLONGITUDE, n.ZURL, n.ZWINDOWTYPE, n.ZCONTENTSLINK, n.ZFOLDER, f.Z_PK, f.ZUNIQUEID "
      "FROM ZNOTE n LEFT JOIN ZFOLDER f ON f.Z_PK = n.ZFOLDER ORDER BY n.Z_PK");
  if (!rows.valid()) return fetchFailed<std::vector<ManagedNote>>(connection->lastError());
  std::vector<ManagedNote> notes;
  db::Statement::Step step;
  while ((step = rows.step()) == db::Statement::Step::row) {
    if (qint64(notes.size()) >= *count) {
      return fetchFailed<std::vector<ManagedNote>>(QStringLiteral("ZNOTE gives more rows than it holds."));
    }
    ManagedNote note;
    note.pk = rows.int64(0);
    note.uniqueID = textOrEmpty(rows, 1);
    note.title = textOrEmpty(rows, 2);
    note.created = optionalReal(rows, 3);
    note.modified = optionalReal(rows, 4);
    note.isEncrypted = !rows.isNull(5) && rows.int64(5) != 0;
    note.keywords = textOrEmpty(rows, 6);
    note.latitude = rows.isNull(7) ? 0 : rows.real(7);
    note.longitude = rows.isNull(8) ? 0 : rows.real(8);
    note.url = textOrEmpty(rows, 9);
    note.windowType = rows.isNull(10) ? 0 : int(rows.int64(10));
    note.contentsLink = optionalInt(rows, 11);
    // A note whose folder row is gone counts as a note without folder; a folder row without an
    // identifier reads as "".
    if (!rows.isNull(12) && !rows.isNull(13)) note.folderIdentifier = textOrEmpty(rows, 14);
    notes.push_back(std::move(note));
  }
  if (step == db::Statement::Step::error) return fetchFailed<std::vector<ManagedNote>>(connection->lastError());
  return notes;
}

std::optional<QByteArray> ModelManager::contents(const ManagedNote& note, bool* readFailed) {
  if (readFailed) *readFailed = false;
  db::Connection* connection = managedObjectContext();
  if (!connection || !note.contentsLink) return std::nullopt;
  auto row = connection->prepare("SELECT ZCONTENTS FROM ZNOTECONTENTS WHERE Z_PK = ?");
  if (!row.valid() || !row.bind(1, *note.contentsLink)) {
    if (readFailed) *readFailed = true;
    return std::nullopt;
  }
  switch (row.step()) {
    case db::Statement::Step::row: return row.optionalBlob(0);
    case db::Statement::Step::done: return std::nullopt;
    case db::Statement::Step::error: break;
  }
  if (readFailed) *readFailed = true;
  return std::nullopt;
}

QStringList ModelManager::splitKeywords(const QString& keywords) {
  if (keywords.isEmpty()) return {};
  return keywords.split(QLatin1Char(','), Qt::KeepEmptyParts);
}

std::optional<QStringList> ModelManager::fetchKeywords() {
  const std::optional<std::vector<ManagedNote>> notes = fetchNotes();
  if (!notes) return std::nullopt;
  QStringList result;
  QSet<QString> seen;  // NFC forms
  for (const ManagedNote& note : *notes) {
    for (const QString& piece : splitKeywords(note.keywords)) {
      const QString normalized = piece.normalized(QString::NormalizationForm_C);
      if (seen.contains(normalized)) continue;
      seen.insert(normalized);
      result.append(piece);
    }
  }
  return result;
}

}  // namespace brimwald::migration
