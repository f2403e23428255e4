// The behaviour every cloud backend owes the sync engine, run against the embedded backend,
// against the fault injector passing everything through and against the PostgreSQL backend
// (on the tests' server; skipped when none is configured).

#include "CloudTestSupport.h"
#include "PostgresTestSupport.h"
#include "clouddb/CloudContainer.h"
#include "clouddb/FaultInjectingCloudContainer.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "support/TestEnvironment.h"

#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimeZone>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

using namespace brimwald;
using namespace brimwald::test;

namespace {

// The test parameter: each TEST_P below runs once per value, and the fixture builds the matching
// container.
enum class Backend { embedded, injector, postgres };

// Gives each test a fresh environment, secret store and account with one empty zone, NoteZone.
// Tests talk to db() for a single installation, or call makeContainer() several times to get
// several installations of one account.
class CloudContract : public ::testing::TestWithParam<Backend> {
 protected:
  CloudContract() : secrets_(makeInMemorySecretBackend()) {}

  // The name stands for the account: containers made with the same name share a folder and see
  // each other's changes, while another name gives a separate database.
  QString folder(const QString& name = QStringLiteral("account")) const { return env_.root() + QLatin1Char('/') + name; }

  // Builds a new container on each call, so two calls with one name act as two installations. All
  // of them share secrets_, as they must read the same account.
  std::shared_ptr<CloudContainer> makeContainer(const QString& name = QStringLiteral("account")) {
    if (GetParam() == Backend::postgres)
      return makePostgresCloudContainer(postgres_->options(name, secrets_, env_.root() + QStringLiteral("/downloads")));
    EmbeddedCloudOptions options;
    options.secretBackend = secrets_;
    options.folder = folder(name);
    // Kept short for the push test: 50 ms goes six times into the 300 ms pauses it uses to show
    // that no further push arrives.
    options.watchInterval = std::chrono::milliseconds(50);
    auto embedded = makeEmbeddedCloudContainer(options);
    // The injector run wraps the same embedded container with no faults configured, so a
    // difference between the two runs comes from the wrapper.
    if (GetParam() == Backend::embedded) return embedded;
    return std::make_shared<FaultInjectingCloudContainer>(embedded);
  }

  // Creates the container on first use and keeps it for the test. With PostgreSQL it needs
  // postgres_, which is why SetUp makes the test database before its first call to db().
  CloudDatabase& db() {
    if (!container_) container_ = makeContainer();
    return container_->privateDatabase();
  }

  void SetUp() override {
    if (GetParam() == Backend::postgres) {
      // Skipping inside SetUp returns from it at once, and GoogleTest then leaves the test body
      // out, so no test touches the null postgres_.
      if (!postgresTestServerAvailable()) GTEST_SKIP() << kNoPostgresReason;
      postgres_ = std::make_unique<PostgresTestDatabase>();
      ASSERT_TRUE(postgres_->ok()) << postgres_->error().toStdString();
    }
    // The helpers return an optional error, so ASSERT_FALSE means success throughout these tests;
    // a timeout counts as an error too.
    ASSERT_FALSE(modifyZones(db(), {QStringLiteral("NoteZone")}));
  }

  // Drops the account's deletion records as the backend's maintenance does.
  std::optional<CloudError> collectGarbage(const CloudGarbageCollection& options) {
    // Works on the stored account directly and not through container_, so the injector is not
    // involved. The name "account" has to match makeContainer's default, or another account would
    // be collected.
    if (GetParam() == Backend::postgres)
      return collectPostgresCloudGarbage(postgres_->options(QStringLiteral("account"), secrets_, env_.root()), options);
    return collectCloudGarbage(folder(), options, secrets_);
  }

