// The Sync preferences pane against a real sync engine (embedded backend behind the fault
// injector) on a manual main queue and clock, and the last-sync text.
#include "app/PrefsTestSupport.h"

#include "app/SyncPrefsViewController.h"
#include "app/TransformerNumberToLastSyncString.h"
#include "sync/CloudNames.h"
#include "foundation/ManualClock.h"

#include <QCheckBox>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>

#include <atomic>
#include <QPushButton>

namespace brimwald::test {
namespace {

using K = UserDefaultsKeys;

// Fixes the clock so that relative wording has known answers, then runs one value per row through
// the transformer. An empty optional means no text at all, which the transformer keeps apart from
// "Never".
TEST(TransformerNumberToLastSyncString, NeverTodayYesterdayTheFullDateOrNothing) {
  auto clock = std::make_shared<ManualClock>(QDateTime(QDate(2026, 12, 14), QTime(15, 30)));
  const TransformerNumberToLastSyncString transformer(clock);
  // Reads the date and time in the local zone and keeps milliseconds as a fraction, so the doubles
  // are seconds since the epoch.
  const auto secondsAt = [](const QDate& date, const QTime& time) {
    return double(QDateTime(date, time).toMSecsSinceEpoch()) / 1000.0;
  };
  // The expected time goes through the default locale, so the "Today" and "Yesterday" rows follow
  // the machine's short time format. The row four days back compares against fixed English text
  // instead.
  const QString time = QLocale().toString(QTime(9, 5), QLocale::ShortFormat);
  struct Case {
    const char* name;
    QVariant value;
    std::optional<QString> expected;
  };
  // Days count by calendar date, not by elapsed hours: 00:00:01 on the 13th lies about 39.5 hours
  // before the clock's 15:30 on the 14th and still reads "Yesterday". Numeric text is accepted,
  // while true is refused although a QVariant could convert it to 1.
  const Case cases[] = {
      {"zero", 0.0, QStringLiteral("Never")},
      {"integer zero", 0, QStringLiteral("Never")},
      {"today", secondsAt(QDate(2026, 12, 14), QTime(9, 5)), QStringLiteral("Today at ") + time},
      {"just after midnight yesterday", secondsAt(QDate(2026, 12, 13), QTime(0, 0, 1)),
       QStringLiteral("Yesterday at ") + QLocale().toString(QTime(0, 0, 1), QLocale::ShortFormat)},
      {"yesterday", secondsAt(QDate(2026, 12, 13), QTime(9, 5)), QStringLiteral("Yesterday at ") + time},
      // Other days read as the note's info shows its dates: the full date at the short time.
      {"four days ago", secondsAt(QDate(2026, 12, 10), QTime(9, 5)),
       QStringLiteral("Thursday, December 10, 2026 at 9:05 AM")},
      {"as the defaults file keeps it", QString::number(secondsAt(QDate(2026, 12, 14), QTime(9, 5)), 'f', 3),
       QStringLiteral("Today at ") + time},
      {"a word", QStringLiteral("soon"), std::nullopt},
      {"an empty string", QString(), std::nullopt},
      {"a Boolean", true, std::nullopt},
      {"nothing", QVariant(), std::nullopt},
      {"a list", QStringList{QStringLiteral("1")}, std::nullopt},
      {"infinity", std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transformer.transformedValue(c.value), c.expected);
  }
  EXPECT_FALSE(TransformerNumberToLastSyncString::allowsReverseTransformation());
}

class SyncPrefsTest : public PrefsFixture {
 protected:
  // Looks the pane up again on every call, so it stays right after a test has dropped the window
  // and made a new one. A stored reference would dangle there.
  SyncPrefsViewController& pane() { return *tabs().syncPane(); }
  QString progressText() { return pane().progressTextField()->text(); }
  // Posts in the engine's name, with the engine as sender, so a test can drive the pane through
  // any sequence without running a sync. The checks right after a post rely on the pane reacting
  // before post returns.
  void post(const char* name, const QVariantMap& userInfo = {}) {
    NotificationCenter::defaultCenter().post(QString::fromLatin1(name), &engine(), userInfo);
  }
  QStringList alertMessages() const {
    QStringList out;
    for (const Alert& alert : modal_->shownAlerts()) out.append(alert.message);
    return out;
  }
};

// Posts the engine's notifications by hand and moves the manual queue to the exact millisecond on
// either side of the 1500 ms delay.
TEST_F(SyncPrefsTest, ProgressFollowsTheEngineAndIdleComesBackOneAndAHalfSecondsAfterEachFinish) {
  engine();
  showOn("sync");
  EXPECT_EQ(progressText(), QStringLiteral("Idle"));
  EXPECT_FALSE(pane().progressIndicatorIsAnimated());
  EXPECT_TRUE(pane().progressIndicator()->isHidden());

  post(CloudNotificationNames::syncStarted);
  EXPECT_TRUE(pane().progressIndicatorIsAnimated());
  EXPECT_FALSE(pane().progressIndicator()->isHidden());
  post(CloudNotificationNames::syncProgressMessage, {{QStringLiteral("ProgressMessage"), QStringLiteral("Checking zones…")}});
  EXPECT_EQ(progressText(), QStringLiteral("Checking zones…"));
  // Not a string: ignored.
  post(CloudNotificationNames::syncProgressMessage, {{QStringLiteral("ProgressMessage"), 42}});
  // A message without the key counts like one of the wrong type: the last good text stays.
  post(CloudNotificationNames::syncProgressMessage);
  EXPECT_EQ(progressText(), QStringLiteral("Checking zones…"));
  savePrefsScreenshot(window_.get(), QStringLiteral("prefs_sync_running"));

  post(CloudNotificationNames::syncProgressMessage, {{QStringLiteral("ProgressMessage"), QStringLiteral("Finished")}});
  // The flag for a coming consecutive sync does not hold back the return to "Idle".
  post(CloudNotificationNames::syncFinished, {{QStringLiteral("ConsecutiveSyncComing"), true}});
  // One millisecond short of the delay: 1499 changes nothing, and the single millisecond added
  // further down completes 1500.
  queue_->advance(1499);
  EXPECT_EQ(progressText(), QStringLiteral("Finished"));
  EXPECT_TRUE(pane().progressIndicatorIsAnimated());

  // A new run starts before the delay ends: the earlier finish still stops the indicator.
  post(CloudNotificationNames::syncStarted);
  queue_->advance(1);
  EXPECT_EQ(progressText(), QStringLiteral("Idle"));
  EXPECT_FALSE(pane().progressIndicatorIsAnimated());
  EXPECT_TRUE(pane().progressIndicator()->isHidden());
  // The indicator has stopped, yet progress messages still reach the text, so the run that began
  // during the delay remains readable.
  post(CloudNotificationNames::syncProgressMessage, {{QStringLiteral("ProgressMessage"), QStringLiteral("Requesting changes…")}});
  EXPECT_EQ(progressText(), QStringLiteral("Requesting changes…"));
  // The second finish gets a delay of its own, counted from here.
  post(CloudNotificationNames::syncFinished);
  queue_->advance(1500);
  EXPECT_EQ(progressText(), QStringLiteral("Idle"));
}

// Sets up both obstacles at once, so the alert's text tells which one the pane checks first.
TEST_F(SyncPrefsTest, BusyBeatsUnreachableForBothButtons) {
  Cloud& cloud = engine();
  showOn("sync");
  // A paused engine reports itself as syncing, which gives a busy state that lasts without a real
  // run.
  cloud.pause();
  container_->setReachable(false);
  // The engine learns of the lost network with a delay, so the test pumps until it has noticed.
  ASSERT_TRUE(pumpUntil([&] { return !cloud.isReachable(); }));
  ASSERT_TRUE(cloud.isSyncing());

  // The answer is lined up before the click because the alert is shown and answered inside
  // click().
  modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("already syncing"));
  pane().syncButton()->click();
  modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("already syncing"));
  pane().resetSyncButton()->click();
  EXPECT_EQ(modal_->shownAlerts().size(), 2u);
  EXPECT_EQ(modal_->shownAlerts()[0].effectiveButtons(), QStringList{QStringLiteral("OK")});

