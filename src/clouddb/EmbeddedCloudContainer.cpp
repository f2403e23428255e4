#include "clouddb/CloudCoding.h"
#include "clouddb/CloudContainer.h"
#include "clouddb/CloudObserverHub.h"
#include "clouddb/CloudOperationSupport.h"
#include "clouddb/EmbeddedBackend.h"
#include "foundation/FileWatch.h"
#include "foundation/Paths.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QThread>

#include <sqlcipher/sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace brimwald {

using namespace clouddb;

// ---- the account ----------------------------------------------------------------------------

QString cloudAccountFilePath() { return Paths::configFolder() + QStringLiteral("/cloud-account.ini"); }

QString defaultCloudBackendFolder() { return Paths::dataHome() + QStringLiteral("/Brimwald Cloud"); }

CloudAccountSettings currentCloudAccountSettings() {
  CloudAccountSettings settings;
  settings.folder = defaultCloudBackendFolder();
  const QString path = cloudAccountFilePath();
  if (!QFileInfo::exists(path)) return settings;
  QSettings file(path, QSettings::IniFormat);
  const QString status = file.value(QStringLiteral("Account/status")).toString().trimmed();
  if (status == QLatin1String("noAccount")) settings.status = CloudAccountStatus::noAccount;
  else if (status == QLatin1String("restricted")) settings.status = CloudAccountStatus::restricted;
  else if (status == QLatin1String("couldNotDetermine")) settings.status = CloudAccountStatus::couldNotDetermine;
  else if (!status.isEmpty() && status != QLatin1String("available")) settings.status = CloudAccountStatus::couldNotDetermine;
  const QString folder = file.value(QStringLiteral("Account/folder")).toString().trimmed();
  if (!folder.isEmpty()) settings.folder = QDir::isAbsolutePath(folder) ? QDir::cleanPath(folder) : QString();
  return settings;
}

std::optional<CloudError> collectCloudGarbage(const QString& folder, const CloudGarbageCollection& options,
                                              std::shared_ptr<SecretBackend> secretBackend) {
  auto opened = EmbeddedBackend::open(folder, std::move(secretBackend));
  if (auto* e = std::get_if<CloudError>(&opened)) return *e;
  return std::get<std::shared_ptr<EmbeddedBackend>>(opened)->collectGarbage(options);
}

namespace {

// The two copies of the header at the start of a write-ahead log's index file.
using LogIndexHeader = std::array<char, 96>;

// ---- the container ----------------------------------------------------------------------------

// The watch: a thread of its own with a Qt event loop that sleeps until something happens.
// It follows the account file (through its folder) and the database of the account's backend
// (its write-ahead log, which every commit writes, and the file itself) with inotify
// (FileWatch), and this process's own commits through the backend's wake signal. Nothing runs
// on a timer, except the poll where the files cannot be watched. A backend that cannot be
// opened (a moved or unreadable folder, a key missing from the keyring) is tried again only
// when the account file changes or an operation opens it: never on its own.
//
// A writer at work, this process's own included, wakes the watch with its first write and then
// once a follow-up interval at most (FileWatch lets the files rest meanwhile; a batch of uploads
// writes hundreds of pages to the log). The watch looks into the database only once a commit
// has been published since it last looked: SQLite publishes each commit in the header of the
// log's index ("-shm", the wal-index header: its change counter, last frame, salts and
// checksum), which changes with every commit of any writer and with nothing a reader does.
// Reading its 96 bytes (both copies) is the whole cost of a wake-up that finds nothing new;
// the look itself runs once per commit at most, however the wake-ups fall in time.
class EmbeddedContainerState : public std::enable_shared_from_this<EmbeddedContainerState> {
 public:
  explicit EmbeddedContainerState(EmbeddedCloudOptions options)
      : options_(std::move(options)), installation_(randomHex(16)) {
    // The folder is on this computer: always reachable.
    observers = CloudObserverHub::make(runner, true);
    lastAccount_ = currentAccountKey();
  }

  ~EmbeddedContainerState() { stopWatching(); }

