#pragma once
// Installations of the application for the engine tests: a real store in a temporary
// folder, an embedded cloud backend shared by every installation of the test, the fault
// injector around it, a gate that can hold calls, and a Cloud engine on a manual main
// queue and clock, with its log lines captured.

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QSettings>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "clouddb/CloudContainer.h"
#include "clouddb/FaultInjectingCloudContainer.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "store/NoteManager.h"
#include "store/Paperclips.h"
#include "store/SaveRequest.h"
#include "store/TagAssignmentLog.h"
#include "support/TestEnvironment.h"
#include "sync/Cloud.h"
#include "sync/CloudNames.h"
#include "sync/SyncTestSupport.h"
#include "foundation/ManualMainQueue.h"

namespace brimwald::test {

inline constexpr auto kEngineTimeout = std::chrono::seconds(20);

// The files under a folder and all its subfolders (a cloud layer's download folder).
inline int filesUnder(const QString& folder) {
  int n = 0;
  QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    ++n;
  }
  return n;
}

// "SYNC > STATE > " lines of the given states.
inline QStringList stateLines(std::initializer_list<const char*> states) {
  QStringList out;
  for (const char* state : states) out.append(QStringLiteral("SYNC > STATE > ") + QLatin1String(state));
  return out;
}
// The states of a whole run without a reset.
inline QStringList fullRunStateLines() {
  return stateLines({"ACCOUNT STATUS", "USER", "RECORD ZONES", "PUSH", "PULL", "SUBSCRIPTIONS", "IDLE"});
}

// Passes every call through, except the kinds it is told to hold: those wait until
// released (or forever).
class GatedCloudContainer final : public CloudContainer, public CloudDatabase {
 public:
  explicit GatedCloudContainer(std::shared_ptr<FaultInjectingCloudContainer> inner) : inner_(std::move(inner)) {}

  FaultInjectingCloudContainer& faults() { return *inner_; }

  void hold(CloudCallKind kind) {
    std::lock_guard lock(mutex_);
    held_[kind];
  }
  // Passes the held calls of the kind on and stops holding it.
  void release(CloudCallKind kind) {
    std::deque<std::function<void()>> calls;
    {
      std::lock_guard lock(mutex_);
      auto it = held_.find(kind);
      if (it == held_.end()) return;
      calls = std::move(it->second);
      held_.erase(it);
    }
    for (auto& call : calls) call();
  }
  // The next record modification goes through to the server, but its answer (progress,
  // per-record and final callbacks) never comes back, as when the process ends between the
  // server's commit and the answer. answersDropped() counts the answers swallowed.
  void dropNextModifyRecordsAnswer() {
    std::lock_guard lock(mutex_);
    dropNextModifyAnswer_ = true;
  }
  int answersDropped() const { return answersDropped_.load(); }

  // Moments of a record modification at which the engine has taken its rows from the queue
  // (they are locked) and has not yet dealt with its answer.
  enum class InFlight {
    sent,      // handed to the cloud, not yet at the server (on the engine's thread)
    answered,  // carried out or refused by the server, its answer not yet handed back
               // (on the cloud's answering thread)
  };
  // Runs `action` once, at that moment of the next record modification.
  void duringNextModifyRecords(InFlight moment, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    inFlightMoment_ = moment;
    inFlightAction_ = std::move(action);
  }

  int heldCalls(CloudCallKind kind) const {
    std::lock_guard lock(mutex_);
    auto it = held_.find(kind);
    return it == held_.end() ? 0 : int(it->second.size());
  }

  CloudDatabase& privateDatabase() override { return *this; }
  void accountStatus(std::function<void(CloudAccountStatus, const std::optional<CloudError>&)> completion) override {
    pass(CloudCallKind::accountStatus, [this, completion] { inner_->accountStatus(completion); });
  }
  void fetchUserRecordID(
      std::function<void(const std::optional<CloudRecordID>&, const std::optional<CloudError>&)> completion) override {
    pass(CloudCallKind::fetchUserRecordID, [this, completion] { inner_->fetchUserRecordID(completion); });
  }
  CloudObserverID addAccountChangedObserver(std::function<void()> observer) override {
    return inner_->addAccountChangedObserver(std::move(observer));
  }
  CloudObserverID addReachabilityObserver(std::function<void(bool)> observer) override {
    {
      std::lock_guard lock(mutex_);
      reachabilityObservers_.push_back(observer);
    }
    return inner_->addReachabilityObserver(std::move(observer));
  }
  // Tells the engine that the network came or went, while the calls still get through.
  void reportReachability(bool reachable) {
    std::vector<std::function<void(bool)>> observers;
    {
      std::lock_guard lock(mutex_);
      observers = reachabilityObservers_;
    }
    for (const auto& observer : observers) observer(reachable);
  }
  CloudObserverID addRemoteNotificationObserver(std::function<void(const CloudNotification&)> observer) override {
    return inner_->addRemoteNotificationObserver(std::move(observer));
  }
  void removeObserver(CloudObserverID id) override { inner_->removeObserver(id); }

