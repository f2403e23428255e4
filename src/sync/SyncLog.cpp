/*
 * Turns the log cases of the sync into log lines and progress texts, both driven by one table row
 * per case. log looks up the row, writes its line in the detail the current mode permits, then
 * under mutex_ updates the counters and hands the progress text to setProgressLocked, which stores
 * it and posts it unless the last post was too recent. Lines are written without the lock,
 * progress is posted with it held. The mode silences lines only; counters and progress go on
 * regardless. startSession resets the counters and belongs before the first record of a session.
 */
#include "sync/SyncLog.h"

#include <QUrl>
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "foundation/DebugLog.h"
#include "foundation/MainQueue.h"
#include "foundation/NotificationCenter.h"
#include "store/Identifiers.h"
#include "sync/CloudNames.h"

namespace brimwald {

namespace {

using LogMessage = SyncLog::LogMessage;
using LogMode = SyncLog::LogMode;

// How a case's line is made from its fixed texts and arguments.
enum class Line : std::uint8_t {
  none,              // no line
  fixed,             // text
  fixedThenIdle,     // text, then text2
  banner,            // 220 hyphens, a rule as long as text, text, the rule again
  withName,          // text + zone name or subscription identifier
  withRecord,        // text + record name (customer: kind word)
  error,             // text + error text; without an error text2 (the nil text)
  recordCompletion,  // text + record name + ", Error: " + error text or "nil"
  recordChanged,     // text + record name (customer: kind word); verbose: text2 + description
  retryDelay,        // text + whole seconds + " seconds"
};

// What a case changes beside its line.
enum class Effect : std::uint8_t {
  none,
  countPull,         // logPullCount + 1, then "Receiving change %1"
  countPullSame,     // logPullSameCount + 1, then "Validating change %1"
  countPushAfterLine,  // logPushCount + 1 after the line
  pushProgress,      // the upload progress text of one record
};

// One row holds everything log needs to know about a case. text may be null only with Line::none,
// and text2 is read only for fixedThenIdle, error and recordChanged.
struct Row {
  LogMessage message;
  Line line;
  const char* text;
  const char* text2;
  // With countPull and countPullSame the text must be present and hold %1, since log fills in the
  // counter without a null check; in other rows a %1 would be shown as it stands.
  const char* progress;  // null: no progress text
  bool critical;
  Effect effect;
};

// Three pull cases share this text and pullCount_: a changed record, a deletion of one that exists
// and a record readable again. After 4 such records the next shows "Receiving change 5".
constexpr const char* kReceiving = "Receiving change %1";
constexpr const char* kValidating = "Validating change %1";
constexpr int kBannerWidth = 220;

// clang-format off
constexpr std::array<Row, SyncLog::kLogMessageCount> kRows{{
  {LogMessage::announce_syncInitiated, Line::banner, "SYNC SESSION STARTING", nullptr, "Syncing\u2026", false, Effect::none},
  {LogMessage::announce_resetSyncInitiated, Line::banner, "RESET SYNC SESSION STARTING", nullptr, "Reset syncing\u2026", true, Effect::none},
  {LogMessage::warning_alreadySyncing, Line::fixed, "SYNC > WARNING > Sync initiated but will be ignored since already syncing.", nullptr, nullptr, false, Effect::none},
  {LogMessage::warning_notReachable, Line::fixed, "SYNC > WARNING > An internet connection is not currently available.", nullptr, nullptr, false, Effect::none},
  {LogMessage::warning_notReachableDuringSync, Line::fixedThenIdle, "SYNC > WARNING > Internet connection dropped during sync.", "SYNC > STATE > IDLE", "Finished", false, Effect::none},
  {LogMessage::pause, Line::fixed, "SYNC > PAUSE", nullptr, nullptr, false, Effect::none},
  {LogMessage::pauseIgnoredAlreadySyncing, Line::fixed, "SYNC > PAUSE IGNORED: ALREADY SYNCING", nullptr, nullptr, false, Effect::none},
  {LogMessage::resume, Line::fixed, "SYNC > RESUME", nullptr, nullptr, false, Effect::none},
  {LogMessage::resumeIgnoredNotPaused, Line::fixed, "SYNC > RESUME IGNORED: NOT PAUSED", nullptr, nullptr, false, Effect::none},

  {LogMessage::state_resetAll, Line::fixed, "SYNC > STATE > RESET ALL", nullptr, "Resetting\u2026", true, Effect::none},
  {LogMessage::state_resetFetching, Line::fixed, "SYNC > STATE > RESET FETCHING", nullptr, "Resetting\u2026", true, Effect::none},
  {LogMessage::state_accountStatus, Line::fixed, "SYNC > STATE > ACCOUNT STATUS", nullptr, "Checking status\u2026", false, Effect::none},
  {LogMessage::state_user, Line::fixed, "SYNC > STATE > USER", nullptr, "Checking account\u2026", false, Effect::none},
  {LogMessage::state_recordZones, Line::fixed, "SYNC > STATE > RECORD ZONES", nullptr, "Checking zones\u2026", false, Effect::none},
  // The push shows its per-record texts only; a session's count starts at 1, so an entry
  // text bound to a count of 0 would never show.
  {LogMessage::state_push, Line::fixed, "SYNC > STATE > PUSH", nullptr, nullptr, false, Effect::none},
  {LogMessage::state_pull, Line::fixed, "SYNC > STATE > PULL", nullptr, "Requesting changes\u2026", false, Effect::none},
  {LogMessage::state_subscriptions, Line::fixed, "SYNC > STATE > SUBSCRIPTIONS", nullptr, "Checking setup\u2026", false, Effect::none},
  {LogMessage::state_idle, Line::fixed, "SYNC > STATE > IDLE", nullptr, "Finished", false, Effect::none},

  {LogMessage::accountStatus_available, Line::fixed, "SYNC > Account Status > Available", nullptr, "Status confirmed", false, Effect::none},
  {LogMessage::accountStatus_unavailable, Line::error, "SYNC > Account Status > Unavailable > Error: ", "SYNC > Account Status > Unavailable: nil", "Status problem", true, Effect::none},
  {LogMessage::user_completionSuccess, Line::fixed, "SYNC > User > Completion > Success", nullptr, "Account confirmed", false, Effect::none},
  {LogMessage::user_completionError, Line::error, "SYNC > User > Completion > Error: ", "SYNC > User > Completion > Error: nil", "Account problem", true, Effect::none},

  {LogMessage::recordZones_fetchCompletionSuccess, Line::fixed, "SYNC > Record Zones > Fetch > Completion > Success", nullptr, "Zones confirmed", false, Effect::none},
  {LogMessage::recordZones_fetchCompletionZoneID, Line::withName, "SYNC > Record Zones > Fetch > Completion > ID: ", nullptr, nullptr, false, Effect::none},
  {LogMessage::recordZones_fetchCompletionError, Line::error, "SYNC > Record Zones > Fetch > Completion > Error: ", "SYNC > Record Zones > Fetch > Completion > Error: nil", "Zones problem", true, Effect::none},
  {LogMessage::recordZones_modifyCompletionSuccess, Line::fixed, "SYNC > Record Zones > Modify > Completion > Success", nullptr, "Zones confirmed", false, Effect::none},
  {LogMessage::recordZones_modifyCompletionZoneID, Line::withName, "SYNC > Record Zones > Modify > Completion > ID: ", nullptr, nullptr, false, Effect::none},
  {LogMessage::recordZones_modifyCompletionDeletedZoneID, Line::withName, "SYNC > Record Zones > Modify > Completion > Deleted ID: ", nullptr, nullptr, false, Effect::none},
  {LogMessage::recordZones_modifyCompletionError, Line::error, "SYNC > Record Zones > Modify > Completion > Error: ", "SYNC > Record Zones > Modify > Completion > Error: nil", "Zones problem", true, Effect::none},
  {LogMessage::recordZones_fetchPurseCompletionSuccess, Line::fixed, "SYNC > Record Zones > Fetch Purse > Completion > Success", nullptr, "Authentication confirmed", false, Effect::none},
  {LogMessage::recordZones_fetchPurseCompletionError, Line::error, "SYNC > Record Zones > Fetch Purse > Completion > Error: ", "SYNC > Record Zones > Fetch Purse > Completion > Error: nil", "Authentication problem", true, Effect::none},
  {LogMessage::recordZones_modifyPurseCompletionSuccess, Line::fixed, "SYNC > Record Zones > Modify Purse > Completion > Success", nullptr, "Authentication confirmed", false, Effect::none},
  {LogMessage::recordZones_modifyPurseCompletionError, Line::error, "SYNC > Record Zones > Modify Purse > Completion > Error: ", "SYNC > Record Zones > Modify Purse > Completion > Error: nil", "Authentication problem", true, Effect::none},

  {LogMessage::push_recordProgress, Line::none, nullptr, nullptr, nullptr, false, Effect::pushProgress},
  {LogMessage::push_recordCompletionError, Line::recordCompletion, "SYNC > Push > Record Completion > ID: ", nullptr, "Error sending", false, Effect::none},
  {LogMessage::push_recordCompletionErrorSpecial, Line::recordCompletion, "SYNC > Push > Record Completion > ID: ", nullptr, nullptr, false, Effect::countPushAfterLine},
  {LogMessage::push_completionSuccess, Line::fixed, "SYNC > Push > Completion > Success", nullptr, nullptr, false, Effect::none},
  {LogMessage::push_completionError, Line::error, "SYNC > Push > Completion > Error: ", "SYNC > Push > Completion > Error: nil", nullptr, false, Effect::none},
  {LogMessage::push_completionErrorActionAbortNoInternet, Line::fixed, "SYNC > Push > Completion > Error > Abort No Internet", nullptr, "No internet", false, Effect::none},
  {LogMessage::push_completionErrorActionFail, Line::fixed, "SYNC > Push > Completion > Error > Fail", nullptr, "Error sending", false, Effect::none},
  {LogMessage::push_completionErrorActionIgnore, Line::fixed, "SYNC > Push > Completion > Error > Ignore", nullptr, nullptr, false, Effect::none},
  {LogMessage::push_completionErrorActionProcessPartials, Line::fixed, "SYNC > Push > Completion > Error > Process Partials", nullptr, nullptr, false, Effect::none},
  {LogMessage::push_completionErrorActionProcessPartialsResolveConflict, Line::fixed, "SYNC > Push > Completion > Error > Process Partials > Resolve Conflict", nullptr, nullptr, false, Effect::none},
  {LogMessage::push_completionErrorActionProcessPartialsResolveConflictDelete, Line::withRecord, "SYNC > Push > Completion > Error > Process Partials > Resolve Conflict > Delete Record ID: ", nullptr, nullptr, false, Effect::none},
  {LogMessage::push_completionErrorActionProcessPartialsResolveConflictOwnUpload, Line::withRecord, "SYNC > Push > Completion > Error > Process Partials > Resolve Conflict > Own Upload Record ID: ", nullptr, nullptr, false, Effect::none},
  {LogMessage::push_completionErrorActionProcessPartialsUnknownItem, Line::fixed, "SYNC > Push > Completion > Error > Process Partials > Unknown Item (MAJOR)", nullptr, nullptr, false, Effect::none},
  {LogMessage::push_completionErrorActionProcessPartialsUnknownError, Line::fixed, "SYNC > Push > Completion > Error > Process Partials > Unknown Error (MAJOR)", nullptr, nullptr, false, Effect::none},
  {LogMessage::push_completionErrorActionProcessPartialsUnreadableRecord, Line::withRecord, "SYNC > Push > Completion > Error > Process Partials > Unreadable Record ID: ", nullptr, nullptr, false, Effect::none},
  {LogMessage::push_completionErrorActionProcessPartialsBroadcastNotifications, Line::fixed, "SYNC > Push > Completion > Process Partials > BroadcastNotifications", nullptr, nullptr, false, Effect::none},
  {LogMessage::push_completionErrorActionDecreaseBatchSize, Line::fixed, "SYNC > Push > Completion > Error > Decrease Batch Size", nullptr, nullptr, false, Effect::none},
  {LogMessage::push_completionErrorActionRetry, Line::fixed, "SYNC > Push > Completion > Error > Retry", nullptr, "Sending delayed", true, Effect::none},
  {LogMessage::push_completionErrorActionRetryDelay, Line::retryDelay, "SYNC > Push > Completion > Error > Retry Delay: ", nullptr, "Sending delayed", true, Effect::none},
  {LogMessage::push_completionErrorActionReauthenticate, Line::fixed, "SYNC > Push > Completion > Error > Re-authenticate", nullptr, "Authentication required", true, Effect::none},

  {LogMessage::pull_databaseChangesCompletionSuccess, Line::fixed, "SYNC > Pull > Database Changes > Completion > Success", nullptr, nullptr, false, Effect::none},
  {LogMessage::pull_databaseChangesCompletionError, Line::error, "SYNC > Pull > Database Changes > Completion > Error: ", "SYNC > Pull > Database Changes > Completion > Error: nil", nullptr, false, Effect::none},
  {LogMessage::pull_recordZoneChangesTokenUpdated, Line::fixed, "SYNC > Pull > Record Zone Changes > Token Updated", nullptr, nullptr, false, Effect::none},
  {LogMessage::pull_recordZoneChangesRecordChanged, Line::recordChanged, "SYNC > Pull > Record Zone Changes > Record Changed ID: ", "SYNC > Pull > Record Zone Changes > Record Changed: ", kReceiving, false, Effect::countPull},
  {LogMessage::pull_recordZoneChangesRecordChangedButSame, Line::recordChanged, "SYNC > Pull > Record Zone Changes > Record Changed (Same) ID: ", "SYNC > Pull > Record Zone Changes > Record Changed (Same): ", kValidating, false, Effect::countPullSame},
  {LogMessage::pull_recordZoneChangesRecordDeletedExists, Line::withRecord, "SYNC > Pull > Record Zone Changes > Record ID Deleted (Exists): ", nullptr, kReceiving, false, Effect::countPull},
  {LogMessage::pull_recordZoneChangesRecordDeletedDoesNotExist, Line::withRecord, "SYNC > Pull > Record Zone Changes > Record ID Deleted (Does Not Exist): ", nullptr, kValidating, false, Effect::countPullSame},
  {LogMessage::pull_recordZoneChangesRecordRejected, Line::withRecord, "SYNC > Pull > Record Zone Changes > Record Rejected: ", nullptr, nullptr, false, Effect::none},
  {LogMessage::pull_recordZoneChangesRecordNotApplied, Line::withRecord, "SYNC > Pull > Record Zone Changes > Record Not Applied: ", nullptr, nullptr, false, Effect::none},
  {LogMessage::pull_recordZoneChangesRecordUnreadable, Line::withRecord, "SYNC > Pull > Record Zone Changes > Record Unreadable (Set Aside): ", nullptr, nullptr, false, Effect::none},
  {LogMessage::pull_recordZoneChangesRecordReadableAgain, Line::withRecord, "SYNC > Pull > Record Zone Changes > Record Readable Again: ", nullptr, kReceiving, false, Effect::countPull},
  {LogMessage::pull_recordZoneChangesCompletion, Line::fixed, "SYNC > Pull > Record Zone Changes > Completion", nullptr, nullptr, false, Effect::none},
  {LogMessage::pull_recordZoneChangesCompletionSuccess, Line::fixed, "SYNC > Pull > Record Zone Changes > Completion > Success", nullptr, nullptr, false, Effect::none},
  {LogMessage::pull_recordZoneChangesCompletionBroadcastNotifications, Line::fixed, "SYNC > Pull > Record Zone Changes > Completion > Broadcast Notifications", nullptr, nullptr, false, Effect::none},
  {LogMessage::pull_recordZoneChangesCompletionError, Line::error, "SYNC > Pull > Record Zone Changes > Completion > Error: ", "SYNC > Pull > Record Zone Changes > Completion > Error: nil", nullptr, false, Effect::none},
  {LogMessage::pull_recordZoneChangesCompletionErrorActionAbortNoInternet, Line::fixed, "SYNC > Pull > Record Zone Changes > Completion > Error > Abort No Internet", nullptr, "No internet", true, Effect::none},
  {LogMessage::pull_recordZoneChangesCompletionErrorActionFail, Line::fixed, "SYNC > Pull > Record Zone Changes > Completion > Error > Fail", nullptr, "Error receiving", true, Effect::none},
  {LogMessage::pull_recordZoneChangesCompletionErrorActionRetry, Line::fixed, "SYNC > Pull > Record Zone Changes > Completion > Error > Retry", nullptr, "Receiving delayed", true, Effect::none},
  {LogMessage::pull_recordZoneChangesCompletionErrorActionRetryDelay, Line::retryDelay, "SYNC > Pull > Record Zone Changes > Completion > Error > Retry Delay: ", nullptr, "Receiving delayed", true, Effect::none},
  {LogMessage::pull_recordZoneChangesCompletionErrorActionReauthenticate, Line::fixed, "SYNC > Pull > Record Zone Changes > Completion > Error > Re-authenticate", nullptr, "Authentication required", true, Effect::none},
  {LogMessage::pull_recordZoneChangesCompletionErrorActionResyncFromScratch, Line::fixed, "SYNC > Pull > Record Zone Changes > Completion > Error > Resync From Scratch", nullptr, "Resetting\u2026", true, Effect::none},

  {LogMessage::subscriptions_fetchCompletionSuccess, Line::fixed, "SYNC > Subscriptions > Fetch > Completion > Success", nullptr, "Setup confirmed", false, Effect::none},
  {LogMessage::subscriptions_fetchCompletionSubscriptionID, Line::withName, "SYNC > Subscriptions > Fetch > Completion > ID: ", nullptr, nullptr, false, Effect::none},
  {LogMessage::subscriptions_fetchCompletionError, Line::error, "SYNC > Subscriptions > Fetch > Completion > Error: ", "SYNC > Subscriptions > Fetch > Completion > Error: nil", "Setup problem", true, Effect::none},
  {LogMessage::subscriptions_modifyCompletionSuccess, Line::fixed, "SYNC > Subscriptions > Modify > Completion > Success", nullptr, "Setup confirmed", false, Effect::none},
  {LogMessage::subscriptions_modifyCompletionSubscriptionID, Line::withName, "SYNC > Subscriptions > Modify > Completion > ID: ", nullptr, nullptr, false, Effect::none},
  {LogMessage::subscriptions_modifyCompletionDeletedSubscriptionID, Line::withName, "SYNC > Subscriptions > Modify > Completion > Deleted ID: ", nullptr, nullptr, false, Effect::none},
  {LogMessage::subscriptions_modifyCompletionError, Line::error, "SYNC > Subscriptions > Modify > Completion > Error: ", "SYNC > Subscriptions > Modify > Completion > Error: nil", "Setup problem", true, Effect::none},
}};
// clang-format on

constexpr bool rowsMatchCases() {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (static_cast<std::size_t>(kRows[i].message) != i) {
      return false;
    }
  }
  return true;
}
// Turns a misplaced row into a build failure. log uses a case's numeric value as index into kRows
// without searching, so swapped rows would otherwise give one case the line and counter of
// another.
static_assert(rowsMatchCases(), "every log case needs its row, in case order");

// A progress text is posted only if more than this time has passed since the last post: after a
// post at 1000 ms, one at 1500 ms is held back and one at 1501 ms goes out.
constexpr qint64 kThrottleMs = 500;
// Has to stay larger than kThrottleMs, because setting the last post this far into the past is
// what lets the next text through.
constexpr qint64 kRebroadcastBackdateMs = 5000;

// UTF-8 rather than Latin-1, because the progress texts contain the ellipsis U+2026, which Latin-1
// lacks.
QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// Field keys whose values never reach the log, not even as a size: the blob password of
// the purse, the note text and the note's location.
bool isRedactedKey(const QString& key) {
  // Exact, case-sensitive matches. A new field with private content belongs in this list above all
  // when it is a number or a date, since describeValue prints those in full, while it reduces
  // ordinary text to a byte count.
  return key == QLatin1String("value") || key == QLatin1String("summary") ||
         key == QLatin1String("searchable") || key == QLatin1String("latitude") ||
         key == QLatin1String("longitude");
}

// Keys whose string values are identifiers or type codes rather than user text.
bool isIdentifierKey(const QString& key) {
  // The first test is needed beside the suffix test: endsWith is case-sensitive, so
  // "folderIdentifier" passes through the suffix but plain "identifier" does not.
  return key == QLatin1String("identifier") || key == QLatin1String("type") ||
         key.endsWith(QLatin1String("Identifier"));
}

// Gives the form in which one field may appear in the log: identifiers, numbers, booleans and
// dates in full, other text and bytes as a size, the rest as a placeholder or type name. The key
// decides as much as the type does.
QString describeValue(const QString& key, const QVariant& value) {
  // Comes before the nil test, so a redacted field does not even show whether it has a value.
  if (isRedactedKey(key)) {
    return QStringLiteral("<redacted>");
  }
  if (!value.isValid() || value.isNull()) {
    return QStringLiteral("nil");
  }
  switch (value.metaType().id()) {
    case QMetaType::QString: {
      const QString string = value.toString();
      if (isIdentifierKey(key)) {
        return SyncLog::escapeControlCharacters(string);
      }
      // Counts UTF-8 bytes, not characters: "é" gives 2.
      return QStringLiteral("<text, %1 bytes>").arg(string.toUtf8().size());
    }
    case QMetaType::QByteArray:
      return QStringLiteral("<data, %1 bytes>").arg(value.toByteArray().size());
    case QMetaType::QUrl:
      return QStringLiteral("<asset>");
    case QMetaType::Bool:
      return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
      return value.toString();
    case QMetaType::Double:
    case QMetaType::Float:
      // 17 significant digits are enough to recover any double exactly; 0.1 prints as
      // 0.10000000000000001.
      return QString::number(value.toDouble(), 'g', 17);
    case QMetaType::QDateTime:
      return value.toDateTime().toUTC().toString(Qt::ISODateWithMs);
    default:
      // Lists, maps and other types show their type name only, so values nested in them cannot
      // pass by the key tests above.
      return QStringLiteral("<%1>").arg(QString::fromLatin1(value.typeName()));
  }
}

// The whole seconds of a retry-after value (truncated; not finite or negative gives 0).
qint64 wholeSeconds(double seconds) {
  // NaN needs the isfinite test, as it compares false with 0 and would reach the cast below.
  if (!std::isfinite(seconds) || seconds <= 0) {
    return 0;
  }
  // The largest qint64, 2^63 - 1, rounds up to 2^63 as a double, which no longer fits; hence >=
  // here, as casting such a value is undefined.
  if (seconds >= static_cast<double>(std::numeric_limits<qint64>::max())) {
    return std::numeric_limits<qint64>::max();
  }
  return static_cast<qint64>(seconds);
}

}  // namespace