  // Starts the watch thread (after construction: the wake signal holds the state weakly). Its
  // event loop needs the process's QCoreApplication: without one nothing is watched (no
  // account changes, no silent pushes).
  void startWatching() {
    if (!QCoreApplication::instance()) return;
    std::weak_ptr<EmbeddedContainerState> weak = weak_from_this();
    wake_ = std::make_shared<WakeSignal>([weak] {
      if (auto self = weak.lock()) self->onWatchThread([self = self.get()] { self->checkCommits(); });
    });
    thread_.reset(QThread::create([this] { watch(); }));
    thread_->start();
  }

  void stopWatching() {
    {
      std::lock_guard lock(loopMutex_);
      stop_ = true;
      if (loop_) QMetaObject::invokeMethod(loop_, [loop = loop_] { loop->quit(); }, Qt::QueuedConnection);
      loop_ = nullptr;
    }
    if (!thread_) return;
    // Never on the watch thread: nothing it runs holds the state.
    thread_->wait();
    thread_.reset();
  }

  // Lets go of the backends (their connections close with the last user of each).
  void releaseBackends() {
    {
      std::lock_guard lock(watchMutex_);
      watchConnection_.reset();
      watched_.reset();
    }
    std::lock_guard lock(backendsMutex_);
    backends_.clear();
  }

  TaskRunner runner;
  const EmbeddedCloudOptions& options() const { return options_; }
  const QString& installation() const { return installation_; }

  std::variant<std::shared_ptr<EmbeddedBackend>, CloudError> resolve() {
    const CloudAccountSettings settings = currentCloudAccountSettings();
    if (settings.status != CloudAccountStatus::available)
      return CloudError(CloudErrorCode::notAuthenticated, QStringLiteral("No cloud account is signed in."));
    const QString folder = options_.folder.value_or(settings.folder);
    std::variant<std::shared_ptr<EmbeddedBackend>, CloudError> opened;
    {
      std::lock_guard lock(backendsMutex_);
      if (auto backend = openedBackendLocked(folder)) return backend;
      opened = EmbeddedBackend::open(folder, options_.secretBackend, creationOf(folder));
      if (auto* b = std::get_if<std::shared_ptr<EmbeddedBackend>>(&opened)) backends_[folder] = *b;
      else return opened;
    }
    // A backend that opens now (perhaps after failing before) is followed from now on.
    onWatchThread([self = this] { self->followCommitsIfWanted(); });
    return opened;
  }

  std::shared_ptr<CloudObserverHub> observers;

  // Starts following commits so that the next foreign one is pushed; the backend is opened on
  // the watch thread, never on the caller's.
  void startFollowingCommits() {
    followSince_ = QDateTime::currentMSecsSinceEpoch();
    onWatchThread([self = this] { self->followCommitsIfWanted(); });
  }

  // Runs work on the watch thread (dropped once it stops).
  void onWatchThread(std::function<void()> work) {
    std::lock_guard lock(loopMutex_);
    if (stop_) return;
    if (loop_) QMetaObject::invokeMethod(loop_, std::move(work), Qt::QueuedConnection);
    else early_.push_back(std::move(work));
  }

 private:
  void watch() {
    QEventLoop loop;
    FileWatch account({cloudAccountFilePath()}, [this] { accountFileChanged(); }, options_.watchInterval);
    FileWatch database({}, [this] { checkCommits(); }, options_.watchInterval);
    databaseWatch_ = &database;
    std::vector<std::function<void()>> early;
    {
      std::lock_guard lock(loopMutex_);
      if (stop_) return;
      loop_ = &loop;
      early.swap(early_);
    }
    // The account may have changed before the watch began.
    accountFileChanged();
    for (auto& work : early) work();
    loop.exec();
  }

  bool wantsPushes() const { return observers->wantsPushes(); }

  QString currentAccountKey() const {
    CloudAccountSettings settings = currentCloudAccountSettings();
    if (options_.folder) settings.folder = *options_.folder;
    return QString::number(int(settings.status)) + QLatin1Char('|') + settings.folder;
  }

  // Watch thread.
  void accountFileChanged() {
    const QString key = currentAccountKey();
    if (key == lastAccount_) return;
    lastAccount_ = key;
    followSince_ = QDateTime::currentMSecsSinceEpoch();
    observers->accountChanged();
    followCommitsIfWanted();
  }

