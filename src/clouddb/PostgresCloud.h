#pragma once
// The cloud backend for installations on different machines: a PostgreSQL server that many
// accounts share, each account a login role of its own that reaches the shared tables only
// through the schema's functions, which keep to the rows of the calling role. Every record's fields (one map per record) travel sealed with AES-256-GCM under an
// account key derived from the account passphrase; the server sees record names, types,
// zones, change tags, sizes and times, never a field value. Assets are stored in chunks as
// they are (they are sealed files already).
//
// The account file names the backend:
//
//   [Account]
//   status=available
//   backend=postgresql
//   conninfo=host=db.example.org port=5432 dbname=brimwald user=alice
//
// The conninfo never holds a password. The server password and the account passphrase
// live in the keyring (service "Brimwald Cloud", account = the conninfo without secrets,
// groups "server-password" and "account-passphrase").

#include "clouddb/CloudContainer.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace brimwald {

class SecretBackend;

inline constexpr const char* kPostgresKeychainService = "Brimwald Cloud";
inline constexpr const char* kPostgresPasswordGroup = "server-password";
inline constexpr const char* kPostgresPassphraseGroup = "account-passphrase";
// Iterations of PBKDF2-HMAC-SHA256 for new accounts; fewer are refused.
inline constexpr int kPostgresAccountKeyIterations = 600000;
// The most iterations an account may ask for (ten times the default, a second or two on a
// slow machine); an account row asking for more is refused at sign-in.
inline constexpr int kPostgresAccountKeyIterationsMax = 6000000;

// A parsed conninfo: the connection options without any secret.
struct PostgresConnectionInfo {
  QList<std::pair<QString, QString>> options;  // keyword, value (non-empty values only)
  QString value(const QString& keyword) const;
  // The canonical text form ("host=... port=... dbname=... user=..."), the keyring account.
  QString canonical() const;
};

// Parses conninfo text (keyword=value form). A password (or any other secret) in the text,
// or text libpq cannot parse, is an error with a readable reason.
std::variant<PostgresConnectionInfo, QString> parsePostgresConnectionInfo(const QString& conninfo);

struct PostgresCloudOptions {
  QString conninfo;                                // without secrets
  std::shared_ptr<SecretBackend> secretBackend;    // null: the default keyring
  // Given here instead of read from the keyring (tools and tests); never stored by the container.
  std::optional<QString> serverPassword;
  std::optional<QString> accountPassphrase;
  CloudLimits limits;
  // Where fetched assets are handed out; empty: "Brimwald/Cloud Downloads" in the user's cache
  // folder ($XDG_CACHE_HOME), private to the user. What a killed run left there goes when the
  // next container starts.
  QString downloadsFolder;
  // A fetch of changes hands out assets a page at a time: a page takes records until their
  // assets reach this many bytes (a record with more comes alone), and its files are deleted
  // once its records were handed over, so that the folder never holds much more than one page.
  qint64 downloadPageBytes = 16 * 1024 * 1024;
  std::chrono::milliseconds reconnectBackoffMin{200};
  std::chrono::milliseconds reconnectBackoffMax{10000};
  std::chrono::milliseconds accountFileInterval{1000};  // how often the account file is looked at
  // How long a statement may wait for a lock, and run at all, before the server gives up
  // and the operation fails as busy (to be tried again later).
  std::chrono::milliseconds lockTimeout{10000};
  std::chrono::milliseconds statementTimeout{std::chrono::minutes(5)};
  // Only for benchmarks and the load run: when true the account file is not consulted.
  bool ignoreAccountFile = false;
  // A server on another machine may be reached over TLS without verifying it (the account
  // file's allowUnverifiedServer=true); otherwise only sslmode=verify-full connects there.
  bool allowUnverifiedServer = false;
};

// The backend over libpq. Connections are made when needed; the container reports
// reachability as its connections are lost and made again.
std::shared_ptr<CloudContainer> makePostgresCloudContainer(PostgresCloudOptions options);

// The container the account file names (backend=embedded, the default, or postgresql); for
// any other backend one whose every call fails with notAuthenticated.
std::shared_ptr<CloudContainer> makeCloudContainerFromAccount(std::shared_ptr<SecretBackend> secretBackend = {});

// The backend named in the account file, read afresh.
struct CloudBackendSettings {
  enum class Kind { embedded, postgresql, unknown } kind = Kind::embedded;
  QString conninfo;
  bool allowUnverifiedServer = false;  // allowUnverifiedServer=true
};
CloudBackendSettings currentCloudBackendSettings();