// --- CloudLogError and LoggedRecord ---

QString CloudLogError::fullDescription() const {
  QStringList info;
  // Values that cannot be converted to a string appear as their type name in angle brackets, so no
  // key is dropped.
  for (auto it = userInfo.cbegin(); it != userInfo.cend(); ++it) {
    const QVariant& value = it.value();
    const QString printed = value.canConvert<QString>() ? value.toString()
                                                        : QStringLiteral("<%1>").arg(QString::fromLatin1(value.typeName()));
    info << it.key() + QLatin1Char('=') + printed;
  }
  // The four strings are filled in by one arg call, so a "%2" inside the domain or description is
  // left as text; chained calls would replace it.
  const QString full = QStringLiteral("Error Domain=%1 Code=%2 \"%3\" UserInfo={%4}")
                           .arg(domain, QString::number(code), localizedDescription, info.join(QStringLiteral(", ")));
  // Escaping the finished text covers keys, values and description together and keeps the error on
  // one log line.
  return SyncLog::escapeControlCharacters(full);
}

QString LoggedRecord::description() const {
  QStringList values;
  for (const auto& [key, value] : fields) {
    // The key is escaped only for print; describeValue gets the raw key, which its tests compare.
    values << SyncLog::escapeControlCharacters(key) + QLatin1Char('=') + describeValue(key, value);
  }
  return QStringLiteral("{recordType=%1, recordName=%2, zone=%3, changeTag=%4, fields={%5}}")
      .arg(SyncLog::escapeControlCharacters(recordType), SyncLog::escapeControlCharacters(recordName),
           SyncLog::escapeControlCharacters(zoneName),
           recordChangeTag ? SyncLog::escapeControlCharacters(*recordChangeTag) : QStringLiteral("nil"),
           values.join(QStringLiteral(", ")));
}

