#pragma once
// The sync engine's log lines and progress texts.
//
// Every step of the engine reports twice: diagnostic lines to the debug log, filtered by
// the log mode, and a short progress text for the Sync pane and the sidebar's sync bar,
// posted as "Cloud_SyncProgressMessage" at most once per half second.
//
//   SyncLog log(cloud);                               // cloud: the engine, the posts' object
//   log.setLogMode(SyncLog::LogMode::concise);
//   log.startSession();
//   log.log(SyncLog::LogMessage::announce_syncInitiated);
//   log.log(SyncLog::LogMessage::pull_recordZoneChangesRecordChanged,
//           {.recordName = name, .record = &loggedRecord});
//
// Lines go to the line sink (default: debugLog, which writes only while debug logging is
// on). Progress texts go to the progress poster (default: queue on the main queue a post of
// "Cloud_SyncProgressMessage" on the default centre with the engine as object).
//
// Thread safety: every member may be called from any thread, also while the caller holds
// its own lock. The log's fields sit behind a lock of its own. The poster is called with
// that lock held, so that posts leave in the order the texts were set: it must only queue
// work (as the default does) and never call back into the log. The line sink is called
// without the lock.
//
// Secrets: no line ever holds the blob password or note text. Verbose record descriptions
// print identifiers and plain numbers only; free text shows as its size and the purse
// value, summary, searchable text and location as "<redacted>". Values that come from
// outside (names, error texts) have their control characters escaped, so that they cannot
// break or forge log lines.

#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/Clock.h"

namespace brimwald {

// An error as the sync log prints it.
struct CloudLogError {
  QString domain;
  qint64 code = 0;
  QString localizedDescription;
  QVariantMap userInfo;  // values are printed with QVariant::toString(); keep secrets out

  // Error Domain=<domain> Code=<code> "<localizedDescription>" UserInfo={key=value, ...}
  QString fullDescription() const;
};

// A server record as the verbose sync log describes it.
struct LoggedRecord {
  QString recordType;                     // "note", "folder", ...
  QString recordName;                     // the object identifier
  QString zoneName;                       // "NoteZone"
  std::optional<QString> recordChangeTag;
  // Field values in the record's order: QString, QByteArray, bool, numbers, QDateTime, or a
  // QUrl for an asset file. An invalid QVariant prints as nil.
  QList<QPair<QString, QVariant>> fields;

  // {recordType=note, recordName=Note-1, zone=NoteZone, changeTag=7, fields={...}} with the
  // values redacted as described at the top of this file.
  QString description() const;
};

// What a case may need beside it; each case reads only its own.
struct SyncLogArgs {
  // The record concerned (record rows); absent prints "nil". Taken from `record` when
  // absent and a record is given.
  std::optional<QString> recordName = std::nullopt;
  // The error of an error row; null writes the row's nil text.
  const CloudLogError* error = nullptr;
  // The record of the pull's "Record Changed" rows, described in verbose mode.
  const LoggedRecord* record = nullptr;
  // A zone name or subscription identifier (the "ID: " rows).
  QString name = {};
  // CloudKit's retry-after value of the retry-delay rows, written as whole seconds.
  double retryAfterSeconds = 0;
  // Upload progress of one record, 0 to 1 (push_recordProgress).
  double fraction = 0;
};

class SyncLog {
 public:
  enum class LogMode : std::uint8_t { none = 0, customer = 1, concise = 2, verbose = 3 };

  // One case per event of the log; the arguments travel beside the case in LogArgs.
  enum class LogMessage {
    // Session, warnings, pause
    announce_syncInitiated,
    announce_resetSyncInitiated,
    warning_alreadySyncing,
    warning_notReachable,
    warning_notReachableDuringSync,
    pause,
    pauseIgnoredAlreadySyncing,
    resume,
    resumeIgnoredNotPaused,
    // States
    state_resetAll,
    state_resetFetching,
    state_accountStatus,
    state_user,
    state_recordZones,
    state_push,
    state_pull,
    state_subscriptions,
    state_idle,
    // Account and user
    accountStatus_available,
    accountStatus_unavailable,
    user_completionSuccess,
    user_completionError,
    // Record zones and blob password
    recordZones_fetchCompletionSuccess,
    recordZones_fetchCompletionZoneID,
    recordZones_fetchCompletionError,
    recordZones_modifyCompletionSuccess,
    recordZones_modifyCompletionZoneID,
    recordZones_modifyCompletionDeletedZoneID,
    recordZones_modifyCompletionError,
    recordZones_fetchPurseCompletionSuccess,
    recordZones_fetchPurseCompletionError,
    recordZones_modifyPurseCompletionSuccess,
    recordZones_modifyPurseCompletionError,
    // Push
    push_recordProgress,
    push_recordCompletionError,
    push_recordCompletionErrorSpecial,
    push_completionSuccess,
    push_completionError,
    push_completionErrorActionAbortNoInternet,
    push_completionErrorActionFail,
    push_completionErrorActionIgnore,
    push_completionErrorActionProcessPartials,
    push_completionErrorActionProcessPartialsResolveConflict,
    push_completionErrorActionProcessPartialsResolveConflictDelete,
    push_completionErrorActionProcessPartialsResolveConflictOwnUpload,
    push_completionErrorActionProcessPartialsUnknownItem,
    push_completionErrorActionProcessPartialsUnknownError,
    push_completionErrorActionProcessPartialsUnreadableRecord,
    push_completionErrorActionProcessPartialsBroadcastNotifications,
    push_completionErrorActionDecreaseBatchSize,
    push_completionErrorActionRetry,
    push_completionErrorActionRetryDelay,
    push_completionErrorActionReauthenticate,
    // Pull
    pull_databaseChangesCompletionSuccess,
    pull_databaseChangesCompletionError,
    pull_recordZoneChangesTokenUpdated,
    pull_recordZoneChangesRecordChanged,
    pull_recordZoneChangesRecordChangedButSame,
    pull_recordZoneChangesRecordDeletedExists,
    pull_recordZoneChangesRecordDeletedDoesNotExist,
    pull_recordZoneChangesRecordRejected,
    pull_recordZoneChangesRecordNotApplied,
    pull_recordZoneChangesRecordUnreadable,
    pull_recordZoneChangesRecordReadableAgain,
    pull_recordZoneChangesCompletion,
    pull_recordZoneChangesCompletionSuccess,
    pull_recordZoneChangesCompletionBroadcastNotifications,
    pull_recordZoneChangesCompletionError,
    pull_recordZoneChangesCompletionErrorActionAbortNoInternet,
    pull_recordZoneChangesCompletionErrorActionFail,
    pull_recordZoneChangesCompletionErrorActionRetry,
    pull_recordZoneChangesCompletionErrorActionRetryDelay,
    pull_recordZoneChangesCompletionErrorActionReauthenticate,
    pull_recordZoneChangesCompletionErrorActionResyncFromScratch,
    // Subscriptions
    subscriptions_fetchCompletionSuccess,
    subscriptions_fetchCompletionSubscriptionID,
    subscriptions_fetchCompletionError,
    subscriptions_modifyCompletionSuccess,
    subscriptions_modifyCompletionSubscriptionID,
    subscriptions_modifyCompletionDeletedSubscriptionID,
    subscriptions_modifyCompletionError,
  };
  static constexpr int kLogMessageCount =
      static_cast<int>(LogMessage::subscriptions_modifyCompletionError) + 1;

