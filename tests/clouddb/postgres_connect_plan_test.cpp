// How a connection of the PostgreSQL backend reaches its server, decided on the options libpq
// really merges: the conninfo, a service file and the environment. Needs no server: the plan
// is made without connecting.

#include "PostgresTestSupport.h"
#include "clouddb/PostgresConnectPlan.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <openssl/x509.h>

using namespace brimwald;
using namespace brimwald::clouddb;
using namespace brimwald::test;

namespace {

using Kind = PostgresTransport::Kind;

// Returns the value of the first option with this key. A key the plan does not carry gives a null
// QString, which Qt compares equal to an empty one, so a check against "" passes for an absent
// option as well as for an empty one.
QString option(const PostgresConnectPlan& plan, const char* key) {
  for (const auto& [k, v] : plan.options)
    if (k == QLatin1String(key)) return v;
  return {};
}

TEST(PostgresConnectPlanTest, OnlySocketsAndNumericLoopbackGoWithoutVerificationHoweverTheServerIsNamed) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString services = dir.path() + QStringLiteral("/pg_service.conf");
  QFile file(services);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // The sections differ in what they leave out: bw-addr gives only an address, so a host has to
  // come from elsewhere, and bw-require gives a mode that the refusal must trace back to the
  // service file.
  file.write("# services of the test\n"
             "[bw]\nhost=db.test\ndbname=brimwald\n"
             "[bw-require]\nhost=db.test\nsslmode=require\n"
             "[bw-addr]\nhostaddr=10.9.9.9\n"
             "[bw-socket]\nhost=/run/brimwald\n");
  // Closing writes out QFile's buffer; the services are looked up by path through PGSERVICEFILE
  // and would otherwise be missing from the file.
  file.close();

