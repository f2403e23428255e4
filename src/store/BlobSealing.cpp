// Sealing many blob files on several threads (see BlobSealing.h).
#include "store/BlobSealing.h"

#include "crypto/EncryptedContainer.h"
#include "foundation/Seams.h"

#include <algorithm>
#include <atomic>
#include <semaphore>
#include <system_error>

namespace brimwald::blobs {

namespace {

}  // namespace

int sealingThreadLimit() { return std::max(1, int(std::thread::hardware_concurrency())); }

bool sealFaultFor(const QString& finalPath) {
  return seams::fails(seams::Point::blobSealing, finalPath.toUtf8().toStdString());
}

// ---- SealBatch

SealBatch::SealBatch(int threadLimit) : threadLimit_(std::max(1, threadLimit)) {}

SealBatch::~SealBatch() {
  drain();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

std::shared_ptr<SealBatch::Job> SealBatch::takeLocked() {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    const std::shared_ptr<Job> job = *it;
    // After a failure the request fails at the earliest failing transaction: the files of later
    // transactions would be thrown away, so they are not sealed at all.
    if (failedOwner_ && job->owner > *failedOwner_) {
      job->state = Job::State::done;
      job->ok = false;
      job->run = nullptr;
      if (job->big) --bigOutstanding_;
      it = waiting_.erase(it);
      changed_.notify_all();
      continue;
    }
    if (job->big && runningBig_ >= kBigSealsAtOnce) {
      ++it;
      continue;
    }
    waiting_.erase(it);
    return job;
  }
  return nullptr;
}

void SealBatch::runJob(const std::shared_ptr<Job>& job, std::unique_lock<std::mutex>& lock) {
  job->state = Job::State::running;
  ++running_;
  mostRunning_ = std::max(mostRunning_, running_);
  if (job->big) ++runningBig_;
  // Files sealed one after another: each derives its keys on the thread that seals it, which
  // costs the least processor time. A lone file may use a second thread for its keys instead.
  const bool inBulk = added_ > 1;
  lock.unlock();
  bool ok = false;
  try {
    std::optional<EncryptedContainer::DerivingInBulk> bulk;
    if (inBulk) bulk.emplace();
    ok = job->run();
  } catch (...) {
    ok = false;
  }
  job->run = nullptr;  // the bytes it held go now
  lock.lock();
  --running_;
  if (job->big) {
    --runningBig_;
    --bigOutstanding_;
  }
  job->state = Job::State::done;
  job->ok = ok;
  if (!ok && (!failedOwner_ || job->owner < *failedOwner_)) failedOwner_ = job->owner;
  changed_.notify_all();
}

void SealBatch::workerLoop() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (auto job = takeLocked()) {
      runJob(job, lock);
      continue;
    }
    if (stopping_) return;
    ++idleWorkers_;
    changed_.wait(lock);
    --idleWorkers_;
  }
}

void SealBatch::startWorkerIfUsefulLocked() {
  // A thread only for a file that no thread would take otherwise, and one file always left
  // for the saving thread: never more threads than files.
  const int unclaimed = int(waiting_.size()) - idleWorkers_;
  if (unclaimed < 2 || int(workers_.size()) + 1 >= threadLimit_ || workers_.size() + 1 >= added_) return;
  try {
    workers_.emplace_back([this] { workerLoop(); });
  } catch (const std::system_error&) {
    // No more threads to be had: the ones there (and the saving thread) seal everything.
  }
}

void SealBatch::add(const QString& pendingPath, bool big, std::function<bool()> run) {
  auto job = std::make_shared<Job>();
  job->pendingPath = pendingPath;
  job->owner = owner_;
  job->big = big;
  job->run = std::move(run);
  std::unique_lock lock(mutex_);
  byPendingPath_.insert(pendingPath, job);
  ++added_;
  waiting_.push_back(job);
  if (big) ++bigOutstanding_;
  startWorkerIfUsefulLocked();
  changed_.notify_one();
  // Too much waiting (or more big files than may be sealed at once, whose bytes a caller may
  // have read for this file alone): the saving thread seals too before it goes on.
  const size_t bound = size_t(2 * threadLimit_);
  while (waiting_.size() > bound || bigOutstanding_ > kBigSealsAtOnce) {
    if (auto next = takeLocked()) {
      runJob(next, lock);
    } else {
      changed_.wait(lock);
    }
  }
}

bool SealBatch::settle(const QString& pendingPath) {
  std::unique_lock lock(mutex_);
  const std::shared_ptr<Job> job = byPendingPath_.value(pendingPath);
  if (!job) return false;
  if (job->state == Job::State::waiting) {
    const auto at = std::find(waiting_.begin(), waiting_.end(), job);
    if (at != waiting_.end()) {
      waiting_.erase(at);
      runJob(job, lock);
    }
  }
  changed_.wait(lock, [&] { return job->state == Job::State::done; });
  return job->ok;
}

std::optional<int> SealBatch::drain() {
  std::unique_lock lock(mutex_);
  while (true) {
    if (auto job = takeLocked()) {
      runJob(job, lock);
      continue;
    }
    if (waiting_.empty() && running_ == 0) break;
    changed_.wait(lock);
  }
  return failedOwner_;
}

std::optional<int> SealBatch::failedOwner() const {
  std::lock_guard lock(mutex_);
  return failedOwner_;
}

int SealBatch::mostThreadsAtOnce() const {
  std::lock_guard lock(mutex_);
  return mostRunning_;
}

// ---- runOnThreads

void runOnThreads(size_t count, const std::function<void(size_t)>& task, const std::function<bool(size_t)>& isBig,
                  int threadLimit) {
  if (count == 0) return;
  std::atomic<size_t> next{0};
  std::counting_semaphore<kBigSealsAtOnce> bigSlots(kBigSealsAtOnce);
  const auto loop = [&] {
    for (size_t index = next++; index < count; index = next++) {
      const bool big = isBig && isBig(index);
      if (big) bigSlots.acquire();
      task(index);
      if (big) bigSlots.release();
    }
  };
  const size_t threads = std::min(count, size_t(std::max(1, threadLimit)));
  std::vector<std::thread> workers;
  for (size_t i = 1; i < threads; ++i) {
    try {
      workers.emplace_back(loop);
    } catch (const std::system_error&) {
      break;  // the threads there do all the tasks
    }
  }
  loop();
  for (std::thread& worker : workers) worker.join();
}

}  // namespace brimwald::blobs
