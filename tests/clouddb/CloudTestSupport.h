/*
 * Turns asynchronous cloud operations into blocking calls for tests. A helper fills in an
 * operation, lets its callbacks share ownership of an outcome, hands it to the database and sleeps
 * until the completion callback fulfils a promise. The outcome has no lock: the promise is what
 * makes the callbacks' writes visible to the waiting thread, so a completion stores its results
 * first and signals last. The waiting thread then returns a copy. A wait that runs out shows as
 * finished being false, or as an internalError where the helper returns a bare error.
 */
#pragma once
// Runs cloud operations to their end from a test and collects what their callbacks said,
// checking on the way that every callback ran off the caller's thread and that the
// completion came last.

#include "clouddb/CloudContainer.h"

#include <QFile>
#include <QMap>
#include <QString>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace brimwald::test {

// An upper bound on each wait, not a delay: the waiter wakes as soon as the completion signals.
inline constexpr auto kCloudTimeout = std::chrono::seconds(60);

inline QByteArray readFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Watches one operation's callbacks.
class CallbackProbe {
 public:
  // Call at the start of every callback but the completion.
  void callback() {
    // caller_ is the thread that built the probe, so build it on the thread that will wait. The
    // flag can drop to false on that thread alone, the one that later reads it.
    if (std::this_thread::get_id() == caller_) offCallerThread = false;
    if (completed_) completionLast = false;
  }
  // The completion passes the same checks as other callbacks, before completed_ is set, so it does
  // not count as late itself. It may run once per probe: a second set_value throws
  // std::future_error.
  void completion() {
    callback();
    completed_ = true;
    done_.set_value();
  }
  // False when the completion never came.
  bool wait() { return future_.wait_for(kCloudTimeout) == std::future_status::ready; }

  bool offCallerThread = true;
  bool completionLast = true;

 private:
  std::thread::id caller_ = std::this_thread::get_id();
  std::atomic<bool> completed_{false};
  std::promise<void> done_;
  // Declared after done_, since members are initialised in order and this one needs the promise to
  // exist.
  std::future<void> future_ = done_.get_future();
};

struct ModifyOutcome {
  bool finished = false;
  bool wellBehaved = false;  // callbacks off the caller's thread, completion last
  QList<CloudRecord> saved;
  QList<CloudRecordID> deleted;
  std::optional<CloudError> error;
  QList<std::pair<CloudRecord, std::optional<CloudError>>> perRecord;
  int progressReports = 0;

  // Null when the operation had no error at all. The pointer leads into this outcome's error, so
  // keep the outcome while using it.
  const CloudError* itemError(const QString& recordName, const CloudZoneID& zone) const {
    return error ? error->partialErrorForRecord(CloudRecordID(recordName, zone)) : nullptr;
  }
};

inline ModifyOutcome modifyRecords(CloudDatabase& db, QList<CloudRecord> save, QList<CloudRecordID> remove = {},
                                   bool atomic = true,
                                   CloudSavePolicy policy = CloudSavePolicy::ifServerRecordUnchanged) {
  // Shared pointers captured by value keep probe and outcome alive for callbacks that arrive after
  // a timeout, when this function has already returned.
  auto probe = std::make_shared<CallbackProbe>();
  auto out = std::make_shared<ModifyOutcome>();
  CloudModifyRecordsOperation op;
  op.recordsToSave = std::move(save);
  op.recordIDsToDelete = std::move(remove);
  op.atomic = atomic;
  op.savePolicy = policy;
  op.perRecordProgress = [probe, out](const CloudRecord&, double) {
    probe->callback();
    ++out->progressReports;
  };
  op.perRecordCompleted = [probe, out](const CloudRecord& r, const std::optional<CloudError>& e) {
    probe->callback();
    out->perRecord.append({r, e});
  };
  op.modifyRecordsCompleted = [probe, out](const QList<CloudRecord>& s, const QList<CloudRecordID>& d,
                                           const std::optional<CloudError>& e) {
    out->saved = s;
    out->deleted = d;
    out->error = e;
    probe->completion();
  };
  db.add(std::move(op));
  out->finished = probe->wait();
  out->wellBehaved = probe->offCallerThread && probe->completionLast;
  return *out;
}

// One event of a zone-changes fetch, in arrival order.
struct ZoneEvent {
  // The kind decides which fields are filled: changed has a record, deleted just name and type,
  // tokenUpdated a token, zoneCompleted token, moreComing and error, unreadable a record without
  // values and the error.
  enum Kind { changed, deleted, tokenUpdated, zoneCompleted, unreadable } kind;
  CloudZoneID zone;
  QString recordName;
  QString recordType;
  CloudRecord record;
  std::optional<CloudServerChangeToken> token;
  bool moreComing = false;
  std::optional<CloudError> error;
};

