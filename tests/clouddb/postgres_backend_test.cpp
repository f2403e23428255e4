// What the PostgreSQL backend owes beyond the contract suite: accounts kept apart on one
// server, nothing readable of the fields on the server, the passphrase check, writers
// numbered in commit order, nothing left of a failed modification, a lost listening
// connection, and the account file choosing the backend. Runs on the tests' server.

#include "CloudTestSupport.h"
#include "PostgresTestSupport.h"
#include "clouddb/PostgresBackend.h"
#include "clouddb/PostgresCloud.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "support/TestEnvironment.h"

#include <QDirIterator>
#include <QProcess>
#include <QSet>
#include <QTemporaryFile>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <csignal>
#include <libpq-fe.h>
#include <poll.h>

using namespace brimwald;
using namespace brimwald::test;

namespace {

class PostgresBackendTest : public ::testing::Test {
 protected:
  PostgresBackendTest() : secrets_(makeInMemorySecretBackend()) {}

  void SetUp() override {
    if (!postgresTestServerAvailable()) GTEST_SKIP() << kNoPostgresReason;
    db_ = std::make_unique<PostgresTestDatabase>();
    ASSERT_TRUE(db_->ok()) << db_->error().toStdString();
  }

  PostgresCloudOptions options(const QString& account) {
    return db_->options(account, secrets_, env_.root() + QStringLiteral("/downloads"));
  }
  std::shared_ptr<CloudContainer> container(const QString& account) { return makePostgresCloudContainer(options(account)); }

  // A connection of the account's role with its own password, for hand-written SQL.
  std::unique_ptr<clouddb::PgConnection> connectAs(const QString& account) {
    const auto a = db_->account(account);
    return pgConnect(db_->name(), a.role, a.password);
  }

  // The administrator's connection to the test's database.
  std::unique_ptr<clouddb::PgConnection> adminOfDatabase() { return pgConnect(db_->name(), pgEnv("BRIMWALD_TEST_PGADMIN")); }

  qint64 adminCount(const QString& sql) {
    auto r = db_->admin().exec("SELECT 1");  // keeps the admin connection's failure state clear
    (void)r;
    auto c = pgConnect(db_->name(), pgEnv("BRIMWALD_TEST_PGADMIN"));
    auto result = c->exec(sql.toUtf8().constData());
    return result.ok() && result.rows() == 1 ? result.int64(0, 0) : -1;
  }

  ScopedXdgEnvironment env_;
  std::shared_ptr<SecretBackend> secrets_;
  std::unique_ptr<PostgresTestDatabase> db_;
  const CloudZoneID zone_{QStringLiteral("NoteZone")};
};

std::pair<std::optional<CloudRecordID>, std::optional<CloudError>> userOf(CloudContainer& c) {
  std::promise<std::pair<std::optional<CloudRecordID>, std::optional<CloudError>>> p;
  c.fetchUserRecordID([&](const std::optional<CloudRecordID>& id, const std::optional<CloudError>& e) { p.set_value({id, e}); });
  return p.get_future().get();
}

QString writeTemp(QTemporaryFile& file, const QByteArray& bytes) {
  EXPECT_TRUE(file.open());
  file.write(bytes);
  file.flush();
  return file.fileName();
}

// ---- connection info ----------------------------------------------------------------------------

TEST(PostgresConnectionInfoTest, IsParsedAndNeverCarriesASecret) {
  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {"host=/run/brimwald port=5432 dbname=notes user=alice", true},
      {"dbname=notes user=alice", true},
      {"host=/run/a,db.example.org dbname=notes user=alice", true},
      {"host=db.example.org dbname=notes user=alice password=s3cret", false},
      {"host=db.example.org dbname=notes user=alice sslpassword=s3cret", false},
      {"postgresql://alice:s3cret@db.example.org/notes", false},
      {"host=db.example.org dbname='notes", false},
      {"host=db.example.org nonsense=1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parsePostgresConnectionInfo(QString::fromLatin1(c.text));
    if (!c.accepted) {
      ASSERT_TRUE(std::holds_alternative<QString>(parsed));
      EXPECT_FALSE(std::get<QString>(parsed).contains(QLatin1String("s3cret")));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<PostgresConnectionInfo>(parsed));
    const auto& info = std::get<PostgresConnectionInfo>(parsed);
    EXPECT_EQ(info.value(QStringLiteral("user")), QStringLiteral("alice"));
    // The canonical form reads back as the same options.
    const auto again = parsePostgresConnectionInfo(info.canonical());
    ASSERT_TRUE(std::holds_alternative<PostgresConnectionInfo>(again));
    EXPECT_EQ(std::get<PostgresConnectionInfo>(again).options, info.options);
  }
}

// ---- accounts apart ------------------------------------------------------------------------------

// The roles of the users reach the shared tables only through the schema's functions: no
// statement on a table gets through (so no user can lock, empty or scan one and hold up the
// others), and every function keeps to the caller's own rows whatever it is given.
TEST_F(PostgresBackendTest, AnotherAccountsRoleReachesNoTableAndOnlyItsOwnRowsThroughTheFunctions) {
  auto a = container(QStringLiteral("A"));
  ASSERT_FALSE(modifyZones(a->privateDatabase(), {zone_.zoneName}));
  QTemporaryFile asset;
  CloudRecord note = makeNote(QStringLiteral("Note-A"), zone_, QStringLiteral("private text"));
  note.setValue(QStringLiteral("blob"), CloudAsset{writeTemp(asset, "attachment bytes")});
  ASSERT_FALSE(modifyRecords(a->privateDatabase(), {note}).error);
  ASSERT_FALSE(saveSubscription(a->privateDatabase(), QStringLiteral("PrivateDatabase")));
  auto b = container(QStringLiteral("B"));
  ASSERT_FALSE(userOf(*b).second);  // B's account exists too
  const QString roleA = db_->account(QStringLiteral("A")).role;
  auto adminSeen = [&] {
    return std::tuple{adminCount(QStringLiteral("SELECT count(*) FROM brimwald.records WHERE owner = brimwald.account_of('%1') AND NOT deleted").arg(roleA)),
                      adminCount(QStringLiteral("SELECT count(*) FROM brimwald.asset_chunks WHERE owner = brimwald.account_of('%1')").arg(roleA)),
                      adminCount(QStringLiteral("SELECT count(*) FROM brimwald.zones WHERE owner = brimwald.account_of('%1') AND NOT deleted").arg(roleA)),
                      adminCount(QStringLiteral("SELECT count(*) FROM brimwald.subscriptions WHERE owner = brimwald.account_of('%1')").arg(roleA)),
                      adminCount(QStringLiteral("SELECT seq FROM brimwald.accounts WHERE owner = brimwald.account_of('%1')").arg(roleA))};
  };
  const auto before = adminSeen();
  ASSERT_GT(std::get<1>(before), 0);

  auto sqlB = connectAs(QStringLiteral("B"));
  ASSERT_TRUE(sqlB);
  const QStringList onEveryTable = {
      QStringLiteral("SELECT count(*) FROM %1"),
      QStringLiteral("LOCK TABLE %1 IN ACCESS EXCLUSIVE MODE"),
      QStringLiteral("LOCK TABLE %1 IN SHARE MODE"),
      QStringLiteral("LOCK TABLE %1 IN ACCESS SHARE MODE"),
      QStringLiteral("TRUNCATE %1"),
      QStringLiteral("DELETE FROM %1"),
      QStringLiteral("UPDATE %1 SET owner = 0"),
      QStringLiteral("INSERT INTO %1(owner) VALUES(0)"),
      QStringLiteral("ALTER TABLE %1 DISABLE ROW LEVEL SECURITY"),
  };
  for (const char* table : {"accounts", "zones", "records", "asset_chunks", "subscriptions", "pending_assets"}) {
    for (const QString& statement : onEveryTable) {
      const QString sql = statement.arg(QStringLiteral("brimwald.") + QLatin1String(table));
      SCOPED_TRACE(sql.toStdString());
      ASSERT_TRUE(sqlB->run("BEGIN"));
      auto r = sqlB->exec(sql.toUtf8().constData());
      EXPECT_FALSE(r.ok());
      EXPECT_EQ(r.sqlState(), QStringLiteral("42501")) << r.message().toStdString();
      sqlB->run("ROLLBACK");
      sqlB->clearFailure();
    }
  }
  // The schema's version may be read, and nothing more; the quota not at all.
  for (const char* sql : {"SELECT * FROM brimwald.settings", "UPDATE brimwald.settings SET max_records = 1",
                          "LOCK TABLE brimwald.settings IN ACCESS SHARE MODE","LOCK TABLE brimwald.schema_version IN ACCESS EXCLUSIVE MODE",
                          "LOCK TABLE brimwald.schema_version IN SHARE MODE", "TRUNCATE brimwald.schema_version",
                          "UPDATE brimwald.schema_version SET version = 0"}) {
    SCOPED_TRACE(sql);
    ASSERT_TRUE(sqlB->run("BEGIN"));
    EXPECT_EQ(sqlB->exec(sql).sqlState(), QStringLiteral("42501"));
    sqlB->run("ROLLBACK");
    sqlB->clearFailure();
  }
  EXPECT_TRUE(sqlB->exec("SELECT version FROM brimwald.schema_version").ok());

  // Every function, given A's names, sees and touches nothing of A's.
  auto assetOfA = adminOfDatabase()->exec("SELECT asset FROM brimwald.asset_chunks WHERE owner = brimwald.account_of($1)", {roleA});
  ASSERT_EQ(assetOfA.rows(), 1);
  const QString assetA = assetOfA.text(0, 0);
  const struct {
    const char* sql;
    qint64 rows;  // -1: a write, whose rows do not matter
  } calls[] = {
      {"SELECT * FROM brimwald.records_named(ARRAY['NoteZone'], ARRAY['Note-A'])", 0},
      {"SELECT * FROM brimwald.live_record('NoteZone', 'Note-A')", 0},
      {"SELECT * FROM brimwald.zone_changes('NoteZone', 0, 1000000, 100, 1000000)", 0},
      {"SELECT * FROM brimwald.asset_chunks(ARRAY['%1'], '', -1, 1000000)", 0},
      {"SELECT * FROM brimwald.subscriptions()", 0},
      {"SELECT * FROM brimwald.account() WHERE user_record <> (SELECT user_record FROM brimwald.account())", 0},
      {"SELECT brimwald.delete_records(ARRAY['NoteZone'], ARRAY['Note-A'], ARRAY['t'], ARRAY[999::bigint], 0)", -1},
      {"SELECT brimwald.update_records(ARRAY['NoteZone'], ARRAY['Note-A'], ARRAY['note'], ARRAY['t'], ARRAY[0::bigint],"
       " ARRAY[0::bigint], ARRAY[999::bigint], ARRAY[NULL::bytea], ARRAY[''])", -1},
      {"SELECT brimwald.drop_assets(ARRAY['%1'])", -1},
      {"SELECT brimwald.delete_zone('NoteZone', 999, 0)", -1},
      {"SELECT brimwald.delete_subscription('PrivateDatabase')", -1},
      {"SELECT brimwald.purge_tombstones(1000000)", -1},
      {"SELECT brimwald.commit_changes(ARRAY['NoteZone'], 999, 0)", -1},
  };
  for (const auto& call : calls) {
    const QString sql = QString::fromLatin1(call.sql).replace(QStringLiteral("%1"), assetA);
    SCOPED_TRACE(sql.toStdString());
    auto r = sqlB->exec(sql.toUtf8().constData());
    ASSERT_TRUE(r.ok()) << r.message().toStdString();
    if (call.rows >= 0) { EXPECT_EQ(r.rows(), call.rows); }
  }
  // Nor can B act as A.
  EXPECT_FALSE(sqlB->exec(QStringLiteral("SET ROLE %1").arg(roleA).toUtf8().constData()).ok());
  EXPECT_EQ(adminSeen(), before);

  // Every function of the schema: a member may call those of the users, never the
  // housekeeping or the quota bookkeeping of an account; a role outside the group (given
  // CONNECT by hand) none.
  const QString outsider = QStringLiteral("o_") + clouddb::randomHex(6);
  ASSERT_TRUE(createTestRole(db_->admin(), outsider, QStringLiteral("outsider-password-1")));
  ASSERT_TRUE(db_->admin().run(QStringLiteral("GRANT CONNECT ON DATABASE %1 TO %2").arg(db_->name(), outsider).toUtf8().constData()));
  auto sqlOutsider = pgConnect(db_->name(), outsider, QStringLiteral("outsider-password-1"));
  ASSERT_TRUE(sqlOutsider);
  auto functions = adminOfDatabase()->exec("SELECT p.proname::text, p.pronargs FROM pg_proc p"
                                           " WHERE p.pronamespace = 'brimwald'::regnamespace ORDER BY 1");
  ASSERT_GE(functions.rows(), 24);
  // The helpers and the administration are the owner's alone.
  const QStringList internal = {QStringLiteral("keep_house"),        QStringLiteral("refuse_past_quota"),
                                QStringLiteral("charge_account"),    QStringLiteral("take_up_assets"),
                                QStringLiteral("charge_uploads"),    QStringLiteral("session_role"),
                                QStringLiteral("adjust_usage"),      QStringLiteral("record_bytes"),
                                QStringLiteral("zone_bytes"),        QStringLiteral("subscription_bytes"),
                                QStringLiteral("account_of"),        QStringLiteral("unlinked_accounts"),
                                QStringLiteral("relink_account"),    QStringLiteral("remove_account")};
  for (int i = 0; i < functions.rows(); ++i) {
    QStringList nulls;
    for (qint64 k = 0; k < functions.int64(i, 1); ++k) nulls.append(QStringLiteral("NULL"));
    const QString sql = QStringLiteral("SELECT brimwald.%1(%2)").arg(functions.text(i, 0), nulls.join(QLatin1Char(',')));
    SCOPED_TRACE(sql.toStdString());
    for (auto* session : {sqlB.get(), sqlOutsider.get()}) {
      const bool refused = session == sqlOutsider.get() || internal.contains(functions.text(i, 0));
      ASSERT_TRUE(session->run("BEGIN"));
      const auto r = session->exec(sql.toUtf8().constData());
      if (refused) { EXPECT_EQ(r.sqlState(), QStringLiteral("42501")) << r.message().toStdString(); }
      else { EXPECT_NE(r.sqlState(), QStringLiteral("42501")) << r.message().toStdString(); }
      session->run("ROLLBACK");
      session->clearFailure();
    }
  }
  sqlOutsider.reset();
  db_->admin().run(QStringLiteral("REVOKE CONNECT ON DATABASE %1 FROM %2").arg(db_->name(), outsider).toUtf8().constData());
  db_->admin().run(QStringLiteral("DROP ROLE %1").arg(outsider).toUtf8().constData());
  EXPECT_EQ(adminSeen(), before);

  // B holding its own account's writers up does not hold A's.
  auto holder = connectAs(QStringLiteral("B"));
  ASSERT_TRUE(holder->run("BEGIN"));
  ASSERT_EQ(holder->exec("SELECT * FROM brimwald.lock_counter()").rows(), 1);
  EXPECT_FALSE(modifyRecords(a->privateDatabase(), {makeNote(QStringLiteral("Note-A2"), zone_, QStringLiteral("x"))}).error);
  holder->run("ROLLBACK");

  // A's data is whole; B sees none of it through the backend either.
  const auto fetched = fetchZoneChanges(a->privateDatabase(), zone_);
  EXPECT_EQ(fetched.record(QStringLiteral("Note-A"))->stringValue(QStringLiteral("searchable")), QStringLiteral("private text"));
  EXPECT_EQ(fetchZoneChanges(b->privateDatabase(), zone_).completion(zone_)->error->code, CloudErrorCode::zoneNotFound);
  EXPECT_NE(userOf(*a).first, userOf(*b).first);
}

// ---- end to end --------------------------------------------------------------------------------

TEST_F(PostgresBackendTest, NoFieldValueReachesTheServersFiles) {
  const QByteArray canary = "canary" + clouddb::randomHex(8).toLatin1();
  auto a = container(QStringLiteral("A"));
  ASSERT_FALSE(modifyZones(a->privateDatabase(), {zone_.zoneName}));
  CloudRecord note = makeNote(QStringLiteral("Note-1"), zone_, QStringLiteral("a note about %1").arg(QString::fromLatin1(canary)));
  note.setValue(QStringLiteral("bytes"), QByteArray("raw ") + canary);
  ASSERT_FALSE(modifyRecords(a->privateDatabase(), {note}).error);
  // A second installation of the account reads it back.
  auto b = container(QStringLiteral("A"));
  const auto seen = fetchZoneChanges(b->privateDatabase(), zone_).record(QStringLiteral("Note-1"));
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->stringValue(QStringLiteral("searchable"))->contains(QString::fromLatin1(canary)));

  ASSERT_TRUE(db_->admin().run("CHECKPOINT"));
  const QString data = pgEnv("BRIMWALD_TEST_PGDATA");
  ASSERT_FALSE(data.isEmpty());
  int files = 0;
  QDirIterator it(data, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QFile f(it.next());
    if (!f.open(QIODevice::ReadOnly)) continue;
    ++files;
    QByteArray previous;
    while (!f.atEnd()) {
      const QByteArray chunk = f.read(4 << 20);
      ASSERT_FALSE((previous.right(canary.size()) + chunk).contains(canary)) << it.filePath().toStdString();
      previous = chunk;
    }
  }
  EXPECT_GT(files, 10);
}

