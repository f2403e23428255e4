// Installations on different machines sync through a PostgreSQL server: each installation
// has a container (and connections) of its own on the tests' server. Seeded random operations
// and syncs of two and three installations converge; a canary word of a note and the blob
// password are found in no file of the server's data folder; a sync of one installation
// reaches the others as a silent push. Skipped when no server is configured.

#include <QDirIterator>
#include <random>

#include "clouddb/PostgresSql.h"
#include "clouddb/PostgresTestSupport.h"
#include "sync/ConflictCopyScenario.h"
#include "sync/ConvergenceSupport.h"
#include "sync/EngineTestSupport.h"
#include "sync/UnreadableRecordScenario.h"

using namespace brimwald;
using namespace brimwald::test;
using namespace std::chrono_literals;

namespace {

struct PgScenario {
  quint32 seed;
  int installations;
};

class PostgresSync : public EngineFixture, public ::testing::WithParamInterface<PgScenario> {
 protected:
  struct Member {
    QString name;
    Installation* installation = nullptr;
    std::shared_ptr<CloudContainer> container;
    std::unique_ptr<NoteManager> store;
    std::unique_ptr<UserOperations> operations;
  };

  void SetUp() override {
    if (!postgresTestServerAvailable()) GTEST_SKIP() << kNoPostgresReason;
    EngineFixture::SetUp();
    engineSetUp_ = true;
    db_ = std::make_unique<PostgresTestDatabase>();
    ASSERT_TRUE(db_->ok()) << db_->error().toStdString();
  }

  void TearDown() override {
    members_.clear();
    if (engineSetUp_) EngineFixture::TearDown();
    db_.reset();
  }

  // An installation whose engine talks to the server through a container of its own.
  Member& addMember(const std::function<void(PostgresCloudOptions&)>& adjust = {}) {
    InstallationOptions options;
    options.operationTimeout = 60s;
    Installation& in = makeInstallation(options);
    auto m = std::make_unique<Member>();
    m->name = QString(QLatin1Char(char('A' + members_.size())));
    PostgresCloudOptions cloudOptions =
        db_->options(QStringLiteral("account"), keyring_, dir_.path() + QStringLiteral("/downloads-") + m->name);
    if (adjust) adjust(cloudOptions);
    m->container = makePostgresCloudContainer(cloudOptions);
    in.faults = std::make_shared<FaultInjectingCloudContainer>(m->container);
    in.gate = std::make_shared<GatedCloudContainer>(in.faults);
    startEngine(in, options);
    m->installation = &in;
    m->store = std::make_unique<NoteManager>(in.root);
    EXPECT_TRUE(m->store->connectToDatabase(in.databasePassword));
    m->operations = std::make_unique<UserOperations>(*m->store, random_, log_, m->name);
    members_.push_back(std::move(m));
    return *members_.back();
  }

  bool settle() {
    const auto end = std::chrono::steady_clock::now() + 120s;
    int quiet = 0;
    for (;;) {
      const int ran = mainQueue_.queue().runPending();
      bool busy = false, working = false;
      for (auto& m : members_) {
        Cloud& cloud = *m->installation->cloud;
        if (cloud.syncState() != CloudSycState::idle) busy = true;
        if (!cloud.operationQueue().isEmpty()) busy = working = true;
      }
      const int pending = mainQueue_.queue().pendingCount();
      if (!busy && pending == 0) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      if (ran == 0 && !working && pending > 0) {
        if (++quiet > 5) {
          mainQueue_.queue().advance(1000);
          quiet = 0;
        }
      } else {
        quiet = 0;
      }
      if (ran == 0) std::this_thread::sleep_for(1ms);
    }
  }

  void sync(Member& m) {
    m.installation->cloud->sync(CloudSyncPurpose::userInitiated);
    ASSERT_TRUE(settle()) << "a sync of " << m.name.toStdString() << " never ended";
  }