struct ZoneFetchOutcome {
  bool finished = false;
  bool wellBehaved = false;
  QList<ZoneEvent> events;
  std::optional<CloudError> error;

  QStringList changedNames() const { return names(ZoneEvent::changed); }
  QStringList deletedNames() const { return names(ZoneEvent::deleted); }
  QStringList unreadableNames() const { return names(ZoneEvent::unreadable); }
  QStringList names(ZoneEvent::Kind kind) const {
    QStringList out;
    for (const auto& e : events)
      if (e.kind == kind) out.append(e.recordName);
    return out;
  }
  // Takes the first changed event of that name, whatever its zone; the record is a copy and
  // outlives the outcome.
  std::optional<CloudRecord> record(const QString& name) const {
    for (const auto& e : events)
      if (e.kind == ZoneEvent::changed && e.recordName == name) return e.record;
    return std::nullopt;
  }
  // Points into events, so the outcome must outlive the pointer; on a temporary outcome it holds
  // until the end of the full expression. Null if the zone did not complete.
  const ZoneEvent* completion(const CloudZoneID& zone) const {
    for (const auto& e : events)
      if (e.kind == ZoneEvent::zoneCompleted && e.zone == zone) return &e;
    return nullptr;
  }
};

struct ZoneFetchRequest {
  QList<CloudZoneID> zones;
  QMap<CloudZoneID, CloudZoneFetchOptions> options;
  bool fetchAllChanges = true;
  // Called with each changed record while the fetch runs (for reading assets in time).
  std::function<void(const CloudRecord&)> onRecord;
  // Passed on as the operation's recordVersionIsHeld, where set.
  std::function<bool(const CloudRecordID&, const QString&, const QString&)> isHeld;
};

inline ZoneFetchOutcome fetchZoneChanges(CloudDatabase& db, const ZoneFetchRequest& request) {
  auto probe = std::make_shared<CallbackProbe>();
  auto out = std::make_shared<ZoneFetchOutcome>();
  CloudFetchRecordZoneChangesOperation op;
  op.recordZoneIDs = request.zones;
  op.optionsByRecordZoneID = request.options;
  op.fetchAllChanges = request.fetchAllChanges;
  op.recordVersionIsHeld = request.isHeld;
  op.perRecordChanged = [probe, out, onRecord = request.onRecord](const CloudRecord& r) {
    probe->callback();
    // Positional initialisers follow ZoneEvent's field order; a field added in the middle shifts
    // the values here and in the callbacks below.
    out->events.append({ZoneEvent::changed, r.recordID().zoneID, r.recordID().recordName, r.recordType(), r, {}, false, {}});
    // Runs on the callback's thread while the fetch is still going, after the event has been
    // stored.
    if (onRecord) onRecord(r);
  };
  op.recordWithIDWasDeleted = [probe, out](const CloudRecordID& id, const QString& type) {
    probe->callback();
    out->events.append({ZoneEvent::deleted, id.zoneID, id.recordName, type, {}, {}, false, {}});
  };
  // The record carries the change tag it was handed over with.
  op.perRecordUnreadable = [probe, out](const CloudRecordID& id, const QString& type, const QString& tag,
                                        const CloudError& e) {
    probe->callback();
    CloudRecord version(type, id);
    version.setSystemFields(tag, std::nullopt, std::nullopt);
    out->events.append({ZoneEvent::unreadable, id.zoneID, id.recordName, type, version, {}, false, e});
  };
  op.recordZoneChangeTokensUpdated = [probe, out](const CloudZoneID& z, const std::optional<CloudServerChangeToken>& t) {
    probe->callback();
    out->events.append({ZoneEvent::tokenUpdated, z, {}, {}, {}, t, false, {}});
  };
  op.recordZoneFetchCompleted = [probe, out](const CloudZoneID& z, const std::optional<CloudServerChangeToken>& t,
                                             bool more, const std::optional<CloudError>& e) {
    probe->callback();
    out->events.append({ZoneEvent::zoneCompleted, z, {}, {}, {}, t, more, e});
  };
  op.fetchRecordZoneChangesCompleted = [probe, out](const std::optional<CloudError>& e) {
    out->error = e;
    probe->completion();
  };
  db.add(std::move(op));
  out->finished = probe->wait();
  out->wellBehaved = probe->offCallerThread && probe->completionLast;
  return *out;
}

// Fetches one zone; without a token the fetch starts from the beginning of the zone's changes.
inline ZoneFetchOutcome fetchZoneChanges(CloudDatabase& db, const CloudZoneID& zone,
                                         std::optional<CloudServerChangeToken> since = std::nullopt,
                                         int resultsLimit = 0) {
  ZoneFetchRequest request;
  request.zones = {zone};
  request.options[zone] = CloudZoneFetchOptions{since, resultsLimit};
  return fetchZoneChanges(db, request);
}

