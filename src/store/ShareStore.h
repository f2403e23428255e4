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
// transaction, so a reader sees the previous list or the new one, never a part of it. The
// save pipeline calls ShareStore::exportFolders(manager) after a committed save that changed
// folders.

#include <QByteArray>
#include <QMap>
#include <QString>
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

  ShareStore(QString storePath, QString encryptionPassword);
  ~ShareStore();
  ShareStore(const ShareStore&) = delete;
  ShareStore& operator=(const ShareStore&) = delete;

  // Opens (creating when missing) the file and its tables. The folder holding it must exist.
  bool open();
  bool isOpen() const { return _realm != nullptr; }
  // Replaces all folder rows by one row per folder, in list order, in one transaction.
  // False (nothing changed) without an open file, with an empty password or when the write fails.
  bool exportFolders(const std::vector<Folder>& folders);
  // The sealed archives of every folder row, in row order (for readers and tests).
  std::optional<std::vector<QByteArray>> folderArchives();

  static QByteArray encodeFolderArchive(const Folder& folder);
  // The entries of an archive; absent when the bytes are not a folder archive.
  static std::optional<QMap<QString, QString>> decodeFolderArchive(const QByteArray& archive);
  // Opens a sealed archive with the password and decodes it.
  static std::optional<QMap<QString, QString>> openFolderArchive(const QByteArray& sealed, const QString& password);

 private:
  QString _storePath;
  QString _encryptionPassword;
  std::unique_ptr<db::Connection> _realm;
};

}  // namespace brimwald
