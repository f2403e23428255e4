// The reset, account and user steps of the sync engine.
#include "store/NoteManager.h"
#include "sync/Cloud.h"
#include "sync/UnreadableRecords.h"

namespace brimwald {

void Cloud::clearCloudRecordsAndTokens(NoteManager& store) {
  saveServerChangeToken(QString::fromLatin1(CloudTokenKeys::privateDatabase), std::nullopt, store);
  saveServerChangeToken(QString::fromLatin1(CloudTokenKeys::noteZone), std::nullopt, store);
  uploadedVersions_.clear();
  store.clearAllCloudMetadata();
  store.queueAllRecordsAsAdded();
}

void Cloud::resetAll() {
  const std::shared_ptr<NoteManager> s = store();
  if (!s) return transition(CloudSycState::idle);
  putSetting(*s, QString::fromLatin1(Settings::cloudCurrentUserID), QString());
  // The records set aside belong to the account that is left.
  UnreadableRecords::clear(*s);
  clearCloudRecordsAndTokens(*s);
  {
    std::lock_guard lock(_lock);
    clearStatusFlagsLocked();
    _status_isRegisteredForCKAccountChanges = false;
  }
  transition(CloudSycState::requestAccountStatus);
}

void Cloud::resetFetching() {
  const std::shared_ptr<NoteManager> s = store();
  if (!s) return transition(CloudSycState::idle);
  clearCloudRecordsAndTokens(*s);
  transition(CloudSycState::requestAccountStatus);
}

// A sign-in that the account refuses (a server password or an account passphrase changed on
// another installation, a keyring restored from a backup, no passphrase at all) stops every
// sync until the user signs in again: the run ends with the credentials-refused report, which
// says what was refused. An account that is not set up (or that the server's administrator
// has to let in) ends it with the not-authenticated report. A server that refuses the
// connection itself (too many connections, shutting down) ends the run with the
// service-unavailable report in the server's words; the next sync tries again.
void Cloud::rememberRefusedSignIn(const std::optional<CloudError>& error) {
  if (!error) return;
  if (error->code == CloudErrorCode::notAuthenticated) addUIWorthyErrorCode(error->numericCode());
  if (error->code == CloudErrorCode::credentialsRefused) addUIWorthyErrorCode(error->numericCode(), error->description);
  if (error->code == CloudErrorCode::serviceUnavailable) addUIWorthyErrorCode(error->numericCode(), error->description);
}

void Cloud::requestAccountStatus(const SyncOperationPtr& operation) {
  if (status().hasAuthenticatedAccount) {
    operation->complete([this] { transition(CloudSycState::fetchUserID); });
    return;
  }
  container().accountStatus([this, operation](CloudAccountStatus status, const std::optional<CloudError>& error) {
    operation->complete([&] { accountStatusCompleted(status, error); });
  });
}

namespace {
bool isAccountTrouble(const CloudError& error) {
  switch (error.code) {
    case CloudErrorCode::notAuthenticated:
    case CloudErrorCode::credentialsRefused:
    case CloudErrorCode::networkUnavailable:
    case CloudErrorCode::networkFailure:
    case CloudErrorCode::serviceUnavailable:
    case CloudErrorCode::requestRateLimited:
    case CloudErrorCode::zoneBusy:
      return false;
    default:
      return true;
  }
}
}  // namespace

void Cloud::accountStatusCompleted(CloudAccountStatus status, const std::optional<CloudError>& error) {
  CloudSycState next = CloudSycState::idle;
  // An error beside the status: the account exists, but its storage cannot be used now (a
  // moved or unreadable cloud folder). A refused sign-in is not such trouble: it waits for the
  // user to sign in again and has its own report (rememberRefusedSignIn). Nor is a network or
  // a busy service: the next sync, which the network's return also starts, tries again.
  accountTroubleChecked(error && isAccountTrouble(*error) ? error : std::nullopt);
  if (status == CloudAccountStatus::available && !error) {
    log_.log(LogMessage::accountStatus_available);
    std::lock_guard lock(_lock);
    _status_hasAuthenticatedAccount = true;
    next = CloudSycState::fetchUserID;
  } else {
    logError(LogMessage::accountStatus_unavailable, error);
    rememberRefusedSignIn(error);
    std::lock_guard lock(_lock);
    _status_hasAuthenticatedAccount = false;
    _status_hasApprovedUserID = false;
  }
  transition(next);
  registerForAccountChanges();
}

void Cloud::fetchUserID(const SyncOperationPtr& operation) {
  const Status s = status();
  if (!s.hasAuthenticatedAccount || s.hasApprovedUserID) {
    const CloudSycState next =
        s.hasAuthenticatedAccount ? CloudSycState::createRecordZonesAndSaveBlobPassword : CloudSycState::idle;
    operation->complete([this, next] { transition(next); });
    return;
  }
  container().fetchUserRecordID(
      [this, operation](const std::optional<CloudRecordID>& recordID, const std::optional<CloudError>& error) {
        operation->complete([&] { userRecordIDFetched(recordID, error); });
      });
}

void Cloud::userRecordIDFetched(const std::optional<CloudRecordID>& recordID, const std::optional<CloudError>& error) {
  if (error) {
    logError(LogMessage::user_completionError, error);
    rememberRefusedSignIn(error);
    {
      std::lock_guard lock(_lock);
      _status_hasAuthenticatedAccount = false;
      _status_hasApprovedUserID = false;
    }
    return transition(CloudSycState::idle);
  }
  log_.log(LogMessage::user_completionSuccess);
  const std::shared_ptr<NoteManager> s = store();
  if (!s || !recordID) return transition(CloudSycState::idle);

  const QString key = QString::fromLatin1(Settings::cloudCurrentUserID);
  const StoreRead<QString> storedRead = s->readSetting(key);
  if (storedRead.isFailed()) {
    // Which account this installation belongs to is unknown for now: neither taken as none
    // (which would adopt this account's data) nor as another (which would forget every record).
    logFailedStoreRead(LogMessage::user_completionError, storedRead.status());
    return transition(CloudSycState::idle);
  }
  const QString stored = storedRead.orEmpty();
  if (stored.isEmpty()) {
    putSetting(*s, key, recordID->recordName);
    {
      std::lock_guard lock(_lock);
      _status_hasApprovedUserID = true;
    }
    refreshSharedStore();
    return transition(CloudSycState::createRecordZonesAndSaveBlobPassword);
  }
  if (stored == recordID->recordName) {
    {
      std::lock_guard lock(_lock);
      _status_hasApprovedUserID = true;
    }
    return transition(CloudSycState::createRecordZonesAndSaveBlobPassword);
  }
  // Another user: forget every record of the old account and start over in the new one.
  transition(CloudSycState::resetAll);
}

}  // namespace brimwald