  // Four of the values stand for a kind of transport; refused stands for a CloudError in place of
  // a plan.
  enum class Outcome { socket, loopback, verified, unverified, refused };
  // A row's host is compared only when a plan comes back, and its expected message only when the
  // plan is refused.
  struct Case {
    const char* what;
    const char* conninfo;
    QMap<QByteArray, QByteArray> environment;
    // Turns require and verify-ca from refused into unverified, while disable stays refused
    // because that connection would not be encrypted.
    bool allowUnverified;
    Outcome outcome;
    const char* host;  // the host the connection is pinned to ("" for none)
    const char* said;  // a part of the refusal ("" for none)
  } cases[] = {
      {"a socket", "host=/run/brimwald dbname=notes user=alice", {}, false, Outcome::socket, "/run/brimwald", ""},
      {"libpq's default socket", "dbname=notes user=alice", {}, false, Outcome::socket, "", ""},
      {"an abstract socket", "host=@brimwald dbname=notes", {}, false, Outcome::socket, "@brimwald", ""},
      {"127.0.0.1", "host=127.0.0.1 dbname=notes", {}, false, Outcome::loopback, "127.0.0.1", ""},
      {"another loopback address", "host=127.8.9.10 dbname=notes", {}, false, Outcome::loopback, "127.8.9.10", ""},
      {"::1", "host=::1 dbname=notes", {}, false, Outcome::loopback, "::1", ""},
      {"a loopback hostaddr", "hostaddr=127.0.0.1 dbname=notes", {}, false, Outcome::loopback, "", ""},
      {"loopback, a weak mode of its own", "host=127.0.0.1 sslmode=disable", {}, false, Outcome::loopback, "127.0.0.1", ""},
      {"a name", "host=db.example.org dbname=notes", {}, false, Outcome::verified, "db.example.org", ""},
      {"a name that starts like loopback", "host=127.db.example.org", {}, false, Outcome::verified, "127.db.example.org", ""},
      {"localhost is a name", "host=localhost", {}, false, Outcome::verified, "localhost", ""},
      {"a name at a loopback address", "host=127.db.example.org hostaddr=127.0.0.1", {}, false, Outcome::verified,
       "127.db.example.org", ""},
      {"loopback named, another address", "host=127.0.0.1 hostaddr=10.0.0.5", {}, false, Outcome::verified, "127.0.0.1", ""},
      {"a shortened loopback address", "host=127.1", {}, false, Outcome::verified, "127.1", ""},
      {"a socket and a name", "host=/run/a,db.example.org", {}, false, Outcome::verified, "/run/a,db.example.org", ""},
      {"verify-full", "host=db.example.org sslmode=verify-full", {}, false, Outcome::verified, "db.example.org", ""},
      {"prefer counts as none", "host=db.example.org sslmode=prefer", {}, false, Outcome::verified, "db.example.org", ""},
      {"require", "host=db.example.org sslmode=require", {}, false, Outcome::refused, "db.example.org",
       "sslmode=require, from the conninfo"},
      {"require, allowed", "host=db.example.org sslmode=require", {}, true, Outcome::unverified, "db.example.org", ""},
      {"verify-ca", "host=db.example.org sslmode=verify-ca", {}, false, Outcome::refused, "", "allowUnverifiedServer=true"},
      {"verify-ca, allowed", "host=db.example.org sslmode=verify-ca", {}, true, Outcome::unverified, "db.example.org", ""},
      {"disable, even allowed", "host=db.example.org sslmode=disable", {}, true, Outcome::refused, "", "not be encrypted"},
      {"allow", "host=db.example.org sslmode=allow", {}, false, Outcome::refused, "", "sslmode=allow"},
      {"a service's host", "service=bw user=alice", {{"PGSERVICEFILE", services.toLocal8Bit()}}, false, Outcome::verified,
       "db.test", ""},
      {"a service's mode", "service=bw-require", {{"PGSERVICEFILE", services.toLocal8Bit()}}, false, Outcome::refused, "",
       "from the service file"},
      {"a service's socket", "service=bw-socket", {{"PGSERVICEFILE", services.toLocal8Bit()}}, false, Outcome::socket,
       "/run/brimwald", ""},
      {"PGSERVICE's address under a loopback host", "host=127.0.0.1",
       {{"PGSERVICEFILE", services.toLocal8Bit()}, {"PGSERVICE", "bw-addr"}}, false, Outcome::verified, "127.0.0.1", ""},
      {"a service that is not defined", "service=nowhere", {{"PGSERVICEFILE", services.toLocal8Bit()}}, false,
       Outcome::refused, "", "nowhere"},
      {"PGHOST", "dbname=notes", {{"PGHOST", "db.test"}}, false, Outcome::verified, "db.test", ""},
      {"PGHOST of a socket", "dbname=notes", {{"PGHOST", "/run/brimwald"}}, false, Outcome::socket, "/run/brimwald", ""},
      {"PGHOSTADDR under a loopback host", "host=127.0.0.1", {{"PGHOSTADDR", "10.1.1.1"}}, false, Outcome::verified,
       "127.0.0.1", ""},
      {"PGSSLMODE", "host=db.example.org", {{"PGSSLMODE", "require"}}, false, Outcome::refused, "",
       "from PGSSLMODE in the environment"},
      {"PGSSLMODE under the conninfo's own", "host=db.example.org sslmode=verify-full", {{"PGSSLMODE", "disable"}}, false,
       Outcome::verified, "db.example.org", ""},
      {"PGREQUIRESSL", "host=db.example.org", {{"PGREQUIRESSL", "1"}}, false, Outcome::refused, "", "PGREQUIRESSL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Has to exist before the planner runs and lives until the end of this pass. Rows with an
    // empty environment, such as the default socket, expect no host and would fail if a PGHOST
    // were still set.
    ScopedLibpqEnvironment environment(c.environment);
    // Serves below as the reference for the sslmode the conninfo gave. std::get throws if the
    // conninfo did not parse.
    const auto info = std::get<PostgresConnectionInfo>(parsePostgresConnectionInfo(QString::fromLatin1(c.conninfo)));
    const auto planned = planPostgresConnection(info, c.allowUnverified);
    if (c.outcome == Outcome::refused) {
      ASSERT_TRUE(std::holds_alternative<CloudError>(planned));
      EXPECT_TRUE(std::get<CloudError>(planned).description.contains(QLatin1String(c.said)))
          << std::get<CloudError>(planned).description.toStdString();
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so reading the CloudError here
    // does not throw while a plan is present.
    ASSERT_TRUE(std::holds_alternative<PostgresConnectPlan>(planned)) << std::get<CloudError>(planned).description.toStdString();
    const auto& plan = std::get<PostgresConnectPlan>(planned);
    EXPECT_EQ(option(plan, "host"), QString::fromLatin1(c.host));
    switch (c.outcome) {
      case Outcome::socket:
        EXPECT_EQ(plan.transport.kind, Kind::socket);
        EXPECT_EQ(option(plan, "sslmode"), info.value(QStringLiteral("sslmode")));
        break;
      case Outcome::loopback:
        EXPECT_EQ(plan.transport.kind, Kind::loopback);
        EXPECT_EQ(option(plan, "sslmode"), info.value(QStringLiteral("sslmode")));
        break;
      case Outcome::verified:
        EXPECT_EQ(plan.transport.kind, Kind::verified);
        // A missing or weaker mode that was accepted has been raised by now: sslmode=prefer goes
        // in and verify-full comes out.
        EXPECT_EQ(option(plan, "sslmode"), QStringLiteral("verify-full"));
        EXPECT_FALSE(plan.transport.rootCertificates.isEmpty());
        break;
      case Outcome::unverified:
        EXPECT_EQ(plan.transport.kind, Kind::unverified);
        // With the caller's permission, require or verify-ca is kept rather than raised, so the
        // description has to state that the server is not verified.
        EXPECT_EQ(option(plan, "sslmode"), info.value(QStringLiteral("sslmode")));
        EXPECT_TRUE(plan.transport.description().contains(QLatin1String("WITHOUT verifying"))) << plan.transport.description().toStdString();
        break;
      case Outcome::refused: break;
    }
  }
}

// A verifying connection trusts the file sslrootcert names, else libpq's own default file
// where there is one, else the system's roots.
TEST(PostgresConnectPlanTest, AVerifiedServerIsCheckedAgainstTheGivenRootsOrTheSystems) {
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  // HOME points to an empty folder so that a root.crt of whoever runs the test cannot change the
  // result, and SSL_CERT_FILE gives the system's roots a known path.
  ScopedLibpqEnvironment environment({{"HOME", home.path().toLocal8Bit()}, {"SSL_CERT_FILE", "/etc/ssl/roots-of-the-test.pem"}});
  auto plan = [](const char* conninfo) {
    const auto info = std::get<PostgresConnectionInfo>(parsePostgresConnectionInfo(QString::fromLatin1(conninfo)));
    return std::get<PostgresConnectPlan>(planPostgresConnection(info, false));
  };

  // The test does not create this certificate file: the plan carries the path as given.
  const auto given = plan("host=db.test sslrootcert=/etc/brimwald/ca.crt");
  EXPECT_EQ(given.transport.rootCertificates, QStringLiteral("/etc/brimwald/ca.crt"));
  EXPECT_EQ(option(given, "sslrootcert"), QStringLiteral("/etc/brimwald/ca.crt"));

  // No root.crt exists under HOME yet, so the choice falls to the system's roots. Their path must
  // also be in the options, because libpq under verify-full otherwise looks for its own default
  // file and fails without it.
  const auto system = plan("host=db.test");
  EXPECT_EQ(system.transport.rootCertificates, QStringLiteral("/etc/ssl/roots-of-the-test.pem"));
  EXPECT_EQ(option(system, "sslrootcert"), QStringLiteral("/etc/ssl/roots-of-the-test.pem"));
  EXPECT_TRUE(system.transport.description().contains(QLatin1String("/etc/ssl/roots-of-the-test.pem")));

  // Must come after the system case, since the same conninfo now has to give another answer. An
  // empty file is enough: its presence decides, not its contents.
  ASSERT_TRUE(QDir(home.path()).mkpath(QStringLiteral(".postgresql")));
  QFile own(home.path() + QStringLiteral("/.postgresql/root.crt"));
  ASSERT_TRUE(own.open(QIODevice::WriteOnly));
  own.close();
  const auto libpqDefault = plan("host=db.test");
  EXPECT_EQ(libpqDefault.transport.rootCertificates, own.fileName());
  // The option stays unset because libpq finds its default file by itself; only the transport
  // names it.
  EXPECT_EQ(option(libpqDefault, "sslrootcert"), QString());
}

TEST(PostgresConnectPlanTest, LoopbackMeansANumericLoopbackAddress) {
  for (const char* yes : {"127.0.0.1", "127.255.0.9", "::1", "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(isNumericLoopbackAddress(QString::fromLatin1(yes))) << yes;
  for (const char* no : {"localhost", "127.db.example.org", "128.0.0.1", "10.0.0.1", "::2", "::ffff:10.0.0.1", "", "127.1",
                         "/run/brimwald"})
    EXPECT_FALSE(isNumericLoopbackAddress(QString::fromLatin1(no))) << no;
}

}  // namespace
