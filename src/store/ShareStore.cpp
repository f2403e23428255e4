/*
 * Keeps a list of folders as encrypted archives, one per row, in a small database of its own. Each
 * folder is encoded into a compact binary record, sealed with the store's password, and written by
 * replacing the whole table. Exports run either directly on the calling thread or through a
 * process-wide queue, whose single background worker opens the file, writes and closes it again.
 * The queue holds at most one waiting job per file, and a newer job takes the place of a waiting
 * one. Sealed archives are remembered between queued exports, so unchanged folders need no new
 * encryption.
 */
#include "store/ShareStore.h"

#include <QtEndian>
#include <QtGlobal>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "crypto/EncryptedContainer.h"
#include "foundation/DebugLog.h"
#include "keychain/KeychainPasswordItem.h"
#include "store/NoteManager.h"

namespace brimwald {

namespace {

// Each archive begins with these four bytes and the version, and decoding refuses one where either
// differs. A changed layout therefore needs a new version number.
constexpr char kMagic[4] = {'B', 'W', 'S', 'F'};
constexpr quint8 kVersion = 1;

void logLine(const QString& line) {
  qWarning("%s", qUtf8Printable(line));
  debugLog(line);
}

// Writes the lowest bytes of value, highest first: 258 in 2 bytes becomes 1, 2. Bits beyond that
// width are lost, so the caller must pick a width that fits.
void appendBigEndian(QByteArray& out, quint32 value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.append(char((value >> shift) & 0xff));
}

// Moves at forward only on success; when too few bytes remain, both at and value stay as they
// were.
bool readBigEndian(const QByteArray& in, qsizetype& at, int bytes, quint32& value) {
  if (at + bytes > in.size()) return false;
  value = 0;
  for (int k = 0; k < bytes; ++k) value = (value << 8) | quint8(in.at(at + k));
  at += bytes;
  return true;
}

}  // namespace

ShareStore::ShareStore(QString storePath, QString encryptionPassword)
    : _storePath(std::move(storePath)), _encryptionPassword(std::move(encryptionPassword)) {}

ShareStore::~ShareStore() = default;

bool ShareStore::open() {
  if (_realm) return true;
  db::OpenOptions options;
  options.create = true;
  auto outcome = db::Connection::open(_storePath, options);
  if (outcome.error != db::OpenError::none) {
    logLine(QStringLiteral("ShareStore: cannot open the share store: ") + outcome.message);
    return false;
  }
  auto& connection = *outcome.connection;
  const bool ready = connection.write([&] {
    return connection.exec("CREATE TABLE IF NOT EXISTS ShareFolder (folderArchive BLOB)") &&
           connection.exec("CREATE TABLE IF NOT EXISTS ShareNote (noteArchive BLOB)");
  });
  if (!ready) {
    logLine(QStringLiteral("ShareStore: cannot prepare the share store: ") + connection.lastError());
    return false;
  }
  // Set only once both tables exist, so a non-null _realm means the store is ready for use. A
  // failed open leaves it unset, and open can be called again.
  _realm = std::move(outcome.connection);
  return true;
}

// Seals each folder anew, without the cache that exportFoldersReusingSealed keeps. An empty list
// is a valid export and empties the table.
bool ShareStore::exportFolders(const std::vector<Folder>& folders) {
  if (!_realm || _encryptionPassword.isEmpty()) return false;
  // Sealing (two key derivations per folder) happens before the write lock is taken.
  std::vector<QByteArray> sealed;
  sealed.reserve(folders.size());
  for (const Folder& folder : folders) {
    sealed.push_back(EncryptedContainer::encrypt(encodeFolderArchive(folder), _encryptionPassword));
  }
  return writeSealed(sealed);
}

// Looks up each encoded folder in the results of the last successful export and seals only those
// that are new or changed. If one of 50 known folders is renamed, sealedCount rises by 1. The
// cached bytes belong to this store's password, which is why the export worker makes a new store
// when the password changes.
bool ShareStore::exportFoldersReusingSealed(const std::vector<Folder>& folders, quint64* sealedCount) {
  if (!_realm || _encryptionPassword.isEmpty()) return false;
  std::map<QByteArray, QByteArray> next;
  std::vector<QByteArray> sealed;
  sealed.reserve(folders.size());
  for (const Folder& folder : folders) {
    QByteArray archive = encodeFolderArchive(folder);
    auto known = _sealedByArchive.find(archive);
    QByteArray bytes;
    if (known != _sealedByArchive.end()) {
      bytes = known->second;
    } else {
      bytes = EncryptedContainer::encrypt(archive, _encryptionPassword);
      if (sealedCount) ++*sealedCount;
    }
    sealed.push_back(bytes);
    next.emplace(std::move(archive), std::move(bytes));
  }
  if (!writeSealed(sealed)) {
    // After a failed write nothing is reused, and the next export seals each folder again.
    _sealedByArchive.clear();
    return false;
  }
  // Replacing the map, instead of adding to it, also drops the archives of deleted or changed
  // folders, so it does not grow with each edit.
  _sealedByArchive = std::move(next);  // only what the file now holds
  return true;
}

// Needs an open store, as _realm is used unchecked here; both callers test it first. Deletion and
// inserts share one write, and rows go in by list order, which folderArchives reads back through
// rowid.
bool ShareStore::writeSealed(const std::vector<QByteArray>& sealed) {
  db::Connection& connection = *_realm;
  const bool written = connection.write([&] {
    if (!connection.exec("DELETE FROM ShareFolder")) return false;
    auto insert = connection.prepare("INSERT INTO ShareFolder (folderArchive) VALUES (?)");
    if (!insert.valid()) return false;
    for (const QByteArray& archive : sealed) {
      insert.reset();
      if (!insert.bind(1, archive) || !insert.run()) return false;
    }
    return true;
  });
  if (!written) logLine(QStringLiteral("ShareStore: the folder export failed: ") + connection.lastError());
  return written;
}

// An empty table gives an empty list, while a closed store or a failed query gives no value. An
// error partway discards the rows already read.
std::optional<std::vector<QByteArray>> ShareStore::folderArchives() {
  if (!_realm) return std::nullopt;
  auto statement = _realm->prepare("SELECT folderArchive FROM ShareFolder ORDER BY rowid");
  if (!statement.valid()) return std::nullopt;
  std::vector<QByteArray> out;
  for (;;) {
    switch (statement.step()) {
      case db::Statement::Step::row: out.push_back(statement.blob(0)); break;
      case db::Statement::Step::done: return out;
      case db::Statement::Step::error: return std::nullopt;
    }
  }
}

// After the magic come one byte of version and one of entry count, then per entry a 2-byte key
// length, the key, a 4-byte value length and the value in UTF-8. A 4-byte key with a 5-byte value
// takes 15 bytes. Equal folder fields must give equal bytes, because the archive is the lookup key
// for reusing sealed data. A folder without a parent is stored with an empty parent value.
QByteArray ShareStore::encodeFolderArchive(const Folder& folder) {
  const std::pair<const char*, QString> entries[] = {
      {ShareFolderKeys::identifier, folder.identifier},
      {ShareFolderKeys::name, folder.name},
      {ShareFolderKeys::parentIdentifier, folder.parentIdentifier.value_or(QString())},
      {ShareFolderKeys::type, QString::number(folder.type)},
  };
  QByteArray out(kMagic, 4);
  out.append(char(kVersion));
  out.append(char(std::size(entries)));
  for (const auto& [key, value] : entries) {
    const QByteArray k(key);
    const QByteArray v = value.toUtf8();
    appendBigEndian(out, quint32(k.size()), 2);
    out.append(k);
    appendBigEndian(out, quint32(v.size()), 4);
    out.append(v);
  }
  return out;
}

std::optional<QMap<QString, QString>> ShareStore::decodeFolderArchive(const QByteArray& archive) {
  // The fixed header takes 4 + 1 + 1 = 6 bytes, so anything shorter cannot be read further.
  if (archive.size() < 6 || !archive.startsWith(QByteArray(kMagic, 4)) || quint8(archive.at(4)) != kVersion) {
    return std::nullopt;
  }
  const int count = quint8(archive.at(5));
  qsizetype at = 6;
  QMap<QString, QString> out;
  for (int i = 0; i < count; ++i) {
    quint32 keyLength = 0;
    quint32 valueLength = 0;
    // Lengths come from the data, so each is checked against the remaining bytes before the slice
    // is taken.
    if (!readBigEndian(archive, at, 2, keyLength) || at + keyLength > archive.size()) return std::nullopt;
    const QString key = QString::fromUtf8(archive.mid(at, keyLength));
    at += keyLength;
    if (!readBigEndian(archive, at, 4, valueLength) || at + qsizetype(valueLength) > archive.size()) {
      return std::nullopt;
    }
    out.insert(key, QString::fromUtf8(archive.mid(at, valueLength)));
    at += valueLength;
  }
  // Bytes left over after the last entry make the archive invalid, just as missing ones do.
  if (at != archive.size()) return std::nullopt;
  return out;
}

// A failed decryption and a malformed archive look the same to the caller: no value.
std::optional<QMap<QString, QString>> ShareStore::openFolderArchive(const QByteArray& sealed, const QString& password) {
  const auto archive = EncryptedContainer::decrypt(sealed, password);
  if (!archive) return std::nullopt;
  return decodeFolderArchive(*archive);
}

namespace {

// The database password from the keychain; absent (logged) when there is none.
std::optional<QString> keychainPassword() {
  const auto password = KeychainPasswordItem::databasePassword().readPassword();
  const auto* text = std::get_if<QString>(&password);
  // readPassword yields either a string or an error; a null text means the error is held, which
  // the std::get below relies on.
  if (!text || text->isEmpty()) {
    const QString why = text ? QStringLiteral("empty password")
                             : std::get<KeychainPasswordItem::Error>(password).description();
    logLine(QStringLiteral("ShareStore: no database password from the keychain (%1); folder list not exported")
                .arg(why));
    return std::nullopt;
  }
  return *text;
}

// The process-wide export worker. A thread is started when an export is queued and nothing
// runs, and ends when the queue is empty. The queue is never destroyed, so a store closed
// during static destruction can still wait on it.
class ExportQueue {
 public:
  static ExportQueue& shared() {
    static ExportQueue* queue = new ExportQueue;
    return *queue;
  }

