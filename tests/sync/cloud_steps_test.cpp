// The steps before the push: account, user and resets, change tokens, record zones, the
// blob password shared by every installation of an account, and the subscription.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <future>

#include "crypto/EncryptedContainer.h"
#include "sync/EngineTestSupport.h"

using namespace brimwald;
using namespace brimwald::test;
using namespace std::chrono_literals;

namespace {

// Runs sync engines through the steps before the push and checks what each leaves behind on the
// server, in the settings, in the change queue, in the blob files and in the log. The helpers
// below speak to the server's database directly, one operation at a time, and block until it
// answers, so a test can prepare or inspect server state behind the engine's back. Server
// contents, planted settings and faults have to be in place before the run they are meant for. The
// tests of planned retries also move the main queue's clock by hand, so waits of minutes pass at
// once and can be checked to the second.
const QStringList kFullRun = fullRunStateLines();

// Turns an operation's completion callback into a blocking call. The completion holds its own
// shared pointer to the promise, so the promise stays alive for it whatever happens to the waiter.
// One waiter serves one answer: a promise gives out its future once and takes one value. The wait
// does not run this thread's event loop, so the completion must not depend on it.
template <class Result>
struct Waiter {
  std::shared_ptr<std::promise<Result>> promise = std::make_shared<std::promise<Result>>();
  Result get() {
    auto future = promise->get_future();
    EXPECT_EQ(future.wait_for(kEngineTimeout), std::future_status::ready);
    return future.get();
  }
};

// Names the zones the server holds, in the order of the map's keys. The error is dropped, so a
// caller sees a failure only through the names that are missing. A database nobody has written to
// already lists a zone, which the moved-folder test relies on; callers therefore look for one name
// and do not compare the whole list.
QStringList serverZones(CloudDatabase& db) {
  Waiter<QStringList> w;
  CloudFetchRecordZonesOperation op;
  op.fetchRecordZonesCompleted = [p = w.promise](const QMap<CloudZoneID, CloudRecordZone>& zones,
                                                 const std::optional<CloudError>&) {
    QStringList names;
    for (const auto& id : zones.keys()) names.append(id.zoneName);
    p->set_value(names);
  };
  db.add(std::move(op));
  return w.get();
}

// The keys come out of the map sorted, so callers can compare the result with an exact list and so
// notice a leftover subscription as well as a missing one.
QStringList serverSubscriptions(CloudDatabase& db) {
  Waiter<QStringList> w;
  CloudFetchSubscriptionsOperation op;
  op.fetchSubscriptionsCompleted = [p = w.promise](const QMap<QString, CloudSubscription>& found,
                                                   const std::optional<CloudError>&) { p->set_value(found.keys()); };
  db.add(std::move(op));
  return w.get();
}

// Looks up the one record that carries the shared blob password, by its fixed name in the note
// zone. The result is empty when the server's answer does not contain that record.
std::optional<CloudRecord> serverPurse(CloudDatabase& db) {
  Waiter<std::optional<CloudRecord>> w;
  CloudFetchRecordsOperation op;
  const CloudRecordID id(QString::fromLatin1(HardcodedPurseIdentifiers::blobPassword), CloudZoneID(kNoteZoneName));
  op.recordIDs = {id};
  op.fetchRecordsCompleted = [p = w.promise, id](const QMap<CloudRecordID, CloudRecord>& records,
                                                 const std::optional<CloudError>&) {
    p->set_value(records.contains(id) ? std::optional(records.value(id)) : std::nullopt);
  };
  db.add(std::move(op));
  return w.get();
}

// Changes the server as if another device had done it. The zones go first and are waited for,
// because a record can be saved only into a zone that exists. The first error is returned and
// stops the rest; an empty result means success, hence the ASSERT_FALSE around the calls. Without
// records the second operation is not sent.
std::optional<CloudError> modifyServer(CloudDatabase& db, QList<CloudRecordZone> zonesToSave,
                                       QList<CloudZoneID> zonesToDelete, QList<CloudRecord> records = {}) {
  Waiter<std::optional<CloudError>> zones;
  CloudModifyRecordZonesOperation zoneOp;
  zoneOp.recordZonesToSave = std::move(zonesToSave);
  zoneOp.recordZoneIDsToDelete = std::move(zonesToDelete);
  zoneOp.modifyRecordZonesCompleted = [p = zones.promise](const auto&, const auto&, const std::optional<CloudError>& e) {
    p->set_value(e);
  };
  db.add(std::move(zoneOp));
  if (auto e = zones.get()) return e;
  if (records.isEmpty()) return std::nullopt;
  Waiter<std::optional<CloudError>> saved;
  CloudModifyRecordsOperation recordOp;
  recordOp.recordsToSave = std::move(records);
  recordOp.modifyRecordsCompleted = [p = saved.promise](const auto&, const auto&, const std::optional<CloudError>& e) {
    p->set_value(e);
  };
  db.add(std::move(recordOp));
  return saved.get();
}

// Every blob file of the store (contents, attachments and thumbnails) with its bytes.
std::map<QString, QByteArray> blobFiles(const Installation& in) {
  std::map<QString, QByteArray> files;
  const auto store = in.openStore();
  // The iterator does not descend into subfolders: what counts is the files directly in these two
  // folders. The full path is the key, so two snapshots of one installation can be compared file
  // by file.
  for (const QString& folder : {store->contentDirectoryURL(), store->attachmentDirectoryURL()}) {
    QDirIterator it(folder, QDir::Files);
    while (it.hasNext()) {
      const QString path = it.next();
      QFile file(path);
      EXPECT_TRUE(file.open(QIODevice::ReadOnly));
      files[path] = file.readAll();
    }
  }
  return files;
}

void expectAllRecordsQueuedAsAdded(const Installation& in) {
  const auto store = in.openStore();
  const std::vector<Change> changes = store->allChanges();
  // Without this check an empty queue would pass, as the loop below would have nothing to look at.
  EXPECT_FALSE(changes.empty());
  for (const Change& change : changes) EXPECT_EQ(change.type, qint64(ChangeType::added)) << change.identifier.toStdString();
}

class CloudStepsTest : public EngineFixture {
 protected:
  // Set in the constructor, before a test body can make an installation. With the push and the
  // pull stubbed, queued changes are still in the queue after a finished run, where the tests can
  // inspect them. A test that needs another push gives its own pushStep.
  CloudStepsTest() { stubPushAndPull_ = true; }
};

// ---- two installations of one account ------------------------------------------------------

TEST_F(CloudStepsTest, TheFirstInstallationSetsUpTheAccountAndTheSecondAdoptsItsBlobPassword) {
  Installation& a = makeInstallation();
  a.addNote(QStringLiteral("first installation's note"));
  ASSERT_TRUE(runSync(a));
  const QString password = a.blobPassword();
  ASSERT_TRUE(isValidBlobPassword(password));

  EXPECT_TRUE(serverZones(server()).contains(QStringLiteral("NoteZone")));
  // Compared as a whole list: a second subscription would fail here too.
  EXPECT_EQ(serverSubscriptions(server()), QStringList({"PrivateDatabase"}));
  const auto purse = serverPurse(server());
  ASSERT_TRUE(purse);
  EXPECT_EQ(purse->recordType(), QStringLiteral("purse"));
  EXPECT_EQ(purse->stringValue(QStringLiteral("value")), password);
  // The first installation uploaded its password: everything goes up again.
  EXPECT_EQ(a.setting(CloudTokenKeys::privateDatabase), QString());
  EXPECT_EQ(a.setting(CloudTokenKeys::noteZone), QString());
  expectAllRecordsQueuedAsAdded(a);
  const Cloud::Status status = a.cloud->status();
  EXPECT_TRUE(status.hasAuthenticatedAccount && status.hasApprovedUserID && status.hasRequiredRecordZones &&
              status.hasCorrectBlobPassword && status.hasRequiredSubscriptions);

  // A second installation with a password of its own.
  InstallationOptions verbose;
  // The verbose log makes the search for secrets further down as strict as it can be.
  verbose.logMode = Cloud::LogMode::verbose;
  Installation& b = makeInstallation(verbose);
  b.addNote(QStringLiteral("secret words of the second installation"));
  const QString ownPassword = b.blobPassword();
  // With equal passwords the adoption could not be told from doing nothing.
  ASSERT_NE(ownPassword, password);
  const auto before = blobFiles(b);
  ASSERT_FALSE(before.empty());
  // Shows that the files really are encrypted with the installation's own password beforehand;
  // otherwise decrypting them with the shared one later would prove nothing.
  for (const auto& [path, bytes] : before) ASSERT_TRUE(EncryptedContainer::decrypt(bytes, ownPassword)) << path.toStdString();
  // Planted so that the empty token after the run can only come from the run clearing it. Files
  // and records now belong to another password, so fetching must start over.
  b.putSetting(CloudTokenKeys::noteZone, QStringLiteral("c3RhbGU="));

  ASSERT_TRUE(runSync(b));
  EXPECT_EQ(b.blobPassword(), password);
  const auto after = blobFiles(b);
  // The same number of files, under the same paths: the lookup with at() below throws for a path
  // that was not there before.
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [path, bytes] : after) {
    EXPECT_TRUE(EncryptedContainer::decrypt(bytes, password)) << path.toStdString();
    // Compares the plain contents, each side decrypted with the password of its time. The
    // encrypted bytes themselves are expected to differ.
    EXPECT_EQ(EncryptedContainer::decrypt(bytes, password), EncryptedContainer::decrypt(before.at(path), ownPassword));
  }
  EXPECT_EQ(b.setting(CloudTokenKeys::noteZone), QString());
  expectAllRecordsQueuedAsAdded(b);
  EXPECT_TRUE(b.cloud->status().hasCorrectBlobPassword);
  // The second installation gave way to the server and did not put its own password there.
  EXPECT_EQ(serverPurse(server())->stringValue(QStringLiteral("value")), password);
  for (const QString& line : a.log.lines() + b.log.lines()) {
    EXPECT_FALSE(line.contains(password));
    EXPECT_FALSE(line.contains(ownPassword));
    EXPECT_FALSE(line.contains(QStringLiteral("secret words")));
  }