  // Every file of the server's data folder, searched for the bytes.
  void expectNotOnServer(const QByteArray& needle) {
    ASSERT_TRUE(db_->admin().run("CHECKPOINT"));
    QDirIterator it(pgEnv("BRIMWALD_TEST_PGDATA"), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    int files = 0;
    while (it.hasNext()) {
      QFile f(it.next());
      if (!f.open(QIODevice::ReadOnly)) continue;
      ++files;
      QByteArray previous;
      while (!f.atEnd()) {
        const QByteArray chunk = f.read(4 << 20);
        EXPECT_FALSE((previous.right(needle.size()) + chunk).contains(needle)) << it.filePath().toStdString();
        previous = chunk;
      }
    }
    EXPECT_GT(files, 10);
  }

  bool engineSetUp_ = false;
  std::unique_ptr<PostgresTestDatabase> db_;
  std::mt19937 random_;
  OperationLog log_;
  std::vector<std::unique_ptr<Member>> members_;
};

TEST_P(PostgresSync, InstallationsConverge) {
  const PgScenario s = GetParam();
  random_.seed(s.seed);
  for (int i = 0; i < s.installations; ++i) addMember();
  for (auto& m : members_) {
    const int count = int(random_() % 3);
    for (int i = 0; i < count; ++i) m->operations->randomOperation();
  }
  for (auto& m : members_) sync(*m);
  for (int step = 0; step < 30; ++step) {
    Member& m = *members_[random_() % members_.size()];
    const int pick = int(random_() % 100);
    if (pick < 55) {
      m.operations->randomOperation();
    } else if (pick < 85) {
      sync(m);
    } else {
      Member& other = *members_[random_() % members_.size()];
      m.installation->cloud->sync(CloudSyncPurpose::userInitiated);
      other.installation->cloud->sync(CloudSyncPurpose::userInitiated);
      ASSERT_TRUE(settle());
    }
    if (HasFatalFailure()) return;
  }
  QStringList lastEdits;
  for (auto& m : members_) {
    const QString marker = QStringLiteral("last note of %1 (seed %2)").arg(m->name).arg(s.seed);
    m->operations->addNote(marker);
    lastEdits << marker;
  }
  for (int round = 0; round < 2; ++round)
    for (auto& m : members_) {
      sync(*m);
      if (HasFatalFailure()) return;
    }
  const QStringList reference = canonicalDump(*members_[0]->store);
  for (size_t i = 1; i < members_.size(); ++i) {
    const QStringList dump = canonicalDump(*members_[i]->store);
    EXPECT_TRUE(dump == reference) << dumpDifference(reference, dump, members_[0]->name, members_[i]->name).toStdString()
                                   << "seed " << s.seed;
  }
  const QString joined = reference.join(QLatin1Char('\n'));
  for (const QString& marker : lastEdits) EXPECT_TRUE(joined.contains(marker)) << marker.toStdString();
  for (const QString& line : reference) EXPECT_FALSE(line.contains(QLatin1String("<unreadable>"))) << line.left(200).toStdString();
  for (auto& m : members_) EXPECT_TRUE(m->store->allChanges().empty()) << m->name.toStdString();
}

std::vector<PgScenario> pgScenarios() { return {{0x9E5A0001u, 2}, {0x9E5A1F3Du, 2}, {0x9E5A7777u, 3}}; }

INSTANTIATE_TEST_SUITE_P(Seeds, PostgresSync, ::testing::ValuesIn(pgScenarios()), [](const auto& info) {
  return QStringLiteral("installations%1_seed%2").arg(info.param.installations).arg(info.param.seed).toStdString();
});

class PostgresSyncCases : public PostgresSync {};

TEST_F(PostgresSyncCases, NoNoteTextOrBlobPasswordOnTheServerAndASyncReachesTheOthersAsAPush) {
  Member& a = addMember();
  Member& b = addMember();
  sync(a);
  sync(b);  // both have the account's subscription now
  std::atomic<int> pushes{0};
  b.container->addRemoteNotificationObserver([&](const CloudNotification&) { ++pushes; });

  const QString canary = QStringLiteral("canary") + clouddb::randomHex(8);
  const QString id = a.installation->addNote(QStringLiteral("a note about the %1 in the garden").arg(canary));
  sync(a);
  ASSERT_TRUE(pumpUntil([&] { return pushes.load() > 0; }));
  sync(b);
  EXPECT_TRUE(b.store->noteWithIdentifier(id));
  EXPECT_TRUE(canonicalDump(*b.store).join(QLatin1Char('\n')).contains(canary));

  const QString blobPassword = a.installation->blobPassword();
  ASSERT_FALSE(blobPassword.isEmpty());
  EXPECT_EQ(b.installation->blobPassword(), blobPassword);
  expectNotOnServer(canary.toUtf8());
  expectNotOnServer(blobPassword.toUtf8());
}

// A table the server holds locked (here by its administrator; before the schema closed the
// tables to the users, any user could) makes a sync end its attempt within the lock timeout,
// as busy, and try again later; once the lock is gone, the retry goes through.
TEST_F(PostgresSyncCases, ALockedTableEndsTheAttemptAsBusyAndTheLaterRetrySucceeds) {
  const auto shortLockWait = [](PostgresCloudOptions& o) { o.lockTimeout = 300ms; };
  Member& a = addMember(shortLockWait);
  Member& b = addMember(shortLockWait);
  sync(a);
  sync(b);

  auto admin = pgConnect(db_->name(), pgEnv("BRIMWALD_TEST_PGADMIN"));
  ASSERT_TRUE(admin->run("BEGIN"));
  ASSERT_TRUE(admin->run("LOCK TABLE brimwald.records IN ACCESS EXCLUSIVE MODE"));
  const QString id = a.installation->addNote(QStringLiteral("written while the server was busy"));
  a.installation->log.clear();
  a.installation->cloud->sync(CloudSyncPurpose::userInitiated);
  const QString retryLine = QStringLiteral("SYNC > Push > Completion > Error > Retry Delay: ");
  ASSERT_TRUE(pumpUntil([&] { return !a.installation->log.linesStartingWith(retryLine).isEmpty(); }))
      << a.installation->log.lines().join(QLatin1Char('\n')).toStdString();
  const QStringList errors = a.installation->log.linesStartingWith(QStringLiteral("SYNC > Push > Completion > Error: "));
  ASSERT_EQ(errors.size(), 1);
  EXPECT_TRUE(errors[0].contains(QLatin1String("busy"))) << errors[0].toStdString();
  EXPECT_EQ(a.installation->log.linesStartingWith(retryLine),
            QStringList{retryLine + QString::number(clouddb::kBusyServerRetrySeconds) + QStringLiteral(" seconds")});
  // The run waits for its retry, nothing running meanwhile; the note is still queued.
  ASSERT_TRUE(pumpUntil([&] { return a.installation->cloud->operationQueue().isEmpty(); }));
  EXPECT_EQ(a.installation->cloud->syncState(), CloudSycState::pushLocalChangesToCloud);
  EXPECT_FALSE(a.store->allChanges().empty());

  ASSERT_TRUE(admin->run("ROLLBACK"));
  ASSERT_TRUE(settle());  // the retry's delay passes on the manual clock
  EXPECT_TRUE(a.store->allChanges().empty());
  sync(b);
  EXPECT_TRUE(b.store->noteWithIdentifier(id));
}

// A push past the account's quota on the server ends the run with the quota report and
// keeps the changes queued; once the administrator gives the account more room, the next
// sync takes them up.
TEST_F(PostgresSyncCases, APushPastTheQuotaEndsWithTheQuotaReportAndTheChangesStayQueued) {
  Member& a = addMember();
  Member& b = addMember();
  sync(a);
  auto admin = pgConnect(db_->name(), pgEnv("BRIMWALD_TEST_PGADMIN"));
  ASSERT_TRUE(admin);
  ASSERT_TRUE(admin->run("UPDATE brimwald.settings SET max_records = (SELECT max(record_count) FROM brimwald.accounts)"));
  const QString id = a.installation->addNote(QStringLiteral("written past the quota"));
  sync(a);
  EXPECT_EQ(a.installation->count(CloudNotificationNames::errorQuotaExceeded), 1);
  EXPECT_FALSE(a.store->allChanges().empty());

  ASSERT_TRUE(admin->run("UPDATE brimwald.settings SET max_records = 500000"));
  sync(a);
  EXPECT_TRUE(a.store->allChanges().empty());
  sync(b);
  EXPECT_TRUE(b.store->noteWithIdentifier(id));
}

// A note with one attachment of these bytes, saved as the interface saves it.
QString addNoteWithAttachment(Installation& in, const QString& text, const QByteArray& data) {
  auto store = in.openStore();
  Note note;
  note.identifier = newIdentifier(IdentifierPrefixes::note);
  note.folderIdentifier = QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);
  note.summary = text;
  note.searchable = text;
  auto paperclips = std::make_shared<Paperclips>();
  paperclips->append(Paperclip(newIdentifier(IdentifierPrefixes::attachment), QStringLiteral("scan.png"),
                               QStringLiteral("public.png"), data, QByteArray("thumb"), QByteArray("large thumb"),
                               PaperclipStatus::new_));
  auto package = std::make_shared<NotePackage>(note, std::nullopt, QByteArray("body: ") + text.toUtf8(), paperclips,
                                               std::make_shared<TagAssignmentLog>());
  SaveRequest request;
  request.append(SaveTransaction(SaveTransactionType::addNotePackage, package));
  EXPECT_TRUE(store->saveRequest(request));
  return note.identifier;
}

// The first sync of an installation whose account holds attachments of many times its
// download page brings every note and attachment whole and leaves no download behind. The
// installation that uploaded them took none of their files back down when its pull met its
// own uploads.
TEST_F(PostgresSyncCases, AFirstSyncOfAttachmentsOfManyPagesBringsThemAllAndLeavesNoDownloadBehind) {
  Member& a = addMember();
  std::mt19937 bytes(0x5EED);
  for (int i = 0; i < 16; ++i) {
    QByteArray data(96 * 1024 + i, Qt::Uninitialized);
    for (char& c : data) c = char(bytes());
    addNoteWithAttachment(*a.installation, QStringLiteral("scan %1").arg(i), data);
  }
  sync(a);
  EXPECT_TRUE(a.installation->faults->recordsHandedWithFiles().isEmpty());
  Member& b = addMember([](PostgresCloudOptions& o) { o.downloadPageBytes = 160 * 1024; });
  sync(b);
  EXPECT_EQ(b.installation->faults->recordsHandedWithFiles().size(), 32);  // every content and attachment
  const QStringList reference = canonicalDump(*a.store);
  const QStringList dump = canonicalDump(*b.store);
  EXPECT_EQ(reference.filter(QStringLiteral("attachment|")).size(), 16);
  EXPECT_TRUE(dump == reference) << dumpDifference(reference, dump, a.name, b.name).toStdString();
  QDirIterator left(dir_.path() + QStringLiteral("/downloads-B"), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  EXPECT_FALSE(left.hasNext()) << left.next().toStdString();
}

// The server refuses the installation's connections (here the role's connection limit is
// reached): the sync ends with the server's refusal in its own words, in the log and in the
// service-unavailable report the application's alert quotes, and the installation stays
// reachable, never told that there is no internet connection; once there is room, the next
// sync goes through.
TEST_F(PostgresSyncCases, AConnectionTheServerRefusesIsReportedAsTheServerRefusingAndNotAsNoInternet) {
  const PostgresTestAccount account = db_->account(QStringLiteral("account"));
  ASSERT_TRUE(db_->admin().run(QStringLiteral("ALTER ROLE %1 CONNECTION LIMIT 1").arg(account.role).toUtf8().constData()));
  auto held = pgConnect(db_->name(), account.role, account.password);
  ASSERT_TRUE(held);
  Member& b = addMember();  // the engine starts once it is told that the server is reachable
  sync(b);
  std::vector<NotificationRecorder::Entry> unavailable;
  for (const auto& e : b.installation->recorder->entries())
    if (e.name == QLatin1String(CloudNotificationNames::errorServiceUnavailable)) unavailable.push_back(e);
  ASSERT_EQ(unavailable.size(), 1u);
  const QString said = unavailable[0].userInfo.value(QString::fromLatin1(CloudUserInfoKeys::serverMessage)).toString();
  EXPECT_TRUE(said.contains(QStringLiteral("too many connections for role \"%1\"").arg(account.role))) << said.toStdString();
  const QStringList refused = b.installation->log.linesStartingWith(QStringLiteral("SYNC > Account Status > Unavailable > Error: "));
  ASSERT_EQ(refused.size(), 1) << b.installation->log.lines().join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(refused[0].contains(QLatin1String("The cloud server refused the connection: too many connections")))
      << refused[0].toStdString();
  EXPECT_TRUE(b.installation->log.linesStartingWith(QStringLiteral("SYNC > WARNING > An internet connection")).isEmpty());
  EXPECT_TRUE(b.installation->cloud->isReachable());

  held.reset();
  ASSERT_TRUE(db_->admin().run(QStringLiteral("ALTER ROLE %1 CONNECTION LIMIT -1").arg(account.role).toUtf8().constData()));
  const QString id = b.installation->addNote(QStringLiteral("written once the server had room"));
  sync(b);
  EXPECT_TRUE(b.store->allChanges().empty());
  Member& c = addMember();
  sync(c);
  EXPECT_TRUE(c.store->noteWithIdentifier(id));
}

// The connection limit the preparation and the README give for a user with two installations
// holds for two installations that sync at once, even without the place kept for a sign-in:
// the server, which counts every session of the role, refuses none of theirs.
TEST_F(PostgresSyncCases, TwoInstallationsSyncingAtOnceStayWithinTheRolesConnectionLimit) {
  const PostgresTestAccount account = db_->account(QStringLiteral("account"));
  const int limit = postgresRoleConnectionLimit(2) - 1;
  ASSERT_TRUE(db_->admin().run(QStringLiteral("ALTER ROLE %1 CONNECTION LIMIT %2").arg(account.role).arg(limit).toUtf8().constData()));
  Member& a = addMember();
  Member& b = addMember();
  sync(a);
  sync(b);
  QStringList written;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 15; ++i) {
      written.append(a.installation->addNote(QStringLiteral("from A, round %1, note %2").arg(round).arg(i)));
      written.append(b.installation->addNote(QStringLiteral("from B, round %1, note %2").arg(round).arg(i)));
    }
    a.installation->cloud->sync(CloudSyncPurpose::userInitiated);
    b.installation->cloud->sync(CloudSyncPurpose::userInitiated);
    ASSERT_TRUE(settle());
  }
  sync(a);
  sync(b);
  for (Member* m : {&a, &b}) {
    SCOPED_TRACE(m->name.toStdString());
    EXPECT_EQ(m->installation->count(CloudNotificationNames::errorServiceUnavailable), 0);
    EXPECT_TRUE(m->installation->log.lines().filter(QStringLiteral("too many connections")).isEmpty());
    EXPECT_TRUE(m->store->allChanges().empty());
    for (const QString& id : written) EXPECT_TRUE(m->store->noteWithIdentifier(id)) << id.toStdString();
  }
  ASSERT_TRUE(db_->admin().run(QStringLiteral("ALTER ROLE %1 CONNECTION LIMIT -1").arg(account.role).toUtf8().constData()));
}