  // No longer busy: the network is what is missing now.
  cloud.resume();
  modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("connected to the internet"));
  pane().syncButton()->click();
  modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("connected to the internet"));
  pane().resetSyncButton()->click();
  // The list of alerts accumulates: two from the busy engine and two from the missing network.
  EXPECT_EQ(modal_->shownAlerts().size(), 4u);
  // The refused reset left no flag behind, and no state line was logged, so none of the four
  // clicks began a run.
  EXPECT_FALSE(cloud.forceSyncToResetAll());
  EXPECT_TRUE(stateLines().isEmpty());
}

TEST_F(SyncPrefsTest, CancellingTheResetChangesNothingAndResetSetsTheFlagThenSyncs) {
  Cloud& cloud = engine();
  showOn("sync");
  PostCounter started(CloudNotificationNames::syncStarted);
  // The second button is Cancel, as the button list checked below shows.
  modal_->answerAlert(kAlertSecondButtonReturn, false, QStringLiteral("reset syncing"));
  pane().resetSyncButton()->click();
  ASSERT_EQ(modal_->shownAlerts().size(), 1u);
  EXPECT_EQ(modal_->shownAlerts()[0].effectiveButtons(), (QStringList{QStringLiteral("Reset"), QStringLiteral("Cancel")}));
  EXPECT_FALSE(modal_->shownAlerts()[0].message.contains(QStringLiteral("iCloud")));
  // Runs whatever the click may have queued, so that a sync started in spite of Cancel would show
  // in the checks that follow.
  queue_->runPending();
  EXPECT_FALSE(cloud.forceSyncToResetAll());
  EXPECT_EQ(cloud.syncState(), CloudSycState::idle);
  EXPECT_EQ(started.count, 0);

  modal_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("reset syncing"));
  pane().resetSyncButton()->click();
  EXPECT_EQ(cloud.syncPurpose(), CloudSyncPurpose::userReset);
  // Idle alone could already hold before the run has begun, so the wait also asks for a logged
  // return to idle.
  ASSERT_TRUE(pumpUntil([&] {
    return cloud.syncState() == CloudSycState::idle && stateLines().contains(QStringLiteral("SYNC > STATE > IDLE"));
  })) << stateLines().join(QLatin1Char('\n')).toStdString() << "\nstate " << cloudSyncStateName(cloud.syncState()).toStdString();
  const QStringList states = stateLines();
  ASSERT_FALSE(states.isEmpty());
  // The run began with the reset, so the flag was set before the sync was asked for.
  EXPECT_EQ(states.first(), QStringLiteral("SYNC > STATE > RESET ALL"));
  // The run uses up the flag; left set, it would make a later sync reset everything again.
  EXPECT_FALSE(cloud.forceSyncToResetAll());
}

