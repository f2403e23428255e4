#include "crypto/EncryptedContainer.h"

#include "crypto/Pbkdf2HmacSha1.h"

#include <QFile>
#include <QIODevice>
#include <QSaveFile>
#include <QtGlobal>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace brimwald::EncryptedContainer {
namespace {

constexpr char kVersion = 3;
constexpr char kOptionsPasswordBased = 1;
constexpr int kBlockSize = 16;
constexpr int kDigestSize = 32;  // SHA-256
constexpr int kPepperSize = 32;
// EVP takes int lengths; larger buffers go through in pieces of this size.
constexpr qsizetype kChunkSize = qsizetype(1) << 30;

static_assert(kHeaderSize == 2 + 2 * kSaltSize + kIvSize);

[[noreturn]] void fatalStop(const QByteArray& message) {
  qFatal("%s", message.constData());
  std::abort();  // qFatal does not return; this keeps the promise if a handler does
}

// The most useful number for a failed OpenSSL call: the first queued error code, or the
// call's own return value when the queue is empty.
unsigned long openSslStatus(int returned) {
  const unsigned long queued = ERR_get_error();
  ERR_clear_error();
  return queued != 0 ? queued : static_cast<unsigned long>(returned);
}

const unsigned char* bytes(const QByteArray& data) {
  return reinterpret_cast<const unsigned char*>(data.constData());
}

unsigned char* bytes(QByteArray& data) { return reinterpret_cast<unsigned char*>(data.data()); }

// Key material on the stack, wiped when it goes out of scope.
struct KeyBytes {
  unsigned char data[kKeySize];
  KeyBytes() = default;
  KeyBytes(const KeyBytes&) = delete;
  KeyBytes& operator=(const KeyBytes&) = delete;
  ~KeyBytes() { OPENSSL_cleanse(data, sizeof data); }
};

// The password's UTF-8 bytes, exactly as given (no normalisation), wiped afterwards.
struct PasswordBytes {
  QByteArray utf8;
  explicit PasswordBytes(const QString& password) : utf8(password.toUtf8()) {}
  PasswordBytes(const PasswordBytes&) = delete;
  PasswordBytes& operator=(const PasswordBytes&) = delete;
  ~PasswordBytes() {
    if (!utf8.isEmpty()) OPENSSL_cleanse(utf8.data(), size_t(utf8.size()));
  }
};

void pbkdf2(const QByteArray& passwordUtf8, const unsigned char* salt, int saltSize,
            unsigned char* out) {
  const bool ok = pbkdf2HmacSha1(bytes(passwordUtf8), size_t(passwordUtf8.size()), salt,
                                 size_t(std::max(saltSize, 0)), kIterations, out, kKeySize);
  if (!ok) {
    fatalStop("SECURITY FAILURE: Could not derive secure password (0): " + QByteArray::number(kKeySize) +
              " bytes.");
  }
}

thread_local quint64 threadDerivations = 0;
thread_local int threadBulkDepth = 0;  // DerivingInBulk objects alive on this thread

// One cached key: derived once, by whichever thread fills it first.
struct KeySlot {
  std::once_flag once;
  std::atomic<bool> ready{false};
  unsigned char key[kKeySize] = {};
  ~KeySlot() { OPENSSL_cleanse(key, sizeof key); }

  // Derives the key unless that happened already (waiting for another thread that is
  // deriving it now), then copies it to out.
  void fill(const QByteArray& passwordUtf8, const unsigned char* salt, unsigned char* out) {
    std::call_once(once, [&] {
      ++threadDerivations;
      pbkdf2(passwordUtf8, salt, kSaltSize, key);
      ready.store(true, std::memory_order_release);
    });
    std::memcpy(out, key, kKeySize);
  }

