/*
 * Translates between the layer's values and bytes: record fields, subscription info and change
 * tokens each have a writer and a reader that must agree on the order and type of the items.
 * Stored fields are an ordered list of key and value pairs, which recordFromStored turns into a
 * CloudRecord, with the caller deciding how a stored asset becomes a CloudAsset. The rest are
 * small helpers for times, errors and folders.
 */
#include "clouddb/CloudRecordCoding.h"

#include <QFile>
#include <QTimeZone>

#include <cerrno>

#include <sys/stat.h>

namespace brimwald::clouddb {

QDateTime fromMs(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms, QTimeZone::utc()); }
qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

namespace {
// These numbers, 1 to 6, are part of the written bytes: reordering them or inserting one would
// make existing data read as another type.
enum : quint8 { kString = 1, kInt64, kDouble, kDate, kBytes, kAsset };
}  // namespace

// Layout: the count, then key, type number and value for each field. One field "n" holding the
// qint64 5 becomes 1, "n", 2, 5.
void writeStoredFields(ByteWriter& w, const StoredFields& fields) {
  w.u32(quint32(fields.size()));
  for (const auto& [key, value] : fields) {
    w.str(key);
    // The final branch takes StoredAsset, so a new alternative in StoredValue needs a branch here
    // and a case in readStoredFields. Dates keep just their milliseconds and come back in UTC.
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, QString>) w.u8(kString), w.str(v);
          else if constexpr (std::is_same_v<T, qint64>) w.u8(kInt64), w.i64(v);
          else if constexpr (std::is_same_v<T, double>) w.u8(kDouble), w.f64(v);
          else if constexpr (std::is_same_v<T, QDateTime>) w.u8(kDate), w.i64(v.toMSecsSinceEpoch());
          else if constexpr (std::is_same_v<T, QByteArray>) w.u8(kBytes), w.bytes(v);
          else w.u8(kAsset), w.str(v.ref), w.i64(v.size);
        },
        value);
  }
}

std::optional<StoredFields> readStoredFields(ByteReader& r) {
  const quint32 n = r.u32();
  StoredFields fields;
  // ok() is tested on each round, so a damaged count does not keep the loop going after a failed
  // read.
  for (quint32 i = 0; i < n && r.ok(); ++i) {
    QString key = r.str();
    switch (r.u8()) {
      case kString: fields.append({key, r.str()}); break;
      case kInt64: fields.append({key, r.i64()}); break;
      case kDouble: fields.append({key, r.f64()}); break;
      case kDate: fields.append({key, fromMs(r.i64())}); break;
      case kBytes: fields.append({key, r.bytes()}); break;
      case kAsset: {
        StoredAsset a;
        a.ref = r.str();
        a.size = r.i64();
        fields.append({key, a});
        break;
      }
      // An unknown type has no known length, so nothing after it could be read.
      default: return std::nullopt;
    }
  }
  if (!r.ok()) return std::nullopt;
  return fields;
}

void setStored(StoredFields& fields, const QString& key, StoredValue value) {
  // Replacing in place keeps the field's position; a new key goes to the end.
  for (auto& f : fields) {
    if (f.first == key) {
      f.second = std::move(value);
      return;
    }
  }
  fields.append({key, std::move(value)});
}

void removeStored(StoredFields& fields, const QString& key) {
  fields.removeIf([&](const auto& f) { return f.first == key; });
}

QStringList assetRefs(const StoredFields& fields) {
  QStringList refs;
  for (const auto& [key, value] : fields)
    if (const auto* a = std::get_if<StoredAsset>(&value)) refs.append(a->ref);
  return refs;
}

CloudRecord recordFromStored(const QString& type, const CloudRecordID& id, const QString& tag, qint64 created,
                             qint64 modified, const StoredFields& fields, const std::optional<QString>& marker,
                             const std::function<CloudAsset(const StoredAsset&)>& asset) {
  CloudRecord r(type, id);
  r.setSystemFields(tag, fromMs(created), fromMs(modified));
  r.setUploadMarker(marker);
  for (const auto& [key, value] : fields) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, StoredAsset>) r.setValue(key, asset(v));
          else r.setValue(key, v);
        },
        value);
  }
  return r;
}

CloudRecord recordWithoutAssetFiles(const QString& type, const CloudRecordID& id, const QString& tag, qint64 created,
                                    qint64 modified, const StoredFields& fields, const std::optional<QString>& marker) {
  // Asset fields stay present in the record, each with a default CloudAsset.
  return recordFromStored(type, id, tag, created, modified, fields, marker, [](const StoredAsset&) { return CloudAsset{}; });
}

QByteArray encodeSubscriptionInfo(const CloudNotificationInfo& info) {
  ByteWriter w;
  w.str(info.alertBody);
  w.str(info.soundName);
  w.u8(info.shouldSendContentAvailable ? 1 : 0);
  return w.take();
}

CloudNotificationInfo decodeSubscriptionInfo(const QByteArray& data) {
  ByteReader r(data);
  CloudNotificationInfo info;
  info.alertBody = r.str();
  info.soundName = r.str();
  info.shouldSendContentAvailable = r.u8() == 1;
  return info;
}

CloudServerChangeToken makeToken(const TokenContent& t) {
  ByteWriter w;
  w.u8(t.kind);
  w.str(t.incarnation);
  // Only kind 'Z' carries a zone name and zone incarnation, and seq comes last for either kind.
  // readToken repeats this test, so both must change together.
  if (t.kind == 'Z') {
    w.str(t.zoneName);
    w.str(t.zoneIncarnation);
  }
  w.i64(t.seq);
  return CloudServerChangeToken::wrap(w.data());
}

std::optional<TokenContent> readToken(const CloudServerChangeToken& token) {
  const QByteArray payload = token.payload();
  ByteReader r(payload);
  TokenContent t;
  t.kind = r.u8();
  t.incarnation = r.str();
  if (t.kind == 'Z') {
    t.zoneName = r.str();
    t.zoneIncarnation = r.str();
  } else if (t.kind != 'D') {
    return std::nullopt;
  }
  t.seq = r.i64();
  // finished() is asked here rather than ok(): the token is the whole payload, while stored fields
  // may be followed by more data in the same reader.
  if (!r.finished()) return std::nullopt;
  return t;
}

CloudError tokenExpired() {
  return CloudError(CloudErrorCode::changeTokenExpired,
                    QStringLiteral("The change token is no longer valid; fetch the changes from the beginning."));
}

CloudError zoneNotFound(const CloudZoneID& zone) {
  return CloudError(CloudErrorCode::zoneNotFound, QStringLiteral("The zone \"%1\" does not exist.").arg(zone.zoneName));
}

bool makePrivateFolder(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) return false;
  // Narrows a folder that already existed, and sets the mode regardless of the umask. Missing
  // parent folders are not created.
  return ::chmod(name.constData(), 0700) == 0;
}

}  // namespace brimwald::clouddb
