#include "clouddb/CloudOperationSupport.h"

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

CloudError partialFailure(std::vector<CloudItemError> items, const QString& what) {
  CloudError e(CloudErrorCode::partialFailure,
               QStringLiteral("%1 failed for %2 item(s).").arg(what).arg(items.size()));
  e.partialErrors = std::move(items);
  return e;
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
