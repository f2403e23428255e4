// NoteManager: the write primitive with its blob journal, blob files (note bodies,
// attachments and their thumbnails, each sealed as an encrypted container with the blob
// password) and re-keying them with a new blob password.
#include "store/BlobJournal.h"

#include "crypto/EncryptedContainer.h"
#include "foundation/DebugLog.h"
#include "foundation/FileFlush.h"
#include "foundation/Seams.h"
#include "store/AttachmentSource.h"
#include "store/BlobSealing.h"
#include "store/StoreFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace brimwald {

namespace blobs {

namespace {

// The blob passwords of one store bundle.
struct KeyState {
  std::mutex mutex;
  std::condition_variable released;
  QString cached;
  QString pending;
  quint64 generation = 1;
  std::map<quint64, int> inUse;
};

struct KeyStates {
  std::mutex mutex;
  std::map<QString, std::unique_ptr<KeyState>> byBundle;
  QString lastBundle;
};

KeyStates& keyStates() {
  static KeyStates states;
  return states;
}

// The state of a bundle, made on first use and kept for the life of the process.
KeyState& keyState(const QString& bundle) {
  KeyStates& states = keyStates();
  std::lock_guard lock(states.mutex);
  auto& slot = states.byBundle[bundle];
  if (!slot) slot = std::make_unique<KeyState>();
  return *slot;
}

}  // namespace

QString cachedPassword(const QString& bundle) {
  KeyState& state = keyState(bundle);
  std::lock_guard lock(state.mutex);
  return state.cached;
}

void setCachedPassword(const QString& bundle, const QString& password) {
  KeyState& state = keyState(bundle);
  {
    std::lock_guard lock(state.mutex);
    state.cached = password;
    state.pending.clear();
  }
  KeyStates& states = keyStates();
  std::lock_guard lock(states.mutex);
  states.lastBundle = bundle;
}

void setEveryCachedPassword(const QString& password) {
  std::vector<KeyState*> all;
  {
    KeyStates& states = keyStates();
    std::lock_guard lock(states.mutex);
    for (auto& [bundle, state] : states.byBundle) all.push_back(state.get());
  }
  for (KeyState* state : all) {
    std::lock_guard lock(state->mutex);
    state->cached = password;
    state->pending.clear();
  }
}

QString lastCachedBundle() {
  KeyStates& states = keyStates();
  std::lock_guard lock(states.mutex);
  return states.lastBundle;
}

QString pendingPassword(const QString& bundle) {
  KeyState& state = keyState(bundle);
  std::lock_guard lock(state.mutex);
  return state.pending;
}

std::optional<SealingKey> acquireSealingKey(const QString& bundle) {
  KeyState& state = keyState(bundle);
  std::lock_guard lock(state.mutex);
  const QString password = state.pending.isEmpty() ? state.cached : state.pending;
  if (state.cached.isEmpty() || password.isEmpty()) return std::nullopt;
  ++state.inUse[state.generation];
  return SealingKey{bundle, password, state.generation};
}

void releaseSealingKey(const QString& bundle, quint64 generation) {
  KeyState& state = keyState(bundle);
  {
    std::lock_guard lock(state.mutex);
    auto it = state.inUse.find(generation);
    if (it == state.inUse.end()) return;
    if (--it->second <= 0) state.inUse.erase(it);
  }
  state.released.notify_all();
}

QStringList readingPasswords(const QString& bundle) {
  KeyState& state = keyState(bundle);
  std::lock_guard lock(state.mutex);
  if (state.cached.isEmpty()) return {};
  QStringList passwords{state.cached};
  if (!state.pending.isEmpty() && state.pending != state.cached) passwords.prepend(state.pending);
  return passwords;
}

quint64 beginPendingPassword(const QString& bundle, const QString& password) {
  KeyState& state = keyState(bundle);
  std::lock_guard lock(state.mutex);
  state.pending = password;
  return ++state.generation;
}

bool waitForSealersBefore(const QString& bundle, quint64 generation, int timeoutMs) {
  KeyState& state = keyState(bundle);
  std::unique_lock lock(state.mutex);
  return state.released.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return state.inUse.empty() || state.inUse.begin()->first >= generation;
  });
}

std::shared_ptr<std::shared_mutex> pathLock(const QString& path) {
  static std::mutex mutex;
  static std::unordered_map<QString, std::weak_ptr<std::shared_mutex>> locks;
  // The size past which the table drops the locks no one holds. A write holds the locks of all
  // its files at once (an import: thousands), so it moves up with what stays held: the table is
  // looked through once per doubling, not at every lock asked for.
  static size_t sweepAt = 1024;
  std::lock_guard guard(mutex);
  if (auto existing = locks[path].lock()) return existing;
  if (locks.size() > sweepAt) {
    std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
    sweepAt = std::max<size_t>(1024, 2 * locks.size());
  }
  auto created = std::make_shared<std::shared_mutex>();
  locks[path] = created;
  return created;
}

namespace {

std::atomic<int> openPendingFiles{0};

int openPendingFileLimit() {
  static const int limit = [] {
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0 || descriptors.rlim_cur == RLIM_INFINITY) return 256;
    return int(std::min<rlim_t>(descriptors.rlim_cur / 4, 4096));
  }();
  return limit;
}

}  // namespace

OpenPendingFile::~OpenPendingFile() {
  if (descriptor_ < 0) return;
  ::close(descriptor_);
  --openPendingFiles;
}

bool OpenPendingFile::keep(int descriptor) {
  if (descriptor_ >= 0) return false;
  if (++openPendingFiles > openPendingFileLimit()) {
    --openPendingFiles;
    return false;
  }
  descriptor_ = descriptor;
  return true;
}

}  // namespace blobs

QString NoteManager::pendingBlobPassword() {
  const QString bundle = blobs::lastCachedBundle();
  return bundle.isEmpty() ? QString() : blobs::pendingPassword(bundle);
}

QString NoteManager::pendingBlobPassword(const QString& bundlePath) { return blobs::pendingPassword(bundlePath); }

