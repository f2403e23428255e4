// The faults the injector adds on top of a working backend.

#include "CloudTestSupport.h"
#include "clouddb/FaultInjectingCloudContainer.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

using namespace brimwald;
using namespace brimwald::test;

namespace {

// Each test sets a fault on the injector, sends ordinary calls through its database, and checks
// both the reported error and what a later fetch finds stored. The fixture stacks the injector on
// an embedded container with an in-memory secret backend and creates one zone, so a test starts
// with an empty zone and no faults set. Traffic goes through db(), never straight to inner_,
// because a call that bypassed the injector would meet no fault and leave no record. Faults must
// be set before the call they are meant to hit.
class FaultInjectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EmbeddedCloudOptions options;
    options.secretBackend = makeInMemorySecretBackend();
    options.folder = env_.root() + QStringLiteral("/account");
    inner_ = makeEmbeddedCloudContainer(options);
    injector_ = std::make_shared<FaultInjectingCloudContainer>(inner_);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its zone.
    ASSERT_FALSE(modifyZones(db(), {zone_.zoneName}));
  }
  CloudDatabase& db() { return injector_->privateDatabase(); }
  // Both ends are inclusive: notes(1, 3) gives Note-1, Note-2 and Note-3. Overlapping ranges build
  // fresh records with the same names.
  QList<CloudRecord> notes(int from, int to) {
    QList<CloudRecord> out;
    for (int i = from; i <= to; ++i) out.append(makeNote(QStringLiteral("Note-%1").arg(i), zone_, QStringLiteral("x")));
    return out;
  }

  // Members are destroyed in reverse order, so the environment outlives both containers, whose
  // account folder lies under its root.
  ScopedXdgEnvironment env_;
  std::shared_ptr<CloudContainer> inner_;
  std::shared_ptr<FaultInjectingCloudContainer> injector_;
  const CloudZoneID zone_{QStringLiteral("NoteZone")};
};

TEST_F(FaultInjectorTest, FailedCallsCarryTheirCodeAndDelayThenPassAgain) {
  injector_->failCalls(CloudCallKind::modifyRecords, CloudErrorCode::requestRateLimited, 30.0);
  const auto limited = modifyRecords(db(), notes(1, 1));
  ASSERT_TRUE(limited.error);
  EXPECT_TRUE(limited.wellBehaved);
  EXPECT_EQ(limited.error->code, CloudErrorCode::requestRateLimited);
  EXPECT_EQ(limited.error->retryAfterSeconds, 30.0);
  // The rate-limited save must leave nothing behind. The identical save on the next line then
  // succeeds with no reset in between, which shows that the fault is used up by one call.
  EXPECT_TRUE(fetchZoneChanges(db(), zone_).changedNames().isEmpty());
  EXPECT_FALSE(modifyRecords(db(), notes(1, 1)).error);

  injector_->forceChangeTokenExpired(CloudCallKind::fetchRecordZoneChanges);
  const auto expired = fetchZoneChanges(db(), zone_);
  // For a zone fetch the expiry is read from that zone's completion, which carries no token to
  // resume from. The database fetch below reports it as the error of the whole call.
  EXPECT_EQ(expired.completion(zone_)->error->code, CloudErrorCode::changeTokenExpired);
  EXPECT_FALSE(expired.completion(zone_)->token);
  injector_->forceChangeTokenExpired(CloudCallKind::fetchDatabaseChanges);
  EXPECT_EQ(fetchDatabaseChanges(db(), std::nullopt).error->code, CloudErrorCode::changeTokenExpired);
}

TEST_F(FaultInjectorTest, ChosenItemsFailAtomicallyOrAlone) {
  injector_->failItems({QStringLiteral("Note-2")}, CloudErrorCode::quotaExceeded);
  const auto atomic = modifyRecords(db(), notes(1, 3));
  ASSERT_TRUE(atomic.error);
  EXPECT_EQ(atomic.error->code, CloudErrorCode::partialFailure);
  EXPECT_EQ(atomic.itemError(QStringLiteral("Note-2"), zone_)->code, CloudErrorCode::quotaExceeded);
  // In an atomic save one bad item sinks the batch: Note-2 keeps its own error, while Note-1 is
  // reported as batchRequestFailed. All three records still get a result, and the zone stays
  // empty.
  EXPECT_EQ(atomic.itemError(QStringLiteral("Note-1"), zone_)->code, CloudErrorCode::batchRequestFailed);
  EXPECT_EQ(atomic.perRecord.size(), 3);
  EXPECT_TRUE(fetchZoneChanges(db(), zone_).changedNames().isEmpty());

  injector_->failItems({QStringLiteral("Note-2")}, CloudErrorCode::quotaExceeded);
  const auto alone = modifyRecords(db(), notes(1, 3), {}, /*atomic*/ false);
  ASSERT_TRUE(alone.error);
  // Without atomicity only Note-2 is listed as a partial error. The other two are saved, and three
  // per-record results still arrive.
  EXPECT_EQ(alone.error->partialErrors.size(), 1u);
  EXPECT_EQ(alone.saved.size(), 2);
  EXPECT_EQ(alone.perRecord.size(), 3);
  EXPECT_EQ(fetchZoneChanges(db(), zone_).changedNames(), (QStringList{"Note-1", "Note-3"}));
}

