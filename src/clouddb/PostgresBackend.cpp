#include "clouddb/PostgresBackend.h"

#include "clouddb/CloudChangePaging.h"
#include "clouddb/CloudCoding.h"
#include "clouddb/CloudOperationSupport.h"
#include "clouddb/CloudRecordCoding.h"
#include "clouddb/CloudSaveRules.h"
#include "crypto/EncryptedContainer.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMessageAuthenticationCode>
#include <QSet>
#include <QTimeZone>

#include <libpq-fe.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <map>
#include <mutex>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimwald::clouddb {

namespace {

// What one statement of a read brings at most: the fields of a page of records, the chunks
// of assets.
constexpr qint64 kRecordBytesPerRead = 8 * 1024 * 1024;
constexpr qint64 kAssetBytesPerRead = 3 * 1024 * 1024;
// How many sealed bytes of records one statement of a modification carries.
constexpr qsizetype kRecordBytesPerStatement = 256 * 1024;
constexpr int kSaltSize = 16;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;
constexpr quint8 kSealVersion = 1;
constexpr const char* kVerifierText = "brimwald account key check";

CloudError error(CloudErrorCode code, const QString& text) { return CloudError(code, text); }

CloudError failureOf(PgConnection& c, const QString& what) {
  if (c.failure()) return *c.failure();
  return error(CloudErrorCode::internalError, QStringLiteral("The cloud server failed (%1).").arg(what));
}

// ---- sealing -----------------------------------------------------------------------------

QByteArray gcm(bool encrypt, const QByteArray& key, const QByteArray& nonce, const QByteArray& aad,
               const QByteArray& input, QByteArray* tag, bool* ok) {
  *ok = false;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || key.size() != 32) return {};
  const auto* k = reinterpret_cast<const unsigned char*>(key.constData());
  const auto* iv = reinterpret_cast<const unsigned char*>(nonce.constData());
  if ((encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
               : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)) != 1)
    return {};
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) return {};
  if ((encrypt ? EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, iv) : EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k, iv)) != 1)
    return {};
  int n = 0;
  if (!aad.isEmpty() &&
      (encrypt ? EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.constData()), int(aad.size()))
               : EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.constData()), int(aad.size()))) != 1)
    return {};
  QByteArray out(input.size() + 16, Qt::Uninitialized);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* in = reinterpret_cast<const unsigned char*>(input.constData());
  int written = 0;
  if ((encrypt ? EVP_EncryptUpdate(ctx.get(), o, &written, in, int(input.size()))
               : EVP_DecryptUpdate(ctx.get(), o, &written, in, int(input.size()))) != 1)
    return {};
  if (encrypt) {
    int fin = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), o + written, &fin) != 1) return {};
    written += fin;
    tag->resize(kTagSize);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag->data()) != 1) return {};
  } else {
    if (tag->size() != kTagSize || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag->data()) != 1) return {};
    int fin = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), o + written, &fin) != 1) {
      OPENSSL_cleanse(out.data(), size_t(out.size()));
      return {};
    }
    written += fin;
  }
  out.resize(written);
  *ok = true;
  return out;
}

QByteArray seal(const QByteArray& key, const QByteArray& aad, const QByteArray& plain) {
  const QByteArray nonce = EncryptedContainer::secureRandomBytes(kNonceSize);
  QByteArray tag;
  bool ok = false;
  const QByteArray cipher = gcm(true, key, nonce, aad, plain, &tag, &ok);
  if (!ok) return {};
  return QByteArray(1, char(kSealVersion)) + nonce + cipher + tag;
}

std::optional<QByteArray> open(const QByteArray& key, const QByteArray& aad, const QByteArray& sealed) {
  if (sealed.size() < 1 + kNonceSize + kTagSize || quint8(sealed[0]) != kSealVersion) return std::nullopt;
  const QByteArray nonce = sealed.mid(1, kNonceSize);
  QByteArray tag = sealed.right(kTagSize);
  const QByteArray cipher = sealed.mid(1 + kNonceSize, sealed.size() - 1 - kNonceSize - kTagSize);
  bool ok = false;
  QByteArray plain = gcm(false, key, nonce, aad, cipher, &tag, &ok);
  if (!ok) return std::nullopt;
  return plain;
}

QByteArray recordAad(const CloudRecordID& id, const QString& type) {
  ByteWriter w;
  w.str(QStringLiteral("brimwald record fields 1"));
  w.str(id.zoneID.zoneName);
  w.str(id.recordName);
  w.str(type);
  return w.take();
}

QByteArray verifierAad() { return QByteArrayLiteral("brimwald account verifier 1"); }

// ---- stored fields -------------------------------------------------------------------

// A version byte, the upload marker (kept with that version only), then the field list.
// Assets are referred to by their upload id.
constexpr quint8 kFieldsVersion = 1;

QByteArray encodeFields(const StoredFields& fields, const std::optional<QString>& marker) {
  ByteWriter w;
  w.u8(kFieldsVersion);
  w.optStr(marker);
  writeStoredFields(w, fields);
  return w.take();
}

struct StoredVersion {
  StoredFields fields;
  std::optional<QString> marker;
};

std::optional<StoredVersion> decodeFields(const QByteArray& data) {
  ByteReader r(data);
  if (r.u8() != kFieldsVersion) return std::nullopt;
  std::optional<QString> marker = r.optStr();
  std::optional<StoredFields> fields = readStoredFields(r);
  if (!fields || !r.finished()) return std::nullopt;
  return StoredVersion{std::move(*fields), std::move(marker)};
}

// A record's asset ids are stored as one string joined by commas (asset ids are hex).
QString joinIDs(const QStringList& ids) { return ids.join(QLatin1Char(',')); }
QList<QByteArray> utf8List(const QStringList& texts) {
  QList<QByteArray> out;
  out.reserve(texts.size());
  for (const QString& t : texts) out.append(t.toUtf8());
  return out;
}
QStringList splitIDs(const QString& text) { return text.split(QLatin1Char(','), Qt::SkipEmptyParts); }

// A record whose sealed fields do not open, or whose assets do not come down whole.
CloudError damaged(const CloudRecordID& id, const QString& type, const QString& tag) {
  return unreadableRecordError(
      id, type, tag,
      QStringLiteral("The record \"%1\" on the server is damaged or sealed with another key.").arg(id.recordName));
}

// Rolls back whatever the connection still has open when the scope ends.
class TransactionGuard {
 public:
  explicit TransactionGuard(PgConnection& c) : c_(c) {}
  ~TransactionGuard() { c_.rollbackIfOpen(); }

 private:
  PgConnection& c_;
};

// The silent push of a committed write, whose payload says nothing but that something
// changed. It goes out after the commit, as a transaction of its own: a notification that
// cannot go out (the server's queue full, say) never fails the write, and an installation
// that misses one still syncs on its timer.
void announceCommit(PgConnection& c, const QString& channel) {
  const bool failedBefore = c.failure().has_value();
  c.exec("SELECT pg_notify($1, '')", {channel});
  if (!failedBefore) c.clearFailure();
}

// The account's counter and purge mark, read in the current transaction (optionally locking
// the row, which serialises the account's writers).
struct Counter {
  qint64 seq = 0;
  qint64 purged = 0;
};

const char* counterQuery(bool lock) {
  return lock ? "SELECT seq, purged_through FROM brimwald.lock_counter()"
              : "SELECT seq, purged_through FROM brimwald.counter()";
}

std::optional<Counter> counterFrom(PgConnection& c, const PgResult& r) {
  if (!r.ok()) return std::nullopt;
  if (r.rows() != 1) {
    c.setFailure(error(CloudErrorCode::notAuthenticated, QStringLiteral("The cloud account does not exist on the server.")));
    return std::nullopt;
  }
  return Counter{r.int64(0, 0), r.int64(0, 1)};
}

std::optional<Counter> readCounter(PgConnection& c, bool lock) { return counterFrom(c, c.exec(counterQuery(lock))); }

std::optional<QString> liveZone(PgConnection& c, const QString& name, bool* failed) {
  PgResult r = c.exec("SELECT incarnation FROM brimwald.live_zone($1)", {name});
  if (!r.ok()) {
    *failed = true;
    return std::nullopt;
  }
  if (r.rows() == 0) return std::nullopt;
  return r.text(0, 0);
}

}  // namespace

QByteArray sealRecordFields(const QByteArray& key, const CloudRecordID& id, const QString& type, const QByteArray& plain) {
  return seal(key, recordAad(id, type), plain);
}

std::optional<QByteArray> openRecordFields(const QByteArray& key, const CloudRecordID& id, const QString& type,
                                           const QByteArray& sealed) {
  return open(key, recordAad(id, type), sealed);
}