// An account passphrase in the keyring that no longer opens the account (changed on another
// installation, or a keyring restored from a backup) ends the run with the credentials-refused
// report instead of a line in the debug log only.
TEST_F(PostgresSyncCases, AWrongPassphraseInTheKeyringEndsTheRunWithTheCredentialsRefusedReport) {
  Member& a = addMember();
  sync(a);  // the account exists, with its passphrase
  const QString password = db_->account(QStringLiteral("account")).password;
  Member& b = addMember([&](PostgresCloudOptions& o) {
    auto keyring = std::make_shared<InMemorySecretBackend>();
    ASSERT_FALSE(storePostgresCloudSecrets(o.conninfo, password, QStringLiteral("the passphrase before it changed"), keyring));
    o.secretBackend = keyring;
  });
  sync(b);
  EXPECT_EQ(b.installation->count(CloudNotificationNames::errorCredentialsRefused), 1);
  EXPECT_EQ(b.installation->count(CloudNotificationNames::errorNotAuthenticated), 0);
  const QStringList refused = b.installation->log.linesStartingWith(QStringLiteral("SYNC > Account Status > Unavailable > Error: "));
  ASSERT_EQ(refused.size(), 1);
  EXPECT_TRUE(refused[0].contains(QLatin1String("passphrase"))) << refused[0].toStdString();
  EXPECT_FALSE(refused[0].contains(QLatin1String("before it changed")));
  EXPECT_EQ(a.installation->count(CloudNotificationNames::errorCredentialsRefused), 0);
}