  // Later runs, also after a new launch, change nothing.
  b.putSetting(CloudTokenKeys::noteZone, QStringLiteral("c3RhbGU="));
  // Forgets the calls made while setting up, so the checks below see the later runs alone.
  a.faults->clearCalls();
  b.faults->clearCalls();
  ASSERT_TRUE(runSync(a));
  ASSERT_TRUE(runSync(b));
  // Within one launch the engine remembers which steps are done, so a further run sends the server
  // nothing at all.
  EXPECT_TRUE(a.faults->calls().isEmpty());
  EXPECT_TRUE(b.faults->calls().isEmpty());
  // A new engine has lost those remembered results and has to ask the server again. Asking is
  // fine; the checks below demand that whatever modifying calls it makes name no zone and no
  // record.
  startEngine(b);
  ASSERT_TRUE(runSync(b));
  EXPECT_TRUE(b.faults->calls(CloudCallKind::modifySubscriptions).isEmpty());
  for (const CloudCall& call : b.faults->calls(CloudCallKind::modifyRecordZones)) EXPECT_TRUE(call.zoneNames.isEmpty());
  for (const CloudCall& call : b.faults->calls(CloudCallKind::modifyRecords)) EXPECT_TRUE(call.recordNames.isEmpty());
  EXPECT_EQ(b.blobPassword(), password);
  // Equal bytes, not just equal contents: the files were not encrypted again.
  EXPECT_EQ(blobFiles(b), after);
  // The token planted before these runs is still there, so none of them started the fetching over.
  EXPECT_EQ(b.setting(CloudTokenKeys::noteZone), QStringLiteral("c3RhbGU="));
}

