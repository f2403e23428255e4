#pragma once
// The operations a private cloud database runs. Each one is handed to
// CloudDatabase::add and runs asynchronously: every callback runs on a thread of the
// layer's own (never inside add, never on the caller's thread), one operation's callbacks
// never overlap, and the operation's completion callback always comes last.
// Callbacks left empty are skipped.

#include "clouddb/CloudTypes.h"

#include <QMap>
#include <functional>

namespace brimwald {

enum class CloudQualityOfService { utility, userInitiated };

struct CloudOperationBase {
  CloudQualityOfService qualityOfService = CloudQualityOfService::userInitiated;
};

// Which zones changed or were deleted since a database change token.
struct CloudFetchDatabaseChangesOperation : CloudOperationBase {
  std::optional<CloudServerChangeToken> previousServerChangeToken;  // none: from the beginning
  bool fetchAllChanges = true;
  int resultsLimit = 0;  // zones per page; 0: the backend's choice

  std::function<void(const CloudZoneID&)> recordZoneWithIDChanged;
  std::function<void(const CloudZoneID&)> recordZoneWithIDWasDeleted;
  std::function<void(const CloudServerChangeToken&)> changeTokenUpdated;
  std::function<void(const std::optional<CloudServerChangeToken>&, bool moreComing,
                     const std::optional<CloudError>&)>
      fetchDatabaseChangesCompleted;
};

struct CloudZoneFetchOptions {
  std::optional<CloudServerChangeToken> previousServerChangeToken;  // none: from the zone's beginning
  int resultsLimit = 0;  // records per page; 0: the backend's choice
};

// The records changed and deleted in some zones since per-zone change tokens. Per zone:
// each changed record once, in its latest state, in change order; deletions with their
// record type; token updates after the records they cover; then the zone's completion
// with its final token (on error: the last token delivered, so that the client can
// resume from there).
struct CloudFetchRecordZoneChangesOperation : CloudOperationBase {
  QList<CloudZoneID> recordZoneIDs;
  QMap<CloudZoneID, CloudZoneFetchOptions> optionsByRecordZoneID;
  bool fetchAllChanges = true;

  // The record's asset files are deleted once this returns: read them here.
  std::function<void(const CloudRecord&)> perRecordChanged;
  // Asked, where set, before a changed record's files are fetched: true when the caller holds
  // this version of the record already (its identifier, type and change tag), so that the
  // record comes to perRecordChanged without its files (its assets name none, fetched()
  // false) and no bytes come down for it. Asked at most once a record, on the thread of the
  // fetch's other callbacks, at any time before the record's own perRecordChanged (a backend
  // may ask for the records of a page before it hands the first of them over, and a fetch
  // that ends early leaves some records asked about unhanded).
  std::function<bool(const CloudRecordID&, const QString& recordType, const QString& changeTag)> recordVersionIsHeld;
  // A changed record that the service holds but cannot read (its stored data damaged, or
  // sealed with another key), in its place among the changes: its identifier, type and change
  // tag, and the error (isUnreadableRecordError). The fetch goes on past it, and the tokens
  // after it cover it as any other change. Left empty, such a record is passed over.
  std::function<void(const CloudRecordID&, const QString& recordType, const QString& changeTag, const CloudError&)>
      perRecordUnreadable;
  std::function<void(const CloudRecordID&, const QString& recordType)> recordWithIDWasDeleted;
  std::function<void(const CloudZoneID&, const std::optional<CloudServerChangeToken>&)>
      recordZoneChangeTokensUpdated;
  std::function<void(const CloudZoneID&, const std::optional<CloudServerChangeToken>&, bool moreComing,
                     const std::optional<CloudError>&)>
      recordZoneFetchCompleted;
  std::function<void(const std::optional<CloudError>&)> fetchRecordZoneChangesCompleted;
};

// Every zone of the database.
struct CloudFetchRecordZonesOperation : CloudOperationBase {
  std::function<void(const QMap<CloudZoneID, CloudRecordZone>&, const std::optional<CloudError>&)>
      fetchRecordZonesCompleted;
};

struct CloudModifyRecordZonesOperation : CloudOperationBase {
  QList<CloudRecordZone> recordZonesToSave;
  QList<CloudZoneID> recordZoneIDsToDelete;
  std::function<void(const QList<CloudRecordZone>& saved, const QList<CloudZoneID>& deleted,
                     const std::optional<CloudError>&)>
      modifyRecordZonesCompleted;
};

// Records by identifier; a missing one fails as its own item (unknownItem inside a
// partialFailure), and so does one the service cannot read (isUnreadableRecordError).
struct CloudFetchRecordsOperation : CloudOperationBase {
  QList<CloudRecordID> recordIDs;
  std::function<void(const std::optional<CloudRecord>&, const CloudRecordID&, const std::optional<CloudError>&)>
      perRecordCompleted;
  std::function<void(const QMap<CloudRecordID, CloudRecord>&, const std::optional<CloudError>&)>
      fetchRecordsCompleted;
};

enum class CloudSavePolicy {
  ifServerRecordUnchanged = 0,  // the change tag must be the server's current one
  changedKeys = 1,              // the given keys overwrite, whatever the tag
  allKeys = 2,                  // the record replaces the server's, whatever the tag
};

// Saves and deletes records. Atomic: all or nothing (failed items carry their error,
// the others batchRequestFailed, the call partialFailure). A save over a record that the
// service cannot read fails as its own item (isUnreadableRecordError); such a record can
// still be deleted. perRecordProgress runs while
// the records are sent; perRecordCompleted once per record to save after the service
// answered, with the saved record (the record as sent, with the new change tag and dates)
// or the record's error; a call refused as a whole (limits, malformed, no account, no
// network) only calls modifyRecordsCompleted.
struct CloudModifyRecordsOperation : CloudOperationBase {
  QList<CloudRecord> recordsToSave;
  QList<CloudRecordID> recordIDsToDelete;
  CloudSavePolicy savePolicy = CloudSavePolicy::ifServerRecordUnchanged;
  bool atomic = true;

  std::function<void(const CloudRecord&, double progress)> perRecordProgress;
  std::function<void(const CloudRecord&, const std::optional<CloudError>&)> perRecordCompleted;
  std::function<void(const QList<CloudRecord>& saved, const QList<CloudRecordID>& deleted,
                     const std::optional<CloudError>&)>
      modifyRecordsCompleted;
};

struct CloudFetchSubscriptionsOperation : CloudOperationBase {
  std::function<void(const QMap<QString, CloudSubscription>&, const std::optional<CloudError>&)>
      fetchSubscriptionsCompleted;
};

struct CloudModifySubscriptionsOperation : CloudOperationBase {
  QList<CloudSubscription> subscriptionsToSave;
  QStringList subscriptionIDsToDelete;
  std::function<void(const QList<CloudSubscription>& saved, const QStringList& deleted,
                     const std::optional<CloudError>&)>
      modifySubscriptionsCompleted;
};

}  // namespace brimwald