  // Takes a key derived elsewhere, unless the slot is filled already (or being filled: then
  // after waiting for it, both being the same key).
  void put(const unsigned char* derived) {
    std::call_once(once, [&] {
      std::memcpy(key, derived, kKeySize);
      ready.store(true, std::memory_order_release);
    });
  }
};

// Both keys of a container, their output blocks iterating side by side on this thread.
void pbkdf2Pair(const QByteArray& passwordUtf8, const unsigned char* firstSalt, const unsigned char* secondSalt,
                unsigned char* firstOut, unsigned char* secondOut) {
  const unsigned char* const salts[] = {firstSalt, secondSalt};
  unsigned char* const outs[] = {firstOut, secondOut};
  const bool ok = pbkdf2HmacSha1(bytes(passwordUtf8), size_t(passwordUtf8.size()), salts, kSaltSize, 2, kIterations,
                                 outs, kKeySize);
  if (!ok) {
    fatalStop("SECURITY FAILURE: Could not derive secure password (0): " + QByteArray::number(kKeySize) +
              " bytes.");
  }
  threadDerivations += 2;
}

// Least recently used cache of derived keys. The key of an entry is the peppered
// password digest followed by the salt. A slot is filled once, outside the cache lock,
// so that different keys derive in parallel and equal keys derive only once.
class DerivedKeyCache {
 public:
  // The slot of this password and salt, a new empty one when it is not cached.
  std::shared_ptr<KeySlot> slotFor(const QByteArray& passwordUtf8, const unsigned char* salt) {
    std::string id(kDigestSize + kSaltSize, '\0');
    passwordDigest(passwordUtf8, reinterpret_cast<unsigned char*>(id.data()));
    std::memcpy(id.data() + kDigestSize, salt, kSaltSize);

    std::shared_ptr<KeySlot> slot;
    {
      std::lock_guard lock(_mutex);
      if (auto found = _index.find(std::string_view(id)); found != _index.end()) {
        _order.splice(_order.begin(), _order, found->second);
        slot = found->second->slot;
        ++_hits;
      } else {
        slot = std::make_shared<KeySlot>();
        _order.push_front(Entry{std::move(id), slot});
        _index.emplace(std::string_view(_order.front().id), _order.begin());
        ++_derivations;
        trim();
      }
    }
    OPENSSL_cleanse(id.data(), id.size());
    return slot;
  }

  // Whether the key of this password and salt is cached and derived (not counted as a hit).
  bool holds(const QByteArray& passwordUtf8, const unsigned char* salt) {
    std::string id(kDigestSize + kSaltSize, '\0');
    passwordDigest(passwordUtf8, reinterpret_cast<unsigned char*>(id.data()));
    std::memcpy(id.data() + kDigestSize, salt, kSaltSize);
    bool held = false;
    {
      std::lock_guard lock(_mutex);
      const auto found = _index.find(std::string_view(id));
      held = found != _index.end() && found->second->slot->ready.load(std::memory_order_acquire);
    }
    OPENSSL_cleanse(id.data(), id.size());
    return held;
  }

  KeyCacheStatistics statistics() {
    std::lock_guard lock(_mutex);
    return {_derivations, _hits, int(_order.size()), _capacity};
  }

  void clear() {
    std::lock_guard lock(_mutex);
    _index.clear();
    while (!_order.empty()) evictLast();
    _derivations = 0;
    _hits = 0;
  }

  void setCapacity(int entries) {
    std::lock_guard lock(_mutex);
    _capacity = std::max(0, entries);
    trim();
  }

 private:
  struct Entry {
    std::string id;
    std::shared_ptr<KeySlot> slot;
  };

  void passwordDigest(const QByteArray& passwordUtf8, unsigned char* out) {
    std::call_once(_pepperOnce, [this] {
      const QByteArray pepper = secureRandomBytes(kPepperSize);
      std::memcpy(_pepper, pepper.constData(), kPepperSize);
    });
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), _pepper, kPepperSize, bytes(passwordUtf8), size_t(passwordUtf8.size()),
              out, &length) ||
        length != kDigestSize) {
      fatalStop("SECURITY FAILURE: Could not derive secure password (" +
                QByteArray::number(openSslStatus(0)) + "): " + QByteArray::number(kDigestSize) +
                " bytes.");
    }
  }

  void trim() {
    while (int(_order.size()) > _capacity) {
      _index.erase(std::string_view(_order.back().id));
      evictLast();
    }
  }

  void evictLast() {
    OPENSSL_cleanse(_order.back().id.data(), _order.back().id.size());
    _order.pop_back();
  }

  std::mutex _mutex;
  std::list<Entry> _order;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> _index;
  int _capacity = kDefaultKeyCacheCapacity;
  quint64 _derivations = 0;
  quint64 _hits = 0;
  std::once_flag _pepperOnce;
  unsigned char _pepper[kPepperSize] = {};
};

DerivedKeyCache& keyCache() {
  static DerivedKeyCache cache;
  return cache;
}

