#pragma once
// A container that wraps another one and, when told to, makes it misbehave the way the
// real service can: failed calls, failed items, lost responses, cut zone fetches, expired
// tokens, lower limits, another account status or user, account changes and loss of the
// network. Without faults it passes everything through. It records every call.

#include "clouddb/CloudContainer.h"

#include <QList>
#include <memory>
#include <mutex>

namespace brimwald {

enum class CloudCallKind {
  accountStatus,
  fetchUserRecordID,
  fetchDatabaseChanges,
  fetchRecordZoneChanges,
  fetchRecordZones,
  modifyRecordZones,
  fetchRecords,
  modifyRecords,
  fetchSubscriptions,
  modifySubscriptions,
};

// One call as it arrived.
struct CloudCall {
  CloudCallKind kind = CloudCallKind::accountStatus;
  CloudQualityOfService qualityOfService = CloudQualityOfService::userInitiated;
  QStringList recordNames;         // records saved or fetched
  QStringList deletedRecordNames;  // records deleted
  QStringList zoneNames;           // zones fetched, saved or deleted
  QStringList subscriptionIDs;     // subscriptions saved or deleted
  bool atomic = false;
  CloudSavePolicy savePolicy = CloudSavePolicy::ifServerRecordUnchanged;
  bool hadChangeToken = false;     // a previous change token was given (database or any zone)
};

class FaultInjectingCloudContainer final : public CloudContainer, public CloudDatabase {
 public:
  explicit FaultInjectingCloudContainer(std::shared_ptr<CloudContainer> inner);
  ~FaultInjectingCloudContainer() override;

  // The next `times` calls of that kind fail as a whole (nothing reaches the inner container).
  void failCalls(CloudCallKind kind, CloudErrorCode code, std::optional<double> retryAfterSeconds = std::nullopt,
                 int times = 1);
  // The next `times` record modifications that name one of these records fail those items
  // with the code (the other items: batchRequestFailed when atomic, else carried out).
  void failItems(const QStringList& recordNames, CloudErrorCode code, int times = 1);
  // From now on these records read as damaged on the server (until repaired): a zone-changes
  // fetch hands each of them over as unreadable, a fetch by name fails them as items, and a
  // save over one fails as its item (they can still be deleted). The errors are the ones
  // isUnreadableRecordError recognises.
  void damageRecords(const QStringList& recordNames);
  void repairRecords(const QStringList& recordNames);
  // The next `times` modifications of that kind (records, zones or subscriptions) are carried
  // out, then answered with serverResponseLost.
  void loseResponses(CloudCallKind kind, int times = 1);
  // The next zone-changes fetch stops after delivering `records` changes: the zones it did
  // not finish complete with the error and the last token delivered.
  void cutZoneFetchAfter(int records, CloudErrorCode code = CloudErrorCode::networkFailure);
  // The next database or zone-changes fetch (kind fetchDatabaseChanges or
  // fetchRecordZoneChanges) fails with changeTokenExpired.
  void forceChangeTokenExpired(CloudCallKind kind);
  // Limits checked before a record modification is passed on; none: the inner ones only.
  void setLimits(std::optional<CloudLimits> limits);
  // Account status and user as this container reports them; none: the inner ones. A status
  // other than available makes every database call fail with notAuthenticated.
  void setAccountStatus(std::optional<CloudAccountStatus> status);
  void setUserRecordName(std::optional<QString> recordName);
  void fireAccountChanged();
  // While unreachable every call fails with networkUnavailable.
  void setReachable(bool reachable);
  // Delivers a silent push to this container's observers.
  void deliverRemoteNotification(const QString& subscriptionID);
  void clearFaults();

  QList<CloudCall> calls() const;
  QList<CloudCall> calls(CloudCallKind kind) const;
  // The records zone-change fetches handed over with an asset file (fetched() true), in
  // order; cleared with the calls.
  QStringList recordsHandedWithFiles() const;
  void clearCalls();

  CloudDatabase& privateDatabase() override { return *this; }
  void accountStatus(std::function<void(CloudAccountStatus, const std::optional<CloudError>&)> completion) override;
  void fetchUserRecordID(
      std::function<void(const std::optional<CloudRecordID>&, const std::optional<CloudError>&)> completion) override;
  CloudObserverID addAccountChangedObserver(std::function<void()> observer) override;
  CloudObserverID addReachabilityObserver(std::function<void(bool)> observer) override;
  CloudObserverID addRemoteNotificationObserver(std::function<void(const CloudNotification&)> observer) override;
  void removeObserver(CloudObserverID id) override;

  void add(CloudFetchDatabaseChangesOperation op) override;
  void add(CloudFetchRecordZoneChangesOperation op) override;
  void add(CloudFetchRecordZonesOperation op) override;
  void add(CloudModifyRecordZonesOperation op) override;
  void add(CloudFetchRecordsOperation op) override;
  void add(CloudModifyRecordsOperation op) override;
  void add(CloudFetchSubscriptionsOperation op) override;
  void add(CloudModifySubscriptionsOperation op) override;

  struct State;

 private:
  std::shared_ptr<CloudContainer> inner_;
  std::shared_ptr<State> state_;
};

}  // namespace brimwald
