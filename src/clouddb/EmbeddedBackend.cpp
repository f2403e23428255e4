#include "clouddb/EmbeddedBackend.h"

#include "clouddb/CloudChangePaging.h"
#include "clouddb/CloudCoding.h"
#include "clouddb/CloudOperationSupport.h"
#include "clouddb/CloudRecordCoding.h"
#include "clouddb/CloudSaveRules.h"
#include "crypto/EncryptedContainer.h"
#include "foundation/DebugLog.h"
#include "foundation/FileFlush.h"
#include "foundation/PackingContexts.h"
#include "keychain/KeychainPasswordItem.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLockFile>
#include <QSet>
#include <QTimeZone>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <openssl/evp.h>
#include <sqlcipher/sqlite3.h>
#include <zstd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace brimwald::clouddb {

namespace {

constexpr const char* kKeychainService = "Brimwald Cloud";
constexpr const char* kDatabaseFileName = "CloudDatabase.sqlite";
// "1": records found by name through an index on (zone, name). "2": through an index on
// each record's name key (recordNameKey). "3": a record's fields may be packed (encodeFields),
// which a program of "2" would take for damage. "4": the name keys are kept in two tables of
// their own, kept by triggers, instead of an index of the records (see kNameKeyTables), which a
// program of "3" would not keep. Databases of "1" to "3" are brought to "4" when opened.
constexpr const char* kSchemaVersion = "4";
constexpr const char* kSchemaVersionBeforeNameKeyTables = "3";
constexpr const char* kSchemaVersionBeforePackedFields = "2";
constexpr const char* kSchemaVersionBeforeNameKeys = "1";
constexpr int kMaxIdleConnections = 4;
constexpr qint64 kCommitLogAgeMs = 24LL * 3600 * 1000;

CloudError error(CloudErrorCode code, const QString& text) { return CloudError(code, text); }

// Why the folder's key could not be read from the keyring, in the user's words, with what to do.
// The engine pauses syncing with this text; the alert and the Sync pane show it as it stands.
QString missingKeyReason(const QString& folder, const KeychainPasswordItem::Error& failure) {
  using Kind = KeychainPasswordItem::Error::Kind;
  if (failure.keyringUnreachable) {
    return QStringLiteral(
        "Brimwald cannot reach the keyring that keeps the cloud folder's key: no keyring service (Secret Service) "
        "answers in this session. Syncing resumes once it can be reached: use a desktop session that runs a "
        "keyring, such as GNOME Keyring.");
  }
  switch (failure.kind) {
    case Kind::noPassword:
      return QStringLiteral(
                 "This installation's keyring holds no key for the cloud folder \"%1\". If another installation "
                 "made the folder, give this one its key: on that installation, run\n"
                 "secret-tool lookup service \"%2\" account \"<the folder's path there>\"\n"
                 "and here run\n"
                 "secret-tool store --label \"%2\" xdg:schema org.brimwald.Password service \"%2\" account \"%1\"\n"
                 "and paste the key. If the folder was moved or renamed, put it back where it was.")
          .arg(folder, QString::fromLatin1(kKeychainService));
    case Kind::unexpectedPasswordData:
    case Kind::unexpectedItemData:
      return QStringLiteral(
                 "The keyring's item for the cloud folder \"%1\" does not hold a key. Replace it with the key "
                 "of the installation that made the folder, as the README's section on the cloud account "
                 "describes.")
          .arg(folder);
    case Kind::unhandledError:
      break;
  }
  return QStringLiteral(
             "The keyring refused to give the key of the cloud folder \"%1\"; it may be locked. Unlock the "
             "keyring (for example in the Passwords and Keys application); syncing then resumes by itself.")
      .arg(folder);
}

// The account's storage cannot be used now (the engine pauses syncing with the text and asks
// again later; the alert and the Sync pane show the text as it stands).
CloudError unusable(const QString& reason) { return CloudError(CloudErrorCode::accountTemporarilyUnavailable, reason); }

QString systemText(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

bool isRefusedWrite(int code) { return code == EROFS || code == EACCES || code == EPERM; }

QString readOnlyReason(const QString& folder) {
  return QStringLiteral("The cloud folder \"%1\" is read-only: Brimwald cannot sync until it can write there. "
                        "Syncing resumes by itself once it can.")
      .arg(folder);
}

QString unreadableReason(const QString& folder, int code) {
  return QStringLiteral("The cloud folder \"%1\" cannot be read (%2). Syncing resumes by itself once it can.")
      .arg(folder, systemText(code));
}

// A folder (or its database) that this installation has synced with is not there.
QString goneReason(const QString& folder) {
  return QStringLiteral(
             "The cloud folder \"%1\" is not there, or its cloud database is missing, though this installation has "
             "synced with it: it may be on a disk that is not mounted, or it was moved or renamed. Brimwald makes no "
             "new cloud in its place. Syncing resumes by itself once the folder is back where it was.")
      .arg(folder);
}

// The paths under which the keyring may keep the key of a folder that is not there now: the
// path as written, the same with its nearest existing parent resolved (links and all) as the
// opening of the folder resolves it, and the same again for a link's target.
QStringList keyPathsOfMissingFolder(const QString& requested) {
  QStringList paths;
  auto add = [&](const QString& path) {
    const QString clean = QDir::cleanPath(path);
    QString existing = clean;
    QStringList rest;
    while (!QFileInfo(existing).isDir() && existing != QDir::rootPath()) {
      rest.prepend(QFileInfo(existing).fileName());
      existing = QFileInfo(existing).absolutePath();
    }
    const QString canonical = QFileInfo(existing).canonicalFilePath();
    const QString resolved = canonical.isEmpty() || rest.isEmpty()
                                 ? canonical
                                 : QDir::cleanPath(canonical + QLatin1Char('/') + rest.join(QLatin1Char('/')));
    for (const QString& candidate : {clean, resolved})
      if (!candidate.isEmpty() && !paths.contains(candidate)) paths.append(candidate);
  };
  add(requested);
  const QFileInfo link(requested);
  if (link.isSymLink()) add(link.symLinkTarget());
  return paths;
}

// Whether this installation's keyring keeps a key for one of the paths (then the installation
// has used the folder), or why that cannot be told.
std::variant<bool, QString> keyKept(const QStringList& paths, const QString& folder,
                                    const std::shared_ptr<SecretBackend>& secrets) {
  for (const QString& path : paths) {
    const KeychainPasswordItem item{QString::fromLatin1(kKeychainService), path, std::nullopt, secrets};
    const auto stored = item.readPassword();
    const auto* failure = std::get_if<KeychainPasswordItem::Error>(&stored);
    if (!failure) return true;
    if (failure->kind != KeychainPasswordItem::Error::Kind::noPassword || failure->keyringUnreachable) {
      debugLog(QStringLiteral("Cloud folder %1: reading its key failed: %2").arg(path, failure->description()));
      return missingKeyReason(folder, *failure);
    }
  }
  return false;
}

// Makes a cloud folder that is not there: only where this installation has never used one (no
// key for it in the keyring), and only in a parent that exists, unless the account's own folder
// in the user's data folder is asked for (its parents may be new on a new account).
std::optional<CloudError> makeMissingFolder(const QString& folder, const std::shared_ptr<SecretBackend>& secrets,
                                            EmbeddedBackend::FolderCreation creation) {
  const auto kept = keyKept(keyPathsOfMissingFolder(folder), folder, secrets);
  if (const auto* reason = std::get_if<QString>(&kept)) return unusable(*reason);
  if (std::get<bool>(kept)) return unusable(goneReason(folder));
  const QString parent = QFileInfo(folder).absolutePath();
  if (creation == EmbeddedBackend::FolderCreation::inExistingParent && !QFileInfo(parent).isDir()) {
    return unusable(QStringLiteral("The cloud folder \"%1\" is not there, nor is the folder \"%2\" that would hold "
                                   "it: it may be on a disk that is not mounted. Brimwald makes neither. Syncing "
                                   "resumes by itself once it is there.")
                        .arg(folder, parent));
  }
  errno = 0;
  const bool made = creation == EmbeddedBackend::FolderCreation::withParents
                        ? QDir().mkpath(folder)
                        : (::mkdir(QFile::encodeName(folder).constData(), 0700) == 0 || errno == EEXIST);
  if (made) return std::nullopt;
  const int code = errno;
  if (isRefusedWrite(code))
    return unusable(QStringLiteral("The cloud folder \"%1\" cannot be made: the folder \"%2\" that would hold it is "
                                   "read-only. Syncing resumes by itself once it can be made.")
                        .arg(folder, parent));
  return unusable(QStringLiteral("Cannot create the cloud folder \"%1\" (%2).").arg(folder, systemText(code)));
}

// A folder that can hold the account: there (made when it may be), a folder, readable, writable
// and private to the user. Nothing when it is; otherwise why not.
std::optional<CloudError> prepareFolder(const QString& folder, const std::shared_ptr<SecretBackend>& secrets,
                                        EmbeddedBackend::FolderCreation creation) {
  const QByteArray path = QFile::encodeName(folder);
  struct stat st {};
  if (::stat(path.constData(), &st) != 0) {
    if (errno != ENOENT) return unusable(unreadableReason(folder, errno));
    if (auto failure = makeMissingFolder(folder, secrets, creation)) return failure;
    if (::stat(path.constData(), &st) != 0) return unusable(unreadableReason(folder, errno));
  }
  if (!S_ISDIR(st.st_mode))
    return unusable(QStringLiteral("The cloud account's folder \"%1\" is a file, not a folder.").arg(folder));
  if (::access(path.constData(), R_OK | X_OK) != 0) return unusable(unreadableReason(folder, errno));
  if (::access(path.constData(), W_OK) != 0) {
    const int code = errno;
    if (isRefusedWrite(code)) return unusable(readOnlyReason(folder));
    return unusable(QStringLiteral("The cloud folder \"%1\" cannot be written (%2).").arg(folder, systemText(code)));
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.constData(), 0700) != 0) {
    const int code = errno;
    if (code == EROFS) return unusable(readOnlyReason(folder));
    return unusable(QStringLiteral("The cloud folder \"%1\" cannot be made private to you (%2): it may belong to "
                                   "another user.")
                        .arg(folder, systemText(code)));
  }
  return std::nullopt;
}

CloudError damaged(const CloudRecordID& id, const QString& type, const QString& tag) {
  return unreadableRecordError(id, type, tag, QStringLiteral("The stored record \"%1\" is damaged.").arg(id.recordName));
}

CloudError storageError(const SqlConnection& c, const QString& what) {
  if (c.lastErrorCode() == SQLITE_BUSY || c.lastErrorCode() == SQLITE_LOCKED) {
    CloudError e(CloudErrorCode::zoneBusy, QStringLiteral("The cloud database is busy (%1).").arg(what));
    e.retryAfterSeconds = 3;
    return e;
  }
  return CloudError(CloudErrorCode::internalError,
                    QStringLiteral("The cloud database failed (%1): %2").arg(what, c.lastError()));
}

// ---- stored fields -------------------------------------------------------------------

// The column fields of a record: the field list (writeStoredFields; assets are referred to by
// the hash of their bytes) in one of two forms, told apart by the first byte. A stored format:
// never change the meaning of a version, add one instead.
//
//   version 1 (plain)   byte 0      1
//                       bytes 1...  the field list
//   version 2 (packed)  byte 0      2
//                       bytes 1-4   the length of the field list in bytes, 32-bit little-endian
//                       bytes 5...  the field list as one Zstandard frame (RFC 8878)
//
// A note's record carries its whole text: plain, it outgrows a page of the file and takes an
// overflow page of its own, which every commit encrypts and every read decrypts. Lists of
// kPackedFieldsMinimumBytes and more are packed where that saves bytes; shorter ones, and
// every list written before packing existed (layouts "1" and "2"), are plain.
constexpr quint8 kFieldsVersion = 1;
constexpr quint8 kPackedFieldsVersion = 2;
constexpr qsizetype kPackedFieldsHeaderBytes = 5;
constexpr qsizetype kPackedFieldsMinimumBytes = 1024;
// Packing level: fast enough that a batch of hundreds of records hardly notices it.
constexpr int kPackingLevel = 3;
// The longest field list unpacked: a save request's fields besides assets stay far below it.
constexpr quint32 kUnpackedFieldsLimitBytes = 256u * 1024 * 1024;

// The packed form of a field list (without its version byte), or nothing where packing fails
// or saves no bytes.
std::optional<QByteArray> packedFields(const QByteArray& list) {
  if (list.size() < kPackedFieldsMinimumBytes || quint64(list.size()) > kUnpackedFieldsLimitBytes) return std::nullopt;
  ZSTD_CCtx* const packer = threadPackingContext();
  if (!packer) return std::nullopt;
  const qsizetype room = list.size() - kPackedFieldsHeaderBytes;
  QByteArray packed(kPackedFieldsHeaderBytes + room, Qt::Uninitialized);
  const size_t written = ZSTD_compressCCtx(packer, packed.data() + kPackedFieldsHeaderBytes, size_t(room),
                                           list.constData(), size_t(list.size()), kPackingLevel);
  if (ZSTD_isError(written)) return std::nullopt;
  packed.truncate(kPackedFieldsHeaderBytes + qsizetype(written));
  packed[0] = char(kPackedFieldsVersion);
  qToLittleEndian(quint32(list.size()), packed.data() + 1);
  return packed;
}

QByteArray encodeFields(const StoredFields& fields) {
  ByteWriter w;
  writeStoredFields(w, fields);
  const QByteArray list = w.take();
  if (auto packed = packedFields(list)) return std::move(*packed);
  QByteArray plain;
  plain.reserve(list.size() + 1);
  plain.append(char(kFieldsVersion));
  plain.append(list);
  return plain;
}

std::optional<StoredFields> decodeList(const QByteArray& list) {
  ByteReader r(list);
  std::optional<StoredFields> fields = readStoredFields(r);
  if (!fields || !r.finished()) return std::nullopt;
  return fields;
}

std::optional<StoredFields> decodeFields(const QByteArray& data) {
  if (data.isEmpty()) return std::nullopt;
  const auto version = quint8(data[0]);
  if (version == kFieldsVersion) return decodeList(data.sliced(1));
  if (version != kPackedFieldsVersion || data.size() <= kPackedFieldsHeaderBytes) return std::nullopt;
  const quint32 length = qFromLittleEndian<quint32>(data.constData() + 1);
  const char* frame = data.constData() + kPackedFieldsHeaderBytes;
  const size_t frameBytes = size_t(data.size() - kPackedFieldsHeaderBytes);
  if (length > kUnpackedFieldsLimitBytes || ZSTD_getFrameContentSize(frame, frameBytes) != length) return std::nullopt;
  ZSTD_DCtx* const unpacker = threadUnpackingContext();
  if (!unpacker) return std::nullopt;
  QByteArray list(qsizetype(length), Qt::Uninitialized);
  const size_t written = ZSTD_decompressDCtx(unpacker, list.data(), length, frame, frameBytes);
  if (ZSTD_isError(written) || written != length) return std::nullopt;
  return decodeList(list);
}

// SHA-256, fetched once: a digest named by EVP_sha256() is looked up again on every use,
// which costs more than hashing a name or a small file.
const EVP_MD* sha256() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

// ---- record name keys ------------------------------------------------------------------

// The key under which a record is found by its name (the column nameKey, indexed by
// records_by_name_key): a record's name is chosen by the client and random, so that an index
// of the names themselves takes a leaf of its own for nearly every record of a batch, and at
// many records holds more leaves than a batch's page cache; eight bytes per record keep that
// index a fourth of its size. The key is stored: never change how it is made.
//
//   bytes  what
//   0..7   the first eight bytes of the SHA-256 of: the zone's name (UTF-8), one zero byte,
//          the record's name (UTF-8); read as a big-endian two's-complement 64-bit integer
//
// Two names may share a key: every lookup compares the zone and the name as well.
qint64 recordNameKey(const QString& zone, const QString& name) {
  QByteArray bytes = zone.toUtf8();
  bytes.append('\0');
  bytes.append(name.toUtf8());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.constData(), size_t(bytes.size()), md, &length, sha256(), nullptr) != 1 || length < 8)
    return 0;  // never for SHA-256; a key of 0 still finds the record through the comparison
  quint64 key = 0;
  for (int i = 0; i < 8; ++i) key = (key << 8) | md[i];
  return qint64(key);
}