// The role's password changed on the server: the run ends with the credentials-refused report
// (never "no account set up"), which quotes what the server said; once the user has signed in
// again with the new password, the next sync goes through without a restart.
TEST_F(PostgresSyncCases, AChangedRolePasswordIsReportedAsRefusedAndASignInAgainMendsIt) {
  Member& a = addMember();
  sync(a);
  const PostgresTestAccount account = db_->account(QStringLiteral("account"));
  const QString changed = QStringLiteral("a new password ") + clouddb::randomHex(6);
  {
    char* verifier = PQencryptPasswordConn(db_->admin().handle(), changed.toUtf8().constData(),
                                           account.role.toUtf8().constData(), "scram-sha-256");
    ASSERT_TRUE(verifier);
    const QString sql = QStringLiteral("ALTER ROLE %1 PASSWORD '%2'").arg(account.role, QString::fromLatin1(verifier));
    PQfreemem(verifier);
    ASSERT_TRUE(db_->admin().run(sql.toUtf8().constData()));
  }
  // An installation started after the change (the application restarted, say) still keeps
  // the old password.
  auto keyring = std::make_shared<InMemorySecretBackend>();
  ASSERT_FALSE(storePostgresCloudSecrets(account.conninfo, account.password, account.passphrase, keyring));
  Member& b = addMember([&](PostgresCloudOptions& o) { o.secretBackend = keyring; });
  const QString id = b.installation->addNote(QStringLiteral("written after the password changed"));
  sync(b);
  ASSERT_EQ(b.installation->count(CloudNotificationNames::errorCredentialsRefused), 1);
  EXPECT_EQ(b.installation->count(CloudNotificationNames::errorNotAuthenticated), 0);
  QString said;
  for (const auto& e : b.installation->recorder->entries())
    if (e.name == QLatin1String(CloudNotificationNames::errorCredentialsRefused))
      said = e.userInfo.value(QString::fromLatin1(CloudUserInfoKeys::serverMessage)).toString();
  EXPECT_TRUE(said.contains(QLatin1String("password authentication failed"))) << said.toStdString();
  EXPECT_FALSE(said.contains(account.password));
  EXPECT_FALSE(b.store->allChanges().empty());

  // brimwald --cloud-login with the new password keeps it in the keyring; the next sync uses it.
  ASSERT_FALSE(storePostgresCloudSecrets(account.conninfo, changed, account.passphrase, keyring));
  sync(b);
  EXPECT_TRUE(b.store->allChanges().empty());
  EXPECT_EQ(b.installation->count(CloudNotificationNames::errorCredentialsRefused), 1);
  // The note is on the server: an installation signed in with the new password gets it. (Not
  // A: the server leaves its connections from before the change open, but any new one it
  // makes is refused until the user signs in there too.)
  auto signedIn = std::make_shared<InMemorySecretBackend>();
  ASSERT_FALSE(storePostgresCloudSecrets(account.conninfo, changed, account.passphrase, signedIn));
  Member& c = addMember([&](PostgresCloudOptions& o) { o.secretBackend = signedIn; });
  sync(c);
  EXPECT_TRUE(c.store->noteWithIdentifier(id));
  EXPECT_EQ(c.installation->count(CloudNotificationNames::errorCredentialsRefused), 0);
}

