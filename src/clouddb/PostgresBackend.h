#pragma once
// The work of the PostgreSQL cloud backend on one connection: the schema, the account
// (key, verifier, identity) and every operation. The container (PostgresCloudContainer.cpp)
// owns connections, threads, reachability and silent pushes.

#include "clouddb/CloudContainer.h"
#include "clouddb/PostgresCloud.h"
#include "clouddb/PostgresSql.h"

#include <memory>
#include <optional>
#include <variant>

namespace brimwald::clouddb {

inline constexpr int kPostgresSchemaVersion = 1;
inline constexpr int kPostgresAssetChunkSize = 1 << 20;

// What an installation knows of its account once the passphrase was checked.
struct PostgresAccount {
  QByteArray key;  // 32 bytes, the account key
  QString incarnation;
  QString userRecordName;
  QString channel;  // the notification channel of the account (derived from the key)
  ~PostgresAccount() { key.fill('\0'); }
};

// Seals and opens one record's field map: AES-256-GCM under the account key, with the
// zone, record name and type as associated data.
QByteArray sealRecordFields(const QByteArray& key, const CloudRecordID& id, const QString& type, const QByteArray& plain);
std::optional<QByteArray> openRecordFields(const QByteArray& key, const CloudRecordID& id, const QString& type,
                                           const QByteArray& sealed);

// PBKDF2-HMAC-SHA256 (cached in this process per salt, iterations and passphrase).
QByteArray deriveAccountKey(const QString& passphrase, const QByteArray& salt, int iterations);

// Creates the schema or brings it up to date (admin).
std::optional<CloudError> upgradeSchema(PgConnection& c);

// Checks the schema and opens the account of the connected role, creating it on first use
// with the passphrase. A wrong passphrase is notAuthenticated.
std::variant<std::shared_ptr<const PostgresAccount>, CloudError> openAccount(PgConnection& c, const QString& passphrase);

// The options a connection is opened with: the parsed ones, and sslmode=verify-full for a
// host that is neither a Unix socket nor loopback unless the conninfo names a mode.
QList<std::pair<QString, QString>> postgresConnectOptions(const PostgresConnectionInfo& info);

class PostgresOperations {
 public:
  PostgresOperations(std::shared_ptr<const PostgresAccount> account, QString downloadsFolder, QString installation)
      : account_(std::move(account)), downloads_(std::move(downloadsFolder)), installation_(std::move(installation)) {}

  void fetchDatabaseChanges(PgConnection& c, const CloudFetchDatabaseChangesOperation& op);
  void fetchRecordZoneChanges(PgConnection& c, const CloudFetchRecordZoneChangesOperation& op);
  void fetchRecordZones(PgConnection& c, const CloudFetchRecordZonesOperation& op);
  void modifyRecordZones(PgConnection& c, const CloudModifyRecordZonesOperation& op);
  void fetchRecords(PgConnection& c, const CloudFetchRecordsOperation& op);
  void modifyRecords(PgConnection& c, const CloudModifyRecordsOperation& op, const CloudLimits& limits);
  void fetchSubscriptions(PgConnection& c, const CloudFetchSubscriptionsOperation& op);
  void modifySubscriptions(PgConnection& c, const CloudModifySubscriptionsOperation& op);
  std::optional<CloudError> collectGarbage(PgConnection& c, const CloudGarbageCollection& options);

  const PostgresAccount& account() const { return *account_; }
  const QString& downloadsFolder() const { return downloads_; }

 private:
  bool zoneIDAcceptable(const CloudZoneID& zone) const;
  std::shared_ptr<const PostgresAccount> account_;
  QString downloads_;
  QString installation_;
};

}  // namespace brimwald::clouddb
