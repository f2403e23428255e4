#pragma once
// Internal to the store: sealing many blob files on several threads.
//
// Each container costs two slow key derivations, so a save of many notes spends nearly all
// its time sealing. Inside a save request the writers hand their files to a SealBatch: the
// file's pending name is taken in the journal at once (so the order of what the commit puts
// in place is unchanged), and the sealing and writing of the pending file runs on one of a few
// threads while the request goes on with its rows. Before the request commits, every file is
// done; a file that failed fails the request at the transaction that wrote it.
//
// The threads only seal bytes they were given and write files nobody else uses yet: they never
// touch the store's connection or anything of the thread that saves.

#include <QHash>
#include <QString>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace brimwald::blobs {

// How many threads may seal at once: the hardware threads of the machine (at least one).
int sealingThreadLimit();

// Files larger than this (and every file streamed from the user's file) count as big: at
// most kBigSealsAtOnce of them are sealed at the same time, so that memory stays bounded.
inline constexpr qint64 kBigSealBytes = qint64(8) << 20;
inline constexpr int kBigSealsAtOnce = 2;

class SealBatch {
 public:
  // threadLimit: how many threads may seal at once, the saving thread included.
  explicit SealBatch(int threadLimit = sealingThreadLimit());
  // Waits for every file (see drain).
  ~SealBatch();
  SealBatch(const SealBatch&) = delete;
  SealBatch& operator=(const SealBatch&) = delete;

  // The transaction that the next files belong to.
  void setOwner(int owner) { owner_ = owner; }

  // Queues the making of one pending file; run returns whether it was made (and leaves
  // nothing when it was not). Threads are started only while at least two files wait, so a
  // request of one file seals on the saving thread. When many files wait already, or more big
  // ones than may be sealed at once, the saving thread seals too before it returns (so that
  // memory and progress keep pace).
  void add(const QString& pendingPath, bool big, std::function<bool()> run);

  // Makes sure the pending file is done, sealing it here when no thread has started it; false
  // when its sealing failed or the path is not one of the batch's files.
  bool settle(const QString& pendingPath);

  // Seals what waits here as well and waits until every file is done. Answers the smallest
  // owner of a file that failed (absent when none did). The batch can take more files after.
  std::optional<int> drain();

  // The smallest owner of a file known to have failed so far.
  std::optional<int> failedOwner() const;

  // For tests: the most threads that sealed at the same time so far, the saving thread included.
  int mostThreadsAtOnce() const;

 private:
  struct Job {
    QString pendingPath;
    int owner = 0;
    bool big = false;
    std::function<bool()> run;
    enum class State { waiting, running, done } state = State::waiting;
    bool ok = false;
  };

  // Takes the next job a thread may start (under the lock); null when none may start now.
  std::shared_ptr<Job> takeLocked();
  void runJob(const std::shared_ptr<Job>& job, std::unique_lock<std::mutex>& lock);
  void workerLoop();
  void startWorkerIfUsefulLocked();

  const int threadLimit_;
  int owner_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Job>> waiting_;
  QHash<QString, std::shared_ptr<Job>> byPendingPath_;
  size_t added_ = 0;
  std::vector<std::thread> workers_;
  int idleWorkers_ = 0;
  int runningBig_ = 0;
  int bigOutstanding_ = 0;  // big files waiting or being sealed
  int running_ = 0;
  int mostRunning_ = 0;
  bool stopping_ = false;
  std::optional<int> failedOwner_;
};

// Runs task(0) .. task(count - 1) on at most threadLimit threads (this one included, never
// more threads than tasks). Tasks for which isBig answers true run at most kBigSealsAtOnce at
// a time. Returns when all are done.
void runOnThreads(size_t count, const std::function<void(size_t)>& task,
                  const std::function<bool(size_t)>& isBig = {}, int threadLimit = sealingThreadLimit());

// Whether the sealing of the pending file for the blob file at this path is made to fail (the
// blob-sealing seam, foundation/Seams.h): the pending file is then not made.
bool sealFaultFor(const QString& finalPath);

}  // namespace brimwald::blobs
