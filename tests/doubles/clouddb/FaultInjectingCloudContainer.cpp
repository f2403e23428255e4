/*
 * Wraps another CloudContainer and makes chosen calls, records and events fail on request, passing
 * the rest on to the inner container. A database call is first logged and checked for a failure of
 * the whole call; then its callbacks may be wrapped, so that damaged records, item faults, a cut
 * fetch or a lost response change what the caller hears; then the inner private database runs it.
 * The settings, logs and observers live in one State behind a mutex, which wrapped callbacks
 * share. Answers made up here are delivered through its runner, which the destructor waits for.
 */
#include "clouddb/FaultInjectingCloudContainer.h"

#include "clouddb/CloudOperationSupport.h"

#include <QSet>
#include <algorithm>
#include <map>
#include <variant>

namespace brimwald {

using clouddb::failOperation;
using clouddb::partialFailure;

// Held by shared pointer, so a wrapped callback can still use it after the container is gone. The
// mutex is not recursive: the member functions that lock it must not be called by code already
// holding it.
struct FaultInjectingCloudContainer::State {
  // times counts the calls still to fail. With 2, the first matching call leaves 1, and the second
  // leaves 0 and removes the entry.
  struct CallFault {
    CloudCallKind kind;
    CloudError error;
    int times;
  };
  // One count serves the whole set of names: it goes down once per modification that names at
  // least one of them, however many it names.
  struct ItemFault {
    QSet<QString> names;
    CloudErrorCode code;
    int times;
  };
  // One of the three functions is set, according to the kind of observer; the firing methods skip
  // entries whose function is empty.
  struct Observer {
    std::function<void()> account;
    std::function<void(bool)> reachability;
    std::function<void(const CloudNotification&)> push;
    // Zero stands for no inner registration, and removal then leaves the inner container alone.
    CloudObserverID innerID = 0;
  };

  mutable std::mutex mutex;
  clouddb::TaskRunner runner;
  std::vector<CallFault> callFaults;
  std::vector<ItemFault> itemFaults;
  std::map<CloudCallKind, int> lostResponses;
  // Number of records to let through and the error to report afterwards. It serves a single zone
  // fetch.
  std::optional<std::pair<int, CloudErrorCode>> cut;
  std::optional<CloudLimits> limits;
  // Empty means that the inner container answers; the same holds for user.
  std::optional<CloudAccountStatus> status;
  std::optional<QString> user;
  QSet<QString> damaged;
  // The injected switch and the inner container's last report. Observers are told the two
  // combined, so the network counts as reachable when both are true.
  bool reachable = true;
  bool innerReachable = true;
  QList<CloudCall> calls;
  QStringList handedWithFiles;
  std::map<CloudObserverID, Observer> observers;
  CloudObserverID nextObserver = 0;

  // Records the call and says how it fails as a whole, if it does.
  std::optional<CloudError> arrive(const CloudCall& call) {
    std::lock_guard lock(mutex);
    // Logged before the checks, so calls that are then refused appear in the log too.
    calls.append(call);
    // An unreachable network comes before a missing account, and both before queued faults. Calls
    // refused for the first two reasons therefore leave the queued faults unspent.
    if (!reachable)
      return CloudError(CloudErrorCode::networkUnavailable, QStringLiteral("The network is not reachable."));
    // Asking for the account status stays possible, so that a caller can learn the injected status
    // instead of getting an error.
    if (status && *status != CloudAccountStatus::available && call.kind != CloudCallKind::accountStatus)
      return CloudError(CloudErrorCode::notAuthenticated, QStringLiteral("No cloud account is signed in."));
    // The oldest fault of this kind is used first, and one call spends one fault.
    for (auto it = callFaults.begin(); it != callFaults.end(); ++it) {
      if (it->kind != call.kind) continue;
      // Copied first, because erasing the entry destroys the error it holds.
      CloudError e = it->error;
      if (--it->times <= 0) callFaults.erase(it);
      return e;
    }
    return std::nullopt;
  }