  void add(CloudFetchDatabaseChangesOperation op) override { forward(CloudCallKind::fetchDatabaseChanges, std::move(op)); }
  void add(CloudFetchRecordZoneChangesOperation op) override { forward(CloudCallKind::fetchRecordZoneChanges, std::move(op)); }
  void add(CloudFetchRecordZonesOperation op) override { forward(CloudCallKind::fetchRecordZones, std::move(op)); }
  void add(CloudModifyRecordZonesOperation op) override { forward(CloudCallKind::modifyRecordZones, std::move(op)); }
  void add(CloudFetchRecordsOperation op) override { forward(CloudCallKind::fetchRecords, std::move(op)); }
  void add(CloudModifyRecordsOperation op) override {
    bool drop = false;
    {
      std::lock_guard lock(mutex_);
      drop = std::exchange(dropNextModifyAnswer_, false);
    }
    std::function<void()> inFlight;
    InFlight moment = InFlight::sent;
    {
      std::lock_guard lock(mutex_);
      inFlight = std::exchange(inFlightAction_, nullptr);
      moment = inFlightMoment_;
    }
    if (drop) {
      op.perRecordProgress = nullptr;
      op.perRecordCompleted = nullptr;
      op.modifyRecordsCompleted = [this](const auto&, const auto&, const auto&) { ++answersDropped_; };
    }
    if (inFlight && moment == InFlight::answered) {
      op.modifyRecordsCompleted = [inFlight, done = op.modifyRecordsCompleted](const QList<CloudRecord>& saved,
                                                                               const QList<CloudRecordID>& deleted,
                                                                               const std::optional<CloudError>& error) {
        inFlight();
        if (done) done(saved, deleted, error);
      };
    }
    if (inFlight && moment == InFlight::sent) inFlight();
    forward(CloudCallKind::modifyRecords, std::move(op));
  }
  void add(CloudFetchSubscriptionsOperation op) override { forward(CloudCallKind::fetchSubscriptions, std::move(op)); }
  void add(CloudModifySubscriptionsOperation op) override { forward(CloudCallKind::modifySubscriptions, std::move(op)); }

 private:
  template <class Op>
  void forward(CloudCallKind kind, Op op) {
    auto shared = std::make_shared<Op>(std::move(op));
    pass(kind, [this, shared] { inner_->privateDatabase().add(std::move(*shared)); });
  }
  void pass(CloudCallKind kind, std::function<void()> call) {
    {
      std::lock_guard lock(mutex_);
      auto it = held_.find(kind);
      if (it != held_.end()) {
        it->second.push_back(std::move(call));
        return;
      }
    }
    call();
  }

  std::shared_ptr<FaultInjectingCloudContainer> inner_;
  mutable std::mutex mutex_;
  std::map<CloudCallKind, std::deque<std::function<void()>>> held_;
  std::vector<std::function<void(bool)>> reachabilityObservers_;
  bool dropNextModifyAnswer_ = false;
  InFlight inFlightMoment_ = InFlight::sent;
  std::function<void()> inFlightAction_;
  std::atomic<int> answersDropped_{0};
};

