#pragma once
// Helpers shared by the backends: ending an operation with one error (every callback an
// operation promises still runs, its completion last), and running tasks on threads of the
// layer's own.

#include "clouddb/CloudContainer.h"

#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace brimwald::clouddb {

// Ends the operation with the error. A zone-changes fetch reports the error for every
// requested zone first (with the zone's previous token, none for an invalid token or a
// missing zone), then the call's completion.
void failOperation(const CloudFetchDatabaseChangesOperation& op, const CloudError& error);
void failOperation(const CloudFetchRecordZoneChangesOperation& op, const CloudError& error);
void failOperation(const CloudFetchRecordZonesOperation& op, const CloudError& error);
void failOperation(const CloudModifyRecordZonesOperation& op, const CloudError& error);
void failOperation(const CloudFetchRecordsOperation& op, const CloudError& error);
void failOperation(const CloudModifyRecordsOperation& op, const CloudError& error);
void failOperation(const CloudFetchSubscriptionsOperation& op, const CloudError& error);
void failOperation(const CloudModifySubscriptionsOperation& op, const CloudError& error);

// What a modification asks of the request limits: too many items or bytes give
// limitExceeded, a record without type or name or an identifier named twice
// invalidArguments.
std::optional<CloudError> checkModifyRequest(const CloudModifyRecordsOperation& op, const CloudLimits& limits);

// A partialFailure carrying the given item errors.
CloudError partialFailure(std::vector<CloudItemError> items, const QString& what);
// The same, or nothing when no item failed.
std::optional<CloudError> partialFailureIfAny(std::vector<CloudItemError> items, const QString& what);

// The folder of one operation's downloaded asset files: "fetch-<random>" under a downloads
// folder, private to the user, locked for as long as this object holds it (so that
// removeLeftoverDownloads, which containers run as they start, leaves it alone) and removed
// with it.
class OperationDownloadFolder {
 public:
  explicit OperationDownloadFolder(QString root) : root_(std::move(root)) {}
  ~OperationDownloadFolder();
  OperationDownloadFolder(const OperationDownloadFolder&) = delete;
  OperationDownloadFolder& operator=(const OperationDownloadFolder&) = delete;

  // The folder, made on first use; empty when it cannot be made.
  const QString& path();
  // Deletes the files in it (their records were handed over).
  void clearFiles();

 private:
  QString root_;
  QString dir_;
  int lock_ = -1;
};

// Removes what operations of killed processes left in a downloads folder: the operations'
// folders that no running operation, of any process, holds locked. Nothing else there.
void removeLeftoverDownloads(const QString& downloadsFolder);

// Runs every task on a thread of its own. waitForAll blocks until every task has finished,
// except the calling one when it is called from inside a task.
class TaskRunner {
 public:
  TaskRunner();
  void start(std::function<void()> task);
  void waitForAll();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace brimwald::clouddb