// Keeps the server password and the account passphrase of a conninfo in the keyring.
std::optional<QString> storePostgresCloudSecrets(const QString& conninfo, const QString& serverPassword,
                                                 const QString& accountPassphrase,
                                                 std::shared_ptr<SecretBackend> secretBackend = {});

// The command-line sign-in (brimwald --cloud-login): what it asks and tells.
struct CloudLoginPrompter {
  // Asks one line; secret: without echo. Nothing when the input ended.
  std::function<std::optional<QString>(const QString& prompt, bool secret)> ask;
  std::function<void(const QString& line)> tell;
};
// Standard input and standard error; secrets are read without echo on a terminal.
CloudLoginPrompter terminalCloudLoginPrompter();
// Asks for the server password and the account passphrase of the PostgreSQL account the
// account file names, checks both against the server (the first installation of an account
// creates it with the passphrase, asked twice) and only then keeps them in the keyring.
// Returns 0 on success, 1 on failure (with the reason told).
int runPostgresCloudLogin(const CloudLoginPrompter& prompter, std::shared_ptr<SecretBackend> secretBackend = {});

// The command-line preparation of a server (brimwald --cloud-prepare-server "<admin conninfo>"):
// asks the administrator's password (empty for none), creates or upgrades the schema (asking
// first when an upgrade holds the users' tables for a while), offers to link accounts to their
// roles again after a move of the server, and tells the outcome. Returns 0 on success, 1 on
// failure.
int runPostgresCloudServerPreparation(const CloudLoginPrompter& prompter, const QString& adminConninfo);

// Ends the sessions of brimwald_users members in the conninfo's database that have waited in
// a transaction for longer than idleLimit since their last statement; what it ended, one line
// each. The connected role needs pg_read_all_stats and pg_signal_backend (a superuser grants
// them; the error says how). No member's setting can keep its session from it.
std::variant<QStringList, CloudError> endIdlePostgresCloudSessions(const QString& adminConninfo,
                                                                  const std::optional<QString>& adminPassword,
                                                                  std::chrono::seconds idleLimit);
// The command-line form, for cron (brimwald --cloud-server-end-idle-sessions "<admin conninfo>"
// <minutes>): asks nothing (the password comes from libpq's password file), tells each session
// it ended. Returns 0 on success, 1 on failure.
int runPostgresCloudIdleSessionEnd(const CloudLoginPrompter& prompter, const QString& adminConninfo, int minutes);

// Administration, as the database's owner (never a superuser nor a role with BYPASSRLS, as
// whom every user's call would run): creates the schema or brings it to the current version
// (each step one transaction), the group role "brimwald_users" whose members may use it, and
// lets only that group connect to the database. No step waits more than
// kPostgresPrepareLockTimeoutSeconds for a lock: then it fails, holding nothing, and names the
// sessions in the way. `notes` receives what the administrator still has to do by hand.
// `confirm` is asked before an upgrade that holds the users' tables for a while and before
// accounts are linked to their roles again; without it (or answered no) neither happens.
inline constexpr int kPostgresPrepareLockTimeoutSeconds = 5;
// The connections one installation holds: its listener, and a pool of two for its work: the
// sync runs one request at a time, and the next one may start while the connection of the one
// before is still on its way back to the pool. Only a request that the sync stopped waiting
// for while the server still works on it takes one more for a while (the server's statement
// timeout ends it).
inline constexpr int kPostgresConnectionsPerInstallation = 3;
// The connection limit of a user's role for that many installations: each one's connections,
// and one for brimwald --cloud-login.
constexpr int postgresRoleConnectionLimit(int installations) { return installations * kPostgresConnectionsPerInstallation + 1; }
std::optional<CloudError> preparePostgresCloudServer(const QString& adminConninfo,
                                                     const std::optional<QString>& adminPassword = std::nullopt,
                                                     QStringList* notes = nullptr,
                                                     const std::function<bool(const QString&)>& confirm = {},
                                                     bool allowUnverifiedServer = false);

// Drops the account's deletion records older than tombstoneAge (change tokens from before
// the newest dropped one then expire).
std::optional<CloudError> collectPostgresCloudGarbage(const PostgresCloudOptions& options,
                                                      const CloudGarbageCollection& collection);

}  // namespace brimwald