// An offline edit of a note that another installation changed or deleted meanwhile is kept as
// a conflict copy beside it, on both installations.
class PostgresConflictCopies : public PostgresSync {
 protected:
  ConflictCopyScenario scenario() {
    auto side = [this](Member& m) { return ConflictCopyScenario::Side{*m.installation, [this, &m] { sync(m); }}; };
    Member& a = addMember();
    Member& b = addMember();
    return {side(a), side(b)};
  }
};

TEST_F(PostgresConflictCopies, AnOfflineEditOfANoteChangedElsewhereBecomesACopyBesideIt) { scenario().runEditedOnBoth(); }

TEST_F(PostgresConflictCopies, AnOfflineEditOfANoteDeletedElsewhereBecomesANewNote) { scenario().runDeletedWhileEdited(); }

TEST_F(PostgresConflictCopies, ManyNotesWithAttachmentsChangedOnBothAreSettledOneNotesFilesAtATime) {
  ConflictCopyScenario s = scenario();
  s.runManyEditedOnBoth(dir_.path() + QStringLiteral("/downloads-B"));
}

TEST_F(PostgresConflictCopies, AnEditTypedWhileTheConflictingUploadIsAnsweredGoesIntoTheCopy) {
  scenario().runEditedAgainWhileUploading(GatedCloudContainer::InFlight::answered);
}