QByteArray deriveAccountKey(const QString& passphrase, const QByteArray& salt, int iterations) {
  static std::mutex mutex;
  static std::map<QByteArray, QByteArray> cache;
  static const QByteArray pepper = EncryptedContainer::secureRandomBytes(32);
  const QByteArray utf8 = passphrase.toUtf8();
  const QByteArray id = QMessageAuthenticationCode::hash(utf8 + '\0' + salt + '\0' + QByteArray::number(iterations), pepper,
                                                         QCryptographicHash::Sha256);
  {
    std::lock_guard lock(mutex);
    if (auto it = cache.find(id); it != cache.end()) return it->second;
  }
  QByteArray key(32, Qt::Uninitialized);
  if (PKCS5_PBKDF2_HMAC(utf8.constData(), int(utf8.size()), reinterpret_cast<const unsigned char*>(salt.constData()),
                        int(salt.size()), iterations, EVP_sha256(), 32, reinterpret_cast<unsigned char*>(key.data())) != 1)
    return {};
  std::lock_guard lock(mutex);
  if (cache.size() > 64) cache.clear();
  cache[id] = key;
  return key;
}

// ---- schema ------------------------------------------------------------------------------

namespace {

const char* const kSchemaStep1[] = {
    "CREATE TABLE brimwald.accounts(owner name PRIMARY KEY DEFAULT current_user, incarnation text NOT NULL,"
    " user_record text NOT NULL, seq bigint NOT NULL DEFAULT 0, purged_through bigint NOT NULL DEFAULT 0,"
    " key_salt bytea NOT NULL, key_iterations integer NOT NULL, verifier bytea NOT NULL)",
    "CREATE TABLE brimwald.zones(owner name NOT NULL DEFAULT current_user, name text NOT NULL,"
    " incarnation text NOT NULL, change_seq bigint NOT NULL, deleted boolean NOT NULL, modified bigint NOT NULL,"
    " PRIMARY KEY(owner, name))",
    "CREATE INDEX zones_by_seq ON brimwald.zones(owner, change_seq)",
    "CREATE TABLE brimwald.records(owner name NOT NULL DEFAULT current_user, zone text NOT NULL, name text NOT NULL,"
    " type text NOT NULL, tag text NOT NULL, created bigint NOT NULL, modified bigint NOT NULL, seq bigint NOT NULL,"
    " deleted boolean NOT NULL, fields bytea, assets text NOT NULL DEFAULT '', PRIMARY KEY(owner, zone, name))",
    "CREATE INDEX records_by_seq ON brimwald.records(owner, zone, seq)",
    "CREATE TABLE brimwald.asset_chunks(owner name NOT NULL DEFAULT current_user, asset text NOT NULL,"
    " n integer NOT NULL, data bytea NOT NULL, PRIMARY KEY(owner, asset, n))",
    // Sealed bytes do not compress: no attempts.
    "ALTER TABLE brimwald.asset_chunks ALTER COLUMN data SET STORAGE EXTERNAL",
    "ALTER TABLE brimwald.records ALTER COLUMN fields SET STORAGE EXTERNAL",
    "CREATE TABLE brimwald.subscriptions(owner name NOT NULL DEFAULT current_user, id text NOT NULL,"
    " info bytea NOT NULL, PRIMARY KEY(owner, id))",
    "ALTER TABLE brimwald.accounts ENABLE ROW LEVEL SECURITY",
    "ALTER TABLE brimwald.zones ENABLE ROW LEVEL SECURITY",
    "ALTER TABLE brimwald.records ENABLE ROW LEVEL SECURITY",
    "ALTER TABLE brimwald.asset_chunks ENABLE ROW LEVEL SECURITY",
    "ALTER TABLE brimwald.subscriptions ENABLE ROW LEVEL SECURITY",
    "CREATE POLICY own_rows ON brimwald.accounts USING (owner = current_user) WITH CHECK (owner = current_user)",
    "CREATE POLICY own_rows ON brimwald.zones USING (owner = current_user) WITH CHECK (owner = current_user)",
    "CREATE POLICY own_rows ON brimwald.records USING (owner = current_user) WITH CHECK (owner = current_user)",
    "CREATE POLICY own_rows ON brimwald.asset_chunks USING (owner = current_user) WITH CHECK (owner = current_user)",
    "CREATE POLICY own_rows ON brimwald.subscriptions USING (owner = current_user) WITH CHECK (owner = current_user)",
    "GRANT USAGE ON SCHEMA brimwald TO brimwald_users",
    "GRANT SELECT ON brimwald.schema_version TO brimwald_users",
    "GRANT SELECT, INSERT, UPDATE, DELETE ON brimwald.accounts, brimwald.zones, brimwald.records,"
    " brimwald.asset_chunks, brimwald.subscriptions TO brimwald_users",
    // The owner column of the account row can never change hands.
    "REVOKE UPDATE ON brimwald.accounts FROM brimwald_users",
    "GRANT UPDATE (seq, purged_through) ON brimwald.accounts TO brimwald_users",
};

// Version 2: the users' roles reach the shared tables only through these functions. They
// run as the schema's owner with a fixed search path, and each keeps to the rows of the
// calling login role: inside a function current_user is the function's owner, so the caller
// is session_user, which no member can change (SET ROLE changes only current_user). Without
// any right on the tables a role can neither lock, truncate nor scan them, so no user can
// hold up another's work. The functions' owner check is the only wall: row-level security
// does not restrict the tables' owner, as whom the functions run (version 3 drops it).
#define BW_FUNCTION(signature, returns, volatility, body)                                                  \
  "CREATE FUNCTION brimwald." signature " RETURNS " returns " LANGUAGE sql " volatility                    \
  " SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$ " body " $fn$"
// The statements that read records or chunks by name or by number are planned with the
// arguments at hand each time, as a statement of the client's own would be: a plan made once
// without them may walk a whole zone (or every chunk) where an index leads straight there.
#define BW_PLANNED_EACH_CALL(signature, returns, volatility, body)                                           \
  "CREATE FUNCTION brimwald." signature " RETURNS " returns " LANGUAGE plpgsql " volatility                \
  " SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $fn$ BEGIN " body " END $fn$"
const char* const kSchemaStep2[] = {
    // The account.
    BW_FUNCTION("account()",
                "TABLE(incarnation text, user_record text, key_salt bytea, key_iterations integer, verifier bytea)",
                "STABLE",
                "SELECT a.incarnation, a.user_record, a.key_salt, a.key_iterations, a.verifier FROM brimwald.accounts a"
                " WHERE a.owner = session_user"),
    BW_FUNCTION("create_account(p_incarnation text, p_user_record text, p_salt bytea, p_iterations integer,"
                " p_verifier bytea, p_zone text, p_zone_incarnation text, p_now bigint)",
                "void", "VOLATILE",
                "INSERT INTO brimwald.accounts(owner, incarnation, user_record, key_salt, key_iterations, verifier)"
                " VALUES(session_user, $1, $2, $3, $4, $5) ON CONFLICT (owner) DO NOTHING;"
                " INSERT INTO brimwald.zones(owner, name, incarnation, change_seq, deleted, modified)"
                " VALUES(session_user, $6, $7, 0, false, $8) ON CONFLICT (owner, name) DO NOTHING"),
    BW_FUNCTION("counter()", "TABLE(seq bigint, purged_through bigint)", "STABLE",
                "SELECT a.seq, a.purged_through FROM brimwald.accounts a WHERE a.owner = session_user"),
    // Serialises the account's writers until the caller's transaction ends.
    BW_FUNCTION("lock_counter()", "TABLE(seq bigint, purged_through bigint)", "VOLATILE",
                "SELECT a.seq, a.purged_through FROM brimwald.accounts a WHERE a.owner = session_user FOR UPDATE"),
    // Ends a write: the zones' and the account's change numbers, and the silent push, whose
    // payload says nothing but that something changed.
    BW_FUNCTION("commit_changes(p_zones text[], p_seq bigint, p_now bigint, p_channel text)", "void", "VOLATILE",
                "UPDATE brimwald.zones SET change_seq = $2, modified = $3 WHERE owner = session_user AND name = ANY($1);"
                " UPDATE brimwald.accounts SET seq = $2 WHERE owner = session_user;"
                " SELECT pg_notify($4, '')"),
    // Zones.
    BW_FUNCTION("live_zone(p_zone text)", "TABLE(incarnation text)", "STABLE",
                "SELECT z.incarnation FROM brimwald.zones z WHERE z.owner = session_user AND z.name = $1 AND NOT z.deleted"),
    BW_FUNCTION("live_zones()", "TABLE(name text)", "STABLE",
                "SELECT z.name FROM brimwald.zones z WHERE z.owner = session_user AND NOT z.deleted"),
    BW_FUNCTION("changed_zones(p_after bigint, p_through bigint)", "TABLE(name text, deleted boolean, change_seq bigint)",
                "STABLE",
                "SELECT z.name, z.deleted, z.change_seq FROM brimwald.zones z WHERE z.owner = session_user"
                " AND z.change_seq > $1 AND z.change_seq <= $2 ORDER BY z.change_seq, z.name"),
    BW_FUNCTION("save_zone(p_zone text, p_incarnation text, p_seq bigint, p_now bigint)", "void", "VOLATILE",
                "INSERT INTO brimwald.zones(owner, name, incarnation, change_seq, deleted, modified)"
                " VALUES(session_user, $1, $2, $3, false, $4) ON CONFLICT (owner, name) DO UPDATE SET"
                " incarnation = EXCLUDED.incarnation, change_seq = EXCLUDED.change_seq, deleted = false,"
                " modified = EXCLUDED.modified"),
    BW_FUNCTION("delete_zone(p_zone text, p_seq bigint, p_now bigint)", "void", "VOLATILE",
                "DELETE FROM brimwald.asset_chunks WHERE owner = session_user AND asset IN"
                " (SELECT unnest(string_to_array(r.assets, ',')) FROM brimwald.records r"
                " WHERE r.owner = session_user AND r.zone = $1);"
                " DELETE FROM brimwald.records WHERE owner = session_user AND zone = $1;"
                " UPDATE brimwald.zones SET deleted = true, change_seq = $2, modified = $3"
                " WHERE owner = session_user AND name = $1"),
    // Records. A page of changes holds at most p_rows records and stops before the fields
    // would pass p_bytes (it always holds the first one), so that no statement runs long.
    BW_PLANNED_EACH_CALL("zone_changes(p_zone text, p_after bigint, p_through bigint, p_rows integer, p_bytes bigint)",
                         "TABLE(name text, type text, tag text, created bigint, modified bigint, seq bigint,"
                         " deleted boolean, fields bytea)",
                         "STABLE",
                         "RETURN QUERY EXECUTE 'SELECT x.name, x.type, x.tag, x.created, x.modified, x.seq, x.deleted,"
                         " x.fields FROM (SELECT r.*, sum(coalesce(octet_length(r.fields), 0)) OVER (ORDER BY r.seq)"
                         " - coalesce(octet_length(r.fields), 0) AS before FROM (SELECT * FROM brimwald.records"
                         " WHERE owner = session_user AND zone = $1 AND seq > $2 AND seq <= $3 ORDER BY seq LIMIT $4) r) x"
                         " WHERE x.before < $5 ORDER BY x.seq' USING p_zone, p_after, p_through, p_rows, p_bytes;"),
    BW_PLANNED_EACH_CALL("live_record(p_zone text, p_name text)",
                         "TABLE(type text, tag text, created bigint, modified bigint, fields bytea)", "STABLE",
                         "RETURN QUERY EXECUTE 'SELECT r.type, r.tag, r.created, r.modified, r.fields FROM brimwald.records r"
                         " WHERE r.owner = session_user AND r.zone = $1 AND r.name = $2 AND NOT r.deleted'"
                         " USING p_zone, p_name;"),
    BW_PLANNED_EACH_CALL("records_named(p_zones text[], p_names text[])",
                         "TABLE(zone text, name text, deleted boolean, type text, tag text, created bigint,"
                         " modified bigint, fields bytea, assets text)",
                         "STABLE",
                         "RETURN QUERY EXECUTE 'SELECT r.zone, r.name, r.deleted, r.type, r.tag, r.created, r.modified,"
                         " r.fields, r.assets FROM unnest($1, $2) AS x(z, n) CROSS JOIN LATERAL (SELECT * FROM"
                         " brimwald.records WHERE owner = session_user AND zone = x.z AND name = x.n) AS r'"
                         " USING p_zones, p_names;"),
    BW_FUNCTION("insert_records(p_zones text[], p_names text[], p_types text[], p_tags text[], p_created bigint[],"
                " p_modified bigint[], p_seqs bigint[], p_fields bytea[], p_assets text[])",
                "void", "VOLATILE",
                "INSERT INTO brimwald.records(owner, zone, name, type, tag, created, modified, seq, deleted, fields, assets)"
                " SELECT session_user, z, n, t, g, c, m, s, false, f, a"
                " FROM unnest($1, $2, $3, $4, $5, $6, $7, $8, $9) AS x(z, n, t, g, c, m, s, f, a)"),
    BW_PLANNED_EACH_CALL("update_records(p_zones text[], p_names text[], p_types text[], p_tags text[],"
                         " p_created bigint[], p_modified bigint[], p_seqs bigint[], p_fields bytea[], p_assets text[])",
                         "void", "VOLATILE",
                         "EXECUTE 'UPDATE brimwald.records AS r SET type = x.t, tag = x.g, created = x.c, modified = x.m,"
                         " seq = x.s, deleted = false, fields = x.f, assets = x.a"
                         " FROM unnest($1, $2, $3, $4, $5, $6, $7, $8, $9) AS x(z, n, t, g, c, m, s, f, a)"
                         " WHERE r.owner = session_user AND r.zone = x.z AND r.name = x.n'"
                         " USING p_zones, p_names, p_types, p_tags, p_created, p_modified, p_seqs, p_fields, p_assets;"),
    // Deletions leave tombstones.
    BW_PLANNED_EACH_CALL("delete_records(p_zones text[], p_names text[], p_tags text[], p_seqs bigint[], p_now bigint)",
                         "void", "VOLATILE",
                         "EXECUTE 'UPDATE brimwald.records AS r SET tag = x.g, modified = $5, seq = x.s, deleted = true,"
                         " fields = NULL, assets = '''' FROM unnest($1, $2, $3, $4) AS x(z, n, g, s)"
                         " WHERE r.owner = session_user AND r.zone = x.z AND r.name = x.n'"
                         " USING p_zones, p_names, p_tags, p_seqs, p_now;"),
    BW_FUNCTION("newest_tombstone(p_before bigint)", "bigint", "STABLE",
                "SELECT greatest((SELECT max(r.seq) FROM brimwald.records r WHERE r.owner = session_user AND r.deleted"
                " AND r.modified < $1), (SELECT max(z.change_seq) FROM brimwald.zones z WHERE z.owner = session_user"
                " AND z.deleted AND z.modified < $1))"),
    BW_FUNCTION("purge_tombstones(p_through bigint)", "void", "VOLATILE",
                "DELETE FROM brimwald.records WHERE owner = session_user AND deleted AND seq <= $1;"
                " DELETE FROM brimwald.zones WHERE owner = session_user AND deleted AND change_seq <= $1;"
                " UPDATE brimwald.accounts SET purged_through = $1 WHERE owner = session_user"),
    // Assets. A read stops before its chunks would pass p_bytes (it always holds the first).
    BW_PLANNED_EACH_CALL("asset_chunks(p_assets text[], p_after_asset text, p_after_n integer, p_bytes bigint)",
                         "TABLE(asset text, n integer, data bytea)", "STABLE",
                         "RETURN QUERY EXECUTE 'SELECT x.asset, x.n, x.data FROM (SELECT c.asset, c.n, c.data,"
                         " sum(octet_length(c.data)) OVER (ORDER BY c.asset, c.n) - octet_length(c.data) AS before"
                         " FROM brimwald.asset_chunks c WHERE c.owner = session_user AND c.asset = ANY($1)"
                         " AND (c.asset, c.n) > ($2, $3)) x WHERE x.before < $4 ORDER BY x.asset, x.n'"
                         " USING p_assets, p_after_asset, p_after_n, p_bytes;"),
    BW_FUNCTION("put_asset_chunk(p_asset text, p_n integer, p_data bytea)", "void", "VOLATILE",
                "INSERT INTO brimwald.asset_chunks(owner, asset, n, data) VALUES(session_user, $1, $2, $3)"),
    BW_FUNCTION("drop_assets(p_assets text[])", "void", "VOLATILE",
                "DELETE FROM brimwald.asset_chunks WHERE owner = session_user AND asset = ANY($1)"),
    // Subscriptions.
    BW_FUNCTION("subscriptions()", "TABLE(id text, info bytea)", "STABLE",
                "SELECT s.id, s.info FROM brimwald.subscriptions s WHERE s.owner = session_user ORDER BY s.id"),
    BW_FUNCTION("save_subscription(p_id text, p_info bytea)", "void", "VOLATILE",
                "INSERT INTO brimwald.subscriptions(owner, id, info) VALUES(session_user, $1, $2)"
                " ON CONFLICT (owner, id) DO UPDATE SET info = EXCLUDED.info"),
    BW_FUNCTION("delete_subscription(p_id text)", "void", "VOLATILE",
                "DELETE FROM brimwald.subscriptions WHERE owner = session_user AND id = $1"),
    // Nobody else may call them; the tables are the functions' alone.
    "REVOKE ALL ON ALL FUNCTIONS IN SCHEMA brimwald FROM PUBLIC",
    "GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA brimwald TO brimwald_users",
    "REVOKE ALL ON brimwald.accounts, brimwald.zones, brimwald.records, brimwald.asset_chunks, brimwald.subscriptions"
    " FROM brimwald_users, PUBLIC",
    "ALTER TABLE brimwald.accounts ALTER COLUMN owner SET DEFAULT session_user",
    "ALTER TABLE brimwald.zones ALTER COLUMN owner SET DEFAULT session_user",
    "ALTER TABLE brimwald.records ALTER COLUMN owner SET DEFAULT session_user",
    "ALTER TABLE brimwald.asset_chunks ALTER COLUMN owner SET DEFAULT session_user",
    "ALTER TABLE brimwald.subscriptions ALTER COLUMN owner SET DEFAULT session_user",
};
#undef BW_FUNCTION
#undef BW_PLANNED_EACH_CALL

// A step is a list of statements, or a script among the library's resources (run as one
// text: several statements, with functions whose bodies hold semicolons of their own).
struct SchemaStep {
  const char* const* statements;
  size_t count;
  const char* script;
};
const SchemaStep kSteps[] = {{kSchemaStep1, std::size(kSchemaStep1), nullptr},
                             {kSchemaStep2, std::size(kSchemaStep2), nullptr},
                             {nullptr, 0, ":/clouddb/PostgresSchema3.sql"},
                             {nullptr, 0, ":/clouddb/PostgresSchema4.sql"},
                             {nullptr, 0, ":/clouddb/PostgresSchema5.sql"}};
static_assert(std::size(kSteps) == kPostgresSchemaVersion);

bool runScript(PgConnection& c, const char* resource) {
  QFile file(QString::fromLatin1(resource));
  if (!file.open(QIODevice::ReadOnly)) {
    c.setFailure(error(CloudErrorCode::internalError, QStringLiteral("The schema script %1 is missing.").arg(QLatin1String(resource))));
    return false;
  }
  const QByteArray sql = file.readAll();
  // The simple protocol runs every statement of the text and stops at the first failure,
  // whose result it returns.
  PgResult r(PQexec(c.handle(), sql.constData()));
  if (!r.ok() && !c.failure()) c.setFailure(pgError(r, c, QStringLiteral("statement")));
  return r.ok();
}

bool runStep(PgConnection& c, const SchemaStep& step) {
  if (step.script) return runScript(c, step.script);
  bool ok = true;
  for (size_t i = 0; i < step.count && ok; ++i) ok = c.run(step.statements[i]);
  return ok;
}

}  // namespace