// What signing in again mends is told apart from an account that is not set up.
TEST_F(PostgresBackendTest, AWrongPassphraseOrPasswordIsRefusedCredentials) {
  auto a = container(QStringLiteral("A"));
  ASSERT_FALSE(modifyZones(a->privateDatabase(), {zone_.zoneName}));
  ASSERT_FALSE(modifyRecords(a->privateDatabase(), {makeNote(QStringLiteral("Note-1"), zone_, QStringLiteral("kept"))}).error);

  PostgresCloudOptions wrongPassphrase = options(QStringLiteral("A"));
  wrongPassphrase.accountPassphrase = QStringLiteral("not the passphrase");
  PostgresCloudOptions wrongPassword = options(QStringLiteral("A"));
  wrongPassword.serverPassword = QStringLiteral("not the password");
  PostgresCloudOptions noPassphrase = options(QStringLiteral("A"));
  noPassphrase.secretBackend = makeInMemorySecretBackend();
  noPassphrase.serverPassword = db_->account(QStringLiteral("A")).password;
  for (const auto& [what, o] : {std::pair{"wrong passphrase", wrongPassphrase}, std::pair{"wrong password", wrongPassword},
                                std::pair{"no passphrase", noPassphrase}}) {
    SCOPED_TRACE(what);
    auto other = makePostgresCloudContainer(o);
    const auto user = userOf(*other);
    ASSERT_TRUE(user.second);
    EXPECT_EQ(user.second->code, CloudErrorCode::credentialsRefused);
    EXPECT_FALSE(user.second->description.contains(QLatin1String("not the")));
    auto save = modifyRecords(other->privateDatabase(), {makeNote(QStringLiteral("Note-2"), zone_, QStringLiteral("x"))});
    ASSERT_TRUE(save.error);
    EXPECT_EQ(save.error->code, CloudErrorCode::credentialsRefused);
  }
  const auto after = fetchZoneChanges(a->privateDatabase(), zone_);
  EXPECT_EQ(after.changedNames(), QStringList{QStringLiteral("Note-1")});
}

TEST_F(PostgresBackendTest, AFieldMapMovedToAnotherRecordDoesNotOpen) {
  auto a = container(QStringLiteral("A"));
  ASSERT_FALSE(modifyZones(a->privateDatabase(), {zone_.zoneName}));
  ASSERT_FALSE(modifyRecords(a->privateDatabase(), {makeNote(QStringLiteral("Note-Secret"), zone_, QStringLiteral("secret")),
                                                    makeNote(QStringLiteral("Note-Plain"), zone_, QStringLiteral("plain"))})
                   .error);
  // Only the server's administrator can do that now.
  ASSERT_TRUE(adminOfDatabase()->run("UPDATE brimwald.records SET fields = (SELECT fields FROM brimwald.records WHERE name = 'Note-Secret')"
                               " WHERE name = 'Note-Plain'"));
  CloudFetchRecordsOperation op;
  op.recordIDs = {CloudRecordID(QStringLiteral("Note-Plain"), zone_)};
  QMap<CloudRecordID, CloudRecord> found;
  const auto e = runForError(a->privateDatabase(), op, [&](auto& o, auto done) {
    o.fetchRecordsCompleted = [&found, done](const auto& records, const std::optional<CloudError>& err) {
      found = records;
      done(err);
    };
  });
  ASSERT_TRUE(e);
  EXPECT_TRUE(found.isEmpty());
  EXPECT_EQ(e->partialErrorForRecord(op.recordIDs[0])->code, CloudErrorCode::internalError);
}

// A record whose sealed fields were changed on the server (a disk fault, a bad restore, a
// hostile administrator) is a record the backend cannot read: a change fetch hands it over as
// such in its place and goes on, a fetch by name and a save over it fail it as their item,
// and it can still be deleted.
TEST_F(PostgresBackendTest, ADamagedRecordIsHandedOverAsUnreadableAndEverythingElseStillFlows) {
  auto a = container(QStringLiteral("A"));
  ASSERT_FALSE(modifyZones(a->privateDatabase(), {zone_.zoneName}));
  const struct {
    const char* name;
    const char* damage;  // run by the server's administrator
  } cases[] = {
      {"Note-Flipped", "UPDATE brimwald.records SET fields = set_byte(fields, 30, get_byte(fields, 30) # 1) WHERE name = '%1'"},
      {"Note-Swapped", "UPDATE brimwald.records SET fields = (SELECT fields FROM brimwald.records WHERE name = 'Note-Before')"
                       " WHERE name = '%1'"},
  };
  const auto saved = modifyRecords(a->privateDatabase(), {makeNote(QStringLiteral("Note-Before"), zone_, QStringLiteral("before")),
                                                          makeNote(QStringLiteral("Note-Flipped"), zone_, QStringLiteral("x")),
                                                          makeNote(QStringLiteral("Note-Swapped"), zone_, QStringLiteral("x"))});
  ASSERT_FALSE(saved.error);
  ASSERT_FALSE(modifyRecords(a->privateDatabase(), {makeNote(QStringLiteral("Note-After"), zone_, QStringLiteral("after"))}).error);
  auto admin = adminOfDatabase();
  for (const auto& c : cases)
    ASSERT_TRUE(admin->run(QString::fromLatin1(c.damage).arg(QLatin1String(c.name)).toUtf8().constData()));

  const auto fetched = fetchZoneChanges(a->privateDatabase(), zone_);
  ASSERT_FALSE(fetched.error);
  ASSERT_TRUE(fetched.completion(zone_)->token);
  EXPECT_EQ(fetched.changedNames(), (QStringList{"Note-Before", "Note-After"}));
  EXPECT_EQ(fetched.unreadableNames(), (QStringList{"Note-Flipped", "Note-Swapped"}));
  for (const auto& e : fetched.events) {
    if (e.kind != ZoneEvent::unreadable) continue;
    SCOPED_TRACE(e.recordName.toStdString());
    ASSERT_TRUE(e.error);
    EXPECT_TRUE(isUnreadableRecordError(*e.error));
    EXPECT_EQ(e.recordType, QStringLiteral("note"));
    // The change tag of the version that cannot be read, as the save gave it.
    for (const CloudRecord& r : saved.saved)
      if (r.recordID().recordName == e.recordName) { EXPECT_EQ(e.record.recordChangeTag(), r.recordChangeTag()); }
  }

  for (const auto& c : cases) {
    const CloudRecordID id(QString::fromLatin1(c.name), zone_);
    SCOPED_TRACE(c.name);
    CloudFetchRecordsOperation op;
    op.recordIDs = {id};
    const auto byName = runForError(a->privateDatabase(), op, [](auto& o, auto done) {
      o.fetchRecordsCompleted = [done](const auto&, const std::optional<CloudError>& err) { done(err); };
    });
    ASSERT_TRUE(byName && byName->partialErrorForRecord(id));
    EXPECT_TRUE(isUnreadableRecordError(*byName->partialErrorForRecord(id)));

    CloudRecord over;
    for (const CloudRecord& r : saved.saved)
      if (r.recordID() == id) over = r;
    over.setValue(QStringLiteral("searchable"), QStringLiteral("written over the damage"));
    const auto overwrite = modifyRecords(a->privateDatabase(), {over});
    ASSERT_TRUE(overwrite.itemError(id.recordName, zone_));
    EXPECT_TRUE(isUnreadableRecordError(*overwrite.itemError(id.recordName, zone_)));
  }
  EXPECT_FALSE(modifyRecords(a->privateDatabase(), {}, {CloudRecordID(QStringLiteral("Note-Flipped"), zone_)}).error);
  EXPECT_EQ(fetchZoneChanges(a->privateDatabase(), zone_).deletedNames(), QStringList{QStringLiteral("Note-Flipped")});
}

// ---- change order ---------------------------------------------------------------------------------

TEST_F(PostgresBackendTest, WritersOfOneAccountAreNumberedInCommitOrder) {
  auto a = container(QStringLiteral("A"));
  ASSERT_FALSE(modifyZones(a->privateDatabase(), {zone_.zoneName}));
  ASSERT_FALSE(modifyRecords(a->privateDatabase(), {makeNote(QStringLiteral("Note-0"), zone_, QStringLiteral("x"))}).error);
  const auto t0 = fetchZoneChanges(a->privateDatabase(), zone_).completion(zone_)->token;

  // A slow writer of the account holds the counter; the backend's writer must queue behind it.
  auto slow = connectAs(QStringLiteral("A"));
  ASSERT_TRUE(slow->run("BEGIN"));
  auto counter = slow->exec("SELECT seq FROM brimwald.lock_counter()");
  ASSERT_EQ(counter.rows(), 1);
  const qint64 seq = counter.int64(0, 0);
  auto second = std::async(std::launch::async, [&] {
    return modifyRecords(a->privateDatabase(), {makeNote(QStringLiteral("Note-2"), zone_, QStringLiteral("x"))});
  });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

  // A reader paging meanwhile sees neither.
  const auto between = fetchZoneChanges(a->privateDatabase(), zone_, t0);
  EXPECT_TRUE(between.changedNames().isEmpty());
  EXPECT_TRUE(between.deletedNames().isEmpty());
  const auto t1 = between.completion(zone_)->token;

  // It leaves a deletion of its own.
  ASSERT_TRUE(slow->run("SELECT brimwald.insert_records(ARRAY['NoteZone'], ARRAY['Note-1'], ARRAY['note'], ARRAY['slow'],"
                        " ARRAY[0::bigint], ARRAY[0::bigint], ARRAY[$1::bigint], ARRAY[NULL::bytea], ARRAY[''])",
                        {seq + 1}));
  ASSERT_TRUE(slow->run("SELECT brimwald.delete_records(ARRAY['NoteZone'], ARRAY['Note-1'], ARRAY['slow'], ARRAY[$1::bigint], 0)",
                        {seq + 1}));
  ASSERT_TRUE(slow->run("SELECT brimwald.commit_changes(ARRAY['NoteZone'], $1, 0)", {seq + 1}));
  ASSERT_TRUE(slow->run("COMMIT"));
  const auto result = second.get();
  ASSERT_FALSE(result.error);

  const auto after = fetchZoneChanges(a->privateDatabase(), zone_, t1);
  QStringList order;
  for (const auto& e : after.events)
    if (e.kind == ZoneEvent::changed || e.kind == ZoneEvent::deleted) order.append(e.recordName);
  EXPECT_EQ(order, (QStringList{"Note-1", "Note-2"}));
}

TEST_F(PostgresBackendTest, AReaderPagingBesideConcurrentWritersMissesNothing) {
  auto reader = container(QStringLiteral("A"));
  ASSERT_FALSE(modifyZones(reader->privateDatabase(), {zone_.zoneName}));
  constexpr int kWriters = 4, kEach = 15;
  std::vector<std::shared_ptr<CloudContainer>> writers;
  for (int w = 0; w < kWriters; ++w) writers.push_back(container(QStringLiteral("A")));
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_FALSE(modifyRecords(writers[w]->privateDatabase(),
                                   {makeNote(QStringLiteral("Note-%1-%2").arg(w).arg(i), zone_, QStringLiteral("x"))})
                         .error);
      ++done;
    });
  QSet<QString> seen;
  std::optional<CloudServerChangeToken> token;
  auto pull = [&] {
    const auto page = fetchZoneChanges(reader->privateDatabase(), zone_, token, 2);
    for (const QString& n : page.changedNames()) seen.insert(n);
    token = page.completion(zone_)->token;
  };
  while (done < kWriters) pull();
  for (auto& t : threads) t.join();
  pull();
  EXPECT_EQ(seen.size(), kWriters * kEach);
}

// ---- failures leave nothing behind ----------------------------------------------------------------