// ---- files ---------------------------------------------------------------------------

bool touch(const QString& path) { return ::utimes(QFile::encodeName(path).constData(), nullptr) == 0; }

// An asset's bytes in the asset folder under a temporary name, with their hash: a copy made
// in one pass over the source, or a second name for the source itself.
struct AssetCopy {
  QString hash;
  QString temp;
  qint64 size = 0;
};

// The temporary names of one modification's asset files in the asset folder: one random stem
// for the modification and a count, so that a batch of hundreds of assets draws random bytes
// once rather than once for each.
class TemporaryAssetNames {
 public:
  explicit TemporaryAssetNames(const QString& folder)
      : stem_(folder + QStringLiteral("/.tmp-") + randomHex(8) + QLatin1Char('-')) {}
  QString next() { return stem_ + QString::number(++count_); }

 private:
  QString stem_;
  int count_ = 0;
};

// Reads the open file from start to end, handing each piece read to `take` (false stops), and
// sets into.hash (the SHA-256 of what was read, as hex) and into.size; false when a read or
// `take` failed. Reads through the descriptor itself: an asset of a few kilobytes costs little
// more than its open and its read.
bool readHashing(int fd, AssetCopy& into, const std::function<bool(const char*, qint64)>& take) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  struct stat st {};
  bool ok = digest && EVP_DigestInit_ex(digest.get(), sha256(), nullptr) == 1 && ::fstat(fd, &st) == 0;
  if (!ok) return false;
  // The buffer fits the file (most assets are small): one of the largest size for each would
  // be mapped and unmapped by the allocator every time.
  std::vector<char> chunk(size_t(std::clamp<qint64>(qint64(st.st_size) + 1, 4096, 1 << 20)));
  into.size = 0;
  ssize_t n = 0;
  while (ok) {
    n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(digest.get(), chunk.data(), size_t(n)) == 1 && take(chunk.data(), n);
    into.size += n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLength = 0;
  if (!ok || n != 0 || EVP_DigestFinal_ex(digest.get(), md, &mdLength) != 1) return false;
  into.hash = QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(md), int(mdLength)).toHex());
  return true;
}

std::optional<AssetCopy> copyHashing(const QString& source, const QString& temp) {
  const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::nullopt;
  AssetCopy copy;
  copy.temp = temp;
  const int fd = ::open(QFile::encodeName(copy.temp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    ::close(in);
    return std::nullopt;
  }
  const bool hashed = readHashing(in, copy, [fd](const char* p, qint64 n) {
    while (n > 0) {
      const ssize_t w = ::write(fd, p, size_t(n));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= w;
    }
    return true;
  });
  ::close(in);
  bool ok = hashed && ::fchmod(fd, 0400) == 0;
  // Start putting the bytes on disk now, so that the flush before the rename finds most of
  // the work done. Only a hint: the flush in settleAssets is what makes the copy durable.
  if (ok) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    QFile::remove(copy.temp);
    return std::nullopt;
  }
  return copy;
}

// For a source whose bytes never change: a second name for it in the asset folder, under a
// temporary name, and the hash of the bytes read through that name (the file linked is the
// file hashed). Writes no bytes; settleAssets makes the name durable as it does a copy's.
// None where no link can be made (another file system) or the file cannot be read.
std::optional<AssetCopy> linkHashing(const QString& source, const QString& temp) {
  AssetCopy link;
  link.temp = temp;
  const QByteArray name = QFile::encodeName(link.temp);
  if (::link(QFile::encodeName(source).constData(), name.constData()) != 0) return std::nullopt;
  const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
  const bool hashed = fd >= 0 && readHashing(fd, link, [](const char*, qint64) { return true; });
  if (fd >= 0) ::close(fd);
  if (hashed) return link;
  ::unlink(name.constData());
  return std::nullopt;
}

// The asset's bytes in the asset folder, linked where the asset allows it, copied otherwise.
std::optional<AssetCopy> storeAssetFile(const CloudAsset& asset, TemporaryAssetNames& names) {
  if (asset.fixedBytes)
    if (auto link = linkHashing(asset.filePath, names.next())) return link;
  return copyHashing(asset.filePath, names.next());
}

