// NoteManager: instances, locations, settings, the blob-password cache and the write primitive.
#include "store/NoteManager.h"

#include "foundation/NotificationCenter.h"
#include "foundation/Paths.h"
#include "store/BlobJournal.h"
#include "store/ShareStore.h"
#include "store/StoreFiles.h"

#include <QDir>

namespace brimwald {

namespace {

// Guards rootSlot. Both are function-local statics, created at first use, so the root can be set
// at any point of start-up.
std::mutex& rootMutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<QString>& rootSlot() {
  static std::optional<QString> root;
  return root;
}

}  // namespace

NoteManager::NoteManager() : NoteManager(rootFolder()) {}

// Cleaning drops a trailing slash, so "/data/" and "/data" give the same paths below.
NoteManager::NoteManager(const QString& rootFolder) : _rootFolder(QDir::cleanPath(rootFolder)) {}

// A folder list queued for this store's share file is written before the store goes.
NoteManager::~NoteManager() {
  ShareStore::finishFolderExports(shareStoreURL());
  // After close() there is no _realm, and close() has already done this wait itself.
  if (_realm) waitForLeftoverSweeps(databaseBundleURL());
}

// The instance is made at the first call and takes its root folder then. setRootFolder changes
// only the slot, so it has to run before that call to have an effect here.
NoteManager& NoteManager::shared() {
  static NoteManager instance;
  return instance;
}

void NoteManager::setRootFolder(const QString& folder) {
  std::lock_guard lock(rootMutex());
  rootSlot() = QDir::cleanPath(folder);
}

// A folder that was set wins over the platform default. The inner block ends the lock before Paths
// is asked, and the set value is copied while the lock is still held.
QString NoteManager::rootFolder() {
  {
    std::lock_guard lock(rootMutex());
    if (rootSlot()) return *rootSlot();
  }
  return Paths::dataRoot();
}

// The other store paths are built on this one, so two managers with the same root work on the same
// files.
QString NoteManager::databaseBundleURL() const {
  return _rootFolder + QStringLiteral("/Library/Application Support/Brimwald/") + QLatin1String(kBundleName);
}

QString NoteManager::contentDirectoryURL() const {
  return databaseBundleURL() + QLatin1Char('/') + QLatin1String(kContentDirectoryName);
}
QString NoteManager::attachmentDirectoryURL() const {
  return databaseBundleURL() + QLatin1Char('/') + QLatin1String(kAttachmentDirectoryName);
}
QString NoteManager::encryptionKeyFileURL() const {
  return databaseBundleURL() + QLatin1Char('/') + QLatin1String(kKeyFileName);
}
QString NoteManager::temporaryEncryptionKeyFileURL() const {
  return databaseBundleURL() + QLatin1Char('/') + QLatin1String(kTemporaryKeyFileName);
}
QString NoteManager::realmStoreURL() const {
  return databaseBundleURL() + QLatin1Char('/') + QLatin1String(kStoreFileName);
}
QString NoteManager::shareStoreURL() const {
  return databaseBundleURL() + QLatin1Char('/') + QLatin1String(kShareStoreFileName);
}

// Looks only for the bundle directory; a bundle without a store file in it counts as existing.
bool NoteManager::databaseExists() const { return storefiles::isDirectory(databaseBundleURL()); }

bool NoteManager::createDatabaseBundleDirectory() { return storefiles::makePrivateDirectory(databaseBundleURL()); }
bool NoteManager::createContentDirectory() { return storefiles::makePrivateDirectory(contentDirectoryURL()); }
bool NoteManager::createAttachmentDirectory() { return storefiles::makePrivateDirectory(attachmentDirectoryURL()); }

// An optional cannot say why there is no value. Callers that must tell a failed read from a
// missing key need readSetting.
std::optional<QString> NoteManager::settingValueForKey(const QString& key) { return readSetting(key).orNothing(); }

StoreRead<QString> NoteManager::readSetting(const QString& key) {
  if (!_realm) return StoreRead<QString>::failed(QStringLiteral("no store is open"));
  auto row = objects::first<Setting>(*_realm, db::Predicate::equal(RealmSettingKeys::theKey, key));
  // A row that was not found is passed on with its own outcome, and only a found row may be
  // dereferenced below.
  if (!row.isFound()) return row.as<QString>();
  return std::move(row->theValue);
}

// Without a path this reads the bundle cached last, which need not be this manager's, and gives a
// null string when there is none.
QString NoteManager::cachedBlobPassword() {
  const QString bundle = blobs::lastCachedBundle();
  return bundle.isEmpty() ? QString() : blobs::cachedPassword(bundle);
}

void NoteManager::setCachedBlobPassword(const QString& password) { blobs::setEveryCachedPassword(password); }

QString NoteManager::cachedBlobPassword(const QString& bundlePath) { return blobs::cachedPassword(bundlePath); }

void NoteManager::setCachedBlobPassword(const QString& bundlePath, const QString& password) {
  blobs::setCachedPassword(bundlePath, password);
}

// False also when no store is open.
bool NoteManager::refresh() {
  if (!_realm) return false;
  return _realm->takeExternalChange();
}

// The order matters: exports and sweeps are finished before _writeLock is taken, so it is not held
// during those waits, and the store is still open while they end. A second call returns at once,
// since forgetStore has cleared _realm.
void NoteManager::close() {
  if (!_realm) return;
  ShareStore::finishFolderExports(shareStoreURL());
  removeFinishedMarkersWhenLast();
  waitForLeftoverSweeps(databaseBundleURL());
  std::lock_guard lock(_writeLock);
  // The checkpointer works on a connection of its own, so it is ended before the last checkpoint
  // truncates the log. A store open for reading only skips that checkpoint.
  _checkpointer.reset();
  if (!isReadOnly()) _realm->checkpointAndTruncate();
  forgetStore();
}

// Takes no lock itself; close() calls it with _writeLock held. The checkpointer goes before the
// connection, and writability returns to its default so that the last store's state does not carry
// over to the next.
void NoteManager::forgetStore() {
  _checkpointer.reset();
  _openStoreToken.reset();
  _realm.reset();
  _encryptionKey.reset();
  _writability = storefiles::Writability::writable;
}

void NoteManager::startCheckpointer() {
  // Its connection only checkpoints: a small page cache is plenty.
  constexpr int kCheckpointCacheKiB = 256;
  // The old checkpointer ends before a new one starts, so two never run side by side, and without
  // an open store none is left.
  _checkpointer.reset();
  if (!_realm) return;
  _checkpointer = std::make_unique<db::BackgroundCheckpointer>(_realm->path(), connectionOpener(kCheckpointCacheKiB));
}

// With no store open longWrite_ stays empty, and the destructor then posts nothing.
NoteManager::BulkWrite::BulkWrite(NoteManager& writer) : connection_(writer._realm) {
  if (connection_) longWrite_.emplace(*connection_);
}

NoteManager::BulkWrite::~BulkWrite() {
  if (!longWrite_) return;
  // Ended before the notification goes out, so observers that react to it no longer find this long
  // write in progress.
  longWrite_.reset();
  NotificationCenter::defaultCenter().post(QLatin1String(NoteManagerNotifications::bulkWriteEnded));
}

void NoteManager::waitForBulkWrites() { db::LongWrite::waitUntilNone(); }

// Returns an empty function when there is no store, no key or no right to write, so the result has
// to be tested before it is called.
std::function<std::unique_ptr<db::Connection>()> NoteManager::connectionOpener(int cacheSizeKiB) const {
  // A store read for reading only is read on its own connection (see reopenWhenWritable).
  if (!_realm || !_encryptionKey || isReadOnly()) return {};
  // Path and key are captured by value: the function refers to nothing in the manager and can run
  // on another thread or after close(). It also keeps its copy of the key for as long as it lives.
  return [path = _realm->path(), key = *_encryptionKey, cacheSizeKiB]() -> std::unique_ptr<db::Connection> {
    db::OpenOptions options;
    options.rawKey = sqlcipherRawKey(key);
    options.cacheSizeKiB = cacheSizeKiB;
    return std::move(db::Connection::open(path, options).connection);
  };
}

}  // namespace brimwald
