// The pull of database and zone changes: the work of the state pullCloudChanges.
#include "sync/Cloud.h"

namespace brimwald {

// Runs on the engine's queue after the pending notification batch was emptied. Fetches
// the database changes, then the changes of "NoteZone", and ends in a transition:
// createSubscriptions on success; idle, pullCloudChanges (transitionAfter a retry delay),
// resetFetching, reauthenticate() or noteZoneWasDeleted() on errors.
//
// For now nothing is fetched and the run goes straight on to the subscriptions.
void Cloud::pullCloudChanges() {
  if (!hasRequiredStatus()) return transition(CloudSycState::idle);
  transition(CloudSycState::createSubscriptions);
}

}  // namespace brimwald