  // Members are destroyed in reverse order: containers, then the PostgreSQL database, then the
  // secrets, and last this environment, whose folder the embedded backend stores into.
  ScopedXdgEnvironment env_;
  std::shared_ptr<SecretBackend> secrets_;
  std::unique_ptr<PostgresTestDatabase> postgres_;  // before the containers: they go first
  std::shared_ptr<CloudContainer> container_;
  const CloudZoneID zone_{QStringLiteral("NoteZone")};
};

INSTANTIATE_TEST_SUITE_P(Backends, CloudContract,
                         ::testing::Values(Backend::embedded, Backend::injector, Backend::postgres), [](const auto& info) {
                           // Becomes the last part of the test's name, as in
                           // Backends/CloudContract.DeletingAMissingRecordSucceeds/Embedded;
                           // GoogleTest wants letters and digits here.
                           return info.param == Backend::embedded ? "Embedded"
                                  : info.param == Backend::injector ? "Injector"
                                                                    : "Postgres";
                         });

// ---- saving with "if server record unchanged" ---------------------------------------------

struct SaveCase {
  const char* name;
  bool onServer;          // the record exists before the save
  // What the client sends: no tag (it believes the record is new), the server's present tag, or a
  // tag the server did not give out.
  enum { none, current, stale } tag;
  // Empty when the save should succeed; otherwise the code expected on the single record, not on
  // the whole operation.
  std::optional<CloudErrorCode> expected;
};

// Goes through the combinations of record present or missing and tag sent. No tag means insert and
// needs the record to be absent; a tag means update and needs the record to exist with that same
// tag.
TEST_P(CloudContract, SavePolicyDecidesByChangeTag) {
  const SaveCase cases[] = {
      {"insert", false, SaveCase::none, std::nullopt},
      {"update of a missing record", false, SaveCase::stale, CloudErrorCode::unknownItem},
      {"update with the current tag", true, SaveCase::current, std::nullopt},
      {"insert over an existing record", true, SaveCase::none, CloudErrorCode::serverRecordChanged},
      {"update with a stale tag", true, SaveCase::stale, CloudErrorCode::serverRecordChanged},
  };
  // The asset is passed by path, so the temporary file has to exist until the uploads are done; it
  // is removed when this object goes.
  QTemporaryFile assetFile;
  ASSERT_TRUE(assetFile.open());
  assetFile.write("server attachment bytes");
  // The backend opens the file by its path, so the bytes must leave Qt's write buffer first.
  assetFile.flush();

  int n = 0;
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A name of its own per case (Note-1 to Note-5) keeps the cases from seeing each other's
    // records in the shared zone.
    const QString name = QStringLiteral("Note-%1").arg(++n);
    std::optional<CloudRecord> server;
    if (c.onServer) {
      CloudRecord original = makeNote(name, zone_, QStringLiteral("server text"));
      // summary and blob are not sent by the client later: one shows that unsent keys survive an
      // update, the other how a conflict treats files.
      original.setValue(QStringLiteral("summary"), QStringLiteral("kept"));
      original.setValue(QStringLiteral("blob"), CloudAsset{assetFile.fileName()});
      auto first = modifyRecords(db(), {original});
      ASSERT_TRUE(first.finished);
      ASSERT_FALSE(first.error) << first.error->fullDescription().toStdString();
      // value(0) gives a default record if the list is empty, so the tag check on the next line
      // fails cleanly where an index would crash.
      server = first.saved.value(0);
      ASSERT_TRUE(server->recordChangeTag());
    }
    CloudRecord client = makeNote(name, zone_, QStringLiteral("client text"));
    if (c.tag == SaveCase::current) {
      // Keeps the identity and change tag but drops the values, so the update sends searchable
      // alone.
      client = server->systemFieldsOnly();
      client.setValue(QStringLiteral("searchable"), QStringLiteral("client text"));
    }
    if (c.tag == SaveCase::stale) {
      CloudRecord withTag(QStringLiteral("note"), CloudRecordID(name, zone_));
      // Used both with and without a record on the server: the same tag gives unknownItem in the
      // second case and serverRecordChanged in the fifth.
      withTag.setSystemFields(QStringLiteral("stale-tag"), std::nullopt, std::nullopt);
      withTag.setValue(QStringLiteral("searchable"), QStringLiteral("client text"));
      client = withTag;
    }

    auto result = modifyRecords(db(), {client}, {}, /*atomic*/ false);
    ASSERT_TRUE(result.finished);
    EXPECT_TRUE(result.wellBehaved);
    // The per-record callback reports failed records as well as saved ones, so there is one entry
    // in either case.
    ASSERT_EQ(result.perRecord.size(), 1);
    if (!c.expected) {
      EXPECT_FALSE(result.error);
      ASSERT_EQ(result.saved.size(), 1);
      EXPECT_TRUE(result.saved[0].recordChangeTag());
      if (server) {
        // Each successful save gives the record a new tag; without that, a second client holding
        // the old tag could overwrite it unnoticed.
        EXPECT_NE(result.saved[0].recordChangeTag(), server->recordChangeTag());
      }
      // Reads the record back through a fetch, so the check rests on what was stored and not on
      // what the save's callback claimed.
      auto fetched = fetchZoneChanges(db(), zone_).record(name);
      ASSERT_TRUE(fetched);
      EXPECT_EQ(fetched->stringValue(QStringLiteral("searchable")), QStringLiteral("client text"));
      EXPECT_EQ(fetched->recordChangeTag(), result.saved[0].recordChangeTag());
      // Keys the client did not send stay as they were.
      if (server) {
        EXPECT_EQ(fetched->stringValue(QStringLiteral("summary")), QStringLiteral("kept"));
      }
      continue;
    }
    ASSERT_TRUE(result.error);
    // The operation's own error merely says that some items failed; the reason has to be looked up
    // per record.
    EXPECT_EQ(result.error->code, CloudErrorCode::partialFailure);
    const CloudError* item = result.itemError(name, zone_);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->code, *c.expected);
    EXPECT_EQ(result.perRecord[0].second->code, *c.expected);
    // A conflict carries the versions a client needs for merging: the one it tried to save, the
    // one on the server and, if a tag was sent, the ancestor.
    if (*c.expected == CloudErrorCode::serverRecordChanged) {
      ASSERT_TRUE(item->serverRecord);
      ASSERT_TRUE(item->clientRecord);
      EXPECT_EQ(item->clientRecord->stringValue(QStringLiteral("searchable")), QStringLiteral("client text"));
      EXPECT_EQ(item->serverRecord->stringValue(QStringLiteral("searchable")), QStringLiteral("server text"));
      EXPECT_EQ(item->serverRecord->recordChangeTag(), server->recordChangeTag());
      // The fourth case sends no tag and gets no ancestor; the fifth sends "stale-tag" and gets an
      // ancestor with that tag, although the server did not issue it.
      EXPECT_EQ(bool(item->ancestorRecord), c.tag != SaveCase::none);
      if (item->ancestorRecord) {
        EXPECT_EQ(item->ancestorRecord->recordChangeTag(), QStringLiteral("stale-tag"));
      }
      // The server's version comes without its files; a fetch by identifier brings them.
      const auto unfetched = item->serverRecord->assetValue(QStringLiteral("blob"));
      ASSERT_TRUE(unfetched);
      EXPECT_FALSE(unfetched->fetched());
      EXPECT_TRUE(item->serverRecord->hasUnfetchedAssets());
      CloudFetchRecordsOperation fetch;
      fetch.recordIDs = {CloudRecordID(name, zone_)};
      QByteArray bytes;
      // The file is read inside the callback, while the fetched asset is there to be read.
      // Capturing bytes by reference works because runForError blocks until the completion has
      // run.
      const auto fetchError = runForError(db(), fetch, [&bytes](auto& o, auto done) {
        o.fetchRecordsCompleted = [&bytes, done](const auto& records, const std::optional<CloudError>& e) {
          for (const CloudRecord& record : records)
            if (const auto blob = record.assetValue(QStringLiteral("blob")); blob && blob->fetched())
              bytes = readFile(blob->filePath);
          done(e);
        };
      });
      EXPECT_FALSE(fetchError);
      EXPECT_EQ(bytes, QByteArray("server attachment bytes"));
    }
  }
}

// Deletion is idempotent: the identifier is reported as deleted even though no such record
// existed, so a client can repeat a deletion whose answer it lost.
TEST_P(CloudContract, DeletingAMissingRecordSucceeds) {
  auto result = modifyRecords(db(), {}, {CloudRecordID(QStringLiteral("Note-Never"), zone_)});
  ASSERT_TRUE(result.finished);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.deleted.size(), 1);
}

// ---- batches -----------------------------------------------------------------------------

