#pragma once
// The values a private cloud record database deals in: zone and record identifiers,
// records with typed fields and assets, server change tokens, database subscriptions,
// silent pushes and errors with the service's numeric codes.

#include <QByteArray>
#include <QDateTime>
#include <QHashFunctions>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace brimwald {

inline constexpr const char* kCloudDefaultZoneName = "_defaultZone";
inline constexpr const char* kCloudCurrentUserDefaultName = "__defaultOwner__";
inline constexpr int kCloudUploadMarkerMaxLength = 200;

struct CloudZoneID {
  QString zoneName;
  QString ownerName = QString::fromLatin1(kCloudCurrentUserDefaultName);

  CloudZoneID() = default;
  explicit CloudZoneID(QString zone, QString owner = QString::fromLatin1(kCloudCurrentUserDefaultName))
      : zoneName(std::move(zone)), ownerName(std::move(owner)) {}
  static CloudZoneID defaultZone() { return CloudZoneID(QString::fromLatin1(kCloudDefaultZoneName)); }
  bool isDefaultZone() const { return zoneName == QLatin1String(kCloudDefaultZoneName); }

  friend bool operator==(const CloudZoneID&, const CloudZoneID&) = default;
  friend bool operator<(const CloudZoneID& a, const CloudZoneID& b) {
    return std::pair(a.zoneName, a.ownerName) < std::pair(b.zoneName, b.ownerName);
  }
};
inline size_t qHash(const CloudZoneID& z, size_t seed = 0) { return qHashMulti(seed, z.zoneName, z.ownerName); }

struct CloudRecordID {
  QString recordName;
  CloudZoneID zoneID = CloudZoneID::defaultZone();

  CloudRecordID() = default;
  explicit CloudRecordID(QString name, CloudZoneID zone = CloudZoneID::defaultZone())
      : recordName(std::move(name)), zoneID(std::move(zone)) {}

  friend bool operator==(const CloudRecordID&, const CloudRecordID&) = default;
  friend bool operator<(const CloudRecordID& a, const CloudRecordID& b) {
    if (a.zoneID == b.zoneID) return a.recordName < b.recordName;
    return a.zoneID < b.zoneID;
  }
};
inline size_t qHash(const CloudRecordID& r, size_t seed = 0) { return qHashMulti(seed, r.recordName, r.zoneID); }

struct CloudRecordZone {
  CloudZoneID zoneID;
  friend bool operator==(const CloudRecordZone&, const CloudRecordZone&) = default;
};

// A file attached to a record. On the way up the layer reads the file when the
// modification runs; records coming down name a file that stays readable until the
// operation's final callback has returned, except in a fetch of zone changes, where it stays
// readable only until perRecordChanged for its record has returned (copy it to keep it).
// The server's record in a conflict comes without files: its assets name none (fetched()
// false), and a fetch of the record by identifier brings them.
struct CloudAsset {
  QString filePath;
  // The bytes under filePath never change (a new version is written as a new file and
  // renamed over it): a backend on the same file system may keep a second name for the file
  // instead of a copy of its bytes. Says how the file is kept, not what the value is.
  bool fixedBytes = false;
  bool fetched() const { return !filePath.isEmpty(); }
  friend bool operator==(const CloudAsset& a, const CloudAsset& b) { return a.filePath == b.filePath; }
};

// A field value: text, 64-bit integer (Booleans too), double, date, bytes or asset.
// std::monostate only appears in records sent up, where it removes the key on the server.
using CloudValue = std::variant<std::monostate, QString, qint64, double, QDateTime, QByteArray, CloudAsset>;

class CloudRecord {
 public:
  CloudRecord() = default;
  CloudRecord(QString recordType, CloudRecordID recordID);

  const QString& recordType() const { return recordType_; }
  const CloudRecordID& recordID() const { return recordID_; }
  // The server's change tag of the version this record was read from; none for a record
  // that never reached the server.
  const std::optional<QString>& recordChangeTag() const { return changeTag_; }
  const std::optional<QDateTime>& creationDate() const { return creationDate_; }
  const std::optional<QDateTime>& modificationDate() const { return modificationDate_; }

  // Fields in the order they were first set.
  const QList<std::pair<QString, CloudValue>>& fields() const { return fields_; }
  QStringList allKeys() const;
  bool contains(const QString& key) const;
  std::optional<CloudValue> value(const QString& key) const;
  // Sets (or, with std::monostate, removes on the next save) one field.
  void setValue(const QString& key, CloudValue value);
  // Forgets a field locally (it is then left as it is on the server by a save).
  void removeValue(const QString& key);

  // Typed reads: nothing when the key is missing or holds another type.
  std::optional<QString> stringValue(const QString& key) const;
  std::optional<qint64> int64Value(const QString& key) const;
  std::optional<double> doubleValue(const QString& key) const;
  std::optional<QDateTime> dateValue(const QString& key) const;
  std::optional<QByteArray> bytesValue(const QString& key) const;
  std::optional<CloudAsset> assetValue(const QString& key) const;
  // True when an asset field names no file (the server's record in a conflict).
  bool hasUnfetchedAssets() const;

  // The system fields (type, identifier, change tag, dates) as bytes, and back: a record
  // without user fields. Any defect in the bytes decodes to nothing.
  QByteArray encodeSystemFields() const;
  static std::optional<CloudRecord> decodeSystemFields(const QByteArray& data);
  // A copy with the system fields only.
  CloudRecord systemFieldsOnly() const;

  // Written by backends when they store or read a record.
  void setSystemFields(std::optional<QString> changeTag, std::optional<QDateTime> created,
                       std::optional<QDateTime> modified);