// Makes the temporary copies durable, then gives them their names and flushes the folder:
// every copy is on disk before its name, and its name before the commit that records it.
// One flush of the file system puts all the copies of a modification on disk with a single
// journal commit (many small files flushed one by one each wait for one); where it fails,
// the copies are flushed themselves, several at a time.
bool settleAssets(const std::vector<std::pair<QString, QString>>& tempToFinal, const QString& folder) {
  if (tempToFinal.empty()) return true;
  const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  bool ok = ::syncfs(dir) == 0;
  if (!ok) {
    std::vector<QString> temps;
    temps.reserve(tempToFinal.size());
    for (const auto& [temp, final] : tempToFinal) temps.push_back(temp);
    ok = flushFilesTogether(temps);
  }
  for (const auto& [temp, final] : tempToFinal)
    ok = ok && ::rename(QFile::encodeName(temp).constData(), QFile::encodeName(final).constData()) == 0;
  ok = ::fsync(dir) == 0 && ok;
  ::close(dir);
  if (!ok)
    for (const auto& [temp, final] : tempToFinal) QFile::remove(temp);
  return ok;
}

}  // namespace

// ---- downloads -----------------------------------------------------------------------

// The files of the assets one operation hands out: links to the stored files (copies where
// the file system has no links) in a folder of the operation's own, removed when the
// operation is over; a fetch of changes clears it after each record it handed over, so that
// copies never pile up. What a killed process left goes when a process next opens the backend.
class DownloadArea {
 public:
  explicit DownloadArea(const EmbeddedBackend& backend) : backend_(backend), folder_(backend.downloadsFolder()) {}
  // Deletes the files handed out so far (their records were handed over), by name: a fetch
  // clears after every record, and a listing of the folder each time would cost more than
  // the record.
  void clear() {
    for (const QString& path : handedOut_) ::unlink(QFile::encodeName(path).constData());
    handedOut_.clear();
  }
  QString materialize(const QString& hash) {
    const QString& dir = folder_.path();
    if (dir.isEmpty()) return {};
    const QString path = dir + QLatin1Char('/') + hash;
    const QString source = backend_.assetPath(hash);
    // A name already there was handed out earlier in this operation (an asset used twice).
    if (::link(QFile::encodeName(source).constData(), QFile::encodeName(path).constData()) != 0) {
      if (errno == EEXIST) return path;
      QFile::copy(source, path);
    }
    handedOut_.append(path);
    return path;
  }

 private:
  const EmbeddedBackend& backend_;
  OperationDownloadFolder folder_;
  QStringList handedOut_;
};

namespace {

// The upload marker of a stored version: the columns marker and markerTag at `column` and
// `column + 1`. The marker counts only when it was written with the version's own change tag,
// so that a save that did not set the columns (made by a backend of an earlier version, which
// knows nothing of them) never passes on the marker of the version before it.
std::optional<QString> storedMarker(const SqlStatement& s, int column, const QString& tag) {
  if (s.isNull(column) || s.isNull(column + 1) || s.text(column + 1) != tag) return std::nullopt;
  return s.text(column);
}

CloudRecord recordFromRow(const QString& type, const CloudRecordID& id, const QString& tag, qint64 created,
                          qint64 modified, const StoredFields& fields, DownloadArea& downloads,
                          const std::optional<QString>& marker) {
  return recordFromStored(type, id, tag, created, modified, fields, marker,
                          [&](const StoredAsset& asset) { return CloudAsset{downloads.materialize(asset.ref)}; });
}

// Runs a read transaction for the lifetime of the object.
class ReadTransaction {
 public:
  explicit ReadTransaction(SqlConnection& c) : c_(c), ok_(c.begin()) {}
  ~ReadTransaction() { c_.rollback(); }
  bool ok() const { return ok_; }