// The reverse of adoption: when the server's value fails as a password, the local one stays and
// takes its place on the server. Adopting it would have re-encrypted the local files with
// something unusable, which is why the files are compared byte for byte.
TEST_F(CloudStepsTest, AnUnusableServerPasswordIsReplacedAndNeverAdopted) {
  const CloudZoneID zone(kNoteZoneName);
  CloudRecord purse(QStringLiteral("purse"), CloudRecordID(QString::fromLatin1(HardcodedPurseIdentifiers::blobPassword), zone));
  purse.setValue(QStringLiteral("value"), QString());
  // Zone and record are on the server before the installation exists, so its first run finds the
  // purse already there.
  ASSERT_FALSE(modifyServer(server(), {CloudRecordZone{zone}}, {}, {purse}));

  Installation& a = makeInstallation();
  a.addNote(QStringLiteral("a note"));
  const QString password = a.blobPassword();
  const auto files = blobFiles(a);
  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(a.blobPassword(), password);
  EXPECT_EQ(blobFiles(a), files);
  EXPECT_EQ(serverPurse(server())->stringValue(QStringLiteral("value")), password);
  EXPECT_TRUE(a.cloud->status().hasCorrectBlobPassword);
}

// A password that is missing locally must not become the account's shared one, since other
// installations would then find it on the server. The run stops short instead of going on without
// a password.
TEST_F(CloudStepsTest, AnEmptyLocalPasswordIsNeverUploaded) {
  Installation& a = makeInstallation();
  a.putSetting(Settings::blobPassword, QString());
  ASSERT_TRUE(runSync(a));
  EXPECT_FALSE(serverPurse(server()));
  EXPECT_FALSE(a.cloud->status().hasCorrectBlobPassword);
  // The purse step still completes without an error, though the server has no purse afterwards: a
  // completion without error does not by itself mean that the password is settled.
  EXPECT_TRUE(a.log.lines().contains("SYNC > Record Zones > Modify Purse > Completion > Error: nil"));
  // The run reaches PUSH and falls back to IDLE; PULL and SUBSCRIPTIONS do not follow while the
  // password is unsettled.
  EXPECT_EQ(a.stateLines(), stateLines({"ACCOUNT STATUS", "USER", "RECORD ZONES", "PUSH", "IDLE"}));
}

// ---- record zones ---------------------------------------------------------------------------