TEST_P(CloudContract, AtomicBatchesAreAllOrNothing) {
  // Setup for a batch of three changes: Note-New can be saved, Note-Old can be deleted, and
  // Note-Missing must fail because it carries a tag but is not on the server.
  ASSERT_FALSE(modifyRecords(db(), {makeNote(QStringLiteral("Note-Old"), zone_, QStringLiteral("old"))}).error);
  // The token in this outcome marks the state before the batches; both later fetches start from it
  // to see just what the batches changed.
  const auto before = fetchZoneChanges(db(), zone_);
  CloudRecord updateOfMissing(QStringLiteral("note"), CloudRecordID(QStringLiteral("Note-Missing"), zone_));
  updateOfMissing.setSystemFields(QStringLiteral("some-tag"), std::nullopt, std::nullopt);
  const QList<CloudRecord> batch = {makeNote(QStringLiteral("Note-New"), zone_, QStringLiteral("new")), updateOfMissing};
  const QList<CloudRecordID> deletions = {CloudRecordID(QStringLiteral("Note-Old"), zone_)};

  // One bad item sinks the batch. Note-Missing keeps its real reason, while the two valid changes
  // get batchRequestFailed, so a client can tell which item to mend before sending the rest again.
  auto atomic = modifyRecords(db(), batch, deletions, /*atomic*/ true);
  ASSERT_TRUE(atomic.finished);
  ASSERT_TRUE(atomic.error);
  EXPECT_EQ(atomic.error->code, CloudErrorCode::partialFailure);
  EXPECT_EQ(atomic.itemError(QStringLiteral("Note-Missing"), zone_)->code, CloudErrorCode::unknownItem);
  EXPECT_EQ(atomic.itemError(QStringLiteral("Note-New"), zone_)->code, CloudErrorCode::batchRequestFailed);
  EXPECT_EQ(atomic.itemError(QStringLiteral("Note-Old"), zone_)->code, CloudErrorCode::batchRequestFailed);
  EXPECT_TRUE(atomic.saved.isEmpty());
  // Fetching from the earlier token proves that nothing was written, not even a change that was
  // undone afterwards.
  const auto after = fetchZoneChanges(db(), zone_, before.completion(zone_)->token);
  EXPECT_TRUE(after.changedNames().isEmpty());
  EXPECT_TRUE(after.deletedNames().isEmpty());

  // The same batch sent as separate changes: the two valid ones go through, and the error lists
  // the failed one alone.
  auto separate = modifyRecords(db(), batch, deletions, /*atomic*/ false);
  ASSERT_TRUE(separate.error);
  EXPECT_EQ(separate.error->partialErrors.size(), 1u);
  EXPECT_EQ(separate.itemError(QStringLiteral("Note-Missing"), zone_)->code, CloudErrorCode::unknownItem);
  // Starts from the old token again, so exactly the new note and the deletion of the old one show
  // up.
  const auto later = fetchZoneChanges(db(), zone_, before.completion(zone_)->token);
  EXPECT_EQ(later.changedNames(), QStringList{QStringLiteral("Note-New")});
  EXPECT_EQ(later.deletedNames(), QStringList{QStringLiteral("Note-Old")});
}

TEST_P(CloudContract, RequestsBeyondTheLimitsOrMalformedAreRefused) {
  // 401 tiny records are refused for their number.
  QList<CloudRecord> tooMany;
  for (int i = 0; i < 401; ++i) tooMany.append(makeNote(QStringLiteral("Note-%1").arg(i), zone_, QStringLiteral("x")));
  QList<CloudRecord> tooLarge;
  // Only five records, but each has 1,048,576 characters, 5,242,880 in all, so the size is what
  // refuses them.
  for (int i = 0; i < 5; ++i) tooLarge.append(makeNote(QStringLiteral("Big-%1").arg(i), zone_, QString(1024 * 1024, QLatin1Char('b'))));
  // Used for both duplicate cases: within one request an identifier may appear once, whether among
  // the saves or across saves and deletions.
  const CloudRecord twice = makeNote(QStringLiteral("Note-Twice"), zone_, QStringLiteral("x"));

  struct Case {
    const char* name;
    QList<CloudRecord> save;
    QList<CloudRecordID> remove;
    CloudErrorCode expected;
  } cases[] = {
      {"401 items", tooMany, {}, CloudErrorCode::limitExceeded},
      {"5 MB of fields", tooLarge, {}, CloudErrorCode::limitExceeded},
      {"a record twice", {twice, twice}, {}, CloudErrorCode::invalidArguments},
      {"saved and deleted", {twice}, {twice.recordID()}, CloudErrorCode::invalidArguments},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = modifyRecords(db(), c.save, c.remove);
    ASSERT_TRUE(result.finished);
    ASSERT_TRUE(result.error);
    // These refusals concern the request as a whole, so the code sits on the operation's error
    // itself and is not wrapped in a partialFailure.
    EXPECT_EQ(result.error->code, c.expected);
    EXPECT_TRUE(result.saved.isEmpty());
  }
  // One fetch after all four cases shows that none of them stored even a part of its records.
  EXPECT_TRUE(fetchZoneChanges(db(), zone_).changedNames().isEmpty());

  // A missing zone is reported differently by the two operations: the save puts zoneNotFound on
  // each record, the fetch puts it on the zone's completion event.
  const CloudZoneID nowhere(QStringLiteral("Nowhere"));
  auto missingZone = modifyRecords(db(), {makeNote(QStringLiteral("Note-Lost"), nowhere, QStringLiteral("x"))});
  ASSERT_TRUE(missingZone.error);
  EXPECT_EQ(missingZone.itemError(QStringLiteral("Note-Lost"), nowhere)->code, CloudErrorCode::zoneNotFound);
  EXPECT_EQ(fetchZoneChanges(db(), nowhere).completion(nowhere)->error->code, CloudErrorCode::zoneNotFound);
}

// ---- change fetches -------------------------------------------------------------------------------

