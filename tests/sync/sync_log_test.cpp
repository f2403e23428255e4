/*
 * Drives SyncLog through its two outputs and compares both exactly: log lines go straight into a
 * captured vector, while progress texts pass a half-second throttle, wait on the manual main queue
 * and end up in a notification recorder. The fixture owns clock, queue, log and recorder, so a
 * test decides when time passes and when queued posts run. The log mode gates only the lines;
 * counters and progress texts carry on in Mode::none. A table covers single messages, and separate
 * tests cover counters, throttling, redaction, escaping and record kind words.
 */
#include <gtest/gtest.h>

#include <QStringList>
#include <QUrl>
#include <optional>
#include <thread>
#include <vector>

#include "sync/SyncLog.h"
#include "sync/SyncTestSupport.h"
#include "foundation/ManualMainQueue.h"

using namespace brimwald;
using brimwald::test::NotificationRecorder;
using brimwald::test::ScopedManualMainQueue;
using Mode = SyncLog::LogMode;
using Msg = SyncLog::LogMessage;

namespace {

const int kCloud = 0;  // stands for the engine: only its address is used

// One progress post reduced to the two userInfo values the tests compare.
struct Progress {
  QString text;
  bool critical;
  // Compares text and flag member by member, which lets EXPECT_EQ compare whole vectors of posts,
  // including their order and number.
  bool operator==(const Progress&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Progress; without it a failed comparison would print raw bytes instead of the text.
void PrintTo(const Progress& p, std::ostream* os) {
  *os << '"' << p.text.toStdString() << '"' << (p.critical ? " critical" : "");
}

// A log on a manual clock whose lines are captured and whose progress texts go the real way:
// queued on the (manual) main queue and posted on the default centre.
class SyncLogTest : public ::testing::Test {
 protected:
  // Log and recorder get the same address, which ties the recorded posts to this log's engine. The
  // sink appends to lines without a lock, so tests that log from several threads must keep the
  // mode at none.
  SyncLogTest()
      : log(&kCloud, main.clock(), [this](const QString& line) { lines.push_back(line); }),
        recorder(&kCloud) {}

  // Runs the main queue and returns the progress posts that arrived since the last call.
  std::vector<Progress> posted() {
    // Posts are only queued by the log, so the recorder stays empty until this call; skipping it
    // would make a check for "no post" pass for the wrong reason.
    main.queue().runPending();
    std::vector<Progress> result;
    for (const auto& e : recorder.entries()) {
      // These checks sit here so that every test reading its posts through posted() also verifies
      // the notification name and the thread.
      EXPECT_EQ(e.name, "Cloud_SyncProgressMessage");
      EXPECT_TRUE(e.onMainThread);
      result.push_back({e.userInfo.value("ProgressMessage").toString(),
                        e.userInfo.value("ProgressMessageIsCritical").toBool()});
    }
    // Reading consumes the posts: a second call without new log activity returns an empty vector,
    // so keep the result if it is needed twice.
    recorder.clear();
    return result;
  }

  // Declaration order matters: log's initialiser calls main.clock(), so main has to be constructed
  // first. Members are destroyed in reverse, so the log is gone before its clock and queue.
  ScopedManualMainQueue main;
  // Declared before log because the sink passed to the log writes into it; it then also outlives
  // the log.
  std::vector<QString> lines;
  SyncLog log;
  NotificationRecorder recorder;
};

QString hyphens(int n) { return QString(n, '-'); }

// Shared by many rows by address. Concise mode prints only the message; verbose adds domain, code
// and UserInfo, so {"RetryAfter", 12} appears there as UserInfo={RetryAfter=12}.
const CloudLogError kNetworkError{"CKErrorDomain", 3, "The network is unavailable.", {{"RetryAfter", 12}}};

// --- Exact texts per mode -------------------------------------------------------------

struct RowCase {
  // Becomes the last part of the generated test name, so it must be unique in the table and hold
  // only letters, digits and underscores, as GoogleTest requires.
  const char* label;
  Mode mode;
  Msg message;
  // Holds pointers to the error and record, not the objects themselves. Rows are built long before
  // the tests run, so they may point only at objects with static lifetime, such as kNetworkError
  // and kNoteRecord.
  SyncLog::LogArgs args;
  std::vector<QString> lines;
  // An empty optional means the message must post nothing at all, not that the text is left
  // unchecked.
  std::optional<Progress> progress;
};

// Takes the fixture from SyncLogTest and adds only the parameter, so each row runs against a fresh
// log, clock and recorder.
class SyncLogRows : public SyncLogTest, public ::testing::WithParamInterface<RowCase> {};

TEST_P(SyncLogRows, WritesTheExactLinesAndProgressText) {
  const RowCase& c = GetParam();
  log.setLogMode(c.mode);
  // Sets the counters to their starting values, which the texts with numbers rely on, such as
  // "Receiving change 1". It adds no line and no post of its own, or the exact comparisons below
  // would fail.
  log.startSession();
  log.log(c.message, c.args);
  EXPECT_EQ(lines, c.lines);
  // Turns the optional into a list of one or zero posts, so a single comparison catches a missing
  // post, a wrong one and a surplus one.
  const std::vector<Progress> expected = c.progress ? std::vector<Progress>{*c.progress} : std::vector<Progress>{};
  EXPECT_EQ(posted(), expected);
}

// The favorite field is a flag and may be shown as it is, so the verbose rows can expect the
// complete description, with nothing redacted.
const LoggedRecord kNoteRecord{"note", "Note-1", "NoteZone", "7", {{"favorite", true}}};

// The rows show what a mode changes. For the same pulled note, concise writes Note-1, customer
// only the kind Note, and verbose the full record description. In customer mode a name without a
// known kind leaves the end of the line empty, while a missing error or name prints nil. Seconds
// are cut, not rounded: a retry delay of 12.7 reads 12. The critical flag belongs to the message,
// not to the text: "No internet" is not critical after a push but critical after a pull.
INSTANTIATE_TEST_SUITE_P(
    Table, SyncLogRows,
    ::testing::Values(
        RowCase{"SessionBanner", Mode::concise, Msg::announce_syncInitiated, {},
                {hyphens(220), hyphens(21), "SYNC SESSION STARTING", hyphens(21)}, Progress{"Syncing…", false}},
        RowCase{"ResetBanner", Mode::customer, Msg::announce_resetSyncInitiated, {},
                {hyphens(220), hyphens(27), "RESET SYNC SESSION STARTING", hyphens(27)},
                Progress{"Reset syncing…", true}},
        RowCase{"AlreadySyncing", Mode::concise, Msg::warning_alreadySyncing, {},
                {"SYNC > WARNING > Sync initiated but will be ignored since already syncing."}, std::nullopt},
        RowCase{"DroppedDuringSync", Mode::concise, Msg::warning_notReachableDuringSync, {},
                {"SYNC > WARNING > Internet connection dropped during sync.", "SYNC > STATE > IDLE"},
                Progress{"Finished", false}},
        RowCase{"PauseIgnored", Mode::verbose, Msg::pauseIgnoredAlreadySyncing, {},
                {"SYNC > PAUSE IGNORED: ALREADY SYNCING"}, std::nullopt},
        RowCase{"ResumeIgnored", Mode::concise, Msg::resumeIgnoredNotPaused, {},
                {"SYNC > RESUME IGNORED: NOT PAUSED"}, std::nullopt},
        RowCase{"StateResetAll", Mode::concise, Msg::state_resetAll, {}, {"SYNC > STATE > RESET ALL"},
                Progress{"Resetting…", true}},
        RowCase{"StatePushHasNoText", Mode::concise, Msg::state_push, {}, {"SYNC > STATE > PUSH"}, std::nullopt},
        RowCase{"StatePull", Mode::concise, Msg::state_pull, {}, {"SYNC > STATE > PULL"},
                Progress{"Requesting changes…", false}},
        RowCase{"StateSubscriptions", Mode::concise, Msg::state_subscriptions, {},
                {"SYNC > STATE > SUBSCRIPTIONS"}, Progress{"Checking setup…", false}},
        RowCase{"AccountUnavailableConcise", Mode::concise, Msg::accountStatus_unavailable,
                {.error = &kNetworkError},
                {"SYNC > Account Status > Unavailable > Error: The network is unavailable."},
                Progress{"Status problem", true}},
        RowCase{"AccountUnavailableNil", Mode::concise, Msg::accountStatus_unavailable, {},
                {"SYNC > Account Status > Unavailable: nil"}, Progress{"Status problem", true}},
        RowCase{"UserErrorVerbose", Mode::verbose, Msg::user_completionError, {.error = &kNetworkError},
                {"SYNC > User > Completion > Error: Error Domain=CKErrorDomain Code=3 \"The network is "
                 "unavailable.\" UserInfo={RetryAfter=12}"},
                Progress{"Account problem", true}},
        RowCase{"ZoneID", Mode::customer, Msg::recordZones_modifyCompletionDeletedZoneID, {.name = "NoteZone"},
                {"SYNC > Record Zones > Modify > Completion > Deleted ID: NoteZone"}, std::nullopt},
        RowCase{"PurseFetched", Mode::concise, Msg::recordZones_fetchPurseCompletionSuccess, {},
                {"SYNC > Record Zones > Fetch Purse > Completion > Success"},
                Progress{"Authentication confirmed", false}},
        RowCase{"PushRecordErrorConcise", Mode::concise, Msg::push_recordCompletionError,
                {.recordName = "Note-1", .error = &kNetworkError},
                {"SYNC > Push > Record Completion > ID: Note-1, Error: The network is unavailable."},
                Progress{"Error sending", false}},
        RowCase{"PushRecordErrorCustomerNilError", Mode::customer, Msg::push_recordCompletionError,
                {.recordName = "TagAssignment-9"},
                {"SYNC > Push > Record Completion > ID: TagAssignment, Error: nil"}, Progress{"Error sending", false}},
        RowCase{"PushRecordErrorNoName", Mode::concise, Msg::push_recordCompletionError, {},
                {"SYNC > Push > Record Completion > ID: nil, Error: nil"}, Progress{"Error sending", false}},
        RowCase{"PushAbortNoInternetIsNotCritical", Mode::concise, Msg::push_completionErrorActionAbortNoInternet,
                {}, {"SYNC > Push > Completion > Error > Abort No Internet"}, Progress{"No internet", false}},
        RowCase{"PushPartialsBroadcast", Mode::concise,
                Msg::push_completionErrorActionProcessPartialsBroadcastNotifications, {},
                {"SYNC > Push > Completion > Process Partials > BroadcastNotifications"}, std::nullopt},
        RowCase{"PushConflictDelete", Mode::concise,
                Msg::push_completionErrorActionProcessPartialsResolveConflictDelete, {.recordName = "Folder-2"},
                {"SYNC > Push > Completion > Error > Process Partials > Resolve Conflict > Delete Record ID: "
                 "Folder-2"},
                std::nullopt},
        RowCase{"PushRetryDelay", Mode::concise, Msg::push_completionErrorActionRetryDelay,
                {.retryAfterSeconds = 12.7}, {"SYNC > Push > Completion > Error > Retry Delay: 12 seconds"},
                Progress{"Sending delayed", true}},
        RowCase{"PushRetryDelayModeNone", Mode::none, Msg::push_completionErrorActionRetryDelay,
                {.retryAfterSeconds = 3}, {}, Progress{"Sending delayed", true}},
        RowCase{"PullDatabaseErrorNil", Mode::concise, Msg::pull_databaseChangesCompletionError, {},
                {"SYNC > Pull > Database Changes > Completion > Error: nil"}, std::nullopt},
        RowCase{"PullChangedConcise", Mode::concise, Msg::pull_recordZoneChangesRecordChanged,
                {.recordName = "Note-1"}, {"SYNC > Pull > Record Zone Changes > Record Changed ID: Note-1"},
                Progress{"Receiving change 1", false}},
        RowCase{"PullChangedCustomer", Mode::customer, Msg::pull_recordZoneChangesRecordChanged,
                {.record = &kNoteRecord}, {"SYNC > Pull > Record Zone Changes > Record Changed ID: Note"},
                Progress{"Receiving change 1", false}},
        RowCase{"PullChangedVerbose", Mode::verbose, Msg::pull_recordZoneChangesRecordChanged,
                {.record = &kNoteRecord},
                {"SYNC > Pull > Record Zone Changes > Record Changed: {recordType=note, recordName=Note-1, "
                 "zone=NoteZone, changeTag=7, fields={favorite=true}}"},
                Progress{"Receiving change 1", false}},
        RowCase{"PullSameConcise", Mode::concise, Msg::pull_recordZoneChangesRecordChangedButSame,
                {.recordName = "Tag-3"}, {"SYNC > Pull > Record Zone Changes > Record Changed (Same) ID: Tag-3"},
                Progress{"Validating change 1", false}},
        RowCase{"PullDeletedCustomerUnknownKind", Mode::customer,
                Msg::pull_recordZoneChangesRecordDeletedDoesNotExist, {.recordName = "nil"},
                {"SYNC > Pull > Record Zone Changes > Record ID Deleted (Does Not Exist): "},
                Progress{"Validating change 1", false}},
        RowCase{"PullDeletedExistsPurse", Mode::customer, Msg::pull_recordZoneChangesRecordDeletedExists,
                {.recordName = "Purse-BlobPassword"},
                {"SYNC > Pull > Record Zone Changes > Record ID Deleted (Exists): Purse"},
                Progress{"Receiving change 1", false}},
        RowCase{"PullRejectedNameIsEscaped", Mode::concise, Msg::pull_recordZoneChangesRecordRejected,
                {.recordName = "Note-\nSYNC > forged"},
                {"SYNC > Pull > Record Zone Changes > Record Rejected: Note-\\nSYNC > forged"}, std::nullopt},
        RowCase{"PullNotAppliedIsNotCounted", Mode::concise, Msg::pull_recordZoneChangesRecordNotApplied,
                {.recordName = "Content-1"}, {"SYNC > Pull > Record Zone Changes > Record Not Applied: Content-1"},
                std::nullopt},
        RowCase{"PullBroadcast", Mode::concise, Msg::pull_recordZoneChangesCompletionBroadcastNotifications, {},
                {"SYNC > Pull > Record Zone Changes > Completion > Broadcast Notifications"}, std::nullopt},
        RowCase{"PullAbortNoInternetIsCritical", Mode::concise,
                Msg::pull_recordZoneChangesCompletionErrorActionAbortNoInternet, {},
                {"SYNC > Pull > Record Zone Changes > Completion > Error > Abort No Internet"},
                Progress{"No internet", true}},
        RowCase{"PullResync", Mode::concise, Msg::pull_recordZoneChangesCompletionErrorActionResyncFromScratch, {},
                {"SYNC > Pull > Record Zone Changes > Completion > Error > Resync From Scratch"},
                Progress{"Resetting…", true}},
        RowCase{"SubscriptionID", Mode::concise, Msg::subscriptions_fetchCompletionSubscriptionID,
                {.name = "PrivateDatabase"}, {"SYNC > Subscriptions > Fetch > Completion > ID: PrivateDatabase"},
                std::nullopt},
        RowCase{"SubscriptionErrorNil", Mode::customer, Msg::subscriptions_modifyCompletionError, {},
                {"SYNC > Subscriptions > Modify > Completion > Error: nil"}, Progress{"Setup problem", true}},
        RowCase{"ModeNoneWritesNoLine", Mode::none, Msg::announce_syncInitiated, {}, {},
                Progress{"Syncing…", false}}),
    [](const auto& info) { return std::string(info.param.label); });

// Covers the push lines that have methods of their own instead of going through log(). One log is
// reused for all three modes, so lines is cleared at the start of each round.
TEST_F(SyncLogTest, FurtherPushLinesFollowTheMode) {
  const QStringList saves{"Note-1", "Content-1"};
  const QStringList deletes{"Tag-2"};
  for (Mode mode : {Mode::none, Mode::customer, Mode::verbose}) {
    lines.clear();
    log.setLogMode(mode);
    log.logPushLoggedChanges(3, 1, 0);
    log.logPushMaxBatchSize(400);
    log.logPushActual(saves, deletes);
    // The three records are attempted, original and server, in that order. The null original shows
    // that a missing record prints as nil in verbose mode instead of dropping its line.
    log.logConflictServerWins(QString("Note-1"), &kNoteRecord, nullptr, &kNoteRecord);

    // Stays empty for Mode::none, so that round checks that none of the four calls writes
    // anything.
    std::vector<QString> expected;
    if (mode != Mode::none) {
      expected = {"SYNC > Push > Logged Changes > Adds: 3, Deletes: 1, Updates: 0",
                  "SYNC > Push > Max Batch Size > 400", "SYNC > Push > Actual > Save Count: 2, Delete Count: 1"};
    }
    const QString conflict = "SYNC > Push > Completion > Error > Process Partials > Resolve Conflict > Server Wins > ";
    // Customer mode names only the kind of record, so Note-1 shrinks to Note, and the three record
    // descriptions are left out.
    if (mode == Mode::customer) {
      expected.push_back(conflict + "Record ID: Note");
    }
    // Verbose adds one line for each ID after the two counts: two saves and one delete here. The
    // conflict then takes four lines: the full ID and one for each of the three records.
    if (mode == Mode::verbose) {
      const QString description = kNoteRecord.description();
      expected.insert(expected.end(), {"SYNC > Push > Actual > Save ID: Note-1", "SYNC > Push > Actual > Save ID: Content-1",
                                       "SYNC > Push > Actual > Delete ID: Tag-2", conflict + "Record ID: Note-1",
                                       conflict + "attempted: " + description, conflict + "original: nil",
                                       conflict + "server: " + description});
    }
    // The mode is printed as a number because a failure inside the loop would otherwise not tell
    // which round it came from.
    EXPECT_EQ(lines, expected) << "mode " << int(mode);
  }
}

// Mode::none suppresses the line but not the progress text. The last two arguments are the prefix
// put before an error's message and the complete line written when the error is null, which is why
// "PREFIX: nil" appears without anything added.
TEST_F(SyncLogTest, LogErrorWritesByModeAndAlwaysSetsACriticalText) {
  log.setLogMode(Mode::none);
  log.logError(&kNetworkError, "Zones problem", "PREFIX: ", "PREFIX: nil");
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(posted(), (std::vector<Progress>{{"Zones problem", true}}));

  log.setLogMode(Mode::concise);
  log.logError(nullptr, "Zones problem", "PREFIX: ", "PREFIX: nil");
  // Takes the same prefix and null line as logError but no progress text, so it has only a line to
  // check.
  log.logCompletionError(&kNetworkError, "PREFIX: ", "PREFIX: nil");
  EXPECT_EQ(lines, (std::vector<QString>{"PREFIX: nil", "PREFIX: The network is unavailable."}));
}

// --- Counters ---------------------------------------------------------------------------

TEST_F(SyncLogTest, ModeNoneStillCountsAndPostsEveryText) {
  log.setLogMode(Mode::none);
  log.startSession();
  log.log(Msg::pull_recordZoneChangesRecordChanged, {.recordName = "Note-1"});
  // 600 ms is more than the half-second throttle, so each of the three texts is posted and can be
  // compared; with a standing clock only the first would arrive.
  main.clock()->advance(600);
  log.log(Msg::pull_recordZoneChangesRecordDeletedExists, {.recordName = "Note-2"});
  main.clock()->advance(600);
  log.log(Msg::pull_recordZoneChangesRecordChangedButSame, {.recordName = "Note-3"});
  EXPECT_TRUE(lines.empty());
  // Changed and deleted records share one counter, while a record that arrived unchanged has its
  // own. That is why the third text starts again at 1.
  EXPECT_EQ(log.logPullCount(), 2);
  EXPECT_EQ(log.logPullSameCount(), 1);
  EXPECT_EQ(posted(), (std::vector<Progress>{
                          {"Receiving change 1", false}, {"Receiving change 2", false}, {"Validating change 1", false}}));
}

// The push counter holds the number of the change being sent, not of those finished: it is 0
// before a session, 1 after startSession, and moves on when a fraction reaches 1.0. The text is
// built before that step, so the post for 1.0 still says "change 1" although the counter already
// reads 2.
TEST_F(SyncLogTest, PushProgressCountsARecordOnlyWhenItIsComplete) {
  EXPECT_EQ(log.logPushCount(), 0);
  log.startSession();
  // Percentages are cut, not rounded: 0.999 gives 99%, so 100% shows up only for a finished
  // record.
  struct Step {
    double fraction;
    const char* text;
    qint64 countAfter;
  } steps[] = {
      {0.0, "Sending change 1—0%", 1},   {0.999, "Sending change 1—99%", 1}, {1.0, "Sending change 1—100%", 2},
      {0.42, "Sending change 2—42%", 2}, {1.0, "Sending change 2—100%", 3},
  };
  for (const Step& step : steps) {
    // One millisecond past the throttle limit, since a text exactly 500 ms after the last post is
    // still held back.
    main.clock()->advance(501);
    log.log(Msg::push_recordProgress, {.fraction = step.fraction});
    EXPECT_EQ(log.logPushCount(), step.countAfter) << step.text;
    EXPECT_EQ(posted(), (std::vector<Progress>{{step.text, false}}));
  }

  // The special record error counts the record after writing its line, without a text.
  log.setLogMode(Mode::concise);
  log.log(Msg::push_recordCompletionErrorSpecial, {.recordName = "Note-1", .error = &kNetworkError});
  EXPECT_EQ(log.logPushCount(), 4);
  EXPECT_TRUE(posted().empty());

  // A new session puts push back to 1 but both pull counters to 0, because push counts the change
  // under way and pull those already received.
  log.startSession();
  EXPECT_EQ(log.logPushCount(), 1);
  EXPECT_EQ(log.logPullCount(), 0);
  EXPECT_EQ(log.logPullSameCount(), 0);
}

// Four threads each log 500 changed and 500 unchanged records, so each counter must end at 4 × 500
// = 2000; one lost update would show as a smaller number. The mode stays at none, which keeps the
// threads away from the unlocked lines vector.
TEST_F(SyncLogTest, CountersStayExactUnderConcurrentSteps) {
  log.startSession();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < 500; ++i) {
        log.log(Msg::pull_recordZoneChangesRecordChanged, {.recordName = "Note-1"});
        log.log(Msg::pull_recordZoneChangesRecordDeletedDoesNotExist, {.recordName = "Note-2"});
      }
    });
  }
  // Joining first makes the counter reads below final and keeps the threads from using the log
  // after the fixture is gone.
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(log.logPullCount(), 2000);
  EXPECT_EQ(log.logPullSameCount(), 2000);
}

