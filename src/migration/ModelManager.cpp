#include "migration/ModelManager.h"

#include "kit/Localization.h"
#include "kit/ModalRunner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdio>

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

// The columns of a table; empty when the table is missing. The table names are our constants.
QStringList columnsOf(db::Connection& connection, const char* table) {
  QStringList columns;
  auto info = connection.prepare(std::string("PRAGMA table_info(") + table + ")");
  if (!info.valid()) return columns;
  while (info.step() == db::Statement::Step::row) columns.append(info.text(1).toUpper());
  return columns;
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

bool copyIfPresent(const QString& from, const QString& to, bool required, QString& error) {
  if (!QFileInfo::exists(from)) {
    if (required) error = QStringLiteral("The file \"%1\" does not exist.").arg(QFileInfo(from).fileName());
    return !required;
  }
  QFile source(from);
  if (!source.copy(to)) {
    error = QStringLiteral("The file \"%1\" could not be read: %2").arg(QFileInfo(from).fileName(), source.errorString());
    return false;
  }
  QFile::setPermissions(to, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  return true;
}

}  // namespace

ModelManager::ModelManager() = default;

ModelManager::~ModelManager() {
  _connection.reset();  // before its files go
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
  _copyFolder = std::make_unique<PrivateTemporaryFolder>(kMigrationFolderPrefix);
  if (!_copyFolder->isValid()) {
    reportOpenFailure(QStringLiteral("A temporary folder could not be made: ") + _copyFolder->errorString());
    return false;
  }
  const QString copy = _copyFolder->filePath(QString::fromLatin1(kDatabaseFileName));
  QString error;
  if (!copyIfPresent(*_databaseUrl, copy, true, error) ||
      !copyIfPresent(*_databaseUrl + QStringLiteral("-wal"), copy + QStringLiteral("-wal"), false, error) ||
      !copyIfPresent(*_databaseUrl + QStringLiteral("-shm"), copy + QStringLiteral("-shm"), false, error)) {
    reportOpenFailure(error);
    return false;
  }
  db::OpenOptions options;
  options.create = false;
  options.fullSync = false;
  options.cacheSizeKiB = 2048;  // the import reads each row once: no need to keep pages
  auto outcome = db::Connection::open(copy, options);
  if (!outcome.connection) {
    reportOpenFailure(outcome.error == db::OpenError::notADatabase
                          ? QStringLiteral("The file is not a database.")
                          : QStringLiteral("The database could not be opened: ") + outcome.message);
    return false;
  }
  for (const RequiredTable& required : requiredTables()) {
    const QStringList present = columnsOf(*outcome.connection, required.table);
    if (present.isEmpty()) {
      reportOpenFailure(QStringLiteral("The database has no table %1: it is not a Zorv Notes 9.3.7 database.")
                            .arg(QLatin1String(required.table)));
      return false;
    }
    for (const QString& column : required.columns) {
      if (!present.contains(column)) {
        reportOpenFailure(QStringLiteral("The table %1 has no column %2: it is not a Zorv Notes 9.3.7 database.")
                              .arg(QLatin1String(required.table), column));
        return false;
      }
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

std::vector<ManagedFolder> ModelManager::fetchFolders() {
  std::vector<ManagedFolder> folders;
  db::Connection* connection = managedObjectContext();
  if (!connection) return folders;
  auto rows = connection->prepare(
      "SELECT Z_PK, ZUNIQUEID, ZNAME, ZFOLDERTYPE, ZPARENT FROM ZFOLDER ORDER BY Z_PK");
  if (!rows.valid()) return folders;
  std::vector<std::optional<qint64>> parents;
  db::Statement::Step step;
  while ((step = rows.step()) == db::Statement::Step::row) {
    ManagedFolder folder;
    folder.pk = rows.int64(0);
    folder.uniqueID = textOrEmpty(rows, 1);
    folder.name = textOrEmpty(rows, 2);
    folder.folderType = rows.isNull(3) ? 0 : rows.int64(3);
    folders.push_back(std::move(folder));
    parents.push_back(optionalInt(rows, 4));
  }
  if (step == db::Statement::Step::error) return {};
  for (size_t i = 0; i < folders.size(); ++i) {
    if (!parents[i]) continue;
    for (auto& parent : folders) {
      if (parent.pk == *parents[i]) {
        folders[i].parentIdentifier = parent.uniqueID;
        parent.childrenIdentifiers.insert(folders[i].uniqueID);
        break;
      }
    }
  }
  return folders;
}

std::vector<ManagedNote> ModelManager::fetchNotes() {
  std::vector<ManagedNote> notes;
  db::Connection* connection = managedObjectContext();
  if (!connection) return notes;
  auto rows = connection->prepare(
      "SELECT n.Z_PK, n.ZUNIQUEID, n.ZTITLE, n.ZCREATED, n.ZMODIFIED, n.ZISENCRYPTED, n.ZKEYWORDS, n.ZLATITUDE, "
      "n.ZLONGITUDE, n.ZURL, n.ZWINDOWTYPE, n.ZCONTENTSLINK, n.ZFOLDER, f.ZUNIQUEID "
      "FROM ZNOTE n LEFT JOIN ZFOLDER f ON f.Z_PK = n.ZFOLDER ORDER BY n.Z_PK");
  if (!rows.valid()) return notes;
  db::Statement::Step step;
  while ((step = rows.step()) == db::Statement::Step::row) {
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
    // A note whose folder row is gone counts as a note without folder.
    if (!rows.isNull(12) && !rows.isNull(13)) note.folderIdentifier = rows.text(13);
    else if (!rows.isNull(12) && rows.isNull(13)) {
      // The folder row exists but holds no identifier: it reads as "".
      auto folder = connection->prepare("SELECT count(*) FROM ZFOLDER WHERE Z_PK = ?");
      folder.bind(1, rows.int64(12));
      if (folder.step() == db::Statement::Step::row && folder.int64(0) > 0) note.folderIdentifier = QString();
    }
    notes.push_back(std::move(note));
  }
  if (step == db::Statement::Step::error) return {};
  return notes;
}

std::optional<QByteArray> ModelManager::contents(const ManagedNote& note) {
  db::Connection* connection = managedObjectContext();
  if (!connection || !note.contentsLink) return std::nullopt;
  auto row = connection->prepare("SELECT ZCONTENTS FROM ZNOTECONTENTS WHERE Z_PK = ?");
  if (!row.valid() || !row.bind(1, *note.contentsLink) || row.step() != db::Statement::Step::row) return std::nullopt;
  return row.optionalBlob(0);
}

QStringList ModelManager::splitKeywords(const QString& keywords) {
  if (keywords.isEmpty()) return {};
  return keywords.split(QLatin1Char(','), Qt::KeepEmptyParts);
}

QStringList ModelManager::fetchKeywords() {
  QStringList result;
  QSet<QString> seen;  // NFC forms
  for (const ManagedNote& note : fetchNotes()) {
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
