/*
 * Keeps one process-wide callback behind a mutex; installing swaps a shared pointer, and a request
 * copies that pointer before calling.
 */
#include "store/CloudSyncRequest.h"

#include <memory>
#include <mutex>
#include <utility>

namespace brimwald {

namespace {
std::mutex& requesterMutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<const CloudSyncRequester>& requesterSlot() {
  static std::shared_ptr<const CloudSyncRequester> slot;
  return slot;
}
}  // namespace

void setCloudSyncRequester(CloudSyncRequester requester) {
  // An empty function becomes a null pointer, so the null check in requestCloudSync covers removal
  // too.
  auto next = requester ? std::make_shared<const CloudSyncRequester>(std::move(requester)) : nullptr;
  std::lock_guard lock(requesterMutex());
  requesterSlot() = std::move(next);
}

void requestCloudSync(CloudSyncPurpose purpose) {
  std::shared_ptr<const CloudSyncRequester> requester;
  {
    std::lock_guard lock(requesterMutex());
    // This copy keeps the callable alive if it is replaced during the call.
    requester = requesterSlot();
  }
  // Called outside the lock, so that the requester may itself install another one.
  if (requester) (*requester)(purpose);
}

}  // namespace brimwald