TEST_P(CloudContract, ChangeFetchReportsEachRecordOnceInItsLatestStateInChangeOrder) {
  // Saved one request at a time, which fixes the change order as A, B, C for the check below.
  for (const char* name : {"Note-A", "Note-B", "Note-C"})
    ASSERT_FALSE(modifyRecords(db(), {makeNote(QString::fromLatin1(name), zone_, QStringLiteral("first"))}).error);
  const auto start = fetchZoneChanges(db(), zone_);
  ASSERT_TRUE(start.finished);
  EXPECT_TRUE(start.wellBehaved);
  EXPECT_EQ(start.changedNames(), (QStringList{"Note-A", "Note-B", "Note-C"}));
  const auto token = start.completion(zone_)->token;
  ASSERT_TRUE(token);

  // From here the server sees four changes after the token: A updated, B deleted, D added, A
  // updated again.
  auto a = start.record(QStringLiteral("Note-A"))->systemFieldsOnly();
  a.setValue(QStringLiteral("searchable"), QStringLiteral("second"));
  ASSERT_FALSE(modifyRecords(db(), {a}).error);
  ASSERT_FALSE(modifyRecords(db(), {}, {CloudRecordID(QStringLiteral("Note-B"), zone_)}).error);
  ASSERT_FALSE(modifyRecords(db(), {makeNote(QStringLiteral("Note-D"), zone_, QStringLiteral("first"))}).error);
  // A is fetched anew because the last save changed its tag; reusing the first one would end in a
  // conflict.
  a = fetchZoneChanges(db(), zone_).record(QStringLiteral("Note-A"))->systemFieldsOnly();
  a.setValue(QStringLiteral("searchable"), QStringLiteral("third"));
  ASSERT_FALSE(modifyRecords(db(), {a}).error);

  const auto since = fetchZoneChanges(db(), zone_, token);
  QStringList order;
  for (const auto& e : since.events)
    if (e.kind == ZoneEvent::changed || e.kind == ZoneEvent::deleted) order.append(e.recordName);
  // A was changed before B and D but once more after them, so it takes the place of its latest
  // change and is listed last, and its state "second" is not reported.
  EXPECT_EQ(order, (QStringList{"Note-B", "Note-D", "Note-A"}));
  EXPECT_EQ(since.deletedNames(), QStringList{QStringLiteral("Note-B")});
  // The first event is the deletion of Note-B: a deletion still names the record's type, which the
  // client could not learn from the identifier alone.
  EXPECT_EQ(since.events[0].recordType, QStringLiteral("note"));
  EXPECT_EQ(since.record(QStringLiteral("Note-A"))->stringValue(QStringLiteral("searchable")), QStringLiteral("third"));
  EXPECT_FALSE(since.error);

  // Nothing new after the last token.
  const auto nothing = fetchZoneChanges(db(), zone_, since.completion(zone_)->token);
  EXPECT_TRUE(nothing.changedNames().isEmpty());
  EXPECT_TRUE(nothing.deletedNames().isEmpty());
}

// Seven records with a limit of three, read first in one go with token updates, then from a token
// in the middle, then one page at a time.
TEST_P(CloudContract, TokenUpdatesFollowTheRecordsTheyCoverAndResumeThere) {
  QList<CloudRecord> records;
  for (int i = 1; i <= 7; ++i) records.append(makeNote(QStringLiteral("Note-%1").arg(i), zone_, QStringLiteral("x")));
  ASSERT_FALSE(modifyRecords(db(), records).error);

  const auto paged = fetchZoneChanges(db(), zone_, std::nullopt, 3);
  QString shape;
  // One letter per event: r for a changed record, t for a token update, c for the rest, which here
  // is the zone's completion.
  for (const auto& e : paged.events) shape += e.kind == ZoneEvent::changed ? 'r' : e.kind == ZoneEvent::tokenUpdated ? 't' : 'c';
  // Seven records split as 3 + 3 + 1. Each full page is followed by a token; the short last page
  // has none of its own, since the completion brings one.
  EXPECT_EQ(shape, QStringLiteral("rrrtrrrtrc"));
  // Event 3 is the first token update, right after Note-1 to Note-3, so resuming there must start
  // at Note-4.
  const auto resumed = fetchZoneChanges(db(), zone_, paged.events[3].token);
  EXPECT_EQ(resumed.changedNames(), (QStringList{"Note-4", "Note-5", "Note-6", "Note-7"}));

  ZoneFetchRequest onePage;
  onePage.zones = {zone_};
  onePage.options[zone_] = CloudZoneFetchOptions{std::nullopt, 3};
  // Ends the fetch after one page; moreComing then tells the caller to go on from the completion's
  // token, which leaves 7 - 3 = 4 records.
  onePage.fetchAllChanges = false;
  const auto first = fetchZoneChanges(db(), onePage);
  EXPECT_EQ(first.changedNames().size(), 3);
  EXPECT_TRUE(first.completion(zone_)->moreComing);
  const auto rest = fetchZoneChanges(db(), zone_, first.completion(zone_)->token);
  EXPECT_EQ(rest.changedNames().size(), 4);
}

// A token that cannot be continued must be refused with changeTokenExpired, so that the client
// starts over; answering with a partial list would leave it missing changes unnoticed.
TEST_P(CloudContract, TokensThatNoLongerApplyAreRefused) {
  ASSERT_FALSE(modifyRecords(db(), {makeNote(QStringLiteral("Note-A"), zone_, QStringLiteral("x"))}).error);
  // Both tokens are copied out of temporary outcomes here, and they date from before the deletion
  // further down.
  const auto here = fetchZoneChanges(db(), zone_).completion(zone_)->token;
  const auto hereDatabase = fetchDatabaseChanges(db(), std::nullopt).token;

  // Another database incarnation.
  auto other = makeContainer(QStringLiteral("other"));
  // The zone has the same name in the other account, so a name match alone must not make the token
  // valid.
  ASSERT_FALSE(modifyZones(other->privateDatabase(), {QStringLiteral("NoteZone")}));
  // Kept in a variable because completion() returns a pointer into it, used over several lines.
  const auto foreignFetch = fetchZoneChanges(other->privateDatabase(), zone_, here);
  const ZoneEvent* foreign = foreignFetch.completion(zone_);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->error->code, CloudErrorCode::changeTokenExpired);
  // No token comes with the refusal, so there is nothing to resume from by mistake.
  EXPECT_FALSE(foreign->token);
  EXPECT_EQ(fetchDatabaseChanges(other->privateDatabase(), hereDatabase).error->code, CloudErrorCode::changeTokenExpired);

  // A purge of deletions the token has not seen yet.
  ASSERT_FALSE(modifyRecords(db(), {}, {CloudRecordID(QStringLiteral("Note-A"), zone_)}).error);
  CloudGarbageCollection purgeAll;
  // A negative age puts the limit a minute ahead of now, so the deletion made a moment ago is
  // already old enough to be dropped.
  purgeAll.tombstoneAge = std::chrono::seconds(-60);
  ASSERT_FALSE(collectGarbage(purgeAll));
  // The tokens were given before Note-A was deleted, and the record of that deletion is gone.
  // Neither the zone nor the database can report it any more, so both refuse.
  EXPECT_EQ(fetchZoneChanges(db(), zone_, here).completion(zone_)->error->code, CloudErrorCode::changeTokenExpired);
  EXPECT_EQ(fetchDatabaseChanges(db(), hereDatabase).error->code, CloudErrorCode::changeTokenExpired);
  // Starting over works, and it need not mention the deletion: a client without a token has no
  // Note-A to remove.
  const auto fresh = fetchZoneChanges(db(), zone_);
  EXPECT_FALSE(fresh.completion(zone_)->error);
  EXPECT_TRUE(fresh.deletedNames().isEmpty());

  // A deleted zone, and the same name made again.
  const auto afterPurge = fresh.completion(zone_)->token;
  // While the zone is gone the answer is zoneNotFound. Once the name exists again it is a
  // different zone, so the old token counts as expired and is not applied to the new contents.
  ASSERT_FALSE(modifyZones(db(), {}, {QStringLiteral("NoteZone")}));
  EXPECT_EQ(fetchZoneChanges(db(), zone_, afterPurge).completion(zone_)->error->code, CloudErrorCode::zoneNotFound);
  ASSERT_FALSE(modifyZones(db(), {QStringLiteral("NoteZone")}));
  EXPECT_EQ(fetchZoneChanges(db(), zone_, afterPurge).completion(zone_)->error->code, CloudErrorCode::changeTokenExpired);
  EXPECT_FALSE(fetchZoneChanges(db(), zone_).completion(zone_)->error);
}