TEST_F(PostgresConflictCopies, ANoteMovedWhileItsTextWasEditedElsewhereKeepsBothAndTheTitleOfTheText) {
  scenario().runMovedWhileEdited();
}

// One flipped byte in the sealed fields of a record on the server (a disk fault, a bad
// restore, a hostile administrator): the record is set aside and everything else still syncs;
// once the administrator restores it, the installations get it.
TEST_F(PostgresSyncCases, ADamagedRecordIsSetAsideAndEverythingElseStillSyncs) {
  Member& a = addMember();
  Member& b = addMember();
  auto admin = pgConnect(db_->name(), pgEnv("BRIMWALD_TEST_PGADMIN"));
  ASSERT_TRUE(admin);
  QByteArray original;
  auto damage = [&](const QString& name) {
    auto r = admin->exec("SELECT fields FROM brimwald.records WHERE name = $1", {name});
    ASSERT_EQ(r.rows(), 1);
    original = r.bytes(0, 0);
    ASSERT_TRUE(admin->run("UPDATE brimwald.records SET fields = set_byte(fields, 40, get_byte(fields, 40) # 1) WHERE name = $1",
                           {name}));
  };
  auto restore = [&](const QString& name) {
    ASSERT_TRUE(admin->run("UPDATE brimwald.records SET fields = $2 WHERE name = $1", {name, clouddb::PgParam::bytes(original)}));
  };
  auto side = [this](Member& m) {
    return UnreadableRecordScenario::Side{*m.installation, *m.store, *m.operations, [this, &m] { sync(m); }};
  };
  UnreadableRecordScenario scenario{side(a), side(b), damage, restore, [this](qint64 ms) { mainQueue_.queue().advance(ms); }};
  scenario.run();
}

}  // namespace