  void handedOver(const CloudRecord& r) {
    const auto& fields = r.fields();
    // A record counts when at least one of its fields is an asset that has been fetched. The scan
    // touches just the record, so it runs before the mutex is taken.
    const bool withFiles = std::any_of(fields.begin(), fields.end(), [](const auto& field) {
      const auto* asset = std::get_if<CloudAsset>(&field.second);
      return asset && asset->fetched();
    });
    std::lock_guard lock(mutex);
    if (withFiles) handedWithFiles.append(r.recordID().recordName);
  }

  // Asked anew for each record delivered, so damaging or repairing a record takes effect even in
  // the middle of a running fetch.
  bool isDamaged(const QString& name) const {
    std::lock_guard lock(mutex);
    return damaged.contains(name);
  }

  // Spends one lost response of this kind. Call it after the call has passed arrive, so that a
  // refused call does not use one up.
  bool takeLostResponse(CloudCallKind kind) {
    std::lock_guard lock(mutex);
    auto it = lostResponses.find(kind);
    if (it == lostResponses.end()) return false;
    if (--it->second <= 0) lostResponses.erase(it);
    return true;
  }

  template <class Op>
  void fail(const Op& op, const CloudError& e) {
    // The operation and the error are copied into the task, which may outlive the caller's own.
    runner.start([op, e] { failOperation(op, e); });
  }
};

namespace {

CloudCall callOf(CloudCallKind kind, const CloudOperationBase& op) {
  CloudCall c;
  c.kind = kind;
  c.qualityOfService = op.qualityOfService;
  return c;
}

CloudError damagedRecord(const CloudRecordID& id, const QString& type, const QString& tag) {
  return unreadableRecordError(id, type, tag, QStringLiteral("Injected damage: the record \"%1\" cannot be read.").arg(id.recordName));
}

CloudError lostResponse() {
  return CloudError(CloudErrorCode::serverResponseLost, QStringLiteral("The server's response was lost."));
}

// Lets the modification run but answers its completion (saved, deleted, error) with a
// lost response.
template <class Saved, class Deleted>
void loseResponse(std::function<void(const Saved&, const Deleted&, const std::optional<CloudError>&)>& completion) {
  // The old completion is moved into the lambda before the lambda takes its place, so the new one
  // calls the old one and not itself.
  completion = [done = completion](const Saved&, const Deleted&, const std::optional<CloudError>&) {
    // The result is dropped even when the inner container succeeded: the change may have been
    // made, but the caller hears just the error and two empty lists.
    if (done) done({}, {}, lostResponse());
  };
}

}  // namespace

FaultInjectingCloudContainer::FaultInjectingCloudContainer(std::shared_ptr<CloudContainer> inner)
    : inner_(std::move(inner)), state_(std::make_shared<State>()) {}

FaultInjectingCloudContainer::~FaultInjectingCloudContainer() {
  std::vector<CloudObserverID> innerIDs;
  {
    // The IDs are collected under the mutex, but the observers are removed without it, because the
    // inner reachability callback locks the same mutex.
    std::lock_guard lock(state_->mutex);
    for (const auto& [id, o] : state_->observers)
      if (o.innerID) innerIDs.push_back(o.innerID);
  }
  for (auto id : innerIDs) inner_->removeObserver(id);
  // Comes after the inner observers are removed, and without the mutex, since a task still running
  // may call a method that needs it.
  state_->runner.waitForAll();
}

// ---- faults ------------------------------------------------------------------------------------

void FaultInjectingCloudContainer::failCalls(CloudCallKind kind, CloudErrorCode code,
                                             std::optional<double> retryAfterSeconds, int times) {
  CloudError e(code, QStringLiteral("Injected failure: %1.").arg(cloudErrorCodeName(code)));
  e.retryAfterSeconds = retryAfterSeconds;
  std::lock_guard lock(state_->mutex);
  state_->callFaults.push_back({kind, e, times});
}

// The fault waits for a record modification that saves or deletes one of these names; fetches do
// not look at it.
void FaultInjectingCloudContainer::failItems(const QStringList& recordNames, CloudErrorCode code, int times) {
  std::lock_guard lock(state_->mutex);
  state_->itemFaults.push_back({QSet<QString>(recordNames.begin(), recordNames.end()), code, times});
}

// Damage is not counted down: it lasts until repairRecords or clearFaults. It affects fetching and
// saving these records, not deleting them.
void FaultInjectingCloudContainer::damageRecords(const QStringList& recordNames) {
  std::lock_guard lock(state_->mutex);
  for (const QString& name : recordNames) state_->damaged.insert(name);
}

void FaultInjectingCloudContainer::repairRecords(const QStringList& recordNames) {
  std::lock_guard lock(state_->mutex);
  for (const QString& name : recordNames) state_->damaged.remove(name);
}

void FaultInjectingCloudContainer::loseResponses(CloudCallKind kind, int times) {
  std::lock_guard lock(state_->mutex);
  // Counts add up: 2 and then 1 make three lost responses. A kind not yet in the map starts at
  // zero.
  state_->lostResponses[kind] += times;
}

void FaultInjectingCloudContainer::cutZoneFetchAfter(int records, CloudErrorCode code) {
  std::lock_guard lock(state_->mutex);
  // Replaces a cut still waiting; cuts do not queue up.
  state_->cut = std::pair(records, code);
}

// Joins the queue of call faults, so an earlier fault of the same kind strikes first.
void FaultInjectingCloudContainer::forceChangeTokenExpired(CloudCallKind kind) {
  failCalls(kind, CloudErrorCode::changeTokenExpired);
}

void FaultInjectingCloudContainer::setLimits(std::optional<CloudLimits> limits) {
  std::lock_guard lock(state_->mutex);
  state_->limits = limits;
}

// Any status but available also makes the other calls fail as not authenticated, not just the
// status query answer differently.
void FaultInjectingCloudContainer::setAccountStatus(std::optional<CloudAccountStatus> status) {
  std::lock_guard lock(state_->mutex);
  state_->status = status;
}

void FaultInjectingCloudContainer::setUserRecordName(std::optional<QString> recordName) {
  std::lock_guard lock(state_->mutex);
  state_->user = std::move(recordName);
}

void FaultInjectingCloudContainer::fireAccountChanged() {
  std::lock_guard lock(state_->mutex);
  for (const auto& [id, o] : state_->observers)
    if (o.account) state_->runner.start(o.account);
}

void FaultInjectingCloudContainer::setReachable(bool reachable) {
  std::lock_guard lock(state_->mutex);
  // Observers hear of changes, so setting the same value again stays silent.
  if (state_->reachable == reachable) return;
  state_->reachable = reachable;
  // Switching the network back on still reports false while the inner container's last report was
  // unreachable.
  const bool effective = reachable && state_->innerReachable;
  // The task keeps its own copy of the function, so it does not depend on the observer's entry,
  // which may be removed before it runs.
  for (const auto& [id, o] : state_->observers)
    if (o.reachability) state_->runner.start([f = o.reachability, effective] { f(effective); });
}

void FaultInjectingCloudContainer::deliverRemoteNotification(const QString& subscriptionID) {
  std::lock_guard lock(state_->mutex);
  for (const auto& [id, o] : state_->observers)
    if (o.push) state_->runner.start([f = o.push, subscriptionID] { f(CloudNotification{subscriptionID}); });
}

// Reachability, observers and the call logs stay as they are; a network switched off has to be
// switched on again with setReachable.
void FaultInjectingCloudContainer::clearFaults() {
  std::lock_guard lock(state_->mutex);
  state_->callFaults.clear();
  state_->itemFaults.clear();
  state_->lostResponses.clear();
  state_->cut.reset();
  state_->damaged.clear();
  state_->limits.reset();
  state_->status.reset();
  state_->user.reset();
}

QList<CloudCall> FaultInjectingCloudContainer::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

QList<CloudCall> FaultInjectingCloudContainer::calls(CloudCallKind kind) const {
  QList<CloudCall> out;
  // Works on the copy that calls() returns, so the mutex is not held while filtering.
  for (const auto& c : calls())
    if (c.kind == kind) out.append(c);
  return out;
}

void FaultInjectingCloudContainer::clearCalls() {
  std::lock_guard lock(state_->mutex);
  state_->calls.clear();
  state_->handedWithFiles.clear();
}

QStringList FaultInjectingCloudContainer::recordsHandedWithFiles() const {
  std::lock_guard lock(state_->mutex);
  return state_->handedWithFiles;
}

// ---- account and events -------------------------------------------------------------------------------

void FaultInjectingCloudContainer::accountStatus(
    std::function<void(CloudAccountStatus, const std::optional<CloudError>&)> completion) {
  CloudCall call;
  call.kind = CloudCallKind::accountStatus;
  // With the network switched off, the answer is couldNotDetermine with an error, even if a status
  // was injected.
  if (auto e = state_->arrive(call))
    return state_->runner.start([completion, e] { completion(CloudAccountStatus::couldNotDetermine, e); });
  std::optional<CloudAccountStatus> status;
  {
    std::lock_guard lock(state_->mutex);
    status = state_->status;
  }
  if (status) return state_->runner.start([completion, s = *status] { completion(s, std::nullopt); });
  inner_->accountStatus(std::move(completion));
}

void FaultInjectingCloudContainer::fetchUserRecordID(
    std::function<void(const std::optional<CloudRecordID>&, const std::optional<CloudError>&)> completion) {
  CloudCall call;
  call.kind = CloudCallKind::fetchUserRecordID;
  // Unlike the status query, this fails when the injected status is not available, so an injected
  // user name is given only once arrive has let the call pass.
  if (auto e = state_->arrive(call)) return state_->runner.start([completion, e] { completion(std::nullopt, e); });
  std::optional<QString> user;
  {
    std::lock_guard lock(state_->mutex);
    user = state_->user;
  }
  if (user) return state_->runner.start([completion, u = *user] { completion(CloudRecordID(u), std::nullopt); });
  inner_->fetchUserRecordID(std::move(completion));
}

CloudObserverID FaultInjectingCloudContainer::addAccountChangedObserver(std::function<void()> observer) {
  // The observer is registered twice: with the inner container for its own events, and here for
  // fireAccountChanged. The inner ID is kept so that removal undoes both.
  const CloudObserverID innerID = inner_->addAccountChangedObserver(observer);
  std::lock_guard lock(state_->mutex);
  const CloudObserverID id = ++state_->nextObserver;
  state_->observers[id] = State::Observer{observer, {}, {}, innerID};
  return id;
}

CloudObserverID FaultInjectingCloudContainer::addReachabilityObserver(std::function<void(bool)> observer) {
  // The entry is made first, with no inner ID, and the mutex released before registering with the
  // inner container, because the callback given to it locks the mutex too.
  CloudObserverID id;
  {
    std::lock_guard lock(state_->mutex);
    id = ++state_->nextObserver;
    state_->observers[id] = State::Observer{{}, observer, {}, 0};
  }
  // Captures the shared state instead of this container, so a late report does not touch a
  // destroyed object. The observer is called after the lock is released and may call back in.
  const CloudObserverID innerID = inner_->addReachabilityObserver([state = state_, observer](bool innerReachable) {
    bool effective;
    {
      std::lock_guard lock(state->mutex);
      state->innerReachable = innerReachable;
      effective = innerReachable && state->reachable;
    }
    observer(effective);
  });
  std::lock_guard lock(state_->mutex);
  // Looking the ID up again, instead of indexing the map, keeps an entry removed in the meantime
  // from being created anew.
  if (auto it = state_->observers.find(id); it != state_->observers.end()) it->second.innerID = innerID;
  return id;
}

CloudObserverID FaultInjectingCloudContainer::addRemoteNotificationObserver(
    std::function<void(const CloudNotification&)> observer) {
  const CloudObserverID innerID = inner_->addRemoteNotificationObserver(observer);
  std::lock_guard lock(state_->mutex);
  const CloudObserverID id = ++state_->nextObserver;
  state_->observers[id] = State::Observer{{}, {}, observer, innerID};
  return id;
}

void FaultInjectingCloudContainer::removeObserver(CloudObserverID id) {
  CloudObserverID innerID = 0;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->observers.find(id);
    // An unknown or already removed ID is ignored.
    if (it == state_->observers.end()) return;
    innerID = it->second.innerID;
    state_->observers.erase(it);
  }
  if (innerID) inner_->removeObserver(innerID);
}