  // A short text (at most kCloudUploadMarkerMaxLength characters) that the client saving
  // this version gave it. The service keeps it with that version only and gives it back with
  // every read of the version; a save without one leaves none, whoever saves. It lets a
  // client recognise a version of its own whose answer it never got. Not part of the
  // system-field archive, nor of systemFieldsOnly().
  const std::optional<QString>& uploadMarker() const { return uploadMarker_; }
  void setUploadMarker(std::optional<QString> marker) { uploadMarker_ = std::move(marker); }

  // A readable, multi-line form for logs (field values shortened, assets by path).
  QString description() const;

  friend bool operator==(const CloudRecord&, const CloudRecord&) = default;

 private:
  QString recordType_;
  CloudRecordID recordID_;
  std::optional<QString> changeTag_;
  std::optional<QDateTime> creationDate_;
  std::optional<QDateTime> modificationDate_;
  std::optional<QString> uploadMarker_;
  QList<std::pair<QString, CloudValue>> fields_;
};

// An opaque position in a database's or a zone's history. Only the backend that made
// one reads its payload; clients keep its bytes (or the Base64 text of them).
class CloudServerChangeToken {
 public:
  // Wraps a backend's payload in the token envelope.
  static CloudServerChangeToken wrap(const QByteArray& payload);
  // Any defect in the bytes gives nothing.
  static std::optional<CloudServerChangeToken> fromData(const QByteArray& data);
  static std::optional<CloudServerChangeToken> fromBase64(const QString& text);

  const QByteArray& data() const { return data_; }
  QString toBase64() const;
  QByteArray payload() const;

  friend bool operator==(const CloudServerChangeToken&, const CloudServerChangeToken&) = default;

 private:
  explicit CloudServerChangeToken(QByteArray data) : data_(std::move(data)) {}
  QByteArray data_;
};

struct CloudNotificationInfo {
  QString alertBody;
  QString soundName;
  bool shouldSendContentAvailable = false;  // true: silent pushes
  friend bool operator==(const CloudNotificationInfo&, const CloudNotificationInfo&) = default;
};

// A database subscription: every committed change of the database is pushed to the
// other installations of the account.
struct CloudSubscription {
  QString subscriptionID;
  CloudNotificationInfo notificationInfo;
  friend bool operator==(const CloudSubscription&, const CloudSubscription&) = default;
};

// A silent push delivered to an installation.
struct CloudNotification {
  QString subscriptionID;
};

enum class CloudAccountStatus { couldNotDetermine = 0, available = 1, restricted = 2, noAccount = 3 };

// The service's error codes (the numbers are the platform's).
enum class CloudErrorCode : int {
  internalError = 1,
  partialFailure = 2,
  networkUnavailable = 3,
  networkFailure = 4,
  serviceUnavailable = 6,
  requestRateLimited = 7,
  notAuthenticated = 9,
  unknownItem = 11,
  invalidArguments = 12,
  serverRecordChanged = 14,
  assetFileNotFound = 16,
  changeTokenExpired = 21,
  batchRequestFailed = 22,
  zoneBusy = 23,
  quotaExceeded = 25,
  zoneNotFound = 26,
  limitExceeded = 27,
  userDeletedZone = 28,
  serverResponseLost = 34,
  // The account's storage cannot be used now (a cloud folder that is missing, unreadable or
  // read-only, a key missing from the keyring); the description says why and what to do.
  accountTemporarilyUnavailable = 36,
  // The account is there but refused this installation's credentials (a server password or an
  // account passphrase that was changed, or is missing): syncing waits until the user signs in
  // again. This backend's own code: the platform's service has no password of its own to refuse.
  credentialsRefused = 100,
};

struct CloudItemError;

struct CloudError {
  CloudErrorCode code = CloudErrorCode::internalError;
  QString description;                      // readable text for logs and the user
  std::optional<double> retryAfterSeconds;  // when the service asks to wait
  QString serverErrorDescription;           // the service's own short text, if any
  // For partialFailure: the error of every failed item, in the service's order.
  std::vector<CloudItemError> partialErrors;
  // For serverRecordChanged: the record as sent, the version the client based it on
  // (present exactly when the client sent a change tag; system fields only) and the
  // server's current record, its assets without files.
  std::shared_ptr<const CloudRecord> clientRecord;
  std::shared_ptr<const CloudRecord> ancestorRecord;
  std::shared_ptr<const CloudRecord> serverRecord;

  CloudError() = default;
  CloudError(CloudErrorCode c, QString text);

  int numericCode() const { return static_cast<int>(code); }
  QString localizedDescription() const;
  // Everything, item errors and conflict records included.
  QString fullDescription() const;
  const CloudError* partialErrorForRecord(const CloudRecordID& id) const;
  const CloudError* partialErrorForZone(const CloudZoneID& id) const;
};

// One failed item of a partial failure: a record, a zone or a subscription identifier.
struct CloudItemError {
  std::variant<CloudRecordID, CloudZoneID, QString> item;
  CloudError error;
};

QString cloudErrorCodeName(CloudErrorCode code);

// The service's short text (serverErrorDescription) of the error of a record that it holds
// but cannot read: its stored data are damaged, or were sealed with another key. The error's
// serverRecord, when present, holds the system fields of the version that cannot be read.
inline constexpr const char* kCloudUnreadableRecordDescription = "record unreadable";
CloudError unreadableRecordError(const CloudRecordID& id, const QString& recordType, const QString& changeTag,
                                 const QString& why);
bool isUnreadableRecordError(const CloudError& error);

}  // namespace brimwald