// --- Throttle ---------------------------------------------------------------------------

TEST_F(SyncLogTest, CreationStateLetsTheFirstTextThrough) {
  EXPECT_EQ(log.logMode(), Mode::none);
  EXPECT_EQ(log.logLastProgressMessage(), "");
  EXPECT_FALSE(log.logLastProgressMessageIsCritical());
  // The last post is dated five seconds before creation, well beyond the half-second limit, so the
  // very first text needs no special case.
  EXPECT_EQ(log.logLastProgressDate().toMSecsSinceEpoch(), main.clock()->nowMs() - 5000);
  log.setProgressMessage("Checking status…", false);
  EXPECT_EQ(posted(), (std::vector<Progress>{{"Checking status…", false}}));
  // A post moves the date to the current time, and the throttle measures from there.
  EXPECT_EQ(log.logLastProgressDate().toMSecsSinceEpoch(), main.clock()->nowMs());
}

// On a timeline starting at the first post, texts come at 0, 200, 500 and 501 ms. Those at 200 and
// 500 are held back and the one at 501 goes out, so the gap must be greater than 500 ms, not equal
// to it.
TEST_F(SyncLogTest, PostsAtMostOneTextPerHalfSecond) {
  log.setProgressMessage("Checking status…", false);
  EXPECT_EQ(posted().size(), 1u);
  // Kept for comparison further down: a held text must not move the date, or a steady stream of
  // texts would postpone the next post forever.
  const qint64 firstPost = log.logLastProgressDate().toMSecsSinceEpoch();

  main.clock()->advance(200);
  log.setProgressMessage("Status confirmed", false);
  main.clock()->advance(300);  // exactly 0.5 s after the post: still held back
  log.setProgressMessage("Zones problem", true);
  EXPECT_TRUE(posted().empty());
  // A held text is still stored as the last message, replacing "Status confirmed", which is never
  // posted. rebroadcastProgressMessage relies on this stored value.
  EXPECT_EQ(log.logLastProgressMessage(), "Zones problem");
  EXPECT_EQ(log.logLastProgressDate().toMSecsSinceEpoch(), firstPost);

  main.clock()->advance(1);
  log.setProgressMessage("Checking account…", false);
  EXPECT_EQ(posted(), (std::vector<Progress>{{"Checking account…", false}}));

  // A clock that went back holds texts until it passes the last post again.
  main.clock()->advance(-10'000);
  log.setProgressMessage("Checking zones…", false);
  EXPECT_TRUE(posted().empty());
}

// Rebroadcast skips the throttle and sends the stored text, even one that was held back. It sends
// it as not critical, whatever flag the text was set with.
TEST_F(SyncLogTest, RebroadcastPostsTheLastTextAtOnceNotCritical) {
  // With an empty stored text there is nothing to repeat, so no blank post goes out.
  log.rebroadcastProgressMessage();  // nothing stored yet
  EXPECT_TRUE(posted().empty());

  log.setProgressMessage("Receiving change 1", false);
  main.clock()->advance(200);
  log.setProgressMessage("Receiving delayed", true);  // held back
  // Only "Receiving change 1" arrived; the text set 200 ms later fell within the throttle.
  EXPECT_EQ(posted().size(), 1u);
  log.rebroadcastProgressMessage();
  EXPECT_EQ(posted(), (std::vector<Progress>{{"Receiving delayed", false}}));

  // The end of a session: "Finished" right after another post still arrives last.
  main.clock()->advance(100);
  // Only 300 ms have passed since the first post, so "Finished" is held back here and the single
  // post below comes from the rebroadcast. Without that call the display would stay on an older
  // text.
  log.log(Msg::state_idle);
  log.rebroadcastProgressMessage();
  EXPECT_EQ(posted(), (std::vector<Progress>{{"Finished", false}}));
}

// Reads the recorder directly, because posted() would run the queue and hide whether the post had
// been waiting there.
TEST_F(SyncLogTest, PostsOnlyFromTheMainQueue) {
  log.setProgressMessage("Syncing…", false);
  EXPECT_TRUE(recorder.entries().empty());  // queued, not posted on the caller's thread
  EXPECT_EQ(main.queue().pendingCount(), 1);
  EXPECT_EQ(posted().size(), 1u);
}

// --- Redaction and escaping -------------------------------------------------------------

TEST_F(SyncLogTest, VerboseDescriptionsKeepSecretsAndTextOut) {
  // Must not turn up in any line, whether the record is logged as pulled or as one side of a
  // conflict.
  const QString password = "c2CmjbJ7YNNch0EcpZMdl6gtedFcFBWyOmB5Kfr3QFTgX1Z=";
  // The empty change tag is printed as nil.
  const LoggedRecord purse{"purse", "Purse-BlobPassword", "NoteZone", std::nullopt, {{"value", password}}};
  // Mixes fields that may be shown (identifiers, dates, flags, time zone) with private ones
  // (summary, searchable text, coordinates), so the expected line shows both treatments in a
  // single record.
  const LoggedRecord note{"note",
                          "Note-AB",
                          "NoteZone",
                          "9",
                          {{"folderIdentifier", "Folder-1"},
                           {"summary", "Dear diary"},
                           {"searchable", "Dear diary, the safe code is 1234"},
                           {"dateCreated", QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)},
                           {"favorite", false},
                           {"latitude", 52.52},
                           {"longitude", 13.40},
                           {"timeZoneIdentifier", "Europe/Berlin"}}};
  // Adds value types that are described instead of shown: a file name by its length, a file URL as
  // an asset and raw bytes by their count.
  const LoggedRecord attachment{"attachment",
                                "Attachment-1",
                                "NoteZone",
                                "2",
                                {{"noteIdentifier", "Note-AB"},
                                 {"filename", "tax return.pdf"},
                                 {"type", "com.adobe.pdf"},
                                 {"attachmentBlob", QUrl::fromLocalFile("/tmp/asset")},
                                 {"raw", QByteArray(5, 'x')}}};
  log.setLogMode(Mode::verbose);
  log.log(Msg::pull_recordZoneChangesRecordChanged, {.record = &purse});
  log.log(Msg::pull_recordZoneChangesRecordChangedButSame, {.record = &note});
  // The same record stands in all three places, so attempted, original and server descriptions are
  // each searched for the password.
  log.logConflictServerWins(QString("Purse-BlobPassword"), &purse, &purse, &purse);
  log.log(Msg::pull_recordZoneChangesRecordChanged, {.record = &attachment});

  // Joins all lines so that the search also covers the conflict lines, which have no exact
  // comparison in this test.
  const QString all = QStringList(lines.begin(), lines.end()).join('\n');
  // Fragments such as "1234" and "13.4" are used on purpose: they would also reveal a partly shown
  // text or a number printed with fewer digits than it was given.
  for (const QString& secret : {password, QString("Dear diary"), QString("1234"), QString("52.52"),
                                QString("13.4"), QString("tax return")}) {
    EXPECT_FALSE(all.contains(secret)) << secret.toStdString();
  }
  EXPECT_EQ(lines[0],
            "SYNC > Pull > Record Zone Changes > Record Changed: {recordType=purse, recordName=Purse-BlobPassword, "
            "zone=NoteZone, changeTag=nil, fields={value=<redacted>}}");
  // A hidden field keeps its name and loses only its value, so a reader still sees which fields
  // the record had. The date given as 0 ms is printed in UTC, so the result does not depend on the
  // machine's time zone.
  EXPECT_EQ(lines[1],
            "SYNC > Pull > Record Zone Changes > Record Changed (Same): {recordType=note, recordName=Note-AB, "
            "zone=NoteZone, changeTag=9, fields={folderIdentifier=Folder-1, summary=<redacted>, "
            "searchable=<redacted>, dateCreated=1970-01-01T00:00:00.000Z, favorite=false, latitude=<redacted>, "
            "longitude=<redacted>, timeZoneIdentifier=Europe/Berlin}}");
  // "tax return.pdf" has 14 characters, all ASCII, hence 14 bytes; the type is printed in full.
  EXPECT_TRUE(lines.back().endsWith("fields={noteIdentifier=Note-AB, filename=<text, 14 bytes>, type=com.adobe.pdf, "
                                    "attachmentBlob=<asset>, raw=<data, 5 bytes>}}"))
      << lines.back().toStdString();
}