// The AES-256-CBC pass in either direction over `size` bytes; PKCS#7 padding is added
// when encrypting and checked and removed when decrypting. Returns the bytes written,
// or -1 on failure. `out` must hold size + 16 bytes.
qsizetype aesCbc(bool encrypting, const unsigned char* key, const unsigned char* iv,
                 const unsigned char* in, qsizetype size, unsigned char* out) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                          &EVP_CIPHER_CTX_free);
  if (!context ||
      EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key, iv, encrypting ? 1 : 0) != 1) {
    return -1;
  }
  qsizetype written = 0;
  for (qsizetype offset = 0; offset < size; offset += kChunkSize) {
    const int piece = int(std::min(kChunkSize, size - offset));
    int produced = 0;
    if (EVP_CipherUpdate(context.get(), out + written, &produced, in + offset, piece) != 1) return -1;
    written += produced;
  }
  int produced = 0;
  if (EVP_CipherFinal_ex(context.get(), out + written, &produced) != 1) return -1;
  return written + produced;
}

bool hmacSha256(const unsigned char* key, const unsigned char* data, qsizetype size,
                unsigned char* out) {
  unsigned int length = 0;
  return HMAC(EVP_sha256(), key, kKeySize, data, size_t(size), out, &length) != nullptr &&
         length == kHmacSize;
}

[[noreturn]] void sealingFailed() {
  fatalStop("SECURITY FAILURE: Could not encrypt data (" + QByteArray::number(openSslStatus(0)) +
            ").");
}

// HMAC-SHA256 fed a piece at a time.
class StreamHmac {
 public:
  explicit StreamHmac(const unsigned char* key) {
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    context_ = mac_ ? EVP_MAC_CTX_new(mac_) : nullptr;
    char digest[] = "SHA256";
    const OSSL_PARAM parameters[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
    ok_ = context_ && EVP_MAC_init(context_, key, kKeySize, parameters) == 1;
  }
  ~StreamHmac() {
    EVP_MAC_CTX_free(context_);
    EVP_MAC_free(mac_);
  }
  StreamHmac(const StreamHmac&) = delete;
  StreamHmac& operator=(const StreamHmac&) = delete;

  bool ok() const { return ok_; }
  void update(const unsigned char* data, qsizetype size) {
    if (ok_ && size > 0) ok_ = EVP_MAC_update(context_, data, size_t(size)) == 1;
  }
  bool finish(unsigned char* out) {
    size_t length = 0;
    return ok_ && EVP_MAC_final(context_, out, &length, kHmacSize) == 1 && length == kHmacSize;
  }

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* context_ = nullptr;
  bool ok_ = false;
};

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext cipherContext(bool encrypting, const unsigned char* key, const unsigned char* iv) {
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (context &&
      EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key, iv, encrypting ? 1 : 0) != 1) {
    context.reset();
  }
  return context;
}

// A buffer of plain bytes, wiped when it goes.
struct WipedBuffer {
  std::vector<unsigned char> bytes;
  explicit WipedBuffer(size_t size) : bytes(size) {}
  ~WipedBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  unsigned char* data() { return bytes.data(); }
};

bool writeAll(QIODevice& out, const unsigned char* data, qsizetype size) {
  return size == 0 || out.write(reinterpret_cast<const char*>(data), size) == size;
}