TEST_F(PostgresBackendTest, AFailedModificationLeavesNoRecordNumberOrAsset) {
  auto a = container(QStringLiteral("A"));
  ASSERT_FALSE(modifyZones(a->privateDatabase(), {zone_.zoneName}));
  ASSERT_FALSE(modifyRecords(a->privateDatabase(), {makeNote(QStringLiteral("Note-Old"), zone_, QStringLiteral("x"))}).error);
  const QString role = db_->account(QStringLiteral("A")).role;
  auto state = [&] {
    return std::tuple{adminCount(QStringLiteral("SELECT count(*) FROM brimwald.asset_chunks WHERE owner = brimwald.account_of('%1')").arg(role)),
                      adminCount(QStringLiteral("SELECT seq FROM brimwald.accounts WHERE owner = brimwald.account_of('%1')").arg(role)),
                      adminCount(QStringLiteral("SELECT count(*) FROM brimwald.records WHERE owner = brimwald.account_of('%1')").arg(role))};
  };
  const auto before = state();

  QTemporaryFile big;
  writeTemp(big, QByteArray(3 * 1024 * 1024 + 17, 'a'));
  CloudRecord withAssets = makeNote(QStringLiteral("Note-New"), zone_, QStringLiteral("x"));
  withAssets.setValue(QStringLiteral("first"), CloudAsset{big.fileName()});
  withAssets.setValue(QStringLiteral("second"), CloudAsset{env_.root() + QStringLiteral("/missing-file")});
  CloudRecord conflicting = makeNote(QStringLiteral("Note-Old"), zone_, QStringLiteral("no tag"));
  conflicting.setValue(QStringLiteral("blob"), CloudAsset{big.fileName()});

  auto atomic = modifyRecords(a->privateDatabase(), {withAssets, conflicting});
  ASSERT_TRUE(atomic.error);
  ASSERT_TRUE(atomic.itemError(QStringLiteral("Note-New"), zone_));
  EXPECT_EQ(atomic.itemError(QStringLiteral("Note-New"), zone_)->code, CloudErrorCode::assetFileNotFound);
  EXPECT_EQ(state(), before);

  auto separate = modifyRecords(a->privateDatabase(), {withAssets, conflicting}, {}, /*atomic*/ false);
  ASSERT_TRUE(separate.error);
  ASSERT_TRUE(separate.itemError(QStringLiteral("Note-Old"), zone_));
  EXPECT_EQ(separate.itemError(QStringLiteral("Note-Old"), zone_)->code, CloudErrorCode::serverRecordChanged);
  EXPECT_EQ(state(), before);

  // A lost connection in the middle: the server rolls the whole modification back.
  auto killer = std::async(std::launch::async, [&] {
    auto admin = pgConnect(db_->name(), pgEnv("BRIMWALD_TEST_PGADMIN"));
    for (int i = 0; i < 20000; ++i) {
      auto killed = admin->exec("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename = $1"
                                " AND xact_start IS NOT NULL AND query LIKE 'SELECT brimwald.put_asset_chunk%'",
                                {role});
      if (killed.ok() && killed.int64(0, 0) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  });
  QList<CloudRecord> many;
  for (int i = 0; i < 20; ++i) {
    CloudRecord r = makeNote(QStringLiteral("Note-Big-%1").arg(i), zone_, QStringLiteral("x"));
    r.setValue(QStringLiteral("blob"), CloudAsset{big.fileName()});
    many.append(r);
  }
  auto cut = modifyRecords(a->privateDatabase(), many);
  EXPECT_TRUE(killer.get());
  if (cut.error) {
    EXPECT_TRUE(cut.error->code == CloudErrorCode::networkFailure || cut.error->code == CloudErrorCode::networkUnavailable)
        << cut.error->fullDescription().toStdString();
    EXPECT_EQ(state(), before);
  }
  // The next attempt goes through.
  auto again = modifyRecords(a->privateDatabase(), many, {}, true, CloudSavePolicy::allKeys);
  EXPECT_FALSE(again.error);
}

// Many records go up as one array per column: each keeps its own name, values and number.
TEST_F(PostgresBackendTest, ABatchOfSavesAndDeletionsKeepsEachRecordsOwnValues) {
  auto a = container(QStringLiteral("A"));
  ASSERT_FALSE(modifyZones(a->privateDatabase(), {zone_.zoneName}));
  const QStringList names = {QStringLiteral("Notiz-\u00fcber"), QStringLiteral("Note,with,commas"),
                             QStringLiteral("\u65e5\u672c-\U0001F600"), QStringLiteral("Note 'quoted' \"too\"")};
  QList<CloudRecord> first;
  for (const QString& name : names) first.append(makeNote(name, zone_, QStringLiteral("text of ") + name));
  const auto saved = modifyRecords(a->privateDatabase(), first);
  ASSERT_FALSE(saved.error) << saved.error->fullDescription().toStdString();
  ASSERT_EQ(saved.saved.size(), names.size());

  // Two deletions and an update in one batch.
  CloudRecord changed = saved.saved[2];
  changed.setValue(QStringLiteral("searchable"), QStringLiteral("changed"));
  const auto second = modifyRecords(a->privateDatabase(), {changed}, {CloudRecordID(names[0], zone_), CloudRecordID(names[3], zone_)});
  ASSERT_FALSE(second.error) << second.error->fullDescription().toStdString();

  ZoneFetchRequest request;
  request.zones = {zone_};
  const auto fetched = fetchZoneChanges(a->privateDatabase(), request);
  ASSERT_FALSE(fetched.error);
  EXPECT_EQ(fetched.changedNames(), (QStringList{names[1], names[2]}));
  EXPECT_EQ(fetched.deletedNames(), (QStringList{names[0], names[3]}));
  for (const auto& e : fetched.events) {
    if (e.kind != ZoneEvent::changed) continue;
    const QString expected = e.recordName == names[2] ? QStringLiteral("changed") : QStringLiteral("text of ") + e.recordName;
    const auto value = e.record.value(QStringLiteral("searchable"));
    ASSERT_TRUE(value && std::holds_alternative<QString>(*value)) << e.recordName.toStdString();
    EXPECT_EQ(std::get<QString>(*value), expected) << e.recordName.toStdString();
  }
}

// A batch far larger than one statement's part: inserts, updates, deletions and records saved
// over tombstones each land on their own record with numbers in batch order; a failure in a
// late part leaves nothing of the earlier parts behind, and the connection serves the next
// modification.
TEST_F(PostgresBackendTest, ALargeBatchGoesUpInPartsAndFailsOrSucceedsAsAWhole) {
  auto a = container(QStringLiteral("A"));
  ASSERT_FALSE(modifyZones(a->privateDatabase(), {zone_.zoneName}));
  const auto body = [](int i, const char* round) {
    return QStringLiteral("%1 %2 ").arg(QLatin1String(round)).arg(i).repeated(400);  // about 5 KB
  };
  QList<CloudRecord> first;
  for (int i = 0; i < 150; ++i) first.append(makeNote(QStringLiteral("Note-%1").arg(i, 3, 10, QLatin1Char('0')), zone_, body(i, "first")));
  const auto saved = modifyRecords(a->privateDatabase(), first);
  ASSERT_FALSE(saved.error) << saved.error->fullDescription().toStdString();
  ASSERT_EQ(saved.saved.size(), 150);

  // Updates of the first 100 (with their tags), 100 new ones, 30 deletions, about 1 MB.
  QList<CloudRecord> second;
  for (int i = 0; i < 100; ++i) {
    CloudRecord r = saved.saved[i];
    r.setValue(QStringLiteral("searchable"), body(i, "second"));
    second.append(r);
  }
  for (int i = 150; i < 250; ++i) second.append(makeNote(QStringLiteral("Note-%1").arg(i, 3, 10, QLatin1Char('0')), zone_, body(i, "second")));
  QList<CloudRecordID> gone;
  for (int i = 100; i < 130; ++i) gone.append(CloudRecordID(QStringLiteral("Note-%1").arg(i, 3, 10, QLatin1Char('0')), zone_));

  const QString role = db_->account(QStringLiteral("A")).role;
  auto state = [&] {
    return std::tuple{adminCount(QStringLiteral("SELECT seq FROM brimwald.accounts WHERE owner = brimwald.account_of('%1')").arg(role)),
                      adminCount(QStringLiteral("SELECT count(*) FROM brimwald.records WHERE owner = brimwald.account_of('%1') AND NOT deleted").arg(role)),
                      adminCount(QStringLiteral("SELECT max(modified) FROM brimwald.records WHERE owner = brimwald.account_of('%1')").arg(role))};
  };
  const auto before = state();
  {
    auto admin = pgConnect(db_->name(), pgEnv("BRIMWALD_TEST_PGADMIN"));
    ASSERT_TRUE(admin->run("ALTER TABLE brimwald.records ADD CONSTRAINT test_refused CHECK (name <> 'Note-249')"));
  }
  const auto refused = modifyRecords(a->privateDatabase(), second, gone);
  ASSERT_TRUE(refused.error);
  // The server refused it: no lost connection for the engine to retry.
  EXPECT_EQ(refused.error->code, CloudErrorCode::internalError) << refused.error->fullDescription().toStdString();
  EXPECT_EQ(state(), before);
  {
    auto admin = pgConnect(db_->name(), pgEnv("BRIMWALD_TEST_PGADMIN"));
    ASSERT_TRUE(admin->run("ALTER TABLE brimwald.records DROP CONSTRAINT test_refused"));
  }

  const auto done = modifyRecords(a->privateDatabase(), second, gone);
  ASSERT_FALSE(done.error) << done.error->fullDescription().toStdString();
  ASSERT_EQ(done.saved.size(), 200);
  ASSERT_EQ(done.deleted.size(), 30);

  // Ten of the deleted ones come back as new records over their tombstones, beside new ones.
  QList<CloudRecord> third;
  for (int i = 100; i < 110; ++i) third.append(makeNote(QStringLiteral("Note-%1").arg(i, 3, 10, QLatin1Char('0')), zone_, body(i, "third")));
  const auto back = modifyRecords(a->privateDatabase(), third);
  ASSERT_FALSE(back.error) << back.error->fullDescription().toStdString();
  for (const CloudRecord& r : third) gone.removeAll(r.recordID());

  const auto fetched = fetchZoneChanges(a->privateDatabase(), zone_);
  ASSERT_FALSE(fetched.error);
  QStringList expectedChanged;
  for (int i = 130; i < 150; ++i) expectedChanged.append(QStringLiteral("Note-%1").arg(i, 3, 10, QLatin1Char('0')));
  for (int i = 0; i < 100; ++i) expectedChanged.append(QStringLiteral("Note-%1").arg(i, 3, 10, QLatin1Char('0')));
  for (int i = 150; i < 250; ++i) expectedChanged.append(QStringLiteral("Note-%1").arg(i, 3, 10, QLatin1Char('0')));
  for (int i = 100; i < 110; ++i) expectedChanged.append(QStringLiteral("Note-%1").arg(i, 3, 10, QLatin1Char('0')));
  // Changes come in the order of their numbers: untouched ones first, then each batch in order.
  EXPECT_EQ(fetched.changedNames(), expectedChanged);
  QStringList expectedDeleted;
  for (const auto& id : gone) expectedDeleted.append(id.recordName);
  EXPECT_EQ(fetched.deletedNames(), expectedDeleted);
  for (const auto& e : fetched.events) {
    if (e.kind != ZoneEvent::changed) continue;
    const int i = e.recordName.mid(5).toInt();
    const auto value = e.record.value(QStringLiteral("searchable"));
    ASSERT_TRUE(value && std::holds_alternative<QString>(*value)) << e.recordName.toStdString();
    const char* round = i >= 100 && i < 110 ? "third" : i < 100 || i >= 150 ? "second" : "first";
    EXPECT_EQ(std::get<QString>(*value), body(i, round)) << e.recordName.toStdString();
  }
}

namespace {
// Bytes that differ in every position of every chunk, so that a chunk out of place shows.
QByteArray patterned(qint64 size, int seed) {
  QByteArray bytes(size, Qt::Uninitialized);
  quint32 x = 2166136261u ^ quint32(seed);
  for (qint64 i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    bytes[i] = char(x >> 24);
  }
  return bytes;
}
}  // namespace

// Assets of every size around the chunk size come down whole, in one change fetch and one by
// one; a stored asset that lost or changed a chunk is a failure, never a short or wrong file.
TEST_F(PostgresBackendTest, AssetsComeDownWholeOrNotAtAll) {
  auto a = container(QStringLiteral("A"));
  ASSERT_FALSE(modifyZones(a->privateDatabase(), {zone_.zoneName}));
  constexpr qint64 chunk = clouddb::kPostgresAssetChunkSize;
  const QList<qint64> sizes = {0, 1, chunk - 1, chunk, chunk + 1, 2 * chunk + chunk / 2};
  std::vector<std::unique_ptr<QTemporaryFile>> files;
  QList<CloudRecord> records;
  QMap<QString, QByteArray> expected;
  for (int i = 0; i < int(sizes.size()); ++i) {
    const QString name = QStringLiteral("Asset-%1").arg(i);
    files.push_back(std::make_unique<QTemporaryFile>());
    expected[name] = patterned(sizes[i], i);
    CloudRecord r = makeNote(name, zone_, name);
    r.setValue(QStringLiteral("blob"), CloudAsset{writeTemp(*files.back(), expected[name])});
    records.append(r);
  }
  ASSERT_FALSE(modifyRecords(a->privateDatabase(), records).error);

  auto readAll = [&](int pageSize) {
    ZoneFetchRequest request;
    request.zones = {zone_};
    request.options[zone_] = CloudZoneFetchOptions{std::nullopt, pageSize};
    QMap<QString, QByteArray> got;
    request.onRecord = [&](const CloudRecord& r) {
      const auto asset = r.assetValue(QStringLiteral("blob"));
      got[r.recordID().recordName] = asset ? readFile(asset->filePath) : QByteArray("no asset");
    };
    const auto outcome = fetchZoneChanges(a->privateDatabase(), request);
    return std::pair{outcome, got};
  };
  for (int pageSize : {0, 4}) {
    SCOPED_TRACE(pageSize);
    const auto [outcome, got] = readAll(pageSize);
    ASSERT_FALSE(outcome.error);
    ASSERT_EQ(got.keys(), expected.keys());
    for (const QString& name : expected.keys()) EXPECT_TRUE(got[name] == expected[name]) << name.toStdString();
  }

  // One by one, by name.
  for (const QString& name : expected.keys()) {
    std::promise<QByteArray> read;
    CloudFetchRecordsOperation op;
    op.recordIDs = {CloudRecordID(name, zone_)};
    op.perRecordCompleted = [&](const std::optional<CloudRecord>& r, const CloudRecordID&, const std::optional<CloudError>&) {
      const auto asset = r ? r->assetValue(QStringLiteral("blob")) : std::nullopt;
      read.set_value(asset ? readFile(asset->filePath) : QByteArray("no asset"));
    };
    auto future = read.get_future();
    a->privateDatabase().add(std::move(op));
    ASSERT_EQ(future.wait_for(kCloudTimeout), std::future_status::ready);
    EXPECT_TRUE(future.get() == expected[name]) << name.toStdString();
  }

  // Stored assets of three chunks, each damaged in its own way: reading the record fails.
  const QString role = db_->account(QStringLiteral("A")).role;
  struct Damage {
    const char* what;
    const char* sql;  // %1 the asset
  } damages[] = {
      {"first chunk gone", "DELETE FROM brimwald.asset_chunks WHERE asset = '%1' AND n = 0"},
      {"middle chunk gone", "DELETE FROM brimwald.asset_chunks WHERE asset = '%1' AND n = 1"},
      {"last chunk gone", "DELETE FROM brimwald.asset_chunks WHERE asset = '%1' AND n = 2"},
      {"a chunk cut short", "UPDATE brimwald.asset_chunks SET data = substring(data from 2) WHERE asset = '%1' AND n = 1"},
      {"a chunk grown", "UPDATE brimwald.asset_chunks SET data = data || '\\x00'::bytea WHERE asset = '%1' AND n = 2"},
  };
  auto admin = pgConnect(db_->name(), pgEnv("BRIMWALD_TEST_PGADMIN"));
  QTemporaryFile threeChunks;
  writeTemp(threeChunks, patterned(2 * chunk + 100, 99));
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    const QString name = QStringLiteral("Damaged-%1").arg(QLatin1String(d.what));
    CloudRecord r = makeNote(name, zone_, name);
    r.setValue(QStringLiteral("blob"), CloudAsset{threeChunks.fileName()});
    ASSERT_FALSE(modifyRecords(a->privateDatabase(), {r}).error);
    auto asset = admin->exec("SELECT assets FROM brimwald.records WHERE owner = brimwald.account_of($1) AND name = $2", {role, name});
    ASSERT_TRUE(asset.ok() && asset.rows() == 1);
    ASSERT_TRUE(admin->run(QString::fromLatin1(d.sql).arg(asset.text(0, 0)).toUtf8().constData()));

    std::promise<std::pair<bool, std::optional<CloudError>>> read;
    CloudFetchRecordsOperation op;
    op.recordIDs = {CloudRecordID(name, zone_)};
    op.perRecordCompleted = [&](const std::optional<CloudRecord>& got, const CloudRecordID&, const std::optional<CloudError>& e) {
      read.set_value({got.has_value(), e});
    };
    auto future = read.get_future();
    a->privateDatabase().add(std::move(op));
    ASSERT_EQ(future.wait_for(kCloudTimeout), std::future_status::ready);
    const auto [delivered, failure] = future.get();
    EXPECT_FALSE(delivered);
    EXPECT_TRUE(failure.has_value());
  }
  // The change fetch hands out every sound record and each damaged one as unreadable.
  const auto [outcome, got] = readAll(0);
  ASSERT_TRUE(outcome.completion(zone_));
  EXPECT_FALSE(outcome.completion(zone_)->error.has_value());
  EXPECT_EQ(got.keys(), expected.keys());
  for (const QString& name : expected.keys()) EXPECT_TRUE(got[name] == expected[name]) << name.toStdString();
  EXPECT_EQ(outcome.unreadableNames().size(), qsizetype(std::size(damages)));
  for (const auto& e : outcome.events)
    if (e.kind == ZoneEvent::unreadable) { EXPECT_TRUE(e.error && isUnreadableRecordError(*e.error)) << e.recordName.toStdString(); }
}

// ---- the listening connection -------------------------------------------------------------------

TEST_F(PostgresBackendTest, ALostListeningConnectionReconnectsAndReportsOnePush) {
  auto a = container(QStringLiteral("A"));
  ASSERT_FALSE(modifyZones(a->privateDatabase(), {zone_.zoneName}));
  ASSERT_FALSE(saveSubscription(a->privateDatabase(), QStringLiteral("PrivateDatabase")));
  auto b = container(QStringLiteral("A"));
  std::mutex mutex;
  std::condition_variable cv;
  QList<bool> reachability;
  int pushes = 0;
  b->addReachabilityObserver([&](bool r) {
    std::lock_guard lock(mutex);
    reachability.append(r);
    cv.notify_all();
  });
  b->addRemoteNotificationObserver([&](const CloudNotification&) {
    std::lock_guard lock(mutex);
    ++pushes;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return reachability.contains(true); }));
    reachability.clear();
  }
  const QString role = db_->account(QStringLiteral("A")).role;
  EXPECT_GT(adminCount(QStringLiteral("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename = '%1'"
                                      " AND application_name = 'brimwald listener'").arg(role)),
            0);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return reachability.size() >= 2 && pushes >= 1; }));
    EXPECT_EQ(reachability, (QList<bool>{false, true}));
  }
  // Still listening: the next foreign commit is heard as well.
  ASSERT_FALSE(modifyRecords(a->privateDatabase(), {makeNote(QStringLiteral("Note-1"), zone_, QStringLiteral("x"))}).error);
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return pushes >= 2; }));
  EXPECT_EQ(pushes, 2);
}

TEST_F(PostgresBackendTest, ALostOperationConnectionLeavesTheServerReachable) {
  auto a = container(QStringLiteral("A"));
  std::mutex mutex;
  QList<bool> reachability;
  a->addReachabilityObserver([&](bool r) {
    std::lock_guard lock(mutex);
    reachability.append(r);
  });
  ASSERT_FALSE(modifyZones(a->privateDatabase(), {zone_.zoneName}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return reachability.contains(true);
  }));
  // The pooled connection goes; the listening one stays.
  const QString role = db_->account(QStringLiteral("A")).role;
  EXPECT_GT(adminCount(QStringLiteral("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename = '%1'"
                                      " AND application_name <> 'brimwald listener'").arg(role)),
            0);
  auto failed = modifyRecords(a->privateDatabase(), {makeNote(QStringLiteral("Note-1"), zone_, QStringLiteral("x"))});
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code, CloudErrorCode::networkFailure);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !reachability.isEmpty() && reachability.back() && reachability.contains(false);
  })) << reachability.size();
  EXPECT_FALSE(modifyRecords(a->privateDatabase(), {makeNote(QStringLiteral("Note-1"), zone_, QStringLiteral("x"))}).error);
}

