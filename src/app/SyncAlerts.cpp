/*
 * Turns reports from syncing into alerts, all handed to ModalRunner::current().showNotice(). Cloud
 * errors come in by notification name: the name picks both a flag, which lets each kind through
 * once per SyncAlerts object, and the text that alertFor() builds. Conflict copies, deleted notes
 * that came back and paused syncing carry no such flag, so each call with something to tell shows
 * an alert. Titles pass through distinctNames() first, and the number of names left decides
 * between the text for one note and the text for several.
 */
#include "app/SyncAlerts.h"

#include "foundation/Paths.h"
#include "kit/Localization.h"
#include "kit/ModalRunner.h"
#include "sync/CloudNames.h"

#include <QDir>

namespace brimwald {

namespace {

// Looks a text up in the Cloud table, with a note for the translator. The key is plain ASCII, but
// the English text holds curly quotes, hence fromUtf8 for it. Callers put values in for "%@" only
// after the lookup, so a translation can place them where its grammar needs them.
QString cloud(const char* key, const char* english, const char* comment) {
  return L(QStringLiteral("Cloud"), QString::fromLatin1(key), QString::fromUtf8(english), QString::fromUtf8(comment));
}

// A warning with one button, OK.
Alert warning() {
  Alert alert;
  // The button comes from the Application table, not through cloud(), so it shares its key with
  // the OK of the other alerts.
  alert.buttons = {L(QStringLiteral("Application"), QStringLiteral("generic.button.ok"), QStringLiteral("OK"),
                     QStringLiteral("Proceed with the procedure."))};
  alert.style = AlertStyle::Warning;
  return alert;
}

// Builds the text for one kind of cloud error. The server's words are used only for an unavailable
// service and for refused credentials; the other kinds ignore serverMessage. The name is expected
// to be one of the five that showCloudSyncError() knows, since the last branch takes whatever is
// left.
Alert alertFor(const QString& name, const QString& serverMessage) {
  Alert alert = warning();
  if (name == QLatin1String(CloudNotificationNames::errorServiceUnavailable)) {
    alert.message = cloud("cloud-sync-error-service-unavailable.question", "The sync service is currently unavailable.",
                          "Informs the user that the syncing service is currently unavailable.");
    alert.informative = cloud("cloud-sync-error-service-unavailable.information",
                              "In the meantime, Brimwald will keep trying to sync. Your notes stay on this computer "
                              "and are uploaded once the service answers again.",
                              "Explains to the user what the syncing service being unavailable means.");
    // The server's reason goes above the standing explanation, with a blank line between: "busy"
    // gives "The server said: busy", then the text about trying again. Without a reason the
    // explanation stands alone.
    if (!serverMessage.isEmpty()) {
      QString said = cloud("cloud-sync-error-service-refused.information", "The server said: %@",
                           "Quotes the sync server's own reason for refusing; {the server's words}.");
      // Filled in before the two texts are joined, so the replacement touches only the quoting
      // line and not the explanation below it.
      said.replace(QStringLiteral("%@"), serverMessage);
      alert.informative = said + QStringLiteral("\n\n") + alert.informative;
    }
  } else if (name == QLatin1String(CloudNotificationNames::errorNotAuthenticated)) {
    alert.message = cloud("cloud-sync-error-not-authenticated.question", "A cloud account is not currently set up.",
                          "Informs the user that syncing requires that a cloud account be set up.");
    alert.informative = cloud("cloud-sync-error-not-authenticated.information",
                              "Syncing requires a cloud account for this installation. You can set one up in the "
                              "account file %@ (for an account on a PostgreSQL server, also run "
                              "\"brimwald --cloud-login\" once). If the server refused this installation's "
                              "password or account passphrase (changed on another installation, for example), run "
                              "\"brimwald --cloud-login\" again.",
                              "Explains to the user how to set up a cloud account, or sign in again; {account file path}.");
    // The path is worked out when the alert is built and shown with the platform's own separators,
    // so that the user can copy it as it stands.
    alert.informative.replace(QStringLiteral("%@"),
                              QDir::toNativeSeparators(Paths::configFolder() + QStringLiteral("/cloud-account.ini")));
  } else if (name == QLatin1String(CloudNotificationNames::errorCredentialsRefused)) {
    alert.message = cloud("cloud-sync-error-credentials-refused.question",
                          "The cloud server refused this installation's sign-in.",
                          "Informs the user that the sync server no longer accepts the password or passphrase kept here.");
    alert.informative = cloud("cloud-sync-error-credentials-refused.information",
                              "The server password or the account passphrase that this installation keeps no longer "
                              "opens the cloud account, most likely because it was changed. To sign in again, run "
                              "\"brimwald --cloud-login\" in a terminal and give the current ones. Until then Brimwald "
                              "does not sync; your notes stay on this computer.",
                              "Explains why syncing stopped and how to sign in to the cloud account again.");
    // Here the server's message leads without the "The server said" wording, so it has to read as
    // a sentence of its own.
    if (!serverMessage.isEmpty()) alert.informative = serverMessage + QStringLiteral("\n\n") + alert.informative;
  } else if (name == QLatin1String(CloudNotificationNames::errorRecordSkipped)) {
    alert.message = cloud("cloud-sync-error-record-skipped.question",
                          "A note on the server could not be read and was skipped.",
                          "Informs the user that a record stored on the sync server is damaged and was left out.");
    alert.informative = cloud("cloud-sync-error-record-skipped.information",
                              "Its copy on the server is damaged or was sealed with another account passphrase. "
                              "Brimwald goes on syncing everything else, keeps your notes on this computer as they "
                              "are, and takes the note again once the server holds a readable copy of it.",
                              "Explains what happens with a record on the sync server that cannot be read.");
  } else {
    // No name is tested here: this is the quota text, and it is reached only for
    // errorQuotaExceeded because showCloudSyncError() turns unknown names away first. A new kind
    // of error needs its own branch above, or it would be announced as full storage.
    alert.message = cloud("cloud-sync-error-quota-exceeded.question", "Your cloud storage is full.",
                          "Informs the user that their cloud storage is full.");
    alert.informative = cloud("cloud-sync-error-quota-exceeded.information",
                              "In order to continue syncing, you will need to either increase the storage of your "
                              "cloud account, or make more room in your existing storage.",
                              "Explains to the user how to deal with cloud storage that is full.");
  }
  return alert;
}

// The notes' names as alerts give them, each once: a note without a title by the list's name
// for it.
QStringList distinctNames(const QStringList& titles) {
  QStringList names;
  for (const QString& title : titles) {
    const QString name = title.isEmpty() ? L({}, QStringLiteral("New Note"), QStringLiteral("New Note")) : title;
    // Keeps the order in which the names first appear. The comparison is case-sensitive, so "plan"
    // and "Plan" both stay.
    if (!names.contains(name)) names.append(name);
  }
  return names;
}

// Puts each name in curly quotes with commas between, for the texts that speak of several notes;
// the quotes keep a title that itself contains a comma readable as one title.
QString quotedList(const QStringList& names) {
  QStringList quoted;
  for (const QString& name : names) quoted.append(QStringLiteral("\u201c") + name + QStringLiteral("\u201d"));
  return quoted.join(QStringLiteral(", "));
}

}  // namespace

// Maps names to flags just as showCloudSyncError() does, so a new kind has to be added to both. An
// unknown name answers false, the same as a known kind that has not been shown yet.
bool SyncAlerts::hasShown(const QString& name) const {
  if (name == QLatin1String(CloudNotificationNames::errorServiceUnavailable)) return showedServiceUnavailable_;
  if (name == QLatin1String(CloudNotificationNames::errorNotAuthenticated)) return showedNotAuthenticated_;
  if (name == QLatin1String(CloudNotificationNames::errorCredentialsRefused)) return showedCredentialsRefused_;
  if (name == QLatin1String(CloudNotificationNames::errorQuotaExceeded)) return showedQuotaExceeded_;
  if (name == QLatin1String(CloudNotificationNames::errorRecordSkipped)) return showedRecordSkipped_;
  return false;
}

// Shows an error of each kind at most once, and returns whether it did. The flag is found first
// and kept as a pointer, so that one test and one assignment serve all five kinds. Nothing in this
// function clears a flag: a second report of full storage returns false even if its server message
// differs, while a first report of another kind still shows.
bool SyncAlerts::showCloudSyncError(const QString& name, const QString& serverMessage) {
  bool* flag = nullptr;
  if (name == QLatin1String(CloudNotificationNames::errorServiceUnavailable)) flag = &showedServiceUnavailable_;
  else if (name == QLatin1String(CloudNotificationNames::errorNotAuthenticated)) flag = &showedNotAuthenticated_;
  else if (name == QLatin1String(CloudNotificationNames::errorCredentialsRefused)) flag = &showedCredentialsRefused_;
  else if (name == QLatin1String(CloudNotificationNames::errorQuotaExceeded)) flag = &showedQuotaExceeded_;
  else if (name == QLatin1String(CloudNotificationNames::errorRecordSkipped)) flag = &showedRecordSkipped_;
  // An unknown name leaves the pointer null; testing that first keeps *flag from being read
  // through it, and alertFor() is never asked for a text it does not have.
  if (!flag || *flag) return false;
  // Set before the alert runs: a second report arriving meanwhile shows nothing.
  *flag = true;
  ModalRunner::current().showNotice(alertFor(name, serverMessage));
  return true;
}

void SyncAlerts::showConflictCopies(const QStringList& titles) {
  const QStringList names = distinctNames(titles);
  // An empty list of titles means there is nothing to tell, so no alert appears. An untitled note
  // still counts, because it has been given a name by now.
  if (names.isEmpty()) return;
  Alert alert = warning();
  // Replaces the warning style that warning() set: nothing was lost, and the user is only told
  // where the texts are. The OK button is kept.
  alert.style = AlertStyle::Informational;
  // The choice goes by distinct names, not by the length of titles. "Plan" alone gets the text
  // that names it in the heading; "Plan" and "Budget" get the general heading, with both listed in
  // the explanation.
  if (names.size() == 1) {
    alert.message = cloud("cloud-conflict-copy.question", "Your edit of \u201c%@\u201d was kept as a conflict copy.",
                          "Tells that a note edited here was changed elsewhere and the edit kept as a copy; {note title}.");
    alert.informative = cloud("cloud-conflict-copy.information",
                              "The note was changed or deleted on another installation before this edit was synced. "
                              "The note now shows the other installation's version; what you typed here is in the new "
                              "note \u201c%@ (conflict copy)\u201d beside it.",
                              "Explains where the note's two versions are now; {note title}.");
    // Both texts name the note, so each needs its own replacement. A title that happens to contain
    // "%@" is safe from a second round, as replace() does not search the text it has just put in.
    alert.message.replace(QStringLiteral("%@"), names.front());
    alert.informative.replace(QStringLiteral("%@"), names.front());
  } else {
    alert.message = cloud("cloud-conflict-copies.question", "Your edits of several notes were kept as conflict copies.",
                          "Tells that notes edited here were changed elsewhere and the edits kept as copies.");
    alert.informative = cloud("cloud-conflict-copies.information",
                              "These notes were changed or deleted on another installation before the edits made here "
                              "were synced: %@. Each note now shows the other installation's version; what you typed "
                              "here is in a new note beside it, named like the note followed by \u201c(conflict copy)\u201d.",
                              "Explains where the notes' two versions are now; {the notes' titles}.");
    alert.informative.replace(QStringLiteral("%@"), quotedList(names));
  }
  ModalRunner::current().showNotice(alert);
}

// Follows the same steps as showConflictCopies(): distinct names, nothing for an empty list,
// informational style, then the text for one or for several.
void SyncAlerts::showDeletedNotesKept(const QStringList& titles) {
  const QStringList names = distinctNames(titles);
  if (names.isEmpty()) return;
  Alert alert = warning();
  alert.style = AlertStyle::Informational;
  if (names.size() == 1) {
    alert.message = cloud("cloud-deleted-note-kept.question", "\u201c%@\u201d, which you deleted, is back.",
                          "Tells that a note deleted here was edited elsewhere and kept; {note title}.");
    alert.informative = cloud("cloud-deleted-note-kept.information",
                              "It was edited on another installation that had not yet learned of the deletion. So "
                              "that nothing typed is lost, the edited note is kept on every installation. If you no "
                              "longer need it, delete it again.",
                              "Explains why a deleted note came back and what to do about it.");
    // Only the heading carries the title here; the explanation for a single note speaks of "it"
    // and has no placeholder to fill.
    alert.message.replace(QStringLiteral("%@"), names.front());
  } else {
    alert.message = cloud("cloud-deleted-notes-kept.question", "Several notes that you deleted are back.",
                          "Tells that notes deleted here were edited elsewhere and kept.");
    alert.informative = cloud("cloud-deleted-notes-kept.information",
                              "These notes were edited on another installation that had not yet learned of their "
                              "deletion: %@. So that nothing typed is lost, the edited notes are kept on every "
                              "installation. If you no longer need them, delete them again.",
                              "Explains why deleted notes came back; {the notes' titles}.");
    // With several notes the heading stays general and the quoted titles go into the explanation,
    // where a long list has room to wrap.
    alert.informative.replace(QStringLiteral("%@"), quotedList(names));
  }
  ModalRunner::current().showNotice(alert);
}

// Sets and tests no flag, unlike showCloudSyncError(), so every call shows an alert and returns
// true. Keeping repeats away is therefore up to the caller, which has to call once for each pause
// and not for each failed try.
bool SyncAlerts::showAccountTrouble(const QString& reason) {
  // The engine reports a pause once, when it begins: a folder that comes back and later goes
  // away again (or becomes read-only) is a new pause, and the user hears of it.
  Alert alert = warning();
  alert.message = cloud("cloud-sync-error-account-unavailable.question", "Syncing is paused.",
                        "Informs the user that syncing stopped because the cloud account's storage cannot be used.");
  alert.informative = cloud("cloud-sync-error-account-unavailable.information",
                            "%@\n\nBrimwald tries again from time to time, less often the longer it fails. Your "
                            "notes stay on this computer. The reason also shows in Preferences, Sync.",
                            "Explains why syncing is paused and what happens meanwhile; {the reason}.");
  // The reason becomes the opening paragraph of the explanation, above the fixed text about trying
  // again, and is shown word for word.
  alert.informative.replace(QStringLiteral("%@"), reason);
  ModalRunner::current().showNotice(alert);
  return true;
}

}  // namespace brimwald
