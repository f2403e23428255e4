// The subscriptions step, the last working state of a run: the private database must carry
// exactly one subscription, "PrivateDatabase", whose silent pushes tell the other
// installations that something changed. Always ends the run in idle.
#include "sync/Cloud.h"

namespace brimwald {

// Compares the subscription IDs found in the private database with a required set, then saves the
// missing subscriptions and deletes the surplus ones. A database's raw name doubles as its
// subscription ID, so the helpers translate between enum and ID in both directions. The fetch,
// process and modify steps hand their results on through one shared SubscriptionsChain, and a
// closing step makes the transition. Errors are logged and the later steps cope with them, so a
// failed fetch leads to no modification at all.
QString databaseIdentifierRawValue(DatabaseIdentifiersWrapper database) {
  switch (database) {
    case DatabaseIdentifiersWrapper::publicDatabase: return QStringLiteral("PublicDatabase");
    case DatabaseIdentifiersWrapper::privateDatabase: return QStringLiteral("PrivateDatabase");
    case DatabaseIdentifiersWrapper::sharedDatabase: return QStringLiteral("SharedDatabase");
  }
  return {};
}

// Searches the forward mapping, so the strings are spelled in one place. A new enumerator must
// join this list too, or its name yields nullopt. The comparison is case-sensitive:
// "privateDatabase" finds nothing.
std::optional<DatabaseIdentifiersWrapper> databaseIdentifierFromRawValue(const QString& raw) {
  for (const auto database : {DatabaseIdentifiersWrapper::publicDatabase, DatabaseIdentifiersWrapper::privateDatabase,
                              DatabaseIdentifiersWrapper::sharedDatabase}) {
    if (databaseIdentifierRawValue(database) == raw) return database;
  }
  return std::nullopt;
}

// The ID depends on the database alone, so a later run recognises the subscription by its ID
// instead of creating another.
CloudSubscription makeDatabaseSubscription(DatabaseIdentifiersWrapper database) {
  CloudSubscription subscription;
  subscription.subscriptionID = databaseIdentifierRawValue(database);
  subscription.notificationInfo.soundName = QString();
  subscription.notificationInfo.alertBody = QString();
  subscription.notificationInfo.shouldSendContentAvailable = true;
  return subscription;
}

// Built on the first call and kept for the life of the program. An ID added here must be a raw
// value of the enum, since the process step can build a subscription only from an ID it can map
// back.
const QSet<QString>& requiredSubscriptionIDs() {
  static const QSet<QString> ids{databaseIdentifierRawValue(DatabaseIdentifiersWrapper::privateDatabase)};
  return ids;
}

namespace {

// The steps' lambdas share ownership, so the chain outlives createSubscriptions. It has no lock of
// its own: each step relies on the earlier one having finished writing.
struct SubscriptionsChain {
  std::optional<CloudError> fetchError;
  QMap<QString, CloudSubscription> fetchedSubscriptions;
  // Stays false after a failed fetch, when the empty lists below mean "unknown" and not "nothing
  // to do".
  bool decided = false;
  QList<CloudSubscription> subscriptionsToCreate;
  QStringList subscriptionIDsToDelete;
};

}  // namespace

void Cloud::createSubscriptions() {
  const Status flags = status();
  if (!flags.hasAuthenticatedAccount || !flags.hasApprovedUserID || !flags.hasRequiredRecordZones ||
      !flags.hasCorrectBlobPassword || flags.hasRequiredSubscriptions) {
    return transition(CloudSycState::idle);
  }

  auto chain = std::make_shared<SubscriptionsChain>();
  std::vector<SyncOperationQueue::Step> steps;

  // The trailing true goes with steps that finish through op->complete; the steps passing false
  // ignore their operation.
  steps.push_back({QStringLiteral("fetch subscriptions"),
                   [this, chain](const SyncOperationPtr& op) {
                     CloudFetchSubscriptionsOperation fetch;
                     configureOperation(fetch);
                     fetch.fetchSubscriptionsCompleted = [this, chain, op](const QMap<QString, CloudSubscription>& found,
                                                                           const std::optional<CloudError>& error) {
                       // The closure borrows `found` and `error` by reference, so it has to run
                       // before this callback returns.
                       op->complete([&] {
                         if (error) {
                           logError(LogMessage::subscriptions_fetchCompletionError, error);
                           chain->fetchError = error;
                           return;
                         }
                         log_.log(LogMessage::subscriptions_fetchCompletionSuccess);
                         chain->fetchedSubscriptions = found;
                         for (const QString& id : found.keys())
                           log_.log(LogMessage::subscriptions_fetchCompletionSubscriptionID, {.name = id});
                       });
                     };
                     privateDatabase().add(std::move(fetch));
                   },
                   true});

  steps.push_back({QStringLiteral("process subscriptions"),
                   [this, chain](const SyncOperationPtr&) {
                     // Without this exit, a failed fetch would look like a server with no
                     // subscriptions, and one would be created.
                     if (chain->fetchError) return;
                     chain->decided = true;
                     const QList<QString> keys = chain->fetchedSubscriptions.keys();
                     const QSet<QString> onServer(keys.begin(), keys.end());
                     // Example: with "PrivateDatabase" and "Old" on the server, nothing is created
                     // and "Old" is deleted; with an empty server, "PrivateDatabase" is created
                     // and nothing is deleted.
                     for (const QString& id : requiredSubscriptionIDs() - onServer) {
                       if (const auto database = databaseIdentifierFromRawValue(id))
                         chain->subscriptionsToCreate.append(makeDatabaseSubscription(*database));
                     }
                     for (const QString& id : keys) {
                       if (!requiredSubscriptionIDs().contains(id)) chain->subscriptionIDsToDelete.append(id);
                     }
                     // Deletions may still be waiting here: a surplus subscription doesn't make a
                     // required one missing, so the flag doesn't depend on their success.
                     if (chain->subscriptionsToCreate.isEmpty()) {
                       std::lock_guard lock(_lock);
                       _status_hasRequiredSubscriptions = true;
                     }
                   },
                   false});

  steps.push_back({QStringLiteral("modify subscriptions"),
                   [this, chain](const SyncOperationPtr& op) {
                     // With nothing to send no callback will come, so the operation is completed
                     // here.
                     if (!chain->decided ||
                         (chain->subscriptionsToCreate.isEmpty() && chain->subscriptionIDsToDelete.isEmpty())) {
                       op->complete();
                       return;
                     }
                     CloudModifySubscriptionsOperation modify;
                     modify.subscriptionsToSave = chain->subscriptionsToCreate;
                     modify.subscriptionIDsToDelete = chain->subscriptionIDsToDelete;
                     configureOperation(modify);
                     modify.modifySubscriptionsCompleted = [this, op](const QList<CloudSubscription>& saved,
                                                                      const QStringList& deleted,
                                                                      const std::optional<CloudError>& error) {
                       op->complete([&] {
                         // The flag keeps what the process step left: unset if a creation was due,
                         // set if only deletions were.
                         if (error) {
                           logError(LogMessage::subscriptions_modifyCompletionError, error);
                           return;
                         }
                         log_.log(LogMessage::subscriptions_modifyCompletionSuccess);
                         {
                           std::lock_guard lock(_lock);
                           _status_hasRequiredSubscriptions = true;
                         }
                         for (const CloudSubscription& subscription : saved)
                           log_.log(LogMessage::subscriptions_modifyCompletionSubscriptionID,
                                    {.name = subscription.subscriptionID});
                         for (const QString& id : deleted)
                           log_.log(LogMessage::subscriptions_modifyCompletionDeletedSubscriptionID, {.name = id});
                       });
                     };
                     privateDatabase().add(std::move(modify));
                   },
                   true});

  steps.push_back({QStringLiteral("subscriptions done"),
                   [this](const SyncOperationPtr&) { transition(CloudSycState::idle); }, false});

  addOperations(std::move(steps));
}

}  // namespace brimwald