TEST_F(FaultInjectorTest, DamagedRecordsReadAsUnreadableUntilRepaired) {
  const auto saved = modifyRecords(db(), notes(1, 3));
  ASSERT_FALSE(saved.error);
  injector_->damageRecords({QStringLiteral("Note-2")});
  const auto fetched = fetchZoneChanges(db(), zone_);
  EXPECT_FALSE(fetched.completion(zone_)->error);
  EXPECT_EQ(fetched.changedNames(), (QStringList{"Note-1", "Note-3"}));
  EXPECT_EQ(fetched.unreadableNames(), QStringList{QStringLiteral("Note-2")});
  // Index 1 relies on events arriving in save order. The unreadable record still carries the
  // change tag from its save, so damage does not look like a new version.
  EXPECT_EQ(fetched.events[1].record.recordChangeTag(), saved.saved[1].recordChangeTag());

  const CloudRecordID id(QStringLiteral("Note-2"), zone_);
  CloudFetchRecordsOperation op;
  op.recordIDs = {id, CloudRecordID(QStringLiteral("Note-1"), zone_)};
  QMap<CloudRecordID, CloudRecord> found;
  const auto byName = runForError(db(), op, [&found](auto& o, auto done) {
    o.fetchRecordsCompleted = [&found, done](const auto& records, const std::optional<CloudError>& e) {
      // The result is stored before done is called, because the test reads found once runForError
      // has returned.
      found = records;
      done(e);
    };
  });
  ASSERT_TRUE(byName && byName->partialErrorForRecord(id));
  EXPECT_TRUE(isUnreadableRecordError(*byName->partialErrorForRecord(id)));
  EXPECT_EQ(found.keys(), QList<CloudRecordID>{CloudRecordID(QStringLiteral("Note-1"), zone_)});
  // Saving over a damaged record fails as well, even with the record returned by the original
  // save.
  const auto over = modifyRecords(db(), {saved.saved[1], saved.saved[2]});
  ASSERT_TRUE(over.itemError(QStringLiteral("Note-2"), zone_));
  EXPECT_TRUE(isUnreadableRecordError(*over.itemError(QStringLiteral("Note-2"), zone_)));

  injector_->repairRecords({QStringLiteral("Note-2")});
  EXPECT_EQ(fetchZoneChanges(db(), zone_).changedNames(), (QStringList{"Note-1", "Note-2", "Note-3"}));
}

TEST_F(FaultInjectorTest, ALostResponseStillCommits) {
  injector_->loseResponses(CloudCallKind::modifyRecords);
  const auto lost = modifyRecords(db(), notes(1, 2));
  ASSERT_TRUE(lost.error);
  EXPECT_EQ(lost.error->code, CloudErrorCode::serverResponseLost);
  // The caller sees an error and no saved records, yet the fetch below finds both notes. A caller
  // therefore cannot treat serverResponseLost as proof that nothing was written.
  EXPECT_TRUE(lost.saved.isEmpty());
  EXPECT_EQ(fetchZoneChanges(db(), zone_).changedNames(), (QStringList{"Note-1", "Note-2"}));
}

TEST_F(FaultInjectorTest, ACutZoneFetchResumesFromTheLastTokenWithoutLosingChanges) {
  ASSERT_FALSE(modifyRecords(db(), notes(1, 7)).error);
  injector_->cutZoneFetchAfter(5);
  // With a page size of 2, tokens follow Note-2 and Note-4, and the cut comes after Note-5.
  // Resuming from the last token delivers Note-5 a second time, so nothing is lost but a reader
  // must accept repeats.
  const auto cut = fetchZoneChanges(db(), zone_, std::nullopt, 2);
  EXPECT_TRUE(cut.wellBehaved);
  EXPECT_EQ(cut.changedNames(), (QStringList{"Note-1", "Note-2", "Note-3", "Note-4", "Note-5"}));
  const ZoneEvent* done = cut.completion(zone_);
  ASSERT_TRUE(done && done->error);
  EXPECT_EQ(done->error->code, CloudErrorCode::networkFailure);
  // The zone's completion holds the network failure, while the call as a whole reports
  // partialFailure.
  EXPECT_EQ(cut.error->code, CloudErrorCode::partialFailure);
  // The last token delivered covers the first four.
  ASSERT_TRUE(done->token);
  const auto rest = fetchZoneChanges(db(), zone_, done->token);
  EXPECT_EQ(rest.changedNames(), (QStringList{"Note-5", "Note-6", "Note-7"}));
  EXPECT_FALSE(rest.error);
}

