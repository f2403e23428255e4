// The engine object: requests, pause and resume, the start and end of a run, the
// transition rule, reachability and the shared services of the steps.
#include "sync/Cloud.h"

#include <QDateTime>
#include <algorithm>
#include <string>
#include <tuple>

#include "clouddb/PostgresCloud.h"
#include "foundation/NotificationCenter.h"
#include "foundation/ProcessMemory.h"
#include "keychain/KeychainPasswordItem.h"
#include "store/NoteManager.h"
#include "store/UploadQueueReads.h"
#include "sync/CloudNames.h"

namespace brimwald {

// How observers, the store's requester and delayed tasks reach the engine: the destructor
// clears the pointer (waiting for a call in progress), so none of them outlives it.
struct Cloud::Link {
  explicit Link(Cloud* engine) : cloud(engine) {}
  // Held for the whole of a call made through with(), so it is recursive: work that comes back to
  // the engine through the link on the same thread goes on instead of deadlocking on itself.
  std::recursive_mutex mutex;
  Cloud* cloud;

  // The strong reference taken here keeps the mutex alive until the call returns, even if the
  // engine drops its own reference meanwhile. Once the pointer is cleared the work is dropped
  // without a word, so a caller must not count on it having run.
  static void with(const std::weak_ptr<Link>& weak, const std::function<void(Cloud&)>& work) {
    const auto link = weak.lock();
    if (!link) return;
    std::lock_guard lock(link->mutex);
    if (link->cloud) work(*link->cloud);
  }
};

namespace {

// Guards both sharedDependencies() and sharedCloud(). The function-local statics are built on
// first use, so a call made during another file's static initialisation finds them ready.
std::mutex& sharedMutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<CloudDependencies>& sharedDependencies() {
  static std::optional<CloudDependencies> dependencies;
  return dependencies;
}
// The shared engine is made by shared() and is neither deleted nor set back to null afterwards, so
// references handed out by shared() stay valid after shutdownShared().
Cloud*& sharedCloud() {
  static Cloud* cloud = nullptr;
  return cloud;
}

SyncLog::LogMessage stateLogMessage(CloudSycState state) {
  using M = SyncLog::LogMessage;
  // There is no default case, so a compiler can warn when a new state lacks its message; the
  // return after the switch serves a value outside the enumeration.
  switch (state) {
    case CloudSycState::resetAll: return M::state_resetAll;
    case CloudSycState::resetFetching: return M::state_resetFetching;
    case CloudSycState::idle: return M::state_idle;
    case CloudSycState::requestAccountStatus: return M::state_accountStatus;
    case CloudSycState::fetchUserID: return M::state_user;
    case CloudSycState::createRecordZonesAndSaveBlobPassword: return M::state_recordZones;
    case CloudSycState::pushLocalChangesToCloud: return M::state_push;
    case CloudSycState::pullCloudChanges: return M::state_pull;
    case CloudSycState::createSubscriptions: return M::state_subscriptions;
  }
  return M::state_idle;
}

// The default for refreshSharedStore_. It acts on the application's shared store, not on the
// instances the engine opens for its own threads, and does nothing while that store is closed.
void refreshMainStore() {
  NoteManager& shared = NoteManager::shared();
  if (shared.isOpen()) shared.refresh();
}

}  // namespace

// The text also names the operation that queueStateWork() queues for the state.
QString cloudSyncStateName(CloudSycState state) {
  switch (state) {
    case CloudSycState::resetAll: return QStringLiteral("resetAll");
    case CloudSycState::resetFetching: return QStringLiteral("resetFetching");
    case CloudSycState::idle: return QStringLiteral("idle");
    case CloudSycState::requestAccountStatus: return QStringLiteral("requestAccountStatus");
    case CloudSycState::fetchUserID: return QStringLiteral("fetchUserID");
    case CloudSycState::createRecordZonesAndSaveBlobPassword: return QStringLiteral("createRecordZonesAndSaveBlobPassword");
    case CloudSycState::pushLocalChangesToCloud: return QStringLiteral("pushLocalChangesToCloud");
    case CloudSycState::pullCloudChanges: return QStringLiteral("pullCloudChanges");
    case CloudSycState::createSubscriptions: return QStringLiteral("createSubscriptions");
  }
  return {};
}

std::optional<PrivateRecordZoneWrapper> privateRecordZoneFromName(const QString& zoneName) {
  if (zoneName == QLatin1String(kNoteZoneName)) return PrivateRecordZoneWrapper::NoteZone;
  return std::nullopt;
}

CloudLogError cloudLogError(const CloudError& error) {
  CloudLogError out;
  out.domain = QStringLiteral("CKErrorDomain");
  out.code = error.numericCode();
  out.localizedDescription = error.localizedDescription();
  // userInfo holds just the keys the error has a value for: a reader has to test for a key, not
  // expect an empty description or a delay of zero.
  if (!error.serverErrorDescription.isEmpty())
    out.userInfo.insert(QStringLiteral("ServerErrorDescription"), error.serverErrorDescription);
  if (error.retryAfterSeconds) out.userInfo.insert(QStringLiteral("CKRetryAfter"), *error.retryAfterSeconds);
  return out;
}

// Accepts the base64 text of exactly 32 bytes. 32 bytes make 11 groups of 4 characters, the last
// one padded, hence 44. The length test comes first and spares the decoding of anything else.
bool isValidBlobPassword(const QString& text) {
  if (text.size() != 44) return false;
  // A character outside Latin-1 becomes a question mark here, which is not in the base64 alphabet,
  // so the strict decoding below refuses it.
  const QByteArray ascii = text.toLatin1();
  const auto decoded = QByteArray::fromBase64Encoding(ascii, QByteArray::AbortOnBase64DecodingErrors);
  // Encoding the bytes again and comparing refuses a second spelling of the same key: the last
  // group carries 18 bits for 16 bits of data, and text with the two spare bits set would decode
  // to the same 32 bytes.
  return decoded && decoded.decoded.size() == 32 && decoded.decoded.toBase64() == ascii;
}

// ---- construction --------------------------------------------------------------------------

Cloud::Cloud(CloudDependencies dependencies)
    : storeAccess_(std::move(dependencies.store)),
      mainQueue_(std::move(dependencies.mainQueue)),
      clock_(dependencies.clock ? std::move(dependencies.clock) : SystemClock::shared()),
      userDefaults_(std::move(dependencies.userDefaults)),
      writeLastSyncStatus_(std::move(dependencies.writeLastSyncStatus)),
      refreshSharedStore_(dependencies.refreshSharedStore ? std::move(dependencies.refreshSharedStore)
                                                          : std::function<void()>(refreshMainStore)),
      pushStep_(std::move(dependencies.pushStep)),
      pullStep_(std::move(dependencies.pullStep)),
      link_(std::make_shared<Link>(this)),
      _container(dependencies.container ? std::move(dependencies.container) : makeCloudContainerFromAccount()),
      _recordZoneID(QString::fromLatin1(kNoteZoneName)),
      log_(this, clock_, std::move(dependencies.logSink),
           [this](const QString& text, bool critical) {
             // The engine's address goes along as the identity of the sender and is not
             // dereferenced in the task, which may run after the engine is gone.
             postOnMainQueue([object = static_cast<const void*>(this), text, critical] {
               SyncLog::postProgressMessage(object, text, critical);
             });
           }),
      _operationQueue(std::make_unique<SyncOperationQueue>(dependencies.operationTimeout)) {
  // An empty queue is the moment at which a run can be found to have nothing left to do, so the
  // check for a stalled run hangs on it.
  _operationQueue->setDrainedHandler([this] { checkForStalledRun(); });
  const std::weak_ptr<Link> weak = link_;
  // The observer may be called from here on, before its id is stored below. The container is
  // called without _lock, because reachabilityChanged() takes that lock itself.
  const CloudObserverID observer = _container->addReachabilityObserver([weak](bool reachable) {
    Link::with(weak, [reachable](Cloud& cloud) { cloud.reachabilityChanged(reachable); });
  });
  std::lock_guard lock(_lock);
  _reachabilityObserver = observer;
}

Cloud::~Cloud() { shutdown(); }

// Runs from the destructor and also from shutdownShared(), so it has to bear a second call. The
// order matters: first no outside event can enter, then the queue stops, and then the observers
// and the stores go.
void Cloud::shutdown() {
  {
    std::lock_guard lock(link_->mutex);
    link_->cloud = nullptr;
  }
  // Queued blocks capture the bare engine pointer and use its stores, so the queue is shut down
  // before anything they rely on is taken apart.
  _operationQueue->shutdown();
  CloudObserverID account = 0;
  CloudObserverID reachability = 0;
  {
    std::lock_guard lock(_lock);
    // Swapping in 0 makes a second shutdown find no observer to remove. The removal itself happens
    // after the lock is released, since the observers' callbacks take _lock too.
    account = std::exchange(_accountObserver, 0);
    reachability = std::exchange(_reachabilityObserver, 0);
  }
  if (account) _container->removeObserver(account);
  if (reachability) _container->removeObserver(reachability);
  forgetStores();
}

// Copies the pointer and releases the mutex before the shutdown, which may wait for work in
// progress; otherwise other threads calling shared() would wait as well. The pointer stays set, so
// shared() goes on returning this stopped engine and builds no new one.
void Cloud::shutdownShared() {
  Cloud* cloud = nullptr;
  {
    std::lock_guard lock(sharedMutex());
    cloud = sharedCloud();
  }
  if (!cloud) return;
  cloud->shutdown();
  cloud->container().shutdown();
}

// Works until the first call of shared() has built the engine and returns false from then on.
// Before that, a later call replaces the dependencies of an earlier one.
bool Cloud::configureShared(CloudDependencies dependencies) {
  std::lock_guard lock(sharedMutex());
  if (sharedCloud()) return false;
  sharedDependencies() = std::move(dependencies);
  return true;
}

// Builds the engine under the mutex, so two threads asking first at the same time get the same
// one. Without configured dependencies it starts from empty ones, and the constructor fills in the
// system clock, the account's container and the main store's refresh.
Cloud& Cloud::shared() {
  std::lock_guard lock(sharedMutex());
  if (!sharedCloud()) {
    sharedCloud() = new Cloud(sharedDependencies().value_or(CloudDependencies{}));
    sharedCloud()->installAsSyncRequester();
  }
  return *sharedCloud();
}

// The requester holds a weak link, so a save made after the engine's shutdown still calls it, to
// no effect.
void Cloud::installAsSyncRequester() {
  setCloudSyncRequester([weak = std::weak_ptr<Link>(link_)](CloudSyncPurpose purpose) {
    Link::with(weak, [purpose](Cloud& cloud) { cloud.sync(purpose); });
  });
}

// ---- requests ------------------------------------------------------------------------------

void Cloud::sync(CloudSyncPurpose purpose) {
  // The lock covers just the decision; logging and beginRun() follow once it is released, since
  // transition() takes the same lock.
  enum class Action { none, notReachable, start } action = Action::none;
  std::optional<CloudSycState> first;
  bool announceReset = false;
  {
    std::lock_guard lock(_lock);
    // Kept even when no run starts now: resume(), a return of the network and the planned account
    // retry pass on the latest purpose, not that of the request which first had to wait.
    _syncPurpose = purpose;
    // Reachable, the request is taken now (any one waiting for reachability with it).
    _autoSyncWhenReachable = !_isReachable;
    // The network is looked at before the pause. A request made while both unreachable and paused
    // waits for the network first; when that returns, it comes through here again and is then
    // noted for resume().
    if (!_isReachable) {
      action = Action::notReachable;
    } else if (_isPaused) {
      _wasSyncRequestedWhilePaused = true;
    } else if ((first = claimRunLocked(announceReset))) {
      // The idle check and the claim are one step: a second request can only fold in.
      _performConsecutiveSync = false;
      action = Action::start;
    } else {
      // A flag and not a count: three saves during a run lead to one following run, started by
      // completeSync().
      _performConsecutiveSync = true;
    }
  }
  if (action == Action::notReachable) log_.log(LogMessage::warning_notReachable);
  if (action == Action::start) beginRun(*first, announceReset);
}

void Cloud::pause() {
  bool paused = false;
  {
    std::lock_guard lock(_lock);
    // A pause is taken only between runs. During a run the call changes nothing but the log.
    if (!_isPaused && _syncState == CloudSycState::idle) {
      _isPaused = true;
      // Requests noted in an earlier pause are forgotten, so that resume() answers those made
      // during this one.
      _wasSyncRequestedWhilePaused = false;
      paused = true;
    }
  }
  log_.log(paused ? LogMessage::pause : LogMessage::pauseIgnoredAlreadySyncing);
}

// The function may be kept and called after the engine is gone: it holds a weak link, and the call
// then does nothing.
std::function<void()> Cloud::resumer() const {
  return [weak = std::weak_ptr<Link>(link_)] { Link::with(weak, [](Cloud& cloud) { cloud.resume(); }); };
}

void Cloud::resume() {
  bool resumed = false;
  std::optional<CloudSyncPurpose> request;
  {
    std::lock_guard lock(_lock);
    if (_isPaused) {
      resumed = true;
      _isPaused = false;
      if (_wasSyncRequestedWhilePaused) {
        _wasSyncRequestedWhilePaused = false;
        // However many requests came during the pause, one sync follows, with the latest purpose.
        // It is started after the lock is released, because sync() takes it again.
        request = _syncPurpose;
      }
    }
  }
  log_.log(resumed ? LogMessage::resume : LogMessage::resumeIgnoredNotPaused);
  if (request) sync(*request);
}

// ---- accessors -----------------------------------------------------------------------------

bool Cloud::isPaused() const {
  std::lock_guard lock(_lock);
  return _isPaused;
}

CloudSycState Cloud::syncState() const {
  std::lock_guard lock(_lock);
  return _syncState;
}

bool Cloud::isReachable() const {
  std::lock_guard lock(_lock);
  return _isReachable;
}

bool Cloud::isSyncWaitingForReachability() const {
  std::lock_guard lock(_lock);
  return _autoSyncWhenReachable;
}

// A paused engine counts as syncing too. Use syncState() to tell a pause from a run.
bool Cloud::isSyncing() const {
  std::lock_guard lock(_lock);
  return _isPaused || _syncState != CloudSycState::idle;
}

bool Cloud::forceSyncToResetAll() const {
  std::lock_guard lock(_lock);
  return _forceSyncToResetAll;
}

void Cloud::setForceSyncToResetAll(bool force) {
  std::lock_guard lock(_lock);
  _forceSyncToResetAll = force;
}

bool Cloud::forceSyncToStartFromScratch() const {
  std::lock_guard lock(_lock);
  return _forceSyncToStartFromScratch;
}

CloudSyncPurpose Cloud::syncPurpose() const {
  std::lock_guard lock(_lock);
  return _syncPurpose;
}

NotificationBatch Cloud::notificationBatch() const { return _notificationBatch.copy(); }

QList<int> Cloud::uiWorthyErrorCodes() const {
  std::lock_guard lock(_lock);
  return _uiWorthyErrorCodes;
}

CloudZoneID Cloud::recordZoneID() const {
  std::lock_guard lock(_lock);
  return _recordZoneID;
}

// The flags are copied under one lock, so a caller does not see some from before and some from
// after they were cleared.
Cloud::Status Cloud::status() const {
  std::lock_guard lock(_lock);
  return Status{_status_hasAuthenticatedAccount, _status_hasApprovedUserID, _status_hasRequiredRecordZones,
                _status_hasCorrectBlobPassword, _status_hasRequiredSubscriptions};
}

// The subscriptions are left out here, while completeSync() does ask for them before it records
// the time of a sync.
bool Cloud::hasRequiredStatus() const {
  const Status s = status();
  return s.hasAuthenticatedAccount && s.hasApprovedUserID && s.hasRequiredRecordZones && s.hasCorrectBlobPassword;
}

int Cloud::modifyMaximumBatchSize() const {
  std::lock_guard lock(_lock);
  return _modifyMaximumBatchSize;
}

// A size set here lasts for the current run at most: claiming a run, or starting one from scratch,
// puts defaultMaximumBatchSize back.
void Cloud::setModifyMaximumBatchSize(int size) {
  std::lock_guard lock(_lock);
  _modifyMaximumBatchSize = size;
}

int Cloud::modifyActualBatchSize() const {
  std::lock_guard lock(_lock);
  return _modifyActualBatchSize;
}

void Cloud::setModifyActualBatchSize(int size) {
  std::lock_guard lock(_lock);
  _modifyActualBatchSize = size;
}

// ---- run start and end ---------------------------------------------------------------------

std::optional<CloudSycState> Cloud::claimRunLocked(bool& announceReset) {
  // The caller holds _lock from before this test until the state is set below; that makes the idle
  // check and the claim one step. Without a value the caller must not go on to beginRun().
  if (_syncState != CloudSycState::idle) return std::nullopt;
  announceReset = _forceSyncToResetAll;
  CloudSycState first = CloudSycState::requestAccountStatus;
  if (_forceSyncToResetAll) {
    _forceSyncToResetAll = false;
    first = CloudSycState::resetAll;
  } else if (_forceSyncToResetFetching) {
    _forceSyncToResetFetching = false;
    first = CloudSycState::resetFetching;
  }
  _syncState = first;  // no longer idle: the run is ours
  // Between the claim and the first transition the state is not idle and the queue may be empty,
  // which is just what checkForStalledRun() takes for a stalled run. This count holds it off until
  // beginRun() has queued the first step.
  ++_pendingTransitions;
  // From here on everything that belongs to one run is put back, including the marks that let a
  // recovery happen once per run. The status flags are not among them: they carry over, and only a
  // start from scratch clears them.
  _modifyMaximumBatchSize = defaultMaximumBatchSize;
  _modifyActualBatchSize = 0;
  _uiWorthyErrorCodes.clear();
  _serviceUnavailableMessage.clear();
  _credentialsRefusedMessage.clear();
  _unreadableRecordReported = false;
  _conflictCopyTitles.clear();
  _deletedNotesKeptTitles.clear();
  _reauthenticatedThisRun = false;
  _recoveredNoteZoneThisRun = false;
  _accountCheckedAgainThisRun = false;
  return first;
}

// Must follow a successful claim, whose pending transition it gives back. The stores are dropped
// first, so that the run opens the note store anew and does not work on what an earlier run left.
void Cloud::beginRun(CloudSycState first, bool announceReset) {
  forgetStores();
  log_.startSession();
  log_.log(announceReset ? LogMessage::announce_resetSyncInitiated : LogMessage::announce_syncInitiated);
  post(CloudNotificationNames::syncStarted);
  transition(first);
  {
    std::lock_guard lock(_lock);
    // Given back only after transition() has queued work. If the queue drained in the meantime,
    // its handler saw the count and did nothing, so the check is made again below.
    --_pendingTransitions;
  }
  checkForStalledRun();
}

// Starts the run that completeSync() owes after a request during the last one. It does not look at
// the network itself: transition() does, and ends the run if it is gone.
void Cloud::startSync() {
  std::optional<CloudSycState> first;
  bool announceReset = false;
  {
    std::lock_guard lock(_lock);
    first = claimRunLocked(announceReset);
  }
  if (!first) {
    log_.log(LogMessage::warning_alreadySyncing);
    return;
  }
  beginRun(*first, announceReset);
}

// The caller holds _lock, so that status() shows the flags either before or after the change.
void Cloud::clearStatusFlagsLocked() {
  _status_hasAuthenticatedAccount = false;
  _status_hasApprovedUserID = false;
  _status_hasRequiredRecordZones = false;
  _status_hasRequiredSubscriptions = false;
  _status_hasCorrectBlobPassword = false;
}

// Every change of step goes through here, and the requested state is a wish: a lost network turns
// it into idle, and a pending force flag replaces it. An account change during the push, for
// example, turns the requested pull into requestAccountStatus.
void Cloud::transition(CloudSycState requested) {
  bool dropped = false;
  CloudSycState state = requested;
  {
    std::lock_guard lock(_lock);
    if (!_isReachable) {
      dropped = true;
      _syncState = CloudSycState::idle;
      // A reset that could not start is noted again, so that the next run begins with it. Other
      // steps need no note, as a run without a reset starts at the account check.
      if (requested == CloudSycState::resetFetching) _forceSyncToResetFetching = true;
      if (requested == CloudSycState::resetAll) _forceSyncToResetAll = true;
    } else {
      // One flag is used up per call, in this order; one that remains is taken by the next
      // transition. A requested idle is replaced as well, so a run about to end goes on when a
      // flag is set.
      if (_forceSyncToStartFromScratch) {
        _forceSyncToStartFromScratch = false;
        clearStatusFlagsLocked();
        _modifyMaximumBatchSize = defaultMaximumBatchSize;
        _modifyActualBatchSize = 0;
        _uiWorthyErrorCodes.clear();
        state = CloudSycState::requestAccountStatus;
      } else if (_forceSyncToResetAll) {
        _forceSyncToResetAll = false;
        state = CloudSycState::resetAll;
      } else if (_forceSyncToResetFetching) {
        _forceSyncToResetFetching = false;
        state = CloudSycState::resetFetching;
      }
      _syncState = state;
    }
  }
  if (dropped) {
    log_.log(LogMessage::warning_notReachableDuringSync);
    // A run cut short still goes through the finish, so that observers who got syncStarted get
    // syncFinished too.
    queueFinish();
    return;
  }
  log_.log(stateLogMessage(state));
  if (state == CloudSycState::idle) queueFinish();
  else queueStateWork(state);
}

// Asks for the state after a wait. The transition is counted as pending before the task is
// dispatched, so that an empty queue during the wait is not taken for a stalled run.
void Cloud::transitionAfter(CloudSycState requested, double seconds) {
  {
    std::lock_guard lock(_lock);
    ++_pendingTransitions;
  }
  // A negative wait becomes 0, and fractions of a millisecond are cut off: 1.5 seconds give 1500.
  const qint64 delayMs = static_cast<qint64>(std::max(0.0, seconds) * 1000.0);
  auto task = [weak = std::weak_ptr<Link>(link_), requested] {
    Link::with(weak, [requested](Cloud& cloud) {
      // The transition comes before the count goes down: the other way round, a check from another
      // thread could end the run in between.
      cloud.transition(requested);
      {
        std::lock_guard lock(cloud._lock);
        --cloud._pendingTransitions;
      }
      cloud.checkForStalledRun();
    });
  };
  (mainQueue_ ? mainQueue_ : MainQueue::instance())->dispatchAfter(delayMs, std::move(task));
}

// Steps that wait for a server's answer are queued with addAsync and a timeout handler, the others
// as plain blocks. Whatever step runs has to ask for a next transition or add operations;
// otherwise checkForStalledRun() ends the run when the queue is empty.
void Cloud::queueStateWork(CloudSycState state) {
  SyncOperationQueue& queue = *_operationQueue;
  const QString name = cloudSyncStateName(state);
  switch (state) {
    case CloudSycState::idle:
      return;
    case CloudSycState::resetAll:
      return queue.addBlock(name, [this] { resetAll(); });
    case CloudSycState::resetFetching:
      return queue.addBlock(name, [this] { resetFetching(); });
    case CloudSycState::requestAccountStatus:
      // On a timeout the last function calls the same completion as a real answer, with a network
      // error, so the step has one place that decides how the run goes on.
      return queue.addAsync(
          name, [this](const SyncOperationPtr& op) { requestAccountStatus(op); },
          [this] { accountStatusCompleted(CloudAccountStatus::couldNotDetermine, operationTimeoutError()); });
    case CloudSycState::fetchUserID:
      return queue.addAsync(
          name, [this](const SyncOperationPtr& op) { fetchUserID(op); },
          [this] { userRecordIDFetched(std::nullopt, operationTimeoutError()); });
    case CloudSycState::createRecordZonesAndSaveBlobPassword:
      return queue.addBlock(name, [this] { createRecordZonesAndSaveBlobPassword(); });
    case CloudSycState::pushLocalChangesToCloud:
      return queue.addBlock(name, [this] {
        // The push and the pull each start with an empty batch, so that their broadcast does not
        // repeat the changes of the step before.
        resetNotificationBatch();
        if (pushStep_) pushStep_(*this);
        else pushLocalChangesToCloud();
      });
    case CloudSycState::pullCloudChanges:
      return queue.addBlock(name, [this] {
        resetNotificationBatch();
        if (pullStep_) pullStep_(*this);
        else pullCloudChanges();
      });
    case CloudSycState::createSubscriptions:
      return queue.addBlock(name, [this] { createSubscriptions(); });
  }
}

CloudError Cloud::operationTimeoutError() {
  return CloudError(CloudErrorCode::networkFailure, QStringLiteral("The request timed out."));
}

// Asks for idle, which queues the finish. A pending force flag can still turn this into a new
// start.
void Cloud::operationTimedOut() { transition(CloudSycState::idle); }

void Cloud::addOperations(std::vector<SyncOperationQueue::Step> steps) {
  _operationQueue->addChain(std::move(steps), [this] { operationTimedOut(); });
}

void Cloud::addOperation(const QString& name, SyncOperationQueue::Body body) {
  addOperations({SyncOperationQueue::Step{name, std::move(body), true}});
}

void Cloud::checkForStalledRun() {
  {
    std::lock_guard lock(_lock);
    // An empty queue alone proves nothing: a delayed transition may be on its way. So this is
    // asked when the queue drains and again whenever a pending transition has been carried out.
    if (_syncState == CloudSycState::idle || _pendingTransitions > 0 || !_operationQueue->isEmpty()) return;
    // A run that is not idle but has nothing queued and nothing promised would never end.
    ++_pendingTransitions;
  }
  // The count raised above stays up during this transition, so that a second check on another
  // thread does not end the same run again.
  transition(CloudSycState::idle);
  std::lock_guard lock(_lock);
  --_pendingTransitions;
}

// Runs as a block of the queue, behind the work already there. The errors are handed to the main
// queue before completeSync() hands over syncFinished, so they belong to the run that is ending.
void Cloud::queueFinish() {
  _operationQueue->addBlock(QStringLiteral("finish"), [this] {
    log_.rebroadcastProgressMessage();
    postUIWorthyErrors();
    completeSync();
  });
}

// Called with the outcome of the account check: no value means the account is usable. It keeps the
// reason for observers and plans the next try, with a wait that doubles up to a longest one.
void Cloud::accountTroubleChecked(const std::optional<CloudError>& trouble) {
  double retrySeconds = 0;
  quint64 generation = 0;
  {
    std::lock_guard lock(_lock);
    if (!trouble) {
      // A dispatched task cannot be called back. Raising the generation makes a try planned
      // earlier find a different number and do nothing.
      ++_accountRetryGeneration;
      _accountTrouble.clear();
      _accountRetrySeconds = 0;
      _accountRetryPlanned = false;
      return;
    }
    // The trouble is announced when it begins, not at each failed try: the flag is raised while no
    // trouble was noted before, and stays up until postUIWorthyErrors() takes it. An empty text
    // stands for no trouble, here and in completeSync().
    _postAccountTrouble = _postAccountTrouble || _accountTrouble.isEmpty();
    _accountTrouble = trouble->localizedDescription();
    // A run asked for in between (each save asks for one) changes nothing about the planned
    // try: only the planned tries make the wait longer, so that a folder put back while nobody
    // types is found again after the wait the last planned try promised.
    if (_accountRetryPlanned) return;
    // With a first wait of F seconds the waits are F, 2F, 4F and so on, held at
    // kAccountRetryLongestSeconds. A usable account sets the wait to 0, so the next trouble begins
    // at F again.
    _accountRetrySeconds = _accountRetrySeconds == 0 ? kAccountRetryFirstSeconds
                                                     : std::min(_accountRetrySeconds * 2, kAccountRetryLongestSeconds);
    retrySeconds = _accountRetrySeconds;
    generation = ++_accountRetryGeneration;
    _accountRetryPlanned = true;
  }
  // The next try, unless the account was found usable in the meantime.
  auto task = [weak = std::weak_ptr<Link>(link_), generation] {
    Link::with(weak, [generation](Cloud& cloud) {
      CloudSyncPurpose purpose;
      {
        std::lock_guard lock(cloud._lock);
        if (cloud._accountRetryGeneration != generation) return;
        // Cleared before sync() is asked, so that the check of this very try can plan the next one
        // with a longer wait.
        cloud._accountRetryPlanned = false;
        purpose = cloud._syncPurpose;
      }
      cloud.sync(purpose);
    });
  };
  (mainQueue_ ? mainQueue_ : MainQueue::instance())->dispatchAfter(qint64(retrySeconds * 1000), std::move(task));
}

QString Cloud::accountTrouble() const {
  std::lock_guard lock(_lock);
  return _accountTrouble;
}

void Cloud::postUIWorthyErrors() {
  QString trouble;
  {
    std::lock_guard lock(_lock);
    // Taken and cleared in one step, so a run that ends with the same trouble does not post it a
    // second time.
    if (std::exchange(_postAccountTrouble, false)) trouble = _accountTrouble;
  }
  if (!trouble.isEmpty())
    post(CloudNotificationNames::errorAccountUnavailable, {{QString::fromLatin1(CloudUserInfoKeys::accountTrouble), trouble}});
  // uiWorthyErrorCodes() returns a copy, so the loop holds no lock while it posts, and the cases
  // below can take _lock for their message.
  for (const int code : uiWorthyErrorCodes()) {
    switch (static_cast<CloudErrorCode>(code)) {
      case CloudErrorCode::quotaExceeded: post(CloudNotificationNames::errorQuotaExceeded); break;
      case CloudErrorCode::notAuthenticated: post(CloudNotificationNames::errorNotAuthenticated); break;
      case CloudErrorCode::credentialsRefused: {
        QString message;
        {
          std::lock_guard lock(_lock);
          message = _credentialsRefusedMessage;
        }
        post(CloudNotificationNames::errorCredentialsRefused, {{QString::fromLatin1(CloudUserInfoKeys::serverMessage), message}});
        break;
      }
      case CloudErrorCode::serviceUnavailable: {
        QString message;
        {
          std::lock_guard lock(_lock);
          message = _serviceUnavailableMessage;
        }
        // Without a message from the server the key is left out, not sent empty.
        if (message.isEmpty()) post(CloudNotificationNames::errorServiceUnavailable);
        else post(CloudNotificationNames::errorServiceUnavailable, {{QString::fromLatin1(CloudUserInfoKeys::serverMessage), message}});
        break;
      }
      // Codes without a notification of their own may be in the list; they are passed over here
      // and remain readable through uiWorthyErrorCodes() until the next run is claimed.
      default: break;
    }
  }
  bool skipped = false;
  {
    std::lock_guard lock(_lock);
    // Read without clearing, as the claim of the next run clears it. The two lists of titles below
    // are taken out at once instead, so that they are posted once.
    skipped = _unreadableRecordReported;
  }
  if (skipped) post(CloudNotificationNames::errorRecordSkipped);
  QStringList copied;
  {
    std::lock_guard lock(_lock);
    copied = std::exchange(_conflictCopyTitles, QStringList());
  }
  if (!copied.isEmpty())
    post(CloudNotificationNames::conflictCopiesMade, {{QString::fromLatin1(CloudUserInfoKeys::conflictCopyTitles), copied}});
  QStringList kept;
  {
    std::lock_guard lock(_lock);
    kept = std::exchange(_deletedNotesKeptTitles, QStringList());
  }
  if (!kept.isEmpty())
    post(CloudNotificationNames::deletedNotesKept, {{QString::fromLatin1(CloudUserInfoKeys::keptNoteTitles), kept}});
}

void Cloud::completeSync() {
  bool consecutive = false;
  bool reachedAccount = false;
  {
    std::lock_guard lock(_lock);
    // Looked at here for the notification and taken only further down. A request that arrives in
    // between still gets its run, although syncFinished did not announce it.
    consecutive = _performConsecutiveSync;
    reachedAccount = _accountTrouble.isEmpty();
  }
  // The last sync's time is that of a run that got through: a run paused at the account, or
  // stopped before the zones, the key and the subscriptions were in place, synced nothing.
  const Status flags = status();
  const bool synced = reachedAccount && flags.hasAuthenticatedAccount && flags.hasApprovedUserID &&
                      flags.hasRequiredRecordZones && flags.hasCorrectBlobPassword && flags.hasRequiredSubscriptions;
  // The stores go before the memory is released, so that what their connections and caches held
  // can be given back with the rest.
  forgetStores();
  // A run's pages of records, batches and caches are gone now; the process gives their
  // memory back instead of keeping its size until the next run.
  releaseFreeMemory();
  // The task captures what it needs instead of the engine, which may be gone by the time it runs;
  // the address again serves as the sender's identity.
  postOnMainQueue([object = static_cast<const void*>(this), consecutive, synced, defaults = userDefaults_,
                   write = writeLastSyncStatus_, clock = clock_] {
    NotificationCenter::defaultCenter().post(QString::fromLatin1(CloudNotificationNames::syncFinished), object,
                                             {{QString::fromLatin1(CloudUserInfoKeys::consecutiveSyncComing), consecutive}});
    if (!synced) return;
    // The clock's milliseconds are stored as seconds with a fraction: 1500 becomes 1.5.
    const double seconds = static_cast<double>(clock->nowMs()) / 1000.0;
    // An injected writer goes first, then the settings given to the engine, and the application's
    // default QSettings last.
    if (write) write(QString::fromLatin1(kLastCloudKitSyncStatusKey), seconds);
    else if (defaults) defaults->setValue(QString::fromLatin1(kLastCloudKitSyncStatusKey), seconds);
    else QSettings().setValue(QString::fromLatin1(kLastCloudKitSyncStatusKey), seconds);
  });
  bool again = false;
  bool maintain = false;
  {
    std::lock_guard lock(_lock);
    again = std::exchange(_performConsecutiveSync, false);
    // Once per process, after a run that reached the account: its cost grows with the
    // account, so it runs here, never while the application starts.
    maintain = !again && !_maintenanceDone && _status_hasAuthenticatedAccount;
    // Marked when it is queued, not when it has succeeded, so it is tried once at most. A run that
    // is followed at once by another leaves it to a later one.
    _maintenanceDone = _maintenanceDone || maintain;
  }
  if (again) startSync();
  if (maintain) _operationQueue->addBlock(QStringLiteral("maintenance"), [this] { container().performMaintenance(); });
}

// A code is listed once, however many operations report it. A later message replaces an earlier
// one, but an empty one does not wipe it out.
void Cloud::addUIWorthyErrorCode(int code, const QString& serverMessage) {
  std::lock_guard lock(_lock);
  if (!_uiWorthyErrorCodes.contains(code)) _uiWorthyErrorCodes.append(code);
  if (code == int(CloudErrorCode::serviceUnavailable) && !serverMessage.isEmpty()) _serviceUnavailableMessage = serverMessage;
  if (code == int(CloudErrorCode::credentialsRefused) && !serverMessage.isEmpty()) _credentialsRefusedMessage = serverMessage;
}

void Cloud::reportUnreadableRecord() {
  std::lock_guard lock(_lock);
  _unreadableRecordReported = true;
}

void Cloud::reportConflictCopies(const QStringList& titles) {
  std::lock_guard lock(_lock);
  _conflictCopyTitles.append(titles);
}

void Cloud::reportDeletedNotesKept(const QStringList& titles) {
  std::lock_guard lock(_lock);
  _deletedNotesKeptTitles.append(titles);
}

bool Cloud::takeUnreadableRecordsRetry() {
  const qint64 now = clock_->nowMs();
  std::lock_guard lock(_lock);
  if (_unreadableRecordsRetryNotBeforeMs && now < *_unreadableRecordsRetryNotBeforeMs) return false;
  _unreadableRecordsRetryNotBeforeMs = now + kUnreadableRecordsRetryIntervalMs;
  return true;
}

// The first call in a run starts over from the account check with cleared status flags; the second
// ends the run. Without the mark, credentials that keep being refused would send the run round in
// circles.
void Cloud::reauthenticate() {
  bool restart = false;
  {
    std::lock_guard lock(_lock);
    restart = !_reauthenticatedThisRun;
    _reauthenticatedThisRun = true;
    if (restart) _forceSyncToStartFromScratch = true;
  }
  transition(restart ? CloudSycState::requestAccountStatus : CloudSycState::idle);
}

// The first loss of the zone in a run leads to a fresh fetch, the second ends the run. As the zone
// flag is cleared, the run does not count as synced unless a later step sets it again.
void Cloud::noteZoneWasDeleted() {
  bool recover = false;
  {
    std::lock_guard lock(_lock);
    _status_hasRequiredRecordZones = false;
    recover = !_recoveredNoteZoneThisRun;
    _recoveredNoteZoneThisRun = true;
  }
  transition(recover ? CloudSycState::resetFetching : CloudSycState::idle);
}

// Starts no run by itself. The flag is read by the next transition, be it in the current run or
// the first one of a later run.
void Cloud::accountChanged() {
  std::lock_guard lock(_lock);
  _forceSyncToStartFromScratch = true;
}

// ---- events --------------------------------------------------------------------------------

void Cloud::reachabilityChanged(bool reachable) {
  std::optional<CloudSyncPurpose> request;
  {
    std::lock_guard lock(_lock);
    // Losing the network stops nothing at once: a run in progress ends at its next transition.
    _isReachable = reachable;
    // The waiting request is taken by sync() under the same lock as its run is claimed, so
    // that no observer sees the engine neither waiting nor syncing in between.
    if (reachable && _autoSyncWhenReachable) request = _syncPurpose;
  }
  if (request) sync(*request);
}

void Cloud::registerForAccountChanges() {
  {
    std::lock_guard lock(_lock);
    if (_status_isRegisteredForCKAccountChanges) return;
    // Set before the observer is added, so that a second caller returns early while the container
    // is being called without the lock.
    _status_isRegisteredForCKAccountChanges = true;
    // One observer for the life of the engine, however often the flag is cleared.
    if (_accountObserver) return;
  }
  const CloudObserverID observer = _container->addAccountChangedObserver(
      [weak = std::weak_ptr<Link>(link_)] { Link::with(weak, [](Cloud& cloud) { cloud.accountChanged(); }); });
  std::lock_guard lock(_lock);
  _accountObserver = observer;
}

// ---- posting -------------------------------------------------------------------------------

void Cloud::postOnMainQueue(std::function<void()> task) {
  (mainQueue_ ? mainQueue_ : MainQueue::instance())->dispatch(std::move(task));
}

// The name is turned into a QString now, so the task does not depend on the caller's characters
// when it runs.
void Cloud::post(const char* name, const QVariantMap& userInfo) {
  postOnMainQueue([object = static_cast<const void*>(this), name = QString::fromLatin1(name), userInfo] {
    NotificationCenter::defaultCenter().post(name, object, userInfo);
  });
}

void Cloud::logError(LogMessage message, const std::optional<CloudError>& error) {
  const std::optional<CloudLogError> logged = error ? std::optional(cloudLogError(*error)) : std::nullopt;
  // The log gets a pointer to the local copy, which lives until this call returns; without an
  // error it gets null.
  log_.log(message, {.error = logged ? &*logged : nullptr});
  // Every step's error passes here. The account's storage lost during a run (a cloud folder
  // moved away or unmounted while syncing): the run goes back to the account check, once, and
  // that check pauses syncing with the reason. The account check's own error is that pause.
  if (error && error->code == CloudErrorCode::accountTemporarilyUnavailable &&
      message != LogMessage::accountStatus_unavailable) {
    // The flag takes effect at the next transition, so the failing step must still ask for one. A
    // second loss in the same run does not set it again, and the run can end.
    std::lock_guard lock(_lock);
    if (!std::exchange(_accountCheckedAgainThisRun, true)) _forceSyncToStartFromScratch = true;
  }
}

// A store failure is passed on as internalError, so it cannot be mistaken in logError() for
// trouble with the account's storage.
void Cloud::logFailedStoreRead(LogMessage message, const ReadStatus& read) {
  logError(message, CloudError(CloudErrorCode::internalError,
                               QStringLiteral("The note store could not be read: %1").arg(read.message())));
}

void Cloud::refreshSharedStore() { postOnMainQueue(refreshSharedStore_); }

void Cloud::resetNotificationBatch() { _notificationBatch.reset(); }

void Cloud::mergeNotificationBatch(const NotificationBatch& batch) { _notificationBatch.merge(batch); }

// Sends a copy and leaves the batch as it is; the reset comes with the next push or pull.
void Cloud::broadcastNotificationBatch(BroadcastSource source) {
  // The namespace has to be named: inside the class the plain name finds the member, which does
  // not take these arguments.
  brimwald::broadcastNotificationBatch(_notificationBatch.copy(), source, this, log_, refreshSharedStore_);
}

// ---- services ------------------------------------------------------------------------------

void Cloud::configureOperation(CloudOperationBase& operation) const {
  std::lock_guard lock(_lock);
  // A sync started by a remote notification runs at the lower utility priority; the other purposes
  // count as asked for by the user.
  operation.qualityOfService = _syncPurpose == CloudSyncPurpose::remoteNotification
                                   ? CloudQualityOfService::utility
                                   : CloudQualityOfService::userInitiated;
}

// Opens an instance of its own for the engine, apart from the application's shared one. A missing
// database, a missing or refused password, a read-only store and a failed cache setting all give
// null, so a caller cannot tell them apart.
std::shared_ptr<NoteManager> Cloud::openStore() const {
  const QString root = storeAccess_.rootFolder.isEmpty() ? NoteManager::rootFolder() : storeAccess_.rootFolder;
  auto manager = std::make_shared<NoteManager>(root);
  if (!manager->databaseExists()) return nullptr;
  std::optional<QString> password;
  if (storeAccess_.databasePassword) {
    password = storeAccess_.databasePassword();
  } else {
    const auto read = KeychainPasswordItem::databasePassword().readPassword();
    // The read returns either the text or something else, such as an error. Anything but text
    // leaves the password without a value, and the store counts as not available.
    if (const auto* text = std::get_if<QString>(&read)) password = *text;
  }
  if (!password || !manager->connectToDatabase(*password)) return nullptr;
  // A store that cannot be written (a full disk, a read-only folder) takes in no server
  // change and sends nothing: every run ends at once, as without a store, until it can.
  if (manager->isReadOnly()) return nullptr;
  // SQLite reads a negative cache_size as an amount in KiB; a positive one would be a number of
  // pages.
  const std::string cacheSize = "PRAGMA cache_size = -" + std::to_string(kStoreCacheKiB);
  if (!manager->connection()->exec(cacheSize)) return nullptr;
  return manager;
}

// Keeps one instance per thread, so threads do not share a connection. A failed opening is kept
// too: the thread gets null until forgetStores() is called, without a new attempt for each caller.
std::shared_ptr<NoteManager> Cloud::store() {
  const auto thread = std::this_thread::get_id();
  {
    std::lock_guard lock(storesMutex_);
    if (const auto it = stores_.find(thread); it != stores_.end()) return it->second;
  }
  // Opening derives keys and reads the keychain: done once per run and thread.
  std::shared_ptr<NoteManager> opened = openStore();
  std::lock_guard lock(storesMutex_);
  // The opening above ran without the lock. No other thread can have added this key meanwhile,
  // since the key is the calling thread's own id.
  return stores_.emplace(thread, std::move(opened)).first->second;
}

// Drops the engine's references. Code that still holds a shared pointer keeps its instance open
// until it lets go.
void Cloud::forgetStores() {
  std::map<std::thread::id, std::shared_ptr<NoteManager>> old;
  {
    std::lock_guard lock(storesMutex_);
    // The map is swapped out so that the connections close after the lock is released, when the
    // local map goes out of scope.
    old.swap(stores_);
  }
  uploadedVersions_.clear();
  {
    // Counts carried for these instances' connections.
    std::lock_guard lock(queueCountsMutex_);
    // The counts are tied to a connection by its address, which a later connection could receive
    // again, so they must not outlive the stores.
    queueCounts_.reset();
    batchQueueCounts_.reset();
  }
}

// Returns a plain folder path, not a URL with a scheme, under the same root that openStore() uses.
QString Cloud::temporaryPushAssetsURL() const {
  const QString root = storeAccess_.rootFolder.isEmpty() ? NoteManager::rootFolder() : storeAccess_.rootFolder;
  return root + QStringLiteral("/Library/Application Support/Brimwald/Active Sync Assets");
}

// Keeps a failed read apart from a missing token. A missing, empty or undecodable text gives not
// found, and the caller has no token to go on from; a failed read says nothing about whether there
// is one.
StoreRead<CloudServerChangeToken> Cloud::loadServerChangeToken(const QString& key, NoteManager& store) {
  const StoreRead<QString> text = store.readSetting(key);
  if (text.isFailed()) return text.as<CloudServerChangeToken>();
  if (!text.isFound() || text->isEmpty()) return StoreRead<CloudServerChangeToken>::notFound();
  std::optional<CloudServerChangeToken> token = CloudServerChangeToken::fromBase64(*text);
  if (!token) return StoreRead<CloudServerChangeToken>::notFound();
  return std::move(*token);
}

void Cloud::saveServerChangeToken(const QString& key, const std::optional<CloudServerChangeToken>& token,
                                  NoteManager& store) {
  // No token is stored as an empty text, which loadServerChangeToken() reads as not found.
  putSetting(store, key, token ? token->toBase64() : QString());
}

bool Cloud::putSetting(NoteManager& store, const QString& key, const QString& value) {
  SaveRequest request;
  request.append(SaveTransaction(SaveTransactionType::putSetting, Setting(key, value)));
  return store.saveRequest(request);
}

// Reads what a push batch needs: up to `limit` rows of each type, or the whole queue when the
// limit is 0 or negative. The deletions can exceed the limit, since those of the saved objects are
// added. A failure in one read fails the whole, so that a batch is not built from part of the
// picture.
StoreRead<LoggedChanges> Cloud::loggedChanges(int limit) {
  LoggedChanges out;
  const std::shared_ptr<NoteManager> s = store();
  if (!s) return StoreRead<LoggedChanges>::failed(QStringLiteral("The note store is not open."));
  const std::optional<qint64> first = limit > 0 ? std::optional<qint64>(limit) : std::nullopt;
  auto added = changesOfType(*s, ChangeType::added, first);
  auto updated = changesOfType(*s, ChangeType::updated, first);
  auto deleted = changesOfType(*s, ChangeType::deleted, first);
  for (const auto* read : {&added, &updated, &deleted})
    if (!read->isFound()) return read->status();
  // A full list may or may not be the whole: with a limit of 100, exactly 100 deletions count as
  // cut too, at the cost of one more read.
  const bool deletionsCut = first && qint64(deleted->size()) == *first;
  if (deletionsCut) {
    // The deletions the batch may need besides its first ones: those of the objects it saves
    // (a deletion goes up before the object's new save), read by identifier.
    QStringList saved;
    for (const std::vector<Change>* list : {&*added, &*updated}) {
      for (const Change& row : *list) saved.append(row.identifier);
    }
    saved.removeDuplicates();
    auto ofSaved = changesOfTypeFor(*s, ChangeType::deleted, saved);
    if (!ofSaved.isFound()) return ofSaved.status();
    // The rows read by identifier can repeat some of the first ones, and they would stand out of
    // order at the end. Sorting brings back the order by type and row, which puts the two copies
    // of a row side by side for std::unique to drop.
    deleted->insert(deleted->end(), ofSaved->begin(), ofSaved->end());
    std::sort(deleted->begin(), deleted->end(), [](const Change& a, const Change& b) {
      return std::tie(a.recordType, a.rowId) < std::tie(b.recordType, b.rowId);
    });
    deleted->erase(std::unique(deleted->begin(), deleted->end(),
                               [](const Change& a, const Change& b) { return a.rowId == b.rowId; }),
                   deleted->end());
  }
  // A list shorter than the limit holds every row of its type. A full one is counted only for
  // the log line (the count walks the queue, so it is carried from batch to batch where it
  // can be); otherwise its length stands for it.
  const bool cut = first && (qint64(added->size()) == *first || qint64(updated->size()) == *first || deletionsCut);
  std::optional<QueueCounts> counts;
  // The counts cost a walk through the queue and serve the log alone, so they are skipped when
  // logging is off.
  if (cut && log_.logMode() != LogMode::none) {
    StoreRead<QueueCounts> counted = queueCounts(*s, *first, *added, *updated, *deleted);
    if (!counted.isFound()) return counted.status();
    counts = *counted;
  } else {
    // Nothing carried past a push whose counts were the lists' lengths (its last batch).
    std::lock_guard lock(queueCountsMutex_);
    queueCounts_.reset();
    batchQueueCounts_.reset();
  }
  // Moved out only now, because queueCounts() above still compares the lists.
  out.added = std::move(*added);
  out.updated = std::move(*updated);
  out.deleted = std::move(*deleted);
  out.addedCount = counts ? counts->added : qint64(out.added.size());
  out.updatedCount = counts ? counts->updated : qint64(out.updated.size());
  out.deletedCount = counts ? counts->deleted : qint64(out.deleted.size());
  return out;
}

StoreRead<Cloud::QueueCounts> Cloud::queueCounts(NoteManager& store, qint64 limit, const std::vector<Change>& added,
                                                  const std::vector<Change>& updated,
                                                  const std::vector<Change>& deleted) {
  const std::shared_ptr<db::Connection>& connection = store.connection();
  if (!connection) return ReadStatus::failed(QStringLiteral("no store is open"));
  std::optional<QueueCounts> known;
  {
    std::lock_guard lock(queueCountsMutex_);
    // Taken out, so carried counts serve one batch at most. If counting fails below, nothing stale
    // remains for the next one.
    known = std::exchange(queueCounts_, std::nullopt);
    batchQueueCounts_.reset();
  }
  // Read before counting: a commit of another connection in between has the next batch count
  // again rather than carry a count that misses it.
  const qint64 version = connection->dataVersion();
  // A list shorter than the limit is every row of its type, a full one the first of them: the
  // carried counts must agree, or they are counted again.
  auto agrees = [&](qint64 count, const std::vector<Change>& rows) {
    // With a limit of 100, a list of 7 rows needs a count of exactly 7, while a list of 100
    // accepts 100 or more.
    return qint64(rows.size()) < limit ? count == qint64(rows.size()) : count >= qint64(rows.size());
  };
  // A negative version can vouch for nothing, so it forces a new count, as do another connection
  // and a changed version.
  const bool stands = known && version >= 0 && known->connection == connection.get() &&
                      known->dataVersion == version && agrees(known->added, added) &&
                      agrees(known->updated, updated) && agrees(known->deleted, deleted);
  QueueCounts counts;
  if (stands) {
    counts = *known;
  } else {
    const StoreRead<qint64> addedCount = changeCountOfType(store, ChangeType::added);
    const StoreRead<qint64> updatedCount = changeCountOfType(store, ChangeType::updated);
    const StoreRead<qint64> deletedCount = changeCountOfType(store, ChangeType::deleted);
    for (const StoreRead<qint64>* count : {&addedCount, &updatedCount, &deletedCount})
      if (!count->isFound()) return count->status();
    // Stored with the version read before the counting, which the next batch compares with its
    // own.
    counts = {connection.get(), version, *addedCount, *updatedCount, *deletedCount};
  }
  std::lock_guard lock(queueCountsMutex_);
  // Parked here and not yet in queueCounts_: they hold for the next batch only after
  // uploadedRowsLeftQueue() has subtracted the rows that were sent.
  batchQueueCounts_ = counts;
  return counts;
}

void Cloud::countRecordsHandled(qint64 records) { recordsSinceMemoryRelease_ += records; }

void Cloud::releaseMemoryIfDue() {
  if (recordsSinceMemoryRelease_ < kRecordsBetweenMemoryReleases) return;
  // Starts again from 0 and does not keep the surplus, so the next release is a full
  // kRecordsBetweenMemoryReleases away.
  recordsSinceMemoryRelease_ = 0;
  releaseFreeMemory();
}

// True once enough uploaded rows have left the queue since the last purge. Asking takes the turn:
// the count goes back to 0, so a caller that gets true has to do the purge.
bool Cloud::takePurgeDue() {
  std::lock_guard lock(queueCountsMutex_);
  if (retiredSincePurge_ < NoteManager::kRetiredChangesPerPurge) return false;
  retiredSincePurge_ = 0;
  return true;
}

// Call it after the rows of a batch have left the queue and before the next one is read. It counts
// them towards the purge in any case, and carries the batch's counts on when there are some.
void Cloud::uploadedRowsLeftQueue(const std::vector<Change>& rows) {
  std::lock_guard lock(queueCountsMutex_);
  retiredSincePurge_ += qint64(rows.size());
  // Only the batch just read carries its counts on; once is all.
  std::optional<QueueCounts> counts = std::exchange(batchQueueCounts_, std::nullopt);
  if (!counts) return;
  for (const Change& row : rows) {
    const std::optional<ChangeType> type = changeTypeFromCode(row.type);
    if (!type) return;  // a row of no known type: the next batch counts
    // Counts of 350 added, 20 updated and 5 deleted become 250, 20 and 3 after a batch of 100
    // added and 2 deleted rows.
    --(*type == ChangeType::added ? counts->added : *type == ChangeType::updated ? counts->updated : counts->deleted);
  }
  // Reached only when every row had a known type, so a partly reduced count is not carried on.
  queueCounts_ = counts;
}

}  // namespace brimwald