// Reads up to size bytes, fewer only at the end; -1 on a read error.
qint64 readUpTo(QIODevice& in, unsigned char* data, qint64 size) {
  qint64 got = 0;
  while (got < size) {
    const qint64 n = in.read(reinterpret_cast<char*>(data) + got, size - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += n;
  }
  return got;
}

// Containers whose keys are being derived right now, in this process.
std::atomic<int> containersDeriving{0};

struct DerivingContainer {
  const bool alone = containersDeriving.fetch_add(1) == 0;
  DerivingContainer() = default;
  DerivingContainer(const DerivingContainer&) = delete;
  DerivingContainer& operator=(const DerivingContainer&) = delete;
  ~DerivingContainer() { containersDeriving.fetch_sub(1); }
};

// One thread that derives the second key of a lone container while its caller derives the
// first. A job owns copies of what it needs, so the caller never waits for the thread
// itself: once done with its own key, the caller fills the second slot too, which returns
// at once when the helper has derived it, waits when the helper is deriving it, and derives
// it right there when the helper has not started yet (a busy machine) - never slower than
// deriving both one after the other, apart from the hand-over.
class SecondKeyHelper {
 public:
  // Never destroyed: its thread idles on the condition until the process ends.
  static SecondKeyHelper& instance() {
    static SecondKeyHelper* helper = new SecondKeyHelper;
    return *helper;
  }

  // Hands the slot's derivation to the helper thread; false when there is no helper thread
  // or it is busy. Never blocks: in a child forked while the helper held its lock, the lock
  // stays taken, and the caller simply derives both keys itself.
  bool offer(std::shared_ptr<KeySlot> slot, const QByteArray& passwordUtf8, const unsigned char* salt) {
    if (!_running) return false;
    {
      std::unique_lock lock(_mutex, std::try_to_lock);
      if (!lock.owns_lock() || _job) return false;
      _job = std::make_unique<Job>(std::move(slot), passwordUtf8, salt);
    }
    _wake.notify_one();
    return true;
  }

 private:
  struct Job {
    std::shared_ptr<KeySlot> slot;
    QByteArray passwordUtf8;  // a copy of its own, wiped with the job
    unsigned char salt[kSaltSize];
    Job(std::shared_ptr<KeySlot> s, const QByteArray& password, const unsigned char* fromSalt)
        : slot(std::move(s)), passwordUtf8(password.constData(), password.size()) {
      std::memcpy(salt, fromSalt, kSaltSize);
    }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job() {
      if (!passwordUtf8.isEmpty()) OPENSSL_cleanse(passwordUtf8.data(), size_t(passwordUtf8.size()));
    }
  };

  SecondKeyHelper() {
    if (std::thread::hardware_concurrency() < 2) return;
    try {
      std::thread([this] { run(); }).detach();
      _running = true;
    } catch (const std::system_error&) {
      // No thread to be had: every container derives both keys on its caller's thread.
    }
  }

  [[noreturn]] void run() {
    std::unique_lock lock(_mutex);
    for (;;) {
      _wake.wait(lock, [this] { return _job != nullptr; });
      lock.unlock();
      KeyBytes scratch;
      _job->slot->fill(_job->passwordUtf8, _job->salt, scratch.data);
      lock.lock();
      _job.reset();
    }
  }

  std::mutex _mutex;
  std::condition_variable _wake;
  std::unique_ptr<Job> _job;  // the job taken or waiting; the next is refused until it is done
  bool _running = false;
};

// The two keys of a container from the password and its two salts (each kSaltSize bytes).
// When both must be derived and no other container of this process is deriving keys, the
// helper derives the HMAC key meanwhile, which halves the wait of a lone seal or open (a
// note written or read). Otherwise (many containers sealed or opened at once on their
// callers' threads, which keep the processor busy already, or a thread sealing in bulk) the
// two derive together on the caller's thread, their four output blocks side by side: far less
// processor time than one after the other or than two threads.
void deriveKeys(const QString& password, const unsigned char* encryptionSalt, const unsigned char* hmacSalt,
                KeyBytes& encryptionKey, KeyBytes& hmacKey) {
  const PasswordBytes utf8(password);
  const std::shared_ptr<KeySlot> encryption = keyCache().slotFor(utf8.utf8, encryptionSalt);
  const std::shared_ptr<KeySlot> hmac = keyCache().slotFor(utf8.utf8, hmacSalt);
  const DerivingContainer deriving;
  if (encryption != hmac && !encryption->ready.load(std::memory_order_acquire) &&
      !hmac->ready.load(std::memory_order_acquire) &&
      !(deriving.alone && threadBulkDepth == 0 && SecondKeyHelper::instance().offer(hmac, utf8.utf8, hmacSalt))) {
    pbkdf2Pair(utf8.utf8, encryptionSalt, hmacSalt, encryptionKey.data, hmacKey.data);
    encryption->put(encryptionKey.data);
    hmac->put(hmacKey.data);
  }
  encryption->fill(utf8.utf8, encryptionSalt, encryptionKey.data);
  hmac->fill(utf8.utf8, hmacSalt, hmacKey.data);
}

// Writes the kHeaderSize bytes of the header: version, options, the two salts and the IV.
void writeHeader(unsigned char* header, const QByteArray& encryptionSalt, const QByteArray& hmacSalt,
                 const QByteArray& iv) {
  header[0] = static_cast<unsigned char>(kVersion);
  header[1] = static_cast<unsigned char>(kOptionsPasswordBased);
  std::memcpy(header + 2, encryptionSalt.constData(), kSaltSize);
  std::memcpy(header + 2 + kSaltSize, hmacSalt.constData(), kSaltSize);
  std::memcpy(header + 2 + 2 * kSaltSize, iv.constData(), kIvSize);
}

}  // namespace