// ---- database calls ------------------------------------------------------------------------------------

void FaultInjectingCloudContainer::add(CloudFetchDatabaseChangesOperation op) {
  CloudCall call = callOf(CloudCallKind::fetchDatabaseChanges, op);
  call.hadChangeToken = op.previousServerChangeToken.has_value();
  if (auto e = state_->arrive(call)) return state_->fail(op, *e);
  inner_->privateDatabase().add(std::move(op));
}

void FaultInjectingCloudContainer::add(CloudFetchRecordZoneChangesOperation op) {
  CloudCall call = callOf(CloudCallKind::fetchRecordZoneChanges, op);
  for (const auto& z : op.recordZoneIDs) call.zoneNames.append(z.zoneName);
  // One flag for the whole call: it is true as soon as one of the zones was asked for changes
  // since a token.
  for (const auto& o : op.optionsByRecordZoneID) call.hadChangeToken = call.hadChangeToken || o.previousServerChangeToken;
  if (auto e = state_->arrive(call)) return state_->fail(op, *e);

  if (auto f = op.perRecordChanged)
    op.perRecordChanged = [state = state_, f, unreadable = op.perRecordUnreadable](const CloudRecord& r) {
      // A damaged record goes to the unreadable callback instead and is not logged as handed over.
      // If the caller set no such callback, the record is dropped.
      if (!state->isDamaged(r.recordID().recordName)) {
        state->handedOver(r);
        return f(r);
      }
      if (unreadable)
        unreadable(r.recordID(), r.recordType(), r.recordChangeTag().value_or(QString()),
                   damagedRecord(r.recordID(), r.recordType(), r.recordChangeTag().value_or(QString())));
    };
  std::optional<std::pair<int, CloudErrorCode>> cut;
  {
    std::lock_guard lock(state_->mutex);
    // Taken and cleared in one step, so just one fetch is cut. Fetches refused by arrive have
    // returned already and leave the cut for the next.
    cut = std::exchange(state_->cut, std::nullopt);
  }
  if (cut) {
    // The inner fetch runs all its callbacks on one thread, one after the other.
    struct Cut {
      int remaining;
      CloudErrorCode code;
      bool cut;
      QMap<CloudZoneID, std::optional<CloudServerChangeToken>> lastToken;
      std::vector<CloudItemError> failures;
    };
    // A count of zero or less cuts at once, before a record is delivered.
    auto c = std::make_shared<Cut>(Cut{cut->first, cut->second, cut->first <= 0, {}, {}});
    const auto previous = op.optionsByRecordZoneID;
    // With a cut after 2, the first record leaves 1, the second is still delivered and sets the
    // cut, and the third is dropped.
    auto countOne = [c] {
      if (--c->remaining <= 0) c->cut = true;
    };
    // Wraps the damage check above, so a damaged record counts towards the cut as well, and
    // records after the cut are not logged as handed over.
    if (auto f = op.perRecordChanged)
      op.perRecordChanged = [c, f, countOne](const CloudRecord& r) {
        if (c->cut) return;
        f(r);
        countOne();
      };
    // Deletions draw on the same count as changed records.
    if (auto f = op.recordWithIDWasDeleted)
      op.recordWithIDWasDeleted = [c, f, countOne](const CloudRecordID& id, const QString& type) {
        if (c->cut) return;
        f(id, type);
        countOne();
      };
    auto tokens = op.recordZoneChangeTokensUpdated;
    // Set even if the caller wants no tokens, because the zone's completion needs the last one.
    // Tokens after the cut are held back: with them the caller would skip records it never got.
    op.recordZoneChangeTokensUpdated = [c, tokens](const CloudZoneID& z, const std::optional<CloudServerChangeToken>& t) {
      if (c->cut) return;
      c->lastToken[z] = t;
      if (tokens) tokens(z, t);
    };
    auto zoneDone = op.recordZoneFetchCompleted;
    op.recordZoneFetchCompleted = [c, zoneDone, previous](const CloudZoneID& z,
                                                           const std::optional<CloudServerChangeToken>& t, bool more,
                                                           const std::optional<CloudError>& e) {
      // Zones completed before the cut keep their own result. A zone whose final record reached
      // the count completes after the cut, so it fails too.
      if (!c->cut) {
        if (zoneDone) zoneDone(z, t, more, e);
        return;
      }
      const CloudError lost(c->code, QStringLiteral("The connection broke off while changes were fetched."));
      c->failures.push_back({z, lost});
      // The caller resumes from the last token it was given or, if the cut came before one, from
      // the token the fetch began with. Records delivered after that token will come again.
      const auto token = c->lastToken.contains(z) ? c->lastToken.value(z) : previous.value(z).previousServerChangeToken;
      if (zoneDone) zoneDone(z, token, false, lost);
    };
    auto done = op.fetchRecordZoneChangesCompleted;
    op.fetchRecordZoneChangesCompleted = [c, done](const std::optional<CloudError>& e) {
      if (!done) return;
      if (!c->cut) return done(e);
      // Replaces the inner fetch's own outcome, even a success, with a partial failure listing the
      // zones that completed after the cut.
      done(partialFailure(c->failures, QStringLiteral("Fetching zone changes")));
    };
  }
  inner_->privateDatabase().add(std::move(op));
}