TEST_F(PostgresBackendTest, TheSchemaIsPreparedIdempotentlyAndOnlyItsOwnVersionIsUsed) {
  const QString admin = db_->ownerConninfo();
  EXPECT_FALSE(preparePostgresCloudServer(admin, db_->ownerPassword()));
  EXPECT_EQ(adminCount(QStringLiteral("SELECT version FROM brimwald.schema_version")), clouddb::kPostgresSchemaVersion);
  auto a = container(QStringLiteral("A"));
  ASSERT_FALSE(userOf(*a).second);

  // A role outside brimwald_users may not even connect to the database; given CONNECT by
  // hand, it still may not use the schema at all.
  const QString outsider = QStringLiteral("o_") + clouddb::randomHex(6);
  ASSERT_TRUE(createTestRole(db_->admin(), outsider, QStringLiteral("outsider-password-1")));
  PostgresCloudOptions o = options(QStringLiteral("A"));
  o.conninfo = pgConninfo(db_->name(), outsider);
  o.serverPassword = QStringLiteral("outsider-password-1");
  const auto refused = userOf(*makePostgresCloudContainer(o));
  ASSERT_TRUE(refused.second);
  EXPECT_EQ(refused.second->code, CloudErrorCode::notAuthenticated);
  EXPECT_FALSE(pgConnect(db_->name(), outsider, QStringLiteral("outsider-password-1")));
  ASSERT_TRUE(db_->admin().run(QStringLiteral("GRANT CONNECT ON DATABASE %1 TO %2").arg(db_->name(), outsider).toUtf8().constData()));
  {
    auto sqlOutsider = pgConnect(db_->name(), outsider, QStringLiteral("outsider-password-1"));
    ASSERT_TRUE(sqlOutsider);
    for (const char* sql : {"SELECT * FROM brimwald.account()", "SELECT * FROM brimwald.counter()"})
      EXPECT_EQ(sqlOutsider->exec(sql).sqlState(), QStringLiteral("42501")) << sql;
  }
  db_->admin().run(QStringLiteral("REVOKE CONNECT ON DATABASE %1 FROM %2").arg(db_->name(), outsider).toUtf8().constData());
  db_->admin().run(QStringLiteral("DROP ROLE %1").arg(outsider).toUtf8().constData());

  // A schema of another version is not used.
  auto admin2 = pgConnect(db_->name(), pgEnv("BRIMWALD_TEST_PGADMIN"));
  ASSERT_TRUE(admin2->run("UPDATE brimwald.schema_version SET version = 99"));
  const auto newer = userOf(*container(QStringLiteral("A")));
  ASSERT_TRUE(newer.second);
  EXPECT_TRUE(newer.second->description.contains(QLatin1String("version"))) << newer.second->description.toStdString();
  EXPECT_TRUE(preparePostgresCloudServer(admin, db_->ownerPassword()));

  // The command-line preparation says so too.
  QStringList told;
  CloudLoginPrompter p;
  p.ask = [&](const QString&, bool secret) -> std::optional<QString> {
    EXPECT_TRUE(secret);
    return db_->ownerPassword();
  };
  p.tell = [&told](const QString& line) { told.append(line); };
  EXPECT_EQ(runPostgresCloudServerPreparation(p, admin), 1);
  ASSERT_TRUE(admin2->run(QStringLiteral("UPDATE brimwald.schema_version SET version = %1")
                              .arg(clouddb::kPostgresSchemaVersion).toUtf8().constData()));
  told.clear();
  EXPECT_EQ(runPostgresCloudServerPreparation(p, admin), 0);
  EXPECT_TRUE(told.last().contains(QLatin1String("brimwald_users")));
  EXPECT_TRUE(told.join(' ').contains(QStringLiteral("CONNECTION LIMIT %1;").arg(postgresRoleConnectionLimit(2))))
      << told.join(' ').toStdString();
  EXPECT_TRUE(told.join(' ').contains(QLatin1String("idle_in_transaction_session_timeout")));
  EXPECT_EQ(runPostgresCloudServerPreparation(p, admin + QStringLiteral(" password=x")), 1);
}

// The schema's functions run as the role that prepared them, for every user: a superuser or
// a role that bypasses row-level security is refused before anything changes.
TEST_F(PostgresBackendTest, PreparingAsASuperuserOrABypassingRoleIsRefused) {
  const QString bypassing = QStringLiteral("byp_") + clouddb::randomHex(6);
  ASSERT_TRUE(createTestRole(db_->admin(), bypassing, QStringLiteral("bypass-password-1"), QStringLiteral("BYPASSRLS")));
  const QString fresh = db_->makeDatabase();
  ASSERT_FALSE(fresh.isEmpty());
  ASSERT_TRUE(db_->admin().run(QStringLiteral("GRANT ALL ON DATABASE %1 TO %2").arg(fresh, bypassing).toUtf8().constData()));
  const struct {
    QString conninfo;
    std::optional<QString> password;
  } cases[] = {
      {pgConninfo(fresh, pgEnv("BRIMWALD_TEST_PGADMIN")), std::nullopt},
      {pgConninfo(fresh, bypassing), QStringLiteral("bypass-password-1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conninfo.toStdString());
    const auto refused = preparePostgresCloudServer(c.conninfo, c.password);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->description.contains(QLatin1String("superuser"))) << refused->description.toStdString();
    EXPECT_TRUE(refused->description.contains(QLatin1String("owner")));
    auto check = pgConnect(fresh, pgEnv("BRIMWALD_TEST_PGADMIN"));
    EXPECT_EQ(check->exec("SELECT count(*) FROM pg_namespace WHERE nspname = 'brimwald'").int64(0, 0), 0);
  }
  db_->admin().run(QStringLiteral("DROP DATABASE %1 WITH (FORCE)").arg(fresh).toUtf8().constData());
  db_->admin().run(QStringLiteral("DROP ROLE %1").arg(bypassing).toUtf8().constData());
}

// A database prepared by an earlier version, with an account's notes and assets in it, is
// brought to the current version by the preparation command; the rows stay as they were
// (keyed by the role's OID from version 3 on), the notes read as before, and the tables are
// closed to the users' roles from then on.
TEST_F(PostgresBackendTest, ASchemaOfAnEarlierVersionIsUpgradedAndItsDataStayReadable) {
  auto a = container(QStringLiteral("A"));
  ASSERT_FALSE(modifyZones(a->privateDatabase(), {zone_.zoneName}));
  QTemporaryFile asset;
  const QByteArray assetBytes = "attachment bytes " + clouddb::randomHex(8).toLatin1();
  CloudRecord withAsset = makeNote(QStringLiteral("Note-Asset"), zone_, QStringLiteral("with an attachment"));
  withAsset.setValue(QStringLiteral("blob"), CloudAsset{writeTemp(asset, assetBytes)});
  ASSERT_FALSE(modifyRecords(a->privateDatabase(), {withAsset, makeNote(QStringLiteral("Note-Plain"), zone_, QStringLiteral("plain"))}).error);
  ASSERT_FALSE(modifyRecords(a->privateDatabase(), {}, {CloudRecordID(QStringLiteral("Note-Plain"), zone_)}).error);
  ASSERT_FALSE(saveSubscription(a->privateDatabase(), QStringLiteral("PrivateDatabase")));
  const auto account = db_->account(QStringLiteral("A"));
  const char* const tables[] = {"accounts", "zones", "records", "asset_chunks", "subscriptions"};
  // Every row of the tables as text, without the owner and the columns versions 3 and 4 added.
  auto rowsOf = [&](clouddb::PgConnection& c) {
    QStringList rows;
    for (const char* table : tables) {
      auto r = c.exec(QStringLiteral("SELECT (to_jsonb(t) - 'owner' - 'record_count' - 'asset_bytes' - 'housekept' - 'role_oid'"
                                     " - 'role_name')::text"
                                     " FROM brimwald.%1 t ORDER BY 1").arg(QLatin1String(table)).toUtf8().constData());
      EXPECT_TRUE(r.ok()) << r.message().toStdString();
      for (int i = 0; i < r.rows(); ++i) rows.append(QLatin1String(table) + QLatin1Char(' ') + r.text(i, 0));
    }
    return rows;
  };

  for (const int from : {1, 2}) {
    SCOPED_TRACE(from);
    // The database of that version: its schema, prepared by the database's owner, and the
    // account's rows as that version wrote them (keyed by the role's name).
    const QString oldName = db_->makeDatabase();
    ASSERT_FALSE(oldName.isEmpty());
    QStringList before;
    {
      auto oldOwner = pgConnect(oldName, db_->owner(), db_->ownerPassword());
      ASSERT_TRUE(oldOwner);
      ASSERT_FALSE(clouddb::upgradeSchema(*oldOwner, from));
      auto source = adminOfDatabase();
      for (const char* table : tables) {
        SCOPED_TRACE(table);
        auto rows = source->exec(QStringLiteral("SELECT (to_jsonb(t) || jsonb_build_object('owner', $2::text))::text"
                                                " FROM brimwald.%1 t WHERE owner = brimwald.account_of($1)")
                                     .arg(QLatin1String(table)).toUtf8().constData(),
                                 {account.role, account.role});
        ASSERT_TRUE(rows.ok() && rows.rows() > 0);
        for (int i = 0; i < rows.rows(); ++i)
          ASSERT_TRUE(oldOwner->run(QStringLiteral("INSERT INTO brimwald.%1 SELECT * FROM jsonb_populate_record(NULL::brimwald.%1, $1::jsonb)")
                                        .arg(QLatin1String(table)).toUtf8().constData(),
                                    {rows.text(i, 0)}));
      }
      EXPECT_EQ(oldOwner->exec("SELECT version FROM brimwald.schema_version").int64(0, 0), from);
      before = rowsOf(*oldOwner);
    }
    PostgresCloudOptions old = options(QStringLiteral("A"));
    old.conninfo = pgConninfo(oldName, account.role);
    old.serverPassword = account.password;
    old.accountPassphrase = account.passphrase;
    {
      // In version 1 the account's own role could take the tables for itself; this
      // application uses no schema but its own version.
      auto sqlA = pgConnect(oldName, account.role, account.password);
      ASSERT_TRUE(sqlA->run("BEGIN"));
      EXPECT_EQ(sqlA->run("LOCK TABLE brimwald.records IN ACCESS EXCLUSIVE MODE"), from == 1);
      sqlA->run("ROLLBACK");
      const auto refused = userOf(*makePostgresCloudContainer(old));
      ASSERT_TRUE(refused.second);
      EXPECT_TRUE(refused.second->description.contains(QLatin1String("version"))) << refused.second->fullDescription().toStdString();
    }

    QStringList told;
    QStringList asked;
    bool agree = false;
    CloudLoginPrompter p;
    p.ask = [&](const QString& prompt, bool secret) -> std::optional<QString> {
      if (secret) return db_->ownerPassword();
      asked.append(prompt);
      return agree ? QStringLiteral("y") : QStringLiteral("n");
    };
    p.tell = [&told](const QString& line) { told.append(line); };
    // The step to version 3 rewrites every table: the preparation says so, and for about how
    // long the users wait, and changes nothing unless the administrator agrees.
    ASSERT_EQ(runPostgresCloudServerPreparation(p, db_->ownerConninfo(oldName)), 1);
    ASSERT_EQ(asked.size(), 1);
    EXPECT_TRUE(asked[0].contains(QLatin1String("rewrites every table")) && asked[0].contains(QLatin1String(" s ")))
        << asked[0].toStdString();
    EXPECT_TRUE(asked[0].endsWith(QLatin1String("[y/N] ")));
    EXPECT_EQ(pgConnect(oldName, db_->owner(), db_->ownerPassword())->exec("SELECT version FROM brimwald.schema_version").int64(0, 0), from);
    agree = true;
    asked.clear();
    told.clear();
    ASSERT_EQ(runPostgresCloudServerPreparation(p, db_->ownerConninfo(oldName)), 0) << told.join(' ').toStdString();
    EXPECT_EQ(asked.size(), 1);
    EXPECT_TRUE(told.last().contains(QStringLiteral("version %1").arg(clouddb::kPostgresSchemaVersion)));
    {
      auto oldOwner = pgConnect(oldName, db_->owner(), db_->ownerPassword());
      EXPECT_EQ(rowsOf(*oldOwner), before);
      for (const char* table : tables) {
        SCOPED_TRACE(table);
        auto r = oldOwner->exec(QStringLiteral("SELECT count(*) FILTER (WHERE owner = brimwald.account_of($1)), count(*) FROM brimwald.%1")
                                    .arg(QLatin1String(table)).toUtf8().constData(),
                                {account.role});
        ASSERT_TRUE(r.ok());
        EXPECT_GT(r.int64(0, 1), 0);
        EXPECT_EQ(r.int64(0, 0), r.int64(0, 1));
      }
    }

    auto upgraded = makePostgresCloudContainer(old);
    const auto user = userOf(*upgraded);
    ASSERT_FALSE(user.second) << user.second->fullDescription().toStdString();
    EXPECT_EQ(user.first, userOf(*a).first);
    ZoneFetchRequest request;
    request.zones = {zone_};
    QByteArray fetchedAsset;
    request.onRecord = [&](const CloudRecord& r) {
      if (const auto f = r.assetValue(QStringLiteral("blob"))) fetchedAsset = readFile(f->filePath);
    };
    const auto fetched = fetchZoneChanges(upgraded->privateDatabase(), request);
    ASSERT_FALSE(fetched.error);
    EXPECT_EQ(fetched.changedNames(), QStringList{QStringLiteral("Note-Asset")});
    EXPECT_EQ(fetched.deletedNames(), QStringList{QStringLiteral("Note-Plain")});
    EXPECT_EQ(fetched.record(QStringLiteral("Note-Asset"))->stringValue(QStringLiteral("searchable")), QStringLiteral("with an attachment"));
    EXPECT_EQ(fetchedAsset, assetBytes);
    // It goes on from there: an update on top of the old version, and the tables closed.
    CloudRecord changed = *fetched.record(QStringLiteral("Note-Asset"));
    changed.setValue(QStringLiteral("searchable"), QStringLiteral("changed after the upgrade"));
    changed.removeValue(QStringLiteral("blob"));  // its download is gone; the server keeps it
    EXPECT_FALSE(modifyRecords(upgraded->privateDatabase(), {changed}).error);
    auto sqlA = pgConnect(oldName, account.role, account.password);
    ASSERT_TRUE(sqlA->run("BEGIN"));
    EXPECT_EQ(sqlA->exec("LOCK TABLE brimwald.records IN ACCESS EXCLUSIVE MODE").sqlState(), QStringLiteral("42501"));
    sqlA->run("ROLLBACK");
    // Preparing again changes nothing.
    EXPECT_EQ(runPostgresCloudServerPreparation(p, db_->ownerConninfo(oldName)), 0);
  }
}

// Rows of a role that was dropped have no key in the new layout: the upgrade stops, changes
// nothing and names the role, so that the administrator decides what becomes of its rows.
TEST_F(PostgresBackendTest, AnUpgradeStopsAtRowsOfARoleThatNoLongerExists) {
  const QString oldName = db_->makeDatabase();
  ASSERT_FALSE(oldName.isEmpty());
  auto oldOwner = pgConnect(oldName, db_->owner(), db_->ownerPassword());
  ASSERT_TRUE(oldOwner);
  ASSERT_FALSE(clouddb::upgradeSchema(*oldOwner, 2));
  ASSERT_TRUE(oldOwner->run("INSERT INTO brimwald.zones(owner, name, incarnation, change_seq, deleted, modified)"
                            " VALUES('gone_role', 'NoteZone', 'x', 1, false, 0)"));
  const auto failed = preparePostgresCloudServer(db_->ownerConninfo(oldName), db_->ownerPassword());
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->description.contains(QLatin1String("'gone_role'"))) << failed->description.toStdString();
  EXPECT_EQ(oldOwner->exec("SELECT version FROM brimwald.schema_version").int64(0, 0), 2);
  EXPECT_EQ(oldOwner->exec("SELECT owner::text FROM brimwald.zones").text(0, 0), QStringLiteral("gone_role"));
}

// ---- one user and the others ------------------------------------------------------------------

// A write past the account's quota (records, or asset bytes) fails as a whole with the quota
// error and leaves nothing on the server; with more room, the same write goes through.
TEST_F(PostgresBackendTest, AWritePastTheAccountsQuotaFailsWithTheQuotaErrorAndLeavesNothing) {
  auto a = container(QStringLiteral("A"));
  ASSERT_FALSE(modifyZones(a->privateDatabase(), {zone_.zoneName}));
  ASSERT_FALSE(modifyRecords(a->privateDatabase(), {makeNote(QStringLiteral("Note-0"), zone_, QStringLiteral("first"))}).error);
  const QString role = db_->account(QStringLiteral("A")).role;
  auto admin = adminOfDatabase();
  auto seen = [&] {
    return std::tuple{adminCount(QStringLiteral("SELECT count(*) FROM brimwald.records WHERE owner = brimwald.account_of('%1')").arg(role)),
                      adminCount(QStringLiteral("SELECT count(*) FROM brimwald.asset_chunks WHERE owner = brimwald.account_of('%1')").arg(role)),
                      adminCount(QStringLiteral("SELECT seq FROM brimwald.accounts WHERE owner = brimwald.account_of('%1')").arg(role)),
                      adminCount(QStringLiteral("SELECT record_count + asset_bytes FROM brimwald.accounts WHERE owner = brimwald.account_of('%1')").arg(role))};
  };
  QTemporaryFile asset;
  writeTemp(asset, QByteArray(4000, 'a'));
  const struct {
    const char* what;
    const char* quota;  // %1 the role
    bool withAsset;
  } cases[] = {
      {"records", "UPDATE brimwald.settings SET max_records = (SELECT record_count FROM brimwald.accounts WHERE owner = brimwald.account_of('%1'))", false},
      {"asset bytes", "UPDATE brimwald.settings SET max_asset_bytes = (SELECT asset_bytes + 1000 FROM brimwald.accounts WHERE owner = brimwald.account_of('%1'))", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(admin->run(QString::fromLatin1(c.quota).arg(role).toUtf8().constData()));
    CloudRecord note = makeNote(QStringLiteral("Note-%1").arg(++n), zone_, QStringLiteral("past the quota"));
    if (c.withAsset) note.setValue(QStringLiteral("blob"), CloudAsset{asset.fileName()});
    const auto before = seen();
    const auto refused = modifyRecords(a->privateDatabase(), {note});
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, CloudErrorCode::quotaExceeded) << refused.error->fullDescription().toStdString();
    EXPECT_TRUE(refused.error->description.contains(QLatin1String("The account's space on the server is full")));
    EXPECT_EQ(seen(), before);
    ASSERT_TRUE(admin->run("UPDATE brimwald.settings SET max_records = 500000, max_asset_bytes = 1000000000"));
    EXPECT_FALSE(modifyRecords(a->privateDatabase(), {note}).error);
  }
}

