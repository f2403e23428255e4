#pragma once
// How the store asks the sync engine to run. The store sits below the sync engine, so it
// reaches it through one process-wide requester that the engine installs when it starts;
// until then a request does nothing.

#include <functional>

namespace brimwald {

// Why a sync is asked for.
enum class CloudSyncPurpose { initial = 0, userInitiated = 1, userReset = 2, remoteNotification = 3 };

using CloudSyncRequester = std::function<void(CloudSyncPurpose)>;

// Installs the requester (an empty function removes it). Thread-safe.
void setCloudSyncRequester(CloudSyncRequester requester);
// Hands the purpose to the installed requester, on the caller's thread; it must return at
// once. Does nothing when none is installed. Thread-safe.
void requestCloudSync(CloudSyncPurpose purpose);

}  // namespace brimwald