TEST_P(CloudContract, DatabaseChangesNameChangedAndDeletedZones) {
  const auto first = fetchDatabaseChanges(db(), std::nullopt);
  ASSERT_TRUE(first.finished);
  EXPECT_FALSE(first.error);
  // Asks whether NoteZone is contained and does not compare the whole list, because a fetch from
  // the beginning may name other zones, such as the default one.
  EXPECT_TRUE(first.changedZones.contains(QStringLiteral("NoteZone")));
  const auto quiet = fetchDatabaseChanges(db(), first.token);
  EXPECT_TRUE(quiet.changedZones.isEmpty());

  ASSERT_FALSE(modifyZones(db(), {QStringLiteral("Other")}));
  ASSERT_FALSE(modifyRecords(db(), {makeNote(QStringLiteral("Note-A"), zone_, QStringLiteral("x"))}).error);
  const auto second = fetchDatabaseChanges(db(), first.token);
  // Saving a record counts as a change of its zone. Other was made first and NoteZone written to
  // afterwards, so they come in that order.
  EXPECT_EQ(second.changedZones, (QStringList{"Other", "NoteZone"}));

  ASSERT_FALSE(modifyZones(db(), {}, {QStringLiteral("Other")}));
  const auto third = fetchDatabaseChanges(db(), second.token);
  // The zone deleted since the last token appears under deletions alone and not also as changed.
  EXPECT_TRUE(third.changedZones.isEmpty());
  EXPECT_EQ(third.deletedZones, QStringList{QStringLiteral("Other")});
}

// Changed zones come a page at a time, a token update behind each full page; a fetch that does
// not want all changes stops after one page, and either token resumes where it was given.
TEST_P(CloudContract, DatabaseChangesComeInPagesAndResumeThere) {
  // Taken after SetUp made NoteZone, so that zone stays out of the pages counted below.
  const auto start = fetchDatabaseChanges(db(), std::nullopt).token;
  for (int i = 1; i <= 5; ++i) ASSERT_FALSE(modifyZones(db(), {QStringLiteral("Zone-%1").arg(i)}));

  const auto paged = fetchDatabaseChanges(db(), start, 2);
  // Five zones by twos: zz, t, zz, t, z. The last page is not full and has no token update; its
  // token arrives with the completion, which adds no letter.
  EXPECT_EQ(paged.shape, QStringLiteral("zztzztz"));
  EXPECT_FALSE(paged.moreComing);
  ASSERT_EQ(paged.tokenUpdates.size(), 2);
  // The second token update covers Zone-1 to Zone-4, so resuming there leaves Zone-5.
  EXPECT_EQ(fetchDatabaseChanges(db(), paged.tokenUpdates[1]).changedZones, QStringList{QStringLiteral("Zone-5")});
  EXPECT_TRUE(fetchDatabaseChanges(db(), paged.token).changedZones.isEmpty());

  const auto first = fetchDatabaseChanges(db(), start, 2, /*fetchAllChanges*/ false);
  // Stopping after the first page gives a token that covers Zone-1 and Zone-2; the fetch that
  // follows must bring the other three without a gap or a repeat.
  EXPECT_EQ(first.changedZones, (QStringList{"Zone-1", "Zone-2"}));
  EXPECT_TRUE(first.moreComing);
  EXPECT_EQ(fetchDatabaseChanges(db(), first.token).changedZones, (QStringList{"Zone-3", "Zone-4", "Zone-5"}));
}

// A change token serves only what it was given for: another zone's, the database's for a zone
// or a zone's for the database has expired. A zone named twice in one fetch is fetched once.
TEST_P(CloudContract, ATokenServesOnlyWhatItWasGivenFor) {
  const CloudZoneID other(QStringLiteral("Other"));
  // Both zones lie in the same database, unlike in the test before last, so the refusals here rest
  // on what the token was made for and not on where it came from.
  ASSERT_FALSE(modifyZones(db(), {other.zoneName}));
  ASSERT_FALSE(modifyRecords(db(), {makeNote(QStringLiteral("Note-A"), zone_, QStringLiteral("x"))}).error);
  const auto zoneToken = fetchZoneChanges(db(), zone_).completion(zone_)->token;
  const auto databaseToken = fetchDatabaseChanges(db(), std::nullopt).token;
  ASSERT_TRUE(zoneToken && databaseToken);

  const auto forOther = fetchZoneChanges(db(), other, zoneToken);
  // Checks the event before its error, since completion() may be null and the next line follows
  // both pointers.
  ASSERT_TRUE(forOther.completion(other) && forOther.completion(other)->error);
  EXPECT_EQ(forOther.completion(other)->error->code, CloudErrorCode::changeTokenExpired);
  const auto databaseForZone = fetchZoneChanges(db(), zone_, databaseToken);
  ASSERT_TRUE(databaseForZone.completion(zone_) && databaseForZone.completion(zone_)->error);
  EXPECT_EQ(databaseForZone.completion(zone_)->error->code, CloudErrorCode::changeTokenExpired);
  const auto zoneForDatabase = fetchDatabaseChanges(db(), zoneToken);
  ASSERT_TRUE(zoneForDatabase.error);
  EXPECT_EQ(zoneForDatabase.error->code, CloudErrorCode::changeTokenExpired);

  ZoneFetchRequest twice;
  twice.zones = {zone_, zone_};
  const auto fetched = fetchZoneChanges(db(), twice);
  EXPECT_FALSE(fetched.error);
  EXPECT_EQ(fetched.changedNames(), QStringList{QStringLiteral("Note-A")});
  // Counts completions as well as names: a second pass over the zone would show as a second
  // completion.
  EXPECT_EQ(std::count_if(fetched.events.begin(), fetched.events.end(),
                          [](const ZoneEvent& e) { return e.kind == ZoneEvent::zoneCompleted; }),
            1);
}