// --- SyncLog ---

SyncLog::SyncLog(const void* notificationObject, std::shared_ptr<const Clock> clock, LineSink sink,
                 ProgressPoster poster)
    : object_(notificationObject),
      clock_(clock ? std::move(clock) : SystemClock::shared()),
      sink_(sink ? std::move(sink) : LineSink([](const QString& line) { debugLog(line); })),
      poster_(std::move(poster)) {
  if (!poster_) {
    // Without a poster the text goes through the main queue to the notification centre. The
    // lambdas capture the object pointer and not this, so a block still queued when the SyncLog is
    // destroyed does not touch it.
    const void* object = object_;
    poster_ = [object](const QString& message, bool critical) {
      MainQueue::post([object, message, critical] { postProgressMessage(object, message, critical); });
    };
  }
  // Places the last post 5 seconds before construction, so the first progress text passes the 500
  // ms throttle at once. Until then logLastProgressDate returns this backdated time.
  lastProgressMs_ = clock_->nowMs() - kRebroadcastBackdateMs;
}

SyncLog::LogMode SyncLog::logMode() const { return mode_.load(); }

void SyncLog::setLogMode(LogMode mode) { mode_.store(mode); }

// Resets the counters only; the last progress text and its time carry over into the new session.
void SyncLog::startSession() {
  std::lock_guard lock(mutex_);
  // Starts at 1 because the push count is printed before it is raised: it names the record now
  // being sent. The pull counts are raised before they are printed and so start at 0; either way
  // the first record shows as 1.
  pushCount_ = 1;
  pullCount_ = 0;
  pullSameCount_ = 0;
}