void FaultInjectingCloudContainer::add(CloudFetchRecordZonesOperation op) {
  if (auto e = state_->arrive(callOf(CloudCallKind::fetchRecordZones, op))) return state_->fail(op, *e);
  inner_->privateDatabase().add(std::move(op));
}

void FaultInjectingCloudContainer::add(CloudModifyRecordZonesOperation op) {
  CloudCall call = callOf(CloudCallKind::modifyRecordZones, op);
  for (const auto& z : op.recordZonesToSave) call.zoneNames.append(z.zoneID.zoneName);
  for (const auto& z : op.recordZoneIDsToDelete) call.zoneNames.append(z.zoneName);
  if (auto e = state_->arrive(call)) return state_->fail(op, *e);
  // The inner container still makes the change; just its answer is replaced.
  if (state_->takeLostResponse(CloudCallKind::modifyRecordZones)) loseResponse(op.modifyRecordZonesCompleted);
  inner_->privateDatabase().add(std::move(op));
}

void FaultInjectingCloudContainer::add(CloudFetchRecordsOperation op) {
  CloudCall call = callOf(CloudCallKind::fetchRecords, op);
  for (const auto& id : op.recordIDs) call.recordNames.append(id.recordName);
  if (auto e = state_->arrive(call)) return state_->fail(op, *e);
  // Damaged records come back as failed items.
  auto failures = std::make_shared<std::vector<CloudItemError>>();
  auto perRecord = op.perRecordCompleted;
  // Wrapped even when the caller set no callback, since the failures gathered here are needed by
  // the completion below.
  op.perRecordCompleted = [state = state_, perRecord, failures](const std::optional<CloudRecord>& r, const CloudRecordID& id,
                                                                 const std::optional<CloudError>& e) {
    if (r && state->isDamaged(id.recordName)) {
      const CloudError damage = damagedRecord(id, r->recordType(), r->recordChangeTag().value_or(QString()));
      failures->push_back({id, damage});
      if (perRecord) perRecord(std::nullopt, id, damage);
      return;
    }
    if (perRecord) perRecord(r, id, e);
  };
  auto done = op.fetchRecordsCompleted;
  op.fetchRecordsCompleted = [done, failures](const QMap<CloudRecordID, CloudRecord>& found, const std::optional<CloudError>& e) {
    if (!done) return;
    // An error of the whole fetch is passed on as it is. Otherwise the damage is merged with the
    // item errors: three records found and one damaged give two records and a partial failure with
    // one more item.
    if (failures->empty() || (e && e->code != CloudErrorCode::partialFailure)) return done(found, e);
    QMap<CloudRecordID, CloudRecord> kept = found;
    std::vector<CloudItemError> all = e ? e->partialErrors : std::vector<CloudItemError>{};
    for (const CloudItemError& f : *failures) {
      kept.remove(std::get<CloudRecordID>(f.item));
      all.push_back(f);
    }
    done(kept, partialFailure(all, QStringLiteral("Fetching records")));
  };
  inner_->privateDatabase().add(std::move(op));
}