  void schedule(const QString& path, QString password, std::vector<Folder> folders) {
    std::lock_guard lock(_mutex);
    Target& target = _targets[path];
    // A file is put in the order only when it had no waiting job, so it is listed at most once.
    // Three calls made while the worker is busy with that file lead to one more export, with the
    // third call's folders.
    if (!target.pending) _order.push_back(path);
    target.pending = Job{std::move(password), std::move(folders)};  // replaces one not yet written
    startIfNeeded();
  }

  // Blocks until the given file, or each file when no path is given, has neither a waiting nor a
  // running export. It reports no result, so a failed export ends the wait like a written one.
  void flush(const std::optional<QString>& path, bool close) {
    std::unique_lock lock(_mutex);
    // Ends a hold first; otherwise no worker would take the waiting jobs and the wait below could
    // not finish.
    _held = false;
    startIfNeeded();
    _changed.wait(lock, [&] {
      if (path) {
        auto it = _targets.find(*path);
        return it == _targets.end() || (!it->second.pending && !it->second.busy);
      }
      for (const auto& [key, target] : _targets) {
        if (target.pending || target.busy) return false;
      }
      return true;
    });
    if (close && path) _targets.erase(*path);  // the worker is not using it: nothing pending or busy
  }

  // An export already running completes, since the worker looks at the flag only between jobs.
  // Later jobs gather until flush lifts the hold.
  void hold() {
    std::lock_guard lock(_mutex);
    _held = true;
  }

