#pragma once
// Read-only access to the earlier product's database ("Personal.zorvdb", Zorv Notes), for the
// import (MigrationViewController). Main thread.
//
// The earlier store is a SQLite file in Core Data's layout, read here directly through
// SQLCipher's SQLite (no key: the file is not encrypted). Stored format, as far as it is read:
//
//   table          column            type     meaning
//   ZNOTE          Z_PK              INTEGER  row key (fetch order)
//                  ZUNIQUEID         TEXT     note identifier ("" when NULL)
//                  ZTITLE            TEXT     title ("" when NULL)
//                  ZCREATED          REAL     seconds since 2001-01-01 UTC
//                  ZMODIFIED         REAL     seconds since 2001-01-01 UTC
//                  ZISENCRYPTED      INTEGER  0/1
//                  ZKEYWORDS         TEXT     keywords joined by "," ("" when NULL)
//                  ZLATITUDE         REAL     degrees
//                  ZLONGITUDE        REAL     degrees
//                  ZURL              TEXT     the linked file's path or URL ("" when NULL)
//                  ZWINDOWTYPE       INTEGER  the note kind (WindowType)
//                  ZCONTENTSLINK     INTEGER  Z_PK of its ZNOTECONTENTS row, or NULL
//                  ZFOLDER           INTEGER  Z_PK of its ZFOLDER row, or NULL
//                  ZFORM             INTEGER  Z_PK of its ZFORM row, or NULL (not read)
//   ZNOTECONTENTS  Z_PK, ZNOTE       INTEGER  row key, owning note
//                  ZCONTENTS         BLOB     the body (RTF/RTFD, or XML for a form)
//   ZFOLDER        Z_PK              INTEGER  row key
//                  ZUNIQUEID, ZNAME  TEXT     ("" when NULL)
//                  ZPARENT           INTEGER  Z_PK of the enclosing folder, or NULL
//                  ZFOLDERTYPE       INTEGER  the earlier folder kind
//   (Every table also has Z_ENT and Z_OPT; ZFORM, Z_PRIMARYKEY and Z_METADATA are not read.)
//
// The user's files are never opened: the database and its "-wal" and "-shm" files are copied
// into a private temporary folder ("brimwald-migration-XXXXXX", mode 0700, locked while in use;
// one left by a crash goes at the next launch) and the copy is opened, so that what the WAL holds
// is read and the originals stay byte for byte as they were. The copy is deleted with the
// ModelManager. Only regular files are copied: a link, FIFO, device or folder at any of the
// three names is refused without being opened (a FIFO would block the reading thread for ever).
// The three together may hold at most kMaximumStoreSize bytes, far beyond any real store: a
// larger one is refused before a byte is copied (and one that grows past it while it is copied
// is refused then). The window copies on a thread of its own (copyInBackground) and stays
// responsive meanwhile; the copy stops when the ModelManager goes.
//
// The store must be what it claims: each table above a real table (no view, no virtual table)
// whose Z_PK is its INTEGER PRIMARY KEY. Then every fetch reads each row of its table once, so
// that its time and memory follow the size of the file; a fetch also stops at the number of rows
// the table holds.
//
// Opening happens once, on first use; a failure is never retried. A file that is missing, not a
// regular file, not a database, or not a store of the layout above is reported by the line
// "Error adding persistent store: <description>" on standard output and one alert, and every
// fetch then answers nothing. A fetch that fails (a damaged page) answers nothing too, and
// fetchError() says why: it is an error, never an empty store.

#include "store/Database.h"

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include "foundation/PrivateTemporaryFolder.h"
#include <functional>
#include <memory>
#include <thread>
#include <optional>
#include <vector>

namespace brimwald::migration {

// The earlier product's note kinds (ZWINDOWTYPE).
enum WindowType : int {
  HVWrapToWindowType = 0,
  HVWrapToPageType = 1,
  HVStickyWindowType = 2,
  HVPDFWindowType = 3,
  HVImageWindowType = 4,
  HVMovieWindowType = 5,
  HVWebArchiveWindowType = 6,
  HVAudioWindowType = 7,
  HVBookmarkWindowType = 8,
  HVFileWindowType = 9,
  HVFormWindowType = 10,
};

struct ManagedFolder {
  qint64 pk = 0;
  QString uniqueID;
  QString name;
  qint64 folderType = 0;
  std::optional<QString> parentIdentifier;  // uniqueID of the enclosing folder
  QSet<QString> childrenIdentifiers;         // uniqueIDs of the folders directly inside
};

struct ManagedNote {
  qint64 pk = 0;
  QString uniqueID;
  QString title;
  std::optional<double> created;   // absent when the row holds none
  std::optional<double> modified;
  bool isEncrypted = false;
  QString keywords;
  double latitude = 0;
  double longitude = 0;
  QString url;
  int windowType = 0;
  std::optional<qint64> contentsLink;           // ZNOTECONTENTS row
  std::optional<QString> folderIdentifier;      // uniqueID of its folder; absent: no folder
};

class ModelManager {
 public:
  static constexpr const char* kDatabaseFileName = "Personal.zorvdb";
  static constexpr qint64 kMaximumStoreSize = qint64(4) << 30;

  ModelManager();
  ~ModelManager();
  ModelManager(const ModelManager&) = delete;
  ModelManager& operator=(const ModelManager&) = delete;

  void setDatabaseUrl(const QString& path) { _databaseUrl = path; }
  const std::optional<QString>& databaseUrl() const { return _databaseUrl; }

  // Copies the store on a thread of its own, then runs done on context's thread (not when
  // context is gone; context must outlive this ModelManager). Call before the first managedObjectContext(), which then opens that copy
  // (or reports why it could not be made). Without it, managedObjectContext() copies in place.
  void copyInBackground(QObject* context, std::function<void()> done);

  // The open copy of the store, opened on first use; null when opening failed (for good).
  db::Connection* managedObjectContext();
  // Why opening failed ("" while it did not).
  const QString& openError() const { return _openError; }

  // In the store's own order (row key). Nothing without a context or when the fetch fails
  // (fetchError() then says why).
  std::optional<std::vector<ManagedFolder>> fetchFolders();
  std::optional<std::vector<ManagedNote>> fetchNotes();
  // Distinct keywords of every note: each note's keywords split at ",", untrimmed, empty pieces
  // included, in the order of first appearance; strings equal after NFC normalisation count once.
  std::optional<QStringList> fetchKeywords();
  // Why the last fetch failed ("" when it did not, or when there was no context).
  const QString& fetchError() const { return _fetchError; }
  // The body bytes of a note (loaded on demand, one note at a time); absent without contents,
  // and absent with *readFailed set when its row could not be read.
  std::optional<QByteArray> contents(const ManagedNote& note, bool* readFailed = nullptr);

  // The pieces of one note's keywords string (empty string: none).
  static QStringList splitKeywords(const QString& keywords);

 private:
  bool open();
  void reportOpenFailure(const QString& description);
  // The number of rows of a table, the bound of a fetch; nothing when it cannot be read.
  std::optional<qint64> rowCount(const char* table);
  template <class T>
  std::optional<T> fetchFailed(const QString& why);

  struct CopyJob;

  std::optional<QString> _databaseUrl;
  std::shared_ptr<CopyJob> _copyJob;
  std::thread _copyThread;
  bool _opened = false;  // the one attempt has been made
  std::unique_ptr<PrivateTemporaryFolder> _copyFolder;
  std::unique_ptr<db::Connection> _connection;
  QString _openError;
  QString _fetchError;
};

}  // namespace brimwald::migration