qint64 SyncLog::logPushCount() const {
  std::lock_guard lock(mutex_);
  return pushCount_;
}

qint64 SyncLog::logPullCount() const {
  std::lock_guard lock(mutex_);
  return pullCount_;
}

qint64 SyncLog::logPullSameCount() const {
  std::lock_guard lock(mutex_);
  return pullSameCount_;
}

QString SyncLog::logLastProgressMessage() const {
  std::lock_guard lock(mutex_);
  return lastProgressMessage_;
}

// The time of the last post, not of the last text: a text held back by the throttle changes
// lastProgressMessage_ and leaves this as it was.
QDateTime SyncLog::logLastProgressDate() const {
  std::lock_guard lock(mutex_);
  return QDateTime::fromMSecsSinceEpoch(lastProgressMs_);
}

bool SyncLog::logLastProgressMessageIsCritical() const {
  std::lock_guard lock(mutex_);
  return lastProgressMessageIsCritical_;
}

// Works in a fixed order: the line first, without the lock, then counters and progress under it.
// Each member of args matters only to the rows whose Line or Effect reads it.
void SyncLog::log(LogMessage message, const LogArgs& args) {
  const Row& row = kRows[static_cast<std::size_t>(message)];
  // logPushRecordProgress takes mutex_ itself and writes no line, so this case leaves before both
  // stages below.
  if (row.effect == Effect::pushProgress) {
    logPushRecordProgress(args.fraction);
    return;
  }

  // Read once, so that a setLogMode call from another thread cannot change the detail halfway
  // through a line.
  const LogMode mode = mode_.load();
  if (mode != LogMode::none) {
    std::optional<QString> recordName = args.recordName;
    if (!recordName && args.record) {
      // An explicit recordName wins; the name inside the record is only the fallback.
      recordName = args.record->recordName;
    }
    switch (row.line) {
      case Line::none:
        break;
      case Line::fixed:
        writeLine(text(row.text));
        break;
      case Line::fixedThenIdle:
        writeLine(text(row.text));
        writeLine(text(row.text2));
        break;
      case Line::banner: {
        const QString title = text(row.text);
        const QString rule(title.size(), QLatin1Char('-'));
        writeLine(QString(kBannerWidth, QLatin1Char('-')));
        writeLine(rule);
        writeLine(title);
        writeLine(rule);
        break;
      }
      case Line::withName:
        writeLine(text(row.text) + escapeControlCharacters(args.name));
        break;
      case Line::withRecord:
        writeLine(text(row.text) + nameInMode(mode, recordName));
        break;
      case Line::error:
        writeLine(args.error ? text(row.text) + errorText(mode, *args.error) : text(row.text2));
        break;
      case Line::recordCompletion:
        writeLine(text(row.text) + nameInMode(mode, recordName) + QStringLiteral(", Error: ") +
                  (args.error ? errorText(mode, *args.error) : QStringLiteral("nil")));
        break;
      case Line::recordChanged:
        if (mode == LogMode::verbose) {
          // Verbose mode without a record still gives a line, with the escaped name or "nil" after
          // the verbose prefix.
          writeLine(text(row.text2) + (args.record ? args.record->description() : nameInMode(mode, recordName)));
        } else {
          writeLine(text(row.text) + nameInMode(mode, recordName));
        }
        break;
      case Line::retryDelay:
        // A retry-after of 2.9 prints as "2 seconds".
        writeLine(text(row.text) + QString::number(wholeSeconds(args.retryAfterSeconds)) +
                  QStringLiteral(" seconds"));
        break;
    }
  }

  // Reached in LogMode::none as well, so the counts and the progress display do not depend on
  // logging. Raising a count and building its text share one lock section, so two threads cannot
  // show the same number for two records.
  std::lock_guard lock(mutex_);
  switch (row.effect) {
    case Effect::countPull:
      ++pullCount_;
      setProgressLocked(text(row.progress).arg(pullCount_), row.critical);
      // Leaves before the plain progress step below, which would set the same text again with its
      // %1 unfilled.
      return;
    case Effect::countPullSame:
      ++pullSameCount_;
      setProgressLocked(text(row.progress).arg(pullSameCount_), row.critical);
      return;
    case Effect::countPushAfterLine:
      // Raises the same number that logPushRecordProgress prints, so the next progress report
      // names the following record. The row has no progress text of its own.
      ++pushCount_;
      break;
    case Effect::none:
    case Effect::pushProgress:
      break;
  }
  if (row.progress) {
    setProgressLocked(text(row.progress), row.critical);
  }
}