// Saves one record with a value of each kind, chosen where a careless encoding would lose
// something, and reads it back both by a zone fetch and by identifier.
TEST_P(CloudContract, FieldsOfEveryTypeAndAssetsRoundTrip) {
  QTemporaryFile file;
  ASSERT_TRUE(file.open());
  // The explicit length 4 keeps the zero byte before "end", where a C string would stop. The file
  // has 300,004 bytes, and a copy cut at the zero would be noticed.
  const QByteArray blob = QByteArray(300000, 'z') + QByteArray("\0end", 4);
  file.write(blob);
  file.flush();
  CloudRecord r(QStringLiteral("attachment"), CloudRecordID(QStringLiteral("Attachment-1"), zone_));
  // The 123 ms at the end would be lost in a format that keeps whole seconds.
  const QDateTime when = QDateTime::fromMSecsSinceEpoch(1700000000123, QTimeZone::utc());
  // Holds characters of two, three or more UTF-8 bytes; the emoji lies outside the basic plane and
  // takes two QChars.
  r.setValue(QStringLiteral("text"), QStringLiteral("Grüße 🗒"));
  r.setValue(QStringLiteral("count"), qint64(-9007199254740993LL));
  // Equals -(2^53 + 1), which a double cannot represent: passed through one, it would come back as
  // -9007199254740992.
  r.setValue(QStringLiteral("latitude"), 52.520008);
  r.setValue(QStringLiteral("date"), when);
  // Begins with a zero byte, so the length is given explicitly here and in the comparison below.
  r.setValue(QStringLiteral("bytes"), QByteArray("\x00\x01\x02", 3));
  r.setValue(QStringLiteral("attachmentBlob"), CloudAsset{file.fileName()});
  ASSERT_FALSE(modifyRecords(db(), {r}).error);

  QByteArray readBack;
  ZoneFetchRequest request;
  request.zones = {zone_};
  // Reads the file during the callback, while the fetch is still running; the fetch's outcome is
  // looked at for the plain values only.
  request.onRecord = [&](const CloudRecord& got) {
    if (auto a = got.assetValue(QStringLiteral("attachmentBlob"))) readBack = readFile(a->filePath);
  };
  const auto fetched = fetchZoneChanges(db(), request).record(QStringLiteral("Attachment-1"));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->recordType(), QStringLiteral("attachment"));
  EXPECT_EQ(fetched->stringValue(QStringLiteral("text")), QStringLiteral("Grüße 🗒"));
  EXPECT_EQ(fetched->int64Value(QStringLiteral("count")), qint64(-9007199254740993LL));
  EXPECT_EQ(fetched->doubleValue(QStringLiteral("latitude")), 52.520008);
  EXPECT_EQ(fetched->dateValue(QStringLiteral("date")), when);
  EXPECT_EQ(fetched->bytesValue(QStringLiteral("bytes")), QByteArray("\x00\x01\x02", 3));
  EXPECT_TRUE(fetched->creationDate());
  EXPECT_TRUE(fetched->modificationDate());
  EXPECT_EQ(readBack, blob);

  // Fetching by identifier, with a missing record beside it.
  CloudFetchRecordsOperation op;
  // One identifier exists and one does not: the found record must be delivered although the
  // operation ends in a partialFailure.
  op.recordIDs = {r.recordID(), CloudRecordID(QStringLiteral("Attachment-Missing"), zone_)};
  std::optional<CloudError> error;
  QMap<CloudRecordID, CloudRecord> found;
  // op is passed as a copy, so its recordIDs can still be used below to look up the missing
  // record's error.
  error = runForError(db(), op, [&](auto& o, auto done) {
    o.fetchRecordsCompleted = [&found, done](const auto& records, const std::optional<CloudError>& e) {
      found = records;
      done(e);
    };
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, CloudErrorCode::partialFailure);
  EXPECT_EQ(error->partialErrorForRecord(op.recordIDs[1])->code, CloudErrorCode::unknownItem);
  ASSERT_TRUE(found.contains(r.recordID()));
  EXPECT_EQ(found.value(r.recordID()).stringValue(QStringLiteral("text")), QStringLiteral("Grüße 🗒"));
}