TEST_F(CloudStepsTest, OnlyNoteZoneStaysAndOtherCustomZonesAreDeleted) {
  // NoteZone is there from the start, so the run has one zone to delete and none to create.
  ASSERT_FALSE(modifyServer(server(), {CloudRecordZone{CloudZoneID(kNoteZoneName)}, CloudRecordZone{CloudZoneID("Stray")}}, {}));
  Installation& a = makeInstallation();
  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(serverZones(server()).contains(QStringLiteral("Stray")), false);
  EXPECT_TRUE(serverZones(server()).contains(QStringLiteral("NoteZone")));
  EXPECT_TRUE(a.log.lines().contains("SYNC > Record Zones > Modify > Completion > Deleted ID: Stray"));
  // A zone that already exists is not saved again; the log would name it here if it were.
  EXPECT_FALSE(a.log.lines().contains("SYNC > Record Zones > Modify > Completion > ID: NoteZone"));
  EXPECT_TRUE(a.cloud->status().hasRequiredRecordZones);
}

// After a failed fetch the engine does not know what the server holds, so it neither creates nor
// deletes zones. The flag stays unset, and that makes the next run take the step again.
TEST_F(CloudStepsTest, AFailedZoneFetchLeavesTheZoneFlagUnsetAndTheNextRunCreatesTheZone) {
  Installation& a = makeInstallation();
  a.faults->failCalls(CloudCallKind::fetchRecordZones, CloudErrorCode::networkFailure);
  ASSERT_TRUE(runSync(a));
  EXPECT_FALSE(a.cloud->status().hasRequiredRecordZones);
  EXPECT_TRUE(a.faults->calls(CloudCallKind::modifyRecordZones).isEmpty());
  EXPECT_EQ(a.log.linesStartingWith("SYNC > Record Zones > Fetch > Completion > Error: ").size(), 1);
  // The push finds the zone unconfirmed and ends the run quietly.
  EXPECT_EQ(a.stateLines(), stateLines({"ACCOUNT STATUS", "USER", "RECORD ZONES", "PUSH", "IDLE"}));

  // Leaves the second run's states alone in the log, so they can be compared with a full run. The
  // fault was used up by the first fetch and needs no clearing.
  a.log.clear();
  ASSERT_TRUE(runSync(a));
  EXPECT_TRUE(a.cloud->status().hasRequiredRecordZones);
  EXPECT_TRUE(serverZones(server()).contains(QStringLiteral("NoteZone")));
  EXPECT_EQ(a.stateLines(), kFullRun);
}

// The zone vanishes between two runs while the engine still believes it is there. The push is the
// step that finds out, and the same run then goes back to the account step and sets everything up
// anew.
TEST_F(CloudStepsTest, ADeletedNoteZoneIsCreatedAgainAndEverythingUploadedAgain) {
  // Shared, because the lambda that counts is copied along with the options while the count has to
  // stay one.
  auto pushes = std::make_shared<std::atomic<int>>(0);
  InstallationOptions options;
  // The push of the second run finds the zone gone (as a push answered with code 26 would).
  options.pushStep = [pushes](Cloud& cloud) {
    // Counts pushes, not runs. Push 1 belongs to the first run and goes on to the pull; push 2 is
    // in the second run and reports the zone gone; push 3 comes after the reset, in that same run,
    // and goes on again. A stub has to name the next state itself, or the run would stay in PUSH.
    if (++*pushes == 2) return cloud.noteZoneWasDeleted();
    cloud.transition(CloudSycState::pullCloudChanges);
  };
  Installation& a = makeInstallation(options);
  ASSERT_TRUE(runSync(a));
  // Takes the purse along with the zone, so the password has to be uploaded again as well.
  ASSERT_FALSE(modifyServer(server(), {}, {CloudZoneID(kNoteZoneName)}));
  a.putSetting(CloudTokenKeys::noteZone, QStringLiteral("c3RhbGU="));
  a.log.clear();

  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(a.stateLines(), stateLines({"ACCOUNT STATUS", "USER", "RECORD ZONES", "PUSH", "RESET FETCHING", "ACCOUNT STATUS",
                                        "USER", "RECORD ZONES", "PUSH", "PULL", "SUBSCRIPTIONS", "IDLE"}));
  EXPECT_TRUE(serverZones(server()).contains(QStringLiteral("NoteZone")));
  EXPECT_EQ(serverPurse(server())->stringValue(QStringLiteral("value")), a.blobPassword());
  EXPECT_EQ(a.setting(CloudTokenKeys::noteZone), QString());
  EXPECT_TRUE(a.cloud->status().hasRequiredRecordZones);
}

// Here each push reports the zone gone. The first report restarts the run, the second ends it: one
// restart for a run, since otherwise it would go round forever.
TEST_F(CloudStepsTest, AZoneThatKeepsVanishingEndsTheRun) {
  InstallationOptions options;
  options.pushStep = [](Cloud& cloud) { cloud.noteZoneWasDeleted(); };
  Installation& a = makeInstallation(options);
  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(a.stateLines(), stateLines({"ACCOUNT STATUS", "USER", "RECORD ZONES", "PUSH", "RESET FETCHING",
                                        "ACCOUNT STATUS", "USER", "RECORD ZONES", "PUSH", "IDLE"}));
}