void SyncLog::setProgressMessage(const QString& message, bool critical) {
  std::lock_guard lock(mutex_);
  setProgressLocked(message, critical);
}

// Needs mutex_ held by the caller. The text is stored in any case and posted only past the
// throttle; a text held back is not sent later by itself, but stays available to
// logLastProgressMessage and rebroadcastProgressMessage. poster_ runs inside the lock, so it must
// return without calling a method that takes mutex_.
void SyncLog::setProgressLocked(const QString& message, bool critical) {
  const qint64 now = clock_->nowMs();
  const qint64 elapsedMs = now - lastProgressMs_;
  lastProgressMessage_ = message;
  if (elapsedMs > kThrottleMs) {
    // Moves only on a post. Were it moved by each text, a steady stream of texts less than 500 ms
    // apart would never get through.
    lastProgressMs_ = now;
    poster_(message, critical);
  }
}

// Sends the stored text again at once, even if the throttle held it back before.
void SyncLog::rebroadcastProgressMessage() {
  std::lock_guard lock(mutex_);
  if (lastProgressMessage_.isEmpty()) {
    return;
  }
  // Makes the elapsed time in the next call about 5000 ms, which beats the throttle; that call
  // then sets the real time of the post.
  lastProgressMs_ = clock_->nowMs() - kRebroadcastBackdateMs;
  setProgressLocked(lastProgressMessage_, lastProgressMessageIsCritical_);
}