// Accounts whose counters differ from what their rows hold (all uploads charged).
constexpr const char* kMiscountedAccounts =
    "SELECT count(*) FROM brimwald.accounts a WHERE (a.record_count, a.asset_bytes) IS DISTINCT FROM ("
    " (SELECT count(*) FROM brimwald.records r WHERE r.owner = a.owner)"
    " + (SELECT count(*) FROM brimwald.zones z WHERE z.owner = a.owner)"
    " + (SELECT count(*) FROM brimwald.subscriptions s WHERE s.owner = a.owner),"
    " (SELECT coalesce(sum(octet_length(c.data)), 0) FROM brimwald.asset_chunks c WHERE c.owner = a.owner)"
    " + (SELECT coalesce(sum(brimwald.record_bytes(r)), 0) FROM brimwald.records r WHERE r.owner = a.owner)"
    " + (SELECT coalesce(sum(brimwald.zone_bytes(z)), 0) FROM brimwald.zones z WHERE z.owner = a.owner)"
    " + (SELECT coalesce(sum(brimwald.subscription_bytes(s)), 0) FROM brimwald.subscriptions s WHERE s.owner = a.owner))";

// Everything a member stores counts against the quota, whichever function stores it: record
// fields, subscriptions and zones (rows and bytes). Past the quota the call is refused and
// leaves nothing; the other account goes on; with more room the same call goes through.
TEST_F(PostgresBackendTest, TheQuotaCountsRecordFieldsSubscriptionsAndZones) {
  auto a = container(QStringLiteral("A"));
  auto b = container(QStringLiteral("B"));
  ASSERT_FALSE(modifyZones(a->privateDatabase(), {zone_.zoneName}));
  ASSERT_FALSE(modifyZones(b->privateDatabase(), {zone_.zoneName}));
  const QString role = db_->account(QStringLiteral("A")).role;
  auto admin = adminOfDatabase();
  auto sqlA = connectAs(QStringLiteral("A"));
  const auto seen = [&] {
    return std::tuple{
        adminCount(QStringLiteral("SELECT record_count FROM brimwald.accounts WHERE owner = brimwald.account_of('%1')").arg(role)),
        adminCount(QStringLiteral("SELECT asset_bytes FROM brimwald.accounts WHERE owner = brimwald.account_of('%1')").arg(role)),
        adminCount(QStringLiteral("SELECT (SELECT count(*) FROM brimwald.records) + (SELECT count(*) FROM brimwald.zones)"
                                  " + (SELECT count(*) FROM brimwald.subscriptions)"))};
  };
  const QString big(256 * 1024, QLatin1Char('f'));
  const char* const roomForBytes =
      "UPDATE brimwald.settings SET max_records = 500000,"
      " max_asset_bytes = (SELECT asset_bytes + 4000 FROM brimwald.accounts WHERE owner = brimwald.account_of('%1'))";
  const char* const roomForRows =
      "UPDATE brimwald.settings SET max_asset_bytes = 1000000000,"
      " max_records = (SELECT record_count + 3 FROM brimwald.accounts WHERE owner = brimwald.account_of('%1'))";
  int n = 0;
  const struct {
    const char* what;
    const char* quota;  // %1 the role
    std::function<std::optional<CloudError>()> store;
  } cases[] = {
      {"the fields of a new record", roomForBytes,
       [&] { return modifyRecords(a->privateDatabase(), {makeNote(QStringLiteral("Note-Big-%1").arg(++n), zone_, big)}).error; }},
      {"the fields of a record grown", roomForBytes,
       [&] {
         const QString name = QStringLiteral("Note-Grown-%1").arg(++n);
         auto written = modifyRecords(a->privateDatabase(), {makeNote(name, zone_, QStringLiteral("small"))});
         if (written.error) return written.error;
         CloudRecord grown = written.saved.value(0);
         grown.setValue(QStringLiteral("searchable"), big);
         return modifyRecords(a->privateDatabase(), {grown}).error;
       }},
      {"a subscription", roomForBytes,
       [&] {
         sqlA->clearFailure();
         if (sqlA->run("SELECT brimwald.save_subscription('big', decode(repeat('ab', 256 * 1024), 'hex'))")) return std::optional<CloudError>();
         return sqlA->failure();
       }},
      {"a zone's name", roomForBytes,
       [&] {
         sqlA->clearFailure();
         if (sqlA->run("SELECT brimwald.save_zone(repeat('z', 8000), 'x', 1, 0)")) return std::optional<CloudError>();
         return sqlA->failure();
       }},
      {"zones", roomForRows,
       [&] {
         sqlA->clearFailure();
         if (sqlA->run("SELECT brimwald.save_zone('Zone-' || i, 'x', 1, 0) FROM generate_series(1, 10) i")) return std::optional<CloudError>();
         return sqlA->failure();
       }},
      {"subscriptions", roomForRows,
       [&] {
         sqlA->clearFailure();
         if (sqlA->run("SELECT brimwald.save_subscription('Sub-' || i, '\\x01'::bytea) FROM generate_series(1, 10) i"))
           return std::optional<CloudError>();
         return sqlA->failure();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(admin->run(QString::fromLatin1(c.quota).arg(role).toUtf8().constData()));
    const auto before = seen();
    const auto refused = c.store();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, CloudErrorCode::quotaExceeded) << refused->fullDescription().toStdString();
    EXPECT_EQ(refused->serverErrorDescription, QLatin1String(clouddb::kPostgresQuotaExceededState));
    if (std::string(c.what) != "the fields of a record grown") {
      EXPECT_EQ(seen(), before);
    }
    // The other account is not held up by A's quota.
    EXPECT_FALSE(modifyRecords(b->privateDatabase(), {makeNote(QStringLiteral("Note-B-%1").arg(++n), zone_, QStringLiteral("b"))}).error);
    ASSERT_TRUE(admin->run("UPDATE brimwald.settings SET max_records = 500000, max_asset_bytes = 1000000000"));
    const auto stored = c.store();
    EXPECT_FALSE(stored) << stored->fullDescription().toStdString();
  }
  EXPECT_EQ(adminCount(QString::fromLatin1(kMiscountedAccounts)), 0);

  // Deleting gives the room back.
  const qint64 bytesBefore = std::get<1>(seen());
  ASSERT_TRUE(sqlA->run("SELECT brimwald.delete_subscription('big')"));
  EXPECT_EQ(std::get<1>(seen()), bytesBefore - 3 - 256 * 1024);
  EXPECT_EQ(adminCount(QString::fromLatin1(kMiscountedAccounts)), 0);
}

// Uploads of one account running side by side cannot pass the quota together: each chunk is
// checked against every byte the account holds and uploads, so of four uploads that fit only
// one at a time, one goes through and three are refused, and the chunks stored never pass the
// quota. Another account uploads meanwhile.
TEST_F(PostgresBackendTest, UploadsSideBySideCannotPassTheQuotaTogether) {
  auto a = container(QStringLiteral("A"));
  ASSERT_FALSE(modifyZones(a->privateDatabase(), {zone_.zoneName}));
  auto b = container(QStringLiteral("B"));
  ASSERT_FALSE(modifyZones(b->privateDatabase(), {zone_.zoneName}));
  const QString role = db_->account(QStringLiteral("A")).role;
  const qint64 chunk = clouddb::kPostgresAssetChunkSize;
  auto admin = adminOfDatabase();
  ASSERT_TRUE(admin->run(QStringLiteral("UPDATE brimwald.settings SET max_asset_bytes ="
                                        " (SELECT asset_bytes + 5 * %2 FROM brimwald.accounts WHERE owner = brimwald.account_of('%1'))")
                             .arg(role).arg(chunk).toUtf8().constData()));
  const qint64 quota = adminCount(QStringLiteral("SELECT max_asset_bytes FROM brimwald.settings"));

  QTemporaryFile asset;
  writeTemp(asset, QByteArray(3 * chunk, 'u'));
  std::vector<std::shared_ptr<CloudContainer>> installations;
  for (int i = 0; i < 4; ++i) installations.push_back(container(QStringLiteral("A")));
  std::vector<std::future<ModifyOutcome>> uploads;
  for (int i = 0; i < 4; ++i) {
    CloudRecord note = makeNote(QStringLiteral("Note-Upload-%1").arg(i), zone_, QStringLiteral("upload"));
    note.setValue(QStringLiteral("blob"), CloudAsset{asset.fileName()});
    uploads.push_back(std::async(std::launch::async, [&, i, note] { return modifyRecords(installations[i]->privateDatabase(), {note}); }));
  }
  QTemporaryFile other;
  CloudRecord otherNote = makeNote(QStringLiteral("Note-Other"), zone_, QStringLiteral("another account's upload"));
  otherNote.setValue(QStringLiteral("blob"), CloudAsset{writeTemp(other, QByteArray(3 * chunk, 'o'))});
  EXPECT_FALSE(modifyRecords(b->privateDatabase(), {otherNote}).error);
  int succeeded = 0;
  for (auto& u : uploads) {
    const auto outcome = u.get();
    if (!outcome.error) {
      ++succeeded;
      continue;
    }
    EXPECT_EQ(outcome.error->code, CloudErrorCode::quotaExceeded) << outcome.error->fullDescription().toStdString();
  }
  EXPECT_EQ(succeeded, 1);
  EXPECT_LE(adminCount(QStringLiteral("SELECT sum(octet_length(data)) FROM brimwald.asset_chunks WHERE owner = brimwald.account_of('%1')").arg(role)),
            quota);
  EXPECT_LE(adminCount(QStringLiteral("SELECT asset_bytes FROM brimwald.accounts WHERE owner = brimwald.account_of('%1')").arg(role)), quota);
  EXPECT_EQ(adminCount(QString::fromLatin1(kMiscountedAccounts)), 0);
}

// Without a settings row the quota cannot be known: every write that adds anything is refused
// for every account (a deletion still goes through), until the row is back.
TEST_F(PostgresBackendTest, AMissingSettingsRowRefusesEveryWrite) {
  auto a = container(QStringLiteral("A"));
  ASSERT_FALSE(modifyZones(a->privateDatabase(), {zone_.zoneName}));
  ASSERT_FALSE(modifyRecords(a->privateDatabase(), {makeNote(QStringLiteral("Note-0"), zone_, QStringLiteral("first"))}).error);
  auto admin = adminOfDatabase();
  ASSERT_TRUE(admin->run("DELETE FROM brimwald.settings"));
  auto b = container(QStringLiteral("B"));
  QTemporaryFile asset;
  CloudRecord withAsset = makeNote(QStringLiteral("Note-Asset"), zone_, QStringLiteral("with an attachment"));
  withAsset.setValue(QStringLiteral("blob"), CloudAsset{writeTemp(asset, "attachment")});
  const struct {
    const char* what;
    std::function<std::optional<CloudError>()> write;
  } cases[] = {
      {"a record", [&] { return modifyRecords(a->privateDatabase(), {makeNote(QStringLiteral("Note-1"), zone_, QStringLiteral("x"))}).error; }},
      {"an asset", [&] { return modifyRecords(a->privateDatabase(), {withAsset}).error; }},
      {"a zone", [&] { return modifyZones(a->privateDatabase(), {QStringLiteral("OtherZone")}); }},
      {"a subscription", [&] { return saveSubscription(a->privateDatabase(), QStringLiteral("PrivateDatabase")); }},
      {"another account's first zone", [&] { return modifyZones(b->privateDatabase(), {zone_.zoneName}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto refused = c.write();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, CloudErrorCode::quotaExceeded) << refused->fullDescription().toStdString();
    EXPECT_TRUE(refused->description.contains(QLatin1String("quota settings")));
  }
  EXPECT_FALSE(modifyRecords(a->privateDatabase(), {}, {CloudRecordID(QStringLiteral("Note-0"), zone_)}).error);
  ASSERT_TRUE(admin->run("INSERT INTO brimwald.settings(max_records, max_asset_bytes) VALUES (500000, 1000000000)"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto stored = c.write();
    EXPECT_FALSE(stored) << stored->fullDescription().toStdString();
  }
  EXPECT_EQ(adminCount(QString::fromLatin1(kMiscountedAccounts)), 0);
}

// The chunks of a write's assets go up many to a call: small assets (a note's body, a
// thumbnail) share calls, and a large one is cut at the chunk size. Each asset still comes
// back whole and apart from the others, each record keeps its own change tag, and the bytes
// count against the quota: a call whose chunks fit one by one but not together is refused,
// and leaves nothing.
TEST_F(PostgresBackendTest, AssetsThatGoUpManyToACallKeepTheirBytesTagsAndQuota) {
  auto a = container(QStringLiteral("A"));
  ASSERT_FALSE(modifyZones(a->privateDatabase(), {zone_.zoneName}));
  const QString role = db_->account(QStringLiteral("A")).role;
  const QString ofA = QStringLiteral(" WHERE owner = brimwald.account_of('%1')").arg(role);
  const qint64 chunk = clouddb::kPostgresAssetChunkSize;

  // Sizes around the bounds of a call: many small ones, one that fills a call on its own, one
  // larger than two chunks, and an empty file.
  QList<int> sizes;
  for (int i = 0; i < 300; ++i) sizes.append(1000 + (i * 7919) % 9000);
  sizes += {int(chunk), int(2 * chunk + 4321), 0, int(chunk - 1), 1};
  std::vector<std::unique_ptr<QTemporaryFile>> files;
  QMap<QString, QByteArray> contents;
  QList<CloudRecord> notes;
  for (int i = 0; i < int(sizes.size()); ++i) {
    QByteArray bytes(sizes[i], Qt::Uninitialized);
    for (int k = 0; k < bytes.size(); ++k) bytes[k] = char((k * 31 + i * 131) & 0xff);
    const QString name = QStringLiteral("Note-Many-%1").arg(i);
    files.push_back(std::make_unique<QTemporaryFile>());
    CloudRecord note = makeNote(name, zone_, QStringLiteral("asset %1").arg(i));
    note.setValue(QStringLiteral("blob"), CloudAsset{writeTemp(*files.back(), bytes)});
    notes.append(note);
    contents.insert(name, bytes);
  }
  const qint64 seqBefore = adminCount(QStringLiteral("SELECT seq FROM brimwald.accounts") + ofA);
  const auto saved = modifyRecords(a->privateDatabase(), notes);
  ASSERT_FALSE(saved.error) << saved.error->fullDescription().toStdString();
  ASSERT_EQ(saved.saved.size(), notes.size());
  EXPECT_EQ(adminCount(QStringLiteral("SELECT seq FROM brimwald.accounts") + ofA), seqBefore + notes.size());
  QMap<QString, QString> savedTags;
  for (const CloudRecord& r : saved.saved) savedTags.insert(r.recordID().recordName, r.recordChangeTag().value_or(QString()));
  EXPECT_EQ(QSet<QString>(savedTags.begin(), savedTags.end()).size(), notes.size());
  EXPECT_EQ(adminCount(QStringLiteral("SELECT count(*) FROM brimwald.pending_assets") + ofA), 0);
  EXPECT_EQ(adminCount(QString::fromLatin1(kMiscountedAccounts)), 0);

  QMap<QString, QByteArray> fetched;
  QMap<QString, QString> fetchedTags;
  ZoneFetchRequest request;
  request.zones = {zone_};
  request.onRecord = [&](const CloudRecord& r) {
    fetchedTags.insert(r.recordID().recordName, r.recordChangeTag().value_or(QString()));
    if (const auto f = r.assetValue(QStringLiteral("blob"))) fetched.insert(r.recordID().recordName, readFile(f->filePath));
  };
  const auto fetch = fetchZoneChanges(a->privateDatabase(), request);
  ASSERT_FALSE(fetch.error) << fetch.error->fullDescription().toStdString();
  EXPECT_EQ(fetchedTags, savedTags);
  ASSERT_EQ(fetched.size(), contents.size());
  for (auto it = contents.begin(); it != contents.end(); ++it) {
    SCOPED_TRACE(it.key().toStdString());
    EXPECT_EQ(fetched.value(it.key()).size(), it.value().size());
    EXPECT_TRUE(fetched.value(it.key()) == it.value());
  }

  // Room for any one of the small assets below, not for all of them: they share a call, and
  // the call is refused as a whole.
  auto admin = adminOfDatabase();
  ASSERT_TRUE(admin->run(QStringLiteral("UPDATE brimwald.settings SET max_asset_bytes = (SELECT asset_bytes + 20000 FROM"
                                        " brimwald.accounts%1)").arg(ofA).toUtf8().constData()));
  QList<CloudRecord> past;
  for (int i = 0; i < 20; ++i) {
    CloudRecord note = makeNote(QStringLiteral("Note-Past-%1").arg(i), zone_, QStringLiteral("past the quota"));
    note.setValue(QStringLiteral("blob"), CloudAsset{files[size_t(i)]->fileName()});
    past.append(note);
  }
  const qint64 chunksBefore = adminCount(QStringLiteral("SELECT count(*) FROM brimwald.asset_chunks") + ofA);
  const auto refused = modifyRecords(a->privateDatabase(), past);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, CloudErrorCode::quotaExceeded) << refused.error->fullDescription().toStdString();
  EXPECT_EQ(adminCount(QStringLiteral("SELECT count(*) FROM brimwald.asset_chunks") + ofA), chunksBefore);
  EXPECT_EQ(adminCount(QStringLiteral("SELECT seq FROM brimwald.accounts") + ofA), seqBefore + notes.size());
  EXPECT_EQ(adminCount(QString::fromLatin1(kMiscountedAccounts)), 0);
}

// The owner ends the sessions that members left idle in a transaction for longer than the
// limit, whatever the members set for themselves, once a superuser gave it the rights; a
// session that is idle outside a transaction, or not long enough, goes on.
TEST_F(PostgresBackendTest, TheOwnerEndsMembersSessionsIdleInATransaction) {
  ASSERT_FALSE(userOf(*container(QStringLiteral("A"))).second);
  ASSERT_FALSE(userOf(*container(QStringLiteral("B"))).second);
  auto stalled = connectAs(QStringLiteral("A"));
  ASSERT_TRUE(stalled->run("SET idle_in_transaction_session_timeout = 0"));
  ASSERT_TRUE(stalled->run("BEGIN ISOLATION LEVEL REPEATABLE READ"));
  ASSERT_TRUE(stalled->run("SELECT count(*) FROM brimwald.live_zones()"));
  auto idle = connectAs(QStringLiteral("B"));
  ASSERT_TRUE(idle->run("SELECT 1"));

  // Without the rights it says what a superuser must grant, and ends nothing.
  const auto refused = endIdlePostgresCloudSessions(db_->ownerConninfo(), db_->ownerPassword(), std::chrono::seconds(0));
  ASSERT_TRUE(std::holds_alternative<CloudError>(refused));
  EXPECT_TRUE(std::get<CloudError>(refused).description.contains(
      QStringLiteral("GRANT pg_read_all_stats, pg_signal_backend TO %1").arg(db_->owner())))
      << std::get<CloudError>(refused).description.toStdString();
  // The preparation tells the administrator so too.
  QStringList notes;
  ASSERT_FALSE(preparePostgresCloudServer(db_->ownerConninfo(), db_->ownerPassword(), &notes));
  EXPECT_TRUE(notes.join('\n').contains(QLatin1String("--cloud-server-end-idle-sessions"))) << notes.join('\n').toStdString();
  ASSERT_TRUE(stalled->run("SELECT 1"));

  ASSERT_TRUE(db_->admin().run(QStringLiteral("GRANT pg_read_all_stats, pg_signal_backend TO %1").arg(db_->owner()).toUtf8().constData()));
  const auto notYet = endIdlePostgresCloudSessions(db_->ownerConninfo(), db_->ownerPassword(), std::chrono::hours(1));
  ASSERT_TRUE(std::holds_alternative<QStringList>(notYet)) << std::get<CloudError>(notYet).description.toStdString();
  EXPECT_TRUE(std::get<QStringList>(notYet).isEmpty());
  ASSERT_TRUE(stalled->run("SELECT 1"));

  QStringList told;
  CloudLoginPrompter p;
  p.ask = [](const QString& prompt, bool) -> std::optional<QString> {
    ADD_FAILURE() << "asked " << prompt.toStdString();
    return std::nullopt;
  };
  p.tell = [&told](const QString& line) { told.append(line); };
  clouddb::PgResult pid = stalled->exec("SELECT pg_backend_pid()");
  ASSERT_TRUE(pid.ok());
  const QString stalledPid = pid.text(0, 0);
  ASSERT_TRUE(stalled->run("SELECT 1"));  // idle in the transaction again
  // The password comes from libpq's own sources, as it would from cron.
  qputenv("PGPASSWORD", db_->ownerPassword().toUtf8());
  const int status = runPostgresCloudIdleSessionEnd(p, db_->ownerConninfo(), 0);
  qunsetenv("PGPASSWORD");
  EXPECT_EQ(status, 0) << told.join('\n').toStdString();
  ASSERT_EQ(told.size(), 1) << told.join('\n').toStdString();
  EXPECT_TRUE(told[0].contains(QStringLiteral("process %1, role %2").arg(stalledPid, db_->account(QStringLiteral("A")).role)))
      << told[0].toStdString();
  EXPECT_TRUE(eventually([&] { return !stalled->run("SELECT 1"); }));
  EXPECT_TRUE(idle->run("SELECT 1"));
  db_->admin().run(QStringLiteral("REVOKE pg_read_all_stats, pg_signal_backend FROM %1").arg(db_->owner()).toUtf8().constData());
}

// An upload whose write never committed leaves chunks no record names; a day later a write's
// housekeeping removes them (and gives their bytes back to the quota), never an asset a
// record names or one uploaded since.
TEST_F(PostgresBackendTest, ChunksNoRecordTookUpForADayAreRemovedByTheWritesOwnHousekeeping) {
  auto a = container(QStringLiteral("A"));
  ASSERT_FALSE(modifyZones(a->privateDatabase(), {zone_.zoneName}));
  QTemporaryFile asset;
  const QByteArray kept = "kept attachment " + clouddb::randomHex(8).toLatin1();
  CloudRecord withAsset = makeNote(QStringLiteral("Note-Asset"), zone_, QStringLiteral("with an attachment"));
  withAsset.setValue(QStringLiteral("blob"), CloudAsset{writeTemp(asset, kept)});
  ASSERT_FALSE(modifyRecords(a->privateDatabase(), {withAsset}).error);
  const QString role = db_->account(QStringLiteral("A")).role;
  auto sqlA = connectAs(QStringLiteral("A"));
  ASSERT_TRUE(sqlA->run("SELECT brimwald.put_asset_chunk('orphan-old', 0, '\\x010203'::bytea)"));
  ASSERT_TRUE(sqlA->run("SELECT brimwald.put_asset_chunk('orphan-old', 1, '\\x0405'::bytea)"));
  ASSERT_TRUE(sqlA->run("SELECT brimwald.put_asset_chunk('orphan-new', 0, '\\x06'::bytea)"));
  auto admin = adminOfDatabase();
  // A day passes for the first upload; the account's housekeeping is due.
  ASSERT_TRUE(admin->run("UPDATE brimwald.pending_assets SET since = now() - interval '25 hours' WHERE asset = 'orphan-old'"));
  ASSERT_TRUE(admin->run("UPDATE brimwald.accounts SET housekept = now() - interval '2 hours'"));
  auto chunksOf = [&](const char* asset) {
    return adminCount(QStringLiteral("SELECT count(*) FROM brimwald.asset_chunks WHERE owner = brimwald.account_of('%1') AND asset = '%2'")
                          .arg(role, QLatin1String(asset)));
  };
  const qint64 bytesBefore = adminCount(QStringLiteral("SELECT asset_bytes FROM brimwald.accounts WHERE owner = brimwald.account_of('%1')").arg(role));
  ASSERT_EQ(chunksOf("orphan-old"), 2);

  ASSERT_FALSE(modifyRecords(a->privateDatabase(), {makeNote(QStringLiteral("Note-Later"), zone_, QStringLiteral("later"))}).error);
  EXPECT_EQ(chunksOf("orphan-old"), 0);
  EXPECT_EQ(chunksOf("orphan-new"), 1);
  // The quota gives back the chunks' bytes and counts the new record's.
  const qint64 noteBytes = adminCount(QStringLiteral("SELECT brimwald.record_bytes(r) FROM brimwald.records r"
                                                     " WHERE owner = brimwald.account_of('%1') AND name = 'Note-Later'").arg(role));
  ASSERT_GT(noteBytes, 0);
  EXPECT_EQ(adminCount(QStringLiteral("SELECT asset_bytes FROM brimwald.accounts WHERE owner = brimwald.account_of('%1')").arg(role)),
            bytesBefore - 5 + noteBytes);
  QByteArray fetched;
  ZoneFetchRequest request;
  request.zones = {zone_};
  request.onRecord = [&](const CloudRecord& r) {
    if (const auto f = r.assetValue(QStringLiteral("blob"))) fetched = readFile(f->filePath);
  };
  ASSERT_FALSE(fetchZoneChanges(a->privateDatabase(), request).error);
  EXPECT_EQ(fetched, kept);
}

// An upload in progress holds nothing of its account's row: another installation of the
// account locks the row at once and writes meanwhile. Another upload of the account waits for
// its turn (each chunk is checked against every byte the account holds, the uploads in
// progress included), and each upload's bytes count against the quota once it committed.
TEST_F(PostgresBackendTest, AnUploadInProgressDoesNotHoldItsAccountsRowAndTheAccountsUploadsTakeTurns) {
  auto a = container(QStringLiteral("A"));
  ASSERT_FALSE(modifyZones(a->privateDatabase(), {zone_.zoneName}));
  ASSERT_FALSE(modifyRecords(a->privateDatabase(), {makeNote(QStringLiteral("Note-0"), zone_, QStringLiteral("first"))}).error);
  const QString role = db_->account(QStringLiteral("A")).role;
  const auto assetBytes = [&] {
    return adminCount(QStringLiteral("SELECT asset_bytes FROM brimwald.accounts WHERE owner = brimwald.account_of('%1')").arg(role));
  };
  const auto recordBytes = [&](const char* name) {
    return adminCount(QStringLiteral("SELECT brimwald.record_bytes(r) FROM brimwald.records r"
                                     " WHERE owner = brimwald.account_of('%1') AND name = '%2'").arg(role, QLatin1String(name)));
  };
  const qint64 before = assetBytes();

  auto upload = connectAs(QStringLiteral("A"));
  ASSERT_TRUE(upload->run("BEGIN"));
  ASSERT_TRUE(upload->run("SELECT brimwald.put_asset_chunk('side-by-side', 0, '\\x010203'::bytea)"));
  ASSERT_TRUE(upload->run("SELECT brimwald.put_asset_chunk('side-by-side', 1, '\\x0405'::bytea)"));

  auto admin = adminOfDatabase();
  ASSERT_TRUE(admin->run("BEGIN"));
  const auto locked = admin->exec(
      QStringLiteral("SELECT 1 FROM brimwald.accounts WHERE owner = brimwald.account_of('%1') FOR UPDATE NOWAIT").arg(role).toUtf8().constData());
  EXPECT_TRUE(locked.ok()) << locked.message().toStdString();
  EXPECT_EQ(locked.rows(), 1);
  admin->run("ROLLBACK");

  EXPECT_FALSE(modifyRecords(a->privateDatabase(), {makeNote(QStringLiteral("Note-1"), zone_, QStringLiteral("written meanwhile"))}).error);
  EXPECT_EQ(assetBytes(), before + recordBytes("Note-1"));

  QTemporaryFile asset;
  const QByteArray data(clouddb::kPostgresAssetChunkSize * 2 + 7, 'x');
  CloudRecord note = makeNote(QStringLiteral("Note-2"), zone_, QStringLiteral("uploaded after its turn came"));
  note.setValue(QStringLiteral("blob"), CloudAsset{writeTemp(asset, data)});
  PostgresCloudOptions impatient = options(QStringLiteral("A"));
  impatient.lockTimeout = std::chrono::milliseconds(200);
  const auto waiting = modifyRecords(makePostgresCloudContainer(impatient)->privateDatabase(), {note});
  ASSERT_TRUE(waiting.error);
  EXPECT_EQ(waiting.error->code, CloudErrorCode::zoneBusy) << waiting.error->fullDescription().toStdString();

  ASSERT_TRUE(upload->run("COMMIT"));
  EXPECT_EQ(assetBytes(), before + recordBytes("Note-1") + 5);
  const auto written = modifyRecords(a->privateDatabase(), {note});
  EXPECT_FALSE(written.error) << written.error->fullDescription().toStdString();
  EXPECT_EQ(assetBytes(), before + recordBytes("Note-1") + 5 + data.size() + recordBytes("Note-2"));
}

// An account belongs to its role, the OID and the name together: a role made again under the
// name of a dropped one gets nothing of the old account, and no account of its own beside it
// either, until the administrator decides. The preparation lists the old account; declined,
// nothing changes; removed, the new role starts with a new, empty account.
TEST_F(PostgresBackendTest, ARoleMadeAgainUnderADroppedRolesNameGetsNothingOfItsAccount) {
  const auto account = db_->account(QStringLiteral("A"));
  std::optional<CloudRecordID> oldUser;
  {
    auto a = container(QStringLiteral("A"));
    ASSERT_FALSE(modifyZones(a->privateDatabase(), {zone_.zoneName}));
    ASSERT_FALSE(modifyRecords(a->privateDatabase(), {makeNote(QStringLiteral("Note-A"), zone_, QStringLiteral("dora's note"))}).error);
    oldUser = userOf(*a).first;
    ASSERT_TRUE(oldUser);
  }
  ASSERT_FALSE(userOf(*container(QStringLiteral("B"))).second);
  const qint64 oldKey = adminCount(QStringLiteral("SELECT brimwald.account_of('%1')").arg(account.role));
  const qint64 oldRows = adminCount(QStringLiteral("SELECT count(*) FROM brimwald.records"));
  ASSERT_GT(oldRows, 0);
  ASSERT_TRUE(db_->admin().run(QStringLiteral("DROP ROLE %1").arg(account.role).toUtf8().constData()));
  ASSERT_TRUE(createTestRole(db_->admin(), account.role, QStringLiteral("new role password 1"), QStringLiteral("IN ROLE brimwald_users")));

  PostgresCloudOptions o = options(QStringLiteral("A"));
  o.serverPassword = QStringLiteral("new role password 1");
  o.accountPassphrase = QStringLiteral("a passphrase of the new role");
  const auto refused = userOf(*makePostgresCloudContainer(o));
  ASSERT_TRUE(refused.second);
  EXPECT_EQ(refused.second->code, CloudErrorCode::notAuthenticated);
  EXPECT_TRUE(refused.second->description.contains(QLatin1String("--cloud-prepare-server"))) << refused.second->description.toStdString();
  {
    auto sqlNew = pgConnect(db_->name(), account.role, QStringLiteral("new role password 1"));
    ASSERT_TRUE(sqlNew);
    for (const char* sql : {"SELECT count(*) FROM brimwald.account()", "SELECT count(*) FROM brimwald.live_zones()",
                            "SELECT count(*) FROM brimwald.zone_changes('NoteZone', 0, 1000000, 100, 1000000)"})
      EXPECT_EQ(sqlNew->exec(sql).int64(0, 0), 0) << sql;
    EXPECT_FALSE(sqlNew->run("SELECT brimwald.put_asset_chunk('x', 0, '\\x01'::bytea)"));
  }
  {
    // The sign-in says so before it asks for a passphrase, and stores nothing.
    const QString file = cloudAccountFilePath();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("[Account]\nstatus=available\nbackend=postgresql\nconninfo=%1\n").arg(account.conninfo).toUtf8());
    f.close();
    auto keyring = std::make_shared<InMemorySecretBackend>();
    QStringList prompts;
    QStringList lines;
    CloudLoginPrompter login;
    login.ask = [&prompts](const QString& prompt, bool) -> std::optional<QString> {
      prompts.append(prompt);
      return prompts.size() == 1 ? QStringLiteral("new role password 1") : QStringLiteral("a passphrase of the new role");
    };
    login.tell = [&lines](const QString& line) { lines.append(line); };
    EXPECT_EQ(runPostgresCloudLogin(login, keyring), 1);
    EXPECT_EQ(prompts.size(), 1);
    EXPECT_TRUE(lines.last().contains(QLatin1String("--cloud-prepare-server"))) << lines.join('\n').toStdString();
    EXPECT_FALSE(lines.join('\n').contains(QLatin1String("created")));
    EXPECT_EQ(keyring->itemCount(), 0);
  }

  QStringList told;
  QStringList asked;
  CloudLoginPrompter p;
  p.ask = [&](const QString& prompt, bool secret) -> std::optional<QString> {
    if (secret) return db_->ownerPassword();
    asked.append(prompt);
    return QStringLiteral("n");
  };
  p.tell = [&told](const QString& line) { told.append(line); };
  ASSERT_EQ(runPostgresCloudServerPreparation(p, db_->ownerConninfo()), 0) << told.join('\n').toStdString();
  ASSERT_EQ(asked.size(), 1);
  EXPECT_TRUE(asked[0].contains(QStringLiteral("account %1 of %2").arg(oldKey).arg(account.role))) << asked[0].toStdString();
  EXPECT_TRUE(told.join('\n').contains(QLatin1String("Nothing was linked")));
  EXPECT_TRUE(userOf(*makePostgresCloudContainer(o)).second);
  EXPECT_EQ(adminCount(QStringLiteral("SELECT count(*) FROM brimwald.records")), oldRows);

  // A member cannot remove it; the owner can, and only an account no role reaches.
  auto sqlB = connectAs(QStringLiteral("B"));
  EXPECT_EQ(sqlB->exec(QStringLiteral("SELECT brimwald.remove_account(%1)").arg(oldKey).toUtf8().constData()).sqlState(),
            QStringLiteral("42501"));
  auto owner = pgConnect(db_->name(), db_->owner(), db_->ownerPassword());
  const qint64 keyB = adminCount(QStringLiteral("SELECT brimwald.account_of('%1')").arg(db_->account(QStringLiteral("B")).role));
  EXPECT_FALSE(owner->exec(QStringLiteral("SELECT brimwald.remove_account(%1)").arg(keyB).toUtf8().constData()).boolean(0, 0));
  EXPECT_TRUE(owner->exec(QStringLiteral("SELECT brimwald.remove_account(%1)").arg(oldKey).toUtf8().constData()).boolean(0, 0));

  auto again = makePostgresCloudContainer(o);
  const auto user = userOf(*again);
  ASSERT_FALSE(user.second) << user.second->fullDescription().toStdString();
  EXPECT_NE(user.first, oldUser);
  EXPECT_EQ(fetchZoneChanges(again->privateDatabase(), zone_).completion(zone_)->error->code, CloudErrorCode::zoneNotFound);
  EXPECT_EQ(adminCount(QStringLiteral("SELECT count(*) FROM brimwald.records")), 0);
  EXPECT_EQ(adminCount(QStringLiteral("SELECT count(*) FROM brimwald.accounts")), 2);
  EXPECT_NE(adminCount(QStringLiteral("SELECT brimwald.account_of('%1')").arg(account.role)), oldKey);
}

// The silent push goes out after the commit: a notification that cannot go out (here the
// server refuses pg_notify to everyone) fails no write.
TEST_F(PostgresBackendTest, ANotificationThatCannotGoOutFailsNoWrite) {
  auto a = container(QStringLiteral("A"));
  ASSERT_FALSE(userOf(*a).second);
  auto admin = adminOfDatabase();
  ASSERT_TRUE(admin->run("REVOKE EXECUTE ON FUNCTION pg_notify(text, text) FROM PUBLIC"));
  EXPECT_FALSE(connectAs(QStringLiteral("A"))->exec("SELECT pg_notify('x', '')").ok());
  EXPECT_FALSE(modifyZones(a->privateDatabase(), {zone_.zoneName}));
  EXPECT_FALSE(modifyRecords(a->privateDatabase(), {makeNote(QStringLiteral("Note-1"), zone_, QStringLiteral("kept"))}).error);
  EXPECT_EQ(fetchZoneChanges(a->privateDatabase(), zone_).record(QStringLiteral("Note-1"))->stringValue(QStringLiteral("searchable")),
            QStringLiteral("kept"));
  ASSERT_TRUE(admin->run("GRANT EXECUTE ON FUNCTION pg_notify(text, text) TO PUBLIC"));
}

// An account row that asks for an absurd number of key iterations is refused at once instead
// of keeping the sign-in busy for minutes.
TEST_F(PostgresBackendTest, AnAccountAskingForTooManyKeyIterationsIsRefusedAtOnce) {
  ASSERT_FALSE(userOf(*container(QStringLiteral("A"))).second);
  ASSERT_TRUE(adminOfDatabase()->run("UPDATE brimwald.accounts SET key_iterations = $1",
                                     {qint64(kPostgresAccountKeyIterationsMax) + 1}));
  const auto refused = userOf(*container(QStringLiteral("A")));
  ASSERT_TRUE(refused.second);
  EXPECT_EQ(refused.second->code, CloudErrorCode::notAuthenticated);
  EXPECT_TRUE(refused.second->description.contains(QString::number(kPostgresAccountKeyIterationsMax)))
      << refused.second->description.toStdString();
}

// The preparation never waits for ever behind another session: behind an advisory lock held
// by any role, or behind a member's open transaction during an upgrade, it gives up within
// its lock timeout, names the session in the way, holds nothing and exits non-zero; the
// users' work goes on meanwhile.
TEST_F(PostgresBackendTest, ThePreparationBehindAnotherSessionGivesUpNamesItAndHoldsNothing) {
  const auto b = db_->account(QStringLiteral("B"));
  auto a = container(QStringLiteral("A"));
  ASSERT_FALSE(modifyZones(a->privateDatabase(), {zone_.zoneName}));
  // So that the preparation sees what the other roles' sessions do.
  ASSERT_TRUE(db_->admin().run(QStringLiteral("GRANT pg_read_all_stats TO %1").arg(db_->owner()).toUtf8().constData()));
  const QString upgrading = db_->makeDatabase();
  ASSERT_FALSE(upgrading.isEmpty());
  {
    auto owner = pgConnect(upgrading, db_->owner(), db_->ownerPassword());
    ASSERT_FALSE(clouddb::upgradeSchema(*owner, 2));
  }
  const struct {
    const char* what;
    QString database;
    const char* hold;  // run by B, left open
    const char* state;
  } cases[] = {
      {"advisory lock", db_->name(), "SELECT pg_advisory_lock(4242017)", "idle"},
      {"open transaction", upgrading, "BEGIN; SELECT * FROM brimwald.counter()", "idle in transaction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto holder = pgConnect(c.database, b.role, b.password);
    ASSERT_TRUE(holder);
    for (const QString& statement : QString::fromLatin1(c.hold).split(QStringLiteral("; ")))
      ASSERT_TRUE(holder->run(statement.toUtf8().constData()));

    QStringList told;
    std::mutex toldMutex;
    CloudLoginPrompter p;
    p.ask = [&](const QString&, bool) -> std::optional<QString> { return db_->ownerPassword(); };
    p.tell = [&](const QString& line) {
      std::lock_guard lock(toldMutex);
      told.append(line);
    };
    auto preparation = std::async(std::launch::async, [&] { return runPostgresCloudServerPreparation(p, db_->ownerConninfo(c.database)); });
    // While the preparation waits for its lock, the users' work goes on.
    auto watcher = adminOfDatabase();
    ASSERT_TRUE(eventually([&] {
      auto r = watcher->exec("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND usename = $1", {db_->owner()});
      return r.ok() && r.int64(0, 0) > 0;
    }));
    EXPECT_FALSE(modifyRecords(a->privateDatabase(), {makeNote(QStringLiteral("Note-%1").arg(QLatin1String(c.what)), zone_,
                                                              QStringLiteral("meanwhile"))}).error);
    ASSERT_EQ(preparation.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(preparation.get(), 1);
    const QString said = told.join(QLatin1Char('\n'));
    EXPECT_TRUE(said.contains(QStringLiteral("role %1, %2 for").arg(b.role, QLatin1String(c.state)))) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("gave up"))) << said.toStdString();
    // It holds nothing: the schema is as it was, and B's session can go on.
    auto check = pgConnect(c.database, db_->owner(), db_->ownerPassword());
    EXPECT_EQ(check->exec("SELECT count(*) FROM pg_stat_activity WHERE usename = $1 AND pid <> pg_backend_pid()", {db_->owner()})
                  .int64(0, 0),
              0);
    EXPECT_TRUE(holder->run("SELECT * FROM brimwald.counter()"));
    holder.reset();
    EXPECT_EQ(runPostgresCloudServerPreparation(p, db_->ownerConninfo(c.database)), 0) << told.join('\n').toStdString();
    EXPECT_EQ(check->exec("SELECT version FROM brimwald.schema_version").int64(0, 0), clouddb::kPostgresSchemaVersion);
  }
}

// ---- silent pushes -------------------------------------------------------------------------------

// The notifications of one connection that arrive before the deadline, until `enough` came.
QStringList notificationPayloads(clouddb::PgConnection& c, int enough) {
  QStringList payloads;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (payloads.size() < enough && std::chrono::steady_clock::now() < end) {
    pollfd fd{c.socket(), POLLIN, 0};
    ::poll(&fd, 1, 100);
    if (PQconsumeInput(c.handle()) == 0) break;
    while (PGnotify* note = PQnotifies(c.handle())) {
      payloads.append(QString::fromUtf8(note->extra));
      PQfreemem(note);
    }
  }
  return payloads;
}

// Another role that learned an account's channel hears when the account commits, and nothing
// more; what it sends itself, and an installation's own commits, make no installation sync.
TEST_F(PostgresBackendTest, ASilentPushSaysOnlyThatSomethingChanged) {
  auto a = container(QStringLiteral("A"));
  ASSERT_FALSE(modifyZones(a->privateDatabase(), {zone_.zoneName}));
  ASSERT_FALSE(saveSubscription(a->privateDatabase(), QStringLiteral("PrivateDatabase")));
  auto b = container(QStringLiteral("A"));
  std::atomic<int> pushes{0};
  b->addRemoteNotificationObserver([&](const CloudNotification&) { ++pushes; });
  auto sqlA = connectAs(QStringLiteral("A"));
  const auto opened = clouddb::openAccount(*sqlA, db_->account(QStringLiteral("A")).passphrase);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const clouddb::PostgresAccount>>(opened));
  const QString channel = std::get<std::shared_ptr<const clouddb::PostgresAccount>>(opened)->channel;

  auto attacker = connectAs(QStringLiteral("B"));
  ASSERT_TRUE(attacker);
  ASSERT_TRUE(attacker->run(QStringLiteral("LISTEN \"%1\"").arg(channel).toUtf8().constData()));
  ASSERT_FALSE(modifyRecords(a->privateDatabase(), {makeNote(QStringLiteral("Note-1"), zone_, QStringLiteral("x"))}).error);
  EXPECT_EQ(notificationPayloads(*attacker, 1), QStringList{QString()});
  ASSERT_TRUE(eventually([&] { return pushes >= 1; }));

  // B's own commit, then another of A's: B hears only A's.
  ASSERT_FALSE(modifyRecords(b->privateDatabase(), {makeNote(QStringLiteral("Note-2"), zone_, QStringLiteral("x"))}).error);
  ASSERT_FALSE(modifyRecords(a->privateDatabase(), {makeNote(QStringLiteral("Note-3"), zone_, QStringLiteral("x"))}).error);
  ASSERT_TRUE(eventually([&] { return pushes >= 2; }));
  EXPECT_EQ(pushes, 2);
  // A notification of the attacker's, then another commit of A's.
  ASSERT_TRUE(attacker->run("SELECT pg_notify($1, 'sync now')", {channel}));
  ASSERT_FALSE(modifyRecords(a->privateDatabase(), {makeNote(QStringLiteral("Note-4"), zone_, QStringLiteral("x"))}).error);
  ASSERT_TRUE(eventually([&] { return pushes >= 3; }));
  EXPECT_EQ(pushes, 3);
  for (const QString& payload : notificationPayloads(*attacker, 4)) EXPECT_TRUE(payload.isEmpty() || payload == QLatin1String("sync now"));
}

// ---- the account file --------------------------------------------------------------------------

TEST_F(PostgresBackendTest, TheAccountFileChoosesTheBackend) {
  const auto account = db_->account(QStringLiteral("A"));
  const QString file = cloudAccountFilePath();
  ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
  auto writeAccount = [&](const QString& body) {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(body.toUtf8());
  };
  const auto direct = userOf(*container(QStringLiteral("A")));
  ASSERT_FALSE(direct.second);

  writeAccount(QStringLiteral("[Account]\nstatus=available\nbackend=postgresql\nconninfo=%1\n").arg(account.conninfo));
  EXPECT_EQ(currentCloudBackendSettings().kind, CloudBackendSettings::Kind::postgresql);
  auto fromFile = makeCloudContainerFromAccount(secrets_);
  EXPECT_EQ(userOf(*fromFile).first, direct.first);

  writeAccount(QStringLiteral("[Account]\nstatus=available\nbackend=postgresql\nconninfo=%1 password=s3cret\n").arg(account.conninfo));
  auto withPassword = makeCloudContainerFromAccount(secrets_);
  const auto refused = userOf(*withPassword);
  ASSERT_TRUE(refused.second);
  EXPECT_EQ(refused.second->code, CloudErrorCode::notAuthenticated);
  EXPECT_FALSE(refused.second->fullDescription().contains(QLatin1String("s3cret")));

  // A misspelt backend or a missing conninfo is an error, never a quiet local account.
  for (const char* body : {"[Account]\nstatus=available\nbackend=postgres\nconninfo=dbname=x\n",
                           "[Account]\nstatus=available\nbackend=postgresql\n"}) {
    SCOPED_TRACE(body);
    writeAccount(QString::fromLatin1(body));
    auto misconfigured = makeCloudContainerFromAccount(secrets_);
    const auto failed = userOf(*misconfigured);
    ASSERT_TRUE(failed.second);
    EXPECT_EQ(failed.second->code, CloudErrorCode::notAuthenticated);
    EXPECT_TRUE(modifyZones(misconfigured->privateDatabase(), {zone_.zoneName}));
  }
  EXPECT_FALSE(QFileInfo::exists(defaultCloudBackendFolder()));

  writeAccount(QStringLiteral("[Account]\nstatus=available\nfolder=%1\n").arg(env_.root() + QStringLiteral("/embedded")));
  auto embedded = makeCloudContainerFromAccount(secrets_);
  const auto local = userOf(*embedded);
  ASSERT_FALSE(local.second) << local.second->fullDescription().toStdString();
  EXPECT_NE(local.first, direct.first);
  EXPECT_TRUE(QFileInfo::exists(env_.root() + QStringLiteral("/embedded")));
}

// ---- other processes -----------------------------------------------------------------------------

// Starts the helper with the account's secrets on its standard input.
void startHelper(QProcess& p, const PostgresTestAccount& account, const QStringList& arguments) {
  p.start(QStringLiteral(CLOUDDB_PG_HELPER_PATH), arguments);
  ASSERT_TRUE(p.waitForStarted());
  p.write((account.password + QLatin1Char('\n') + account.passphrase + QLatin1Char('\n')).toUtf8());
  p.closeWriteChannel();
}

bool waitForLine(QProcess& p, const QByteArray& line) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    while (p.canReadLine())
      if (p.readLine().trimmed() == line) return true;
    if (p.state() == QProcess::NotRunning) return false;
    p.waitForReadyRead(100);
  }
  return false;
}