// A fetch of changes asks the caller about each changed record before its files come down; a
// version the caller holds already comes with its values but without files.
TEST_P(CloudContract, AVersionTheCallerHoldsComesWithoutItsFiles) {
  // Owns the asset files, which have to be on disk until the upload is over.
  QTemporaryDir files;
  QList<CloudRecord> records;
  for (int i = 1; i <= 3; ++i) {
    CloudRecord r(QStringLiteral("attachment"), CloudRecordID(QStringLiteral("Attachment-%1").arg(i), zone_));
    r.setValue(QStringLiteral("text"), QStringLiteral("value %1").arg(i));
    const QString path = files.filePath(QStringLiteral("asset%1").arg(i));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Size and letter differ per record, 70,000 times b for the first and 140,000 times c for the
    // second, so mixed-up files would be noticed.
    file.write(QByteArray(70000 * i, char('a' + i)));
    file.close();
    r.setValue(QStringLiteral("attachmentBlob"), CloudAsset{path});
    records.append(r);
  }
  records.append(CloudRecord(QStringLiteral("tag"), CloudRecordID(QStringLiteral("Tag-1"), zone_)));
  records.last().setValue(QStringLiteral("name"), QStringLiteral("plain"));
  ASSERT_FALSE(modifyRecords(db(), records).error);
  // Leaves a deletion in the change list, to show that the caller is asked about changed records
  // and not about deleted ones.
  ASSERT_FALSE(modifyRecords(db(), {}, {CloudRecordID(QStringLiteral("Attachment-3"), zone_)}).error);

  struct Asked {
    QString name, type, tag;
  };
  // The callbacks run off the test's thread, so they take this lock around what they collect.
  std::mutex mutex;
  QList<Asked> asked;
  QMap<QString, QByteArray> bytes;
  QStringList handedBeforeAsked;
  ZoneFetchRequest request;
  request.zones = {zone_};
  request.isHeld = [&](const CloudRecordID& id, const QString& type, const QString& tag) {
    std::lock_guard lock(mutex);
    asked.append({id.recordName, type, tag});
    // Claims to hold one record with a file and one without, leaving Attachment-1 as the only file
    // that has to come down.
    return id.recordName == QLatin1String("Attachment-2") || id.recordName == QLatin1String("Tag-1");
  };
  request.onRecord = [&](const CloudRecord& got) {
    std::lock_guard lock(mutex);
    const QString name = got.recordID().recordName;
    // A record handed over before its question was asked is noted here, since by then the answer
    // could no longer save the download.
    if (std::none_of(asked.begin(), asked.end(), [&](const Asked& a) { return a.name == name; }))
      handedBeforeAsked.append(name);
    if (auto a = got.assetValue(QStringLiteral("attachmentBlob")); a && a->fetched()) bytes[name] = readFile(a->filePath);
  };
  const ZoneFetchOutcome outcome = fetchZoneChanges(db(), request);
  ASSERT_TRUE(outcome.finished);
  ASSERT_FALSE(outcome.error);
  EXPECT_EQ(outcome.changedNames(), QStringList({"Attachment-1", "Attachment-2", "Tag-1"}));
  EXPECT_EQ(outcome.deletedNames(), QStringList{"Attachment-3"});
  EXPECT_TRUE(handedBeforeAsked.isEmpty()) << handedBeforeAsked.join(' ').toStdString();

  // Each changed record asked once, with its type and the change tag it is handed over with.
  ASSERT_EQ(asked.size(), 3);
  for (const Asked& a : asked) {
    const auto record = outcome.record(a.name);
    ASSERT_TRUE(record) << a.name.toStdString();
    EXPECT_EQ(a.type, record->recordType());
    // The tag in the question must be that of the version handed over, or the caller would compare
    // its own copy with the wrong version.
    EXPECT_EQ(a.tag, record->recordChangeTag().value_or(QString()));
    EXPECT_FALSE(a.tag.isEmpty());
  }

  EXPECT_EQ(bytes.value(QStringLiteral("Attachment-1")), QByteArray(70000, 'b'));
  EXPECT_FALSE(bytes.contains(QStringLiteral("Attachment-2")));
  const auto held = outcome.record(QStringLiteral("Attachment-2"));
  const auto heldAsset = held->assetValue(QStringLiteral("attachmentBlob"));
  // The asset is still listed but not fetched, so the caller can tell a file left out from a
  // record that has none.
  ASSERT_TRUE(heldAsset);
  EXPECT_FALSE(heldAsset->fetched());
  EXPECT_EQ(held->stringValue(QStringLiteral("text")), QStringLiteral("value 2"));
  // For a record without files, being held makes no difference to the values delivered.
  EXPECT_EQ(outcome.record(QStringLiteral("Tag-1"))->stringValue(QStringLiteral("name")), QStringLiteral("plain"));
}

TEST_P(CloudContract, ZonesAndSubscriptionsCanBeListedAndChanged) {
  ASSERT_FALSE(modifyZones(db(), {QStringLiteral("Extra")}));
  QStringList zones;
  auto e = runForError(db(), CloudFetchRecordZonesOperation{}, [&](auto& o, auto done) {
    o.fetchRecordZonesCompleted = [&zones, done](const auto& all, const std::optional<CloudError>& err) {
      for (const auto& id : all.keys()) zones.append(id.zoneName);
      done(err);
    };
  });
  EXPECT_FALSE(e);
  // The default zone is listed although the test did not make it. It comes last because an
  // underscore sorts after capital letters.
  EXPECT_EQ(zones, (QStringList{"Extra", "NoteZone", "_defaultZone"}));

  ASSERT_FALSE(saveSubscription(db(), QStringLiteral("PrivateDatabase")));
  QMap<QString, CloudSubscription> subscriptions;
  e = runForError(db(), CloudFetchSubscriptionsOperation{}, [&](auto& o, auto done) {
    o.fetchSubscriptionsCompleted = [&subscriptions, done](const auto& all, const std::optional<CloudError>& err) {
      subscriptions = all;
      done(err);
    };
  });
  EXPECT_FALSE(e);
  // Has to be an ASSERT, as first() on the next line must not be called on an empty map.
  ASSERT_EQ(subscriptions.keys(), QStringList{QStringLiteral("PrivateDatabase")});
  EXPECT_TRUE(subscriptions.first().notificationInfo.shouldSendContentAvailable);
}

// A marker belongs to the one saved version: it comes back from the save, from a fetch and in a
// conflict, and goes away with the next save that has none.
TEST_P(CloudContract, UploadMarkersStayWithTheVersionThatCarriedThem) {
  CloudRecord marked = makeNote(QStringLiteral("Note-M"), zone_, QStringLiteral("first"));
  marked.setUploadMarker(QStringLiteral("marker-1"));
  auto first = modifyRecords(db(), {marked});
  ASSERT_FALSE(first.error);
  EXPECT_EQ(first.saved.value(0).uploadMarker(), QStringLiteral("marker-1"));
  const auto fetched = fetchZoneChanges(db(), zone_).record(QStringLiteral("Note-M"));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->uploadMarker(), QStringLiteral("marker-1"));

  // A conflict hands the marker of the server's version back.
  auto conflict = modifyRecords(db(), {makeNote(QStringLiteral("Note-M"), zone_, QStringLiteral("again"))});
  ASSERT_TRUE(conflict.error);
  const CloudError* item = conflict.itemError(QStringLiteral("Note-M"), zone_);
  ASSERT_TRUE(item && item->serverRecord);
  EXPECT_EQ(item->serverRecord->uploadMarker(), QStringLiteral("marker-1"));

  // A save without a marker leaves none.
  CloudRecord next = fetched->systemFieldsOnly();
  // The update is made from systemFieldsOnly(), and the check below shows that the old marker does
  // not travel along with it.
  next.setValue(QStringLiteral("searchable"), QStringLiteral("second"));
  ASSERT_FALSE(modifyRecords(db(), {next}).error);
  EXPECT_FALSE(fetchZoneChanges(db(), zone_).record(QStringLiteral("Note-M"))->uploadMarker());

  CloudRecord tooLong = makeNote(QStringLiteral("Note-Long"), zone_, QStringLiteral("x"));
  // One character over the maximum is enough; the whole request is refused, so the code is on the
  // operation's error and not on the record.
  tooLong.setUploadMarker(QString(kCloudUploadMarkerMaxLength + 1, QLatin1Char('m')));
  auto refused = modifyRecords(db(), {tooLong});
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, CloudErrorCode::invalidArguments);
}