std::optional<CloudError> upgradeSchema(PgConnection& c, int targetVersion) {
  c.clearFailure();
  targetVersion = std::clamp(targetVersion, 1, kPostgresSchemaVersion);
  TransactionGuard guard(c);
  // The group role is cluster-wide; several databases may be prepared at once.
  const bool ok =
      c.run("BEGIN") && c.run("SELECT pg_advisory_xact_lock($1::bigint)", {qint64(kPostgresPrepareLockKey)}) &&
      c.run("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'brimwald_users') THEN"
            " CREATE ROLE brimwald_users NOLOGIN; END IF;"
            " EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL; END $$") &&
      c.run("CREATE SCHEMA IF NOT EXISTS brimwald") &&
      c.run("CREATE TABLE IF NOT EXISTS brimwald.schema_version(version integer NOT NULL)") &&
      c.run("INSERT INTO brimwald.schema_version(version) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM brimwald.schema_version)") &&
      c.run("COMMIT");
  if (!ok) return failureOf(c, QStringLiteral("schema"));
  for (int version = 1; version <= targetVersion; ++version) {
    if (!c.run("BEGIN") || !c.run("SELECT pg_advisory_xact_lock($1::bigint)", {qint64(kPostgresPrepareLockKey)})) return failureOf(c, QStringLiteral("schema"));
    PgResult current = c.exec("SELECT version FROM brimwald.schema_version FOR UPDATE");
    if (!current.ok() || current.rows() != 1) return failureOf(c, QStringLiteral("schema"));
    const qint64 have = current.int64(0, 0);
    if (have > kPostgresSchemaVersion)
      return error(CloudErrorCode::internalError, QStringLiteral("The cloud server's schema is newer than this application."));
    if (have >= version) {
      c.run("ROLLBACK");
      continue;
    }
    bool stepOk = runStep(c, kSteps[version - 1]);
    stepOk = stepOk && c.run("UPDATE brimwald.schema_version SET version = $1", {version}) && c.run("COMMIT");
    if (!stepOk) return failureOf(c, QStringLiteral("schema step %1").arg(version));
  }
  return std::nullopt;
}

