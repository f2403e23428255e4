#pragma once
// The share store: "Share.realm" beside the note store, a small unencrypted SQLite file
// (opened through the SQLCipher library without a key) from which a separate helper
// application reads the folder list without opening the encrypted store. Each folder is one
// row holding a folder archive sealed in an encrypted container (crypto/EncryptedContainer.h)
// with the database password.
//
// Tables: ShareFolder (folderArchive BLOB) and ShareNote (noteArchive BLOB; declared for the
// helper, never written here). Rows are anonymous.
//
// Folder archive (a stored format; the bytes sealed in each folderArchive):
//   offset  size  field
//   0       4     magic "BWSF"
//   4       1     version 1
//   5       1     entry count n (4)
//   6       ...   n entries, each: key length (2 bytes, big-endian), key (UTF-8),
//                 value length (4 bytes, big-endian), value (UTF-8)
// The entries, in this order: "identifier" (the folder's identifier), "name",
// "parentIdentifier" (the parent's identifier, "" for a top-level folder) and "type" (the
// FolderType code in decimal, e.g. "300"). Readers look entries up by key and ignore keys
// they do not know; nothing may follow the last entry.
//
// An export replaces every ShareFolder row by one row per folder of the store in a single
// transaction, so a reader sees the previous list or the new one, never a part of it.
//
// After a committed save that changed folders, the save pipeline calls
// ShareStore::scheduleFolderExport(manager): the saving thread only reads the folder list and
// the password; one process-wide background worker seals and writes it. Exports are
// coalesced per share file (a newer list replaces one not yet written), and the worker keeps
// the sealed archive of every folder it wrote, so only folders whose archive changed are
// sealed again (the two key derivations per folder are the whole cost). A NoteManager being
// destroyed waits for its file's pending export, so nothing is written after its store
// closed; the application calls ShareStore::flushFolderExports() on quit.

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QtGlobal>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "store/Database.h"
#include "store/StoreObjects.h"

namespace brimwald {

class NoteManager;

namespace ShareFolderKeys {
inline constexpr const char* identifier = "identifier";
inline constexpr const char* name = "name";
inline constexpr const char* parentIdentifier = "parentIdentifier";
inline constexpr const char* type = "type";
}  // namespace ShareFolderKeys

class ShareStore {
 public:
  // Posted (distributed) by the helper application when it saved a note; observed, ignored.
  static constexpr const char* kNoteSavedInHelperApplicationNotification =
      "DivuvEdidi_NoteSavedInHelperApplication_Brimwald";

  // The share file of the manager's store, sealed with the database password from the
  // keychain: every folder of the store, in one transaction. Skipped (false, logged) when the
  // keychain holds no password or the file cannot be opened or written.
  static bool exportFolders(NoteManager& manager);

  // The same export on the background worker: the folders and password are read here (the
  // worker gets copies) and the write is queued, replacing a queued one for the same file.
  // False (logged, nothing queued) when the store is closed or the keychain holds no password.
  static bool scheduleFolderExport(NoteManager& manager);
  // Queues an export of these folders to the share file at sharePath (used by the above).
  static void scheduleFolderExport(const QString& sharePath, QString encryptionPassword, std::vector<Folder> folders);
  // Waits until every queued export is written (or failed). Call before the process quits.
  static void flushFolderExports();
  // Waits for the queued export of one share file, then closes the worker's connection to it.
  // NoteManager's destructor calls it for its store.
  static void finishFolderExports(const QString& sharePath);

  struct ExportStatistics {
    quint64 exportsWritten = 0;   // lists the worker wrote
    quint64 archivesSealed = 0;   // folder archives it sealed (the others were reused)
  };
  static ExportStatistics exportStatistics();
  // While held, the worker starts no queued export (for tests and benchmarks that need
  // several exports queued at once). Any flush or finish releases the hold.
  static void holdFolderExports();

  ShareStore(QString storePath, QString encryptionPassword);
  ~ShareStore();
  ShareStore(const ShareStore&) = delete;
  ShareStore& operator=(const ShareStore&) = delete;

  // Opens (creating when missing) the file and its tables. The folder holding it must exist.
  bool open();
  bool isOpen() const { return _realm != nullptr; }
  // Closes the file; the archives sealed by this instance are kept for its next export.
  void close() { _realm.reset(); }
  // Replaces all folder rows by one row per folder, in list order, in one transaction.
  // False (nothing changed) without an open file, with an empty password or when the write fails.
  bool exportFolders(const std::vector<Folder>& folders);
  // As above, but a folder whose archive is unchanged since this instance's last successful
  // export keeps the sealed bytes written then instead of being sealed again.
  bool exportFoldersReusingSealed(const std::vector<Folder>& folders, quint64* sealedCount = nullptr);
  const QString& encryptionPassword() const { return _encryptionPassword; }
  // The sealed archives of every folder row, in row order (for readers and tests).
  std::optional<std::vector<QByteArray>> folderArchives();

  static QByteArray encodeFolderArchive(const Folder& folder);
  // The entries of an archive; absent when the bytes are not a folder archive.
  static std::optional<QMap<QString, QString>> decodeFolderArchive(const QByteArray& archive);
  // Opens a sealed archive with the password and decodes it.
  static std::optional<QMap<QString, QString>> openFolderArchive(const QByteArray& sealed, const QString& password);

 private:
  bool writeSealed(const std::vector<QByteArray>& sealed);

  QString _storePath;
  QString _encryptionPassword;
  std::unique_ptr<db::Connection> _realm;
  std::map<QByteArray, QByteArray> _sealedByArchive;  // archive -> sealed bytes last written
};

}  // namespace brimwald
