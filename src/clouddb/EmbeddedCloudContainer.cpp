#include "clouddb/CloudCoding.h"
#include "clouddb/CloudContainer.h"
#include "clouddb/CloudOperationSupport.h"
#include "clouddb/EmbeddedBackend.h"
#include "foundation/Paths.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <sqlcipher/sqlite3.h>

#include <atomic>
#include <map>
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

// ---- the container ----------------------------------------------------------------------------

class EmbeddedContainerState : public std::enable_shared_from_this<EmbeddedContainerState> {
 public:
  explicit EmbeddedContainerState(EmbeddedCloudOptions options)
      : options_(std::move(options)), installation_(randomHex(16)), wake_(std::make_shared<WakeSignal>()) {
    lastAccount_ = currentAccountKey();
    watcher_ = std::thread([this] { watch(); });
  }

  ~EmbeddedContainerState() { stopWatching(); }

  void stopWatching() {
    stop_ = true;
    wake_->wake();
    if (watcher_.joinable()) {
      if (watcher_.get_id() == std::this_thread::get_id()) watcher_.detach();
      else watcher_.join();
    }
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
    std::lock_guard lock(backendsMutex_);
    if (auto it = backends_.find(folder); it != backends_.end()) return it->second;
    auto opened = EmbeddedBackend::open(folder, options_.secretBackend);
    if (auto* b = std::get_if<std::shared_ptr<EmbeddedBackend>>(&opened)) backends_[folder] = *b;
    return opened;
  }

  CloudObserverID addObserver(std::map<CloudObserverID, std::function<void()>>& into, std::function<void()> f) {
    std::lock_guard lock(observersMutex_);
    const CloudObserverID id = ++nextObserver_;
    into[id] = std::move(f);
    return id;
  }

  std::map<CloudObserverID, std::function<void()>> accountObservers;
  std::map<CloudObserverID, std::function<void(bool)>> reachabilityObservers;
  std::map<CloudObserverID, std::function<void(const CloudNotification&)>> pushObservers;
  std::mutex observersMutex_;
  std::atomic<CloudObserverID> nextObserver_{0};

  template <class Map>
  auto snapshot(const Map& m) {
    std::lock_guard lock(observersMutex_);
    std::vector<typename Map::mapped_type> out;
    for (const auto& [id, f] : m) out.push_back(f);
    return out;
  }

  // Starts following commits so that the next foreign one is pushed.
  void startFollowingCommits() {
    std::lock_guard lock(watchMutex_);
    followCurrentBackend();
  }

 private:
  void watch() {
    while (!stop_) {
      {
        std::unique_lock lock(wake_->mutex);
        wake_->cv.wait_for(lock, options_.watchInterval, [&] { return wake_->woken || stop_; });
        wake_->woken = false;
      }
      if (stop_) break;
      checkAccount();
      bool wantsPushes;
      {
        std::lock_guard lock(observersMutex_);
        wantsPushes = !pushObservers.empty();
      }
      if (wantsPushes) checkCommits();
    }
  }

  QString currentAccountKey() const {
    CloudAccountSettings settings = currentCloudAccountSettings();
    if (options_.folder) settings.folder = *options_.folder;
    return QString::number(int(settings.status)) + QLatin1Char('|') + settings.folder;
  }

  void checkAccount() {
    const QString key = currentAccountKey();
    if (key == lastAccount_) return;
    lastAccount_ = key;
    for (auto& f : snapshot(accountObservers)) runner.start(f);
  }

  // Called with watchMutex_ held.
  void followCurrentBackend() {
    auto resolved = resolve();
    auto* backend = std::get_if<std::shared_ptr<EmbeddedBackend>>(&resolved);
    if (!backend) {
      watched_.reset();
      watchConnection_.reset();
      return;
    }
    if (watched_ == *backend && watchConnection_) return;
    QString why;
    watchConnection_ = (*backend)->openConnection(&why);
    if (!watchConnection_) return;
    watched_ = *backend;
    watched_->addWakeListener(wake_);
    lastSeq_ = watchConnection_->queryInt("SELECT coalesce(max(seq), 0) FROM commits").value_or(0);
    lastDataVersion_ = watchConnection_->queryInt("PRAGMA data_version").value_or(-1);
  }