 private:
  SqlConnection& c_;
  bool ok_;
};

// Commits when everything before went well; otherwise, or when the commit fails, rolls
// back and ends the operation with the storage error.
template <class Op>
bool commitOrFail(SqlConnection& c, bool ok, const Op& op) {
  if (ok && c.commit()) return true;
  const CloudError e = storageError(c, QStringLiteral("write"));
  c.rollback();
  failOperation(op, e);
  return false;
}

std::optional<QString> metaValue(SqlConnection& c, const char* key) {
  SqlStatement s(c.handle(), "SELECT value FROM meta WHERE key = ?1");
  s.bind(1, QString::fromLatin1(key));
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return s.text(0);
}

bool setMeta(SqlConnection& c, const char* key, const QString& value) {
  SqlStatement s(c.handle(), "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)");
  return s.bind(1, QString::fromLatin1(key)).bind(2, value).run();
}

// The clean-up's bookkeeping in meta: "garbageSince", the time of the first write since the
// last clean-up that left something to remove (a deletion record, a deleted zone, an asset a
// record no longer names; absent when none did), and "collectedAt", the time of the last
// clean-up. Both are times in ms since the epoch, as decimal text.
constexpr const char* kGarbageSinceKey = "garbageSince";
constexpr const char* kCollectedAtKey = "collectedAt";

// Marks that a write left something for the clean-up; an older mark stays.
bool markGarbage(SqlConnection& c, qint64 now) {
  SqlStatement s(c.handle(), "INSERT OR IGNORE INTO meta(key, value) VALUES(?1, ?2)");
  return s.bind(1, QString::fromLatin1(kGarbageSinceKey)).bind(2, QString::number(now)).run();
}

// The time kept under key, or absent when no row holds one; false when the read failed.
bool readKeptTime(SqlConnection& c, const char* key, std::optional<qint64>& time) {
  SqlStatement s(c.handle(), "SELECT value FROM meta WHERE key = ?1");
  s.bind(1, QString::fromLatin1(key));
  const int rc = s.step();
  time.reset();
  if (rc == SQLITE_DONE) return true;
  if (rc != SQLITE_ROW) return false;
  bool number = false;
  const qint64 value = s.text(0).toLongLong(&number);
  if (number) time = value;
  return number;
}

struct ZoneRow {
  QString incarnation;
};

// The live zone of that name, if any.
std::optional<ZoneRow> liveZone(SqlConnection& c, const QString& name) {
  SqlStatement s(c.handle(), "SELECT incarnation FROM zones WHERE name = ?1 AND deleted = 0");
  s.bind(1, name);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return ZoneRow{s.text(0)};
}

// The deletion records, for garbage collection (a database of any size has few of them).
// Databases made before it get it when opened (addTombstoneIndex).
constexpr const char* kTombstoneIndex =
    "CREATE INDEX IF NOT EXISTS records_tombstones ON records(seq, modified) WHERE deleted = 1";

// Records are found by name through their name keys (recordNameKey). Layout "2" kept them in
// an index of the records, which opening a database of "2" still makes on the way to "4".
constexpr const char* kNameKeyIndex = "CREATE INDEX records_by_name_key ON records(nameKey)";

// Layout "4" keeps each record's name key in one of two tables of (key, record): the keys of
// the records added lately in name_keys_recent, all others in name_keys. Name keys are hashes:
// a batch's new keys land all over one table of every key, and at a hundred thousand records
// nearly each of them changed a page of its own, which the commit encrypts and writes. The
// recent table stays small, so that a batch's keys share its few pages; once it holds
// kRecentNameKeysLimit keys they move to name_keys together, in the order of the keys, each
// page of name_keys taking all of its new keys at once. A record is found through both tables
// (findByNameKey). Triggers keep the tables: a record added gets its key in the recent table,
// a record removed (a zone's records, a deletion record collected) takes its key along.
constexpr const char* kNameKeyTables[] = {
    "CREATE TABLE name_keys(nameKey INTEGER NOT NULL, record INTEGER NOT NULL, PRIMARY KEY(nameKey, record))"
    " WITHOUT ROWID",
    "CREATE TABLE name_keys_recent(nameKey INTEGER NOT NULL, record INTEGER NOT NULL, PRIMARY KEY(nameKey, record))"
    " WITHOUT ROWID",
    "CREATE TRIGGER records_name_key_added AFTER INSERT ON records WHEN new.nameKey IS NOT NULL BEGIN"
    " INSERT INTO name_keys_recent(nameKey, record) VALUES(new.nameKey, new.id); END",
    "CREATE TRIGGER records_name_key_removed AFTER DELETE ON records WHEN old.nameKey IS NOT NULL BEGIN"
    " DELETE FROM name_keys_recent WHERE nameKey = old.nameKey AND record = old.id;"
    " DELETE FROM name_keys WHERE nameKey = old.nameKey AND record = old.id; END",
};
constexpr qint64 kRecentNameKeysLimit = EmbeddedBackend::kRecentNameKeysLimit;

// The columns of a record found by its name key (?3), zone (?1) and name (?2), through both
// tables of keys; `columns` names the records' columns as "r.<column>". The keys come first
// (CROSS JOIN keeps that order): the planner, without statistics, would otherwise walk the
// zone's index of changes, every record of the zone for each lookup.
std::string findByNameKey(const char* columns) {
  return std::string("SELECT ") + columns +
         " FROM (SELECT record FROM name_keys_recent WHERE nameKey = ?3 UNION ALL"
         " SELECT record FROM name_keys WHERE nameKey = ?3) AS k CROSS JOIN records r ON r.id = k.record"
         " WHERE r.zone = ?1 AND r.name = ?2";
}

// Moves the recent name keys to name_keys once there are kRecentNameKeysLimit of them, inside
// the caller's write. False when a statement failed (the caller rolls its write back: OR FAIL
// spares the move a statement journal, whose pages SQLCipher would encrypt).
bool settleRecentNameKeys(SqlConnection& c) {
  const auto recent = c.queryInt("SELECT count(*) FROM name_keys_recent");
  if (!recent) return false;
  if (*recent < kRecentNameKeysLimit) return true;
  return c.exec("INSERT OR FAIL INTO name_keys(nameKey, record) SELECT nameKey, record FROM name_keys_recent"
                " ORDER BY nameKey, record") &&
         c.exec("DELETE FROM name_keys_recent");
}

const char* const kSchema[] = {
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE zones(name TEXT PRIMARY KEY, incarnation TEXT NOT NULL, changeSeq INTEGER NOT NULL,"
    " deleted INTEGER NOT NULL, modified INTEGER NOT NULL)",
    "CREATE INDEX zones_by_seq ON zones(changeSeq)",
    "CREATE TABLE records(id INTEGER PRIMARY KEY, zone TEXT NOT NULL, name TEXT NOT NULL, type TEXT NOT NULL,"
    " tag TEXT NOT NULL, created INTEGER NOT NULL, modified INTEGER NOT NULL, seq INTEGER NOT NULL,"
    " deleted INTEGER NOT NULL, fields BLOB, marker TEXT, markerTag TEXT, nameKey INTEGER)",
    kNameKeyTables[0],
    kNameKeyTables[1],
    kNameKeyTables[2],
    kNameKeyTables[3],
    "CREATE INDEX records_by_seq ON records(zone, seq)",
    kTombstoneIndex,
    "CREATE TABLE asset_refs(record INTEGER NOT NULL, hash TEXT NOT NULL)",
    "CREATE INDEX asset_refs_by_record ON asset_refs(record)",
    "CREATE TABLE subscriptions(id TEXT PRIMARY KEY, info BLOB NOT NULL)",
    "CREATE TABLE commits(seq INTEGER PRIMARY KEY, installation TEXT NOT NULL, time INTEGER NOT NULL)",
};

// Databases made before upload markers existed get their two columns (empty: no marker).
bool addMarkerColumns(SqlConnection& c, QString* why) {
  auto hasMarker = [&] {
    SqlStatement s(c.handle(), "PRAGMA table_info(records)");
    while (s.step() == SQLITE_ROW)
      if (s.text(1) == QLatin1String("markerTag")) return true;
    return false;
  };
  if (hasMarker()) return true;
  if (!c.beginImmediate()) {
    *why = c.lastError();
    return false;
  }
  const bool ok = hasMarker() || (c.exec("ALTER TABLE records ADD COLUMN marker TEXT") &&
                                  c.exec("ALTER TABLE records ADD COLUMN markerTag TEXT"));
  if (!ok || !c.commit()) {
    *why = c.lastError();
    c.rollback();
    return false;
  }
  return true;
}

bool addTombstoneIndex(SqlConnection& c, QString* why) {
  const auto present =
      c.queryInt("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'records_tombstones'");
  if (present && *present == 1) return true;
  if (!c.beginImmediate() || !c.exec(kTombstoneIndex) || !c.commit()) {
    *why = c.lastError();
    c.rollback();
    return false;
  }
  return true;
}

// The start of a step that brings a database of the layout `from` to the next one. begun: a
// write transaction is open and the database still has that layout now that this process
// holds the lock (another process may have brought it over while this one waited).
// notNeeded: another layout, nothing open. failed: *why says why, nothing open.
enum class Upgrade { notNeeded, begun, failed };
Upgrade beginUpgradeFrom(SqlConnection& c, const char* from, QString* why) {
  const auto schema = metaValue(c, "schema");
  if (!schema || *schema != QLatin1String(from)) return Upgrade::notNeeded;
  if (!c.beginImmediate()) {
    *why = c.lastError();
    return Upgrade::failed;
  }
  const auto locked = metaValue(c, "schema");
  if (!locked) {
    *why = c.lastError();
    c.rollback();
    return Upgrade::failed;
  }
  if (*locked != QLatin1String(from)) {
    c.rollback();
    return Upgrade::notNeeded;
  }
  return Upgrade::begun;
}

// Brings a database of the layout before name keys to this one, in one transaction: every
// record gets its key, the index of the keys takes the place of the index of the names.
bool addNameKeys(SqlConnection& c, QString* why) {
  const Upgrade upgrade = beginUpgradeFrom(c, kSchemaVersionBeforeNameKeys, why);
  if (upgrade != Upgrade::begun) return upgrade == Upgrade::notNeeded;
  auto fail = [&] {
    *why = c.lastError();
    c.rollback();
    return false;
  };
  if (!c.exec("ALTER TABLE records ADD COLUMN nameKey INTEGER")) return fail();
  // The keys are read first and written in the order of the rows.
  std::vector<std::pair<qint64, qint64>> keys;
  {
    SqlStatement rows(c.handle(), "SELECT id, zone, name FROM records ORDER BY id");
    int rc;
    while ((rc = rows.step()) == SQLITE_ROW) keys.emplace_back(rows.int64(0), recordNameKey(rows.text(1), rows.text(2)));
    if (rc != SQLITE_DONE) return fail();
  }
  SqlStatement setKey(c.handle(), "UPDATE records SET nameKey = ?2 WHERE id = ?1");
  for (const auto& [id, key] : keys)
    if (!setKey.bind(1, id).bind(2, key).run()) return fail();
  if (!c.exec(kNameKeyIndex) || !c.exec("DROP INDEX IF EXISTS records_by_name") ||
      !setMeta(c, "schema", QString::fromLatin1(kSchemaVersionBeforePackedFields)) || !c.commit())
    return fail();
  return true;
}

// Brings a database of the layout before packed fields to this one: its records stay as they
// are (plain fields read as before); only the layout's name changes, so that a program that
// cannot read packed fields no longer opens the database.
bool allowPackedFields(SqlConnection& c, QString* why) {
  const Upgrade upgrade = beginUpgradeFrom(c, kSchemaVersionBeforePackedFields, why);
  if (upgrade != Upgrade::begun) return upgrade == Upgrade::notNeeded;
  if (!setMeta(c, "schema", QString::fromLatin1(kSchemaVersionBeforeNameKeyTables)) || !c.commit()) {
    *why = c.lastError();
    c.rollback();
    return false;
  }
  return true;
}

// Brings a database of the layout before the tables of name keys to this one, in one
// transaction: every record's key goes to name_keys, in the order of the keys, the triggers
// keep the tables from then on, and the index of the keys goes.
bool addNameKeyTables(SqlConnection& c, QString* why) {
  const Upgrade upgrade = beginUpgradeFrom(c, kSchemaVersionBeforeNameKeyTables, why);
  if (upgrade != Upgrade::begun) return upgrade == Upgrade::notNeeded;
  auto fail = [&] {
    *why = c.lastError();
    c.rollback();
    return false;
  };
  for (const char* sql : kNameKeyTables)
    if (!c.exec(sql)) return fail();
  if (!c.exec("INSERT INTO name_keys(nameKey, record) SELECT nameKey, id FROM records WHERE nameKey IS NOT NULL"
              " ORDER BY nameKey, id") ||
      !c.exec("DROP INDEX IF EXISTS records_by_name_key") ||
      !setMeta(c, "schema", QString::fromLatin1(kSchemaVersion)) || !c.commit())
    return fail();
  return true;
}

// Whether the database is of this layout or of one that opening brings to it.
bool knownLayout(SqlConnection& c, QString* why) {
  const auto schema = metaValue(c, "schema");
  if (schema && (*schema == QLatin1String(kSchemaVersion) || *schema == QLatin1String(kSchemaVersionBeforeNameKeyTables) ||
                 *schema == QLatin1String(kSchemaVersionBeforePackedFields) ||
                 *schema == QLatin1String(kSchemaVersionBeforeNameKeys)))
    return true;
  *why = QStringLiteral("The cloud database has an unknown layout.");
  return false;
}

bool createSchema(SqlConnection& c, QString* why) {
  if (!c.beginImmediate()) {
    *why = c.lastError();
    return false;
  }
  for (const char* sql : kSchema) {
    if (!c.exec(sql)) {
      *why = c.lastError();
      c.rollback();
      return false;
    }
  }
  const bool ok = setMeta(c, "schema", QString::fromLatin1(kSchemaVersion)) &&
                  setMeta(c, "incarnation", randomHex(16)) &&
                  setMeta(c, "user", QLatin1Char('_') + randomHex(16)) && setMeta(c, "seq", QStringLiteral("0")) &&
                  setMeta(c, "purgedThrough", QStringLiteral("0"));
  SqlStatement zone(c.handle(),
                    "INSERT INTO zones(name, incarnation, changeSeq, deleted, modified) VALUES(?1, ?2, 0, 0, ?3)");
  zone.bind(1, QString::fromLatin1(kCloudDefaultZoneName)).bind(2, randomHex(8)).bind(3, nowMs());
  if (!ok || !zone.run() || !c.commit()) {
    *why = c.lastError();
    c.rollback();
    return false;
  }
  return true;
}

std::mutex gRegistryMutex;

// The asset files that records name, for the clean-up's pass over the folder. A database of
// many records names as many files: each name that is a SHA-256 in lower-case hexadecimal (as
// every asset file's is) is kept as its 32 bytes in one sorted list rather than as a string of
// its own; any other name is kept as it is.
class ReferencedAssets {
 public:
  void add(const QString& name) {
    if (const auto digest = digestOf(name)) {
      digests_.push_back(*digest);
    } else {
      others_.insert(name);
    }
  }
  // Call once after the last add.
  void seal() {
    std::sort(digests_.begin(), digests_.end());
    digests_.erase(std::unique(digests_.begin(), digests_.end()), digests_.end());
    digests_.shrink_to_fit();
  }
  bool contains(const QString& name) const {
    if (const auto digest = digestOf(name)) return std::binary_search(digests_.begin(), digests_.end(), *digest);
    return others_.contains(name);
  }

 private:
  using Digest = std::array<unsigned char, 32>;
  static std::optional<Digest> digestOf(const QString& name) {
    if (name.size() != 64) return std::nullopt;
    auto nibble = [](QChar c) -> int {
      const char16_t u = c.unicode();
      if (u >= u'0' && u <= u'9') return u - u'0';
      if (u >= u'a' && u <= u'f') return u - u'a' + 10;
      return -1;
    };
    Digest digest{};
    for (qsizetype i = 0; i < 32; ++i) {
      const int high = nibble(name[2 * i]), low = nibble(name[2 * i + 1]);
      if (high < 0 || low < 0) return std::nullopt;
      digest[size_t(i)] = static_cast<unsigned char>(high * 16 + low);
    }
    return digest;
  }
  std::vector<Digest> digests_;
  QSet<QString> others_;
};

QHash<QString, std::weak_ptr<EmbeddedBackend>>& registry() {
  static QHash<QString, std::weak_ptr<EmbeddedBackend>> r;
  return r;
}


}  // namespace

// ---- connections -----------------------------------------------------------------------

// The page cache of the connection that writes batches of records. Each record walks a path
// of its own through the name index, and a database of many records has more leaves there
// than the connection's usual cache holds: the pages a batch reads and dirties would be
// evicted (dirty ones written to the log, each encrypted) before the batch reaches its
// commit, and read and decrypted again. For the batch the cache grows to what its records
// touch (a few pages each, however many records the database holds). It stays so while
// batches follow each other, as in a push of many records: each batch finds most of the name
// index's leaves that the one before read, instead of reading and decrypting them again. The
// next lease for anything else takes the cache back to its usual size (EmbeddedBackend::
// acquire), so that memory follows the batches, not the database.
class BatchPageCache {
 public:
  static constexpr int kKiBPerRecord = 12;
  static constexpr int kMostKiB = 8 * 1024;

