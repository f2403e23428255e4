#include "clouddb/CloudOperationSupport.h"

#include <QSet>
#include <thread>

namespace brimwald::clouddb {

namespace {
thread_local const void* tCurrentRunner = nullptr;

bool invalidatesToken(CloudErrorCode code) {
  return code == CloudErrorCode::changeTokenExpired || code == CloudErrorCode::zoneNotFound ||
         code == CloudErrorCode::userDeletedZone;
}
}  // namespace

void failOperation(const CloudFetchDatabaseChangesOperation& op, const CloudError& error) {
  if (op.fetchDatabaseChangesCompleted) op.fetchDatabaseChangesCompleted(std::nullopt, false, error);
}

void failOperation(const CloudFetchRecordZoneChangesOperation& op, const CloudError& error) {
  if (op.recordZoneFetchCompleted) {
    QList<CloudZoneID> seen;
    for (const auto& zone : op.recordZoneIDs) {
      if (seen.contains(zone)) continue;
      seen.append(zone);
      std::optional<CloudServerChangeToken> token;
      if (!invalidatesToken(error.code)) token = op.optionsByRecordZoneID.value(zone).previousServerChangeToken;
      op.recordZoneFetchCompleted(zone, token, false, error);
    }
  }
  if (op.fetchRecordZoneChangesCompleted) op.fetchRecordZoneChangesCompleted(error);
}

void failOperation(const CloudFetchRecordZonesOperation& op, const CloudError& error) {
  if (op.fetchRecordZonesCompleted) op.fetchRecordZonesCompleted({}, error);
}

void failOperation(const CloudModifyRecordZonesOperation& op, const CloudError& error) {
  if (op.modifyRecordZonesCompleted) op.modifyRecordZonesCompleted({}, {}, error);
}

void failOperation(const CloudFetchRecordsOperation& op, const CloudError& error) {
  if (op.fetchRecordsCompleted) op.fetchRecordsCompleted({}, error);
}

void failOperation(const CloudModifyRecordsOperation& op, const CloudError& error) {
  if (op.modifyRecordsCompleted) op.modifyRecordsCompleted({}, {}, error);
}

void failOperation(const CloudFetchSubscriptionsOperation& op, const CloudError& error) {
  if (op.fetchSubscriptionsCompleted) op.fetchSubscriptionsCompleted({}, error);
}

void failOperation(const CloudModifySubscriptionsOperation& op, const CloudError& error) {
  if (op.modifySubscriptionsCompleted) op.modifySubscriptionsCompleted({}, {}, error);
}

namespace {
// The size a record takes in a request, assets aside.
qint64 requestBytes(const CloudRecord& r) {
  qint64 n = r.recordType().toUtf8().size() + r.recordID().recordName.toUtf8().size() +
             r.recordID().zoneID.zoneName.toUtf8().size() + 16;
  for (const auto& [key, value] : r.fields()) {
    n += key.toUtf8().size() + 1;
    if (const auto* s = std::get_if<QString>(&value)) n += s->toUtf8().size();
    else if (const auto* b = std::get_if<QByteArray>(&value)) n += b->size();
    else n += 8;
  }
  return n;
}
}  // namespace

std::optional<CloudError> checkModifyRequest(const CloudModifyRecordsOperation& op, const CloudLimits& limits) {
  if (op.recordsToSave.size() + op.recordIDsToDelete.size() > limits.maxItemsPerRequest)
    return CloudError(CloudErrorCode::limitExceeded,
                      QStringLiteral("A request may carry at most %1 items.").arg(limits.maxItemsPerRequest));
  QSet<CloudRecordID> ids;
  qint64 bytes = 0;
  for (const CloudRecord& r : op.recordsToSave) {
    if (r.recordID().recordName.isEmpty() || r.recordType().isEmpty() || ids.contains(r.recordID()))
      return CloudError(CloudErrorCode::invalidArguments,
                        QStringLiteral("Every record needs a type and a name of its own (\"%1\").").arg(r.recordID().recordName));
    if (r.uploadMarker() && r.uploadMarker()->size() > kCloudUploadMarkerMaxLength)
      return CloudError(CloudErrorCode::invalidArguments,
                        QStringLiteral("The upload marker of \"%1\" is too long.").arg(r.recordID().recordName));
    ids.insert(r.recordID());
    bytes += requestBytes(r);
  }
  for (const CloudRecordID& id : op.recordIDsToDelete) {
    if (id.recordName.isEmpty() || ids.contains(id))
      return CloudError(CloudErrorCode::invalidArguments,
                        QStringLiteral("Every record to delete needs a name of its own (\"%1\").").arg(id.recordName));
    ids.insert(id);
    bytes += id.recordName.toUtf8().size() + id.zoneID.zoneName.toUtf8().size();
  }
  if (bytes > limits.maxRequestBytes)
    return CloudError(CloudErrorCode::limitExceeded, QStringLiteral("The request is too large (%1 bytes).").arg(bytes));
  return std::nullopt;
}

CloudError partialFailure(std::vector<CloudItemError> items, const QString& what) {
  CloudError e(CloudErrorCode::partialFailure,
               QStringLiteral("%1 failed for %2 item(s).").arg(what).arg(items.size()));
  e.partialErrors = std::move(items);
  return e;
}

std::optional<CloudError> partialFailureIfAny(std::vector<CloudItemError> items, const QString& what) {
  if (items.empty()) return std::nullopt;
  return partialFailure(std::move(items), what);
}

TaskRunner::TaskRunner() : state_(std::make_shared<State>()) {}

void TaskRunner::start(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->running;
  }
  std::thread([state = state_, task = std::move(task)]() mutable {
    tCurrentRunner = state.get();
    task();
    task = nullptr;  // what the task held goes before the task counts as done
    tCurrentRunner = nullptr;
    std::lock_guard lock(state->mutex);
    --state->running;
    state->done.notify_all();
  }).detach();
}

void TaskRunner::waitForAll() {
  const int self = tCurrentRunner == state_.get() ? 1 : 0;
  std::unique_lock lock(state_->mutex);
  state_->done.wait(lock, [&] { return state_->running <= self; });
}

}  // namespace brimwald::clouddb