// Sets progress only and writes no log line: pushCount_ 3 and a fraction of 0.5 give "Sending
// change 3—50%".
void SyncLog::logPushRecordProgress(double fraction) {
  std::lock_guard lock(mutex_);
  const double scaled = 100.0 * fraction;
  // NaN and infinity show as 0. The clamp keeps the cast inside the range of qint64, outside which
  // it would be undefined; the cast truncates, so 0.999 shows 99%.
  const qint64 percent = std::isfinite(scaled) ? static_cast<qint64>(std::clamp(scaled, -1e15, 1e15)) : 0;
  const QString message = QStringLiteral("Sending change %1\u2014%2%").arg(pushCount_).arg(percent);
  // The text was built above with the old count, so the finished record shows its own number: with
  // pushCount_ 3 it reads "Sending change 3—100%" and the next report starts at 4. Only exactly
  // 1.0 counts as finished, and each such report raises the count.
  if (fraction == 1.0) {
    ++pushCount_;
  }
  setProgressLocked(message, false);
}

// Writes the line if the mode allows it and sets the progress text whatever the mode.
void SyncLog::logError(const CloudLogError* error, const QString& progressText, const QString& prefix,
                       const QString& nilText) {
  logCompletionError(error, prefix, nilText);
  setProgressMessage(progressText, true);
}

