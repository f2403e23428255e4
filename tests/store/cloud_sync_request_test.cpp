/*
 * Checks that a sync request is handed straight to whichever requester is installed, on the
 * calling thread, and that it has no effect when none is.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "store/CloudSyncRequest.h"

using namespace brimwald;

namespace {

TEST(CloudSyncRequest, GoesToTheInstalledRequesterOnTheCallersThread) {
  requestCloudSync(CloudSyncPurpose::userInitiated);  // nothing installed: nothing happens

  std::vector<CloudSyncPurpose> received;
  std::thread::id thread;
  setCloudSyncRequester([&](CloudSyncPurpose purpose) {
    received.push_back(purpose);
    thread = std::this_thread::get_id();
  });
  requestCloudSync(CloudSyncPurpose::userInitiated);
  requestCloudSync(CloudSyncPurpose::remoteNotification);
  // Uninstalling has to stop delivery, so the initial request that follows must not become a third
  // entry.
  setCloudSyncRequester(nullptr);
  requestCloudSync(CloudSyncPurpose::initial);

  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], CloudSyncPurpose::userInitiated);
  EXPECT_EQ(received[1], CloudSyncPurpose::remoteNotification);
  EXPECT_EQ(thread, std::this_thread::get_id());
  EXPECT_EQ(static_cast<int>(CloudSyncPurpose::userReset), 2);
}

}  // namespace