// ---- account, user, resets ------------------------------------------------------------------

TEST_F(CloudStepsTest, AnotherUserResetsEverythingAndTheNotesGoToTheNewAccount) {
  Installation& a = makeInstallation();
  a.addNote(QStringLiteral("a note"));
  // A stored user other than the one signed in is what sets off the reset.
  a.putSetting(Settings::cloudCurrentUserID, QStringLiteral("_someoneElse"));
  a.putSetting(CloudTokenKeys::privateDatabase, QStringLiteral("c3RhbGU="));
  ASSERT_TRUE(runSync(a));
  // The three states up to RESET ALL are followed by a full run from its beginning, all within one
  // request to sync.
  EXPECT_EQ(a.stateLines(), stateLines({"ACCOUNT STATUS", "USER", "RESET ALL"}) + kFullRun);
  const QString user = a.setting(Settings::cloudCurrentUserID);
  EXPECT_TRUE(user.startsWith(QLatin1Char('_')));
  EXPECT_NE(user, QStringLiteral("_someoneElse"));
  EXPECT_EQ(a.setting(CloudTokenKeys::privateDatabase), QString());
  // The new account has none of the notes, so they wait in the queue as additions rather than as
  // edits.
  expectAllRecordsQueuedAsAdded(a);

  // The same user later: nothing is written.
  startEngine(a);
  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(a.setting(Settings::cloudCurrentUserID), user);
}

TEST_F(CloudStepsTest, AnAccountThatIsNotAvailableEndsTheRunWithStatusProblem) {
  Installation& a = makeInstallation();
  a.faults->setAccountStatus(CloudAccountStatus::noAccount);
  ASSERT_TRUE(runSync(a));
  // Compares from the fifth log line to the end, so anything logged after IDLE would fail as well.
  EXPECT_EQ(a.log.lines().mid(4), QStringList({"SYNC > STATE > ACCOUNT STATUS", "SYNC > Account Status > Unavailable: nil",
                                               "SYNC > STATE > IDLE"}));
  EXPECT_FALSE(a.cloud->status().hasAuthenticatedAccount);

  // The next run asks again.
  a.faults->setAccountStatus(std::nullopt);
  ASSERT_TRUE(runSync(a));
  // One check for each of the two runs: the unavailable account was not remembered as an answer.
  EXPECT_EQ(a.faults->calls(CloudCallKind::accountStatus).size(), 2);
  EXPECT_TRUE(a.cloud->status().hasRequiredSubscriptions);
}