// Thread-safe capture of the engine's log lines.
class LineCapture {
 public:
  SyncLog::LineSink sink() {
    return [this](const QString& line) {
      std::function<void(const QString&)> observer;
      {
        std::lock_guard lock(mutex_);
        lines_.append(line);
        observer = observer_;
      }
      if (observer) observer(line);
    };
  }
  // Called with each line as the engine writes it, on the engine's thread (null: none).
  void setObserver(std::function<void(const QString&)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
  }
  QStringList lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines that begin with the prefix.
  QStringList linesStartingWith(const QString& prefix) const {
    QStringList out;
    for (const QString& line : lines())
      if (line.startsWith(prefix)) out.append(line);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  QStringList lines_;
  std::function<void(const QString&)> observer_;
};

// One installation: its store, its view of the cloud and its engine.
struct Installation {
  QString root;
  QString databasePassword;
  std::shared_ptr<FaultInjectingCloudContainer> faults;
  std::shared_ptr<GatedCloudContainer> gate;
  std::shared_ptr<QSettings> defaults;
  LineCapture log;
  std::atomic<int> storeOpenings{0};
  std::unique_ptr<Cloud> cloud;
  std::unique_ptr<NotificationRecorder> recorder;

  // A store instance of the test's own (its openings do not count).
  std::unique_ptr<NoteManager> openStore() const {
    auto store = std::make_unique<NoteManager>(root);
    EXPECT_TRUE(store->connectToDatabase(databasePassword));
    return store;
  }
  QString setting(const char* key) const { return openStore()->settingValueForKey(QString::fromLatin1(key)).value_or(QString()); }
  void putSetting(const char* key, const QString& value) const {
    auto store = openStore();
    ASSERT_TRUE(Cloud::putSetting(*store, QString::fromLatin1(key), value));
  }
  QString blobPassword() const { return setting(Settings::blobPassword); }
  // Saves a note with a body and one attachment (so the store holds blob files of both
  // kinds); returns the note's identifier.
  QString addNote(const QString& text) const {
    auto store = openStore();
    Note note;
    note.identifier = newIdentifier(IdentifierPrefixes::note);
    note.folderIdentifier = QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);
    note.summary = text;
    note.searchable = text;
    auto paperclips = std::make_shared<Paperclips>();
    paperclips->append(Paperclip(newIdentifier(IdentifierPrefixes::attachment), QStringLiteral("photo.png"),
                                 QStringLiteral("public.png"), QByteArray("picture of ") + text.toUtf8(),
                                 QByteArray("thumb"), QByteArray("large thumb"), PaperclipStatus::new_));
    auto package = std::make_shared<NotePackage>(note, std::nullopt, QByteArray("body: ") + text.toUtf8(), paperclips,
                                                 std::make_shared<TagAssignmentLog>());
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::addNotePackage, package));
    EXPECT_TRUE(store->saveRequest(request));
    return note.identifier;
  }

  int count(const char* name) const {
    int n = 0;
    for (const auto& e : recorder->entries())
      if (e.name == QLatin1String(name)) ++n;
    return n;
  }
  std::vector<QString> notificationNames() const { return recorder->names(); }
  // "Cloud_SyncFinished" posts, by their "ConsecutiveSyncComing" value.
  std::vector<bool> finishedFlags() const {
    std::vector<bool> out;
    for (const auto& e : recorder->entries())
      if (e.name == QLatin1String(CloudNotificationNames::syncFinished))
        out.push_back(e.userInfo.value(QString::fromLatin1(CloudUserInfoKeys::consecutiveSyncComing)).toBool());
    return out;
  }
  QStringList stateLines() const { return log.linesStartingWith(QStringLiteral("SYNC > STATE > ")); }
};

