// The push of the upload queue: the work of the state pushLocalChangesToCloud.
#include "sync/Cloud.h"

namespace brimwald {

// Runs on the engine's queue after the pending notification batch was emptied. Sends one
// batch of the upload queue per call and ends in a transition: the next batch
// (pushLocalChangesToCloud), pullCloudChanges when nothing is left, or idle; code 9 goes
// through reauthenticate(), codes 26 and 28 through noteZoneWasDeleted(). The upload is an
// asynchronous operation (addOperation) whose callbacks reach the engine through
// SyncOperation::perform (progress) and SyncOperation::complete (the completion).
//
// For now the queue is left alone and the run goes straight on to the pull.
void Cloud::pushLocalChangesToCloud() {
  if (!hasRequiredStatus()) return transition(CloudSycState::idle);
  transition(CloudSycState::pullCloudChanges);
}

}  // namespace brimwald
