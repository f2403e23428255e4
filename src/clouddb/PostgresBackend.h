#pragma once
// The work of the PostgreSQL cloud backend on one connection: the schema, the account
// (key, verifier, identity) and every operation. The container (PostgresCloudContainer.cpp)
// owns connections, threads, reachability and silent pushes.

#include "clouddb/CloudContainer.h"
#include "clouddb/PostgresCloud.h"
#include "clouddb/PostgresSql.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace brimwald::clouddb {

inline constexpr int kPostgresSchemaVersion = 5;
inline constexpr int kPostgresAssetChunkSize = 1 << 20;
// The advisory lock that serialises preparations of one database.
inline constexpr int kPostgresPrepareLockKey = 4242017;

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

// Creates the schema or brings it up to date (admin), step by step up to targetVersion
// (the current one unless a test asks for an earlier one).
std::optional<CloudError> upgradeSchema(PgConnection& c, int targetVersion = kPostgresSchemaVersion);

// Administration (PostgresCloudAdministration.cpp), on the administrator's connection.
// The question to put before an upgrade that holds the users' tables while it rewrites them
// (how much, for about how long); nothing when the upgrade due is quick. *failed: the schema
// could not be read.
std::optional<QString> questionBeforeLongUpgrade(PgConnection& c, bool* failed);
// Lists the accounts that no role reaches and, as the administrator confirms, links those
// whose role name exists to that role; what was found and done goes to notes.
void offerAccountRelinks(PgConnection& c, const std::function<bool(const QString&)>& confirm, QStringList* notes);
// Whether the connected role may see and end the members' sessions, and its name; the text
// that tells the administrator how to give it that right.
extern const char* const kEndSessionRightsQuery;
QString endSessionRightsMissing(const QString& role);

// Checks the schema and opens the account of the connected role, creating it on first use
// with the passphrase. A wrong or missing passphrase is credentialsRefused.
std::variant<std::shared_ptr<const PostgresAccount>, CloudError> openAccount(PgConnection& c, const QString& passphrase);

// The change numbers that this installation committed itself, so that its listening
// connection tells another installation's commit from its own: the silent push says nothing
// but that something changed. A commit is announced before its COMMIT goes out and settled
// once the answer is in; while one is out, nothing can be decided.
class OwnCommits {
 public:
  // `settled` runs (on the committing thread) when a commit settles after a question could
  // not be answered.
  explicit OwnCommits(std::function<void()> settled = {}) : settled_(std::move(settled)) {}
  void begin();
  // The numbers first..last were committed; nothing: the commit failed or its fate is unknown
  // (then its numbers count as another installation's, which at worst asks for one sync too
  // many).
  void end(std::optional<std::pair<qint64, qint64>> committed);
  // Whether every number in (after, through] is one of this installation's; nothing while a
  // commit of its own is still out. Numbers up to `through` are forgotten once answered.
  std::optional<bool> onlyOwn(qint64 after, qint64 through);

 private:
  std::mutex mutex_;
  int inFlight_ = 0;
  bool waiting_ = false;
  std::vector<std::pair<qint64, qint64>> ranges_;
  std::function<void()> settled_;
};

class PostgresOperations {
 public:
  // downloadPageBytes: the assets a fetch of changes keeps on disk at a time (PostgresCloudOptions).
  PostgresOperations(std::shared_ptr<const PostgresAccount> account, QString downloadsFolder,
                     std::shared_ptr<OwnCommits> ownCommits, qint64 downloadPageBytes = 16 * 1024 * 1024)
      : account_(std::move(account)),
        downloads_(std::move(downloadsFolder)),
        own_(std::move(ownCommits)),
        downloadPageBytes_(downloadPageBytes) {}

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
  std::shared_ptr<OwnCommits> own_;  // may be null (maintenance)
  qint64 downloadPageBytes_;
};

}  // namespace brimwald::clouddb