TEST_F(FaultInjectorTest, LowerLimitsAreEnforcedBeforeTheBackend) {
  injector_->setLimits(CloudLimits{2, 1 << 20});
  EXPECT_EQ(modifyRecords(db(), notes(1, 3)).error->code, CloudErrorCode::limitExceeded);
  EXPECT_FALSE(modifyRecords(db(), notes(1, 2)).error);
  // Clearing faults also lifts the lowered limits: three records were refused above, and three
  // pass here.
  injector_->clearFaults();
  EXPECT_FALSE(modifyRecords(db(), notes(3, 5)).error);
}

TEST_F(FaultInjectorTest, AccountStatusUserAndEventsCanBeChanged) {
  // Observers may run on another thread, hence the atomic counter, the mutex around the list and
  // the polling with eventually.
  std::atomic<int> accountChanges{0};
  std::mutex mutex;
  QList<bool> reachability;
  injector_->addAccountChangedObserver([&] { ++accountChanges; });
  injector_->addReachabilityObserver([&](bool r) {
    std::lock_guard lock(mutex);
    reachability.append(r);
  });
  // A new observer is told the current state without any change being made. Waiting for that first
  // true fixes the start of the sequence compared below.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return reachability == QList<bool>{true};
  }));

  injector_->setAccountStatus(CloudAccountStatus::noAccount);
  std::promise<CloudAccountStatus> status;
  injector_->accountStatus([&](CloudAccountStatus s, const std::optional<CloudError>&) { status.set_value(s); });
  EXPECT_EQ(status.get_future().get(), CloudAccountStatus::noAccount);
  EXPECT_EQ(modifyRecords(db(), notes(1, 1)).error->code, CloudErrorCode::notAuthenticated);
  // An empty optional removes the status override, so saves are no longer refused as
  // notAuthenticated.
  injector_->setAccountStatus(std::nullopt);
  injector_->setUserRecordName(QStringLiteral("_0123456789abcdef0123456789abcdef"));
  std::promise<QString> user;
  injector_->fetchUserRecordID([&](const std::optional<CloudRecordID>& id, const std::optional<CloudError>&) {
    // A missing ID becomes an empty string, so the comparison fails cleanly instead of
    // dereferencing an empty optional.
    user.set_value(id ? id->recordName : QString());
  });
  EXPECT_EQ(user.get_future().get(), QStringLiteral("_0123456789abcdef0123456789abcdef"));

  injector_->fireAccountChanged();
  EXPECT_TRUE(eventually([&] { return accountChanges == 1; }));
  injector_->setReachable(false);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return reachability == QList<bool>{true, false};
  }));
  EXPECT_EQ(modifyRecords(db(), notes(1, 1)).error->code, CloudErrorCode::networkUnavailable);
  injector_->setReachable(true);
  EXPECT_FALSE(modifyRecords(db(), notes(1, 1)).error);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return reachability == QList<bool>{true, false, true};
  }));
}

TEST_F(FaultInjectorTest, EveryCallIsRecorded) {
  // SetUp already sent a zone modification through the injector. Clearing it leaves just the two
  // calls made here.
  injector_->clearCalls();
  CloudModifyRecordsOperation op;
  op.qualityOfService = CloudQualityOfService::utility;
  op.recordsToSave = notes(1, 2);
  // Note-9 was never saved, and the outcome of the operation is ignored: what counts is how the
  // request is recorded.
  op.recordIDsToDelete = {CloudRecordID(QStringLiteral("Note-9"), zone_)};
  runForError(db(), op, [](auto& o, auto done) {
    o.modifyRecordsCompleted = [done](const auto&, const auto&, const std::optional<CloudError>& e) { done(e); };
  });
  fetchZoneChanges(db(), zone_);
  const auto calls = injector_->calls();
  ASSERT_EQ(calls.size(), 2);
  EXPECT_EQ(calls[0].kind, CloudCallKind::modifyRecords);
  EXPECT_EQ(calls[0].qualityOfService, CloudQualityOfService::utility);
  EXPECT_EQ(calls[0].recordNames, (QStringList{"Note-1", "Note-2"}));
  EXPECT_EQ(calls[0].deletedRecordNames, QStringList{QStringLiteral("Note-9")});
  // The operation never sets this flag, so the check also pins its default to atomic.
  EXPECT_TRUE(calls[0].atomic);
  EXPECT_EQ(calls[1].kind, CloudCallKind::fetchRecordZoneChanges);
  EXPECT_EQ(calls[1].zoneNames, QStringList{QStringLiteral("NoteZone")});
  EXPECT_EQ(injector_->calls(CloudCallKind::fetchRecordZoneChanges).size(), 1);
}

}  // namespace