  using LogArgs = SyncLogArgs;

  using LineSink = std::function<void(const QString& line)>;
  using ProgressPoster = std::function<void(const QString& text, bool critical)>;

  // `notificationObject`: the engine, the object of the progress posts (compared, never
  // dereferenced). Null clock: the system clock. Null sink: debugLog. Null poster: the
  // main-queue post described above.
  explicit SyncLog(const void* notificationObject, std::shared_ptr<const Clock> clock = nullptr,
                   LineSink sink = nullptr, ProgressPoster poster = nullptr);
  SyncLog(const SyncLog&) = delete;
  SyncLog& operator=(const SyncLog&) = delete;

  // none at creation; a change takes effect with the next line.
  LogMode logMode() const;
  void setLogMode(LogMode mode);

  // A session starts: logPushCount 1, logPullCount and logPullSameCount 0.
  void startSession();
  qint64 logPushCount() const;
  qint64 logPullCount() const;
  qint64 logPullSameCount() const;

  // The last text handed to setProgressMessage ("" at creation).
  QString logLastProgressMessage() const;
  // When the last progress text was actually posted (creation time minus 5 s at first).
  QDateTime logLastProgressDate() const;
  // False; the flag with which the last text is posted again at the end of a session.
  bool logLastProgressMessageIsCritical() const;

  // Writes the case's lines (when the mode is not none), then sets its progress text
  // (in every mode).
  void log(LogMessage message, const LogArgs& args = {});

  // Stores the text; posts it when more than 0.5 s passed since the last post.
  void setProgressMessage(const QString& text, bool critical);
  // Posts the stored text again at once, not critical; nothing when it is "".
  void rebroadcastProgressMessage();
  // "Sending change <logPushCount>—<percent>%"; a fraction of exactly 1 then counts the record.
  void logPushRecordProgress(double fraction);
  // Writes prefix + error text (or the nil text), then sets the progress text, critical.
  void logError(const CloudLogError* error, const QString& progressText, const QString& prefix,
                const QString& nilText);
  // The same without a progress text.
  void logCompletionError(const CloudLogError* error, const QString& prefix, const QString& nilText);

  // Further push lines, written in every mode but none.
  void logPushLoggedChanges(qint64 adds, qint64 deletes, qint64 updates);
  void logPushMaxBatchSize(qint64 maximum);
  // The counts; in verbose mode also one line per record name to save and to delete.
  void logPushActual(const QStringList& saveRecordNames, const QStringList& deleteRecordNames);
  // The record line; in verbose mode also the attempted, original and server records
  // (null prints nil).
  void logConflictServerWins(const std::optional<QString>& recordName, const LoggedRecord* attempted,
                             const LoggedRecord* original, const LoggedRecord* server);

  // The kind word of customer mode: "Note" for "Note-…", "" for names of no known kind.
  static QString recordKindWord(const QString& recordName);
  // Posts "Cloud_SyncProgressMessage" now, on this thread, on the default centre.
  static void postProgressMessage(const void* object, const QString& text, bool critical);
  // The text with its control characters escaped ("\n", "\r", "\t", "\u001B").
  static QString escapeControlCharacters(const QString& text);

 private:
  // The record as lines name it in this mode ("nil" when absent).
  QString nameInMode(LogMode mode, const std::optional<QString>& recordName) const;
  QString errorText(LogMode mode, const CloudLogError& error) const;
  void writeLine(const QString& line) const;
  void setProgressLocked(const QString& text, bool critical);

  const void* object_;
  std::shared_ptr<const Clock> clock_;
  LineSink sink_;
  ProgressPoster poster_;
  std::atomic<LogMode> mode_{LogMode::none};

  mutable std::mutex mutex_;
  qint64 pushCount_ = 0;
  qint64 pullCount_ = 0;
  qint64 pullSameCount_ = 0;
  QString lastProgressMessage_;
  qint64 lastProgressMs_ = 0;
  bool lastProgressMessageIsCritical_ = false;
};

}  // namespace brimwald