// The key is the inverse of the box: checked means SyncBarDisabled is false.
TEST_F(SyncPrefsTest, TheCheckBoxWritesTheKeyBeforeItPosts) {
  showOn("sync");
  QCheckBox* box = pane().syncBarCheckbox();
  EXPECT_TRUE(box->isChecked());
  PostCounter enabled(CloudNotificationNames::syncBarEnabled);
  PostCounter disabled(CloudNotificationNames::syncBarDisabled);
  std::vector<bool> seenByTheSidebar;
  // Records the key's value at the moment of each post, which is what a listener reading the
  // defaults would see.
  enabled.onPost = [&] { seenByTheSidebar.push_back(defaults_->boolValue(K::SyncBarDisabled)); };
  disabled.onPost = enabled.onPost;

  box->click();
  EXPECT_TRUE(defaults_->boolValue(K::SyncBarDisabled));
  EXPECT_EQ(disabled.count, 1);
  EXPECT_EQ(disabled.lastObject, nullptr);
  box->click();
  EXPECT_FALSE(defaults_->boolValue(K::SyncBarDisabled));
  EXPECT_EQ(enabled.count, 1);
  // Unchecking writes true and checking writes false before the post. Posting first would have
  // recorded false, then true.
  EXPECT_EQ(seenByTheSidebar, (std::vector<bool>{true, false}));

  // A new pane reads the key when it loads.
  defaults_->set(K::SyncBarDisabled, true);
  // Destroys the pane, so the box pointer taken above must not be used from here on.
  window_.reset();
  showOn("sync");
  EXPECT_FALSE(pane().syncBarCheckbox()->isChecked());
}