  // The cache size in KiB a batch of that many records grows its connection's cache to.
  static qint64 wantedKiB(qsizetype records) { return std::min<qint64>(kMostKiB, qint64(records) * kKiBPerRecord); }
  // Grows the connection's cache for a batch of that many records; true when it is grown (it
  // then stays so until shrink()).
  static bool grow(SqlConnection& connection, qsizetype records) {
    const qint64 wanted = wantedKiB(records);
    if (wanted <= kSqlConnectionCacheKiB) return false;
    return connection.exec(("PRAGMA cache_size = -" + std::to_string(wanted)).c_str());
  }
  static void shrink(SqlConnection& connection) {
    connection.exec(("PRAGMA cache_size = -" + std::to_string(kSqlConnectionCacheKiB)).c_str());
  }
};

class EmbeddedBackend::Lease {
 public:
  Lease(EmbeddedBackend* b, std::unique_ptr<SqlConnection> c) : backend_(b), conn_(std::move(c)) {}
  Lease(Lease&&) = default;
  ~Lease() {
    if (conn_) {
      conn_->rollback();
      backend_->release(std::move(conn_));
    }
  }
  SqlConnection& operator*() { return *conn_; }
  SqlConnection* operator->() { return conn_.get(); }
  sqlite3* handle() { return conn_->handle(); }

 private:
  EmbeddedBackend* backend_;
  std::unique_ptr<SqlConnection> conn_;
};

EmbeddedBackend::EmbeddedBackend(QString folder, QByteArray keyHex)
    : folder_(std::move(folder)), keyHex_(std::move(keyHex)) {}

EmbeddedBackend::~EmbeddedBackend() {
  idle_.clear();
  keyHex_.fill('\0');
}

std::unique_ptr<SqlConnection> EmbeddedBackend::openConnection(QString* why) const {
  return SqlConnection::open(folder_ + QLatin1Char('/') + QLatin1String(kDatabaseFileName), keyHex_, false, why);
}

std::optional<EmbeddedBackend::Lease> EmbeddedBackend::acquire(CloudError* err, Use use) {
  std::unique_ptr<SqlConnection> c;
  bool shrink = false;
  {
    std::lock_guard lock(poolMutex_);
    // A batch takes the connection with the grown cache; anything else takes it too when it is
    // idle, and takes its cache back to the usual size.
    auto grown = std::find_if(idle_.begin(), idle_.end(), [&](const auto& i) { return i.get() == batchConnection_; });
    if (grown == idle_.end() && !idle_.empty()) grown = std::prev(idle_.end());
    if (grown != idle_.end()) {
      c = std::move(*grown);
      idle_.erase(grown);
      if (use == Use::ordinary && c.get() == batchConnection_) {
        batchConnection_ = nullptr;
        shrink = true;
      }
    }
  }
  if (shrink) BatchPageCache::shrink(*c);
  if (c) return Lease(this, std::move(c));
  QString why;
  c = openConnection(&why);
  if (!c) {
    *err = error(CloudErrorCode::internalError, why);
    return std::nullopt;
  }
  return Lease(this, std::move(c));
}

void EmbeddedBackend::release(std::unique_ptr<SqlConnection> connection) {
  std::lock_guard lock(poolMutex_);
  if (int(idle_.size()) < kMaxIdleConnections) idle_.push_back(std::move(connection));
  else if (connection.get() == batchConnection_) batchConnection_ = nullptr;
}

void EmbeddedBackend::addWakeListener(const std::shared_ptr<WakeSignal>& signal) {
  std::lock_guard lock(wakeMutex_);
  wakeListeners_.erase(std::remove_if(wakeListeners_.begin(), wakeListeners_.end(),
                                      [](const auto& w) { return w.expired(); }),
                       wakeListeners_.end());
  wakeListeners_.push_back(signal);
}

void EmbeddedBackend::notifyCommitted() {
  // Other processes hear the commit through the file's change (EmbeddedBackend.h).
  const int fd = ::open(QFile::encodeName(commitSignalPath()).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::futimens(fd, nullptr);
    ::close(fd);
  }
  std::vector<std::shared_ptr<WakeSignal>> live;
  {
    std::lock_guard lock(wakeMutex_);
    for (const auto& w : wakeListeners_)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (const auto& s : live) s->wake();
}

QString EmbeddedBackend::commitSignalPath() const { return folder_ + QStringLiteral("/CommitSignal"); }
QString EmbeddedBackend::databasePath() const { return folder_ + QLatin1Char('/') + QLatin1String(kDatabaseFileName); }
QString EmbeddedBackend::assetsFolder() const { return folder_ + QStringLiteral("/Assets"); }
QString EmbeddedBackend::downloadsFolder() const { return folder_ + QStringLiteral("/Downloads"); }
QString EmbeddedBackend::assetPath(const QString& hash) const { return assetsFolder() + QLatin1Char('/') + hash; }

bool EmbeddedBackend::zoneIDAcceptable(const CloudZoneID& zone) const {
  return !zone.zoneName.isEmpty() &&
         (zone.ownerName == QLatin1String(kCloudCurrentUserDefaultName) || zone.ownerName == userRecordName_);
}

bool EmbeddedBackend::loadMeta(SqlConnection& c, QString* why) {
  const auto schema = metaValue(c, "schema");
  const auto incarnation = metaValue(c, "incarnation");
  const auto user = metaValue(c, "user");
  if (!schema || *schema != QLatin1String(kSchemaVersion) || !incarnation || !user) {
    *why = QStringLiteral("The cloud database has an unknown layout.");
    return false;
  }
  incarnation_ = *incarnation;
  userRecordName_ = *user;
  return true;
}

// ---- opening -----------------------------------------------------------------------------

std::variant<std::shared_ptr<EmbeddedBackend>, CloudError> EmbeddedBackend::open(
    const QString& requestedFolder, std::shared_ptr<SecretBackend> secrets, FolderCreation creation) {
  if (requestedFolder.isEmpty() || !QDir::isAbsolutePath(requestedFolder))
    return unusable(QStringLiteral("The cloud account has no usable folder."));
  if (auto failure = prepareFolder(requestedFolder, secrets, creation)) return *failure;
  const QString folder = QFileInfo(requestedFolder).canonicalFilePath();

  std::lock_guard registryLock(gRegistryMutex);
  if (auto existing = registry().value(folder).lock(); existing && existing->holdsItsDatabase()) return existing;

  // Another process may be creating the same backend right now.
  QLockFile creationLock(folder + QStringLiteral("/.lock"));
  creationLock.setStaleLockTime(60000);
  if (!creationLock.tryLock(60000))
    return error(CloudErrorCode::zoneBusy, QStringLiteral("The cloud folder is locked by another process."));

  const QString dbPath = folder + QLatin1Char('/') + QLatin1String(kDatabaseFileName);
  const KeychainPasswordItem item{QString::fromLatin1(kKeychainService), folder, std::nullopt, secrets};
  const QFileInfo dbInfo(dbPath);
  const QFileInfo walInfo(dbPath + QStringLiteral("-wal"));
  const bool fresh = !dbInfo.exists() || (dbInfo.size() == 0 && (!walInfo.exists() || walInfo.size() == 0));

  QByteArray keyHex;
  QString why;
  std::unique_ptr<SqlConnection> conn;
  auto stored = item.readPassword();
  if (auto* failure = std::get_if<KeychainPasswordItem::Error>(&stored)) {
    // Without a key for the folder, only a folder without a database gets one: a new account.
    if (!fresh || failure->kind != KeychainPasswordItem::Error::Kind::noPassword || failure->keyringUnreachable) {
      debugLog(QStringLiteral("Cloud folder %1: reading its key failed: %2").arg(folder, failure->description()));
      return unusable(missingKeyReason(folder, *failure));
    }
  } else if (fresh && !dbInfo.exists()) {
    // The keyring keeps a key for this folder: this installation made or used its database,
    // which is not there now (a disk not mounted in its place, a folder emptied). A new one
    // would take the key's place and leave the real one unopenable once it is back.
    return unusable(goneReason(folder));
  }
  if (fresh) {
    QFile::remove(dbPath + QStringLiteral("-wal"));
    QFile::remove(dbPath + QStringLiteral("-shm"));
    // The file comes before its key: a key in the keyring always has its file. An empty file
    // with a key is a creation that stopped half-way, and goes on with that key.
    const int fd = ::open(QFile::encodeName(dbPath).constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
      if (fd >= 0) ::close(fd);
      return error(CloudErrorCode::internalError, QStringLiteral("Cannot create the cloud database file."));
    }
    ::close(fd);
    if (auto* kept = std::get_if<QString>(&stored)) {
      keyHex = kept->toLatin1();
    } else {
      keyHex = EncryptedContainer::secureRandomBytes(32).toHex();
      if (auto failure = item.savePassword(QString::fromLatin1(keyHex)))
        return error(CloudErrorCode::internalError,
                     QStringLiteral("Cannot keep the cloud database key in the keyring: %1").arg(failure->description()));
    }
    conn = SqlConnection::open(dbPath, keyHex, false, &why);
    if (conn && !createSchema(*conn, &why)) conn.reset();
  } else {
    keyHex = std::get<QString>(stored).toLatin1();
    conn = SqlConnection::open(dbPath, keyHex, false, &why);
  }
  if (!conn) {
    keyHex.fill('\0');
    return error(CloudErrorCode::internalError, why);
  }
  for (const char* suffix : {"", "-wal", "-shm"})
    ::chmod(QFile::encodeName(dbPath + QLatin1String(suffix)).constData(), 0600);
  makePrivateFolder(folder + QStringLiteral("/Assets"));

  auto backend = std::shared_ptr<EmbeddedBackend>(new EmbeddedBackend(folder, keyHex));
  keyHex.fill('\0');
  if (!knownLayout(*conn, &why) || !addMarkerColumns(*conn, &why) || !addTombstoneIndex(*conn, &why) ||
      !addNameKeys(*conn, &why) || !allowPackedFields(*conn, &why) || !addNameKeyTables(*conn, &why) ||
      !backend->loadMeta(*conn, &why))
    return error(CloudErrorCode::internalError, why);
  struct stat st {};
  if (::stat(QFile::encodeName(dbPath).constData(), &st) == 0) backend->databaseFile_ = {st.st_dev, st.st_ino};
  backend->release(std::move(conn));
  removeLeftoverDownloads(backend->downloadsFolder());
  registry().insert(folder, backend);
  creationLock.unlock();
  // Garbage is collected by the container's maintenance, off the caller's thread.
  return backend;
}

bool EmbeddedBackend::holdsItsDatabase() const {
  struct stat st {};
  return databaseFile_ && ::stat(QFile::encodeName(databasePath()).constData(), &st) == 0 &&
         std::pair(st.st_dev, st.st_ino) == *databaseFile_;
}

// ---- database changes ----------------------------------------------------------------------

void EmbeddedBackend::fetchDatabaseChanges(const CloudFetchDatabaseChangesOperation& op) {
  CloudError err;
  auto c = acquire(&err);
  if (!c) return failOperation(op, err);
  ReadTransaction txn(**c);
  const auto snapshot = metaValue(**c, "seq");
  const auto purged = metaValue(**c, "purgedThrough");
  if (!txn.ok() || !snapshot || !purged) return failOperation(op, storageError(**c, QStringLiteral("read")));
  const qint64 snap = snapshot->toLongLong();

  const auto from = changesStart(op.previousServerChangeToken, TokenContent{'D', incarnation_, {}, {}, 0},
                                 purged->toLongLong(), snap);
  if (!from) return failOperation(op, tokenExpired());

  SqlStatement s(c->handle(),
                 "SELECT name, deleted, changeSeq FROM zones WHERE changeSeq > ?1 AND changeSeq <= ?2 ORDER BY changeSeq");
  s.bind(1, *from).bind(2, snap);
  int rc = SQLITE_DONE;
  handOutDatabaseChanges(
      op, incarnation_, *from, snap,
      [&]() -> std::optional<ZoneChange> {
        if ((rc = s.step()) != SQLITE_ROW) return std::nullopt;
        return ZoneChange{s.text(0), s.int64(1) != 0, s.int64(2)};
      },
      [&]() -> std::optional<CloudError> {
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return storageError(**c, QStringLiteral("read"));
        return std::nullopt;
      });
}

// ---- zone changes -----------------------------------------------------------------------------

void EmbeddedBackend::fetchRecordZoneChanges(const CloudFetchRecordZoneChangesOperation& op) {
  CloudError err;
  auto c = acquire(&err);
  if (!c) return failOperation(op, err);
  DownloadArea downloads(*this);

  fetchEachZone(op, [&](ZoneChangesFetch& fetch) {
    const CloudZoneID& zone = fetch.zone();
    ReadTransaction txn(**c);
    const auto snapshot = metaValue(**c, "seq");
    const auto purged = metaValue(**c, "purgedThrough");
    if (!txn.ok() || !snapshot || !purged) return fetch.finish(storageError(**c, QStringLiteral("read")));
    const qint64 snap = snapshot->toLongLong();
    const auto zoneRow = zoneIDAcceptable(zone) ? liveZone(**c, zone.zoneName) : std::nullopt;
    if (!fetch.begin(zoneRow ? std::optional(zoneRow->incarnation) : std::nullopt, incarnation_, purged->toLongLong(), snap))
      return;

    SqlStatement s(c->handle(),
                   "SELECT name, type, tag, created, modified, seq, deleted, fields, marker, markerTag FROM records"
                   " WHERE zone = ?1 AND seq > ?2 AND seq <= ?3 ORDER BY seq");
    s.bind(1, zone.zoneName).bind(2, fetch.pager().last()).bind(3, snap);
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) {
      if (!fetch.admit()) break;
      const CloudRecordID id(s.text(0), zone);
      if (s.int64(6) != 0) {
        if (op.recordWithIDWasDeleted) op.recordWithIDWasDeleted(id, s.text(1));
      } else {
        const auto fields = decodeFields(s.blob(7));
        if (!fields) {
          // A damaged record is handed over as such and the fetch goes on past it.
          if (op.perRecordUnreadable) op.perRecordUnreadable(id, s.text(1), s.text(2), damaged(id, s.text(1), s.text(2)));
        } else if (op.perRecordChanged) {
          const QString type = s.text(1), tag = s.text(2);
          // A version the caller holds comes without files: nothing to link for it.
          if (op.recordVersionIsHeld && op.recordVersionIsHeld(id, type, tag)) {
            op.perRecordChanged(recordWithoutAssetFiles(type, id, tag, s.int64(3), s.int64(4), *fields,
                                                        storedMarker(s, 8, tag)));
          } else {
            op.perRecordChanged(
                recordFromRow(type, id, tag, s.int64(3), s.int64(4), *fields, downloads, storedMarker(s, 8, tag)));
            downloads.clear();
          }
        }
      }
      fetch.pager().handedOut(s.int64(5));
    }
    std::optional<CloudError> failure;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) failure = storageError(**c, QStringLiteral("read"));
    fetch.finish(failure);
  });
}