// ---- the account -------------------------------------------------------------------------

std::variant<std::shared_ptr<const PostgresAccount>, CloudError> openAccount(PgConnection& c, const QString& passphrase) {
  c.clearFailure();
  TransactionGuard guard(c);
  PgResult version = c.exec("SELECT version FROM brimwald.schema_version");
  if (!version.ok()) {
    if (version.sqlState() == QLatin1String("42P01") || version.sqlState() == QLatin1String("3F000"))
      return error(CloudErrorCode::internalError,
                   QStringLiteral("The cloud server has no Brimwald schema yet; an administrator must prepare it."));
    if (version.sqlState() == QLatin1String("42501"))
      return error(CloudErrorCode::notAuthenticated,
                   QStringLiteral("This server role may not use the Brimwald schema (not a member of brimwald_users)."));
    return failureOf(c, QStringLiteral("schema"));
  }
  if (version.rows() != 1 || version.int64(0, 0) != kPostgresSchemaVersion)
    return error(CloudErrorCode::internalError,
                 QStringLiteral("The cloud server's schema has another version (%1; this application needs %2).")
                     .arg(version.rows() == 1 ? version.text(0, 0) : QStringLiteral("none"))
                     .arg(kPostgresSchemaVersion));
  if (passphrase.isEmpty())
    return error(CloudErrorCode::credentialsRefused, QStringLiteral("No account passphrase is set for this cloud account."));

  const char* select = "SELECT incarnation, user_record, key_salt, key_iterations, verifier FROM brimwald.account()";
  PgResult row = c.exec(select);
  if (!row.ok()) return failureOf(c, QStringLiteral("account"));
  if (row.rows() == 0) {
    // The first installation of the account creates it (two at once: one wins, both read it).
    const QByteArray salt = EncryptedContainer::secureRandomBytes(kSaltSize);
    const QByteArray key = deriveAccountKey(passphrase, salt, kPostgresAccountKeyIterations);
    if (key.isEmpty()) return error(CloudErrorCode::internalError, QStringLiteral("Cannot derive the account key."));
    const QByteArray verifier = seal(key, verifierAad(), QByteArray(kVerifierText));
    const bool ok = c.run("SELECT brimwald.create_account($1, $2, $3, $4, $5, $6, $7, $8)",
                          {randomHex(16), QLatin1Char('_') + randomHex(16), PgParam::bytes(salt),
                           kPostgresAccountKeyIterations, PgParam::bytes(verifier),
                           QString::fromLatin1(kCloudDefaultZoneName), randomHex(8), nowMs()});
    if (!ok) return failureOf(c, QStringLiteral("account creation"));
    row = c.exec(select);
    if (!row.ok() || row.rows() != 1) return failureOf(c, QStringLiteral("account"));
  }
  const int iterations = int(row.int64(0, 3));
  if (iterations < kPostgresAccountKeyIterations)
    return error(CloudErrorCode::notAuthenticated,
                 QStringLiteral("The server asks for a weaker account key than this application accepts."));
  // A count beyond the bound would keep the sign-in (and every start) busy for minutes.
  if (iterations > kPostgresAccountKeyIterationsMax)
    return error(CloudErrorCode::notAuthenticated,
                 QStringLiteral("The server asks for %1 iterations of the account key, more than this application "
                                "accepts (at most %2); the account's row on the server may have been changed.")
                     .arg(iterations)
                     .arg(kPostgresAccountKeyIterationsMax));
  auto account = std::make_shared<PostgresAccount>();
  account->key = deriveAccountKey(passphrase, row.bytes(0, 2), iterations);
  const auto check = open(account->key, verifierAad(), row.bytes(0, 4));
  if (!check || *check != QByteArray(kVerifierText))
    return error(CloudErrorCode::credentialsRefused,
                 QStringLiteral("The account passphrase does not open this cloud account."));
  account->incarnation = row.text(0, 0);
  account->userRecordName = row.text(0, 1);
  account->channel = QStringLiteral("brimwald_") +
                     QString::fromLatin1(QMessageAuthenticationCode::hash("silent push channel", account->key,
                                                                         QCryptographicHash::Sha256)
                                             .toHex()
                                             .left(40));
  return std::shared_ptr<const PostgresAccount>(std::move(account));
}

// ---- own commits ---------------------------------------------------------------------------

void OwnCommits::begin() {
  std::lock_guard lock(mutex_);
  ++inFlight_;
}

void OwnCommits::end(std::optional<std::pair<qint64, qint64>> committed) {
  bool tell = false;
  {
    std::lock_guard lock(mutex_);
    --inFlight_;
    if (committed) {
      ranges_.push_back(*committed);
      // Never answered (no listening connection for a long while): the oldest go; at worst
      // one commit of ours is taken for another's.
      if (ranges_.size() > 4096) ranges_.erase(ranges_.begin(), ranges_.begin() + 1024);
    }
    tell = waiting_ && inFlight_ == 0;
    if (tell) waiting_ = false;
  }
  if (tell && settled_) settled_();
}

std::optional<bool> OwnCommits::onlyOwn(qint64 after, qint64 through) {
  std::lock_guard lock(mutex_);
  if (inFlight_ > 0) {
    waiting_ = true;
    return std::nullopt;
  }
  std::sort(ranges_.begin(), ranges_.end());
  qint64 covered = after;
  for (const auto& [first, last] : ranges_) {
    if (last <= covered) continue;
    if (first > covered + 1) break;
    covered = last;
  }
  std::erase_if(ranges_, [through](const auto& r) { return r.second <= through; });
  return covered >= through;
}

// ---- downloads -----------------------------------------------------------------------------