namespace {

using db::Predicate;

QByteArray native(const QString& path) { return QFile::encodeName(path); }

// Starts putting the file's bytes on disk without waiting for them, so that the flush before
// the commit finds most of the work done. Only a hint: true also when it cannot be given.
bool startWriteBack(int fd) {
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  return true;
}

// Writes a new file (it must not exist) and, unless told otherwise, flushes it to disk.
// Files written inside a write are flushed together right before its commit (flushFiles); such
// a file is left open in keepOpen when it has room.
bool writeNewFileDurably(const QString& path, const QByteArray& data, bool flush = true,
                         blobs::OpenPendingFile* keepOpen = nullptr) {
  const int fd = ::open(native(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const char* p = data.constData();
  qsizetype left = data.size();
  bool ok = true;
  while (ok && left > 0) {
    const ssize_t n = ::write(fd, p, size_t(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else {
      p += n;
      left -= n;
    }
  }
  ok = ok && (flush ? ::fsync(fd) == 0 : startWriteBack(fd));
  if (ok && !flush && keepOpen && keepOpen->keep(fd)) return true;
  ok = (::close(fd) == 0) && ok;
  if (!ok) ::unlink(native(path).constData());
  return ok;
}

// Makes a new file (it must not exist) with the bytes that fill writes, and flushes it to disk
// unless told otherwise; on failure nothing is left.
bool fillNewFileDurably(const QString& path, const std::function<bool(QIODevice&)>& fill, bool flush = true) {
  const int fd = ::open(native(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = false;
  {
    QFile file;
    if (file.open(fd, QIODevice::WriteOnly, QFileDevice::DontCloseHandle)) {
      ok = fill(file) && file.flush() && file.error() == QFileDevice::NoError;
      file.close();
    }
  }
  ok = ok && (flush ? ::fsync(fd) == 0 : startWriteBack(fd));
  ok = (::close(fd) == 0) && ok;
  if (!ok) ::unlink(native(path).constData());
  return ok;
}

bool unlinkFile(const QString& path) { return ::unlink(native(path).constData()) == 0; }

QString randomHex(int bytes) { return QString::fromLatin1(EncryptedContainer::secureRandomBytes(bytes).toHex()); }

// The files of one write, each locked exclusively (blobs::pathLock) from before its COMMIT until
// the file is in place, when it is let go on its own: a reader that takes a file's lock after
// the rows that name it were committed finds the file in place, and two writes of one file put
// it in place in commit order. A write takes them while it holds the store's write lock, so no
// other write of the process takes any meanwhile; what holds one only ever waits for a file's
// bytes or name to reach the disk, never for another lock.
class FileLocks {
 public:
  FileLocks() = default;
  FileLocks(const FileLocks&) = delete;
  FileLocks& operator=(const FileLocks&) = delete;
  ~FileLocks() {
    for (auto& lock : held_) {
      if (lock) lock->unlock();
    }
  }
  void lock(const QString& path) {
    held_.push_back(blobs::pathLock(path));
    held_.back()->lock();
  }
  void unlock(size_t index) {
    if (!held_[index]) return;
    held_[index]->unlock();
    held_[index].reset();
  }

 private:
  std::vector<std::shared_ptr<std::shared_mutex>> held_;
};

// The writes of the process whose COMMIT may be done and whose files are not all in place yet,
// by number, with the thread of each.
struct PlacingWrites {
  std::mutex mutex;
  std::condition_variable placed;
  std::map<quint64, std::thread::id> running;
  quint64 next = 1;
};
PlacingWrites& placingWrites() {
  static auto* const writes = new PlacingWrites;
  return *writes;
}

// Counts a write among them while it lives: from before its COMMIT until its files are in place.
class PlacingWrite {
 public:
  PlacingWrite() {
    PlacingWrites& writes = placingWrites();
    std::lock_guard lock(writes.mutex);
    number_ = writes.next++;
    writes.running.emplace(number_, std::this_thread::get_id());
  }
  ~PlacingWrite() {
    PlacingWrites& writes = placingWrites();
    {
      std::lock_guard lock(writes.mutex);
      writes.running.erase(number_);
    }
    writes.placed.notify_all();
  }
  PlacingWrite(const PlacingWrite&) = delete;
  PlacingWrite& operator=(const PlacingWrite&) = delete;

 private:
  quint64 number_ = 0;
};

// Markers of commits whose files are in place, per store file: removed by the next write.
struct FinishedMarkers {
  std::mutex mutex;
  std::map<QString, QStringList> byStore;
};
FinishedMarkers& finishedMarkers() {
  static FinishedMarkers markers;
  return markers;
}

// Instances with a store open, per store file.
struct OpenStores {
  std::mutex mutex;
  std::map<QString, int> counts;
};
// Never destroyed: the shared store (a static object made before this table) gives its entry
// back during the process's exit, after this table's destructor would have run.
OpenStores& openStores() {
  static OpenStores* const stores = new OpenStores;
  return *stores;
}

QString pendingSuffix(const QString& journalId) { return QStringLiteral(".pending-") + journalId + QLatin1Char('-'); }

// A blob folder's file name as a marker line names it ("Content/<name>").
bool isMarkerPath(const QString& relative) {
  const QStringList parts = relative.split(QLatin1Char('/'));
  if (parts.size() != 2) return false;
  if (parts[0] != QLatin1String(NoteManager::kContentDirectoryName) &&
      parts[0] != QLatin1String(NoteManager::kAttachmentDirectoryName)) {
    return false;
  }
  const QString& name = parts[1];
  if (name.isEmpty() || name.startsWith(QLatin1Char('.')) || name.size() > kMaxIdentifierLength + 16) return false;
  return std::all_of(name.begin(), name.end(), [](QChar c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'.';
  });
}

// The names of the temporary files this process is making in the blob folders: the journal
// ids of its writes (".<name>.pending-<id>-<n>") and the suffixes of files streamed outside a
// write (".<name>.tmp-<hex>"), each from before its first file is made until its last is gone.
// The sweep of leftovers leaves every file named by one of them alone.
struct FilesInMaking {
  std::mutex mutex;
  std::map<QString, int> tokens;
};
FilesInMaking& filesInMaking() {
  static auto* const making = new FilesInMaking;  // never destroyed: a sweep may outlive main()
  return *making;
}

class MakingFiles {
 public:
  explicit MakingFiles(QString token) : token_(std::move(token)) {
    FilesInMaking& making = filesInMaking();
    std::lock_guard lock(making.mutex);
    ++making.tokens[token_];
  }
  ~MakingFiles() {
    FilesInMaking& making = filesInMaking();
    std::lock_guard lock(making.mutex);
    if (--making.tokens[token_] <= 0) making.tokens.erase(token_);
  }
  MakingFiles(const MakingFiles&) = delete;
  MakingFiles& operator=(const MakingFiles&) = delete;

 private:
  QString token_;
};

// Sweeps of leftover files running, per store bundle.
struct LeftoverSweeps {
  std::mutex mutex;
  std::condition_variable finished;
  std::map<QString, int> running;
};
LeftoverSweeps& leftoverSweeps() {
  static auto* const sweeps = new LeftoverSweeps;
  return *sweeps;
}

// The hidden names of a folder: read straight from the directory, without a string per entry
// for the many that are not hidden.
QStringList hiddenNames(const QString& folder) {
  QStringList names;
  DIR* directory = ::opendir(native(folder).constData());
  if (!directory) return names;
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] != '.' || std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    names << QFile::decodeName(entry->d_name);
  }
  ::closedir(directory);
  return names;
}

// Drops the temporary files of a blob folder that no write of this process is making: what a
// crash or a cut-off write left when no commit's files were still to be put in place. A
// temporary made by an atomic write (".<name>.XXXXXX") lives under its file's exclusive lock,
// so it is dropped only while that lock is held here: a file whose write is under way is
// looked at again once that write lets go of it.
void sweepLeftovers(const QString& folder) {
  bool removed = false;
  std::vector<std::pair<QString, std::shared_ptr<std::shared_mutex>>> busy;
  for (const QString& name : hiddenNames(folder)) {
    const QString path = folder + QLatin1Char('/') + name;
    const qsizetype pending = name.lastIndexOf(QLatin1String(".pending-"));
    const qsizetype streamed = name.lastIndexOf(QLatin1String(".tmp-"));
    if (pending > 1 || streamed > 1) {
      const QString token = pending > 1 ? name.mid(pending + 9).section(QLatin1Char('-'), 0, 0) : name.mid(streamed + 5);
      FilesInMaking& making = filesInMaking();
      std::lock_guard lock(making.mutex);  // no file of the token is begun while it is dropped
      if (making.tokens.count(token) == 0) removed = unlinkFile(path) || removed;
      continue;
    }
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 1) {
      removed = unlinkFile(path) || removed;
      continue;
    }
    const auto fileLock = blobs::pathLock(folder + QLatin1Char('/') + name.mid(1, dot - 1));
    std::unique_lock exclusive(*fileLock, std::try_to_lock);
    if (exclusive.owns_lock()) removed = unlinkFile(path) || removed;
    else busy.emplace_back(path, fileLock);
  }
  for (const auto& [path, fileLock] : busy) {
    std::unique_lock exclusive(*fileLock);
    removed = unlinkFile(path) || removed;
  }
  if (removed) storefiles::fsyncDirectory(folder);
}

}  // namespace

// ---- the journal

NoteManager::BlobJournal::BlobJournal(QString bundle)
    : id(randomHex(8)), bundle(std::move(bundle)), making(std::make_shared<MakingFiles>(id)) {}

NoteManager::BlobJournal::~BlobJournal() {
  discardFrom(0);
  for (quint64 generation : heldGenerations) blobs::releaseSealingKey(bundle, generation);
  making.reset();  // its pending files are gone
}

const NoteManager::BlobJournal::Operation* NoteManager::BlobJournal::lastOperation(const QString& finalPath) const {
  for (auto it = operations.rbegin(); it != operations.rend(); ++it) {
    if (it->finalPath == finalPath) return &*it;
  }
  return nullptr;
}

void NoteManager::BlobJournal::discardFrom(size_t from) {
  for (size_t i = from; i < operations.size(); ++i) {
    if (!operations[i].pendingPath.isEmpty()) unlinkFile(operations[i].pendingPath);
  }
  if (from < operations.size()) operations.resize(from);
}

bool NoteManager::BlobJournal::hasFolder(const QString& folder) {
  if (folder == folderFound) return true;
  if (!storefiles::isDirectory(folder)) return false;
  folderFound = folder;
  return true;
}

void NoteManager::BlobJournal::collapse() {
  QSet<QString> seen;
  std::vector<Operation> kept;
  for (auto it = operations.rbegin(); it != operations.rend(); ++it) {
    if (seen.contains(it->finalPath)) {
      if (!it->pendingPath.isEmpty()) unlinkFile(it->pendingPath);
      continue;
    }
    seen.insert(it->finalPath);
    kept.push_back(*it);
  }
  std::reverse(kept.begin(), kept.end());
  operations = std::move(kept);
}

// ---- the write primitive

bool NoteManager::write(const std::function<bool(db::Connection&)>& body) {
  if (!_realm || isReadOnly()) return false;
  std::lock_guard lock(_writeLock);
  _writeGaveWay = false;
  std::shared_ptr<db::Connection> keepAlive = _realm;
  db::Connection& connection = *keepAlive;
  const bool outermost = connection.transactionDepth() == 0;
  const QCoreApplication* application = QCoreApplication::instance();
  const bool mainThread = application && QThread::currentThread() == application->thread();
  const bool mayGiveWay = outermost && mainThread && _giveWayToBulkWrites;
  if (!connection.begin(mayGiveWay ? std::optional<int>(kMainThreadWriteWaitMs) : std::nullopt)) {
    _writeGaveWay = connection.yieldedToLongWrite();
    return false;
  }

  QStringList finishedToRemove;
  if (outermost) {
    _blobJournal = std::make_shared<BlobJournal>(databaseBundleURL());
    {
      auto& markers = finishedMarkers();
      std::lock_guard guard(markers.mutex);
      finishedToRemove = markers.byStore[connection.path()];
    }
    if (!finishedToRemove.isEmpty() &&
        !objects::remove<Setting>(connection, Predicate::in(RealmSettingKeys::theKey, finishedToRemove))) {
      connection.rollback();
      _blobJournal.reset();
      return false;
    }
  }
  auto journal = _blobJournal;
  const size_t mark = journal ? journal->operations.size() : 0;

  const bool bodyOk = body(connection);
  // Files still being sealed for this write are done before any pending file is dropped or
  // put in place.
  if (_sealBatch) _sealBatch->drain();
  if (!bodyOk) {
    connection.rollback();
    if (journal) journal->discardFrom(mark);
    if (outermost) _blobJournal.reset();
    return false;
  }
  if (!outermost) {
    if (connection.commit()) return true;
    if (journal) journal->discardFrom(mark);
    return false;
  }

  // The outermost level: a commit that touched files leaves a marker for crash recovery, and
  // its files go into place under their own locks (FileLocks).
  journal->collapse();
  const bool touchesFiles = !journal->operations.empty();
  const QString markerKey = QLatin1String(blobs::kCommitMarkerPrefix) + journal->id;
  // The new files must be on disk before the commit that makes them the store's: their bytes,
  // and their names in their folders (the recovery after a crash looks for them there). One
  // flush per file and one per folder, for the whole write.
  std::vector<QString> written;
  std::vector<FileToFlush> toFlush;
  for (const auto& operation : journal->operations) {
    if (operation.pendingPath.isEmpty()) continue;
    written.push_back(operation.pendingPath);
    toFlush.push_back({operation.pendingPath, operation.open ? operation.open->descriptor() : -1});
  }
  const bool flushed = flushFilesTogether(toFlush);
  for (auto& operation : journal->operations) operation.open.reset();
  if (!flushed || !flushFoldersOf(written)) {
    connection.rollback();
    _blobJournal.reset();
    return false;
  }
  if (touchesFiles) {
    const QString bundle = databaseBundleURL() + QLatin1Char('/');
    QStringList removals;
    for (const auto& operation : journal->operations) {
      if (operation.pendingPath.isEmpty()) removals << operation.finalPath.mid(bundle.size());
    }
    Setting marker(markerKey, removals.join(QLatin1Char('\n')));
    if (!objects::insert(connection, marker)) {
      connection.rollback();
      _blobJournal.reset();
      return false;
    }
  }
  FileLocks fileLocks;
  std::optional<PlacingWrite> placing;
  if (touchesFiles) {
    for (const auto& operation : journal->operations) fileLocks.lock(operation.finalPath);
    placing.emplace();
  }
  if (!connection.commit()) {
    _blobJournal.reset();
    return false;
  }
  if (!finishedToRemove.isEmpty()) {
    auto& markers = finishedMarkers();
    std::lock_guard guard(markers.mutex);
    QStringList& list = markers.byStore[connection.path()];
    list.erase(std::remove_if(list.begin(), list.end(), [&](const QString& key) { return finishedToRemove.contains(key); }),
               list.end());
  }
  if (touchesFiles) {
    seams::ask(seams::Point::blobFilesCommitted);
    QSet<QString> folders;
    for (size_t i = 0; i < journal->operations.size(); ++i) {
      auto& operation = journal->operations[i];
      if (operation.pendingPath.isEmpty()) {
        if (!unlinkFile(operation.finalPath) && errno != ENOENT) {
          debugLog(QStringLiteral("Could not remove blob file %1").arg(QFileInfo(operation.finalPath).fileName()));
        }
      } else if (::rename(native(operation.pendingPath).constData(), native(operation.finalPath).constData()) != 0) {
        debugLog(QStringLiteral("Could not put blob file %1 in place").arg(QFileInfo(operation.finalPath).fileName()));
        unlinkFile(operation.pendingPath);
      }
      operation.pendingPath.clear();
      fileLocks.unlock(i);
      folders.insert(QFileInfo(operation.finalPath).absolutePath());
    }
    for (const QString& folder : folders) storefiles::fsyncDirectory(folder);
    auto& markers = finishedMarkers();
    std::lock_guard guard(markers.mutex);
    markers.byStore[connection.path()] << markerKey;
  }
  journal->operations.clear();
  _blobJournal.reset();
  return true;
}

void NoteManager::waitForBlobFilesInPlace() {
  // A write that touches files counts among the placing ones from before its COMMIT until its
  // files are in place: once those counted now are done, so is every commit that a reader could
  // have seen. The writes of this thread are left out (a reader inside one could never see it
  // end).
  PlacingWrites& writes = placingWrites();
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock lock(writes.mutex);
  const quint64 until = writes.next;
  const auto waitsFor = [&] {
    return std::any_of(writes.running.begin(), writes.running.end(), [&](const auto& write) {
      return write.first < until && write.second != self;
    });
  };
  if (!waitsFor()) return;
  lock.unlock();
  seams::ask(seams::Point::blobReaderWaits);
  lock.lock();
  writes.placed.wait(lock, [&] { return !waitsFor(); });
}

// ---- opening: the pending re-key password and recovery after a crash

void NoteManager::afterStoreOpened() {
  if (!_realm) return;
  if (const auto pending = settingValueForKey(QLatin1String(blobs::kPendingBlobPasswordSetting));
      pending && !pending->isEmpty()) {
    blobs::beginPendingPassword(databaseBundleURL(), *pending);
  }
  const QString storePath = _realm->path();
  const auto previousToken = std::move(_openStoreToken);  // released after the lock below
  auto& stores = openStores();
  std::lock_guard guard(stores.mutex);
  const bool first = stores.counts[storePath]++ == 0;
  _openStoreToken = std::shared_ptr<void>(nullptr, [storePath](void*) {
    auto& all = openStores();
    std::lock_guard inner(all.mutex);
    if (--all.counts[storePath] <= 0) all.counts.erase(storePath);
  });
  if (!first) return;

  // No other instance of this process had the store open, so nothing of ours was in flight:
  // finish the commits whose marker is there, and drop every other pending or temporary file.
  // Without the markers no committed file can be told from a leftover: all of them stay, for
  // the next open to finish.
  const StoreRead<std::vector<Setting>> settings = objects::fetch<Setting>(*_realm, Predicate::all());
  if (!settings.isFound()) return;
  QSet<QString> committed;
  QStringList markerKeys;
  QStringList removals;
  for (const auto& setting : *settings) {
    if (!setting.theKey.startsWith(QLatin1String(blobs::kCommitMarkerPrefix))) continue;
    markerKeys << setting.theKey;
    committed.insert(setting.theKey.mid(int(qstrlen(blobs::kCommitMarkerPrefix))));
    if (!setting.theValue.isEmpty()) removals << setting.theValue.split(QLatin1Char('\n'));
  }
  const QString bundle = databaseBundleURL();
  const QStringList folders = {bundle + QLatin1Char('/') + QLatin1String(kContentDirectoryName),
                               bundle + QLatin1Char('/') + QLatin1String(kAttachmentDirectoryName)};
  if (markerKeys.isEmpty()) {
    // No commit has files still to put in place (the usual start: a closing store removes
    // its markers), so a reader finds every file where it belongs: the leftovers, if any,
    // are dropped beside the start, not before it. Listing a folder of a hundred thousand
    // files takes a good part of a second on a slow disk.
    LeftoverSweeps& sweeps = leftoverSweeps();
    {
      std::lock_guard lock(sweeps.mutex);
      ++sweeps.running[bundle];
    }
    std::thread([bundle, folders] {
      for (const QString& folder : folders) sweepLeftovers(folder);
      LeftoverSweeps& all = leftoverSweeps();
      {
        std::lock_guard lock(all.mutex);
        if (--all.running[bundle] <= 0) all.running.erase(bundle);
      }
      all.finished.notify_all();
    }).detach();
    return;
  }
  // After a crash: the committed files go into place before anything reads them.
  for (const QString& folder : folders) {
    const QString folderName = QFileInfo(folder).fileName();
    bool changed = false;
    for (const QString& name : hiddenNames(folder)) {
      const QString path = folder + QLatin1Char('/') + name;
      const qsizetype at = name.lastIndexOf(QLatin1String(".pending-"));
      if (at > 1) {
        const QStringList tail = name.mid(at + 9).split(QLatin1Char('-'));
        const QString target = folder + QLatin1Char('/') + name.mid(1, at - 1);
        if (tail.size() == 2 && committed.contains(tail[0]) &&
            isMarkerPath(folderName + QLatin1Char('/') + name.mid(1, at - 1)) &&
            ::rename(native(path).constData(), native(target).constData()) == 0) {
          changed = true;
          continue;
        }
      }
      changed = unlinkFile(path) || changed;
    }
    if (changed) storefiles::fsyncDirectory(folder);
  }
  // A removal is finished only where no row names the file any more; a row that cannot be
  // read may still name it, and its marker stays for the next open.
  bool removalsSettled = true;
  for (const QString& relative : removals) {
    if (!isMarkerPath(relative)) continue;
    const QString name = relative.section(QLatin1Char('/'), 1);
    const QString identifier = name.section(QLatin1Char('.'), 0, 0);
    const ReadStatus named = relative.startsWith(QLatin1String(kContentDirectoryName))
                                 ? lookUp<Content>(identifier).status()
                                 : lookUp<Attachment>(identifier).status();
    if (named.isFailed()) removalsSettled = false;
    else if (named.isNotFound()) unlinkFile(bundle + QLatin1Char('/') + relative);
  }
  if (!markerKeys.isEmpty() && removalsSettled) {
    db::Connection& connection = *_realm;
    connection.write([&] { return objects::remove<Setting>(connection, Predicate::in(RealmSettingKeys::theKey, markerKeys)).has_value(); });
  }
}

void NoteManager::removeFinishedMarkersWhenLast() {
  if (!_realm || isReadOnly()) return;
  const QString storePath = _realm->path();
  {
    auto& stores = openStores();
    std::lock_guard guard(stores.mutex);
    const auto open = stores.counts.find(storePath);
    if (open == stores.counts.end() || open->second != 1) return;
  }
  {
    auto& markers = finishedMarkers();
    std::lock_guard guard(markers.mutex);
    const auto finished = markers.byStore.find(storePath);
    if (finished == markers.byStore.end() || finished->second.isEmpty()) return;
  }
  // Any write removes the markers of the commits whose files are in place.
  write([](db::Connection&) { return true; });
}

void NoteManager::waitForLeftoverSweeps(const QString& bundlePath) {
  LeftoverSweeps& sweeps = leftoverSweeps();
  std::unique_lock lock(sweeps.mutex);
  sweeps.finished.wait(lock, [&] { return sweeps.running.count(bundlePath) == 0; });
}

// ---- paths

std::optional<QString> NoteManager::contentFilePath(const QString& contentIdentifier) const {
  if (!isSafeIdentifier(RecordType::content, contentIdentifier)) return std::nullopt;
  return contentDirectoryURL() + QLatin1Char('/') + contentIdentifier;
}

std::optional<QString> NoteManager::attachmentFilePath(const QString& attachmentIdentifier,
                                                       const QString& extension) const {
  if (!isSafeIdentifier(RecordType::attachment, attachmentIdentifier)) return std::nullopt;
  QString path = attachmentDirectoryURL() + QLatin1Char('/') + attachmentIdentifier;
  if (extension.isEmpty()) return path;
  if (extension != QLatin1String("thumb") && extension != QLatin1String("thumbLarge")) return std::nullopt;
  return path + QLatin1Char('.') + extension;
}

// ---- file primitives (journal-aware)

std::optional<QByteArray> NoteManager::readBlobFile(const QString& path) { return readBlob(path).orNothing(); }

StoreRead<QByteArray> NoteManager::readBlob(const QString& path) {
  const QStringList passwords = blobs::readingPasswords(databaseBundleURL());
  if (passwords.isEmpty()) return StoreRead<QByteArray>::failed(QStringLiteral("no blob password is known"));
  std::optional<QByteArray> sealed;
  const BlobJournal::Operation* operation = _blobJournal ? _blobJournal->lastOperation(path) : nullptr;
  if (operation) {
    // Removed by this write.
    if (operation->pendingPath.isEmpty()) return StoreRead<QByteArray>::notFound();
    if (_sealBatch) _sealBatch->settle(operation->pendingPath);
    sealed = storefiles::readWholeFile(operation->pendingPath);
  } else {
    const auto fileLock = blobs::pathLock(path);
    std::shared_lock shared(*fileLock);
    sealed = storefiles::readWholeFile(path);
    if (!sealed && !storefiles::isFile(path)) return StoreRead<QByteArray>::notFound();
  }
  if (!sealed) return StoreRead<QByteArray>::failed(QStringLiteral("a blob file could not be read"));
  for (const QString& password : passwords) {
    if (auto plain = EncryptedContainer::decrypt(*sealed, password)) return std::move(*plain);
  }
  return StoreRead<QByteArray>::failed(QStringLiteral("a blob file could not be decrypted"));
}

bool NoteManager::writeBlobFile(const QString& path, const QByteArray& sealed) {
  const QString folder = QFileInfo(path).absolutePath();
  if (_blobJournal ? !_blobJournal->hasFolder(folder) : !storefiles::isDirectory(folder)) return false;
  if (_blobJournal) {
    const QString pending = folder + QStringLiteral("/.") + QFileInfo(path).fileName() +
                            pendingSuffix(_blobJournal->id) + QString::number(++_blobJournal->sequence);
    auto open = std::make_shared<blobs::OpenPendingFile>();
    if (!writeNewFileDurably(pending, sealed, false, open.get())) return false;
    _blobJournal->operations.push_back({path, pending, std::move(open)});
    return true;
  }
  const auto fileLock = blobs::pathLock(path);
  std::unique_lock exclusive(*fileLock);
  return storefiles::writeFileAtomically(path, sealed);
}

bool NoteManager::writeBlobFileStreamed(const QString& path, const std::function<bool(QIODevice&)>& fill) {
  const QString folder = QFileInfo(path).absolutePath();
  if (!storefiles::isDirectory(folder)) return false;
  if (_blobJournal) {
    const QString pending = folder + QStringLiteral("/.") + QFileInfo(path).fileName() +
                            pendingSuffix(_blobJournal->id) + QString::number(++_blobJournal->sequence);
    if (!fillNewFileDurably(pending, fill, false)) return false;
    _blobJournal->operations.push_back({path, pending});
    return true;
  }
  // Outside a write: a hidden file beside the target (dropped by the next open if left over
  // by a crash), renamed over it once complete.
  const QString suffix = randomHex(8);
  const MakingFiles making(suffix);
  const QString temporary = folder + QStringLiteral("/.") + QFileInfo(path).fileName() + QStringLiteral(".tmp-") + suffix;
  if (!fillNewFileDurably(temporary, fill)) return false;
  const auto fileLock = blobs::pathLock(path);
  std::unique_lock exclusive(*fileLock);
  if (storefiles::renameDurably(temporary, path)) return true;
  unlinkFile(temporary);
  return false;
}

bool NoteManager::sealsOnThreads() const { return _sealBatch && _blobJournal; }

bool NoteManager::queueBlobFile(const QString& path, bool big, std::function<bool(const QString& pending)> make) {
  const QString folder = QFileInfo(path).absolutePath();
  if (!_sealBatch || !_blobJournal || !_blobJournal->hasFolder(folder)) return false;
  const QString pending = folder + QStringLiteral("/.") + QFileInfo(path).fileName() +
                          pendingSuffix(_blobJournal->id) + QString::number(++_blobJournal->sequence);
  _blobJournal->operations.push_back({path, pending});
  _sealBatch->add(pending, big, [path, pending, make = std::move(make)] {
    return !blobs::sealFaultFor(path) && make(pending);
  });
  return true;
}

bool NoteManager::removeBlobFile(const QString& path) {
  if (_blobJournal) {
    const BlobJournal::Operation* operation = _blobJournal->lastOperation(path);
    const bool exists = operation ? !operation->pendingPath.isEmpty() : storefiles::isFile(path);
    if (!exists) return false;
    _blobJournal->operations.push_back({path, QString()});
    return true;
  }
  const auto fileLock = blobs::pathLock(path);
  std::unique_lock exclusive(*fileLock);
  return unlinkFile(path);
}

namespace {

// Seals data for one write, holding the key's generation until the file is in place.
class Sealer {
 public:
  Sealer(const QString& bundle, bool alreadyEncrypted) : alreadyEncrypted_(alreadyEncrypted) {
    if (alreadyEncrypted_) {
      usable_ = !blobs::cachedPassword(bundle).isEmpty();
      return;
    }
    key_ = blobs::acquireSealingKey(bundle);
    usable_ = key_.has_value();
  }
  ~Sealer() {
    if (key_) blobs::releaseSealingKey(key_->bundle, key_->generation);
  }
  bool usable() const { return usable_; }
  const QString& password() const { return key_->password; }
  QByteArray seal(const QByteArray& data) const {
    return alreadyEncrypted_ ? data : EncryptedContainer::encrypt(data, key_->password);
  }
  // Inside a write the journal keeps the key in use until the commit or rollback is done.
  void handOver(std::vector<quint64>* heldGenerations) {
    if (heldGenerations && key_) {
      heldGenerations->push_back(key_->generation);
      key_.reset();
    }
  }

 private:
  bool alreadyEncrypted_;
  bool usable_ = false;
  std::optional<blobs::SealingKey> key_;
};

}  // namespace

// ---- writers

bool NoteManager::writeContentFile(const QByteArray& data, const QString& contentIdentifier, bool alreadyEncrypted) {
  const auto path = contentFilePath(contentIdentifier);
  if (!path) return false;
  Sealer sealer(databaseBundleURL(), alreadyEncrypted);
  if (!sealer.usable()) return false;
  const bool written = !alreadyEncrypted && sealsOnThreads()
                           ? queueSealing(*path, data, sealer.password())
                           : writeBlobFile(*path, sealer.seal(data));
  sealer.handOver(_blobJournal ? &_blobJournal->heldGenerations : nullptr);
  return written;
}

bool NoteManager::writeAttachmentFiles(const QByteArray& data, const QByteArray& thumbnailData,
                                       const QByteArray& thumbnailLargeData, const QString& attachmentIdentifier,
                                       bool alreadyEncrypted) {
  const auto main = attachmentFilePath(attachmentIdentifier);
  const auto thumb = attachmentFilePath(attachmentIdentifier, QStringLiteral("thumb"));
  const auto large = attachmentFilePath(attachmentIdentifier, QStringLiteral("thumbLarge"));
  if (!main || !thumb || !large) return false;
  Sealer sealer(databaseBundleURL(), alreadyEncrypted);
  if (!sealer.usable()) return false;
  if (!alreadyEncrypted && sealsOnThreads()) {
    const bool queued = queueSealing(*main, data, sealer.password()) &&
                        queueSealing(*thumb, thumbnailData, sealer.password()) &&
                        queueSealing(*large, thumbnailLargeData, sealer.password());
    sealer.handOver(&_blobJournal->heldGenerations);
    return queued;
  }
  const QByteArray sealedMain = sealer.seal(data);
  const QByteArray sealedThumb = sealer.seal(thumbnailData);
  const QByteArray sealedLarge = sealer.seal(thumbnailLargeData);
  const bool written = writeBlobFile(*main, sealedMain) && writeBlobFile(*thumb, sealedThumb) &&
                       writeBlobFile(*large, sealedLarge);
  sealer.handOver(_blobJournal ? &_blobJournal->heldGenerations : nullptr);
  return written;
}

bool NoteManager::writeAttachmentFilesFromSource(const AttachmentSource& source, const QByteArray& thumbnailData,
                                                 const QByteArray& thumbnailLargeData,
                                                 const QString& attachmentIdentifier) {
  const auto main = attachmentFilePath(attachmentIdentifier);
  const auto thumb = attachmentFilePath(attachmentIdentifier, QStringLiteral("thumb"));
  const auto large = attachmentFilePath(attachmentIdentifier, QStringLiteral("thumbLarge"));
  if (!main || !thumb || !large) return false;
  auto key = blobs::acquireSealingKey(databaseBundleURL());
  if (!key) return false;
  const QString password = key->password;
  const auto sealFromSource = [source, password](QIODevice& out) {
    const auto result = attachmentsource::readUnchanged(source.path, [&](QIODevice& in) {
      return EncryptedContainer::encryptStream(in, out, password);
    });
    if (result != attachmentsource::ReadResult::ok) {
      debugLog(QStringLiteral("An attachment's file could not be stored (%1).")
                        .arg(result == attachmentsource::ReadResult::missing   ? QStringLiteral("it is gone")
                             : result == attachmentsource::ReadResult::changed ? QStringLiteral("it changed while it was read")
                                                                               : QStringLiteral("it could not be read")));
    }
    return result == attachmentsource::ReadResult::ok;
  };
  if (sealsOnThreads()) {
    const bool queued = queueBlobFile(*main, true,
                                      [sealFromSource](const QString& pending) {
                                        return fillNewFileDurably(pending, sealFromSource, false);
                                      }) &&
                        queueSealing(*thumb, thumbnailData, password) &&
                        queueSealing(*large, thumbnailLargeData, password);
    _blobJournal->heldGenerations.push_back(key->generation);
    return queued;
  }
  // Without a write the main file would be in place before its thumbnails; inside one
  // nothing takes effect unless the whole save commits.
  const bool written = writeBlobFileStreamed(*main, sealFromSource) &&
                       writeBlobFile(*thumb, EncryptedContainer::encrypt(thumbnailData, password)) &&
                       writeBlobFile(*large, EncryptedContainer::encrypt(thumbnailLargeData, password));
  if (_blobJournal) {
    _blobJournal->heldGenerations.push_back(key->generation);
  } else {
    blobs::releaseSealingKey(key->bundle, key->generation);
  }
  return written;
}

bool NoteManager::queueSealing(const QString& path, const QByteArray& data, const QString& password) {
  auto open = std::make_shared<blobs::OpenPendingFile>();
  if (!queueBlobFile(path, data.size() > blobs::kBigSealBytes, [data, password, open](const QString& pending) {
        return writeNewFileDurably(pending, EncryptedContainer::encrypt(data, password), false, open.get());
      })) {
    return false;
  }
  // The operation queueBlobFile added: the flush finds the file there once it is sealed.
  _blobJournal->operations.back().open = std::move(open);
  return true;
}

bool NoteManager::writePaperclipFiles(const Paperclip& paperclip) {
  if (!paperclip.thumbnailData || !paperclip.thumbnailLargeData) return false;
  if (paperclip.data) {
    return writeAttachmentFiles(*paperclip.data, *paperclip.thumbnailData, *paperclip.thumbnailLargeData,
                                paperclip.identifier, false);
  }
  if (!paperclip.source) return false;
  return writeAttachmentFilesFromSource(*paperclip.source, *paperclip.thumbnailData, *paperclip.thumbnailLargeData,
                                        paperclip.identifier);
}

// ---- readers

std::optional<QByteArray> NoteManager::readContentFile(const QString& contentIdentifier) {
  return readContentBlob(contentIdentifier).orNothing();
}

StoreRead<QByteArray> NoteManager::readContentBlob(const QString& contentIdentifier) {
  if (!_realm) return StoreRead<QByteArray>::failed(QStringLiteral("no store is open"));
  const auto path = contentFilePath(contentIdentifier);
  if (!path) return StoreRead<QByteArray>::notFound();
  return readBlob(*path);
}

std::optional<NoteManager::NoteContentData> NoteManager::contentDataForNote(const QString& noteIdentifier) {
  if (!_realm || blobs::cachedPassword(databaseBundleURL()).isEmpty()) return std::nullopt;
  const auto content = contentForNote(noteIdentifier);
  if (!content) return std::nullopt;
  auto data = readContentFile(content->identifier);
  if (!data) return std::nullopt;
  return NoteContentData{std::move(*data), content->identifier};
}

std::optional<QByteArray> NoteManager::attachmentData(const QString& attachmentIdentifier) {
  return readAttachmentBlob(attachmentIdentifier).orNothing();
}

StoreRead<QByteArray> NoteManager::readAttachmentBlob(const QString& attachmentIdentifier) {
  if (!_realm) return StoreRead<QByteArray>::failed(QStringLiteral("no store is open"));
  const auto path = attachmentFilePath(attachmentIdentifier);
  if (!path) return StoreRead<QByteArray>::notFound();
  return readBlob(*path);
}

std::optional<QByteArray> NoteManager::readAttachmentThumbnail(const QString& attachmentIdentifier,
                                                               const QString& extension) {
  if (!_realm || extension.isEmpty()) return std::nullopt;
  const auto path = attachmentFilePath(attachmentIdentifier, extension);
  if (!path) return std::nullopt;
  return readBlobFile(*path);
}

std::optional<QByteArray> NoteManager::thumbnailDataForAttachment(const QString& attachmentIdentifier) {
  return readAttachmentThumbnail(attachmentIdentifier, QStringLiteral("thumb"));
}

std::optional<QByteArray> NoteManager::thumbnailLargeDataForAttachment(const QString& attachmentIdentifier) {
  return readAttachmentThumbnail(attachmentIdentifier, QStringLiteral("thumbLarge"));
}

// ---- removal

bool NoteManager::deleteContentFileOfContent(const QString& contentIdentifier) {
  const auto path = contentFilePath(contentIdentifier);
  return path && removeBlobFile(*path);
}

bool NoteManager::deleteContentFile(const QString& noteIdentifier) {
  if (!_realm) return false;
  const auto contents =
      objects::fetch<Content>(*_realm, Predicate::equal(RealmContentKeys::noteIdentifier, noteIdentifier));
  bool removed = false;
  for (const auto& content : contents.orEmpty()) {
    removed = deleteContentFileOfContent(content.identifier) || removed;
  }
  return removed;
}

bool NoteManager::deleteAttachmentFiles(const QString& attachmentIdentifier) {
  const auto main = attachmentFilePath(attachmentIdentifier);
  const auto thumb = attachmentFilePath(attachmentIdentifier, QStringLiteral("thumb"));
  const auto large = attachmentFilePath(attachmentIdentifier, QStringLiteral("thumbLarge"));
  if (!main || !thumb || !large) return false;
  // Each file goes, also when another one is missing: nothing of a removed attachment stays.
  const bool mainRemoved = removeBlobFile(*main);
  const bool thumbRemoved = removeBlobFile(*thumb);
  const bool largeRemoved = removeBlobFile(*large);
  return mainRemoved && thumbRemoved && largeRemoved;
}

// ---- re-keying

namespace {

constexpr int kRekeyWaitMs = 120 * 1000;

// Re-seals one file from `from` to `to` under the file's lock. A file that already opens with
// `to` (written during the re-key) is left alone unless both passwords are the same.
void resealFile(const QString& path, const QString& from, const QString& to) {
  const auto fileLock = blobs::pathLock(path);
  std::unique_lock exclusive(*fileLock);
  const auto sealed = storefiles::readWholeFile(path);
  if (!sealed) return;
  const auto plain = EncryptedContainer::decrypt(*sealed, from);
  if (!plain) return;
  storefiles::writeFileAtomically(path, EncryptedContainer::encrypt(*plain, to));
}

std::optional<QByteArray> openWithEither(const QString& path, const QString& first, const QString& second) {
  const auto fileLock = blobs::pathLock(path);
  std::shared_lock shared(*fileLock);
  const auto sealed = storefiles::readWholeFile(path);
  if (!sealed) return std::nullopt;
  if (auto plain = EncryptedContainer::decrypt(*sealed, first)) return plain;
  return EncryptedContainer::decrypt(*sealed, second);
}

}  // namespace

bool NoteManager::reencryptFiles(const QString& newBlobPassword) {
  if (newBlobPassword.isEmpty() || !_realm || _realm->transactionDepth() > 0) return false;
  const QString bundle = databaseBundleURL();
  const QString current = blobs::cachedPassword(bundle);

  // 1. From here on every writer seals with the new password, and the store remembers it, so
  //    that an interrupted re-key leaves every file readable (with one password or the other).
  SaveRequest begin;
  begin.append(SaveTransaction(SaveTransactionType::putSetting,
                               Setting(QLatin1String(blobs::kPendingBlobPasswordSetting), newBlobPassword)));
  if (!saveRequest(begin)) return false;
  const quint64 generation = blobs::beginPendingPassword(bundle, newBlobPassword);
  // 2. Files sealed with the old password by writes still under way must be in place first.
  if (!blobs::waitForSealersBefore(bundle, generation, kRekeyWaitMs)) return false;
  seams::ask(seams::Point::blobResealing);

  // 3. Every content and attachment file, several at a time (each costs four key derivations).
  //    The threads only see the paths, never the store.
  std::vector<QString> contentPaths;
  for (const auto& content : allContents()) {
    if (const auto path = contentFilePath(content.identifier)) contentPaths.push_back(*path);
  }
  struct AttachmentPaths {
    QString main, thumb, large;
  };
  std::vector<AttachmentPaths> attachmentPaths;
  for (const auto& attachment : allAttachments()) {
    const auto main = attachmentFilePath(attachment.identifier);
    const auto thumb = attachmentFilePath(attachment.identifier, QStringLiteral("thumb"));
    const auto large = attachmentFilePath(attachment.identifier, QStringLiteral("thumbLarge"));
    if (main && thumb && large) attachmentPaths.push_back({*main, *thumb, *large});
  }
  const auto resealAttachment = [&](const AttachmentPaths& paths) {
    const auto mainData = openWithEither(paths.main, current, newBlobPassword);
    const auto thumbData = openWithEither(paths.thumb, current, newBlobPassword);
    if (!mainData || !thumbData) return;
    resealFile(paths.main, current, newBlobPassword);
    resealFile(paths.thumb, current, newBlobPassword);
    if (storefiles::isFile(paths.large)) {
      resealFile(paths.large, current, newBlobPassword);
    } else {
      const auto fileLock = blobs::pathLock(paths.large);
      std::unique_lock exclusive(*fileLock);
      if (!storefiles::isFile(paths.large)) {
        storefiles::writeFileAtomically(paths.large, EncryptedContainer::encrypt(*thumbData, newBlobPassword));
      }
    }
  };
  const size_t contentCount = contentPaths.size();
  blobs::runOnThreads(
      contentCount + attachmentPaths.size(),
      [&](size_t index) {
        if (index < contentCount) resealFile(contentPaths[index], current, newBlobPassword);
        else resealAttachment(attachmentPaths[index - contentCount]);
      },
      [&](size_t index) {
        const QString& path = index < contentCount ? contentPaths[index] : attachmentPaths[index - contentCount].main;
        return QFileInfo(path).size() > blobs::kBigSealBytes;
      });

  // 4. The new password is in force.
  SaveRequest finish;
  finish.append(SaveTransaction(SaveTransactionType::putSetting, Setting(Settings::blobPassword, newBlobPassword)));
  finish.append(SaveTransaction(SaveTransactionType::putSetting,
                                Setting(QLatin1String(blobs::kPendingBlobPasswordSetting), QString())));
  if (!saveRequest(finish)) return false;
  blobs::setCachedPassword(bundle, newBlobPassword);
  return true;
}

}  // namespace brimwald
