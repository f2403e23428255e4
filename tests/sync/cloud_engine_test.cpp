// The engine's state machine: runs, requests, pause, reachability, the end of a run and
// the faults of the engine itself (stalled steps, repeated recoveries).
#include <latch>
#include <semaphore>
#include <thread>

#include "sync/EngineTestSupport.h"

using namespace brimwald;
using namespace brimwald::test;
using namespace std::chrono_literals;

namespace {

// Gives the four log lines that open a run, which is why tests compare mid(0, 4) with it. The rule
// above and below the title is as long as the title, 21 dashes for the default one, so another
// title changes three of the four lines.
QStringList banner(const char* title = "SYNC SESSION STARTING") {
  const QString rule(int(qstrlen(title)), QLatin1Char('-'));
  return {QString(220, QLatin1Char('-')), rule, QString::fromLatin1(title), rule};
}

// These are the state lines of an undisturbed run. A later run of the same process logs nothing
// but its banner and these lines, so the list serves both as a filtered view of a first run and as
// the whole log of a later one.
const QStringList kFullRun = fullRunStateLines();

QStringList progressTexts(const Installation& in) {
  QStringList out;
  for (const auto& e : in.recorder->entries())
    if (e.name == QLatin1String(CloudNotificationNames::syncProgressMessage))
      out.append(e.userInfo.value(QString::fromLatin1(CloudUserInfoKeys::progressMessage)).toString());
  return out;
}

// The flag is set in the constructor so that it holds before a test makes its first installation.
// Tests that need a particular push or pull give their own step in the options.
class CloudEngineTest : public EngineFixture {
 protected:
  CloudEngineTest() { stubPushAndPull_ = true; }
};

// ---- a run and its lines -----------------------------------------------------------------

class CloudEngineLogModeTest : public EngineFixture, public ::testing::WithParamInterface<Cloud::LogMode> {
 protected:
  // Parameterized tests need a fixture with the parameter interface, and this one derives from
  // EngineFixture directly, so it has to set the flag itself.
  CloudEngineLogModeTest() { stubPushAndPull_ = true; }
};

// Mode none must leave the log empty, and the other three modes must all give the same lines. The
// notifications, the finished flag and the stored time are checked in every mode, so they may not
// depend on logging.
TEST_P(CloudEngineLogModeTest, AFirstRunWalksTheStatesInOrderWithTheExactLines) {
  InstallationOptions options;
  options.logMode = GetParam();
  Installation& a = makeInstallation(options);
  ASSERT_TRUE(runSync(a, CloudSyncPurpose::initial));

  QStringList expected;
  if (GetParam() != Cloud::LogMode::none) {
    expected = banner();
    expected << "SYNC > STATE > ACCOUNT STATUS"
             << "SYNC > Account Status > Available"
             << "SYNC > STATE > USER"
             << "SYNC > User > Completion > Success"
             << "SYNC > STATE > RECORD ZONES"
             << "SYNC > Record Zones > Fetch > Completion > Success"
             << "SYNC > Record Zones > Fetch > Completion > ID: _defaultZone"
             << "SYNC > Record Zones > Modify > Completion > Success"
             << "SYNC > Record Zones > Modify > Completion > ID: NoteZone"
             << "SYNC > Record Zones > Fetch Purse > Completion > Success"
             << "SYNC > Record Zones > Modify Purse > Completion > Success"
             << "SYNC > STATE > PUSH"
             << "SYNC > STATE > PULL"
             << "SYNC > STATE > SUBSCRIPTIONS"
             << "SYNC > Subscriptions > Fetch > Completion > Success"
             << "SYNC > Subscriptions > Modify > Completion > Success"
             << "SYNC > Subscriptions > Modify > Completion > ID: PrivateDatabase"
             << "SYNC > STATE > IDLE";
  }
  EXPECT_EQ(a.log.lines(), expected);

  // The clock stands still: the first text passes the throttle, the last is posted again.
  EXPECT_EQ(a.notificationNames(),
            (std::vector<QString>{"Cloud_SyncProgressMessage", "Cloud_SyncStarted", "Cloud_SyncProgressMessage",
                                  "Cloud_SyncFinished"}));
  EXPECT_EQ(progressTexts(a), QStringList({"Syncing\u2026", "Finished"}));
  EXPECT_EQ(a.finishedFlags(), std::vector<bool>{false});
  for (const auto& entry : a.recorder->entries()) EXPECT_TRUE(entry.onMainThread) << entry.name.toStdString();
  // The clock counts milliseconds and the setting holds seconds. An exact comparison works because
  // the clock does not move during the run.
  EXPECT_DOUBLE_EQ(a.defaults->value(kLastCloudKitSyncStatusKey).toDouble(), mainQueue_.clock()->nowMs() / 1000.0);
}

INSTANTIATE_TEST_SUITE_P(Modes, CloudEngineLogModeTest,
                         ::testing::Values(Cloud::LogMode::none, Cloud::LogMode::customer, Cloud::LogMode::concise,
                                           Cloud::LogMode::verbose));

TEST_F(CloudEngineTest, ALaterRunOfTheSameProcessAsksTheServerNothingBeforeThePush) {
  Installation& a = makeInstallation();
  ASSERT_TRUE(runSync(a));
  // Calls and lines of the first run are dropped here, so the checks below see the second run
  // alone. That run still passes through every state, but the account, user, zone and subscription
  // steps must manage without a new call.
  a.faults->clearCalls();
  a.log.clear();

  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(a.log.lines(), banner() + kFullRun);
  EXPECT_TRUE(a.faults->calls().isEmpty());
}

TEST_F(CloudEngineTest, TheQualityOfServiceFollowsThePurposeOfTheLatestRequest) {
  Installation& a = makeInstallation();
  ASSERT_TRUE(runSync(a, CloudSyncPurpose::remoteNotification));
  // The three kinds are joined and must give three calls together, so the loop below cannot pass
  // merely because nothing was recorded.
  const QList<CloudCall> calls = a.faults->calls(CloudCallKind::fetchRecordZones) +
                                 a.faults->calls(CloudCallKind::fetchRecords) +
                                 a.faults->calls(CloudCallKind::fetchSubscriptions);
  ASSERT_EQ(calls.size(), 3);
  for (const CloudCall& call : calls) EXPECT_EQ(call.qualityOfService, CloudQualityOfService::utility);

  // A second installation is needed because a further run of the first one would make no zone
  // fetch to look at.
  Installation& b = makeInstallation();
  ASSERT_TRUE(runSync(b, CloudSyncPurpose::userInitiated));
  for (const CloudCall& call : b.faults->calls(CloudCallKind::fetchRecordZones))
    EXPECT_EQ(call.qualityOfService, CloudQualityOfService::userInitiated);
}

// ---- requests during a run ----------------------------------------------------------------

TEST_F(CloudEngineTest, FiveRequestsDuringARunGiveOneFollowUpRunAndPauseIsRefused) {
  Installation& a = makeInstallation();
  // Holding the first call of the run keeps the engine in its first state, so the five requests
  // and the pause surely arrive while it is running.
  a.gate->hold(CloudCallKind::accountStatus);
  a.cloud->sync(CloudSyncPurpose::initial);
  ASSERT_TRUE(waitForHeldCall(a, CloudCallKind::accountStatus));

  for (int i = 0; i < 5; ++i) a.cloud->sync(CloudSyncPurpose::userInitiated);
  a.cloud->pause();
  EXPECT_FALSE(a.cloud->isPaused());
  EXPECT_TRUE(a.cloud->isSyncing());
  EXPECT_TRUE(a.log.lines().contains("SYNC > PAUSE IGNORED: ALREADY SYNCING"));

  a.gate->release(CloudCallKind::accountStatus);
  // Waiting for one finished flag would stop between the two runs. The second flag and an empty
  // operation queue show that the follow-up run has ended as well.
  ASSERT_TRUE(pumpUntil([&] { return a.finishedFlags().size() == 2 && a.cloud->operationQueue().isEmpty(); }));
  ASSERT_TRUE(waitUntilIdle(a));
  EXPECT_EQ(a.count(CloudNotificationNames::syncStarted), 2);
  // The flag says whether another run follows: true for the held run, because requests came in
  // meanwhile, and false for the follow-up, after which nothing is left to do. A third entry would
  // mean that the five requests were not merged.
  EXPECT_EQ(a.finishedFlags(), (std::vector<bool>{true, false}));
  EXPECT_EQ(a.log.lines().count("SYNC SESSION STARTING"), 2);
  EXPECT_EQ(a.stateLines(), kFullRun + kFullRun);
}

TEST_F(CloudEngineTest, ConcurrentRequestsFromSeveralThreadsStartOneRun) {
  Installation& a = makeInstallation();
  // The held call keeps the first run from ending before the last thread has asked. Otherwise a
  // late request could start a run of its own and the counts below would depend on timing.
  a.gate->hold(CloudCallKind::accountStatus);
  constexpr int kThreads = 8;
  // The latch lets the threads go only when all eight have arrived, so that their requests overlap
  // as closely as possible.
  std::latch ready(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ready.arrive_and_wait();
      a.cloud->sync(CloudSyncPurpose::userInitiated);
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(waitForHeldCall(a, CloudCallKind::accountStatus));
  EXPECT_EQ(a.gate->heldCalls(CloudCallKind::accountStatus), 1);
  EXPECT_EQ(a.log.lines().count("SYNC SESSION STARTING"), 1);
  EXPECT_TRUE(a.log.linesStartingWith("SYNC > WARNING").isEmpty());

  a.gate->release(CloudCallKind::accountStatus);
  ASSERT_TRUE(pumpUntil([&] { return a.finishedFlags().size() == 2; }));
  ASSERT_TRUE(waitUntilIdle(a));
  // One of the eight requests starts the held run and the other seven together give one follow-up,
  // so there are two runs in all, not eight.
  EXPECT_EQ(a.count(CloudNotificationNames::syncStarted), 2);
  EXPECT_EQ(a.finishedFlags(), (std::vector<bool>{true, false}));
}

TEST_F(CloudEngineTest, APauseRacingARequestNeverPausesARunningEngine) {
  // Each run waits in its push until the test has looked, so no run ends unseen.
  auto pushes = std::make_shared<std::counting_semaphore<64>>(0);
  InstallationOptions options;
  // A push step given here has to make the transition to the pull itself. Each run takes one
  // permit from the semaphore, so there must be exactly one release for each run: one for the
  // first run and one in each round.
  options.pushStep = [pushes](Cloud& cloud) {
    pushes->acquire();
    cloud.transition(CloudSycState::pullCloudChanges);
  };
  Installation& a = makeInstallation(options);
  pushes->release();
  ASSERT_TRUE(runSync(a));
  for (int round = 0; round < 30; ++round) {
    a.log.clear();
    std::latch ready(2);
    std::thread pauser([&] {
      ready.arrive_and_wait();
      a.cloud->pause();
    });
    std::thread requester([&] {
      ready.arrive_and_wait();
      a.cloud->sync(CloudSyncPurpose::userInitiated);
    });
    pauser.join();
    requester.join();
    const QStringList lines = a.log.lines();
    const bool paused = lines.contains("SYNC > PAUSE");
    const bool started = lines.contains("SYNC SESSION STARTING");
    // Exactly one of the two must have happened. If the pause came first, the request is
    // remembered and no banner appears; if the request came first, the pause is refused. The list
    // is searched for whole lines, so "SYNC > PAUSE IGNORED: ALREADY SYNCING" does not count as a
    // pause.
    EXPECT_NE(paused, started) << "round " << round;
    if (paused) a.cloud->resume();  // runs the remembered request
    // Whichever thread won, one run is now waiting in its push or about to get there, and this
    // permit lets it end. Released before the log was read, it could let the run end before the
    // test had looked.
    pushes->release();
    ASSERT_TRUE(waitUntilIdle(a));
    ASSERT_FALSE(a.cloud->isSyncing());
  }
}

TEST_F(CloudEngineTest, ARequestWhilePausedRunsOnResumeWithItsPurpose) {
  Installation& a = makeInstallation();
  a.cloud->pause();
  EXPECT_TRUE(a.cloud->isPaused());
  EXPECT_TRUE(a.cloud->isSyncing());  // paused counts as syncing even while idle
  EXPECT_EQ(a.cloud->syncState(), CloudSycState::idle);

  a.cloud->sync(CloudSyncPurpose::remoteNotification);
  // A paused engine counts as syncing, so this second pause is refused with the same line as a
  // pause during a run. It must not disturb the remembered request.
  a.cloud->pause();
  ASSERT_TRUE(waitUntilIdle(a));
  EXPECT_EQ(a.count(CloudNotificationNames::syncStarted), 0);

  a.cloud->resume();
  ASSERT_TRUE(pumpUntil([&] { return a.finishedFlags().size() == 1; }));
  ASSERT_TRUE(waitUntilIdle(a));
  // The engine is no longer paused, so this call only adds the line saying that the resume was
  // ignored.
  a.cloud->resume();

  // The two filtered lists are joined, so the order is checked among the pause lines and among the
  // resume lines, but not between the two groups.
  EXPECT_EQ(a.log.linesStartingWith("SYNC > PAUSE") + a.log.linesStartingWith("SYNC > RESUME"),
            QStringList({"SYNC > PAUSE", "SYNC > PAUSE IGNORED: ALREADY SYNCING", "SYNC > RESUME",
                         "SYNC > RESUME IGNORED: NOT PAUSED"}));
  EXPECT_EQ(a.cloud->syncPurpose(), CloudSyncPurpose::remoteNotification);
  for (const CloudCall& call : a.faults->calls(CloudCallKind::fetchRecordZones))
    EXPECT_EQ(call.qualityOfService, CloudQualityOfService::utility);
  EXPECT_FALSE(a.cloud->isSyncing());
}

TEST_F(CloudEngineTest, AHeldResumerResumesItsEngineAndDoesNothingOnceItIsGone) {
  Installation& a = makeInstallation();
  // The callable is taken before the pause and kept beyond the engine's life. It must act on the
  // engine's state at the time of the call, and must do nothing once the engine has been
  // destroyed.
  const std::function<void()> resume = a.cloud->resumer();
  a.cloud->pause();
  a.cloud->sync(CloudSyncPurpose::userInitiated);
  ASSERT_TRUE(waitUntilIdle(a));
  EXPECT_EQ(a.count(CloudNotificationNames::syncStarted), 0);
  resume();
  EXPECT_FALSE(a.cloud->isPaused());
  ASSERT_TRUE(pumpUntil([&] { return a.finishedFlags().size() == 1; }));
  ASSERT_TRUE(waitUntilIdle(a));

  // A job that ends after the engine (an import whose window went first) still calls it.
  a.cloud->pause();
  a.cloud.reset();
  resume();
  EXPECT_FALSE(a.log.lines().contains("SYNC > RESUME IGNORED: NOT PAUSED"));
}

// ---- reachability -------------------------------------------------------------------------

TEST_F(CloudEngineTest, ARequestWhileUnreachableRunsWhenTheNetworkReturns) {
  Installation& a = makeInstallation();
  // The network is reported lost before the request, so the run is turned down before its banner
  // and the warning is the only line in the log.
  a.gate->reportReachability(false);
  a.cloud->sync(CloudSyncPurpose::initial);
  ASSERT_TRUE(waitUntilIdle(a));
  EXPECT_EQ(a.log.lines(), QStringList({"SYNC > WARNING > An internet connection is not currently available."}));
  EXPECT_EQ(a.count(CloudNotificationNames::syncStarted), 0);

  // No second request is made. The run that follows comes from the one remembered while the
  // network was away.
  a.gate->reportReachability(true);
  ASSERT_TRUE(pumpUntil([&] { return a.finishedFlags().size() == 1; }));
  EXPECT_EQ(a.stateLines(), kFullRun);
}

TEST_F(CloudEngineTest, ALostNetworkEndsTheRunAndCarriesARequestedResetOver) {
  Installation& a = makeInstallation();
  // The stored user differs from the one the server will name, and this is what makes the run ask
  // for a reset.
  a.putSetting(Settings::cloudCurrentUserID, QStringLiteral("_someoneElse"));
  a.gate->hold(CloudCallKind::fetchUserRecordID);
  a.cloud->sync(CloudSyncPurpose::initial);
  ASSERT_TRUE(waitForHeldCall(a, CloudCallKind::fetchUserRecordID));

  // Another user answers, but the network is gone before the reset can start.
  a.gate->reportReachability(false);
  a.gate->release(CloudCallKind::fetchUserRecordID);
  ASSERT_TRUE(pumpUntil([&] { return a.finishedFlags().size() == 1; }));
  ASSERT_TRUE(waitUntilIdle(a));
  // The answer itself is still handled and logged. The lost network is noticed at the next step,
  // so the run goes to idle without a RESET ALL line.
  EXPECT_EQ(a.log.lines().mid(a.log.lines().size() - 3),
            QStringList({"SYNC > User > Completion > Success", "SYNC > WARNING > Internet connection dropped during sync.",
                         "SYNC > STATE > IDLE"}));
  // The reset has not been carried out, so the flag must outlive the run. Were it dropped, the
  // next run would go on with data belonging to the other user.
  EXPECT_TRUE(a.cloud->forceSyncToResetAll());
  EXPECT_EQ(progressTexts(a).last(), QStringLiteral("Finished"));

  a.log.clear();
  a.gate->reportReachability(true);
  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(a.log.lines().mid(0, 4), banner("RESET SYNC SESSION STARTING"));
  // The reset comes first and the full walk follows, beginning again with the account status. Only
  // then is the flag cleared and the stored user replaced.
  EXPECT_EQ(a.stateLines(), stateLines({"RESET ALL"}) + kFullRun);
  EXPECT_FALSE(a.cloud->forceSyncToResetAll());
  const QString user = a.setting(Settings::cloudCurrentUserID);
  EXPECT_FALSE(user.isEmpty());
  EXPECT_NE(user, QStringLiteral("_someoneElse"));
}

// ---- errors shown to the user -------------------------------------------------------------

TEST_F(CloudEngineTest, RememberedErrorCodesArePostedOnceEachInTheOrderFirstSeen) {
  // The step adds codes only in the first run, so the second run can show that the list was
  // emptied. The counter is shared and atomic because the step is copied into the options and is
  // not tied to the test's thread.
  auto pushes = std::make_shared<std::atomic<int>>(0);
  InstallationOptions options;
  options.pushStep = [pushes](Cloud& cloud) {
    if (++*pushes == 1) {
      for (int code : {25, 6, 25, 9, 6, 14}) cloud.addUIWorthyErrorCode(code);
    }
    cloud.transition(CloudSycState::pullCloudChanges);
  };
  Installation& a = makeInstallation(options);
  ASSERT_TRUE(runSync(a));
  // From 25, 6, 25, 9, 6, 14 the repeats are dropped and the first places kept, which gives 25, 6,
  // 9, 14.
  EXPECT_EQ(a.cloud->uiWorthyErrorCodes(), QList<int>({25, 6, 9, 14}));
  const std::vector<QString> names = a.notificationNames();
  // Guards the step back of four from the end below. The last four names are three errors and the
  // finish: code 14 stays in the list, but no notification for it stands between the third error
  // and the finish.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(std::vector<QString>(names.end() - 4, names.end()),
            (std::vector<QString>{"Cloud_Error_QuotaExceeded", "Cloud_Error_ServiceUnavailable",
                                  "Cloud_Error_NotAuthenticated", "Cloud_SyncFinished"}));

  // The next run starts with an empty list.
  a.recorder->clear();
  ASSERT_TRUE(runSync(a));
  EXPECT_TRUE(a.cloud->uiWorthyErrorCodes().isEmpty());
  EXPECT_EQ(a.count(CloudNotificationNames::errorQuotaExceeded), 0);
}

TEST_F(CloudEngineTest, TheBroadcastPostsFoldersInTheFixedOrderWithTheEngineAsObject) {
  Installation& a = makeInstallation();
  NotificationBatch batch;
  batch.deletedFolderIdentifiers.insert(QStringLiteral("Folder-1"));
  batch.addedFolderIdentifiers.insert(QStringLiteral("Folder-2"));
  a.cloud->resetNotificationBatch();
  a.cloud->mergeNotificationBatch(batch);
  // The broadcast is called from another thread on purpose, while its notifications must arrive on
  // the main thread. The join only ends the call; the wait after it lets the main queue deliver
  // them.
  std::thread([&] { a.cloud->broadcastNotificationBatch(BroadcastSource::pull); }).join();
  ASSERT_TRUE(waitUntilIdle(a));
  EXPECT_EQ(a.notificationNames(), (std::vector<QString>{"NoteManager_FolderDeleted", "NoteManager_FoldersChanged",
                                                         "NoteManager_FolderAdded"}));
  for (const auto& entry : a.recorder->entries()) EXPECT_TRUE(entry.onMainThread);
  EXPECT_EQ(a.log.lines(), QStringList({"SYNC > Pull > Record Zone Changes > Completion > Broadcast Notifications"}));
}

// ---- faults of the engine -----------------------------------------------------------------

TEST_F(CloudEngineTest, AStoreThatCannotBeOpenedEndsTheRunInIdle) {
  InstallationOptions options;
  // With the wrong password the run passes the account and user steps and then ends, before any
  // zone is fetched. It still has to finish in the ordinary way, or runSync would not succeed.
  options.passwordOverride = [] { return std::optional<QString>(QStringLiteral("not the password")); };
  Installation& a = makeInstallation(options);
  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(a.stateLines(), stateLines({"ACCOUNT STATUS", "USER", "IDLE"}));
  EXPECT_TRUE(a.faults->calls(CloudCallKind::fetchRecordZones).isEmpty());
  EXPECT_FALSE(a.cloud->isSyncing());
}

TEST_F(CloudEngineTest, AZoneFetchThatNeverAnswersEndsTheRunAndItsLateAnswerChangesNothing) {
  InstallationOptions options;
  // Long enough that the steps before it, which answer, never run out of it on a loaded
  // machine; the held fetch runs out of it whatever the load.
  options.operationTimeout = 3s;
  Installation& a = makeInstallation(options);
  // The fetch stays held beyond the timeout, so the run must end by itself, without the zones
  // being marked as present.
  a.gate->hold(CloudCallKind::fetchRecordZones);
  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(a.stateLines(), stateLines({"ACCOUNT STATUS", "USER", "RECORD ZONES", "IDLE"}));
  EXPECT_FALSE(a.cloud->status().hasRequiredRecordZones);

  // Taken after the run has ended and before the held call is let go, so any line caused by the
  // late answer would show as a difference.
  const QStringList before = a.log.lines();
  a.gate->release(CloudCallKind::fetchRecordZones);
  ASSERT_TRUE(pumpUntil([&] { return a.faults->calls(CloudCallKind::fetchRecordZones).size() == 1; }));
  // The call has now reached the container behind the gate, but nothing signals that its answer
  // was ignored. The pause gives that answer time to arrive before the log is compared.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(waitUntilIdle(a));
  EXPECT_EQ(a.log.lines(), before);
  EXPECT_EQ(a.finishedFlags().size(), 1u);
  EXPECT_FALSE(a.cloud->status().hasRequiredRecordZones);
}

TEST_F(CloudEngineTest, AStepThatEndsWithoutATransitionStillEndsTheRun) {
  InstallationOptions options;
  // The step returns without a transition. The engine must then go to idle by itself, which skips
  // the subscriptions, instead of staying in the pull for good.
  options.pullStep = [](Cloud&) {};  // forgets to move on
  Installation& a = makeInstallation(options);
  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(a.stateLines(), stateLines({"ACCOUNT STATUS", "USER", "RECORD ZONES", "PUSH", "PULL", "IDLE"}));
}

TEST_F(CloudEngineTest, AnotherRequiredAuthenticationInTheSameRunEndsIt) {
  InstallationOptions options;
  // Every push asks for authentication again. The first time the run goes back to the account
  // status; the second time, at the second push, it ends, since otherwise it would circle without
  // end.
  options.pushStep = [](Cloud& cloud) { cloud.reauthenticate(); };
  Installation& a = makeInstallation(options);
  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(a.stateLines(), stateLines({"ACCOUNT STATUS", "USER", "RECORD ZONES", "PUSH", "ACCOUNT STATUS", "USER",
                                        "RECORD ZONES", "PUSH", "IDLE"}));
  EXPECT_EQ(a.faults->calls(CloudCallKind::accountStatus).size(), 2);

  // The next run may restart once again.
  a.log.clear();
  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(a.stateLines(), stateLines({"ACCOUNT STATUS", "USER", "RECORD ZONES", "PUSH", "ACCOUNT STATUS", "USER",
                                        "RECORD ZONES", "PUSH", "IDLE"}));
}

// The change is handled asynchronously, so the test pumps until the flag is set. The banner then
// has the reset title, yet no RESET ALL line follows, and both flags are cleared. The account
// status and the zones are each asked for once more, although a later run normally asks for
// neither.
TEST_F(CloudEngineTest, AnAccountChangeRestartsTheNextRunFromScratch) {
  Installation& a = makeInstallation();
  ASSERT_TRUE(runSync(a));
  a.faults->clearCalls();
  a.faults->fireAccountChanged();
  ASSERT_TRUE(pumpUntil([&] { return a.cloud->forceSyncToStartFromScratch(); }));
  // Starting from scratch overrides a reset that is asked for at the same time.
  a.cloud->setForceSyncToResetAll(true);
  a.log.clear();
  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(a.log.lines().mid(0, 4), banner("RESET SYNC SESSION STARTING"));
  EXPECT_EQ(a.stateLines(), kFullRun);
  EXPECT_FALSE(a.cloud->forceSyncToResetAll());
  EXPECT_FALSE(a.cloud->forceSyncToStartFromScratch());
  EXPECT_EQ(a.faults->calls(CloudCallKind::accountStatus).size(), 1);
  EXPECT_EQ(a.faults->calls(CloudCallKind::fetchRecordZones).size(), 1);
}

TEST_F(CloudEngineTest, TheStoreIsOpenedOncePerRunAndThread) {
  Installation& a = makeInstallation();
  const std::shared_ptr<NoteManager> first = a.cloud->store();
  ASSERT_TRUE(first);
  EXPECT_EQ(a.cloud->store(), first);
  EXPECT_EQ(a.storeOpenings, 1);
  std::shared_ptr<NoteManager> other;
  // A store instance belongs to the thread that asked for it, so the new thread gets one of its
  // own and the counter goes from 1 to 2.
  std::thread([&] { other = a.cloud->store(); }).join();
  EXPECT_NE(other, first);
  EXPECT_EQ(a.storeOpenings, 2);

  ASSERT_TRUE(runSync(a));
  // The run opens instances too, so the count is read again here rather than assumed. The test
  // still holds the first instance, so a new one cannot have the same address and the comparison
  // below is reliable.
  const int afterRun = a.storeOpenings;
  EXPECT_NE(a.cloud->store(), first);  // a run ends with its instances
  EXPECT_EQ(a.storeOpenings, afterRun + 1);
}

}  // namespace