void SyncLog::logCompletionError(const CloudLogError* error, const QString& prefix, const QString& nilText) {
  const LogMode mode = mode_.load();
  if (mode == LogMode::none) {
    return;
  }
  writeLine(error ? prefix + errorText(mode, *error) : nilText);
}

void SyncLog::logPushLoggedChanges(qint64 adds, qint64 deletes, qint64 updates) {
  // The three totals name no record, so customer and verbose mode get the same line.
  if (mode_.load() == LogMode::none) {
    return;
  }
  writeLine(QStringLiteral("SYNC > Push > Logged Changes > Adds: %1, Deletes: %2, Updates: %3")
                .arg(adds)
                .arg(deletes)
                .arg(updates));
}

void SyncLog::logPushMaxBatchSize(qint64 maximum) {
  if (mode_.load() == LogMode::none) {
    return;
  }
  writeLine(QStringLiteral("SYNC > Push > Max Batch Size > %1").arg(maximum));
}

void SyncLog::logPushActual(const QStringList& saveRecordNames, const QStringList& deleteRecordNames) {
  const LogMode mode = mode_.load();
  if (mode == LogMode::none) {
    return;
  }
  writeLine(QStringLiteral("SYNC > Push > Actual > Save Count: %1, Delete Count: %2")
                .arg(saveRecordNames.size())
                .arg(deleteRecordNames.size()));
  // Only verbose mode lists names, one line each; the other modes stop at the counts.
  if (mode != LogMode::verbose) {
    return;
  }
  for (const QString& name : saveRecordNames) {
    writeLine(QStringLiteral("SYNC > Push > Actual > Save ID: ") + escapeControlCharacters(name));
  }
  for (const QString& name : deleteRecordNames) {
    writeLine(QStringLiteral("SYNC > Push > Actual > Delete ID: ") + escapeControlCharacters(name));
  }
}