// The files of the assets one operation hands out, in a folder of the operation's own that
// goes when the operation is over (or sooner: a fetch of changes clears it after each page).
// Assets are read in one query per batch, chunk by chunk as the rows arrive, so that no asset
// is ever whole in memory.
class PgDownloadArea {
 public:
  PgDownloadArea(PgConnection& c, QString root) : c_(c), folder_(std::move(root)) {}

  // Deletes the files read so far (their records were handed over).
  void clear() { folder_.clearFiles(); }

  // A file of this computer could not be made or written (rather than the server's chunks
  // being wrong).
  bool localFailure() const { return localFailure_; }
  // The connection's failure (the server or the network), if a read failed for it.
  const std::optional<CloudError>& connectionFailure() const { return c_.failure(); }

  // The file of one asset, read from the server unless an earlier read brought it.
  std::optional<QString> materialize(const StoredAsset& asset) {
    if (!fetch({asset})) return std::nullopt;
    return pathOf(asset.ref);
  }

  // Reads the files of many assets in one round trip. False when one of them could not be
  // read whole; those that could are kept.
  bool fetch(const QList<StoredAsset>& assets) {
    if (folder_.path().isEmpty()) {
      localFailure_ = true;
      return false;
    }
    QHash<QString, qint64> wanted;
    QList<QByteArray> ids;
    for (const StoredAsset& a : assets) {
      if (wanted.contains(a.ref) || QFileInfo::exists(pathOf(a.ref))) continue;
      wanted.insert(a.ref, a.size);
      ids.append(a.ref.toUtf8());
    }
    if (ids.isEmpty()) return true;

    struct Current {
      QString id;
      std::unique_ptr<QFile> file;
      qint64 size = 0, written = 0;
      int next = 0;
      bool ok = false;
    } cur;
    int complete = 0;
    auto finishCurrent = [&] {
      if (!cur.file) return;
      const bool whole = cur.ok && cur.written == cur.size && cur.file->flush();
      cur.file->close();
      if (whole && QFile::rename(cur.file->fileName(), pathOf(cur.id))) ++complete;
      else QFile::remove(cur.file->fileName());
      cur = Current{};
    };
    // A statement brings a few megabytes at most: the server never holds more for it, and no
    // statement runs long however large the assets. The reads go on after the last chunk
    // taken until one comes back short of the bound, which is the end.
    QString afterAsset;
    int afterN = -1;
    bool streamed = true;
    for (bool more = true; more && streamed;) {
      qint64 pageBytes = 0;
      streamed = c_.stream("SELECT asset, n, data FROM brimwald.asset_chunks($1::text[], $2, $3, $4)",
                           {PgParam::textArray(ids), afterAsset, afterN, qint64(kAssetBytesPerRead)},
                           [&](const PgResult& result, int row) {
                             const QString id = result.text(row, 0);
                             if (id != cur.id) {
                               finishCurrent();
                               if (!wanted.contains(id)) return false;
                               cur.id = id;
                               cur.size = wanted.value(id);
                               cur.file = std::make_unique<QFile>(pathOf(id) + QStringLiteral(".part"));
                               cur.ok = cur.file->open(QIODevice::WriteOnly);
                               localFailure_ = localFailure_ || !cur.ok;
                             }
                             const QByteArrayView data = result.raw(row, 2);
                             afterAsset = id;
                             afterN = int(result.int64(row, 1));
                             pageBytes += data.size();
                             // Chunks in order and none missing; a failed write spoils the file
                             // but the rows still have to be read.
                             if (afterN != cur.next++ || cur.written + data.size() > cur.size) cur.ok = false;
                             if (cur.ok && cur.file->write(data.data(), data.size()) != data.size())
                               cur.ok = false, localFailure_ = true;
                             cur.written += data.size();
                             return true;
                           });
      more = pageBytes >= kAssetBytesPerRead;
    }
    finishCurrent();
    return streamed && complete == int(ids.size());
  }

 private:
  QString pathOf(const QString& id) { return folder_.path() + QLatin1Char('/') + id; }

  PgConnection& c_;
  OperationDownloadFolder folder_;
  bool localFailure_ = false;
};

namespace {

// One version's fields, opened; nothing when they are damaged or sealed with another key.
std::optional<StoredVersion> openVersion(const PostgresAccount& account, const CloudRecordID& id, const QString& type,
                                         const QByteArray& sealed) {
  const auto plain = open(account.key, recordAad(id, type), sealed);
  return plain ? decodeFields(*plain) : std::nullopt;
}

QList<StoredAsset> storedAssets(const StoredFields& fields) {
  QList<StoredAsset> assets;
  for (const auto& [key, value] : fields)
    if (const auto* a = std::get_if<StoredAsset>(&value)) assets.append(*a);
  return assets;
}

// A record as the server keeps it, from its opened fields; its assets read into files.
std::optional<CloudRecord> recordFromVersion(const CloudRecordID& id, const QString& type, const QString& tag,
                                             qint64 created, qint64 modified, const StoredVersion& version,
                                             PgDownloadArea& downloads, std::optional<CloudError>* failure) {
  CloudRecord r(type, id);
  r.setSystemFields(tag, fromMs(created), fromMs(modified));
  r.setUploadMarker(version.marker);
  for (const auto& [key, value] : version.fields) {
    if (const auto* a = std::get_if<StoredAsset>(&value)) {
      const auto path = downloads.materialize(*a);
      if (!path) {
        // The chunks themselves being wrong makes the record unreadable; a failed read or a
        // file that cannot be written here is trouble of the moment.
        if (const auto& lost = downloads.connectionFailure()) *failure = *lost;
        else if (downloads.localFailure())
          *failure = error(CloudErrorCode::internalError,
                           QStringLiteral("The asset \"%1\" of \"%2\" cannot be written on this computer.").arg(key, id.recordName));
        else
          *failure = unreadableRecordError(
              id, type, tag, QStringLiteral("The asset \"%1\" of \"%2\" on the server is damaged.").arg(key, id.recordName));
        return std::nullopt;
      }
      r.setValue(key, CloudAsset{*path});
    } else {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (!std::is_same_v<T, StoredAsset>) r.setValue(key, v);
          },
          value);
    }
  }
  return r;
}

std::optional<CloudRecord> recordFromRow(const PostgresAccount& account, const CloudRecordID& id, const QString& type,
                                         const QString& tag, qint64 created, qint64 modified, const QByteArray& sealed,
                                         PgDownloadArea& downloads, std::optional<CloudError>* failure) {
  const auto version = openVersion(account, id, type, sealed);
  if (!version) {
    *failure = damaged(id, type, tag);
    return std::nullopt;
  }
  return recordFromVersion(id, type, tag, created, modified, *version, downloads, failure);
}

}  // namespace

bool PostgresOperations::zoneIDAcceptable(const CloudZoneID& zone) const {
  return !zone.zoneName.isEmpty() &&
         (zone.ownerName == QLatin1String(kCloudCurrentUserDefaultName) || zone.ownerName == account_->userRecordName);
}

// ---- database changes ----------------------------------------------------------------------

