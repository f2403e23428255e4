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

// The environment variables through which libpq finds a server, unset for the life of the
// object except those given; the earlier values come back at its end. Set it before a
// container starts and end it after the container is gone (libpq reads them on every
// connection, on the container's threads).
class ScopedLibpqEnvironment {
 public:
  explicit ScopedLibpqEnvironment(const QMap<QByteArray, QByteArray>& values = {}) {
    for (const char* name : {"PGHOST", "PGHOSTADDR", "PGPORT", "PGSSLMODE", "PGREQUIRESSL", "PGSERVICE", "PGSERVICEFILE",
                             "PGSYSCONFDIR", "PGSSLROOTCERT", "PGDATABASE", "PGUSER"}) {
      saved_.insert(name, qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt);
      qunsetenv(name);
    }
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (!saved_.contains(it.key()))
        saved_.insert(it.key(), qEnvironmentVariableIsSet(it.key().constData()) ? std::optional<QByteArray>(qgetenv(it.key().constData()))
                                                                                 : std::nullopt);
      qputenv(it.key().constData(), it.value());
    }
  }
  ~ScopedLibpqEnvironment() {
    for (auto it = saved_.begin(); it != saved_.end(); ++it) {
      if (it.value()) qputenv(it.key().constData(), *it.value());
      else qunsetenv(it.key().constData());
    }
  }
  ScopedLibpqEnvironment(const ScopedLibpqEnvironment&) = delete;
  ScopedLibpqEnvironment& operator=(const ScopedLibpqEnvironment&) = delete;

 private:
  QMap<QByteArray, std::optional<QByteArray>> saved_;
};

struct PostgresTestAccount {
  QString role;
  QString password;
  QString passphrase;
  QString conninfo;
};

// A login role with a SCRAM password, made by a superuser connection (`extra`: further
// options of CREATE ROLE).
inline bool createTestRole(clouddb::PgConnection& superuser, const QString& role, const QString& password,
                           const QString& extra = {}) {
  char* verifier = PQencryptPasswordConn(superuser.handle(), password.toUtf8().constData(), role.toUtf8().constData(),
                                         "scram-sha-256");
  const QString sql =
      QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD '%2' %3").arg(role, QString::fromLatin1(verifier ? verifier : ""), extra);
  if (verifier) PQfreemem(verifier);
  return superuser.run(sql.toUtf8().constData());
}

// The group role of the users, made once for the cluster by a superuser, so that the
// databases' owners (who may not create roles) can prepare their databases.
inline bool ensureUsersGroup(clouddb::PgConnection& superuser) {
  return superuser.run("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'brimwald_users') THEN"
                       " CREATE ROLE brimwald_users NOLOGIN; END IF;"
                       " EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL; END $$");
}

class PostgresTestDatabase {
 public:
  // The database belongs to a role of its own, neither superuser nor BYPASSRLS, which
  // prepares it as an administrator would.
  PostgresTestDatabase()
      : name_(QStringLiteral("bw_") + clouddb::randomHex(8)),
        owner_(QStringLiteral("own_") + clouddb::randomHex(8)),
        ownerPassword_(clouddb::randomHex(16)) {
    admin_ = pgConnect(QStringLiteral("postgres"), pgEnv("BRIMWALD_TEST_PGADMIN"));
    if (!admin_) return;
    ok_ = ensureUsersGroup(*admin_) && createTestRole(*admin_, owner_, ownerPassword_) &&
          admin_->run(QStringLiteral("CREATE DATABASE %1 OWNER %2").arg(name_, owner_).toUtf8().constData());
    ok_ = ok_ && !preparePostgresCloudServer(ownerConninfo(), ownerPassword_);
  }

  ~PostgresTestDatabase() {
    if (!admin_) return;
    admin_->run(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(name_).toUtf8().constData());
    for (const auto& a : accounts_) admin_->run(QStringLiteral("DROP ROLE IF EXISTS %1").arg(a.role).toUtf8().constData());
    for (const QString& db : extraDatabases_)
      admin_->run(QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(db).toUtf8().constData());
    admin_->run(QStringLiteral("DROP ROLE IF EXISTS %1").arg(owner_).toUtf8().constData());
  }

  bool ok() const { return ok_; }
  QString error() const { return admin_ && admin_->failure() ? admin_->failure()->description : QStringLiteral("no admin connection"); }
  const QString& name() const { return name_; }
  // The database's owner, who prepares it.
  const QString& owner() const { return owner_; }
  const QString& ownerPassword() const { return ownerPassword_; }
  QString ownerConninfo(const QString& db = {}) const { return pgConninfo(db.isEmpty() ? name_ : db, owner_); }
  // Another database of the same owner, dropped with this one, not prepared.
  QString makeDatabase() {
    const QString db = QStringLiteral("bw_x_") + clouddb::randomHex(6);
    if (!admin_->run(QStringLiteral("CREATE DATABASE %1 OWNER %2").arg(db, owner_).toUtf8().constData())) return {};
    extraDatabases_.append(db);
    return db;
  }

  // The account of that name (made on first use): a login role in brimwald_users.
  PostgresTestAccount account(const QString& key) {
    if (accounts_.contains(key)) return accounts_.value(key);
    PostgresTestAccount a;
    a.role = QStringLiteral("u_") + clouddb::randomHex(8);
    a.password = clouddb::randomHex(16);
    a.passphrase = QStringLiteral("passphrase ") + clouddb::randomHex(8);
    a.conninfo = pgConninfo(name_, a.role);
    createTestRole(*admin_, a.role, a.password, QStringLiteral("IN ROLE brimwald_users"));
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
  QString owner_;
  QString ownerPassword_;
  QStringList extraDatabases_;
  std::unique_ptr<clouddb::PgConnection> admin_;
  bool ok_ = false;
  QMap<QString, PostgresTestAccount> accounts_;
};

}  // namespace brimwald::test
