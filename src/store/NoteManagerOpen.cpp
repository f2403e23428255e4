// NoteManager: creating and opening the store, its key file and its passwords.
#include "crypto/EncryptedContainer.h"
#include "foundation/Seams.h"
#include "store/NoteManager.h"
#include "store/NoteSearchIndex.h"
#include "store/StoreFiles.h"

#include <QDir>
#include <QFileInfo>
#include <QMessageAuthenticationCode>
#include <QUuid>
#include <QtGlobal>
#include <cerrno>
#include <cstdio>
#include <sys/random.h>

namespace brimwald {

namespace {

// Serialises every access to key files in this process, so that a password change and an
// open on another thread never see a half-done swap.
std::mutex& keyFileMutex() {
  static std::mutex mutex;
  return mutex;
}

bool creationStepFails(std::string_view step) { return seams::fails(seams::Point::storeCreationStep, step); }

void printConnectionError(const QString& message) {
  const QByteArray line = "Error connecting to database: " + message.toUtf8() + "\n";
  std::fputs(line.constData(), stdout);
  std::fflush(stdout);
}

enum class KeyFileStatus { ok, missing, wrongPassword, damaged };

struct KeyFileRead {
  KeyFileStatus status = KeyFileStatus::missing;
  QByteArray key;
};

// Called with keyFileMutex held.
KeyFileRead readKeyFileLocked(const QString& path, const QString& password) {
  KeyFileRead result;
  if (!storefiles::isFile(path)) return result;
  const auto bytes = storefiles::readWholeFile(path);
  if (!bytes) {
    result.status = KeyFileStatus::damaged;
    return result;
  }
  // The key file always holds one container of a 64-byte key: anything else is damage, not a
  // wrong password.
  if (bytes->size() != NoteManager::kKeyFileSize || bytes->at(0) != 3 || bytes->at(1) != 1) {
    result.status = KeyFileStatus::damaged;
    return result;
  }
  if (password.isEmpty()) {
    result.status = KeyFileStatus::wrongPassword;
    return result;
  }
  auto key = EncryptedContainer::decrypt(*bytes, password);
  if (!key) {
    result.status = KeyFileStatus::wrongPassword;
    return result;
  }
  if (key->size() != NoteManager::kDatabaseKeySize) {
    result.status = KeyFileStatus::damaged;
    return result;
  }
  result.status = KeyFileStatus::ok;
  result.key = *key;
  return result;
}

// Removes a bundle folder that holds nothing but empty "Content" and "Attachment" folders
// (left by an earlier version's failed open). Never removes a file.
bool clearEmptyBundle(const QString& bundle) {
  if (!storefiles::isDirectory(bundle)) return true;
  QDir dir(bundle);
  const auto entries = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  for (const QFileInfo& entry : entries) {
    const bool emptyKnownFolder =
        entry.isDir() && !entry.isSymLink() &&
        (entry.fileName() == QLatin1String(NoteManager::kContentDirectoryName) ||
         entry.fileName() == QLatin1String(NoteManager::kAttachmentDirectoryName)) &&
        QDir(entry.filePath()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    if (!emptyKnownFolder) return false;
  }
  for (const QFileInfo& entry : entries) {
    if (!dir.rmdir(entry.fileName())) return false;
  }
  return QDir().rmdir(bundle);
}

}  // namespace

QByteArray sqlcipherRawKey(const QByteArray& databaseKey) {
  return QMessageAuthenticationCode::hash(QByteArrayLiteral("Brimwald store page key v1"), databaseKey,
                                          QCryptographicHash::Sha256);
}


std::optional<QByteArray> NoteManager::generateEncryptionKey() {
  QByteArray key(kDatabaseKeySize, '\0');
  qsizetype filled = 0;
  while (filled < key.size()) {
    const ssize_t n = ::getrandom(key.data() + filled, size_t(key.size() - filled), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += n;
  }
  return key;
}

std::optional<QByteArray> NoteManager::readEncryptionKeyFile(const QString& path, const QString& password) {
  if (password.isEmpty()) return std::nullopt;
  std::lock_guard lock(keyFileMutex());
  auto read = readKeyFileLocked(path, password);
  if (read.status != KeyFileStatus::ok) return std::nullopt;
  return read.key;
}

bool NoteManager::writeEncryptionKeyFile(const QByteArray& key, const QString& path, const QString& password) {
  if (password.isEmpty() || key.size() != kDatabaseKeySize) return false;
  if (!storefiles::isDirectory(QFileInfo(path).absolutePath())) return false;
  const QByteArray sealed = EncryptedContainer::encrypt(key, password);
  std::lock_guard lock(keyFileMutex());
  return storefiles::writeFileAtomically(path, sealed);
}

std::optional<KeychainPasswordItem::Error> NoteManager::saveKeychainPassword(const QString& password) {
  if (password.isEmpty()) return std::nullopt;
  const KeychainPasswordItem item = KeychainPasswordItem::databasePassword();
  // Writing the item on every open would touch the keyring for nothing.
  const auto current = item.readPassword();
  if (const auto* stored = std::get_if<QString>(&current); stored && *stored == password) {
    _lastKeychainError.reset();
    return std::nullopt;
  }
  auto error = item.savePassword(password);
  if (error) qWarning("Error saving password to keychain - %s", qUtf8Printable(error->description()));
  _lastKeychainError = error;
  return error;
}

storefiles::Writability NoteManager::checkWritability() const {
  const QString store = realmStoreURL();
  return storefiles::checkWritable(databaseBundleURL(),
                                   {store, store + QStringLiteral("-wal"), store + QStringLiteral("-shm"),
                                    contentDirectoryURL(), attachmentDirectoryURL()});
}

bool NoteManager::reopenWhenWritable() {
  if (!_realm || !_encryptionKey) return false;
  if (!isReadOnly()) return true;
  const storefiles::Writability now = checkWritability();
  if (now != storefiles::Writability::writable) {
    _writability = now;
    return false;
  }
  std::lock_guard lock(_writeLock);
  db::OpenOptions options;
  options.rawKey = sqlcipherRawKey(*_encryptionKey);
  auto outcome = db::Connection::open(_realm->path(), options);
  if (outcome.error != db::OpenError::none || outcome.connection->isReadOnly()) return false;
  db::Connection& fresh = *outcome.connection;
  // What the open for reading left as it was.
  if (fresh.userVersion() == kUnpackedStoreSchemaVersion && !fresh.setUserVersion(kStoreSchemaVersion)) return false;
  if (!search::ensureSchema(fresh)) return false;
  if (!_realm->adopt(std::move(outcome.connection))) return false;
  _writability = storefiles::Writability::writable;
  startCheckpointer();
  return true;
}

storefiles::Writability NoteManager::recheckWritabilityAfterFailedWrite(bool* changed) {
  if (changed) *changed = false;
  if (!_realm || isReadOnly()) return _writability;
  const storefiles::Writability now = checkWritability();
  if (now == storefiles::Writability::writable) return now;
  // Nothing is written through the connection from now on: every write fails at once, as on a
  // store opened for reading, and reopenWhenWritable takes a fresh connection once it can.
  _writability = now;
  if (changed) *changed = true;
  return now;
}

OpenResult NoteManager::openStoreFile(const QByteArray& key, bool printErrors, bool readOnly) {
  db::OpenOptions options;
  options.create = false;
  options.readOnly = readOnly;
  options.rawKey = sqlcipherRawKey(key);
  auto outcome = db::Connection::open(realmStoreURL(), options);
  if (outcome.error == db::OpenError::missing) return OpenResult::missing;
  if (outcome.error != db::OpenError::none) {
    _lastOpenFailureReason = outcome.message;
    if (printErrors) printConnectionError(outcome.message);
    return OpenResult::damaged;
  }
  auto version = outcome.connection->userVersion();
  // A store of version 1 differs only in keeping every search text as it is: it reads as it
  // is, and its texts are packed as they are saved again.
  if (version == kUnpackedStoreSchemaVersion && !readOnly) {
    if (!outcome.connection->setUserVersion(kStoreSchemaVersion)) {
      _lastOpenFailureReason = QStringLiteral("cannot upgrade the store: ") + outcome.connection->lastError();
      if (printErrors) printConnectionError(_lastOpenFailureReason);
      return OpenResult::damaged;
    }
    version = outcome.connection->userVersion();
  }
  const bool readable = version && (*version == kStoreSchemaVersion || (readOnly && *version == kUnpackedStoreSchemaVersion));
  if (!readable) {
    _lastOpenFailureReason = version && *version > kStoreSchemaVersion
                                 ? QStringLiteral("the store was made by a newer version of Brimwald")
                                 : QStringLiteral("the file is not a Brimwald store");
    if (printErrors) printConnectionError(_lastOpenFailureReason);
    return OpenResult::damaged;
  }
  // Stores made before the search index existed get it on their first open.
  // (A store that cannot be written gets it once it can: reopenWhenWritable.)
  if (!readOnly && !search::ensureSchema(*outcome.connection)) {
    _lastOpenFailureReason = QStringLiteral("cannot add the search index: ") + outcome.connection->lastError();
    if (printErrors) printConnectionError(_lastOpenFailureReason);
    return OpenResult::damaged;
  }
  _realm = std::shared_ptr<db::Connection>(std::move(outcome.connection));
  _encryptionKey = key;
  if (!readOnly) startCheckpointer();
  return OpenResult::ok;
}

bool NoteManager::createDatabase(const QString& password) {
  if (password.isEmpty()) return false;
  const QString bundle = databaseBundleURL();
  // Never replace a store; an empty bundle left by an earlier failure is cleared.
  if (!clearEmptyBundle(bundle)) return false;
  const auto key = generateEncryptionKey();
  if (!key) return false;

  // Everything is made in a hidden folder beside the bundle and renamed into place at the end,
  // so that a failure leaves nothing that looks like a store.
  const QString parent = QFileInfo(bundle).absolutePath();
  if (!storefiles::makePrivateDirectory(parent)) return false;
  const QString stagingPrefix = QStringLiteral(".") + QLatin1String(kBundleName) + QStringLiteral(".new-");
  // A creation that was cut off (a crash) leaves its staging folder: it never held notes.
  for (const QString& stale : QDir(parent).entryList({stagingPrefix + QLatin1Char('*')},
                                                     QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
    QDir(parent + QLatin1Char('/') + stale).removeRecursively();
  }
  const QString staging = parent + QLatin1Char('/') + stagingPrefix + QUuid::createUuid().toString(QUuid::WithoutBraces);
  auto cleanUp = [&] {
    QDir(staging).removeRecursively();
    return false;
  };
  if (!storefiles::makePrivateDirectory(staging) ||
      !storefiles::makePrivateDirectory(staging + QLatin1Char('/') + QLatin1String(kContentDirectoryName)) ||
      !storefiles::makePrivateDirectory(staging + QLatin1Char('/') + QLatin1String(kAttachmentDirectoryName))) {
    return cleanUp();
  }

  const QString blobPassword = QString::fromLatin1(EncryptedContainer::secureRandomBytes(32).toBase64());
  {
    db::OpenOptions options;
    options.create = true;
    options.rawKey = sqlcipherRawKey(*key);
    auto outcome = db::Connection::open(staging + QLatin1Char('/') + QLatin1String(kStoreFileName), options);
    if (outcome.error != db::OpenError::none) {
      printConnectionError(outcome.message);
      return cleanUp();
    }
    db::Connection& connection = *outcome.connection;
    if (!createStoreSchema(connection)) {
      printConnectionError(connection.lastError());
      return cleanUp();
    }
    const bool settingSaved = !creationStepFails("blobPasswordSetting") && connection.write([&] {
      Setting setting(Settings::blobPassword, blobPassword);
      return objects::addOrUpdate(connection, setting);
    });
    if (!settingSaved) return cleanUp();
    // Closing the only connection folds the write-ahead log into the file and removes it.
  }

  const QString stagedKeyFile = staging + QLatin1Char('/') + QLatin1String(kKeyFileName);
  if (creationStepFails("keyFile") || !writeEncryptionKeyFile(*key, stagedKeyFile, password)) return cleanUp();
  // Read it back: a store whose key file does not open is lost.
  if (readEncryptionKeyFile(stagedKeyFile, password) != key) return cleanUp();

  if (!storefiles::fsyncDirectory(staging) || !storefiles::renameDurably(staging, bundle)) return cleanUp();

  if (openStoreFile(*key, true) != OpenResult::ok) return false;
  _lastOpenResult = OpenResult::ok;
  setCachedBlobPassword(databaseBundleURL(), blobPassword);
  afterStoreOpened();
  _newlyCreated = true;
  saveKeychainPassword(password);
  createDefaultRecords();
  return true;
}

bool NoteManager::connectToDatabase(const QString& password) { return openDatabase(password) == OpenResult::ok; }

OpenResult NoteManager::openDatabase(const QString& password) {
  _lastOpenFailureReason.clear();
  auto finish = [&](OpenResult result) {
    _lastOpenResult = result;
    if (result != OpenResult::damaged) _lastOpenFailureReason.clear();
    return result;
  };
  if (password.isEmpty()) return finish(OpenResult::wrongPassword);
  if (!databaseExists()) return finish(OpenResult::missing);

  KeyFileRead keyFile;
  {
    std::lock_guard lock(keyFileMutex());
    keyFile = readKeyFileLocked(encryptionKeyFileURL(), password);
  }
  switch (keyFile.status) {
    case KeyFileStatus::ok: break;
    case KeyFileStatus::missing: return finish(OpenResult::missing);
    case KeyFileStatus::wrongPassword: return finish(OpenResult::wrongPassword);
    case KeyFileStatus::damaged:
      _lastOpenFailureReason = QStringLiteral("the key file is damaged");
      printConnectionError(_lastOpenFailureReason);
      return finish(OpenResult::damaged);
  }

  // The old store stays open until the new one is: a failed open changes nothing. Its
  // checkpointer stops first; the old connection closes after the new one is open.
  auto previous = std::move(_realm);
  auto previousKey = std::move(_encryptionKey);
  const storefiles::Writability previousWritability = _writability;
  _checkpointer.reset();
  auto restorePrevious = [&] {
    _checkpointer.reset();
    _realm = std::move(previous);
    _encryptionKey = std::move(previousKey);
    _writability = previousWritability;
    if (_writability == storefiles::Writability::writable) startCheckpointer();
  };
  // A store that cannot be written (a full disk, a folder or file that cannot be written) is
  // opened for reading: every note stays readable until it can be written again.
  _writability = checkWritability();
  OpenResult opened = openStoreFile(keyFile.key, true, isReadOnly());
  if (opened == OpenResult::damaged && !isReadOnly()) {
    // The disk may have filled, or the folder become read-only, since the check.
    _writability = checkWritability();
    if (isReadOnly()) opened = openStoreFile(keyFile.key, true, true);
  }
  if (opened == OpenResult::ok && _realm->isReadOnly() && !isReadOnly()) _writability = storefiles::Writability::readOnly;
  if (opened != OpenResult::ok) {
    restorePrevious();
    return finish(opened);
  }
  if (!createContentDirectory() || !createAttachmentDirectory()) {
    _lastOpenFailureReason = QStringLiteral("cannot create the Content and Attachment folders");
    printConnectionError(_lastOpenFailureReason);
    restorePrevious();
    return finish(OpenResult::damaged);
  }
  if (const auto blobPassword = settingValueForKey(Settings::blobPassword))
    setCachedBlobPassword(databaseBundleURL(), *blobPassword);
  afterStoreOpened();
  saveKeychainPassword(password);
  return finish(OpenResult::ok);
}

std::unique_ptr<NoteManager> NoteManager::initOpeningExistingStore() { return initOpeningExistingStore(rootFolder()); }

std::unique_ptr<NoteManager> NoteManager::initOpeningExistingStore(const QString& rootFolder) {
  auto manager = std::make_unique<NoteManager>(rootFolder);
  if (!manager->databaseExists() || !storefiles::isFile(manager->encryptionKeyFileURL())) return nullptr;
  const auto password = KeychainPasswordItem::databasePassword().readPassword();
  const auto* text = std::get_if<QString>(&password);
  if (!text || !manager->connectToDatabase(*text)) return nullptr;
  return manager;
}

std::function<std::unique_ptr<NoteManager>()> NoteManager::instanceOpener() const {
  if (!_realm || !_encryptionKey || isReadOnly()) return {};
  return [root = _rootFolder, key = *_encryptionKey]() -> std::unique_ptr<NoteManager> {
    auto manager = std::make_unique<NoteManager>(root);
    if (!manager->openWithKey(key)) return nullptr;
    return manager;
  };
}

bool NoteManager::openWithKey(const QByteArray& key) {
  if (!databaseExists()) return false;
  _writability = checkWritability();
  if (isReadOnly() || openStoreFile(key, false) != OpenResult::ok) {
    forgetStore();
    return false;
  }
  if (_realm->isReadOnly()) {
    forgetStore();
    return false;
  }
  // The instance that holds the key opened the store and cached its blob password.
  if (cachedBlobPassword(databaseBundleURL()).isEmpty()) {
    if (const auto blobPassword = settingValueForKey(Settings::blobPassword))
      setCachedBlobPassword(databaseBundleURL(), *blobPassword);
  }
  afterStoreOpened();
  _lastOpenResult = OpenResult::ok;
  return true;
}

bool NoteManager::changePassword(const QString& oldPassword, const QString& newPassword) {
  if (oldPassword.isEmpty() || newPassword.isEmpty()) return false;
  const QString keyFilePath = encryptionKeyFileURL();
  const QString temporaryPath = temporaryEncryptionKeyFileURL();
  {
    std::lock_guard lock(keyFileMutex());
    const auto current = readKeyFileLocked(keyFilePath, oldPassword);
    if (current.status != KeyFileStatus::ok) return false;
    const QByteArray sealed = EncryptedContainer::encrypt(current.key, newPassword);
    if (!storefiles::writeFileAtomically(temporaryPath, sealed)) return false;
    // Only a key file that opens with the new password may replace the old one.
    const auto check = readKeyFileLocked(temporaryPath, newPassword);
    if (check.status != KeyFileStatus::ok || check.key != current.key) {
      QFile::remove(temporaryPath);
      return false;
    }
    // rename(2) replaces the key file in one step: no backup copy is needed.
    if (!storefiles::renameDurably(temporaryPath, keyFilePath)) return false;
  }
  saveKeychainPassword(newPassword);
  return true;
}

bool NoteManager::verifyPassword(const QString& password) const {
  return readEncryptionKeyFile(encryptionKeyFileURL(), password).has_value();
}

}  // namespace brimwald