// ---- installations -------------------------------------------------------------------------------

TEST_P(CloudContract, OtherInstallationsHearAtMostOnePendingPush) {
  // Two installations of the account that SetUp prepared. a does the saving, b listens and is held
  // up on purpose, to see how pushes gather meanwhile.
  auto a = makeContainer();
  auto b = makeContainer();
  std::mutex mutex;
  std::condition_variable cv;
  int pushesA = 0, pushesB = 0;
  bool release = false;
  QString subscriptionSeen;
  a->addRemoteNotificationObserver([&](const CloudNotification&) {
    std::lock_guard lock(mutex);
    ++pushesA;
  });
  b->addRemoteNotificationObserver([&](const CloudNotification& n) {
    // A unique_lock, because waiting on the condition variable gives the mutex back while b is
    // stuck, which lets the test thread read the counters.
    std::unique_lock lock(mutex);
    ++pushesB;
    subscriptionSeen = n.subscriptionID;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });  // the installation is busy with the first push
  });

  // Without a subscription nobody hears anything.
  ASSERT_FALSE(modifyRecords(a->privateDatabase(), {makeNote(QStringLiteral("Note-0"), zone_, QStringLiteral("x"))}).error);
  // That nothing arrives cannot be waited for, so a fixed pause gives a wrong push the time to
  // show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(pushesB, 0);
  }

  // Saved through a but effective for b: the subscription belongs to the account and not to the
  // installation that made it.
  ASSERT_FALSE(saveSubscription(a->privateDatabase(), QStringLiteral("PrivateDatabase")));
  ASSERT_FALSE(modifyRecords(a->privateDatabase(), {makeNote(QStringLiteral("Note-1"), zone_, QStringLiteral("x"))}).error);
  {
    std::unique_lock lock(mutex);
    // From here b sits inside its observer with the push for Note-1, and stays there until release
    // is set.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return pushesB == 1; }));
  }
  // Five more saves while b is busy. They must fold into one waiting push, giving two in total and
  // not six.
  for (int i = 2; i <= 6; ++i)
    ASSERT_FALSE(modifyRecords(a->privateDatabase(), {makeNote(QStringLiteral("Note-%1").arg(i), zone_, QStringLiteral("x"))}).error);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lock(mutex);
    // Set under the mutex so that b cannot miss the wake-up between its check and its wait. It
    // stays true, so the second push passes straight through.
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return pushesB == 2;
  }));
  // Leaves time for a third push, which would mean that the five saves had not been folded
  // together.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard lock(mutex);
  EXPECT_EQ(pushesB, 2);
  // The installation that made the changes hears nothing of them, as it knows them already.
  EXPECT_EQ(pushesA, 0);
  EXPECT_EQ(subscriptionSeen, QStringLiteral("PrivateDatabase"));
}

TEST_P(CloudContract, InstallationsSharingABackendSeeEachOthersChanges) {
  auto a = makeContainer();
  auto b = makeContainer();
  ASSERT_FALSE(modifyRecords(a->privateDatabase(), {makeNote(QStringLiteral("Note-A"), zone_, QStringLiteral("from a"))}).error);
  const auto seenByB = fetchZoneChanges(b->privateDatabase(), zone_);
  EXPECT_EQ(seenByB.record(QStringLiteral("Note-A"))->stringValue(QStringLiteral("searchable")), QStringLiteral("from a"));

  // Built on the version b has just fetched, so its tag is current and the save goes through.
  auto edit = seenByB.record(QStringLiteral("Note-A"))->systemFieldsOnly();
  edit.setValue(QStringLiteral("searchable"), QStringLiteral("from b"));
  ASSERT_FALSE(modifyRecords(b->privateDatabase(), {edit}).error);
  // A's copy is now stale: its save conflicts and carries B's version.
  auto stale = fetchZoneChanges(a->privateDatabase(), zone_, std::nullopt);
  EXPECT_EQ(stale.record(QStringLiteral("Note-A"))->stringValue(QStringLiteral("searchable")), QStringLiteral("from b"));
  // Uses the tag from before b's edit, which makes it the losing side of a conflict although a
  // itself has fetched the newer version by now.
  auto old = seenByB.record(QStringLiteral("Note-A"))->systemFieldsOnly();
  old.setValue(QStringLiteral("searchable"), QStringLiteral("from a again"));
  auto conflict = modifyRecords(a->privateDatabase(), {old});
  ASSERT_TRUE(conflict.error);
  EXPECT_EQ(conflict.itemError(QStringLiteral("Note-A"), zone_)->serverRecord->stringValue(QStringLiteral("searchable")),
            QStringLiteral("from b"));

  std::optional<CloudRecordID> userA, userB;
  // Asks both installations in turn, each with a promise of its own, since a promise can be
  // fulfilled just once.
  for (auto [container, user] : {std::pair{a.get(), &userA}, std::pair{b.get(), &userB}}) {
    std::promise<void> done;
    // user is copied by name into the lambda because before C++20 a structured binding cannot be
    // captured by reference.
    container->fetchUserRecordID([&, user = user](const std::optional<CloudRecordID>& id, const std::optional<CloudError>&) {
      *user = id;
      done.set_value();
    });
    done.get_future().wait();
  }
  // Checked first, as two empty results would compare equal and let the next line pass without any
  // identity.
  ASSERT_TRUE(userA);
  EXPECT_EQ(userA, userB);
}

}  // namespace