  ShareStore::ExportStatistics statistics() {
    std::lock_guard lock(_mutex);
    return _statistics;
  }

 private:
  struct Job {
    QString password;
    std::vector<Folder> folders;
  };
  struct Target {
    std::optional<Job> pending;
    bool busy = false;
    std::unique_ptr<ShareStore> share;  // closed between exports; keeps the archives it sealed
  };

  // Call with _mutex held. _running is set before the thread exists, so a second call cannot start
  // another worker.
  void startIfNeeded() {
    if (_running || _held || _order.empty()) return;
    _running = true;
    std::thread([this] { run(); }).detach();
  }

  // The lock is held while jobs are picked and results recorded, but released for encryption and
  // file access, so schedule does not wait for an export.
  void run() {
    std::unique_lock lock(_mutex);
    while (!_held && !_order.empty()) {
      const QString path = _order.front();
      _order.pop_front();
      Target& target = _targets[path];
      if (!target.pending) continue;
      Job job = std::move(*target.pending);
      target.pending.reset();
      // Marked before the lock is released: pending is already empty, and without this flag a
      // flush would take the file for finished.
      target.busy = true;
      std::unique_ptr<ShareStore> share = std::move(target.share);
      lock.unlock();

      // The file is opened for each export, so a share file removed or replaced meanwhile is
      // created again instead of an unlinked one being written.
      if (!share || share->encryptionPassword() != job.password) {
        share = std::make_unique<ShareStore>(path, job.password);
      }
      quint64 sealed = 0;
      const bool written = share->open() && share->exportFoldersReusingSealed(job.folders, &sealed);
      share->close();
      job = Job();

      lock.lock();
      // Looked up again under the lock. The entry still exists, because flush erases a file only
      // when it is not busy.
      Target& done = _targets[path];
      done.busy = false;
      // After a failure the store is dropped with its remembered archives, and the job is not
      // tried again; the next scheduled export starts afresh. Archives sealed for a failed write
      // still count in the statistics.
      if (written) done.share = std::move(share);
      _statistics.archivesSealed += sealed;
      if (written) ++_statistics.exportsWritten;
      _changed.notify_all();
    }
    // Cleared under the same lock as the last loop check, so a job scheduled around this moment is
    // either seen by the loop or starts a new worker.
    _running = false;
    _changed.notify_all();
  }