QByteArray secureRandomBytes(int count) {
  if (count <= 0) return {};
  QByteArray out(count, Qt::Uninitialized);
  const int ok = RAND_bytes(bytes(out), count);
  if (ok != 1) {
    fatalStop("SECURITY FAILURE: Could not generate secure random numbers: " +
              QByteArray::number(openSslStatus(ok)) + ".");
  }
  return out;
}

std::optional<QByteArray> trySecureRandomBytes(int count) {
  if (count <= 0) return QByteArray();
  QByteArray out(count, Qt::Uninitialized);
  const int ok = RAND_bytes(bytes(out), count);
  if (ok != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  return out;
}

QByteArray deriveKey(const QString& password, const QByteArray& salt) {
  const PasswordBytes utf8(password);
  QByteArray key(kKeySize, Qt::Uninitialized);
  pbkdf2(utf8.utf8, bytes(salt), int(salt.size()), bytes(key));
  return key;
}

QByteArray encryptWithParameters(const QByteArray& data, const QString& password,
                                 const QByteArray& encryptionSalt, const QByteArray& hmacSalt,
                                 const QByteArray& iv) {
  if (password.isEmpty() || encryptionSalt.size() != kSaltSize || hmacSalt.size() != kSaltSize ||
      iv.size() != kIvSize) {
    return {};
  }
  KeyBytes encryptionKey;
  KeyBytes hmacKey;
  deriveKeys(password, bytes(encryptionSalt), bytes(hmacSalt), encryptionKey, hmacKey);

  const qsizetype cipherSize = kBlockSize * (data.size() / kBlockSize + 1);
  // Room for the cipher's worst case; trimmed to the exact size below.
  QByteArray container(kHeaderSize + cipherSize + kBlockSize + kHmacSize, Qt::Uninitialized);
  writeHeader(bytes(container), encryptionSalt, hmacSalt, iv);

  const qsizetype written = aesCbc(true, encryptionKey.data, bytes(iv), bytes(data), data.size(),
                                   bytes(container) + kHeaderSize);
  if (written != cipherSize) sealingFailed();
  const qsizetype macOffset = kHeaderSize + cipherSize;
  if (!hmacSha256(hmacKey.data, bytes(container), macOffset, bytes(container) + macOffset)) {
    sealingFailed();
  }
  container.truncate(macOffset + kHmacSize);
  return container;
}

QByteArray encrypt(const QByteArray& data, const QString& password) {
  if (password.isEmpty()) fatalStop("EncryptedContainer: cannot seal with an empty password.");
  const QByteArray encryptionSalt = secureRandomBytes(kSaltSize);
  const QByteArray hmacSalt = secureRandomBytes(kSaltSize);
  const QByteArray iv = secureRandomBytes(kIvSize);
  return encryptWithParameters(data, password, encryptionSalt, hmacSalt, iv);
}

std::optional<QByteArray> decrypt(const QByteArray& data, const QString& password) {
  if (data.isEmpty() || data[0] != kVersion) return std::nullopt;        // unrecognised header
  if (data.size() < kHeaderSize) return std::nullopt;                     // too short
  if (data[1] != kOptionsPasswordBased) return std::nullopt;              // not password-based
  // A sealed container always carries at least one whole cipher block and the HMAC. Any
  // other length cannot authenticate, so it fails here without running the derivation;
  // the length is no secret.
  const qsizetype cipherSize = data.size() - kHeaderSize - kHmacSize;
  if (cipherSize < kBlockSize || cipherSize % kBlockSize != 0) return std::nullopt;
  // Nothing is ever sealed with an empty password.
  if (password.isEmpty()) return std::nullopt;

  const unsigned char* in = bytes(data);
  KeyBytes encryptionKey;
  KeyBytes hmacKey;
  deriveKeys(password, in + 2, in + 2 + kSaltSize, encryptionKey, hmacKey);

  const qsizetype macOffset = kHeaderSize + cipherSize;
  unsigned char computed[kHmacSize];
  if (!hmacSha256(hmacKey.data, in, macOffset, computed)) return std::nullopt;
  // Constant time: the time taken does not depend on where the HMACs differ.
  if (CRYPTO_memcmp(computed, in + macOffset, kHmacSize) != 0) return std::nullopt;  // authentication failed

  QByteArray plain(cipherSize + kBlockSize, Qt::Uninitialized);
  const qsizetype written = aesCbc(false, encryptionKey.data, in + 2 + 2 * kSaltSize,
                                   in + kHeaderSize, cipherSize, bytes(plain));
  if (written < 0) {
    OPENSSL_cleanse(plain.data(), size_t(plain.size()));
    ERR_clear_error();
    return std::nullopt;
  }
  plain.truncate(written);
  return plain;
}

// ---- streams

std::optional<qint64> encryptStreamWithParameters(QIODevice& in, QIODevice& out, const QString& password,
                                                  const QByteArray& encryptionSalt, const QByteArray& hmacSalt,
                                                  const QByteArray& iv) {
  if (password.isEmpty() || encryptionSalt.size() != kSaltSize || hmacSalt.size() != kSaltSize ||
      iv.size() != kIvSize) {
    return std::nullopt;
  }
  KeyBytes encryptionKey;
  KeyBytes hmacKey;
  deriveKeys(password, bytes(encryptionSalt), bytes(hmacSalt), encryptionKey, hmacKey);
  StreamHmac mac(hmacKey.data);
  CipherContext cipher = cipherContext(true, encryptionKey.data, bytes(iv));
  if (!mac.ok() || !cipher) sealingFailed();

  unsigned char header[kHeaderSize];
  writeHeader(header, encryptionSalt, hmacSalt, iv);
  if (!writeAll(out, header, kHeaderSize)) return std::nullopt;
  mac.update(header, kHeaderSize);

  WipedBuffer plain{size_t(kStreamChunkSize)};
  std::vector<unsigned char> sealed(size_t(kStreamChunkSize + kBlockSize));
  qint64 total = 0;
  for (;;) {
    const qint64 n = readUpTo(in, plain.data(), kStreamChunkSize);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    total += n;
    int produced = 0;
    if (EVP_CipherUpdate(cipher.get(), sealed.data(), &produced, plain.data(), int(n)) != 1) sealingFailed();
    mac.update(sealed.data(), produced);
    if (!writeAll(out, sealed.data(), produced)) return std::nullopt;
    if (n < kStreamChunkSize) break;
  }
  int produced = 0;
  if (EVP_CipherFinal_ex(cipher.get(), sealed.data(), &produced) != 1) sealingFailed();
  mac.update(sealed.data(), produced);
  if (!writeAll(out, sealed.data(), produced)) return std::nullopt;
  unsigned char digest[kHmacSize];
  if (!mac.finish(digest)) sealingFailed();
  if (!writeAll(out, digest, kHmacSize)) return std::nullopt;
  return total;
}

std::optional<qint64> encryptStream(QIODevice& in, QIODevice& out, const QString& password) {
  if (password.isEmpty()) fatalStop("EncryptedContainer: cannot seal with an empty password.");
  const QByteArray encryptionSalt = secureRandomBytes(kSaltSize);
  const QByteArray hmacSalt = secureRandomBytes(kSaltSize);
  const QByteArray iv = secureRandomBytes(kIvSize);
  return encryptStreamWithParameters(in, out, password, encryptionSalt, hmacSalt, iv);
}

OpenToFileResult decryptStreamToFile(QIODevice& in, const QString& plainPath, const QString& password) {
  unsigned char header[kHeaderSize];
  const qint64 headerRead = readUpTo(in, header, kHeaderSize);
  if (headerRead < 0) return OpenToFileResult::unreadable;
  if (headerRead < kHeaderSize || header[0] != static_cast<unsigned char>(kVersion) ||
      header[1] != static_cast<unsigned char>(kOptionsPasswordBased) || password.isEmpty()) {
    return OpenToFileResult::refused;
  }
  KeyBytes encryptionKey;
  KeyBytes hmacKey;
  deriveKeys(password, header + 2, header + 2 + kSaltSize, encryptionKey, hmacKey);
  StreamHmac mac(hmacKey.data);
  CipherContext cipher = cipherContext(false, encryptionKey.data, header + 2 + 2 * kSaltSize);
  if (!mac.ok() || !cipher) {
    ERR_clear_error();
    return OpenToFileResult::refused;
  }
  mac.update(header, kHeaderSize);

  // The plain bytes wait in a temporary file until the HMAC at the end has been checked.
  QSaveFile out(plainPath);
  out.setDirectWriteFallback(false);
  if (!out.open(QIODevice::WriteOnly)) return OpenToFileResult::writeFailed;
  const auto fail = [&out](OpenToFileResult result) {
    out.cancelWriting();
    ERR_clear_error();
    return result;
  };

  // The last kHmacSize bytes read are held back: they are the HMAC once the input ends.
  std::vector<unsigned char> sealed(size_t(kStreamChunkSize + kHmacSize));
  WipedBuffer plain(size_t(kStreamChunkSize + kHmacSize + kBlockSize));
  qint64 held = 0;
  qint64 cipherSize = 0;
  for (;;) {
    const qint64 n = readUpTo(in, sealed.data() + held, kStreamChunkSize);
    if (n < 0) return fail(OpenToFileResult::unreadable);
    const qint64 available = held + n;
    const qint64 ready = std::max<qint64>(0, available - kHmacSize);
    if (ready > 0) {
      mac.update(sealed.data(), ready);
      int produced = 0;
      if (EVP_CipherUpdate(cipher.get(), plain.data(), &produced, sealed.data(), int(ready)) != 1) {
        return fail(OpenToFileResult::refused);
      }
      if (!writeAll(out, plain.data(), produced)) return fail(OpenToFileResult::writeFailed);
      cipherSize += ready;
      std::memmove(sealed.data(), sealed.data() + ready, size_t(available - ready));
    }
    held = available - ready;
    if (n < kStreamChunkSize) break;
  }
  if (held != kHmacSize || cipherSize < kBlockSize || cipherSize % kBlockSize != 0) {
    return fail(OpenToFileResult::refused);
  }
  unsigned char computed[kHmacSize];
  if (!mac.finish(computed)) return fail(OpenToFileResult::refused);
  // Constant time: the time taken does not depend on where the HMACs differ.
  if (CRYPTO_memcmp(computed, sealed.data(), kHmacSize) != 0) return fail(OpenToFileResult::refused);
  int produced = 0;
  if (EVP_CipherFinal_ex(cipher.get(), plain.data(), &produced) != 1) return fail(OpenToFileResult::refused);
  if (!writeAll(out, plain.data(), produced)) return fail(OpenToFileResult::writeFailed);
  if (!out.commit()) return OpenToFileResult::writeFailed;
  return OpenToFileResult::ok;
}

OpenToFileResult decryptFileToFile(const QString& containerPath, const QString& plainPath, const QString& password) {
  QFile in(containerPath);
  if (!in.open(QIODevice::ReadOnly)) return OpenToFileResult::unreadable;
  return decryptStreamToFile(in, plainPath, password);
}

KeyCacheStatistics keyCacheStatistics() { return keyCache().statistics(); }

quint64 derivationsOnThisThread() { return threadDerivations; }

DerivingInBulk::DerivingInBulk() { ++threadBulkDepth; }
DerivingInBulk::~DerivingInBulk() { --threadBulkDepth; }

namespace {

bool isKeyHeader(const QByteArray& header, const QString& password) {
  return header.size() >= kKeyHeaderSize && header[0] == kVersion && header[1] == kOptionsPasswordBased &&
         !password.isEmpty();
}

}  // namespace

bool hasCachedKeys(const QByteArray& header, const QString& password) {
  if (!isKeyHeader(header, password)) return false;
  const PasswordBytes utf8(password);
  const unsigned char* in = bytes(header);
  return keyCache().holds(utf8.utf8, in + 2) && keyCache().holds(utf8.utf8, in + 2 + kSaltSize);
}

bool prepareKeys(const QByteArray& header, const QString& password) {
  if (!isKeyHeader(header, password)) return false;
  KeyBytes encryptionKey;
  KeyBytes hmacKey;
  deriveKeys(password, bytes(header) + 2, bytes(header) + 2 + kSaltSize, encryptionKey, hmacKey);
  return true;
}

void clearKeyCache() { keyCache().clear(); }

void setKeyCacheCapacity(int entries) { keyCache().setCapacity(entries); }

}  // namespace brimwald::EncryptedContainer