TEST_F(PostgresBackendTest, AnInstallationInAnotherProcessHearsASilentPush) {
  auto a = container(QStringLiteral("A"));
  ASSERT_FALSE(modifyZones(a->privateDatabase(), {zone_.zoneName}));
  ASSERT_FALSE(saveSubscription(a->privateDatabase(), QStringLiteral("PrivateDatabase")));
  const auto account = db_->account(QStringLiteral("A"));
  QProcess listener;
  startHelper(listener, account,
              {QStringLiteral("wait-push"), account.conninfo, QStringLiteral("Note-FromTest"), env_.root() + QStringLiteral("/helper")});
  ASSERT_TRUE(waitForLine(listener, "ready")) << listener.readAllStandardError().toStdString();
  // Until the listener hears one: a change made before its listening connection was up is
  // not heard (a loaded machine), the next one is.
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  for (int i = 0; listener.state() != QProcess::NotRunning && std::chrono::steady_clock::now() < end; ++i) {
    const QString name = i == 0 ? QStringLiteral("Note-FromTest") : QStringLiteral("Note-Nudge-%1").arg(i);
    ASSERT_FALSE(modifyRecords(a->privateDatabase(), {makeNote(name, zone_, QStringLiteral("x"))}).error);
    listener.waitForFinished(2000);
  }
  if (listener.state() != QProcess::NotRunning) listener.kill(), listener.waitForFinished();
  EXPECT_EQ(listener.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(listener.exitCode(), 0) << listener.readAllStandardOutput().toStdString();
}

TEST_F(PostgresBackendTest, AClientKilledMidUploadLeavesTheServerConsistent) {
  auto a = container(QStringLiteral("A"));
  ASSERT_FALSE(modifyZones(a->privateDatabase(), {zone_.zoneName}));
  const auto account = db_->account(QStringLiteral("A"));
  auto state = [&] {
    return std::tuple{adminCount(QStringLiteral("SELECT count(*) FROM brimwald.asset_chunks WHERE owner = brimwald.account_of('%1')").arg(account.role)),
                      adminCount(QStringLiteral("SELECT seq FROM brimwald.accounts WHERE owner = brimwald.account_of('%1')").arg(account.role)),
                      adminCount(QStringLiteral("SELECT count(*) FROM brimwald.records WHERE owner = brimwald.account_of('%1')").arg(account.role))};
  };
  const auto before = state();
  QTemporaryFile big;
  writeTemp(big, QByteArray(4 * 1024 * 1024, 'k'));

  QProcess uploader;
  startHelper(uploader, account,
              {QStringLiteral("upload"), account.conninfo, big.fileName(), QStringLiteral("30"), env_.root() + QStringLiteral("/helper")});
  ASSERT_TRUE(waitForLine(uploader, "uploading")) << uploader.readAllStandardError().toStdString();
  ::kill(pid_t(uploader.processId()), SIGKILL);
  ASSERT_TRUE(uploader.waitForFinished(20000));
  EXPECT_EQ(uploader.exitStatus(), QProcess::CrashExit);
  // The server ends the dead client's session and rolls its transaction back.
  EXPECT_TRUE(eventually([&] {
    return adminCount(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE usename = '%1' AND xact_start IS NOT NULL"
                                     " AND pid <> pg_backend_pid()").arg(account.role)) == 0;
  }));
  EXPECT_EQ(state(), before);

  // The next run repeats the push and it goes through.
  QList<CloudRecord> records;
  for (int i = 0; i < 30; ++i) {
    CloudRecord r = makeNote(QStringLiteral("Note-Upload-%1").arg(i), zone_, QStringLiteral("x"));
    r.setValue(QStringLiteral("blob"), CloudAsset{big.fileName()});
    records.append(r);
  }
  EXPECT_FALSE(modifyRecords(a->privateDatabase(), records).error);
  EXPECT_EQ(fetchZoneChanges(a->privateDatabase(), zone_).changedNames().size(), 30);
}