// ---- zones -----------------------------------------------------------------------------------

void EmbeddedBackend::fetchRecordZones(const CloudFetchRecordZonesOperation& op) {
  CloudError err;
  auto c = acquire(&err);
  if (!c) return failOperation(op, err);
  QMap<CloudZoneID, CloudRecordZone> zones;
  SqlStatement s(c->handle(), "SELECT name FROM zones WHERE deleted = 0");
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    const CloudZoneID id(s.text(0));
    zones.insert(id, CloudRecordZone{id});
  }
  if (rc != SQLITE_DONE) return failOperation(op, storageError(**c, QStringLiteral("read")));
  if (op.fetchRecordZonesCompleted) op.fetchRecordZonesCompleted(zones, std::nullopt);
}

void EmbeddedBackend::modifyRecordZones(const CloudModifyRecordZonesOperation& op, const QString& installation) {
  CloudError err;
  auto c = acquire(&err);
  if (!c) return failOperation(op, err);
  if (!(*c)->beginImmediate()) return failOperation(op, storageError(**c, QStringLiteral("write")));
  auto seqValue = metaValue(**c, "seq");
  if (!seqValue) return failOperation(op, storageError(**c, QStringLiteral("read")));
  qint64 seq = seqValue->toLongLong();
  const qint64 now = nowMs();
  const qint64 firstSeq = seq;
  std::vector<CloudItemError> failures;
  QList<CloudRecordZone> saved;
  QList<CloudZoneID> deleted;
  bool sqlOk = true;

  for (const CloudRecordZone& zone : op.recordZonesToSave) {
    if (!zoneIDAcceptable(zone.zoneID)) {
      failures.push_back({zone.zoneID, error(CloudErrorCode::invalidArguments, QStringLiteral("Invalid zone identifier."))});
      continue;
    }
    if (!liveZone(**c, zone.zoneID.zoneName)) {
      SqlStatement s(c->handle(),
                     "INSERT OR REPLACE INTO zones(name, incarnation, changeSeq, deleted, modified) VALUES(?1, ?2, ?3, 0, ?4)");
      ++seq;
      sqlOk = sqlOk && s.bind(1, zone.zoneID.zoneName).bind(2, randomHex(8)).bind(3, seq).bind(4, now).run();
    }
    saved.append(zone);
  }
  for (const CloudZoneID& zone : op.recordZoneIDsToDelete) {
    if (!zoneIDAcceptable(zone) || zone.isDefaultZone()) {
      failures.push_back({zone, error(CloudErrorCode::invalidArguments, QStringLiteral("This zone cannot be deleted."))});
      continue;
    }
    if (liveZone(**c, zone.zoneName)) {
      SqlStatement refs(c->handle(), "DELETE FROM asset_refs WHERE record IN (SELECT id FROM records WHERE zone = ?1)");
      SqlStatement records(c->handle(), "DELETE FROM records WHERE zone = ?1");
      SqlStatement mark(c->handle(), "UPDATE zones SET deleted = 1, changeSeq = ?2, modified = ?3 WHERE name = ?1");
      sqlOk = sqlOk && refs.bind(1, zone.zoneName).run() && records.bind(1, zone.zoneName).run() &&
              mark.bind(1, zone.zoneName).bind(2, seq + 1).bind(3, now).run() && markGarbage(**c, now);
      ++seq;
    }
    deleted.append(zone);
  }
  if (seq != firstSeq) {
    SqlStatement commitRow(c->handle(), "INSERT INTO commits(seq, installation, time) VALUES(?1, ?2, ?3)");
    sqlOk = sqlOk && setMeta(**c, "seq", QString::number(seq)) && commitRow.bind(1, seq).bind(2, installation).bind(3, now).run();
  }
  if (!commitOrFail(**c, sqlOk, op)) return;
  if (seq != firstSeq) notifyCommitted();
  const auto overall = partialFailureIfAny(std::move(failures), QStringLiteral("Modifying zones"));
  if (op.modifyRecordZonesCompleted) op.modifyRecordZonesCompleted(saved, deleted, overall);
}

// ---- fetch records ------------------------------------------------------------------------------

void EmbeddedBackend::fetchRecords(const CloudFetchRecordsOperation& op) {
  CloudError err;
  auto c = acquire(&err);
  if (!c) return failOperation(op, err);
  DownloadArea downloads(*this);
  ReadTransaction txn(**c);
  if (!txn.ok()) return failOperation(op, storageError(**c, QStringLiteral("read")));
  QMap<CloudRecordID, CloudRecord> found;
  std::vector<CloudItemError> failures;
  SqlStatement s(c->handle(),
                 (findByNameKey("r.type, r.tag, r.created, r.modified, r.fields, r.marker, r.markerTag") + " AND r.deleted = 0")
                     .c_str());
  for (const CloudRecordID& id : op.recordIDs) {
    std::optional<CloudRecord> record;
    std::optional<CloudError> itemError;
    if (!zoneIDAcceptable(id.zoneID) || !liveZone(**c, id.zoneID.zoneName)) {
      itemError = zoneNotFound(id.zoneID);
    } else {
      s.bind(1, id.zoneID.zoneName).bind(2, id.recordName).bind(3, recordNameKey(id.zoneID.zoneName, id.recordName));
      const int rc = s.step();
      if (rc == SQLITE_ROW) {
        if (const auto fields = decodeFields(s.blob(4)))
          record = recordFromRow(s.text(0), id, s.text(1), s.int64(2), s.int64(3), *fields, downloads,
                                 storedMarker(s, 5, s.text(1)));
        else
          itemError = damaged(id, s.text(0), s.text(1));
      } else if (rc == SQLITE_DONE) {
        itemError = error(CloudErrorCode::unknownItem, QStringLiteral("Record not found."));
      } else {
        itemError = storageError(**c, QStringLiteral("read"));
      }
      s.reset();
    }
    if (record) found.insert(id, *record);
    if (itemError) failures.push_back({id, *itemError});
    if (op.perRecordCompleted) op.perRecordCompleted(record, id, itemError);
  }
  const auto overall = partialFailureIfAny(std::move(failures), QStringLiteral("Fetching records"));
  if (op.fetchRecordsCompleted) op.fetchRecordsCompleted(found, overall);
}

