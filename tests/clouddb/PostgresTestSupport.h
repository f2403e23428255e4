#pragma once
// The tests' PostgreSQL server: the throw-away cluster scripts/test starts (see
// tests/clouddb/pg_test_cluster.sh), found through BRIMWALD_TEST_PG* in the environment.
// Each PostgresTestDatabase is a fresh database with the schema, dropped at its end, and
// makes accounts (login roles with random SCRAM passwords and passphrases kept in a keyring
// of the test's own).

#include "clouddb/PostgresCloud.h"
#include "clouddb/PostgresSql.h"
#include "clouddb/CloudCoding.h"
#include "keychain/KeychainPasswordItem.h"

#include <QDir>
#include <QMap>
#include <QString>
#include <libpq-fe.h>
#include <memory>

namespace brimwald::test {

inline QString pgEnv(const char* name) { return QString::fromLocal8Bit(qgetenv(name)); }

inline bool postgresTestServerAvailable() { return !pgEnv("BRIMWALD_TEST_PGHOST").isEmpty(); }
inline constexpr const char* kNoPostgresReason =
    "no PostgreSQL test server configured (scripts/test starts one; see tests/clouddb/pg_test_cluster.sh)";

inline QString pgConninfo(const QString& dbname, const QString& user) {
  return QStringLiteral("host=%1 port=%2 dbname=%3 user=%4")
      .arg(pgEnv("BRIMWALD_TEST_PGHOST"), pgEnv("BRIMWALD_TEST_PGPORT").isEmpty() ? QStringLiteral("5432") : pgEnv("BRIMWALD_TEST_PGPORT"),
           dbname, user);
}

// A connection of the test's own (hand-written SQL).
inline std::unique_ptr<clouddb::PgConnection> pgConnect(const QString& dbname, const QString& user,
                                                         const std::optional<QString>& password = std::nullopt) {
  auto info = std::get<PostgresConnectionInfo>(parsePostgresConnectionInfo(pgConninfo(dbname, user)));
  auto opened = clouddb::PgConnection::open(info.options, password);
  if (auto* c = std::get_if<std::unique_ptr<clouddb::PgConnection>>(&opened)) return std::move(*c);
  return nullptr;
}

struct PostgresTestAccount {
  QString role;
  QString password;
  QString passphrase;
  QString conninfo;
};

class PostgresTestDatabase {
 public:
  PostgresTestDatabase() : name_(QStringLiteral("bw_") + clouddb::randomHex(8)) {
    admin_ = pgConnect(QStringLiteral("postgres"), pgEnv("BRIMWALD_TEST_PGADMIN"));
    if (!admin_) return;
    ok_ = admin_->run(QStringLiteral("CREATE DATABASE %1").arg(name_).toUtf8().constData());
    ok_ = ok_ && !preparePostgresCloudServer(pgConninfo(name_, pgEnv("BRIMWALD_TEST_PGADMIN")));
  }

  ~PostgresTestDatabase() {
    if (!admin_) return;
    admin_->run(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(name_).toUtf8().constData());
    for (const auto& a : accounts_) admin_->run(QStringLiteral("DROP ROLE IF EXISTS %1").arg(a.role).toUtf8().constData());
  }

  bool ok() const { return ok_; }
  QString error() const { return admin_ && admin_->failure() ? admin_->failure()->description : QStringLiteral("no admin connection"); }
  const QString& name() const { return name_; }

  // The account of that name (made on first use): a login role in brimwald_users.
  PostgresTestAccount account(const QString& key) {
    if (accounts_.contains(key)) return accounts_.value(key);
    PostgresTestAccount a;
    a.role = QStringLiteral("u_") + clouddb::randomHex(8);
    a.password = clouddb::randomHex(16);
    a.passphrase = QStringLiteral("passphrase ") + clouddb::randomHex(8);
    a.conninfo = pgConninfo(name_, a.role);
    char* verifier = PQencryptPasswordConn(admin_->handle(), a.password.toUtf8().constData(), a.role.toUtf8().constData(),
                                           "scram-sha-256");
    const QString sql = QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD '%2' IN ROLE brimwald_users")
                            .arg(a.role, QString::fromLatin1(verifier ? verifier : ""));
    if (verifier) PQfreemem(verifier);
    admin_->run(sql.toUtf8().constData());
    accounts_.insert(key, a);
    return a;
  }

  // Options of an installation of that account; secrets in the given keyring.
  PostgresCloudOptions options(const QString& key, std::shared_ptr<SecretBackend> secrets, const QString& downloads) {
    const PostgresTestAccount a = account(key);
    storePostgresCloudSecrets(a.conninfo, a.password, a.passphrase, secrets);
    PostgresCloudOptions o;
    o.conninfo = a.conninfo;
    o.secretBackend = std::move(secrets);
    o.downloadsFolder = downloads;
    o.accountFileInterval = std::chrono::milliseconds(100);
    o.reconnectBackoffMin = std::chrono::milliseconds(50);
    o.reconnectBackoffMax = std::chrono::milliseconds(500);
    return o;
  }

  clouddb::PgConnection& admin() { return *admin_; }

 private:
  QString name_;
  std::unique_ptr<clouddb::PgConnection> admin_;
  bool ok_ = false;
  QMap<QString, PostgresTestAccount> accounts_;
};

}  // namespace brimwald::test