// ---- downloads ------------------------------------------------------------------------------------

// The bytes of the files under a folder, and how many there are.
std::pair<qint64, int> filesUnder(const QString& folder) {
  qint64 bytes = 0;
  int files = 0;
  QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    bytes += it.fileInfo().size();
    ++files;
  }
  return {bytes, files};
}

// Sets an environment variable for the lifetime of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const QString& value) : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
    qputenv(name, QFile::encodeName(value));
  }
  ~ScopedVariable() {
    if (had_) qputenv(name_, old_);
    else qunsetenv(name_);
  }

 private:
  const char* name_;
  bool had_;
  QByteArray old_;
};

// A first fetch whose assets are many times the page bound keeps about one page of them on
// disk at a time (a record larger than the bound alone), hands every asset over whole and
// leaves no file behind, also when it fails halfway. Without a folder named, the files are in
// the user's cache folder, private to the user, never in the runtime folder.
TEST_F(PostgresBackendTest, AFetchOfManyAssetsKeepsAboutOnePageOnDiskAndNothingAfterIt) {
  const ScopedVariable cache("XDG_CACHE_HOME", env_.root() + QStringLiteral("/cache"));
  const ScopedVariable runtime("XDG_RUNTIME_DIR", env_.root() + QStringLiteral("/runtime"));
  constexpr qint64 bound = 256 * 1024;
  PostgresCloudOptions o = options(QStringLiteral("A"));
  o.downloadsFolder.clear();
  o.downloadPageBytes = bound;
  auto a = makePostgresCloudContainer(o);
  const QString downloads = env_.root() + QStringLiteral("/cache/Brimwald/Cloud Downloads");
  ASSERT_FALSE(modifyZones(a->privateDatabase(), {zone_.zoneName}));

  // 30 assets of about 100 KB and one of 600 KB: about 12 times the bound.
  std::vector<std::unique_ptr<QTemporaryFile>> files;
  QMap<QString, QByteArray> expected;
  QList<CloudRecord> records;
  for (int i = 0; i < 31; ++i) {
    const QString name = QStringLiteral("Asset-%1").arg(i, 2, 10, QLatin1Char('0'));
    expected[name] = patterned(i == 15 ? 600 * 1024 : 100 * 1024 + i, i);
    files.push_back(std::make_unique<QTemporaryFile>());
    CloudRecord r = makeNote(name, zone_, name);
    r.setValue(QStringLiteral("blob"), CloudAsset{writeTemp(*files.back(), expected[name])});
    records.append(r);
    if (records.size() == 8 || i == 30) {
      ASSERT_FALSE(modifyRecords(a->privateDatabase(), records).error);
      records.clear();
    }
  }

  qint64 peak = 0;
  QMap<QString, QByteArray> got;
  QStringList elsewhere;
  ZoneFetchRequest request;
  request.zones = {zone_};
  request.onRecord = [&](const CloudRecord& r) {
    peak = std::max(peak, filesUnder(downloads).first);
    const auto asset = r.assetValue(QStringLiteral("blob"));
    if (!asset) return;
    if (!asset->filePath.startsWith(downloads + QLatin1Char('/'))) elsewhere.append(asset->filePath);
    got[r.recordID().recordName] = readFile(asset->filePath);
  };
  const auto outcome = fetchZoneChanges(a->privateDatabase(), request);
  ASSERT_FALSE(outcome.error) << outcome.error->fullDescription().toStdString();
  ASSERT_EQ(got.keys(), expected.keys());
  for (const QString& name : expected.keys()) EXPECT_TRUE(got[name] == expected[name]) << name.toStdString();
  EXPECT_TRUE(elsewhere.isEmpty()) << elsewhere.join(QLatin1Char(' ')).toStdString();
  EXPECT_GT(peak, 0);
  EXPECT_LE(peak, 600 * 1024);  // the bound, or the one record larger than it
  EXPECT_EQ(filesUnder(downloads).second, 0);
  EXPECT_EQ(QFileInfo(downloads).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeGroup | QFile::ExeOther),
            QFileDevice::Permissions());
  EXPECT_FALSE(QFileInfo::exists(env_.root() + QStringLiteral("/runtime")));

  // The connection ends halfway: the fetch fails and leaves no file either.
  const QString role = db_->account(QStringLiteral("A")).role;
  int seen = 0;
  request.onRecord = [&](const CloudRecord&) {
    if (++seen == 10)
      adminCount(QStringLiteral("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE usename = '%1'").arg(role));
  };
  const auto cut = fetchZoneChanges(a->privateDatabase(), request);
  EXPECT_GE(seen, 10);
  EXPECT_LT(seen, int(expected.size()));
  ASSERT_TRUE(cut.error);
  EXPECT_EQ(filesUnder(downloads).second, 0);
}

