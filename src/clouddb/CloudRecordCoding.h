#pragma once
// What both backends keep of a record and of a change position: a record's fields as stored
// (assets by reference, not by file), their byte form, and the change tokens handed to
// clients (which database or zone, in which incarnation, up to which change number).

#include "clouddb/CloudCoding.h"
#include "clouddb/CloudTypes.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

namespace brimwald::clouddb {

QDateTime fromMs(qint64 ms);
qint64 nowMs();

// ---- stored fields ----

// An asset as a record holds it: the backend's reference to its bytes (a content hash in the
// embedded backend, an upload id on the server) and its size.
struct StoredAsset {
  QString ref;
  qint64 size = 0;
};
using StoredValue = std::variant<QString, qint64, double, QDateTime, QByteArray, StoredAsset>;
using StoredFields = QList<std::pair<QString, StoredValue>>;

// The byte form of a field list (a count, then each key with its tagged value). The backends
// put their own header in front of it.
void writeStoredFields(ByteWriter& w, const StoredFields& fields);
// Nothing when an entry is malformed; the reader then is not ok().
std::optional<StoredFields> readStoredFields(ByteReader& r);

void setStored(StoredFields& fields, const QString& key, StoredValue value);
void removeStored(StoredFields& fields, const QString& key);
// The references of the assets the fields hold, in field order.
QStringList assetRefs(const StoredFields& fields);

// A stored version as a record: system fields, upload marker and values, each asset as `asset`
// hands it out.
CloudRecord recordFromStored(const QString& type, const CloudRecordID& id, const QString& tag, qint64 created,
                             qint64 modified, const StoredFields& fields, const std::optional<QString>& marker,
                             const std::function<CloudAsset(const StoredAsset&)>& asset);
// The same as a conflict hands it back: each asset without its file (CloudAsset::fetched()
// false), so that a conflict answer never downloads anything; the client fetches the records
// whose files it needs.
CloudRecord recordWithoutAssetFiles(const QString& type, const CloudRecordID& id, const QString& tag, qint64 created,
                                    qint64 modified, const StoredFields& fields, const std::optional<QString>& marker);

// A subscription's notification info as stored.
QByteArray encodeSubscriptionInfo(const CloudNotificationInfo& info);
CloudNotificationInfo decodeSubscriptionInfo(const QByteArray& data);

// ---- change tokens ----

struct TokenContent {
  quint8 kind = 0;  // 'D' database, 'Z' zone
  QString incarnation;
  QString zoneName;
  QString zoneIncarnation;
  qint64 seq = 0;
};

CloudServerChangeToken makeToken(const TokenContent& t);
// Nothing for a token that is not one of these (another backend's, or damaged).
std::optional<TokenContent> readToken(const CloudServerChangeToken& token);

CloudError tokenExpired();
CloudError zoneNotFound(const CloudZoneID& zone);

// Creates the folder in its parent and makes it private to the user. A missing parent is never
// made: a subfolder of an account folder that went away does not make the account folder again.
bool makePrivateFolder(const QString& path);

}  // namespace brimwald::clouddb
