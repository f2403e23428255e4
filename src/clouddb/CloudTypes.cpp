/*
 * Implements the values passed between clients and backends: records with their fields, change
 * tokens and errors. System fields and tokens become bytes sealed under a magic of their own and
 * are checked when read back; field values are not part of either form. A field can be absent or
 * present with a removal mark (std::monostate), and the record's lookups differ in whether they
 * show that mark. The description functions build on each other, so an error's full text includes
 * its item errors and attached records.
 */
#include "clouddb/CloudTypes.h"

#include "clouddb/CloudCoding.h"

#include <QTimeZone>

namespace brimwald {

using clouddb::ByteReader;
using clouddb::ByteWriter;

namespace {

// Both magics are part of bytes that may already be stored by clients; with another value,
// existing data no longer unseals.
constexpr char kSystemFieldsMagic[4] = {'B', 'W', 'R', 'S'};
constexpr char kTokenMagic[4] = {'B', 'W', 'T', 'K'};
// Raise it when the layout in encodeSystemFields changes. The decoder accepts exactly this number,
// so older data then needs a branch of its own there.
constexpr quint8 kSystemFieldsVersion = 1;

// One second after the epoch is written as the flag 1 and then 1000, a missing date as the flag 0
// alone. readOptDate has to take the same steps.
void writeOptDate(ByteWriter& w, const std::optional<QDateTime>& d) {
  w.u8(d ? 1 : 0);
  if (d) w.i64(d->toMSecsSinceEpoch());
}

std::optional<QDateTime> readOptDate(ByteReader& r) {
  const quint8 flag = r.u8();
  if (flag != 1) return std::nullopt;
  // The bytes hold only the instant, so a date comes back in UTC whatever time zone it was set in,
  // and anything finer than a millisecond is lost.
  return QDateTime::fromMSecsSinceEpoch(r.i64(), QTimeZone::utc());
}

// The limit counts UTF-16 units before the ellipsis: a string of 60 stays whole, one of 61 becomes
// 60 units and the ellipsis.
QString shortened(QString s, int max = 60) {
  if (s.size() > max) s = s.left(max) + QStringLiteral("…");
  return s;
}

// Doubles get 17 significant digits, enough to tell any two finite values apart, so 0.1 shows as
// 0.10000000000000001. The last branch treats each type not named before it as an asset; a new
// value type needs its own branch above it.
QString valueDescription(const CloudValue& v) {
  return std::visit(
      [](const auto& x) -> QString {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return QStringLiteral("(removed)");
        else if constexpr (std::is_same_v<T, QString>) return QLatin1Char('"') + shortened(x) + QLatin1Char('"');
        else if constexpr (std::is_same_v<T, qint64>) return QString::number(x);
        else if constexpr (std::is_same_v<T, double>) return QString::number(x, 'g', 17);
        else if constexpr (std::is_same_v<T, QDateTime>) return x.toUTC().toString(Qt::ISODateWithMs);
        else if constexpr (std::is_same_v<T, QByteArray>) return QStringLiteral("<%1 bytes>").arg(x.size());
        else return QStringLiteral("<asset %1>").arg(x.filePath);
      },
      v);
}

QString zoneDescription(const CloudZoneID& z) { return z.zoneName + QLatin1Char(':') + z.ownerName; }

}  // namespace

CloudRecord::CloudRecord(QString recordType, CloudRecordID recordID)
    : recordType_(std::move(recordType)), recordID_(std::move(recordID)) {}

// Keys with a removal mark are left out, here and in contains(), while value() still returns the
// mark.
QStringList CloudRecord::allKeys() const {
  QStringList keys;
  for (const auto& [k, v] : fields_)
    if (!std::holds_alternative<std::monostate>(v)) keys.append(k);
  return keys;
}

bool CloudRecord::contains(const QString& key) const {
  for (const auto& f : fields_)
    if (f.first == key) return !std::holds_alternative<std::monostate>(f.second);
  return false;
}

// An absent key gives an empty optional, a key marked as removed an optional that holds
// std::monostate. Testing the optional alone therefore does not show that there is a value.
std::optional<CloudValue> CloudRecord::value(const QString& key) const {
  for (const auto& f : fields_)
    if (f.first == key) return f.second;
  return std::nullopt;
}

// Replaces in place, so a key occurs once and keeps its position. Setting std::monostate marks the
// key for removal: splitSavedFields then puts it among the removed keys.
void CloudRecord::setValue(const QString& key, CloudValue value) {
  for (auto& f : fields_) {
    if (f.first == key) {
      f.second = std::move(value);
      return;
    }
  }
  fields_.append({key, std::move(value)});
}

// Drops the entry itself and leaves no removal mark. A later save then does not mention the key,
// and fieldsAfterSave keeps the server's value unless the policy is allKeys.
void CloudRecord::removeValue(const QString& key) {
  fields_.removeIf([&](const auto& f) { return f.first == key; });
}

// Nothing is converted: doubleValue() on a field holding the qint64 5 gives nothing, not 5.0. An
// absent key, a removed key and a value of another type look the same to the caller.
template <class T>
static std::optional<T> typed(const CloudRecord& r, const QString& key) {
  const auto v = r.value(key);
  if (!v) return std::nullopt;
  if (const T* x = std::get_if<T>(&*v)) return *x;
  return std::nullopt;
}

std::optional<QString> CloudRecord::stringValue(const QString& key) const { return typed<QString>(*this, key); }
std::optional<qint64> CloudRecord::int64Value(const QString& key) const { return typed<qint64>(*this, key); }
std::optional<double> CloudRecord::doubleValue(const QString& key) const { return typed<double>(*this, key); }
std::optional<QDateTime> CloudRecord::dateValue(const QString& key) const { return typed<QDateTime>(*this, key); }
std::optional<QByteArray> CloudRecord::bytesValue(const QString& key) const { return typed<QByteArray>(*this, key); }
std::optional<CloudAsset> CloudRecord::assetValue(const QString& key) const { return typed<CloudAsset>(*this, key); }

// A conflict's server record can be like this, as its assets come without files. Check before
// relying on the files of a record taken from an error.
bool CloudRecord::hasUnfetchedAssets() const {
  for (const auto& [key, value] : fields_)
    if (const auto* asset = std::get_if<CloudAsset>(&value); asset && !asset->fetched()) return true;
  return false;
}

// The order of writes is the format, and decodeSystemFields has to read in the same order. Field
// values and the upload marker are not written, so a decoded record comes back without them.
QByteArray CloudRecord::encodeSystemFields() const {
  ByteWriter w;
  w.u8(kSystemFieldsVersion);
  w.str(recordType_);
  w.str(recordID_.recordName);
  w.str(recordID_.zoneID.zoneName);
  w.str(recordID_.zoneID.ownerName);
  w.optStr(changeTag_);
  writeOptDate(w, creationDate_);
  writeOptDate(w, modificationDate_);
  return clouddb::seal(kSystemFieldsMagic, w.data());
}

std::optional<CloudRecord> CloudRecord::decodeSystemFields(const QByteArray& data) {
  const auto payload = clouddb::unseal(kSystemFieldsMagic, data);
  if (!payload) return std::nullopt;
  ByteReader r(*payload);
  // Read before anything else, because the layout of the remaining bytes depends on it.
  if (r.u8() != kSystemFieldsVersion) return std::nullopt;
  CloudRecord rec;
  rec.recordType_ = r.str();
  rec.recordID_.recordName = r.str();
  rec.recordID_.zoneID.zoneName = r.str();
  rec.recordID_.zoneID.ownerName = r.str();
  rec.changeTag_ = r.optStr();
  rec.creationDate_ = readOptDate(r);
  rec.modificationDate_ = readOptDate(r);
  // The single reads above are not checked one by one, so rec may hold partial values until this
  // test. Type, record name and zone name are required, while the owner name may be empty and the
  // tag and dates may be missing.
  if (!r.finished() || rec.recordType_.isEmpty() || rec.recordID_.recordName.isEmpty() ||
      rec.recordID_.zoneID.zoneName.isEmpty())
    return std::nullopt;
  return rec;
}

// The upload marker is left behind along with the fields. checkSave uses this copy as the ancestor
// of a conflict.
CloudRecord CloudRecord::systemFieldsOnly() const {
  CloudRecord r(recordType_, recordID_);
  r.setSystemFields(changeTag_, creationDate_, modificationDate_);
  return r;
}

// Replaces all three at once: an empty optional clears the old value instead of keeping it.
void CloudRecord::setSystemFields(std::optional<QString> changeTag, std::optional<QDateTime> created,
                                  std::optional<QDateTime> modified) {
  changeTag_ = std::move(changeTag);
  creationDate_ = std::move(created);
  modificationDate_ = std::move(modified);
}

QString CloudRecord::description() const {
  // The four strings go in with one arg() call, which substitutes in a single pass, so a "%4"
  // inside a record name is not taken for a placeholder.
  QString s = QStringLiteral("<CloudRecord recordType=%1 recordID=%2 (%3) recordChangeTag=%4")
                  .arg(recordType_, recordID_.recordName, zoneDescription(recordID_.zoneID),
                       changeTag_.value_or(QStringLiteral("none")));
  if (creationDate_) s += QStringLiteral(" created=") + creationDate_->toUTC().toString(Qt::ISODateWithMs);
  if (modificationDate_) s += QStringLiteral(" modified=") + modificationDate_->toUTC().toString(Qt::ISODateWithMs);
  if (uploadMarker_) s += QStringLiteral(" uploadMarker=") + *uploadMarker_;
  s += QStringLiteral(" {");
  // Walks the raw fields instead of allKeys(), so keys marked as removed appear too, as
  // "(removed)".
  for (const auto& [k, v] : fields_) s += QStringLiteral("\n  ") + k + QStringLiteral(" = ") + valueDescription(v);
  s += QStringLiteral("\n}>");
  return s;
}

// Takes the bare payload and seals it. Bytes that are already sealed belong in fromData(), or they
// would be sealed twice.
CloudServerChangeToken CloudServerChangeToken::wrap(const QByteArray& payload) {
  return CloudServerChangeToken(clouddb::seal(kTokenMagic, payload));
}

// Unsealing serves only as a check, and the token keeps the sealed bytes as given. What the
// payload means is not examined here; readToken does that.
std::optional<CloudServerChangeToken> CloudServerChangeToken::fromData(const QByteArray& data) {
  if (!clouddb::unseal(kTokenMagic, data)) return std::nullopt;
  return CloudServerChangeToken(data);
}

std::optional<CloudServerChangeToken> CloudServerChangeToken::fromBase64(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  // By default Qt skips characters that are not Base64, so damaged text could still decode to
  // something. Aborting refuses it, including non-Latin-1 characters, which toLatin1() turns into
  // question marks.
  const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return fromData(*decoded);
}

QString CloudServerChangeToken::toBase64() const { return QString::fromLatin1(data_.toBase64()); }

// An empty result can mean data that does not unseal as well as a token made around an empty
// payload.
QByteArray CloudServerChangeToken::payload() const { return clouddb::unseal(kTokenMagic, data_).value_or(QByteArray()); }

CloudError::CloudError(CloudErrorCode c, QString text) : code(c), description(std::move(text)) {}

QString cloudErrorCodeName(CloudErrorCode code) {
  // There is no default label, so that compilers can warn when an enumerator has no case.
  switch (code) {
    case CloudErrorCode::internalError: return QStringLiteral("internalError");
    case CloudErrorCode::partialFailure: return QStringLiteral("partialFailure");
    case CloudErrorCode::networkUnavailable: return QStringLiteral("networkUnavailable");
    case CloudErrorCode::networkFailure: return QStringLiteral("networkFailure");
    case CloudErrorCode::serviceUnavailable: return QStringLiteral("serviceUnavailable");
    case CloudErrorCode::requestRateLimited: return QStringLiteral("requestRateLimited");
    case CloudErrorCode::notAuthenticated: return QStringLiteral("notAuthenticated");
    case CloudErrorCode::unknownItem: return QStringLiteral("unknownItem");
    case CloudErrorCode::invalidArguments: return QStringLiteral("invalidArguments");
    case CloudErrorCode::serverRecordChanged: return QStringLiteral("serverRecordChanged");
    case CloudErrorCode::assetFileNotFound: return QStringLiteral("assetFileNotFound");
    case CloudErrorCode::changeTokenExpired: return QStringLiteral("changeTokenExpired");
    case CloudErrorCode::batchRequestFailed: return QStringLiteral("batchRequestFailed");
    case CloudErrorCode::zoneBusy: return QStringLiteral("zoneBusy");
    case CloudErrorCode::quotaExceeded: return QStringLiteral("quotaExceeded");
    case CloudErrorCode::zoneNotFound: return QStringLiteral("zoneNotFound");
    case CloudErrorCode::limitExceeded: return QStringLiteral("limitExceeded");
    case CloudErrorCode::userDeletedZone: return QStringLiteral("userDeletedZone");
    case CloudErrorCode::serverResponseLost: return QStringLiteral("serverResponseLost");
    case CloudErrorCode::accountTemporarilyUnavailable: return QStringLiteral("accountTemporarilyUnavailable");
    case CloudErrorCode::credentialsRefused: return QStringLiteral("credentialsRefused");
  }
  // Reached for a number outside the cases above, for instance one cast from an integer: 99 gives
  // "code 99".
  return QStringLiteral("code %1").arg(int(code));
}

QString CloudError::localizedDescription() const {
  return description.isEmpty() ? cloudErrorCodeName(code) : description;
}

static QString itemDescription(const CloudItemError& e) {
  if (const auto* r = std::get_if<CloudRecordID>(&e.item))
    return r->recordName + QStringLiteral(" (") + zoneDescription(r->zoneID) + QLatin1Char(')');
  if (const auto* z = std::get_if<CloudZoneID>(&e.item)) return zoneDescription(*z);
  // std::get throws when the item holds another type than a string, so a further kind of item
  // needs its own branch before this line.
  return std::get<QString>(e.item);
}

QString CloudError::fullDescription() const {
  // The number is filled in first, then name and text together in one pass, so placeholders inside
  // the error text stay as they are.
  QString s = QStringLiteral("<CloudError %1 (%2) \"%3\"").arg(numericCode()).arg(cloudErrorCodeName(code), localizedDescription());
  if (retryAfterSeconds) s += QStringLiteral(" retryAfter=%1").arg(*retryAfterSeconds);
  if (!serverErrorDescription.isEmpty()) s += QStringLiteral(" server=\"%1\"").arg(serverErrorDescription);
  // Recursive, so an item that failed with a conflict prints its records too. The indent does not
  // grow with the depth.
  for (const auto& item : partialErrors)
    s += QStringLiteral("\n  ") + itemDescription(item) + QStringLiteral(": ") + item.error.fullDescription();
  if (clientRecord) s += QStringLiteral("\n  client: ") + clientRecord->description();
  if (ancestorRecord) s += QStringLiteral("\n  ancestor: ") + ancestorRecord->description();
  if (serverRecord) s += QStringLiteral("\n  server: ") + serverRecord->description();
  return s + QLatin1Char('>');
}

// The pointer leads into partialErrors, so it is valid only while this error lives and that list
// is unchanged. The first match counts, and null means no error is listed for the record, not that
// the record was saved.
const CloudError* CloudError::partialErrorForRecord(const CloudRecordID& id) const {
  for (const auto& e : partialErrors)
    if (const auto* r = std::get_if<CloudRecordID>(&e.item); r && *r == id) return &e.error;
  return nullptr;
}

// Finds only errors listed under the zone itself; an error of a record in that zone does not
// count. The pointer has the same lifetime as in partialErrorForRecord.
const CloudError* CloudError::partialErrorForZone(const CloudZoneID& id) const {
  for (const auto& e : partialErrors)
    if (const auto* z = std::get_if<CloudZoneID>(&e.item); z && *z == id) return &e.error;
  return nullptr;
}

// The attached record names the version that could not be read by type, ID and change tag, without
// dates or fields. An empty field list here therefore does not mean an empty record on the server.
// The tag is the one checkSave compares, so a save carrying it passes that check while this
// version stands.
CloudError unreadableRecordError(const CloudRecordID& id, const QString& recordType, const QString& changeTag,
                                 const QString& why) {
  CloudError e(CloudErrorCode::internalError, why);
  e.serverErrorDescription = QString::fromLatin1(kCloudUnreadableRecordDescription);
  auto version = std::make_shared<CloudRecord>(recordType, id);
  version->setSystemFields(changeTag, std::nullopt, std::nullopt);
  e.serverRecord = std::move(version);
  return e;
}

// The description text alone is the mark and the error code is not looked at. Code that passes
// such an error on has to keep serverErrorDescription unchanged, or the error is no longer
// recognized.
bool isUnreadableRecordError(const CloudError& error) {
  return error.serverErrorDescription == QLatin1String(kCloudUnreadableRecordDescription);
}

}  // namespace brimwald
