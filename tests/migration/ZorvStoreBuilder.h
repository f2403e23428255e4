#pragma once
// Writes an earlier-product database ("Personal.zorvdb") for the migration tests, in Core
// Data's SQLite layout (see src/migration/ModelManager.h for the tables read), from a short
// description: folders, and notes with kind, keywords, body, encrypted flag. The file is a
// plain SQLite file written through SQLCipher's SQLite with no key.
//
// walOnly: the rows stay in the "-wal" file (the main file holds only the schema), as when
// the earlier product was still running: the file is copied away while a second connection
// keeps the WAL from being checkpointed.
//
// No GoogleTest here (the benchmark uses it too): a write that SQLite refuses is a fault of
// the fixture itself and stops the program with the SQLite message.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sqlcipher/sqlite3.h>
#include <variant>
#include <string>
#include <vector>

#include "migration/ModelManager.h"

namespace brimwald::test {

struct ZorvFolder {
  QString uniqueID;
  QString name;
  std::optional<QString> parentUniqueID;
};

struct ZorvNote {
  QString title;
  int kind = 0;
  QString keywords;
  std::optional<QByteArray> body;  // absent: no contents row
  bool encrypted = false;
  std::optional<QString> folderUniqueID;
  QString url;
  std::optional<double> created = 600000000.0;
  std::optional<double> modified = 600000100.0;
  double latitude = 0;
  double longitude = 0;
  std::optional<QString> uniqueID;  // default: made from the row number
};

struct ZorvStore {
  std::vector<ZorvFolder> folders;
  std::vector<ZorvNote> notes;
};

class ZorvStoreBuilder {
 public:
  // Writes the store into folder (made when missing) and returns the database's path.
  static QString write(const QString& folder, const ZorvStore& store, bool walOnly = false) {
    QDir().mkpath(folder);
    const QString finalPath = QDir(folder).filePath(QStringLiteral("Personal.zorvdb"));
    // With walOnly the store is written beside and its three files copied while the
    // connection is open: closing it would checkpoint the rows into the main file.
    const QString staging = QDir(folder).filePath(QStringLiteral(".staging"));
    if (walOnly) QDir().mkpath(staging);
    const QString path = walOnly ? QDir(staging).filePath(QStringLiteral("Personal.zorvdb")) : finalPath;
    for (const QString& p : {finalPath, path}) {
      QFile::remove(p);
      QFile::remove(p + QStringLiteral("-wal"));
      QFile::remove(p + QStringLiteral("-shm"));
    }
    sqlite3* db = nullptr;
    check(db, sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              nullptr) == SQLITE_OK, "open");
    exec(db, "PRAGMA journal_mode = WAL");
    exec(db, schema());
    if (walOnly) {
      // The schema goes into the main file; the rows stay in the WAL: no checkpoint, not even
      // when the connection closes.
      exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
      exec(db, "PRAGMA wal_autocheckpoint = 0");
    }
    exec(db, "BEGIN");
    qint64 pk = 0;
    for (const ZorvFolder& folder : store.folders) {
      ++pk;
      run(db, "INSERT INTO ZFOLDER (Z_PK, Z_ENT, Z_OPT, ZUNIQUEID, ZNAME, ZFOLDERTYPE, ZPARENT) VALUES (?, 2, 1, ?, ?, 0, "
              "(SELECT Z_PK FROM ZFOLDER WHERE ZUNIQUEID = ?))",
          {pk, folder.uniqueID, folder.name, folder.parentUniqueID});
    }
    qint64 notePk = 0;
    for (const ZorvNote& note : store.notes) {
      ++notePk;
      std::optional<qint64> contentsPk;
      if (note.body) {
        contentsPk = notePk;
        run(db, "INSERT INTO ZNOTECONTENTS (Z_PK, Z_ENT, Z_OPT, ZNOTE, ZCONTENTS) VALUES (?, 3, 1, ?, ?)",
            {notePk, notePk, *note.body});
      }
      const QString uniqueID = note.uniqueID.value_or(QStringLiteral("ZORV-NOTE-%1").arg(notePk));
      run(db,
          "INSERT INTO ZNOTE (Z_PK, Z_ENT, Z_OPT, ZUNIQUEID, ZTITLE, ZCREATED, ZMODIFIED, ZISENCRYPTED, ZKEYWORDS, "
          "ZLATITUDE, ZLONGITUDE, ZURL, ZWINDOWTYPE, ZCONTENTSLINK, ZFOLDER, ZFORM) VALUES (?, 1, 1, ?, ?, ?, ?, ?, ?, "
          "?, ?, ?, ?, ?, (SELECT Z_PK FROM ZFOLDER WHERE ZUNIQUEID = ?), NULL)",
          {notePk, uniqueID, note.title, note.created, note.modified, qint64(note.encrypted ? 1 : 0), note.keywords,
           note.latitude, note.longitude, note.url, qint64(note.kind), contentsPk, note.folderUniqueID});
    }
    run(db, "UPDATE Z_PRIMARYKEY SET Z_MAX = ? WHERE Z_NAME = 'Note'", {notePk});
    exec(db, "COMMIT");
    if (walOnly) {
      for (const char* suffix : {"", "-wal", "-shm"}) {
        check(db, QFile::copy(path + QLatin1String(suffix), finalPath + QLatin1String(suffix)), "copy");
      }
    }
    sqlite3_close(db);
    if (walOnly) QDir(staging).removeRecursively();
    return finalPath;
  }