  // Watch thread: follows the account's backend when someone listens for pushes.
  void followCommitsIfWanted() {
    if (!wantsPushes()) return;
    {
      std::lock_guard lock(watchMutex_);
      followCurrentBackend();
    }
    checkCommits();
  }

  // Watch thread, with watchMutex_ held.
  void followCurrentBackend() {
    auto resolved = resolveForWatch();
    auto* backend = std::get_if<std::shared_ptr<EmbeddedBackend>>(&resolved);
    if (!backend) {
      watched_.reset();
      watchConnection_.reset();
      if (databaseWatch_) databaseWatch_->setFiles({});
      return;
    }
    if (watched_ == *backend && watchConnection_) return;
    QString why;
    watchConnection_ = (*backend)->openConnection(&why);
    if (!watchConnection_) return;
    watched_ = *backend;
    watched_->addWakeListener(wake_);
    // Commits made since following was asked for (the backend opens here, later) are heard.
    SqlStatement since(watchConnection_->handle(), "SELECT coalesce(max(seq), 0) FROM commits WHERE time < ?1");
    since.bind(1, qint64(followSince_));
    lastSeq_ = since.step() == SQLITE_ROW ? since.int64(0) : 0;
    lastDataVersion_ = -1;
    logIndexPath_ = QFile::encodeName(watched_->databasePath() + QStringLiteral("-shm"));
    lookedAtHeader_.reset();
    // The signal file tells of the commits of this version's writers; the log and the file of
    // those of earlier versions.
    const QString database = watched_->databasePath();
    if (databaseWatch_)
      databaseWatch_->setFiles({watched_->commitSignalPath(), database + QStringLiteral("-wal"), database});
  }

  // The backend of the account for the watch: one already open, or one opened now unless the
  // same folder failed to open before and nothing changed since (the account file, or an
  // operation that opened it).
  std::variant<std::shared_ptr<EmbeddedBackend>, CloudError> resolveForWatch() {
    const CloudAccountSettings settings = currentCloudAccountSettings();
    if (settings.status != CloudAccountStatus::available)
      return CloudError(CloudErrorCode::notAuthenticated, QStringLiteral("No cloud account is signed in."));
    const QString folder = options_.folder.value_or(settings.folder);
    {
      std::lock_guard lock(backendsMutex_);
      if (auto backend = openedBackendLocked(folder)) return backend;
    }
    const QString attempt = lastAccount_;
    if (failedWatchAccount_ == attempt)
      return CloudError(CloudErrorCode::internalError, QStringLiteral("The cloud folder could not be opened."));
    std::variant<std::shared_ptr<EmbeddedBackend>, CloudError> opened;
    {
      std::lock_guard lock(backendsMutex_);
      opened = EmbeddedBackend::open(folder, options_.secretBackend, creationOf(folder));
      if (auto* b = std::get_if<std::shared_ptr<EmbeddedBackend>>(&opened)) backends_[folder] = *b;
    }
    failedWatchAccount_ = std::holds_alternative<CloudError>(opened) ? attempt : QString();
    return opened;
  }

  // The backend opened for the folder, while its database is still there; one whose folder was
  // moved, renamed or unmounted since is let go (opening the folder again says why it cannot
  // be used, or finds it back). With backendsMutex_ held.
  std::shared_ptr<EmbeddedBackend> openedBackendLocked(const QString& folder) {
    const auto it = backends_.find(folder);
    if (it == backends_.end()) return nullptr;
    if (it->second->holdsItsDatabase()) return it->second;
    backends_.erase(it);
    return nullptr;
  }

  // Only the default account's folder is made with its parents: a new user's data folder may
  // not exist yet, while a folder named in the account file lives in a parent the user made
  // (a shared folder, a disk), which is never made in its place.
  static EmbeddedBackend::FolderCreation creationOf(const QString& folder) {
    return QDir::cleanPath(folder) == QDir::cleanPath(defaultCloudBackendFolder())
               ? EmbeddedBackend::FolderCreation::withParents
               : EmbeddedBackend::FolderCreation::inExistingParent;
  }