// A null record is allowed and prints as "nil". Outside verbose mode only the Record ID line is
// written, so record contents stay out of those modes.
void SyncLog::logConflictServerWins(const std::optional<QString>& recordName, const LoggedRecord* attempted,
                                    const LoggedRecord* original, const LoggedRecord* server) {
  const LogMode mode = mode_.load();
  if (mode == LogMode::none) {
    return;
  }
  const QString prefix =
      QStringLiteral("SYNC > Push > Completion > Error > Process Partials > Resolve Conflict > Server Wins > ");
  writeLine(prefix + QStringLiteral("Record ID: ") + nameInMode(mode, recordName));
  if (mode != LogMode::verbose) {
    return;
  }
  const auto describe = [](const LoggedRecord* record) {
    return record ? record->description() : QStringLiteral("nil");
  };
  writeLine(prefix + QStringLiteral("attempted: ") + describe(attempted));
  writeLine(prefix + QStringLiteral("original: ") + describe(original));
  writeLine(prefix + QStringLiteral("server: ") + describe(server));
}

// Reduces a record name to its kind for customer mode: a kind whose identifier prefix is "Abc-"
// gives "Abc". An unknown kind, or a prefix missing or without the final hyphen, gives an empty
// string, so the raw name is never the fallback.
QString SyncLog::recordKindWord(const QString& recordName) {
  const std::optional<RecordType> kind = recordTypeForRecordName(recordName);
  if (!kind) {
    return {};
  }
  const std::optional<QString> prefix = identifierPrefix(*kind);
  if (!prefix || !prefix->endsWith(QLatin1Char('-'))) {
    return {};
  }
  return prefix->chopped(1);
}

// Posts on the calling thread; the default poster reaches it through MainQueue, and a direct
// caller gets no such switch.
void SyncLog::postProgressMessage(const void* object, const QString& message, bool critical) {
  NotificationCenter::defaultCenter().post(QString::fromLatin1(CloudNotificationNames::syncProgressMessage), object,
                                           {{QString::fromLatin1(CloudUserInfoKeys::progressMessage), message},
                                            {QString::fromLatin1(CloudUserInfoKeys::progressMessageIsCritical), critical}});
}

// Keeps one value from breaking a log line in two. Backslashes are left alone, so the result is
// for reading and cannot be turned back reliably.
QString SyncLog::escapeControlCharacters(const QString& value) {
  // C0 controls, DEL, NEL and the Unicode line and paragraph separators.
  const auto isControl = [](QChar c) {
    const char16_t u = c.unicode();
    return u < 0x20 || u == 0x7F || u == 0x85 || u == 0x2028 || u == 0x2029;
  };
  // Without a control character the value is returned as it is, and no new string is built.
  if (std::none_of(value.cbegin(), value.cend(), isControl)) {
    return value;
  }
  QString escaped;
  escaped.reserve(value.size() + 8);
  for (const QChar c : value) {
    if (!isControl(c)) {
      escaped += c;
    } else if (c == QLatin1Char('\n')) {
      escaped += QLatin1String("\\n");
    } else if (c == QLatin1Char('\r')) {
      escaped += QLatin1String("\\r");
    } else if (c == QLatin1Char('\t')) {
      escaped += QLatin1String("\\t");
    } else {
      escaped += QLatin1String("\\u") + QString::number(c.unicode(), 16).toUpper().rightJustified(4, QLatin1Char('0'));
    }
  }
  return escaped;
}

// Customer mode prints the kind word instead of the name, and nothing at all for a missing name or
// unknown kind; the other modes print the escaped name or "nil".
QString SyncLog::nameInMode(LogMode mode, const std::optional<QString>& recordName) const {
  if (mode == LogMode::customer) {
    return recordName ? recordKindWord(*recordName) : QString();
  }
  return recordName ? escapeControlCharacters(*recordName) : QStringLiteral("nil");
}

// Only verbose mode prints domain, code and userInfo. fullDescription escapes its own result, so
// the escape is applied here just to the short text.
QString SyncLog::errorText(LogMode mode, const CloudLogError& error) const {
  return mode == LogMode::verbose ? error.fullDescription() : escapeControlCharacters(error.localizedDescription);
}

// Lines reach the sink through here, on the caller's thread. The methods above call it without
// holding mutex_, so a slow sink does not block the counters.
void SyncLog::writeLine(const QString& line) const { sink_(line); }

}  // namespace brimwald
