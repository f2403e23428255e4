// The PostgreSQL backend against a cluster of the test's own: TLS with a self-signed CA (the
// default for a remote host verifies the certificate and the host name), and a server that
// restarts under running work.

#include "CloudTestSupport.h"
#include "PostgresTestSupport.h"
#include "clouddb/PostgresCloud.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "support/TestEnvironment.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace brimwald;
using namespace brimwald::test;

namespace {

// Binding to port 0 lets the kernel pick an unused port, which getsockname then reads back. The
// socket is closed before returning so that the server can bind the port itself. The result is 0
// if either call failed.
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// Runs a program to its end and reports success only for a normal exit with code 0. A nonzero code
// also records a test failure with the program's error output, so it shows up even where the
// caller ignores the result.
bool runTool(const QString& program, const QStringList& arguments, const QString& folder, QByteArray* out = nullptr,
             const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
  QProcess p;
  p.setWorkingDirectory(folder);
  p.setProcessEnvironment(env);
  p.start(program, arguments);
  // Also false when the program could not be started, not only after the two minutes; neither case
  // records a failure here, so callers have to check the result.
  if (!p.waitForFinished(120000)) return false;
  // Read before the exit code is looked at, so the caller gets the output of a failed run too.
  if (out) *out = p.readAllStandardOutput();
  if (p.exitCode() != 0) ADD_FAILURE() << program.toStdString() << ": " << p.readAllStandardError().toStdString();
  // The exit status is checked as well because the exit code means nothing after a crash.
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A cluster of the test's own, with one prepared database "brimwald" (none when bare: a
// cluster just made, for a restore). `firstRoles` are made before anything else, as members
// of brimwald_users with the password "<role> password 1".
class PrivateCluster {
 public:
  // Each step runs only if the ones before it succeeded, and started_ carries the result, since a
  // constructor cannot return one. The random suffix of the folder keeps clusters apart.
  explicit PrivateCluster(const QProcessEnvironment& extra = {}, const QStringList& firstRoles = {}, bool bare = false)
      : dir_(QDir::tempPath() + QStringLiteral("/bwpg-") + clouddb::randomHex(6)) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PG_TEST_FSYNC"), QStringLiteral("off"));
    // Inserted last, so the caller's variables win over the inherited ones and over the setting
    // above.
    env.insert(extra);
    QByteArray out;
    started_ = runTool(QStringLiteral("bash"), {QStringLiteral(BRIMWALD_PG_TEST_CLUSTER), QStringLiteral("start"), dir_},
                       QDir::tempPath(), &out, env);
    for (const QByteArray& line : out.split('\n')) {
      // The prefix is 28 characters long, so "export BRIMWALD_TEST_PGPORT=5433" leaves "5433".
      // Without such a line the port stays empty.
      if (line.startsWith("export BRIMWALD_TEST_PGPORT=")) port_ = QString::fromLatin1(line.mid(28));
    }
    if (!started_) return;
    // Goes to the postgres database because brimwald does not exist yet.
    admin_ = connect(QStringLiteral("postgres"));
    // A restore brings its own roles and database, so making them here would collide with it.
    if (bare) {
      started_ = bool(admin_);
      return;
    }
    // The order of the operands guards the dereference: without a connection, ensureUsersGroup is
    // not reached. The group must exist before addRole puts members into it.
    started_ = admin_ && ensureUsersGroup(*admin_);
    // The order of the list is the order of creation, and so of the OIDs, which the restore test
    // depends on.
    for (const QString& role : firstRoles) started_ = started_ && addRole(role, role + QStringLiteral(" password 1"));
    // Prepared by the database's owner, as an administrator would.
    started_ = started_ &&
               createTestRole(*admin_, QStringLiteral("brimwald_owner"), QStringLiteral("owner password 1")) &&
               admin_->run("CREATE DATABASE brimwald OWNER brimwald_owner") &&
               !preparePostgresCloudServer(socketConninfo(QStringLiteral("brimwald"), QStringLiteral("brimwald_owner")),
                                           QStringLiteral("owner password 1"));
  }
  // The connection is closed before the server is told to stop. The stop also runs after a failed
  // start, and its result is dropped, though runTool still records a nonzero exit.
  ~PrivateCluster() {
    admin_.reset();
    runTool(QStringLiteral("bash"), {QStringLiteral(BRIMWALD_PG_TEST_CLUSTER), QStringLiteral("stop"), dir_}, QDir::tempPath());
  }
  // Tests have to check this before calling addRole, which dereferences the administrator's
  // connection without looking.
  bool started() const { return started_; }
  const QString& dir() const { return dir_; }
  const QString& port() const { return port_; }

  // The folder starts with a slash, so libpq takes it as a socket directory and not as a host
  // name. The values go in unquoted, so none of them may contain a space.
  QString socketConninfo(const QString& db, const QString& user) const {
    return QStringLiteral("host=%1 port=%2 dbname=%3 user=%4").arg(dir_, port_, db, user);
  }
  // Opens a new connection as brimwald_admin without a password; the caller owns it. A failed open
  // gives nullptr and loses the reason, while a conninfo that does not parse throws.
  std::unique_ptr<clouddb::PgConnection> connect(const QString& db) {
    auto info = std::get<PostgresConnectionInfo>(parsePostgresConnectionInfo(socketConninfo(db, QStringLiteral("brimwald_admin"))));
    auto opened = clouddb::PgConnection::open(info.options, std::nullopt);
    if (auto* c = std::get_if<std::unique_ptr<clouddb::PgConnection>>(&opened)) return std::move(*c);
    return nullptr;
  }
  // A login role with that password in brimwald_users.
  bool addRole(const QString& role, const QString& password) {
    // Hashing on the client keeps the plain password out of the SQL text. libpq allocates the
    // result, which has to go back through PQfreemem once it has been copied into the statement.
    char* verifier = PQencryptPasswordConn(admin_->handle(), password.toUtf8().constData(), role.toUtf8().constData(), "scram-sha-256");
    // The role name is not quoted, so it must be a plain lower-case identifier; PostgreSQL would
    // fold capitals to lower case.
    const QString sql = QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD '%2' IN ROLE brimwald_users").arg(role, QString::fromLatin1(verifier));
    PQfreemem(verifier);
    return admin_->run(sql.toUtf8().constData());
  }
  // Containers made earlier keep their conninfo, so the restart test relies on the folder and the
  // port staying the same.
  bool restart() {
    return runTool(QStringLiteral("bash"), {QStringLiteral(BRIMWALD_PG_TEST_CLUSTER), QStringLiteral("restart"), dir_}, QDir::tempPath());
  }

 private:
  // Both the argument that tells the script which cluster is meant and the directory of its
  // socket.
  QString dir_;
  QString port_;
  bool started_ = false;
  // Null if the start or the connection failed; otherwise open until the destructor runs.
  std::unique_ptr<clouddb::PgConnection> admin_;
};

class PostgresServerTest : public ::testing::Test {
 protected:
  // Skipping in SetUp also keeps the test body from running, so the tests need no check of their
  // own.
  void SetUp() override {
    if (!postgresTestServerAvailable()) GTEST_SKIP() << kNoPostgresReason;
  }
  // Settings shared by the tests. The server password is the one alice's role is given, so a test
  // with other roles has to replace it, as optionsOf does below.
  PostgresCloudOptions options(const QString& conninfo) {
    PostgresCloudOptions o;
    o.conninfo = conninfo;
    o.serverPassword = QStringLiteral("role password 1");
    o.accountPassphrase = QStringLiteral("account passphrase 1");
    // Made anew on each call, so two sets of options do not share one backend.
    o.secretBackend = makeInMemorySecretBackend();
    o.downloadsFolder = env_.root() + QStringLiteral("/downloads");
    // Short waits let the restart test see the connection come back soon.
    o.reconnectBackoffMin = std::chrono::milliseconds(50);
    o.reconnectBackoffMax = std::chrono::milliseconds(500);
    return o;
  }
  ScopedXdgEnvironment env_;
  const CloudZoneID zone_{QStringLiteral("NoteZone")};
};

// Turns the callback into a blocking call that returns nothing on success. The callback refers to
// the promise on this stack, which get() keeps alive until an answer arrives. The tests use it as
// the first request that shows whether the account can be reached.
std::optional<CloudError> userError(CloudContainer& c) {
  std::promise<std::optional<CloudError>> p;
  c.fetchUserRecordID([&](const auto&, const std::optional<CloudError>& e) { p.set_value(e); });
  return p.get_future().get();
}

// A server with a certificate for db.test from a CA of the test's own, on 127.0.0.1 and its
// socket. However the conninfo, a service file or the environment name it, a server on
// another machine is verified (certificate and host name) or not connected to at all; only
// the socket and a numeric loopback address go without.
TEST_F(PostgresServerTest, AServerIsVerifiedHoweverItIsNamedOnlySocketsAndLoopbackGoWithout) {
  if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty()) GTEST_SKIP() << "no openssl program to make certificates";
  QTemporaryDir certs;
  const QString dir = certs.path();
  // The only name the certificate is valid for; host=other.test must fail against it even at the
  // same address.
  QFile ext(dir + QStringLiteral("/server.ext"));
  ASSERT_TRUE(ext.open(QIODevice::WriteOnly));
  ext.write("subjectAltName=DNS:db.test\n");
  ext.close();
  const QString openssl = QStringLiteral("openssl");
  // The CA signs itself. The keys are left without a passphrase so that nothing has to be typed
  // when they are used.
  ASSERT_TRUE(runTool(openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=Brimwald Test CA",
                                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                      dir));
  ASSERT_TRUE(runTool(openssl, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                                "server.key", "-out", "server.csr", "-subj", "/CN=db.test"},
                      dir));
  // The extension file is passed here because openssl does not copy extensions from the request by
  // default; without it the certificate would lack the name.
  ASSERT_TRUE(runTool(openssl, {"x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                                "-out", "server.crt", "-days", "2", "-extfile", "server.ext"},
                      dir));
  QProcessEnvironment extra;
  extra.insert(QStringLiteral("PG_TEST_TCP_PORT"), QString::number(freeLoopbackPort()));
  extra.insert(QStringLiteral("PG_TEST_TLS_DIR"), dir);
  // Declared after the certificate folder, so it is destroyed first and the server stops before
  // its files are deleted.
  PrivateCluster cluster(extra);
  ASSERT_TRUE(cluster.started());
  ASSERT_TRUE(cluster.addRole(QStringLiteral("alice"), QStringLiteral("role password 1")));

  const QString ca = dir + QStringLiteral("/ca.crt");
  const QString services = dir + QStringLiteral("/pg_service.conf");
  QFile file(services);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // Here hostaddr decides where libpq connects and host decides which name the certificate must
  // carry, so db.test and other.test need no DNS. The port and the CA path fill several places
  // each.
  file.write(QStringLiteral("[bw]\nhost=db.test\nhostaddr=127.0.0.1\nport=%1\ndbname=brimwald\nsslrootcert=%2\n"
                            "[bw-other]\nhost=other.test\nhostaddr=127.0.0.1\nport=%1\ndbname=brimwald\nsslrootcert=%2\n"
                            "[bw-require]\nhost=db.test\nhostaddr=127.0.0.1\nport=%1\ndbname=brimwald\nsslmode=require\n")
                 .arg(cluster.port(), ca)
                 .toLocal8Bit());
  file.close();

  // The common end of most rows; each puts its host and TLS settings in front, with a space
  // between.
  const QString tcp = QStringLiteral("hostaddr=127.0.0.1 port=%1 dbname=brimwald user=alice").arg(cluster.port());
  const QByteArray serviceFile = services.toLocal8Bit();
  // With badCertificate the server was contacted and failed the check; with refused the settings
  // alone ruled the connection out.
  enum class Outcome { connects, badCertificate, refused };
  struct Case {
    const char* what;
    QString conninfo;
    QMap<QByteArray, QByteArray> environment;
    bool allowUnverified;
    Outcome outcome;
  } cases[] = {
      {"the certificate's name", QStringLiteral("host=db.test sslrootcert=%1 ").arg(ca) + tcp, {}, false, Outcome::connects},
      {"another name", QStringLiteral("host=other.test sslrootcert=%1 ").arg(ca) + tcp, {}, false, Outcome::badCertificate},
      {"a name that starts like loopback", QStringLiteral("host=127.db.example.org sslrootcert=%1 ").arg(ca) + tcp, {}, false,
       Outcome::badCertificate},
      {"the certificate's name, another CA", QStringLiteral("host=db.test sslrootcert=%1/server.crt ").arg(dir) + tcp, {},
       false, Outcome::badCertificate},
      {"the certificate's name, the system's roots", QStringLiteral("host=db.test ") + tcp, {}, false, Outcome::badCertificate},
      {"sslmode=require", QStringLiteral("host=db.test sslmode=require ") + tcp, {}, false, Outcome::refused},
      {"sslmode=require, allowed", QStringLiteral("host=db.test sslmode=require ") + tcp, {}, true, Outcome::connects},
      {"a service file", QStringLiteral("service=bw user=alice"), {{"PGSERVICEFILE", serviceFile}}, false, Outcome::connects},
      {"a service file, another name", QStringLiteral("service=bw-other user=alice"), {{"PGSERVICEFILE", serviceFile}}, false,
       Outcome::badCertificate},
      {"PGSERVICE, another name", QStringLiteral("user=alice"),
       {{"PGSERVICEFILE", serviceFile}, {"PGSERVICE", "bw-other"}}, false, Outcome::badCertificate},
      {"a service file's sslmode=require", QStringLiteral("service=bw-require user=alice"), {{"PGSERVICEFILE", serviceFile}},
       false, Outcome::refused},
      {"PGHOST and PGHOSTADDR", QStringLiteral("dbname=brimwald user=alice sslrootcert=") + ca,
       {{"PGHOST", "db.test"}, {"PGHOSTADDR", "127.0.0.1"}, {"PGPORT", cluster.port().toLatin1()}}, false, Outcome::connects},
      {"PGHOST of another name", QStringLiteral("dbname=brimwald user=alice sslrootcert=") + ca,
       {{"PGHOST", "other.test"}, {"PGHOSTADDR", "127.0.0.1"}, {"PGPORT", cluster.port().toLatin1()}}, false,
       Outcome::badCertificate},
      {"PGSSLMODE=require", QStringLiteral("host=db.test ") + tcp, {{"PGSSLMODE", "require"}}, false, Outcome::refused},
      {"127.0.0.1", QStringLiteral("host=127.0.0.1 port=%1 dbname=brimwald user=alice").arg(cluster.port()), {}, false,
       Outcome::connects},
      {"the socket", cluster.socketConninfo(QStringLiteral("brimwald"), QStringLiteral("alice")), {}, false, Outcome::connects},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<CloudError> e;
    {
      // Covers both the making of the container and its requests. The container is declared later
      // and so is destroyed first, while the row's variables are still set.
      ScopedLibpqEnvironment environment(c.environment);
      PostgresCloudOptions o = options(c.conninfo);
      o.allowUnverifiedServer = c.allowUnverified;
      auto container = makePostgresCloudContainer(o);
      e = userError(*container);
      // Writing a zone and a note shows that the accepted connection carries real work. Several
      // rows save the same Note-1 to alice's account, hence the policy allKeys instead of counting
      // on a new record.
      if (!e) {
        ASSERT_FALSE(modifyZones(container->privateDatabase(), {zone_.zoneName}));
        EXPECT_FALSE(modifyRecords(container->privateDatabase(), {makeNote(QStringLiteral("Note-1"), zone_, QStringLiteral("x"))},
                                   {}, true, CloudSavePolicy::allKeys)
                         .error);
      }
    }
    const std::string said = e ? e->description.toStdString() : std::string();
    switch (c.outcome) {
      case Outcome::connects: EXPECT_FALSE(e) << said; break;
      case Outcome::badCertificate:
        ASSERT_TRUE(e);
        // The word tells a failed verification apart from a server that could not be reached.
        EXPECT_TRUE(e->description.contains(QLatin1String("certificate"))) << said;
        break;
      case Outcome::refused:
        ASSERT_TRUE(e);
        // The refusal must also name the option that would permit the connection, so that the user
        // learns how to choose it.
        EXPECT_EQ(e->code, CloudErrorCode::notAuthenticated) << said;
        EXPECT_TRUE(e->description.contains(QLatin1String("allowUnverifiedServer=true"))) << said;
        break;
    }
  }
}