  // The header of the followed database's log index as it is now (see the class comment), or
  // nothing when it cannot be read (no index file: every wake-up looks).
  static std::optional<LogIndexHeader> publishedLogIndexHeader(const QByteArray& indexPath) {
    const int fd = logIndexDescriptor(indexPath);
    if (fd < 0) return std::nullopt;
    LogIndexHeader header{};
    if (::pread(fd, header.data(), header.size(), 0) != ssize_t(header.size())) return std::nullopt;
    return header;
  }

  // A descriptor of the log index file at the path, opened once and never closed: closing any
  // descriptor of the file would drop every lock that this process's SQLite connections hold
  // on it (POSIX locks belong to the process and the file, not to a descriptor), and another
  // process would then take the index for unused and rebuild it under their mapping. A file
  // replaced since gets a descriptor of its own; the old one stays open for the same reason.
  static int logIndexDescriptor(const QByteArray& indexPath) {
    static std::mutex mutex;
    static std::map<QByteArray, int> held;
    struct stat now {};
    if (::stat(indexPath.constData(), &now) != 0) return -1;
    std::lock_guard lock(mutex);
    if (const auto it = held.find(indexPath); it != held.end()) {
      struct stat open {};
      if (::fstat(it->second, &open) == 0 && open.st_dev == now.st_dev && open.st_ino == now.st_ino) return it->second;
    }
    const int fd = ::open(indexPath.constData(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) held[indexPath] = fd;
    return fd;
  }

  // Watch thread.
  void checkCommits() {
    if (!wantsPushes()) return;
    std::vector<QString> subscriptions;
    {
      std::lock_guard lock(watchMutex_);
      if (!watchConnection_) return;
      // Nothing published since the last look: the wake-up came from a write under way (or
      // from a file's times). A header read while a writer rewrites it differs from the last
      // one and only costs a look; a look that fails is made again at the next wake-up.
      const auto header = publishedLogIndexHeader(logIndexPath_);
      if (header && header == lookedAtHeader_) return;
      if (options_.commitsLookedAt) options_.commitsLookedAt();
      const auto version = watchConnection_->queryInt("PRAGMA data_version");
      if (!version) return;
      lookedAtHeader_ = header;
      if (*version == lastDataVersion_) return;
      lastDataVersion_ = *version;
      SqlStatement commits(watchConnection_->handle(), "SELECT seq, installation FROM commits WHERE seq > ?1 ORDER BY seq");
      commits.bind(1, lastSeq_);
      bool foreign = false;
      while (commits.step() == SQLITE_ROW) {
        lastSeq_ = commits.int64(0);
        foreign = foreign || commits.text(1) != installation_;
      }
      if (!foreign) return;
      SqlStatement subs(watchConnection_->handle(), "SELECT id FROM subscriptions ORDER BY id");
      while (subs.step() == SQLITE_ROW) subscriptions.push_back(subs.text(0));
    }
    observers->push(std::move(subscriptions));
  }

  EmbeddedCloudOptions options_;
  QString installation_;
  std::mutex backendsMutex_;
  std::map<QString, std::shared_ptr<EmbeddedBackend>> backends_;

  std::shared_ptr<WakeSignal> wake_;
  std::unique_ptr<QThread> thread_;
  std::mutex loopMutex_;
  QEventLoop* loop_ = nullptr;                   // while the watch thread runs its loop
  std::vector<std::function<void()>> early_;     // work asked for before the loop ran
  bool stop_ = false;
  // Watch thread only.
  QString lastAccount_;
  QString failedWatchAccount_;  // the account whose backend the watch could not open
  FileWatch* databaseWatch_ = nullptr;

  std::mutex watchMutex_;
  std::shared_ptr<EmbeddedBackend> watched_;
  std::unique_ptr<SqlConnection> watchConnection_;
  qint64 lastSeq_ = 0;
  qint64 lastDataVersion_ = -1;
  QByteArray logIndexPath_;                       // the followed database's "-shm"
  std::optional<LogIndexHeader> lookedAtHeader_;  // as it was at the last look
  std::atomic<qint64> followSince_{0};  // when following the current account was asked for
};

class EmbeddedCloudContainer final : public ObservedCloudContainer, public CloudDatabase {
 public:
  explicit EmbeddedCloudContainer(EmbeddedCloudOptions options)
      : state_(std::make_shared<EmbeddedContainerState>(std::move(options))) {
    state_->startWatching();
  }