// The engine becomes busy while another tab shows, and no syncStarted is posted by the test, so
// the pane has to ask for the state when it appears.
TEST_F(SyncPrefsTest, AppearingWhileTheEngineIsBusyStartsTheIndicator) {
  Cloud& cloud = engine();
  showOn("general");
  EXPECT_FALSE(tabs().syncPane()->progressIndicatorIsAnimated());
  cloud.pause();
  showOn("sync");
  EXPECT_TRUE(pane().progressIndicatorIsAnimated());
  EXPECT_FALSE(pane().progressIndicator()->isHidden());
  cloud.resume();
}

TEST_F(SyncPrefsTest, AfterARealSyncTheLastSyncLineShowsToday) {
  Cloud& cloud = engine();
  showOn("sync");
  EXPECT_EQ(pane().lastSyncTextField()->text(), QStringLiteral("Never"));
  PostCounter finished(CloudNotificationNames::syncFinished);
  pane().syncButton()->click();
  EXPECT_TRUE(modal_->shownAlerts().empty());
  // The engine is idle before the run too, so the count of finishes shows that one really took
  // place.
  ASSERT_TRUE(pumpUntil([&] { return finished.count > 0 && cloud.syncState() == CloudSycState::idle; }));
  // Delivers what the finish queued without moving time on. The last-sync line is therefore up to
  // date while the indicator still waits out its 1500 ms.
  queue_->runPending();
  EXPECT_TRUE(pane().progressIndicatorIsAnimated());
  EXPECT_TRUE(pane().lastSyncTextField()->text().startsWith(QStringLiteral("Today at ")))
      << pane().lastSyncTextField()->text().toStdString();
  EXPECT_GT(defaults_->doubleValue(K::LastCloudKitSyncStatus), 0.0);
  savePrefsScreenshot(window_.get(), QStringLiteral("prefs_sync_after_sync"));
  queue_->advance(1500);
  EXPECT_EQ(progressText(), QStringLiteral("Idle"));
  EXPECT_FALSE(pane().progressIndicatorIsAnimated());

  // The next day the same sync reads "Yesterday" when the tab shows again.
  clock_->advance(24LL * 3600 * 1000);
  // Leaving the tab and coming back makes the pane work out the text again from the stored time.
  showOn("general");
  showOn("sync");
  EXPECT_TRUE(pane().lastSyncTextField()->text().startsWith(QStringLiteral("Yesterday at ")));
}

