/*
 * Ends operations early with one error, checks a modification against the limits, runs tasks on
 * detached threads and manages the folders for downloaded files. A task count shared between
 * TaskRunner and its threads lets waitForAll block until they are done. Download folders are
 * coordinated across processes by flock: path makes and locks one, the destructor removes it while
 * still locked, and removeLeftoverDownloads deletes those whose lock it can take.
 */
#include "clouddb/CloudOperationSupport.h"

#include "clouddb/CloudCoding.h"
#include "clouddb/CloudRecordCoding.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimwald::clouddb {

namespace {
// Identifies the runner whose task this thread is executing, null outside a task. It is compared
// by address and not dereferenced.
thread_local const void* tCurrentRunner = nullptr;

constexpr const char* kDownloadFolderPrefix = "fetch-";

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
    // A zone requested twice is reported once: A, B, A gives callbacks for A and B.
    QList<CloudZoneID> seen;
    for (const auto& zone : op.recordZoneIDs) {
      if (seen.contains(zone)) continue;
      seen.append(zone);
      std::optional<CloudServerChangeToken> token;
      // A zone without an entry in the options gets default ones, hence no token.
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
  // An estimate from UTF-8 lengths plus flat amounts; an asset adds 8 whatever its file size. Type
  // "Note", name "a1" and zone "Main" give 4 + 2 + 4 + 16 = 26, and a field "title" holding "Hi"
  // adds 5 + 1 + 2, making 34.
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
  // Shared by both loops, so an identifier is refused when it is saved twice, deleted twice, or
  // both saved and deleted.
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
  // Moved last, since the message above still needs items.size().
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
    // Counted before the thread exists, so a waitForAll right after start already waits for this
    // task.
    ++state_->running;
  }
  // The thread holds its own reference to the state, so the runner may be destroyed while tasks
  // run. A task must not let an exception out, as that would end the process.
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
  // A task that waits is itself counted in running, so it waits for 1 instead of 0; otherwise it
  // would wait for itself forever.
  const int self = tCurrentRunner == state_.get() ? 1 : 0;
  std::unique_lock lock(state_->mutex);
  state_->done.wait(lock, [&] { return state_->running <= self; });
}

OperationDownloadFolder::~OperationDownloadFolder() {
  // Removed before the lock is closed, so that no sweep takes the folder while it is being
  // emptied.
  if (!dir_.isEmpty()) QDir(dir_).removeRecursively();
  if (lock_ >= 0) ::close(lock_);
}

// A new private folder, locked. Another container's sweep may take a folder between its making
// and its locking: one that is gone by then is given up for another name.
const QString& OperationDownloadFolder::path() {
  if (!dir_.isEmpty() || !makePrivateFolder(root_)) return dir_;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const QString dir = root_ + QLatin1Char('/') + QLatin1String(kDownloadFolderPrefix) + randomHex(8);
    const QByteArray path = QFile::encodeName(dir);
    if (::mkdir(path.constData(), 0700) != 0) continue;
    // O_CLOEXEC keeps a program started by exec from inheriting the descriptor, which would hold
    // the lock past this object's life. O_NOFOLLOW refuses a symbolic link at the name.
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      ::rmdir(path.constData());
      continue;
    }
    struct stat st {};
    // A link count of 0 means that the folder was deleted after mkdir: the lock then guards a
    // folder no longer reachable by its name.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) {
      dir_ = dir;
      lock_ = fd;
      break;
    }
    ::close(fd);
  }
  return dir_;
}

void OperationDownloadFolder::clearFiles() {
  if (dir_.isEmpty()) return;
  QDir dir(dir_);
  // entryList leaves out hidden and special files unless asked. The folder and its lock stay, so
  // path keeps returning the same name.
  for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) dir.remove(name);
}

void removeLeftoverDownloads(const QString& downloadsFolder) {
  // Only folders named as an operation names its own: the folder may hold other things.
  const QFileInfoList entries = QDir(downloadsFolder).entryInfoList({QLatin1String(kDownloadFolderPrefix) + QLatin1Char('*')},
                                                                   QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
  for (const QFileInfo& entry : entries) {
    // The lock is tried through a descriptor of its own, and flock conflicts even between two
    // separate opens in one process, so folders in use by this process are spared too.
    const int fd = ::open(QFile::encodeName(entry.filePath()).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Locked: an operation of a running installation is using it.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) QDir(entry.filePath()).removeRecursively();
    ::close(fd);
  }
}

}  // namespace brimwald::clouddb