struct InstallationOptions {
  std::chrono::milliseconds operationTimeout = std::chrono::minutes(10);
  std::function<void(Cloud&)> pushStep;
  std::function<void(Cloud&)> pullStep;
  Cloud::LogMode logMode = Cloud::LogMode::concise;
  // Called instead of the installation's own password when the engine opens the store.
  std::function<std::optional<QString>()> passwordOverride;
};

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    previousBackend_ = defaultSecretBackend();
    keyring_ = std::make_shared<InMemorySecretBackend>();
    setDefaultSecretBackend(keyring_);
    EmbeddedCloudOptions options;
    options.secretBackend = keyring_;
    options.folder = dir_.path() + QStringLiteral("/cloud");
    backend_ = makeEmbeddedCloudContainer(options);
  }
  void TearDown() override {
    for (auto& installation : installations_) installation->cloud.reset();
    installations_.clear();
    backend_.reset();
    setDefaultSecretBackend(previousBackend_);
    NoteManager::setCachedBlobPassword(QString());
  }

  // A new store (its own root folder and database password) with an engine of its own.
  Installation& makeInstallation(const InstallationOptions& options = {}) {
    auto installation = std::make_unique<Installation>();
    Installation& in = *installation;
    installations_.push_back(std::move(installation));
    const int number = int(installations_.size());
    in.root = dir_.path() + QStringLiteral("/installation%1").arg(number);
    in.databasePassword = QStringLiteral("database password %1").arg(number);
    {
      NoteManager creator(in.root);
      EXPECT_TRUE(creator.createDatabase(in.databasePassword));
    }
    in.faults = std::make_shared<FaultInjectingCloudContainer>(backend_);
    in.gate = std::make_shared<GatedCloudContainer>(in.faults);
    in.defaults = std::make_shared<QSettings>(dir_.path() + QStringLiteral("/defaults%1.ini").arg(number),
                                              QSettings::IniFormat);
    startEngine(in, options);
    return in;
  }

  // (Re)creates the installation's engine, as a new launch of the application would.
  void startEngine(Installation& in, const InstallationOptions& options = {}) {
    in.recorder.reset();
    in.cloud.reset();
    CloudDependencies deps;
    deps.container = in.gate;
    deps.store.rootFolder = in.root;
    Installation* self = &in;
    deps.store.databasePassword = [self, override = options.passwordOverride]() -> std::optional<QString> {
      ++self->storeOpenings;
      if (override) return override();
      return self->databasePassword;
    };
    deps.clock = mainQueue_.clock();
    deps.userDefaults = in.defaults;
    deps.refreshSharedStore = [] {};
    deps.logSink = in.log.sink();
    deps.operationTimeout = options.operationTimeout;
    deps.pushStep = options.pushStep;
    deps.pullStep = options.pullStep;
    if (stubPushAndPull_) {
      // Tests of the engine and of the steps before the push: the push and the pull only
      // move on, as if there were nothing to send or to receive.
      if (!deps.pushStep) deps.pushStep = [](Cloud& cloud) {
        cloud.transition(cloud.hasRequiredStatus() ? CloudSycState::pullCloudChanges : CloudSycState::idle);
      };
      if (!deps.pullStep) deps.pullStep = [](Cloud& cloud) {
        cloud.transition(cloud.hasRequiredStatus() ? CloudSycState::createSubscriptions : CloudSycState::idle);
      };
    }
    in.cloud = std::make_unique<Cloud>(deps);
    in.cloud->setLogMode(options.logMode);
    in.recorder = std::make_unique<NotificationRecorder>(in.cloud.get());
    ASSERT_TRUE(pumpUntil([&] { return in.cloud->isReachable(); }));
  }

  // Pumps the main queue until the condition holds; false after kEngineTimeout.
  bool pumpUntil(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + kEngineTimeout;
    for (;;) {
      mainQueue_.queue().runPending();
      if (condition()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      mainQueue_.queue().waitForTask(5);
    }
  }

  // Waits until the engine is idle with nothing left to run and every post delivered.
  bool waitUntilIdle(Installation& in) {
    return pumpUntil([&] {
      return in.cloud->syncState() == CloudSycState::idle && in.cloud->operationQueue().isEmpty() &&
             mainQueue_.queue().pendingCount() == 0;
    });
  }

  // Runs one sync (and any follow-up run) to its end.
  bool runSync(Installation& in, CloudSyncPurpose purpose = CloudSyncPurpose::userInitiated) {
    const size_t finished = in.finishedFlags().size();
    in.cloud->sync(purpose);
    return pumpUntil([&] {
      const auto flags = in.finishedFlags();
      return flags.size() > finished && !flags.back() && in.cloud->syncState() == CloudSycState::idle &&
             in.cloud->operationQueue().isEmpty() && mainQueue_.queue().pendingCount() == 0;
    });
  }

  // Waits until the gate holds a call of the kind.
  bool waitForHeldCall(Installation& in, CloudCallKind kind) {
    return pumpUntil([&] { return in.gate->heldCalls(kind) > 0; });
  }

  CloudDatabase& server() { return backend_->privateDatabase(); }

  // Set by fixtures that test the engine without its push and pull.
  bool stubPushAndPull_ = false;
  ScopedXdgEnvironment xdg_;
  ScopedManualMainQueue mainQueue_;
  QTemporaryDir dir_;
  std::shared_ptr<SecretBackend> previousBackend_;
  std::shared_ptr<InMemorySecretBackend> keyring_;
  std::shared_ptr<CloudContainer> backend_;
  std::vector<std::unique_ptr<Installation>> installations_;
};

}  // namespace brimwald::test