// A pull killed halfway leaves its page behind; the next container to start removes it, but
// never the folder of an operation that is running, nor anything else in the folder.
TEST_F(PostgresBackendTest, TheNextStartRemovesWhatAKilledFetchLeftButNotARunningOnesFiles) {
  auto a = container(QStringLiteral("A"));
  ASSERT_FALSE(modifyZones(a->privateDatabase(), {zone_.zoneName}));
  QTemporaryFile asset;
  CloudRecord r = makeNote(QStringLiteral("Note-1"), zone_, QStringLiteral("x"));
  r.setValue(QStringLiteral("blob"), CloudAsset{writeTemp(asset, patterned(300 * 1024, 1))});
  ASSERT_FALSE(modifyRecords(a->privateDatabase(), {r}).error);
  const auto account = db_->account(QStringLiteral("A"));
  const QString downloads = env_.root() + QStringLiteral("/helper");

  QProcess fetcher;
  startHelper(fetcher, account, {QStringLiteral("fetch"), account.conninfo, downloads});
  ASSERT_TRUE(waitForLine(fetcher, "fetching")) << fetcher.readAllStandardError().toStdString();
  ::kill(pid_t(fetcher.processId()), SIGKILL);
  ASSERT_TRUE(fetcher.waitForFinished(20000));
  EXPECT_EQ(filesUnder(downloads).second, 1);
  ASSERT_TRUE(QDir().mkpath(downloads + QStringLiteral("/not a download")));
  QFile other(downloads + QStringLiteral("/not a download/kept.txt"));
  ASSERT_TRUE(other.open(QIODevice::WriteOnly));
  other.close();

  // A fetch of this process in the same folder is running while another container starts.
  PostgresCloudOptions o = options(QStringLiteral("A"));
  o.downloadsFolder = downloads;
  auto b = makePostgresCloudContainer(o);
  EXPECT_EQ(QDir(downloads).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList{QStringLiteral("not a download")});
  EXPECT_EQ(filesUnder(downloads).second, 1);
  QByteArray readAfterStart;
  ZoneFetchRequest request;
  request.zones = {zone_};
  request.onRecord = [&](const CloudRecord& got) {
    auto starting = makePostgresCloudContainer(o);
    readAfterStart = readFile(got.assetValue(QStringLiteral("blob"))->filePath);
  };
  EXPECT_FALSE(fetchZoneChanges(b->privateDatabase(), request).error);
  EXPECT_TRUE(readAfterStart == patterned(300 * 1024, 1));
  EXPECT_EQ(filesUnder(downloads).second, 1);  // the one that is not a download
}

// ---- a server that refuses connections ---------------------------------------------------------

// The role's connection limit reached: the server refuses in its own words, which the
// container reports as a service unavailable for now (tried again later), never as a network
// without a server; once there is room the next call goes through.
TEST_F(PostgresBackendTest, AConnectionTheServerRefusesIsReportedInItsWordsAndNotAsANetworkFailure) {
  const auto account = db_->account(QStringLiteral("A"));
  ASSERT_TRUE(db_->admin().run(QStringLiteral("ALTER ROLE %1 CONNECTION LIMIT 1").arg(account.role).toUtf8().constData()));
  auto held = connectAs(QStringLiteral("A"));
  ASSERT_TRUE(held);
  auto a = container(QStringLiteral("A"));
  std::mutex mutex;
  QList<bool> reachability;
  a->addReachabilityObserver([&](bool r) {
    std::lock_guard lock(mutex);
    reachability.append(r);
  });
  const auto [user, error] = userOf(*a);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, CloudErrorCode::serviceUnavailable);
  EXPECT_FALSE(clouddb::isNetworkError(*error));
  EXPECT_EQ(error->serverErrorDescription, QStringLiteral("53300"));
  EXPECT_TRUE(error->description.startsWith(QLatin1String("The cloud server refused the connection: too many connections")))
      << error->description.toStdString();
  EXPECT_TRUE(error->retryAfterSeconds.has_value());
  {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(reachability.contains(false));
  }

  ASSERT_TRUE(db_->admin().run(QStringLiteral("ALTER ROLE %1 CONNECTION LIMIT -1").arg(account.role).toUtf8().constData()));
  EXPECT_FALSE(userOf(*a).second);
}

// A keyring whose first read of the server password once armed waits until it is let go, and
// then answers what the keyring held when the read began: a read under way while a sign-in
// puts a new password in.
class HeldPasswordReadKeyring final : public SecretBackend {
 public:
  SecretLookup read(const QString& service, const QString& account, const std::optional<QString>& group) override {
    SecretLookup answer = inner_.read(service, account, group);
    if (group == QString::fromLatin1(kPostgresPasswordGroup)) {
      std::unique_lock lock(mutex_);
      if (armed_ && !held_) {
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
      }
    }
    return answer;
  }
  std::optional<SecretLookup> write(const QString& service, const QString& account, const std::optional<QString>& group,
                                    const QByteArray& secret) override {
    return inner_.write(service, account, group, secret);
  }
  std::optional<SecretLookup> remove(const QString& service, const QString& account,
                                     const std::optional<QString>& group) override {
    return inner_.remove(service, account, group);
  }
  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  void waitUntilHeld() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  InMemorySecretBackend inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool held_ = false;
  bool released_ = false;
};

// The listening connection reads the old password from the keyring, the user signs in again
// with the new one before the server refused the old: an operation started then connects with
// the new password at once, neither waiting for that refusal nor refused with the old password.
TEST_F(PostgresBackendTest, AnOperationAfterASignInUsesTheNewPasswordWhileAnOldOneIsStillBeingTried) {
  const auto account = db_->account(QStringLiteral("A"));
  auto keyring = std::make_shared<HeldPasswordReadKeyring>();
  ASSERT_FALSE(storePostgresCloudSecrets(account.conninfo, QStringLiteral("the password before it changed"),
                                         account.passphrase, keyring));
  PostgresCloudOptions o = options(QStringLiteral("A"));
  o.secretBackend = keyring;
  keyring->arm();
  auto a = makePostgresCloudContainer(o);
  keyring->waitUntilHeld();
  ASSERT_FALSE(storePostgresCloudSecrets(account.conninfo, account.password, account.passphrase, keyring));
  auto signedIn = std::async(std::launch::async, [&] { return userOf(*a); });
  const bool answeredMeanwhile = signedIn.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  keyring->release();
  EXPECT_TRUE(answeredMeanwhile);
  const auto [user, error] = signedIn.get();
  EXPECT_TRUE(user);
  EXPECT_FALSE(error) << error->description.toStdString();
  // Once the old password is refused to the listening connection, the new one still serves.
  EXPECT_FALSE(userOf(*a).second);
}

// What a connection that failed means, from libpq's verbose text: by the SQLSTATE the server
// sent, whatever its words and their language; without one, no server answered.
TEST(PostgresConnectionFailureTest, IsClassifiedByTheServersSqlState) {
  const struct {
    const char* text;
    bool needsPassword;
    CloudErrorCode code;
    const char* state;
    const char* words;
  } cases[] = {
      {"connection to server on socket \"/s/.s.PGSQL.5432\" failed: FATAL:  53300: too many connections for role \"bob\"\n"
       "LOCATION:  InitializeSessionUserId, miscinit.c:842",
       false, CloudErrorCode::serviceUnavailable, "53300", "too many connections for role \"bob\""},
      {"connection to server at \"db\" (10.0.0.1), port 5432 failed: FATAL:  57P03: the database system is shutting down",
       false, CloudErrorCode::serviceUnavailable, "57P03", "the database system is shutting down"},
      {"connection to server at \"db\" (10.0.0.1), port 5432 failed: FATAL:  53300: sorry, too many clients already\n"
       "connection to server at \"db2\" (10.0.0.2), port 5432 failed: SCHWERWIEGEND:  57P03: das Datenbanksystem startet",
       false, CloudErrorCode::serviceUnavailable, "57P03", "das Datenbanksystem startet"},
      {"connection to server on socket \"/s/.s.PGSQL.5432\" failed: FATAL:  28P01: password authentication failed for user \"bob\"",
       false, CloudErrorCode::credentialsRefused, "28P01", "password authentication failed for user \"bob\""},
      {"connection to server at \"db\" (10.0.0.1), port 5432 failed: FATAL:  28000: no pg_hba.conf entry for host \"10.0.0.9\"",
       false, CloudErrorCode::notAuthenticated, "28000", ""},
      {"connection to server on socket \"/s/.s.PGSQL.5432\" failed: FATAL:  42501: permission denied for database \"b\"",
       false, CloudErrorCode::notAuthenticated, "42501", ""},
      {"connection to server on socket \"/s/.s.PGSQL.5432\" failed: fe_sendauth: no password supplied", true,
       CloudErrorCode::credentialsRefused, "", ""},
      {"connection to server at \"db\" (10.0.0.1), port 5432 failed: Connection refused\n"
       "\tIs the server running on that host and accepting TCP/IP connections?",
       false, CloudErrorCode::networkUnavailable, "", ""},
      {"could not translate host name \"too many connections\" to address: Name or service not known", false,
       CloudErrorCode::networkUnavailable, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const CloudError e = clouddb::connectionFailure(QString::fromUtf8(c.text), c.needsPassword);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.serverErrorDescription, QString::fromLatin1(c.state));
    EXPECT_FALSE(e.description.contains(QLatin1String("LOCATION")));
    if (c.code == CloudErrorCode::serviceUnavailable) {
      EXPECT_EQ(e.description, QStringLiteral("The cloud server refused the connection: ") + QString::fromUtf8(c.words));
      EXPECT_TRUE(e.retryAfterSeconds.has_value());
    }
    if (c.code == CloudErrorCode::credentialsRefused && *c.words) {
      EXPECT_EQ(e.description, QStringLiteral("The cloud server refused this installation's password: ") + QString::fromUtf8(c.words));
    }
    EXPECT_EQ(clouddb::isNetworkError(e), c.code == CloudErrorCode::networkUnavailable);
  }
}

// ---- the command-line sign-in ------------------------------------------------------------------

TEST_F(PostgresBackendTest, TheSignInStoresTheSecretsOnlyOnceTheServerAcceptedThem) {
  const auto account = db_->account(QStringLiteral("login"));
  const QString file = cloudAccountFilePath();
  ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
  {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral("[Account]\nstatus=available\nbackend=postgresql\nconninfo=%1\n").arg(account.conninfo).toUtf8());
  }
  const QString canonical = std::get<PostgresConnectionInfo>(parsePostgresConnectionInfo(account.conninfo)).canonical();
  auto keyring = std::make_shared<InMemorySecretBackend>();
  auto run = [&](QStringList answers, QStringList* told = nullptr) {
    CloudLoginPrompter p;
    p.ask = [&answers](const QString&, bool secret) -> std::optional<QString> {
      EXPECT_TRUE(secret);
      if (answers.isEmpty()) return std::nullopt;
      return answers.takeFirst();
    };
    p.tell = [told](const QString& line) {
      if (told) told->append(line);
    };
    return runPostgresCloudLogin(p, keyring);
  };
  const QString passphrase = QStringLiteral("a long account passphrase");
  struct Case {
    const char* what;
    QStringList answers;
  } refused[] = {
      {"wrong server password", {QStringLiteral("wrong"), passphrase, passphrase}},
      {"passphrases differ", {account.password, passphrase, QStringLiteral("another long passphrase")}},
      {"passphrase too short", {account.password, QStringLiteral("short"), QStringLiteral("short")}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    QStringList told;
    EXPECT_EQ(run(c.answers, &told), 1);
    EXPECT_EQ(keyring->itemCount(), 0);
    EXPECT_FALSE(told.join(QLatin1Char(' ')).contains(account.password));
  }
  EXPECT_EQ(run({account.password, passphrase, passphrase}), 0);
  EXPECT_EQ(keyring->storedSecret(QString::fromLatin1(kPostgresKeychainService), canonical,
                                  QString::fromLatin1(kPostgresPassphraseGroup)),
            passphrase.toUtf8());

  // Another installation: a wrong passphrase is refused and leaves the keyring alone.
  auto other = std::make_shared<InMemorySecretBackend>();
  std::swap(keyring, other);
  EXPECT_EQ(run({account.password, QStringLiteral("not the passphrase")}), 1);
  EXPECT_EQ(keyring->itemCount(), 0);
  EXPECT_EQ(run({account.password, passphrase}), 0);
  // The engine's default container now works from the account file and the keyring alone.
  auto fromFile = makeCloudContainerFromAccount(keyring);
  const auto user = userOf(*fromFile);
  EXPECT_FALSE(user.second) << user.second->fullDescription().toStdString();
  EXPECT_EQ(user.first, userOf(*makeCloudContainerFromAccount(other)).first);
}

}  // namespace