// A sign-in the account refuses needs the user (the sync stays stopped until they sign in
// again): the run ends with the not-authenticated report, which the application shows as an
// alert. Other trouble at the account step is the engine's to retry.
TEST_F(CloudStepsTest, ARefusedSignInEndsTheRunWithTheNotAuthenticatedReport) {
  // Pairs the place and kind of trouble with whether the user is told. The same call appears with
  // a refusal and with a network failure, which shows that the error code decides and not the
  // step.
  struct Case {
    const char* what;
    CloudCallKind call;
    std::optional<CloudErrorCode> error;  // none: the account is not available, without an error
    bool reported;
  } cases[] = {
      {"account status refused", CloudCallKind::accountStatus, CloudErrorCode::notAuthenticated, true},
      {"user request refused", CloudCallKind::fetchUserRecordID, CloudErrorCode::notAuthenticated, true},
      {"account status without network", CloudCallKind::accountStatus, CloudErrorCode::networkFailure, false},
      {"no account", CloudCallKind::accountStatus, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh installation for each case, so the counts of notifications start at zero.
    Installation& a = makeInstallation();
    if (c.error) a.faults->failCalls(c.call, *c.error);
    else a.faults->setAccountStatus(CloudAccountStatus::noAccount);
    ASSERT_TRUE(runSync(a));
    EXPECT_EQ(a.count(CloudNotificationNames::errorNotAuthenticated), c.reported ? 1 : 0);
    // Neither is trouble of the account's storage: no second alert, no retries of their own.
    EXPECT_EQ(a.count(CloudNotificationNames::errorAccountUnavailable), 0);
    // Holds for the refused user request too, although the account status itself was fine: the
    // flag needs both steps.
    EXPECT_FALSE(a.cloud->status().hasAuthenticatedAccount);
  }
}

// A home folder moved elsewhere: the cloud database is there, but the keyring files its key
// under the old path. Sync pauses with the reason, says so once, and asks again after a minute,
// then after two, four... minutes, nothing in between; once the folder is back it goes on.
TEST_F(CloudStepsTest, AMovedCloudFolderPausesSyncWithItsReasonAndTriesAgainLessAndLessOften) {
  const QString home = dir_.path() + QStringLiteral("/home");
  const QString moved = dir_.path() + QStringLiteral("/moved home");
  ASSERT_TRUE(QDir().mkpath(home));
  {
    // Creates the database and files its key under the old path. The fetch shows that the database
    // works there, and the block lets go of the container before its folder is renamed.
    EmbeddedCloudOptions options;
    options.secretBackend = keyring_;
    options.folder = home + QStringLiteral("/Brimwald Cloud");
    auto container = makeEmbeddedCloudContainer(options);
    ASSERT_FALSE(serverZones(container->privateDatabase()).isEmpty());
  }
  ASSERT_TRUE(QDir().rename(home, moved));
  Installation& a = makeInstallation();
  EmbeddedCloudOptions options;
  options.secretBackend = keyring_;
  options.folder = moved + QStringLiteral("/Brimwald Cloud");
  // Replaces the containers the installation was made with. The gate wraps the fault layer, which
  // wraps the real container, so calls are recorded before they reach the moved database. The
  // engine has to be started again afterwards to use them.
  a.faults = std::make_shared<FaultInjectingCloudContainer>(makeEmbeddedCloudContainer(options));
  a.gate = std::make_shared<GatedCloudContainer>(a.faults);
  startEngine(a);

  auto runs = [&] { return a.finishedFlags().size(); };
  auto accountChecks = [&] { return a.faults->calls(CloudCallKind::accountStatus).size(); };
  auto alerts = [&] {
    std::vector<QString> reasons;
    for (const auto& e : a.recorder->entries())
      if (e.name == QLatin1String(CloudNotificationNames::errorAccountUnavailable))
        reasons.push_back(e.userInfo.value(QString::fromLatin1(CloudUserInfoKeys::accountTrouble)).toString());
    return reasons;
  };
  // The retry waits on the main queue: the run's end is all there is to wait for.
  auto waitForRun = [&](size_t run) {
    // The count alone is not enough: the engine must also be idle with no operation left, or
    // moving the clock could overlap with the end of the run.
    return pumpUntil([&] {
      return runs() >= run && a.cloud->syncState() == CloudSycState::idle && a.cloud->operationQueue().isEmpty();
    });
  };

  a.cloud->sync(CloudSyncPurpose::initial);
  ASSERT_TRUE(waitForRun(1));
  EXPECT_EQ(accountChecks(), 1);
  // The reason names the folder where it is now, and the alert has to carry the same text.
  const QString trouble = a.cloud->accountTrouble();
  EXPECT_TRUE(trouble.contains(moved)) << trouble.toStdString();
  EXPECT_FALSE(a.cloud->isSyncing()) << "paused for the account, not busy: quitting asks nothing";
  ASSERT_EQ(alerts(), std::vector<QString>{trouble});

  // Each wait twice the one before, up to the longest.
  std::vector<double> waits;
  // Eight waits, doubled and then capped. Starting from one minute they would be 60, 120, 240,
  // 480, 960, 1920, 3840 and 7680 seconds without the cap. The check after the loop that the last
  // one equals the longest wait holds as long as the cap is at most 128 times the first wait.
  for (double w = Cloud::kAccountRetryFirstSeconds; waits.size() < 8; w = std::min(w * 2, Cloud::kAccountRetryLongestSeconds))
    waits.push_back(w);
  size_t run = 1;
  for (double wait : waits) {
    SCOPED_TRACE(wait);
    const qint64 ms = qint64(wait * 1000);
    // Stops one second short of the planned try. For a wait of 60 seconds the clock moves 59,000
    // ms, nothing may have started, and the next 1000 ms bring the run.
    mainQueue_.queue().advance(ms - 1000);
    // A sync request claims its run at once.
    EXPECT_EQ(a.cloud->syncState(), CloudSycState::idle) << "nothing before the wait is over";
    EXPECT_EQ(runs(), run);
    mainQueue_.queue().advance(1000);
    ASSERT_TRUE(waitForRun(++run));
    // One account check for each run: a failing run does not ask again by itself.
    EXPECT_EQ(accountChecks(), run);
    EXPECT_EQ(a.cloud->accountTrouble(), trouble);
  }
  EXPECT_EQ(waits.back(), Cloud::kAccountRetryLongestSeconds);
  EXPECT_EQ(alerts().size(), 1u) << "one alert while the trouble lasts";

  // The key is filed under the new path: the next try syncs, and no other try is planned.
  const auto key = keyring_->read(QStringLiteral("Brimwald Cloud"), QFileInfo(home + QStringLiteral("/Brimwald Cloud")).absoluteFilePath(),
                                  std::nullopt);
  ASSERT_EQ(key.status, SecretLookup::Status::found);
  // The new path exists and can be resolved to its canonical form. The old one is gone, and Qt
  // returns an empty canonical path for a file that does not exist, so the key was read under the
  // absolute path.
  ASSERT_FALSE(keyring_->write(QStringLiteral("Brimwald Cloud"),
                               QFileInfo(moved + QStringLiteral("/Brimwald Cloud")).canonicalFilePath(), std::nullopt, key.data));
  // The waits have reached the cap by now, so the next try is one longest wait away.
  mainQueue_.queue().advance(qint64(Cloud::kAccountRetryLongestSeconds * 1000));
  ASSERT_TRUE(waitForRun(run + 1));
  EXPECT_EQ(a.cloud->accountTrouble(), QString());
  EXPECT_TRUE(a.cloud->status().hasRequiredSubscriptions);
  EXPECT_TRUE(waitUntilIdle(a)) << "no further try is planned";
}

// While the folder is away the user goes on writing, and each save asks for a run that finds
// the folder missing again. Those runs leave the planned tries where they were: the folder put
// back after the writing stopped is found a minute after the first failure, not an hour later.
TEST_F(CloudStepsTest, RunsAskedForWhileTheCloudFolderIsAwayDoNotPostponeThePlannedTries) {
  const QString home = dir_.path() + QStringLiteral("/home");
  const QString aside = dir_.path() + QStringLiteral("/aside");
  ASSERT_TRUE(QDir().mkpath(home));
  const QString folder = home + QStringLiteral("/Brimwald Cloud");
  {
    EmbeddedCloudOptions options;
    options.secretBackend = keyring_;
    options.folder = folder;
    auto container = makeEmbeddedCloudContainer(options);
    ASSERT_FALSE(serverZones(container->privateDatabase()).isEmpty());
  }
  // Moves just the cloud folder and leaves its parent. The container below is given the original
  // path, so putting the folder back is enough to end the trouble, with no change to the keyring.
  ASSERT_TRUE(QDir().rename(folder, aside));
  Installation& a = makeInstallation();
  EmbeddedCloudOptions options;
  options.secretBackend = keyring_;
  options.folder = folder;
  a.faults = std::make_shared<FaultInjectingCloudContainer>(makeEmbeddedCloudContainer(options));
  a.gate = std::make_shared<GatedCloudContainer>(a.faults);
  startEngine(a);

  auto runs = [&] { return a.finishedFlags().size(); };
  auto accountChecks = [&] { return a.faults->calls(CloudCallKind::accountStatus).size(); };
  auto waitForRun = [&](size_t run) {
    return pumpUntil([&] {
      return runs() >= run && a.cloud->syncState() == CloudSycState::idle && a.cloud->operationQueue().isEmpty();
    });
  };

  a.cloud->sync(CloudSyncPurpose::initial);
  ASSERT_TRUE(waitForRun(1));
  ASSERT_FALSE(a.cloud->accountTrouble().isEmpty());
  const qint64 firstWaitMs = qint64(Cloud::kAccountRetryFirstSeconds * 1000);

  // Five saves ten seconds apart, each with a run of its own that fails like the first.
  size_t run = 1;
  // Uses up 50 of the first wait's seconds. With the first run and these five, six runs have
  // failed before a planned try is due.
  for (int save = 0; save < 5; ++save) {
    mainQueue_.queue().advance(10'000);
    a.cloud->sync(CloudSyncPurpose::userInitiated);
    ASSERT_TRUE(waitForRun(++run));
    ASSERT_FALSE(a.cloud->accountTrouble().isEmpty());
  }
  EXPECT_EQ(accountChecks(), run);

  // The first planned try still comes a minute after the first failure, and fails again.
  mainQueue_.queue().advance(firstWaitMs - 50'000 - 1000);
  // With a first wait of one minute the clock stands at 59 seconds. If each failed run had planned
  // its try anew, the next would come 60 seconds after the last save, at 110 seconds, and the
  // following step would find no run.
  EXPECT_EQ(runs(), run) << "nothing before the planned try";
  mainQueue_.queue().advance(1000);
  ASSERT_TRUE(waitForRun(++run));
  ASSERT_FALSE(a.cloud->accountTrouble().isEmpty());

  // The folder is put back; the next planned try, twice the first wait later, finds it.
  ASSERT_TRUE(QDir().rename(aside, folder));
  // Twice the first wait, because one planned try has failed. The five runs in between did not
  // lengthen it; had they counted, the wait would have doubled several times more.
  mainQueue_.queue().advance(2 * firstWaitMs - 1000);
  EXPECT_EQ(runs(), run) << "nothing before the planned try";
  mainQueue_.queue().advance(1000);
  ASSERT_TRUE(waitForRun(++run));
  EXPECT_EQ(a.cloud->accountTrouble(), QString());
  EXPECT_TRUE(a.cloud->status().hasRequiredSubscriptions);
}

// The account is available but its user stays unknown, so the run ends before the record zones and
// the user setting is left unset. Going on could mix the data of two accounts.
TEST_F(CloudStepsTest, AFailedUserRequestEndsTheRunWithAccountProblem) {
  Installation& a = makeInstallation();
  a.faults->failCalls(CloudCallKind::fetchUserRecordID, CloudErrorCode::networkFailure);
  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(a.stateLines(), stateLines({"ACCOUNT STATUS", "USER", "IDLE"}));
  EXPECT_EQ(a.log.linesStartingWith("SYNC > User > Completion > Error: ").size(), 1);
  EXPECT_FALSE(a.cloud->status().hasAuthenticatedAccount);
  EXPECT_EQ(a.setting(Settings::cloudCurrentUserID), QString());
}

// Saving and loading are static and work on the store handed to them, so no run is needed. A
// stored text that cannot be turned back into a token reads the same as no token, which means
// fetching from the beginning rather than failing.
TEST_F(CloudStepsTest, ChangeTokensAreKeptAsBase64Text) {
  Installation& a = makeInstallation();
  auto store = a.openStore();
  const QString key = QString::fromLatin1(CloudTokenKeys::noteZone);
  const CloudServerChangeToken token = CloudServerChangeToken::wrap("position 42");
  Cloud::saveServerChangeToken(key, token, *store);
  EXPECT_EQ(a.setting(CloudTokenKeys::noteZone), token.toBase64());
  EXPECT_EQ(Cloud::loadServerChangeToken(key, *store), token);

  Cloud::saveServerChangeToken(key, std::nullopt, *store);
  EXPECT_EQ(a.setting(CloudTokenKeys::noteZone), QString());
  EXPECT_TRUE(Cloud::loadServerChangeToken(key, *store).isNotFound());
  // The first text is not base64 at all. The second is well-formed base64 yet no token, so a check
  // of the encoding alone would let it through.
  for (const QString& text : {QStringLiteral("not base64 !"), QStringLiteral("c3RhbGU=")}) {
    a.putSetting(CloudTokenKeys::noteZone, text);
    EXPECT_TRUE(Cloud::loadServerChangeToken(key, *store).isNotFound()) << text.toStdString();
  }
}

TEST_F(CloudStepsTest, OnlyPrivateDatabaseStaysSubscribed) {
  {
    // Puts a subscription on the server that the engine does not want, so the run has one to save
    // and one to delete.
    Waiter<std::optional<CloudError>> saved;
    CloudModifySubscriptionsOperation op;
    op.subscriptionsToSave = {makeDatabaseSubscription(DatabaseIdentifiersWrapper::publicDatabase)};
    op.modifySubscriptionsCompleted = [p = saved.promise](const auto&, const auto&, const std::optional<CloudError>& e) {
      p->set_value(e);
    };
    server().add(std::move(op));
    ASSERT_FALSE(saved.get());
  }
  Installation& a = makeInstallation();
  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(serverSubscriptions(server()), QStringList({"PrivateDatabase"}));
  EXPECT_TRUE(a.log.lines().contains("SYNC > Subscriptions > Modify > Completion > ID: PrivateDatabase"));
  EXPECT_TRUE(a.log.lines().contains("SYNC > Subscriptions > Modify > Completion > Deleted ID: PublicDatabase"));
}

// Needs no installation, as the check looks at the text alone. Each refused text breaks a
// different rule: empty, too few bytes, not base64, too long, not canonical.
TEST(CloudBlobPasswordTest, OnlyFortyFourCharactersOfBase64ForThirtyTwoBytesAreUsable) {
  // 32 bytes are ten groups of three and two left over, so eleven groups of four characters: 44,
  // the last one a single padding sign.
  const QString good = QString::fromLatin1(QByteArray(32, '\x5a').toBase64());
  EXPECT_TRUE(isValidBlobPassword(good));
  EXPECT_FALSE(isValidBlobPassword(QString()));
  // 31 bytes also make 44 characters, with two padding signs. The length of the text alone would
  // accept them; the number of decoded bytes has to be checked too.
  EXPECT_FALSE(isValidBlobPassword(QString::fromLatin1(QByteArray(31, 'x').toBase64())));
  EXPECT_FALSE(isValidBlobPassword(QString(44, QLatin1Char('!'))));
  EXPECT_FALSE(isValidBlobPassword(good + QLatin1Char('A')));
  QString nonCanonical = good;
  // Position 42 is the last character before the padding. It carries four bits of data and two
  // spare ones: here it is 'o', 101000, and 'p' is 101001. A lenient decoder gets the same 32
  // bytes from both, so one key would have two spellings and comparing passwords as text would
  // fail.
  nonCanonical[42] = QLatin1Char('p');  // bits that the padding must leave zero
  EXPECT_FALSE(isValidBlobPassword(nonCanonical));
}

}  // namespace