  // No callback of this container runs once it is gone (but the one that may be destroying it).
  ~EmbeddedCloudContainer() override { shutdown(); }

  void performMaintenance() override {
    auto resolved = state_->resolve();
    if (auto* backend = std::get_if<std::shared_ptr<EmbeddedBackend>>(&resolved))
      (*backend)->collectGarbage(CloudGarbageCollection{});
  }

  void shutdown() override {
    state_->stopWatching();
    state_->runner.waitForAll();
    state_->releaseBackends();
  }

  CloudDatabase& privateDatabase() override { return *this; }

  void accountStatus(std::function<void(CloudAccountStatus, const std::optional<CloudError>&)> completion) override {
    state_->runner.start([state = state_, completion = std::move(completion)] {
      const CloudAccountStatus status = currentCloudAccountSettings().status;
      if (status != CloudAccountStatus::available) return completion(status, std::nullopt);
      auto resolved = state->resolve();
      if (auto* e = std::get_if<CloudError>(&resolved)) return completion(CloudAccountStatus::couldNotDetermine, *e);
      completion(CloudAccountStatus::available, std::nullopt);
    });
  }

  void fetchUserRecordID(
      std::function<void(const std::optional<CloudRecordID>&, const std::optional<CloudError>&)> completion) override {
    state_->runner.start([state = state_, completion = std::move(completion)] {
      auto resolved = state->resolve();
      if (auto* e = std::get_if<CloudError>(&resolved)) return completion(std::nullopt, *e);
      completion(CloudRecordID(std::get<std::shared_ptr<EmbeddedBackend>>(resolved)->userRecordName()), std::nullopt);
    });
  }

  void add(CloudFetchDatabaseChangesOperation op) override {
    run(std::move(op), [](EmbeddedBackend& b, const auto& o, const auto&) { b.fetchDatabaseChanges(o); });
  }
  void add(CloudFetchRecordZoneChangesOperation op) override {
    run(std::move(op), [](EmbeddedBackend& b, const auto& o, const auto&) { b.fetchRecordZoneChanges(o); });
  }
  void add(CloudFetchRecordZonesOperation op) override {
    run(std::move(op), [](EmbeddedBackend& b, const auto& o, const auto&) { b.fetchRecordZones(o); });
  }
  void add(CloudModifyRecordZonesOperation op) override {
    run(std::move(op), [](EmbeddedBackend& b, const auto& o, const auto& s) { b.modifyRecordZones(o, s.installation()); });
  }
  void add(CloudFetchRecordsOperation op) override {
    run(std::move(op), [](EmbeddedBackend& b, const auto& o, const auto&) { b.fetchRecords(o); });
  }
  void add(CloudModifyRecordsOperation op) override {
    run(std::move(op), [](EmbeddedBackend& b, const auto& o, const auto& s) {
      b.modifyRecords(o, s.installation(), s.options().limits);
    });
  }
  void add(CloudFetchSubscriptionsOperation op) override {
    run(std::move(op), [](EmbeddedBackend& b, const auto& o, const auto&) { b.fetchSubscriptions(o); });
  }
  void add(CloudModifySubscriptionsOperation op) override {
    run(std::move(op), [](EmbeddedBackend& b, const auto& o, const auto&) { b.modifySubscriptions(o); });
  }

 protected:
  CloudObserverHub& hub() override { return *state_->observers; }
  void pushObserverAdded() override { state_->startFollowingCommits(); }

 private:
  template <class Op, class Body>
  void run(Op op, Body body) {
    state_->runner.start([state = state_, op = std::move(op), body] {
      auto resolved = state->resolve();
      if (auto* e = std::get_if<CloudError>(&resolved)) return failOperation(op, *e);
      body(*std::get<std::shared_ptr<EmbeddedBackend>>(resolved), op, *state);
    });
  }

  std::shared_ptr<EmbeddedContainerState> state_;
};

}  // namespace

std::shared_ptr<CloudContainer> makeEmbeddedCloudContainer(EmbeddedCloudOptions options) {
  return std::make_shared<EmbeddedCloudContainer>(std::move(options));
}

}  // namespace brimwald