void FaultInjectingCloudContainer::add(CloudModifyRecordsOperation op) {
  CloudCall call = callOf(CloudCallKind::modifyRecords, op);
  for (const auto& r : op.recordsToSave) call.recordNames.append(r.recordID().recordName);
  for (const auto& id : op.recordIDsToDelete) call.deletedRecordNames.append(id.recordName);
  call.atomic = op.atomic;
  call.savePolicy = op.savePolicy;
  if (auto e = state_->arrive(call)) return state_->fail(op, *e);

  std::optional<CloudLimits> limits;
  std::optional<State::ItemFault> itemFault;
  {
    // The first fault that names a saved or deleted record is taken, and no more than one per
    // operation. It is spent here, even if the limits then refuse the request.
    std::lock_guard lock(state_->mutex);
    limits = state_->limits;
    for (auto it = state_->itemFaults.begin(); it != state_->itemFaults.end(); ++it) {
      const bool named = std::any_of(call.recordNames.begin(), call.recordNames.end(), [&](const QString& n) { return it->names.contains(n); }) ||
                         std::any_of(call.deletedRecordNames.begin(), call.deletedRecordNames.end(), [&](const QString& n) { return it->names.contains(n); });
      if (!named) continue;
      // Copied before the entry may be erased.
      itemFault = *it;
      if (--it->times <= 0) state_->itemFaults.erase(it);
      break;
    }
  }
  // Checks the request as the caller made it, before failing items are taken out, and refuses it
  // as a whole.
  if (limits)
    if (auto e = clouddb::checkModifyRequest(op, *limits)) return state_->fail(op, *e);
  const bool savesOverDamage = std::any_of(op.recordsToSave.begin(), op.recordsToSave.end(),
                                           [&](const CloudRecord& r) { return state_->isDamaged(r.recordID().recordName); });

  if (itemFault || savesOverDamage) {
    // The empty error is never reported: without an item fault, itemError returns before using it.
    const CloudError injected = itemFault ? CloudError(itemFault->code, QStringLiteral("Injected item failure: %1.")
                                                                            .arg(cloudErrorCodeName(itemFault->code)))
                                          : CloudError();
    // A null record means a deletion. Damage takes precedence over the item fault for a save, and
    // does not affect deletions.
    auto itemError = [&](const CloudRecordID& id, const CloudRecord* record) -> std::optional<CloudError> {
      if (record && state_->isDamaged(id.recordName)) return damagedRecord(id, record->recordType(), QString());
      if (!itemFault || !itemFault->names.contains(id.recordName)) return std::nullopt;
      CloudError e = injected;
      // A conflict error carries the record the caller tried to save.
      if (record && e.code == CloudErrorCode::serverRecordChanged) e.clientRecord = std::make_shared<CloudRecord>(*record);
      return e;
    };
    // Nothing reaches the inner container. Saving a and b and deleting c with a fault on b gives b
    // the injected error, and a and c the batch error. A waiting lost response is not spent.
    if (op.atomic) {
      CloudError batch(CloudErrorCode::batchRequestFailed, QStringLiteral("Another item of the atomic batch failed."));
      batch.serverErrorDescription = QStringLiteral("Atomic failure");
      std::vector<std::pair<CloudRecord, CloudError>> perRecord;
      std::vector<CloudItemError> failures;
      for (const auto& r : op.recordsToSave) {
        const CloudError e = itemError(r.recordID(), &r).value_or(batch);
        perRecord.push_back({r, e});
        failures.push_back({r.recordID(), e});
      }
      for (const auto& id : op.recordIDsToDelete) failures.push_back({id, itemError(id, nullptr).value_or(batch)});
      return state_->runner.start([op, perRecord, failures] {
        // Saves are reported one by one before the completion; failed deletions appear just in its
        // partial failure.
        if (op.perRecordCompleted)
          for (const auto& [r, e] : perRecord) op.perRecordCompleted(r, e);
        if (op.modifyRecordsCompleted) op.modifyRecordsCompleted({}, {}, partialFailure(failures, QStringLiteral("Modifying records")));
      });
    }
    // Not atomic: the named items fail, the others go on.
    std::vector<std::pair<CloudRecord, CloudError>> failedRecords;
    std::vector<CloudItemError> failures;
    QList<CloudRecord> keep;
    for (const auto& r : op.recordsToSave) {
      if (auto e = itemError(r.recordID(), &r)) {
        failedRecords.push_back({r, *e});
        failures.push_back({r.recordID(), *e});
      } else {
        keep.append(r);
      }
    }
    QList<CloudRecordID> keepDeletions;
    for (const auto& id : op.recordIDsToDelete) {
      if (auto e = itemError(id, nullptr)) failures.push_back({id, *e});
      else keepDeletions.append(id);
    }
    // The inner container sees what is left, so the failing items are neither saved nor deleted
    // there.
    op.recordsToSave = keep;
    op.recordIDsToDelete = keepDeletions;
    auto perRecord = op.perRecordCompleted;
    auto done = op.modifyRecordsCompleted;
    op.modifyRecordsCompleted = [perRecord, done, failedRecords, failures](const QList<CloudRecord>& saved,
                                                                           const QList<CloudRecordID>& deleted,
                                                                           const std::optional<CloudError>& e) {
      if (perRecord)
        for (const auto& [r, err] : failedRecords) perRecord(r, err);
      if (!done) return;
      // An error of the whole call goes on unchanged; otherwise the injected failures are added to
      // the item errors the inner container reported.
      if (e && e->code != CloudErrorCode::partialFailure) return done(saved, deleted, e);
      std::vector<CloudItemError> all = e ? e->partialErrors : std::vector<CloudItemError>{};
      all.insert(all.end(), failures.begin(), failures.end());
      done(saved, deleted, partialFailure(all, QStringLiteral("Modifying records")));
    };
  }

  // Has to follow the item faults, whose completion it wraps. Saving a and b with a fault on a
  // reports b as lost, then a with its injected error, and ends with the lost response.
  if (state_->takeLostResponse(CloudCallKind::modifyRecords)) {
    auto perRecord = op.perRecordCompleted;
    auto done = op.modifyRecordsCompleted;
    const auto records = op.recordsToSave;
    // Cleared so that the caller does not hear of successes before the answer is lost; the saved
    // copy reports the records as lost instead.
    op.perRecordCompleted = nullptr;
    op.modifyRecordsCompleted = [perRecord, done, records](const auto&, const auto&, const auto&) {
      const CloudError lost = lostResponse();
      if (perRecord)
        for (const auto& r : records) perRecord(r, lost);
      if (done) done({}, {}, lost);
    };
  }
  inner_->privateDatabase().add(std::move(op));
}

void FaultInjectingCloudContainer::add(CloudFetchSubscriptionsOperation op) {
  if (auto e = state_->arrive(callOf(CloudCallKind::fetchSubscriptions, op))) return state_->fail(op, *e);
  inner_->privateDatabase().add(std::move(op));
}

void FaultInjectingCloudContainer::add(CloudModifySubscriptionsOperation op) {
  CloudCall call = callOf(CloudCallKind::modifySubscriptions, op);
  for (const auto& s : op.subscriptionsToSave) call.subscriptionIDs.append(s.subscriptionID);
  // Saved and deleted subscriptions go into one list, saved ones first.
  call.subscriptionIDs.append(op.subscriptionIDsToDelete);
  if (auto e = state_->arrive(call)) return state_->fail(op, *e);
  if (state_->takeLostResponse(CloudCallKind::modifySubscriptions)) loseResponse(op.modifySubscriptionsCompleted);
  inner_->privateDatabase().add(std::move(op));
}

}  // namespace brimwald