  // A store of the layout read, changed by sql afterwards (tables made views, keys made plain
  // columns, rows added), as a damaged or hostile file may be.
  static QString writeAltered(const QString& folder, const char* sql) {
    const QString path = write(folder, ZorvStore{});
    sqlite3* db = nullptr;
    check(db, sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK,
          "open");
    exec(db, sql);
    exec(db, "PRAGMA journal_mode = DELETE");
    sqlite3_close(db);
    return path;
  }

  // A store of another layout: the note table lacks a column that is read.
  static QString writeWrongSchema(const QString& folder) {
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(QStringLiteral("Personal.zorvdb"));
    sqlite3* db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    exec(db, "CREATE TABLE ZNOTE (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZTITLE VARCHAR);"
             "CREATE TABLE ZFOLDER (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZNAME VARCHAR);");
    sqlite3_close(db);
    return path;
  }

 private:
  using Bound = std::variant<std::monostate, qint64, double, QString, QByteArray>;
  struct Arg {
    Bound value;
    Arg(qint64 v) : value(v) {}
    Arg(int v) : value(qint64(v)) {}
    Arg(double v) : value(v) {}
    Arg(const QString& v) : value(v) {}
    Arg(const QByteArray& v) : value(v) {}
    Arg(const std::optional<QString>& v) { if (v) value = *v; }
    Arg(const std::optional<double>& v) { if (v) value = *v; }
    Arg(const std::optional<qint64>& v) { if (v) value = *v; }
  };

  static const char* schema() {
    return "CREATE TABLE ZFOLDER (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZFOLDERTYPE INTEGER, "
           "ZPARENT INTEGER, ZNAME VARCHAR, ZUNIQUEID VARCHAR);"
           "CREATE TABLE ZFORM (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZDEFINITION VARCHAR, "
           "ZNAME VARCHAR, ZUNIQUEID VARCHAR);"
           "CREATE TABLE ZNOTE (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZISENCRYPTED INTEGER, "
           "ZWINDOWTYPE INTEGER, ZCONTENTSLINK INTEGER, ZFOLDER INTEGER, ZFORM INTEGER, ZCREATED TIMESTAMP, "
           "ZMODIFIED TIMESTAMP, ZLATITUDE FLOAT, ZLONGITUDE FLOAT, ZKEYWORDS VARCHAR, ZTITLE VARCHAR, "
           "ZUNIQUEID VARCHAR, ZURL VARCHAR);"
           "CREATE TABLE ZNOTECONTENTS (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZNOTE INTEGER, "
           "ZCONTENTS BLOB);"
           "CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER);"
           "INSERT INTO Z_PRIMARYKEY VALUES (1, 'Note', 0, 0), (2, 'Folder', 0, 0), (3, 'NoteContents', 0, 0), "
           "(4, 'Form', 0, 0);"
           "CREATE TABLE Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID VARCHAR(255), Z_PLIST BLOB);"
           "INSERT INTO Z_METADATA VALUES (1, 'F0A3C2E4-0000-4000-8000-000000000001', NULL);";
  }

  static void check(sqlite3* db, bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "ZorvStoreBuilder: %s failed: %s\n", what, db ? sqlite3_errmsg(db) : "");
    std::abort();
  }

  static void exec(sqlite3* db, const char* sql) {
    check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
  }

  static void run(sqlite3* db, const char* sql, std::initializer_list<Arg> args) {
    sqlite3_stmt* stmt = nullptr;
    check(db, sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK, sql);
    int index = 0;
    for (const Arg& arg : args) {
      ++index;
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) sqlite3_bind_null(stmt, index);
            else if constexpr (std::is_same_v<T, qint64>) sqlite3_bind_int64(stmt, index, v);
            else if constexpr (std::is_same_v<T, double>) sqlite3_bind_double(stmt, index, v);
            else if constexpr (std::is_same_v<T, QString>) {
              const QByteArray utf8 = v.toUtf8();
              sqlite3_bind_text(stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
            } else {
              sqlite3_bind_blob(stmt, index, v.constData(), int(v.size()), SQLITE_TRANSIENT);
            }
          },
          arg.value);
    }
    check(db, sqlite3_step(stmt) == SQLITE_DONE, sql);
    sqlite3_finalize(stmt);
  }
};

}  // namespace brimwald::test
