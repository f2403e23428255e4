#pragma once
// The alerts on the sync engine's trouble reports: "Cloud_Error_ServiceUnavailable",
// "Cloud_Error_NotAuthenticated", "Cloud_Error_CredentialsRefused" (the server password or the
// account passphrase kept here was refused: sign in again), "Cloud_Error_QuotaExceeded" and
// "Cloud_Error_RecordSkipped" (a record on the server could not be read and was set aside;
// sync/CloudNames.h), posted on the main thread after a sync run (a server that refused the
// connection is quoted in the service-unavailable alert, what was refused in the
// credentials-refused one), and "Cloud_Error_AccountUnavailable" (sync paused, with the
// reason). "Cloud_ConflictCopiesMade" (edits kept as conflict copies) is told after every
// run that made copies, naming the notes, and "Cloud_DeletedNotesKept" (notes deleted here
// that another installation had edited, kept) after every run that brought them back. Each error kind is shown at most once per SyncAlerts object; the
// application keeps one for the life of the process (AppDependencies::showSyncError), so each
// alert shows once per run of the application. A paused sync is told at every pause: the engine
// reports one when it begins, never again while it lasts. Other names are ignored. The engine
// keeps trying by itself; the alerts only explain.
//
// Main thread only; alerts go through ModalRunner as notices: they come unasked, so they never
// take the keys of someone typing.

#include <QString>
#include <QStringList>

namespace brimwald {

class SyncAlerts {
 public:
  // Shows the kind's alert unless it was shown before; true when it was shown now.
  // serverMessage: what the server said when it refused (shown as it stands), or empty.
  bool showCloudSyncError(const QString& notificationName, const QString& serverMessage = {});
  bool hasShown(const QString& notificationName) const;
  // "Cloud_Error_AccountUnavailable": sync is paused because the account's storage cannot be
  // used, with the engine's reason. Shown for every report (the engine posts one per pause).
  bool showAccountTrouble(const QString& reason);
  // "Cloud_ConflictCopiesMade": text typed here was kept as conflict copies of the notes with
  // these titles. Shown for every report (the engine posts at most one per sync run).
  void showConflictCopies(const QStringList& titles);
  // "Cloud_DeletedNotesKept": notes with these titles, deleted here, were edited on another
  // installation and are back. Shown for every report (at most one per sync run).
  void showDeletedNotesKept(const QStringList& titles);

 private:
  bool showedServiceUnavailable_ = false;
  bool showedNotAuthenticated_ = false;
  bool showedCredentialsRefused_ = false;
  bool showedQuotaExceeded_ = false;
  bool showedRecordSkipped_ = false;
};

}  // namespace brimwald