  void checkCommits() {
    std::vector<QString> subscriptions;
    {
      std::lock_guard lock(watchMutex_);
      const auto previous = watched_;
      followCurrentBackend();
      if (!watchConnection_ || watched_ != previous) return;
      const auto version = watchConnection_->queryInt("PRAGMA data_version");
      if (!version || *version == lastDataVersion_) return;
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
    if (!subscriptions.empty()) schedulePush(std::move(subscriptions));
  }

  // At most one delivery runs and at most one waits behind it.
  void schedulePush(std::vector<QString> subscriptions) {
    std::lock_guard lock(pushMutex_);
    pendingSubscriptions_ = std::move(subscriptions);
    if (delivering_) {
      pending_ = true;
      return;
    }
    auto self = weak_from_this().lock();
    if (!self) return;
    delivering_ = true;
    runner.start([self = std::move(self)] { self->deliverPushes(); });
  }

  void deliverPushes() {
    for (;;) {
      std::vector<QString> subscriptions;
      {
        std::lock_guard lock(pushMutex_);
        subscriptions = std::move(pendingSubscriptions_);
        pending_ = false;
      }
      for (const auto& observer : snapshot(pushObservers))
        for (const auto& id : subscriptions) observer(CloudNotification{id});
      std::lock_guard lock(pushMutex_);
      if (!pending_) {
        delivering_ = false;
        return;
      }
    }
  }

  EmbeddedCloudOptions options_;
  QString installation_;
  std::mutex backendsMutex_;
  std::map<QString, std::shared_ptr<EmbeddedBackend>> backends_;

  std::shared_ptr<WakeSignal> wake_;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
  QString lastAccount_;

  std::mutex watchMutex_;
  std::shared_ptr<EmbeddedBackend> watched_;
  std::unique_ptr<SqlConnection> watchConnection_;
  qint64 lastSeq_ = 0;
  qint64 lastDataVersion_ = -1;

  std::mutex pushMutex_;
  bool delivering_ = false;
  bool pending_ = false;
  std::vector<QString> pendingSubscriptions_;
};

class EmbeddedCloudContainer final : public CloudContainer, public CloudDatabase {
 public:
  explicit EmbeddedCloudContainer(EmbeddedCloudOptions options)
      : state_(std::make_shared<EmbeddedContainerState>(std::move(options))) {}

  // No callback of this container runs once it is gone (but the one that may be destroying it).
  ~EmbeddedCloudContainer() override { shutdown(); }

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

  CloudObserverID addAccountChangedObserver(std::function<void()> observer) override {
    return state_->addObserver(state_->accountObservers, std::move(observer));
  }

  CloudObserverID addReachabilityObserver(std::function<void(bool)> observer) override {
    std::lock_guard lock(state_->observersMutex_);
    const CloudObserverID id = ++state_->nextObserver_;
    state_->reachabilityObservers[id] = observer;
    state_->runner.start([observer] { observer(true); });
    return id;
  }

  CloudObserverID addRemoteNotificationObserver(std::function<void(const CloudNotification&)> observer) override {
    CloudObserverID id;
    {
      std::lock_guard lock(state_->observersMutex_);
      id = ++state_->nextObserver_;
      state_->pushObservers[id] = std::move(observer);
    }
    state_->startFollowingCommits();
    return id;
  }

  void removeObserver(CloudObserverID id) override {
    std::lock_guard lock(state_->observersMutex_);
    state_->accountObservers.erase(id);
    state_->reachabilityObservers.erase(id);
    state_->pushObservers.erase(id);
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