// Record names, subscription names and error messages come from outside the log. A raw line break
// in one could start what looks like a separate log line, so control characters are written as
// visible escapes and each call still yields a single line.
TEST_F(SyncLogTest, OutsideValuesCannotBreakALine) {
  log.setLogMode(Mode::concise);
  const CloudLogError error{"CKErrorDomain", 15, "bad\nSYNC > STATE > IDLE", {}};
  log.log(Msg::pull_recordZoneChangesRecordChanged, {.recordName = "Note-1\r\nSYNC > FAKE"});
  log.log(Msg::subscriptions_fetchCompletionSubscriptionID, {.name = QString("Private\x1b[2J")});
  log.log(Msg::push_completionError, {.error = &error});
  EXPECT_EQ(lines, (std::vector<QString>{
                       "SYNC > Pull > Record Zone Changes > Record Changed ID: Note-1\\r\\nSYNC > FAKE",
                       "SYNC > Subscriptions > Fetch > Completion > ID: Private\\u001B[2J",
                       "SYNC > Push > Completion > Error: bad\\nSYNC > STATE > IDLE"}));
}

// The kind word is what customer mode prints in place of a full record name. TagAssignment also
// begins with Tag, so the longer word must win. Matching is case-sensitive, and "note-1", "nil",
// the ALL- name and an empty name give an empty word.
TEST(SyncLogKindWord, NamesTheKindByPrefix) {
  const std::pair<const char*, const char*> cases[] = {
      {"Attachment-1", "Attachment"}, {"Content-1", "Content"}, {"Folder-1", "Folder"},
      {"Note-1", "Note"},             {"Purse-BlobPassword", "Purse"}, {"Tag-1", "Tag"},
      {"TagAssignment-1", "TagAssignment"}, {"nil", ""}, {"ALL-840D1DFE-A94C-423F-AE56-16552475B1C3", ""},
      {"note-1", ""}, {"", ""},
  };
  for (const auto& [name, word] : cases) {
    EXPECT_EQ(SyncLog::recordKindWord(name), word) << name;
  }
}

}  // namespace