// A long upload is cut off by a restart and then repeated. The test checks that the cut one ends
// instead of hanging, that a repeat succeeds, and that observers saw the connection go and return.
TEST_F(PostgresServerTest, AServerRestartFailsTheRunningWorkCleanlyAndTheNextRunSucceeds) {
  PrivateCluster cluster;
  ASSERT_TRUE(cluster.started());
  ASSERT_TRUE(cluster.addRole(QStringLiteral("alice"), QStringLiteral("role password 1")));
  auto a = makePostgresCloudContainer(options(cluster.socketConninfo(QStringLiteral("brimwald"), QStringLiteral("alice"))));
  std::mutex mutex;
  QList<bool> reachability;
  // The callback may come on another thread than the test's, so the list is only touched under the
  // mutex.
  a->addReachabilityObserver([&](bool r) {
    std::lock_guard lock(mutex);
    reachability.append(r);
  });
  // The first request also brings the first reachability report, true. Note-Before is stored ahead
  // of the restart and must still be there afterwards.
  ASSERT_FALSE(modifyZones(a->privateDatabase(), {zone_.zoneName}));
  ASSERT_FALSE(modifyRecords(a->privateDatabase(), {makeNote(QStringLiteral("Note-Before"), zone_, QStringLiteral("kept"))}).error);

  // A large modification is under way when the server goes down.
  QTemporaryFile big;
  ASSERT_TRUE(big.open());
  big.write(QByteArray(4 * 1024 * 1024, 'b'));
  // The asset is read through its file name, so the buffered bytes have to be on disk first. Forty
  // records refer to these 4 MiB, which makes the upload long enough to be caught midway.
  big.flush();
  QList<CloudRecord> batch;
  for (int i = 0; i < 40; ++i) {
    CloudRecord r = makeNote(QStringLiteral("Note-Big-%1").arg(i), zone_, QStringLiteral("x"));
    r.setValue(QStringLiteral("blob"), CloudAsset{big.fileName()});
    batch.append(r);
  }
  // Runs on its own thread while this one watches the server. It uses the container and the batch
  // by reference, so neither may change before get() returns.
  auto running = std::async(std::launch::async, [&] { return modifyRecords(a->privateDatabase(), batch); });
  // A second session as brimwald_admin, because PostgreSQL hides the query text of other roles
  // from ordinary users.
  auto watcher = cluster.connect(QStringLiteral("brimwald"));
  // Waits until alice has an open transaction whose latest statement sends a piece of an asset.
  // After 5000 tries, at least five seconds, it goes on regardless and the restart may miss the
  // upload.
  for (int i = 0; i < 5000; ++i) {
    auto r = watcher->exec("SELECT count(*) FROM pg_stat_activity WHERE usename = 'alice' AND xact_start IS NOT NULL"
                           " AND query LIKE 'SELECT brimwald.put_asset_chunk%'");
    if (r.ok() && r.int64(0, 0) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  watcher.reset();
  ASSERT_TRUE(cluster.restart());
  const auto cut = running.get();
  ASSERT_TRUE(cut.finished);
  // No error is fine too, since the upload may have finished before the server went down. If there
  // is one it must be a network error, the kind that is worth retrying.
  if (cut.error) {
    EXPECT_TRUE(cut.error->code == CloudErrorCode::networkFailure || cut.error->code == CloudErrorCode::networkUnavailable)
        << cut.error->fullDescription().toStdString();
  }

  // The next run (the engine retries network errors) goes through; nothing was lost.
  ModifyOutcome again;
  // Only network errors lead to another attempt; success or a different error ends the loop at
  // once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A cut-off run may have been stored although its reply was lost, so the repeat must be able
    // to save over records that exist.
    again = modifyRecords(a->privateDatabase(), batch, {}, true, CloudSavePolicy::allKeys);
    if (!again.error || !(again.error->code == CloudErrorCode::networkFailure || again.error->code == CloudErrorCode::networkUnavailable))
      break;
  }
  EXPECT_FALSE(again.error) << again.error->fullDescription().toStdString();
  const auto all = fetchZoneChanges(a->privateDatabase(), zone_);
  // Forty from the batch and Note-Before. Repeats use the same names and so add nothing to the
  // count.
  EXPECT_EQ(all.changedNames().size(), 41);
  EXPECT_EQ(all.record(QStringLiteral("Note-Before"))->stringValue(QStringLiteral("searchable")), QStringLiteral("kept"));
  // The lock is taken anew for each try, so the observer can append between two of them.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return reachability.size() >= 3;
  }));
  std::lock_guard lock(mutex);
  // Connected, lost, connected again. Later entries are ignored, as the retries may have seen
  // further changes.
  EXPECT_EQ(reachability.mid(0, 3), (QList<bool>{true, false, true}));
}