struct DatabaseFetchOutcome {
  bool finished = false;
  QStringList changedZones;
  QStringList deletedZones;
  QList<CloudServerChangeToken> tokenUpdates;
  QString shape;  // one letter per event: 'z' a zone (changed or deleted), 't' a token update
  std::optional<CloudServerChangeToken> token;
  bool moreComing = false;
  std::optional<CloudError> error;
};

// Just the completion goes through the probe here, so this outcome has no wellBehaved to report.
inline DatabaseFetchOutcome fetchDatabaseChanges(CloudDatabase& db, std::optional<CloudServerChangeToken> since,
                                                 int resultsLimit = 0, bool fetchAllChanges = true) {
  auto probe = std::make_shared<CallbackProbe>();
  auto out = std::make_shared<DatabaseFetchOutcome>();
  CloudFetchDatabaseChangesOperation op;
  op.previousServerChangeToken = since;
  op.resultsLimit = resultsLimit;
  op.fetchAllChanges = fetchAllChanges;
  op.recordZoneWithIDChanged = [out](const CloudZoneID& z) {
    out->changedZones.append(z.zoneName);
    out->shape += QLatin1Char('z');
  };
  op.recordZoneWithIDWasDeleted = [out](const CloudZoneID& z) {
    out->deletedZones.append(z.zoneName);
    out->shape += QLatin1Char('z');
  };
  op.changeTokenUpdated = [out](const CloudServerChangeToken& t) {
    out->tokenUpdates.append(t);
    out->shape += QLatin1Char('t');
  };
  op.fetchDatabaseChangesCompleted = [probe, out](const std::optional<CloudServerChangeToken>& t, bool more,
                                                  const std::optional<CloudError>& e) {
    out->token = t;
    out->moreComing = more;
    out->error = e;
    probe->completion();
  };
  db.add(std::move(op));
  out->finished = probe->wait();
  return *out;
}

// Runs an operation whose completion hands over one error; returns it (or a timeout error).
template <class Op, class Setter>
std::optional<CloudError> runForError(CloudDatabase& db, Op op, Setter setCompletion) {
  // std::promise cannot be copied, so the callback holds it through a shared pointer, which also
  // keeps it alive if the completion comes after the timeout.
  auto promise = std::make_shared<std::promise<std::optional<CloudError>>>();
  auto future = promise->get_future();
  // The completion has to be in place before add, which takes the operation over.
  setCompletion(op, [promise](const std::optional<CloudError>& e) { promise->set_value(e); });
  db.add(std::move(op));
  // Because a timeout is returned as an error, a test that expects a failure has to compare the
  // code and not just ask whether there was an error.
  if (future.wait_for(kCloudTimeout) != std::future_status::ready)
    return CloudError(CloudErrorCode::internalError, QStringLiteral("timed out"));
  return future.get();
}

inline std::optional<CloudError> modifyZones(CloudDatabase& db, QStringList save, QStringList remove = {}) {
  CloudModifyRecordZonesOperation op;
  for (const auto& z : save) op.recordZonesToSave.append(CloudRecordZone{CloudZoneID(z)});
  for (const auto& z : remove) op.recordZoneIDsToDelete.append(CloudZoneID(z));
  // Adapts a three-argument completion to the one-error form; the first two arguments are dropped.
  return runForError(db, std::move(op), [](auto& o, auto done) {
    o.modifyRecordZonesCompleted = [done](const auto&, const auto&, const std::optional<CloudError>& e) { done(e); };
  });
}

inline std::optional<CloudError> saveSubscription(CloudDatabase& db, const QString& id) {
  CloudModifySubscriptionsOperation op;
  CloudSubscription s{id, {}};
  s.notificationInfo.shouldSendContentAvailable = true;
  op.subscriptionsToSave = {s};
  return runForError(db, std::move(op), [](auto& o, auto done) {
    o.modifySubscriptionsCompleted = [done](const auto&, const auto&, const std::optional<CloudError>& e) { done(e); };
  });
}

// The record has no change tag, so under the default save policy it counts as an insert and
// conflicts with an existing record of that name.
inline CloudRecord makeNote(const QString& name, const CloudZoneID& zone, const QString& text) {
  CloudRecord r(QStringLiteral("note"), CloudRecordID(name, zone));
  r.setValue(QStringLiteral("version"), qint64(1));
  r.setValue(QStringLiteral("searchable"), text);
  return r;
}

// Waits until the predicate holds (true) or the timeout passed (false).
template <class Predicate>
bool eventually(Predicate p, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // The predicate is tried before the clock is looked at, so it runs at least once, and once more
  // after the last sleep.
  while (!p()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace brimwald::test