// ---- modify records -------------------------------------------------------------------------------

void EmbeddedBackend::modifyRecords(const CloudModifyRecordsOperation& op, const QString& installation,
                                    const CloudLimits& limits) {
  const auto& records = op.recordsToSave;
  const auto& deletions = op.recordIDsToDelete;

  if (auto invalid = checkModifyRequest(op, limits)) return failOperation(op, *invalid);

  // Assets go to disk before the commit that names them.
  const int n = int(records.size());
  ModifyOutcome outcome(op);
  auto& recordErrors = outcome.recordErrors;
  auto& deleteErrors = outcome.deleteErrors;
  std::vector<StoredFields> given;   // the fields to write
  std::vector<QStringList> removed;  // keys the client removes
  QHash<QString, QString> assetSources;  // hash -> a file with those bytes
  std::vector<std::pair<QString, QString>> toSettle;
  QSet<QString> settling;
  makePrivateFolder(assetsFolder());
  TemporaryAssetNames temporaryNames(assetsFolder());
  splitSavedFields(op, outcome, given, removed,
                   [&](int, const QString& key, const CloudAsset& asset,
                       std::optional<CloudError>* failed) -> std::optional<StoredAsset> {
                     const auto copy = storeAssetFile(asset, temporaryNames);
                     if (!copy) {
                       *failed = QFileInfo(asset.filePath).isReadable()
                                     ? error(CloudErrorCode::internalError, QStringLiteral("Cannot store the asset of \"%1\".").arg(key))
                                     : error(CloudErrorCode::assetFileNotFound,
                                             QStringLiteral("The asset file of \"%1\" cannot be read.").arg(key));
                       return std::nullopt;
                     }
                     const QString path = assetPath(copy->hash);
                     if (settling.contains(path) || touch(path)) {
                       QFile::remove(copy->temp);
                     } else {
                       toSettle.push_back({copy->temp, path});
                       settling.insert(path);
                     }
                     assetSources.insert(copy->hash, asset.filePath);
                     return StoredAsset{copy->hash, copy->size};
                   });
  if (!settleAssets(toSettle, assetsFolder()))
    return failOperation(op, error(CloudErrorCode::internalError, QStringLiteral("Cannot store the assets on disk.")));

  CloudError err;
  auto c = acquire(&err, Use::batch);
  if (!c) return failOperation(op, err);
  // The batch's pages stay cached until its commit, and for the next batch (see BatchPageCache).
  if (BatchPageCache::grow(**c, op.recordsToSave.size() + op.recordIDsToDelete.size())) {
    std::lock_guard lock(poolMutex_);
    batchConnection_ = &**c;
  }
  if (!(*c)->beginImmediate()) return failOperation(op, storageError(**c, QStringLiteral("write")));
  auto seqValue = metaValue(**c, "seq");
  if (!seqValue) return failOperation(op, storageError(**c, QStringLiteral("read")));

  // What each item would do.
  struct Existing {
    qint64 rowId = 0;
    bool live = false;
    bool unreadable = false;  // live, but its stored fields do not decode
    QString type, tag;
    qint64 created = 0, modified = 0;
    StoredFields fields;
    std::optional<QString> marker;
  };
  QHash<QString, bool> zoneLive;
  auto zoneExists = [&](const CloudZoneID& z) {
    if (!zoneIDAcceptable(z)) return false;
    auto it = zoneLive.find(z.zoneName);
    if (it == zoneLive.end()) it = zoneLive.insert(z.zoneName, liveZone(**c, z.zoneName).has_value());
    return *it;
  };
  SqlStatement lookup(c->handle(),
                      findByNameKey("r.id, r.deleted, r.type, r.tag, r.created, r.modified, r.fields, r.marker, r.markerTag")
                          .c_str());
  bool sqlOk = true;
  auto find = [&](const CloudRecordID& id, qint64 key) {
    Existing e;
    lookup.bind(1, id.zoneID.zoneName).bind(2, id.recordName).bind(3, key);
    const int rc = lookup.step();
    if (rc == SQLITE_ROW) {
      e.rowId = lookup.int64(0);
      e.live = lookup.int64(1) == 0;
      e.type = lookup.text(2);
      e.tag = lookup.text(3);
      e.created = lookup.int64(4);
      e.modified = lookup.int64(5);
      e.marker = storedMarker(lookup, 7, e.tag);
      if (e.live) {
        const auto fields = decodeFields(lookup.blob(6));
        if (!fields) e.unreadable = true;
        else e.fields = *fields;
      }
    } else if (rc != SQLITE_DONE) {
      sqlOk = false;
    }
    lookup.reset();
    return e;
  };

  // The stored versions are looked up in the order of the name keys' index, so that a batch
  // walks it once from one end to the other rather than along a path of its own for each
  // record.
  std::vector<qint64> keys(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) keys[size_t(i)] = recordNameKey(records[i].recordID().zoneID.zoneName, records[i].recordID().recordName);
  std::vector<int> lookups;
  lookups.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    if (recordErrors[i]) continue;
    if (!zoneExists(records[i].recordID().zoneID)) recordErrors[i] = zoneNotFound(records[i].recordID().zoneID);
    else lookups.push_back(i);
  }
  std::vector<int> inNameOrder = lookups;
  std::sort(inNameOrder.begin(), inNameOrder.end(), [&](int a, int b) { return keys[size_t(a)] < keys[size_t(b)]; });
  std::vector<Existing> existing(n);
  for (const int i : inNameOrder) {
    if (!sqlOk) break;
    existing[i] = find(records[i].recordID(), keys[size_t(i)]);
  }
  for (const int i : lookups) {
    if (!sqlOk) break;
    const CloudRecord& r = records[i];
    const Existing& e = existing[i];
    if (e.unreadable) {
      // Its fields cannot be kept or compared: the save waits until the record can be read.
      recordErrors[i] = damaged(r.recordID(), e.type, e.tag);
      continue;
    }
    recordErrors[i] = checkSave(r, op.savePolicy, ServerVersion{e.live, e.type, e.tag}, [&]() -> std::variant<CloudRecord, CloudError> {
      return recordWithoutAssetFiles(e.type, r.recordID(), e.tag, e.created, e.modified, e.fields, e.marker);
    });
  }
  std::vector<Existing> toDelete(deletions.size());
  std::vector<qint64> deletionKeys(deletions.size());
  for (qsizetype j = 0; j < deletions.size(); ++j)
    deletionKeys[size_t(j)] = recordNameKey(deletions[j].zoneID.zoneName, deletions[j].recordName);
  std::vector<int> deletionLookups;
  for (int j = 0; j < int(deletions.size()); ++j) {
    if (!zoneExists(deletions[j].zoneID)) deleteErrors[j] = zoneNotFound(deletions[j].zoneID);
    else deletionLookups.push_back(j);
  }
  std::sort(deletionLookups.begin(), deletionLookups.end(),
            [&](int a, int b) { return deletionKeys[size_t(a)] < deletionKeys[size_t(b)]; });
  for (const int j : deletionLookups) {
    if (!sqlOk) break;
    toDelete[j] = find(deletions[j], deletionKeys[size_t(j)]);
  }
  if (!sqlOk) {
    const CloudError e = storageError(**c, QStringLiteral("read"));
    (*c)->rollback();
    return failOperation(op, e);
  }

  std::vector<CloudRecord> results(records.begin(), records.end());
  bool committed = false;
  bool written = false;

  if (outcome.anyFailed() && op.atomic) {
    (*c)->rollback();
    outcome.failAtomicBatch();
  } else {
    qint64 seq = seqValue->toLongLong();
    const qint64 firstSeq = seq;
    const qint64 now = nowMs();
    QSet<QString> touchedZones;
    bool droppedRefs = false;  // a deletion record, or an asset a record may no longer name
    // Any failed statement rolls the whole batch back, so none needs a statement journal of its
    // own: SQLCipher would encrypt each page that goes into one (OR FAIL keeps SQLite from
    // keeping it, for an insert also for the name key its trigger adds).
    SqlStatement insert(c->handle(),
                        "INSERT OR FAIL INTO records(zone, name, type, tag, created, modified, seq, deleted, fields, marker,"
                        " markerTag, nameKey) VALUES(?1, ?2, ?3, ?4, ?5, ?5, ?6, 0, ?7, ?8, ?9, ?10)");
    SqlStatement update(c->handle(),
                        "UPDATE OR FAIL records SET type = ?2, tag = ?3, created = ?4, modified = ?5, seq = ?6, deleted = 0,"
                        " fields = ?7, marker = ?8, markerTag = ?9 WHERE id = ?1");
    SqlStatement tombstone(c->handle(),
                           "UPDATE OR FAIL records SET tag = ?2, modified = ?3, seq = ?4, deleted = 1, fields = NULL, marker = NULL,"
                           " markerTag = NULL WHERE id = ?1");
    SqlStatement dropRefs(c->handle(), "DELETE FROM asset_refs WHERE record = ?1");
    SqlStatement addRef(c->handle(), "INSERT INTO asset_refs(record, hash) VALUES(?1, ?2)");

    for (int i = 0; i < n && sqlOk; ++i) {
      if (recordErrors[i]) continue;
      const CloudRecord& r = records[i];
      Existing& e = existing[i];
      const StoredFields fields = fieldsAfterSave(e.fields, e.live, op.savePolicy, removed[i], given[i]);
      const QString tag = changeTag(incarnation_, ++seq);
      const qint64 created = e.live ? e.created : now;
      qint64 rowId = e.rowId;
      // The marker belongs to this version alone: a save without one leaves none.
      auto bindMarker = [&](SqlStatement& statement) -> SqlStatement& {
        if (!r.uploadMarker()) return statement.bindNull(8).bindNull(9);
        return statement.bind(8, *r.uploadMarker()).bind(9, tag);
      };
      if (rowId == 0) {
        insert.bind(1, r.recordID().zoneID.zoneName).bind(2, r.recordID().recordName).bind(3, r.recordType())
            .bind(4, tag).bind(5, now).bind(6, seq).bind(7, encodeFields(fields)).bind(10, keys[size_t(i)]);
        sqlOk = bindMarker(insert).run();
        rowId = sqlite3_last_insert_rowid(c->handle());
      } else {
        update.bind(1, rowId).bind(2, r.recordType()).bind(3, tag).bind(4, created).bind(5, now).bind(6, seq)
            .bind(7, encodeFields(fields));
        sqlOk = bindMarker(update).run() && dropRefs.bind(1, rowId).run();
        // An asset the record named before may be named by nothing now.
        droppedRefs = droppedRefs || sqlite3_changes(c->handle()) > 0;
      }
      for (const auto& [key, value] : fields)
        if (const auto* a = std::get_if<StoredAsset>(&value)) sqlOk = sqlOk && addRef.bind(1, rowId).bind(2, a->ref).run();
      touchedZones.insert(r.recordID().zoneID.zoneName);
      CloudRecord& result = results[i];
      for (const QString& key : removed[i]) result.removeValue(key);
      result.setSystemFields(tag, fromMs(created), fromMs(now));
    }
    for (int j = 0; j < int(deletions.size()) && sqlOk; ++j) {
      if (deleteErrors[j]) continue;
      const Existing& e = toDelete[j];
      if (e.live) {
        ++seq;
        sqlOk = tombstone.bind(1, e.rowId).bind(2, changeTag(incarnation_, seq)).bind(3, now).bind(4, seq).run() &&
                dropRefs.bind(1, e.rowId).run();
        droppedRefs = true;
        touchedZones.insert(deletions[j].zoneID.zoneName);
      }
    }
    if (seq != firstSeq && sqlOk) {
      SqlStatement zone(c->handle(), "UPDATE zones SET changeSeq = ?2, modified = ?3 WHERE name = ?1");
      for (const QString& z : touchedZones) sqlOk = sqlOk && zone.bind(1, z).bind(2, seq).bind(3, now).run();
      SqlStatement commitRow(c->handle(), "INSERT INTO commits(seq, installation, time) VALUES(?1, ?2, ?3)");
      sqlOk = sqlOk && setMeta(**c, "seq", QString::number(seq)) &&
              commitRow.bind(1, seq).bind(2, installation).bind(3, now).run() && (!droppedRefs || markGarbage(**c, now)) &&
              settleRecentNameKeys(**c);
      // Garbage collection may have removed an asset file between its writing and now.
      for (auto it = assetSources.cbegin(); sqlOk && it != assetSources.cend(); ++it) {
        const QString path = assetPath(it.key());
        if (!QFileInfo::exists(path)) {
          const auto copy = copyHashing(it.value(), temporaryNames.next());
          sqlOk = copy && copy->hash == it.key() && settleAssets({{copy->temp, path}}, assetsFolder());
          if (copy && !sqlOk) QFile::remove(copy->temp);
        }
      }
    }
    if (!commitOrFail(**c, sqlOk, op)) return;
    committed = seq != firstSeq;
    written = true;
  }
  if (committed) notifyCommitted();
  completeModifyRecords(op, outcome, results, written);
}

