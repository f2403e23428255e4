#pragma once
// Direct access to the tests' shared cloud backend, as another client of the account would
// have it: blocking calls that read and change zones, records and subscriptions.

#include <gtest/gtest.h>

#include <QFile>
#include <QMap>
#include <future>
#include <memory>
#include <optional>

#include "clouddb/CloudContainer.h"

namespace brimwald::test {

// A promise that a callback fulfils; get() waits (at most 20 s) for it.
template <class Result>
struct Waiter {
  std::shared_ptr<std::promise<Result>> promise = std::make_shared<std::promise<Result>>();
  Result get() {
    auto future = promise->get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return future.get();
  }
};

// Writes a file (as the cloud layer would have downloaded an asset) and answers its path.
inline QString writeAssetFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
  return path;
}

// Saves and deletes zones, then saves and deletes records (each only when given); the first
// error, or none.
inline std::optional<CloudError> modifyServer(CloudDatabase& db, QList<CloudRecordZone> zonesToSave,
                                              QList<CloudZoneID> zonesToDelete, QList<CloudRecord> records = {},
                                              QList<CloudRecordID> recordsToDelete = {}) {
  if (!zonesToSave.isEmpty() || !zonesToDelete.isEmpty()) {
    Waiter<std::optional<CloudError>> zones;
    CloudModifyRecordZonesOperation zoneOp;
    zoneOp.recordZonesToSave = std::move(zonesToSave);
    zoneOp.recordZoneIDsToDelete = std::move(zonesToDelete);
    zoneOp.modifyRecordZonesCompleted = [p = zones.promise](const auto&, const auto&,
                                                            const std::optional<CloudError>& e) { p->set_value(e); };
    db.add(std::move(zoneOp));
    if (auto e = zones.get()) return e;
  }
  if (records.isEmpty() && recordsToDelete.isEmpty()) return std::nullopt;
  Waiter<std::optional<CloudError>> saved;
  CloudModifyRecordsOperation recordOp;
  recordOp.recordsToSave = std::move(records);
  recordOp.recordIDsToDelete = std::move(recordsToDelete);
  recordOp.savePolicy = CloudSavePolicy::allKeys;
  recordOp.modifyRecordsCompleted = [p = saved.promise](const auto&, const auto&, const std::optional<CloudError>& e) {
    p->set_value(e);
  };
  db.add(std::move(recordOp));
  return saved.get();
}

// Saves records (whatever the server holds), then deletes records.
inline std::optional<CloudError> saveOnServer(CloudDatabase& db, QList<CloudRecord> records,
                                              QList<CloudRecordID> recordsToDelete = {}) {
  return modifyServer(db, {}, {}, std::move(records), std::move(recordsToDelete));
}

// The records of the given names that the server holds.
inline QMap<CloudRecordID, CloudRecord> fetchFromServer(CloudDatabase& db, QList<CloudRecordID> ids) {
  Waiter<QMap<CloudRecordID, CloudRecord>> w;
  CloudFetchRecordsOperation op;
  op.recordIDs = std::move(ids);
  op.fetchRecordsCompleted = [p = w.promise](const QMap<CloudRecordID, CloudRecord>& records,
                                             const std::optional<CloudError>&) { p->set_value(records); };
  db.add(std::move(op));
  return w.get();
}

}  // namespace brimwald::test
