#pragma once
// The one byte format of every encrypted file the store writes: the key file,
// every blob file and the share-store archives.
//
//   offset  size  field
//   0       1     version          3
//   1       1     options          1 (password-based)
//   2       8     encryption salt  random per container
//   10      8     HMAC salt        random per container
//   18      16    IV               random per container
//   34      n     ciphertext       AES-256-CBC, PKCS#7, n = 16 * (floor(p / 16) + 1)
//   34+n    32    HMAC             HMAC-SHA256 over bytes 0 .. 33+n
//
// Both 32-byte keys come from PBKDF2-HMAC-SHA1 (10,000 iterations) over the
// password's UTF-8 bytes, one with each salt (Pbkdf2HmacSha1.h). A seal or open that is
// the only one deriving keys in the process derives the two at once, the second on one
// helper thread shared by the process; side by side with others (or on a thread that
// seals in bulk), each derives its two together on its caller's thread.

#include <QByteArray>
#include <QString>
#include <optional>

class QIODevice;

namespace brimwald::EncryptedContainer {

inline constexpr int kHeaderSize = 34;
inline constexpr int kHmacSize = 32;
inline constexpr int kSaltSize = 8;
inline constexpr int kIvSize = 16;
inline constexpr int kKeySize = 32;
inline constexpr int kIterations = 10000;

// Seals data (any length) with a non-empty password. An empty password, a failing
// random source or key derivation is a fatal stop.
QByteArray encrypt(const QByteArray& data, const QString& password);

// Opens a whole container; absent for anything that is not a valid version-3
// password-based container sealed with this password.
std::optional<QByteArray> decrypt(const QByteArray& data, const QString& password);

// While one lives on a thread, the containers that thread seals or opens derive both their
// keys on it, side by side, and never hand one to the helper thread: for threads that seal many
// containers in a row, where the processor time of all of them counts more than the wait for
// any one. Nests.
class DerivingInBulk {
 public:
  DerivingInBulk();
  ~DerivingInBulk();
  DerivingInBulk(const DerivingInBulk&) = delete;
  DerivingInBulk& operator=(const DerivingInBulk&) = delete;
};

// PBKDF2-HMAC-SHA1, 10,000 iterations, 32-byte output.
QByteArray deriveKey(const QString& password, const QByteArray& salt);

// count bytes from the system random source; a failure is a fatal stop.
QByteArray secureRandomBytes(int count);

// count bytes from the system random source, or absent when the source fails (for
// callers that report the failure themselves instead of stopping).
std::optional<QByteArray> trySecureRandomBytes(int count);

// Seals with the given salts and IV instead of fresh random ones. Only for known-answer
// tests and fuzzing: a container must never reuse salts or IV. Empty result when the
// password is empty or a parameter has the wrong size.
QByteArray encryptWithParameters(const QByteArray& data, const QString& password,
                                 const QByteArray& encryptionSalt, const QByteArray& hmacSalt,
                                 const QByteArray& iv);

// ---- streams
// The same containers, made and opened a chunk at a time, for files too large to hold in
// memory twice. Memory use is a few chunks whatever the size.
inline constexpr qint64 kStreamChunkSize = qint64(1) << 20;

// Seals everything `in` yields until its end into `out` (both open), with a non-empty
// password: the bytes written are exactly what encrypt() makes of the same data. Returns
// the number of plain bytes read, or absent when reading or writing failed (part of a
// container may then be in `out`: the caller throws it away). An empty password, a failing
// random source or key derivation is a fatal stop, as for encrypt().
std::optional<qint64> encryptStream(QIODevice& in, QIODevice& out, const QString& password);
// The same with given salts and IV; absent also for an empty password or a wrong size.
// Only for known-answer tests.
std::optional<qint64> encryptStreamWithParameters(QIODevice& in, QIODevice& out, const QString& password,
                                                  const QByteArray& encryptionSalt, const QByteArray& hmacSalt,
                                                  const QByteArray& iv);

enum class OpenToFileResult {
  ok,
  unreadable,  // the container could not be read
  refused,     // not a container, damaged, truncated, or another password
  writeFailed  // the plain file could not be written
};
// Opens the container that `in` yields (from its current position to its end) into a new
// file at plainPath. The plain bytes go to a temporary file beside plainPath, which takes
// its name only once the whole container has been authenticated; on any failure it is
// removed and plainPath is left as it was.
OpenToFileResult decryptStreamToFile(QIODevice& in, const QString& plainPath, const QString& password);
// The same reading the container from a file.
OpenToFileResult decryptFileToFile(const QString& containerPath, const QString& plainPath, const QString& password);

// Derived keys are cached per process, so that opening the same container again (or one
// just sealed here) does not run PBKDF2 again. Entries are keyed by an HMAC-SHA256 of the
// password under a per-process random pepper plus the salt; the password itself is never
// kept. The cache is bounded (least recently used entries go first) and thread safe; two
// threads asking for the same key at once share one derivation.
inline constexpr int kDefaultKeyCacheCapacity = 4096;

struct KeyCacheStatistics {
  quint64 derivations = 0;  // PBKDF2 runs made for sealing and opening
  quint64 hits = 0;         // keys served from the cache
  int entries = 0;
  int capacity = 0;
};

KeyCacheStatistics keyCacheStatistics();
// PBKDF2 runs made on the calling thread so far (for sealing, opening or prepareKeys).
quint64 derivationsOnThisThread();

// The container whose first bytes are header (at least version, options and the two salts):
// whether opening it with password derives nothing (both its keys are cached), and the
// derivation of its keys into the cache ahead of opening it, on the caller's thread (a caller
// that keeps the main thread free of key derivation runs it on a worker). Both are false for
// a header of another version or kind, and for an empty password.
bool hasCachedKeys(const QByteArray& header, const QString& password);
bool prepareKeys(const QByteArray& header, const QString& password);
// The bytes of a container's start that the two above read.
inline constexpr int kKeyHeaderSize = 2 + 2 * kSaltSize;
// Drops (and wipes) every cached key, e.g. when the store is locked; counters restart.
void clearKeyCache();
// Entries kept at most; 0 turns caching off. Shrinking evicts at once.
void setKeyCacheCapacity(int entries);

}  // namespace brimwald::EncryptedContainer