void PostgresOperations::fetchDatabaseChanges(PgConnection& c, const CloudFetchDatabaseChangesOperation& op) {
  TransactionGuard guard(c);
  if (!c.run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")) return failOperation(op, failureOf(c, QStringLiteral("read")));
  const auto counter = readCounter(c, false);
  if (!counter) return failOperation(op, failureOf(c, QStringLiteral("read")));
  const auto from = changesStart(op.previousServerChangeToken, TokenContent{'D', account_->incarnation, {}, {}, 0},
                                 counter->purged, counter->seq);
  if (!from) return failOperation(op, tokenExpired());
  PgResult zones = c.exec("SELECT name, deleted, change_seq FROM brimwald.changed_zones($1, $2)", {*from, counter->seq});
  if (!zones.ok()) return failOperation(op, failureOf(c, QStringLiteral("read")));
  // Every changed zone is in hand: the snapshot goes before the client sees them.
  c.run("COMMIT");
  int row = 0;
  handOutDatabaseChanges(op, account_->incarnation, *from, counter->seq, [&]() -> std::optional<ZoneChange> {
    if (row == zones.rows()) return std::nullopt;
    const int i = row++;
    return ZoneChange{zones.text(i, 0), zones.boolean(i, 1), zones.int64(i, 2)};
  });
}

// ---- zone changes ----------------------------------------------------------------------------

void PostgresOperations::fetchRecordZoneChanges(PgConnection& c, const CloudFetchRecordZoneChangesOperation& op) {
  PgDownloadArea downloads(c, downloads_);

  fetchEachZone(op, [&](ZoneChangesFetch& fetch) {
    const CloudZoneID& zone = fetch.zone();
    TransactionGuard guard(c);
    c.clearFailure();
    std::optional<Counter> counter;
    if (c.run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")) counter = readCounter(c, false);
    if (!counter) return fetch.finish(failureOf(c, QStringLiteral("read")));
    bool failed = false;
    const auto zoneIncarnation = zoneIDAcceptable(zone) ? liveZone(c, zone.zoneName, &failed) : std::nullopt;
    if (failed) return fetch.finish(failureOf(c, QStringLiteral("read")));
    if (!fetch.begin(zoneIncarnation, account_->incarnation, counter->purged, counter->seq)) return;

    ChangePager& pager = fetch.pager();
    const int batch = std::min(pager.pageSize(), kDefaultChangePageSize);
    std::optional<CloudError> failure;
    // Rows come a batch at a time so that memory stays flat however many records changed.
    for (bool exhausted = false; !exhausted && !pager.more() && !failure;) {
      PgResult rows = c.execBinary("SELECT name, type, tag, created, modified, seq, deleted, fields"
                                   " FROM brimwald.zone_changes($1, $2, $3, $4, $5)",
                                   {zone.zoneName, pager.last(), counter->seq, batch, kRecordBytesPerRead});
      if (!rows.ok()) {
        failure = failureOf(c, QStringLiteral("read"));
        break;
      }
      // A page cut short by the bound on its bytes is followed by the next one.
      qint64 pageBytes = 0;
      for (int i = 0; i < rows.rows(); ++i) pageBytes += rows.raw(i, 7).size();
      exhausted = rows.rows() < batch && pageBytes < kRecordBytesPerRead;
      // The fields of the rows this batch hands out are opened first, so that the assets of
      // many records come down in one round trip (a failure there is found again at its own
      // record).
      const int take = pager.room() >= 0 ? std::min(rows.rows(), pager.room()) : rows.rows();
      std::vector<std::optional<StoredVersion>> versions(size_t(std::max(take, 0)));
      // The versions the caller holds already come without files: none of their bytes come down.
      std::vector<bool> held(size_t(std::max(take, 0)), false);
      for (int i = 0; i < take; ++i) {
        if (rows.boolean(i, 6)) continue;
        const CloudRecordID id(rows.text(i, 0), zone);
        versions[i] = openVersion(*account_, id, rows.text(i, 1), rows.raw(i, 7).toByteArray());
        held[i] = versions[i] && op.perRecordChanged && op.recordVersionIsHeld &&
                  op.recordVersionIsHeld(id, rows.text(i, 1), rows.text(i, 2));
      }
      int assetPageEnd = 0;
      for (int i = 0; i < rows.rows(); ++i) {
        if (!fetch.admit()) break;
        if (i == assetPageEnd) {
          // The records handed over so far have read their files: they go, and the assets of
          // the next records up to the byte bound come down (a larger record alone).
          downloads.clear();
          QList<StoredAsset> assets;
          qint64 bytes = 0;
          for (assetPageEnd = i; assetPageEnd < take; ++assetPageEnd) {
            const QList<StoredAsset> own = versions[assetPageEnd] && !held[assetPageEnd]
                                               ? storedAssets(versions[assetPageEnd]->fields)
                                               : QList<StoredAsset>();
            qint64 ownBytes = 0;
            for (const StoredAsset& a : own) ownBytes += a.size;
            if (assetPageEnd > i && bytes + ownBytes > downloadPageBytes_) break;
            bytes += ownBytes;
            assets += own;
          }
          assetPageEnd = std::max(assetPageEnd, i + 1);
          if (!assets.isEmpty()) downloads.fetch(assets);
        }
        const CloudRecordID id(rows.text(i, 0), zone);
        if (rows.boolean(i, 6)) {
          if (op.recordWithIDWasDeleted) op.recordWithIDWasDeleted(id, rows.text(i, 1));
        } else {
          const QString type = rows.text(i, 1), tag = rows.text(i, 2);
          std::optional<CloudRecord> record;
          if (i < take && held[i])
            record = recordWithoutAssetFiles(type, id, tag, rows.int64(i, 3), rows.int64(i, 4), versions[i]->fields,
                                             versions[i]->marker);
          else if (versions[i])
            record = recordFromVersion(id, type, tag, rows.int64(i, 3), rows.int64(i, 4), *versions[i], downloads, &failure);
          else
            failure = damaged(id, type, tag);
          if (record) {
            if (op.perRecordChanged) op.perRecordChanged(*record);
          } else if (isUnreadableRecordError(*failure)) {
            // A damaged record is handed over as such and the fetch goes on past it.
            if (op.perRecordUnreadable) op.perRecordUnreadable(id, type, tag, *failure);
            failure.reset();
          } else {
            break;
          }
        }
        pager.handedOut(rows.int64(i, 5));
      }
      downloads.clear();
    }
    c.run("COMMIT");
    fetch.finish(failure);
  });
}

// ---- zones ------------------------------------------------------------------------------------

void PostgresOperations::fetchRecordZones(PgConnection& c, const CloudFetchRecordZonesOperation& op) {
  PgResult r = c.exec("SELECT name FROM brimwald.live_zones()");
  if (!r.ok()) return failOperation(op, failureOf(c, QStringLiteral("read")));
  QMap<CloudZoneID, CloudRecordZone> zones;
  for (int i = 0; i < r.rows(); ++i) {
    const CloudZoneID id(r.text(i, 0));
    zones.insert(id, CloudRecordZone{id});
  }
  if (op.fetchRecordZonesCompleted) op.fetchRecordZonesCompleted(zones, std::nullopt);
}

void PostgresOperations::modifyRecordZones(PgConnection& c, const CloudModifyRecordZonesOperation& op) {
  TransactionGuard guard(c);
  std::optional<Counter> counter;
  if (c.run("BEGIN")) counter = readCounter(c, true);
  if (!counter) return failOperation(op, failureOf(c, QStringLiteral("write")));
  qint64 seq = counter->seq;
  const qint64 firstSeq = seq;
  const qint64 now = nowMs();
  std::vector<CloudItemError> failures;
  QList<CloudRecordZone> saved;
  QList<CloudZoneID> deleted;
  bool ok = true;
  bool failed = false;

  for (const CloudRecordZone& zone : op.recordZonesToSave) {
    if (!zoneIDAcceptable(zone.zoneID)) {
      failures.push_back({zone.zoneID, error(CloudErrorCode::invalidArguments, QStringLiteral("Invalid zone identifier."))});
      continue;
    }
    if (ok && !liveZone(c, zone.zoneID.zoneName, &failed) && !failed) {
      ++seq;
      ok = c.run("SELECT brimwald.save_zone($1, $2, $3, $4)", {zone.zoneID.zoneName, randomHex(8), seq, now});
    }
    ok = ok && !failed;
    saved.append(zone);
  }
  for (const CloudZoneID& zone : op.recordZoneIDsToDelete) {
    if (!zoneIDAcceptable(zone) || zone.isDefaultZone()) {
      failures.push_back({zone, error(CloudErrorCode::invalidArguments, QStringLiteral("This zone cannot be deleted."))});
      continue;
    }
    if (ok && liveZone(c, zone.zoneName, &failed)) {
      ++seq;
      ok = c.run("SELECT brimwald.delete_zone($1, $2, $3)", {zone.zoneName, seq, now});
    }
    ok = ok && !failed;
    deleted.append(zone);
  }
  if (ok && seq != firstSeq)
    ok = c.run("SELECT brimwald.commit_changes('{}'::text[], $1, $2)", {seq, now});
  const bool announced = ok && seq != firstSeq && own_;
  if (announced) own_->begin();
  ok = ok && c.run("COMMIT");
  if (announced) own_->end(ok ? std::optional(std::pair(firstSeq + 1, seq)) : std::nullopt);
  if (!ok) return failOperation(op, failureOf(c, QStringLiteral("write")));
  if (seq != firstSeq) announceCommit(c, account_->channel);
  const auto overall = partialFailureIfAny(std::move(failures), QStringLiteral("Modifying zones"));
  if (op.modifyRecordZonesCompleted) op.modifyRecordZonesCompleted(saved, deleted, overall);
}

// ---- fetch records ----------------------------------------------------------------------------

void PostgresOperations::fetchRecords(PgConnection& c, const CloudFetchRecordsOperation& op) {
  PgDownloadArea downloads(c, downloads_);
  TransactionGuard guard(c);
  if (!c.run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")) return failOperation(op, failureOf(c, QStringLiteral("read")));
  QMap<CloudRecordID, CloudRecord> found;
  std::vector<CloudItemError> failures;
  for (const CloudRecordID& id : op.recordIDs) {
    std::optional<CloudRecord> record;
    std::optional<CloudError> itemError;
    bool failed = false;
    if (!zoneIDAcceptable(id.zoneID) || (!liveZone(c, id.zoneID.zoneName, &failed) && !failed)) {
      itemError = zoneNotFound(id.zoneID);
    } else if (failed) {
      itemError = failureOf(c, QStringLiteral("read"));
    } else {
      PgResult r = c.execBinary("SELECT type, tag, created, modified, fields FROM brimwald.live_record($1, $2)",
                                {id.zoneID.zoneName, id.recordName});
      if (!r.ok()) itemError = failureOf(c, QStringLiteral("read"));
      else if (r.rows() == 0) itemError = error(CloudErrorCode::unknownItem, QStringLiteral("Record not found."));
      else
        record = recordFromRow(*account_, id, r.text(0, 0), r.text(0, 1), r.int64(0, 2), r.int64(0, 3), r.bytes(0, 4),
                               downloads, &itemError);
    }
    if (record) found.insert(id, *record);
    if (itemError) failures.push_back({id, *itemError});
    if (op.perRecordCompleted) op.perRecordCompleted(record, id, itemError);
  }
  c.run("COMMIT");
  const auto overall = partialFailureIfAny(std::move(failures), QStringLiteral("Fetching records"));
  if (op.fetchRecordsCompleted) op.fetchRecordsCompleted(found, overall);
}

// ---- modify records ---------------------------------------------------------------------------

namespace {

// The chunks of a write's assets on their way to the server, gathered into calls of about
// one chunk's size: a note's body or a thumbnail is a few kilobytes, and a call of its own
// would cost the server more than storing it. Each call is checked against the quota as a
// whole. The calls go into the write's pipeline; flush() sends what is still gathered.
class ChunkUploads {
 public:
  explicit ChunkUploads(PgPipeline& pipeline) : pipeline_(pipeline) {}

  // False once sending failed (the server or the connection).
  bool add(const QString& asset, int n, QByteArrayView data) {
    if (bytes_ > 0 && bytes_ + data.size() > kPostgresAssetChunkSize && !flush()) return false;
    assets_.append(asset.toUtf8());
    numbers_.append(n);
    data_.append(data.toByteArray());
    bytes_ += data.size();
    return bytes_ < kPostgresAssetChunkSize || flush();
  }

  bool flush() {
    if (assets_.isEmpty()) return true;
    const std::vector<PgParam> params = {PgParam::textArray(assets_), PgParam::bigintArray(numbers_),
                                         PgParam::byteaArray(data_)};
    assets_.clear();
    numbers_.clear();
    data_.clear();
    bytes_ = 0;
    return pipeline_.send("SELECT brimwald.put_asset_chunks($1::text[], $2::bigint[], $3::bytea[])", params);
  }

 private:
  PgPipeline& pipeline_;
  QList<QByteArray> assets_;
  QList<qint64> numbers_;
  QList<QByteArray> data_;
  qsizetype bytes_ = 0;
};

// Streams a file into chunks of the write's transaction; the asset's id and size, or nothing.
// A file that cannot be read whole leaves the id of what went up in *partial.
std::optional<StoredAsset> uploadAsset(ChunkUploads& uploads, const QString& path, bool* unreadable, QString* partial) {
  QFile in(path);
  if (!in.open(QIODevice::ReadOnly)) {
    *unreadable = true;
    return std::nullopt;
  }
  StoredAsset asset{randomHex(16), 0};
  QByteArray chunk(kPostgresAssetChunkSize, Qt::Uninitialized);
  int n = 0;
  for (;;) {
    const qint64 got = in.read(chunk.data(), chunk.size());
    if (got < 0) {
      *unreadable = true;
      if (n > 0) *partial = asset.ref;
      return std::nullopt;
    }
    if (got == 0 && n > 0) break;
    // The chunk is copied: the buffer can take the next one at once.
    if (!uploads.add(asset.ref, n, QByteArrayView(chunk.constData(), got))) return std::nullopt;
    asset.size += got;
    ++n;
    if (got == 0) break;
  }
  return asset;
}

}  // namespace

void PostgresOperations::modifyRecords(PgConnection& c, const CloudModifyRecordsOperation& op, const CloudLimits& limits) {
  const auto& records = op.recordsToSave;
  const auto& deletions = op.recordIDsToDelete;
  if (auto invalid = checkModifyRequest(op, limits)) return failOperation(op, *invalid);

  TransactionGuard guard(c);
  // Assets go up first, inside the transaction: a failure anywhere leaves none behind. The
  // chunks and the reads below share one pipeline: the server stores a chunk while the next is
  // read from its file, and the whole first half of the modification costs one round trip.
  PgPipeline reads(c);
  reads.send("BEGIN");
  ChunkUploads chunks(reads);

  const int n = int(records.size());
  ModifyOutcome outcome(op);
  auto& recordErrors = outcome.recordErrors;
  auto& deleteErrors = outcome.deleteErrors;
  std::vector<StoredFields> given;
  std::vector<QStringList> removed;
  std::vector<QStringList> uploaded(n);
  const bool uploadsWent = splitSavedFields(
      op, outcome, given, removed,
      [&](int i, const QString& key, const CloudAsset& asset, std::optional<CloudError>* failed) -> std::optional<StoredAsset> {
        bool unreadable = false;
        QString partial;
        const auto stored = uploadAsset(chunks, asset.filePath, &unreadable, &partial);
        if (!stored) {
          if (!unreadable) return std::nullopt;  // the server or the connection failed: the whole write fails
          if (!partial.isEmpty()) uploaded[i].append(partial);
          *failed = error(CloudErrorCode::assetFileNotFound, QStringLiteral("The asset file of \"%1\" cannot be read.").arg(key));
          return std::nullopt;
        }
        uploaded[i].append(stored->ref);
        return stored;
      });
  if (!uploadsWent || !chunks.flush()) return failOperation(op, failureOf(c, QStringLiteral("asset upload")));

  struct Existing {
    bool exists = false;
    bool live = false;
    QString type, tag;
    qint64 created = 0, modified = 0;
    StoredFields fields;
    QByteArray sealed;
    QStringList assets;
  };
  // From here on the account's writers wait for this one. The lock, the zones and every named
  // record are read in one round trip.
  std::optional<Counter> counter;
  QSet<QString> liveZones;
  QHash<QPair<QString, QString>, Existing> known;
  {
    QSet<QString> zoneNames;
    for (const CloudRecord& r : records)
      if (zoneIDAcceptable(r.recordID().zoneID)) zoneNames.insert(r.recordID().zoneID.zoneName);
    for (const CloudRecordID& id : deletions)
      if (zoneIDAcceptable(id.zoneID)) zoneNames.insert(id.zoneID.zoneName);
    QList<QByteArray> zoneList;
    for (const QString& z : zoneNames) zoneList.append(z.toUtf8());
    QList<QByteArray> zones, names;
    zones.reserve(records.size() + deletions.size());
    names.reserve(records.size() + deletions.size());
    for (const CloudRecord& r : records) {
      zones.append(r.recordID().zoneID.zoneName.toUtf8());
      names.append(r.recordID().recordName.toUtf8());
    }
    for (const CloudRecordID& id : deletions) {
      zones.append(id.zoneID.zoneName.toUtf8());
      names.append(id.recordName.toUtf8());
    }
    reads.send(counterQuery(true));
    reads.send("SELECT name FROM brimwald.live_zones() WHERE name = ANY($1::text[])", {PgParam::textArray(zoneList)});
    reads.send("SELECT zone, name, deleted, type, tag, created, modified, fields, assets"
               " FROM brimwald.records_named($1::text[], $2::text[])",
               {PgParam::textArray(zones), PgParam::textArray(names)}, /*binaryResult*/ true);
    const auto results = reads.finish();
    if (!results) return failOperation(op, failureOf(c, QStringLiteral("write")));
    const size_t first = results->size() - 3;
    counter = counterFrom(c, (*results)[first]);
    if (!counter) return failOperation(op, failureOf(c, QStringLiteral("write")));
    const PgResult& live = (*results)[first + 1];
    for (int i = 0; i < live.rows(); ++i) liveZones.insert(live.text(i, 0));
    const PgResult& r = (*results)[first + 2];
    for (int i = 0; i < r.rows(); ++i) {
      Existing e;
      e.exists = true;
      e.live = !r.boolean(i, 2);
      e.type = r.text(i, 3);
      e.tag = r.text(i, 4);
      e.created = r.int64(i, 5);
      e.modified = r.int64(i, 6);
      e.sealed = r.bytes(i, 7);
      e.assets = splitIDs(r.text(i, 8));
      known.insert({r.text(i, 0), r.text(i, 1)}, std::move(e));
    }
  }
  auto zoneExists = [&](const CloudZoneID& z) { return zoneIDAcceptable(z) && liveZones.contains(z.zoneName); };
  auto find = [&](const CloudRecordID& id, std::optional<CloudError>* itemError) {
    Existing e = known.value({id.zoneID.zoneName, id.recordName});
    if (e.live) {
      const auto plain = open(account_->key, recordAad(id, e.type), e.sealed);
      const auto version = plain ? decodeFields(*plain) : std::nullopt;
      if (!version) *itemError = damaged(id, e.type, e.tag);
      else e.fields = version->fields;
    }
    return e;
  };

  std::vector<Existing> existing(n);
  for (int i = 0; i < n; ++i) {
    if (recordErrors[i]) continue;
    const CloudRecord& r = records[i];
    if (!zoneExists(r.recordID().zoneID)) {
      recordErrors[i] = zoneNotFound(r.recordID().zoneID);
      continue;
    }
    existing[i] = find(r.recordID(), &recordErrors[i]);
    if (recordErrors[i]) continue;
    const Existing& e = existing[i];
    recordErrors[i] = checkSave(r, op.savePolicy, ServerVersion{e.live, e.type, e.tag}, [&]() -> std::variant<CloudRecord, CloudError> {
      const auto version = openVersion(*account_, r.recordID(), e.type, e.sealed);
      if (!version) return damaged(r.recordID(), e.type, e.tag);
      return recordWithoutAssetFiles(e.type, r.recordID(), e.tag, e.created, e.modified, version->fields, version->marker);
    });
  }
  std::vector<Existing> toDelete(deletions.size());
  for (int j = 0; j < int(deletions.size()); ++j) {
    if (!zoneExists(deletions[j].zoneID)) {
      deleteErrors[j] = zoneNotFound(deletions[j].zoneID);
    } else {
      std::optional<CloudError> ignored;  // a damaged record can still be deleted
      toDelete[j] = find(deletions[j], &ignored);
    }
  }
  std::vector<CloudRecord> results(records.begin(), records.end());
  bool written = false;

  if (outcome.anyFailed() && op.atomic) {
    c.run("ROLLBACK");
    outcome.failAtomicBatch();
  } else {
    qint64 seq = counter->seq;
    const qint64 firstSeq = seq;
    const qint64 now = nowMs();
    QSet<QString> touchedZones;
    QStringList unusedAssets;
    bool ok = true;
    // The saved rows go up column by column, each column one array, a few hundred kilobytes
    // to a statement. Every statement up to the commit goes through one pipeline: the server
    // stores one part while the next is sealed and sent.
    PgPipeline writes(c);
    // Rows the server has (live or tombstones) are updated, the others inserted: under the
    // account's lock no other writer can add or remove one meanwhile.
    struct Rows {
      QList<QByteArray> zone, name, type, tag, assets;
      QList<qint64> created, modified, seq;
      QList<QByteArray> fields;
      qsizetype bytes = 0;
    } inserted, updated;
    auto sendRows = [&](Rows& rows, bool update) {
      if (rows.zone.isEmpty()) return true;
      const std::vector<PgParam> params = {
          PgParam::textArray(rows.zone),      PgParam::textArray(rows.name),      PgParam::textArray(rows.type),
          PgParam::textArray(rows.tag),       PgParam::bigintArray(rows.created), PgParam::bigintArray(rows.modified),
          PgParam::bigintArray(rows.seq),     PgParam::byteaArray(rows.fields),   PgParam::textArray(rows.assets)};
      rows = Rows{};
      if (update)
        return writes.send("SELECT brimwald.update_records($1::text[], $2::text[], $3::text[], $4::text[], $5::bigint[],"
                           " $6::bigint[], $7::bigint[], $8::bytea[], $9::text[])",
                           params);
      return writes.send("SELECT brimwald.insert_records($1::text[], $2::text[], $3::text[], $4::text[], $5::bigint[],"
                         " $6::bigint[], $7::bigint[], $8::bytea[], $9::text[])",
                         params);
    };
    for (int i = 0; i < n && ok; ++i) {
      if (recordErrors[i]) {
        unusedAssets += uploaded[i];
        continue;
      }
      const CloudRecord& r = records[i];
      const Existing& e = existing[i];
      const StoredFields fields = fieldsAfterSave(e.fields, e.live, op.savePolicy, removed[i], given[i]);
      const QStringList assets = assetRefs(fields);
      for (const QString& old : e.assets)
        if (!assets.contains(old)) unusedAssets.append(old);
      const QString tag = changeTag(account_->incarnation, ++seq);
      const qint64 created = e.live ? e.created : now;
      Rows& rows = e.exists ? updated : inserted;
      rows.zone.append(r.recordID().zoneID.zoneName.toUtf8());
      rows.name.append(r.recordID().recordName.toUtf8());
      rows.type.append(r.recordType().toUtf8());
      rows.tag.append(tag.toUtf8());
      rows.created.append(created);
      rows.modified.append(now);
      rows.seq.append(seq);
      rows.fields.append(seal(account_->key, recordAad(r.recordID(), r.recordType()), encodeFields(fields, r.uploadMarker())));
      rows.bytes += rows.fields.last().size();
      rows.assets.append(joinIDs(assets).toUtf8());
      touchedZones.insert(r.recordID().zoneID.zoneName);
      CloudRecord& result = results[i];
      for (const QString& key : removed[i]) result.removeValue(key);
      result.setSystemFields(tag, fromMs(created), fromMs(now));
      if (rows.bytes >= kRecordBytesPerStatement) ok = sendRows(rows, e.exists);
    }
    ok = ok && sendRows(inserted, false) && sendRows(updated, true);
    // Deletions leave tombstones, all in one statement.
    QList<QByteArray> goneZones, goneNames, goneTags;
    QList<qint64> goneSeqs;
    for (int j = 0; j < int(deletions.size()) && ok; ++j) {
      if (deleteErrors[j] || !toDelete[j].live) continue;
      ++seq;
      unusedAssets += toDelete[j].assets;
      goneZones.append(deletions[j].zoneID.zoneName.toUtf8());
      goneNames.append(deletions[j].recordName.toUtf8());
      goneTags.append(changeTag(account_->incarnation, seq).toUtf8());
      goneSeqs.append(seq);
      touchedZones.insert(deletions[j].zoneID.zoneName);
    }
    if (ok && !goneZones.isEmpty())
      ok = writes.send("SELECT brimwald.delete_records($1::text[], $2::text[], $3::text[], $4::bigint[], $5)",
                       {PgParam::textArray(goneZones), PgParam::textArray(goneNames), PgParam::textArray(goneTags),
                        PgParam::bigintArray(goneSeqs), now});
    if (ok && !unusedAssets.isEmpty())
      ok = writes.send("SELECT brimwald.drop_assets($1::text[])", {PgParam::textArray(utf8List(unusedAssets))});
    if (ok && seq != firstSeq) {
      // The zones' and the account's numbers (and the account's housekeeping) in one statement.
      QList<QByteArray> zoneNames;
      for (const QString& z : touchedZones) zoneNames.append(z.toUtf8());
      ok = writes.send("SELECT brimwald.commit_changes($1::text[], $2, $3)", {PgParam::textArray(zoneNames), seq, now});
    }
    const bool announced = ok && seq != firstSeq && own_;
    if (announced) own_->begin();
    ok = ok && writes.send("COMMIT") && writes.finish();
    if (announced) own_->end(ok ? std::optional(std::pair(firstSeq + 1, seq)) : std::nullopt);
    if (!ok) return failOperation(op, failureOf(c, QStringLiteral("write")));
    if (seq != firstSeq) announceCommit(c, account_->channel);
    written = true;
  }
  completeModifyRecords(op, outcome, results, written);
}

// ---- subscriptions ------------------------------------------------------------------------------

void PostgresOperations::fetchSubscriptions(PgConnection& c, const CloudFetchSubscriptionsOperation& op) {
  PgResult r = c.exec("SELECT id, info FROM brimwald.subscriptions()");
  if (!r.ok()) return failOperation(op, failureOf(c, QStringLiteral("read")));
  QMap<QString, CloudSubscription> subscriptions;
  for (int i = 0; i < r.rows(); ++i)
    subscriptions.insert(r.text(i, 0), CloudSubscription{r.text(i, 0), decodeSubscriptionInfo(r.bytes(i, 1))});
  if (op.fetchSubscriptionsCompleted) op.fetchSubscriptionsCompleted(subscriptions, std::nullopt);
}

void PostgresOperations::modifySubscriptions(PgConnection& c, const CloudModifySubscriptionsOperation& op) {
  for (const auto& s : op.subscriptionsToSave)
    if (s.subscriptionID.isEmpty())
      return failOperation(op, error(CloudErrorCode::invalidArguments, QStringLiteral("A subscription needs an identifier.")));
  TransactionGuard guard(c);
  bool ok = c.run("BEGIN");
  for (const auto& s : op.subscriptionsToSave)
    ok = ok && c.run("SELECT brimwald.save_subscription($1, $2)",
                     {s.subscriptionID, PgParam::bytes(encodeSubscriptionInfo(s.notificationInfo))});
  for (const auto& id : op.subscriptionIDsToDelete)
    ok = ok && c.run("SELECT brimwald.delete_subscription($1)", {id});
  if (!ok || !c.run("COMMIT")) return failOperation(op, failureOf(c, QStringLiteral("write")));
  if (op.modifySubscriptionsCompleted)
    op.modifySubscriptionsCompleted(op.subscriptionsToSave, op.subscriptionIDsToDelete, std::nullopt);
}

// ---- garbage -------------------------------------------------------------------------------------

std::optional<CloudError> PostgresOperations::collectGarbage(PgConnection& c, const CloudGarbageCollection& options) {
  TransactionGuard guard(c);
  std::optional<Counter> counter;
  if (c.run("BEGIN")) counter = readCounter(c, true);
  if (!counter) return failureOf(c, QStringLiteral("maintenance"));
  const qint64 horizon = nowMs() - qint64(options.tombstoneAge.count()) * 1000;
  PgResult newest = c.exec("SELECT brimwald.newest_tombstone($1)", {horizon});
  if (!newest.ok()) return failureOf(c, QStringLiteral("maintenance"));
  const qint64 through = std::max(counter->purged, newest.isNull(0, 0) ? 0 : newest.int64(0, 0));
  const bool ok = c.run("SELECT brimwald.purge_tombstones($1)", {through}) && c.run("COMMIT");
  if (!ok) return failureOf(c, QStringLiteral("maintenance"));
  return std::nullopt;
}

}  // namespace brimwald::clouddb