// While the account's storage cannot be used, the status reads "Paused: " and the engine's
// reason where it would read "Idle".
TEST_F(SyncPrefsTest, APausedSyncShowsItsReasonInsteadOfIdle) {
  Cloud& cloud = engine();
  // Makes the account check fail, so the run ends with a reason instead of a sync.
  container_->failCalls(CloudCallKind::accountStatus, CloudErrorCode::internalError);
  showOn("sync");
  PostCounter finished(CloudNotificationNames::syncFinished);
  pane().syncButton()->click();
  ASSERT_TRUE(pumpUntil([&] { return finished.count > 0 && cloud.syncState() == CloudSycState::idle; }));
  queue_->runPending();
  queue_->advance(1500);
  const QString trouble = cloud.accountTrouble();
  // An empty reason would let the comparison below pass on the bare prefix.
  ASSERT_FALSE(trouble.isEmpty());
  EXPECT_EQ(progressText(), QStringLiteral("Paused: ") + trouble);
  savePrefsScreenshot(window_.get(), QStringLiteral("prefs_sync_paused"));
  // Showing the tab again keeps it.
  showOn("general");
  showOn("sync");
  EXPECT_EQ(progressText(), QStringLiteral("Paused: ") + trouble);
}

// A second installation whose keyring lacks the cloud folder's key: the reason shows whole,
// wrapped, and the last-sync line keeps "Never" although runs ended.
TEST_F(SyncPrefsTest, WithoutTheFoldersKeyTheReasonShowsWholeAndNothingEverSynced) {
  {
    // This container shares the cloud folder but has its own in-memory secrets, so the folder's
    // key stays out of reach of the engine under test.
    EmbeddedCloudOptions options;
    options.secretBackend = std::make_shared<InMemorySecretBackend>();
    options.folder = dir_.path() + QStringLiteral("/cloud");
    auto other = makeEmbeddedCloudContainer(options);
    // Shared with the callback, so the flag outlives this block if the answer comes late, and
    // atomic in case it comes on another thread.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    other->accountStatus([answered](CloudAccountStatus, const std::optional<CloudError>&) { answered->store(true); });
    ASSERT_TRUE(pumpUntil([&] { return answered->load(); }));
  }
  // Comes after the block on purpose: the other installation must have set up the folder first.
  Cloud& cloud = engine();
  showOn("sync");
  EXPECT_EQ(pane().lastSyncTextField()->text(), QStringLiteral("Never"));
  PostCounter finished(CloudNotificationNames::syncFinished);
  pane().syncButton()->click();
  ASSERT_TRUE(pumpUntil([&] { return finished.count > 0 && cloud.syncState() == CloudSycState::idle; }));
  queue_->runPending();
  queue_->advance(1500);
  const QString trouble = cloud.accountTrouble();
  ASSERT_TRUE(trouble.contains(QStringLiteral("holds no key"))) << trouble.toStdString();
  EXPECT_FALSE(trouble.contains(QStringLiteral("noPassword")));
  EXPECT_EQ(progressText(), QStringLiteral("Paused: ") + trouble);
  EXPECT_EQ(pane().lastSyncTextField()->text(), QStringLiteral("Never"));
  // A run that ended in trouble writes no time, so the stored value stays 0, which reads as
  // "Never".
  EXPECT_EQ(defaults_->doubleValue(K::LastCloudKitSyncStatus), 0.0);
  // Wrapped, and given the height of all its lines.
  QLabel* reason = pane().progressTextField();
  EXPECT_TRUE(reason->wordWrap());
  // The layout settles in the event loop, so the test waits until the label is as tall as its
  // wrapped text needs at its present width.
  ASSERT_TRUE(QTest::qWaitFor([&] { return reason->height() >= reason->heightForWidth(reason->width()); }, 5000))
      << reason->height() << " < " << reason->heightForWidth(reason->width());
  EXPECT_GT(reason->height(), 3 * reason->fontMetrics().height());
  // The status and the last sync start at the same place.
  EXPECT_EQ(reason->mapTo(&pane(), QPoint()).x(), pane().lastSyncTextField()->mapTo(&pane(), QPoint()).x());
  savePrefsScreenshot(window_.get(), QStringLiteral("prefs_sync_missing_key"));
}

}  // namespace
}  // namespace brimwald::test