// A server moved the way PostgreSQL's documentation describes (pg_dumpall --globals-only and
// pg_dump -Fc as the administrator, a new cluster, psql -f globals.sql, pg_restore) gives the
// roles new OIDs, some of them another role's old one. Until the administrator links the
// accounts again, nobody reaches an account that is not their own (a role whose OID and name
// both match keeps its account); the preparation lists the others and, as the administrator
// confirms, links each to the role of its name; then each user reads their own notes again.
TEST_F(PostgresServerTest, AServerDumpedAndRestoredIntoANewClusterKeepsEachAccountWithItsUser) {
  const QString pgbin = pgEnv("BRIMWALD_TEST_PGBIN");
  if (pgbin.isEmpty()) GTEST_SKIP() << "no PostgreSQL programs named (BRIMWALD_TEST_PGBIN)";
  // Created in this order, erin gets the lowest OID and bob the highest. pg_dumpall writes roles
  // sorted by name, so the new cluster creates bob first and the numbers shift between users.
  const QStringList users = {QStringLiteral("erin"), QStringLiteral("dora"), QStringLiteral("carol"), QStringLiteral("bob")};
  QTemporaryDir work;
  // The password follows the pattern the cluster uses for its first roles. Each user has a
  // passphrase of their own.
  const auto optionsOf = [&](const PrivateCluster& cluster, const QString& user) {
    PostgresCloudOptions o = options(cluster.socketConninfo(QStringLiteral("brimwald"), user));
    o.serverPassword = user + QStringLiteral(" password 1");
    o.accountPassphrase = user + QStringLiteral(" passphrase 1");
    return o;
  };
  // Kept outside the block because the old cluster is gone by the time the values are compared
  // with the new one.
  QMap<QString, qint64> oldOids;
  QMap<QString, CloudRecordID> userRecords;
  {
    PrivateCluster source({}, users);
    ASSERT_TRUE(source.started());
    for (const QString& user : users) {
      // Leaves each user one zone, one note and one subscription, which are counted after the
      // move.
      auto c = makePostgresCloudContainer(optionsOf(source, user));
      ASSERT_FALSE(modifyZones(c->privateDatabase(), {zone_.zoneName}));
      ASSERT_FALSE(modifyRecords(c->privateDatabase(), {makeNote(QStringLiteral("Note-") + user, zone_, user + QStringLiteral("'s note"))}).error);
      ASSERT_FALSE(saveSubscription(c->privateDatabase(), QStringLiteral("PrivateDatabase")));
      const auto id = userError(*c);
      ASSERT_FALSE(id);
      std::promise<std::optional<CloudRecordID>> p;
      c->fetchUserRecordID([&](const std::optional<CloudRecordID>& r, const auto&) { p.set_value(r); });
      userRecords.insert(user, *p.get_future().get());
    }
    auto admin = source.connect(QStringLiteral("postgres"));
    // The cast through regrole turns a role name into its OID. Roles belong to the whole cluster,
    // so any database will do for the query.
    for (const QString& user : users) oldOids.insert(user, admin->exec("SELECT $1::regrole::oid::bigint", {user}).int64(0, 0));
    const QStringList connection = {QStringLiteral("-h"), source.dir(), QStringLiteral("-p"), source.port(), QStringLiteral("-U"),
                                    QStringLiteral("brimwald_admin")};
    // Holds the roles with their password hashes and memberships but no database contents, so the
    // users can log in to the new cluster with their old passwords.
    ASSERT_TRUE(runTool(pgbin + QStringLiteral("/pg_dumpall"), connection + QStringList{"--globals-only", "-f", "globals.sql"}, work.path()));
    ASSERT_TRUE(runTool(pgbin + QStringLiteral("/pg_dump"), connection + QStringList{"-Fc", "-d", "brimwald", "-f", "brimwald.dump"}, work.path()));
  }

  PrivateCluster target({}, {}, true);
  ASSERT_TRUE(target.started());
  const QStringList connection = {QStringLiteral("-h"), target.dir(), QStringLiteral("-p"), target.port(), QStringLiteral("-U"),
                                  QStringLiteral("brimwald_admin")};
  // The globals name the administrator, who exists already: psql goes on past that one error.
  ASSERT_TRUE(runTool(pgbin + QStringLiteral("/psql"), connection + QStringList{"-X", "-q", "-d", "postgres", "-f", "globals.sql"}, work.path()));
  // Has to follow the globals, because the dump assigns ownership and rights to roles that must
  // exist by then. With -C it creates the brimwald database itself, hence the connection to
  // postgres.
  ASSERT_TRUE(runTool(pgbin + QStringLiteral("/pg_restore"), connection + QStringList{"-C", "-d", "postgres", "brimwald.dump"}, work.path()));
  auto admin = target.connect(QStringLiteral("brimwald"));
  QMap<QString, qint64> newOids;
  for (const QString& user : users) newOids.insert(user, admin->exec("SELECT $1::regrole::oid::bigint", {user}).int64(0, 0));
  // The move gave some user another's old OID (the roles are made again in another order).
  bool taken = false;
  // If erin had 16390 before and bob has 16390 now, an account found by OID alone would give bob
  // erin's notes. Without such an overlap the checks below would prove little.
  for (const QString& user : users)
    for (const QString& other : users) taken = taken || (user != other && newOids[user] == oldOids[other]);
  EXPECT_TRUE(taken);

  // Before the administrator acts: each user reaches their own account or none, never another's.
  const auto ownNotesOnly = [&](const QString& user, bool reachable) {
    SCOPED_TRACE(user.toStdString());
    auto info = std::get<PostgresConnectionInfo>(parsePostgresConnectionInfo(target.socketConninfo(QStringLiteral("brimwald"), user)));
    auto opened = clouddb::PgConnection::open(info.options, user + QStringLiteral(" password 1"));
    // Inside a lambda an ASSERT leaves only the lambda; the test itself goes on with the next
    // user.
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<clouddb::PgConnection>>(opened));
    auto& member = *std::get<std::unique_ptr<clouddb::PgConnection>>(opened);
    // Asks the server's function directly, so the count shows what the server gives out and not
    // what the client filters.
    auto seen = member.exec("SELECT name FROM brimwald.zone_changes('NoteZone', 0, 1000000, 1000, 1000000000)");
    ASSERT_TRUE(seen.ok());
    EXPECT_EQ(seen.rows(), reachable ? 1 : 0);
    if (seen.rows() == 1) {
      EXPECT_EQ(seen.text(0, 0), QStringLiteral("Note-") + user);
    }
    EXPECT_EQ(member.exec("SELECT count(*) FROM brimwald.subscriptions()").int64(0, 0), reachable ? 1 : 0);
    auto c = makePostgresCloudContainer(optionsOf(target, user));
    const auto e = userError(*c);
    // The same question through the container: a reachable account gives no error, and any other
    // must send the user to the preparation command.
    EXPECT_EQ(!e, reachable) << (e ? e->description.toStdString() : std::string());
    if (e) {
      EXPECT_EQ(e->code, CloudErrorCode::notAuthenticated);
      EXPECT_TRUE(e->description.contains(QLatin1String("--cloud-prepare-server"))) << e->description.toStdString();
    }
  };
  // The names are the same in both clusters, so an equal OID means that both match and the account
  // stays reachable.
  for (const QString& user : users) ownNotesOnly(user, newOids[user] == oldOids[user]);

  QStringList told;
  QStringList asked;
  CloudLoginPrompter p;
  // Answers for the database's owner, whose password came over with the globals. Other prompts are
  // recorded and confirmed.
  p.ask = [&](const QString& prompt, bool secret) -> std::optional<QString> {
    if (secret) return QStringLiteral("owner password 1");
    asked.append(prompt);
    return QStringLiteral("y");
  };
  p.tell = [&told](const QString& line) { told.append(line); };
  ASSERT_EQ(runPostgresCloudServerPreparation(p, target.socketConninfo(QStringLiteral("brimwald"), QStringLiteral("brimwald_owner"))), 0)
      << told.join('\n').toStdString();
  // One question covers the accounts together, and it must name exactly the users whose OID
  // changed. The surrounding words in the pattern keep a name from matching inside another.
  ASSERT_EQ(asked.size(), 1);
  for (const QString& user : users)
    EXPECT_EQ(asked[0].contains(QStringLiteral(" of %1 (").arg(user)), newOids[user] != oldOids[user]) << asked[0].toStdString();
  EXPECT_TRUE(told.join('\n').contains(QLatin1String("Linked to their roles again"))) << told.join('\n').toStdString();

  for (const QString& user : users) {
    SCOPED_TRACE(user.toStdString());
    ownNotesOnly(user, true);
    auto c = makePostgresCloudContainer(optionsOf(target, user));
    std::promise<std::optional<CloudRecordID>> id;
    c->fetchUserRecordID([&](const std::optional<CloudRecordID>& r, const auto&) { id.set_value(r); });
    // The same record ID as in the old cluster shows that the old account was linked and not a new
    // one made.
    EXPECT_EQ(id.get_future().get(), userRecords.value(user));
    const auto fetched = fetchZoneChanges(c->privateDatabase(), zone_);
    ASSERT_FALSE(fetched.error);
    // Compared before the next note is written, so exactly one name is expected.
    EXPECT_EQ(fetched.changedNames(), QStringList{QStringLiteral("Note-") + user});
    EXPECT_EQ(fetched.record(QStringLiteral("Note-") + user)->stringValue(QStringLiteral("searchable")), user + QStringLiteral("'s note"));
    // Saving has to work after the move as well as reading.
    EXPECT_FALSE(modifyRecords(c->privateDatabase(), {makeNote(QStringLiteral("Note-After-") + user, zone_, QStringLiteral("after the move"))}).error);
  }
  // Preparing again finds nothing left to link.
  asked.clear();
  // Each link matches its role by now, so the run succeeds without a question. Only the questions
  // were cleared; the lines told before are still in the list.
  EXPECT_EQ(runPostgresCloudServerPreparation(p, target.socketConninfo(QStringLiteral("brimwald"), QStringLiteral("brimwald_owner"))), 0);
  EXPECT_TRUE(asked.isEmpty());
}

}  // namespace