// ---- subscriptions ----------------------------------------------------------------------------

void EmbeddedBackend::fetchSubscriptions(const CloudFetchSubscriptionsOperation& op) {
  CloudError err;
  auto c = acquire(&err);
  if (!c) return failOperation(op, err);
  QMap<QString, CloudSubscription> subscriptions;
  SqlStatement s(c->handle(), "SELECT id, info FROM subscriptions");
  int rc;
  while ((rc = s.step()) == SQLITE_ROW)
    subscriptions.insert(s.text(0), CloudSubscription{s.text(0), decodeSubscriptionInfo(s.blob(1))});
  if (rc != SQLITE_DONE) return failOperation(op, storageError(**c, QStringLiteral("read")));
  if (op.fetchSubscriptionsCompleted) op.fetchSubscriptionsCompleted(subscriptions, std::nullopt);
}

void EmbeddedBackend::modifySubscriptions(const CloudModifySubscriptionsOperation& op) {
  for (const auto& s : op.subscriptionsToSave)
    if (s.subscriptionID.isEmpty())
      return failOperation(op, error(CloudErrorCode::invalidArguments, QStringLiteral("A subscription needs an identifier.")));
  CloudError err;
  auto c = acquire(&err);
  if (!c) return failOperation(op, err);
  if (!(*c)->beginImmediate()) return failOperation(op, storageError(**c, QStringLiteral("write")));
  bool ok = true;
  SqlStatement save(c->handle(), "INSERT OR REPLACE INTO subscriptions(id, info) VALUES(?1, ?2)");
  for (const auto& s : op.subscriptionsToSave)
    ok = ok && save.bind(1, s.subscriptionID).bind(2, encodeSubscriptionInfo(s.notificationInfo)).run();
  SqlStatement remove(c->handle(), "DELETE FROM subscriptions WHERE id = ?1");
  for (const auto& id : op.subscriptionIDsToDelete) ok = ok && remove.bind(1, id).run();
  if (!commitOrFail(**c, ok, op)) return;
  if (op.modifySubscriptionsCompleted)
    op.modifySubscriptionsCompleted(op.subscriptionsToSave, op.subscriptionIDsToDelete, std::nullopt);
}

// ---- garbage -------------------------------------------------------------------------------------

std::optional<CloudError> EmbeddedBackend::collectGarbage(const CloudGarbageCollection& options) {
  CloudError err;
  auto c = acquire(&err);
  if (!c) return err;
  // The write lock keeps writers from naming an asset file while it is judged unused.
  if (!(*c)->beginImmediate()) return storageError(**c, QStringLiteral("write"));
  const qint64 now = nowMs();
  {
    // Nothing left to remove since a recent clean-up: no pass over the references and files.
    // A value that cannot be read counts as due (the pass is what was always safe to make).
    std::optional<qint64> garbageSince, collectedAt;
    const bool read = readKeptTime(**c, kGarbageSinceKey, garbageSince) && readKeptTime(**c, kCollectedAtKey, collectedAt);
    const qint64 interval = qint64(options.interval.count()) * 1000;
    const bool recent = collectedAt && *collectedAt <= now && now - *collectedAt < interval;
    if (read && !garbageSince && recent) {
      (*c)->rollback();
      return std::nullopt;
    }
  }
  const qint64 horizon = now - qint64(options.tombstoneAge.count()) * 1000;
  const auto purged = metaValue(**c, "purgedThrough");
  qint64 through = purged ? purged->toLongLong() : 0;
  bool ok = purged.has_value();
  {
    SqlStatement maxRecord(c->handle(), "SELECT max(seq) FROM records WHERE deleted = 1 AND modified < ?1");
    maxRecord.bind(1, horizon);
    if (maxRecord.step() == SQLITE_ROW && !maxRecord.isNull(0)) through = std::max(through, maxRecord.int64(0));
    SqlStatement maxZone(c->handle(), "SELECT max(changeSeq) FROM zones WHERE deleted = 1 AND modified < ?1");
    maxZone.bind(1, horizon);
    if (maxZone.step() == SQLITE_ROW && !maxZone.isNull(0)) through = std::max(through, maxZone.int64(0));
  }
  SqlStatement dropRecords(c->handle(), "DELETE FROM records WHERE deleted = 1 AND seq <= ?1");
  SqlStatement dropZones(c->handle(), "DELETE FROM zones WHERE deleted = 1 AND changeSeq <= ?1");
  SqlStatement dropCommits(c->handle(), "DELETE FROM commits WHERE time < ?1");
  ok = ok && dropRecords.bind(1, through).run() && dropZones.bind(1, through).run() &&
       dropCommits.bind(1, now - kCommitLogAgeMs).run() && setMeta(**c, "purgedThrough", QString::number(through));

  ReferencedAssets referenced;
  {
    // Not DISTINCT: the list drops repeats itself, without a sort of every reference in SQLite.
    SqlStatement refs(c->handle(), "SELECT hash FROM asset_refs");
    int rc;
    while ((rc = refs.step()) == SQLITE_ROW) referenced.add(refs.text(0));
    ok = ok && rc == SQLITE_DONE;
    referenced.seal();
  }
  if (!ok) {
    const CloudError e = storageError(**c, QStringLiteral("maintenance"));
    (*c)->rollback();
    return e;
  }
  const QDateTime graceLimit = QDateTime::currentDateTimeUtc().addSecs(-qint64(options.assetGrace.count()));
  bool waiting = false;  // something to remove once its grace is over
  QDirIterator assets(assetsFolder(), QDir::Files | QDir::Hidden);
  while (assets.hasNext()) {
    assets.next();
    const QFileInfo info = assets.fileInfo();
    if (referenced.contains(info.fileName())) continue;
    if (info.lastModified() <= graceLimit) QFile::remove(info.filePath());
    else waiting = true;
  }
  QDirIterator downloads(downloadsFolder(), QDir::Dirs | QDir::NoDotAndDotDot);
  while (downloads.hasNext()) {
    downloads.next();
    if (downloads.fileInfo().lastModified() <= graceLimit) QDir(downloads.filePath()).removeRecursively();
  }
  // Deletion records younger than tombstoneAge wait for a later pass at its interval.
  SqlStatement clearMark(c->handle(), "DELETE FROM meta WHERE key = ?1");
  if (!setMeta(**c, kCollectedAtKey, QString::number(now)) ||
      (!waiting && !clearMark.bind(1, QString::fromLatin1(kGarbageSinceKey)).run())) {
    const CloudError e = storageError(**c, QStringLiteral("maintenance"));
    (*c)->rollback();
    return e;
  }
  if (!(*c)->commit()) {
    const CloudError e = storageError(**c, QStringLiteral("maintenance"));
    (*c)->rollback();
    return e;
  }
  return std::nullopt;
}

}  // namespace brimwald::clouddb