  // Guards all the fields below.
  std::mutex _mutex;
  std::condition_variable _changed;
  std::map<QString, Target> _targets;
  std::deque<QString> _order;  // files with a pending export, oldest first
  bool _running = false;
  bool _held = false;
  ShareStore::ExportStatistics _statistics;
};

}  // namespace

// Does everything on the calling thread with a store of its own, past the queue, and returns
// whether the list was written.
bool ShareStore::exportFolders(NoteManager& manager) {
  if (!manager.isOpen()) return false;
  const auto password = keychainPassword();
  if (!password) return false;
  ShareStore share(manager.shareStoreURL(), *password);
  if (!share.open()) return false;
  return share.exportFolders(manager.allFolders());
}

// Reads the password and folders here, so the worker does not touch the manager, which may be gone
// by then. True means the export was queued, not that it was written.
bool ShareStore::scheduleFolderExport(NoteManager& manager) {
  if (!manager.isOpen()) return false;
  const auto password = keychainPassword();
  if (!password) return false;
  scheduleFolderExport(manager.shareStoreURL(), *password, manager.allFolders());
  return true;
}

void ShareStore::scheduleFolderExport(const QString& sharePath, QString encryptionPassword, std::vector<Folder> folders) {
  ExportQueue::shared().schedule(sharePath, std::move(encryptionPassword), std::move(folders));
}

void ShareStore::flushFolderExports() { ExportQueue::shared().flush(std::nullopt, false); }

// Also forgets the file's remembered archives, so a later export to the same path seals each
// folder again.
void ShareStore::finishFolderExports(const QString& sharePath) { ExportQueue::shared().flush(sharePath, true); }

ShareStore::ExportStatistics ShareStore::exportStatistics() { return ExportQueue::shared().statistics(); }

void ShareStore::holdFolderExports() { ExportQueue::shared().hold(); }

}  // namespace brimwald
