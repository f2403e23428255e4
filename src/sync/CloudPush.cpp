// The push of the upload queue: the work of the state pushLocalChangesToCloud.
#include "sync/Cloud.h"

namespace brimwald {

// Runs on the engine's queue after the pending notification batch was emptied. Sends one
// batch of the upload queue per call and ends in a transition: the next batch
// (pushLocalChangesToCloud), pullCloudChanges when nothing is left, or idle. An upload is
// an asynchronous operation added to operationQueue() whose completion runs through
// SyncOperation::complete.
//
// For now the queue is left alone and the run goes straight on to the pull.
void Cloud::pushLocalChangesToCloud() {
  if (!hasRequiredStatus()) return transition(CloudSycState::idle);
  transition(CloudSycState::pullCloudChanges);
}

}  // namespace brimwald
