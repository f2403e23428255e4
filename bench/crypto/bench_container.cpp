// The cost of one key derivation (this code's PBKDF2 next to OpenSSL's generic one and the
// bare SHA-1 compressions it is made of), a 5 KB note container sealed and opened (the
// cost of one note write and read) next to the same container made with OpenSSL's
// derivation, then seal and open throughput next to raw AES-256-CBC over the same payload.
#define OPENSSL_SUPPRESS_DEPRECATED  // SHA1_Transform: the floor of the derivation
#include "BenchSupport.h"
#include "crypto/EncryptedContainer.h"
#include "crypto/Pbkdf2HmacSha1.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <QBuffer>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace EC = brimwald::EncryptedContainer;
using Clock = std::chrono::steady_clock;

namespace {

// Seconds per call: repeats until at least `budget` seconds have passed (at least 3 calls).
double secondsPerCall(const std::function<void()>& call, double budget = 0.4) {
  // This call is not timed. It absorbs first-use costs and, for an open that relies on cached
  // keys, it fills the cache.
  call();  // warm up
  const bool smoke = brimwald::bench::smokeRun();  // one timed call
  // With no budget the loop's time condition is false after the first pass, so the call count
  // alone ends it.
  if (smoke) budget = 0;
  int calls = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    call();
    ++calls;
    // Time is read from one common start, so the result is a mean. A 0.3 s call passes the 0.4 s
    // budget on its second run, still makes a third, and yields about 0.9 / 3.
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < budget || calls < (smoke ? 1 : 3));
  return elapsed / calls;
}

// The caller must size `out` to at least the input plus 16 bytes beforehand, because OpenSSL
// writes through its raw pointer. On return it is cut to the bytes produced, so a reused buffer
// has to be resized before the next call.
void rawAesCbc(bool encrypting, const QByteArray& in, QByteArray& out) {
  // Key and IV are the same in every call, so what one call encrypts a later call can decrypt.
  static const unsigned char key[32] = {1, 2, 3};
  static const unsigned char iv[16] = {4, 5, 6};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, encrypting ? 1 : 0);
  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(in.constData()), int(in.size()));
  // The final step writes the padded last block when encrypting and checks the padding when
  // decrypting, continuing at offset n. For 1024 bytes, encrypting gives n = 1024 and m = 16;
  // decrypting those 1040 gives n = 1024 and m = 0.
  if (EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m) != 1) std::abort();
  EVP_CIPHER_CTX_free(ctx);
  out.truncate(n + m);
}

// Megabytes here are decimal, while the payload sizes are powers of two: the 8 MB payload counts
// as about 8.39 MB.
double mbPerSecond(qsizetype bytes, double seconds) { return double(bytes) / seconds / 1e6; }

// Median and best time of each call over `rounds` rounds, the calls taking turns within a
// round so that a busy machine slows them alike.
struct Timing {
  // Both values are in seconds; the printing code multiplies by 1e3 for milliseconds.
  double median = 0;
  double best = 0;
};

// The timings come back in the order of `calls`, and callers pick them by index. `rounds` must be
// at least 1, since the median and the front are read from each sample list. The order within a
// round also matters when one call leaves state behind for a later one.
std::vector<Timing> interleaved(const std::vector<std::function<void()>>& calls, int rounds) {
  std::vector<std::vector<double>> samples(calls.size());
  for (const auto& call : calls) call();  // warm up
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < calls.size(); ++i) {
      const auto start = Clock::now();
      calls[i]();
      samples[i].push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  std::vector<Timing> timings;
  for (auto& times : samples) {
    std::sort(times.begin(), times.end());
    // With 41 sorted samples the median is index 20, with 20 samples on either side. An even count
    // would take the upper of the two middle ones.
    timings.push_back({times[times.size() / 2], times.front()});
  }
  return timings;
}

// The const overload reads without detaching; the other goes through data(), which first gives a
// shared array its own copy so that writing cannot change another holder's bytes.
const unsigned char* ubytes(const QByteArray& data) { return reinterpret_cast<const unsigned char*>(data.constData()); }
unsigned char* ubytes(QByteArray& data) { return reinterpret_cast<unsigned char*>(data.data()); }

// `salt` carries no length, so it must point at kSaltSize readable bytes, and `key` must have room
// for kKeySize bytes.
void openSslPbkdf2(const QByteArray& password, const unsigned char* salt, unsigned char* key) {
  if (PKCS5_PBKDF2_HMAC(password.constData(), int(password.size()), salt, EC::kSaltSize, EC::kIterations,
                        EVP_sha1(), EC::kKeySize, key) != 1) {
    std::abort();
  }
}

// The same container as EC::encrypt, with both keys from OpenSSL's PKCS5_PBKDF2_HMAC: what
// sealing a note cost before the derivation had its own loop.
QByteArray referenceSeal(const QByteArray& data, const QByteArray& password) {
  QByteArray header(EC::kHeaderSize, Qt::Uninitialized);
  header[0] = 3;
  header[1] = 1;
  // One draw fills the rest of the header: the encryption salt at offset 2, the HMAC salt after
  // it, then the IV. The salts are new in each call, so both keys have to be derived anew.
  if (RAND_bytes(ubytes(header) + 2, EC::kHeaderSize - 2) != 1) std::abort();
  unsigned char encryptionKey[EC::kKeySize], hmacKey[EC::kKeySize];
  openSslPbkdf2(password, ubytes(header) + 2, encryptionKey);
  openSslPbkdf2(password, ubytes(header) + 2 + EC::kSaltSize, hmacKey);
  QByteArray container = header;
  // CBC padding adds 1 to 16 bytes, so 16 covers the worst case. The 5120-byte note uses all of it
  // and becomes 5136; 5121 bytes would also become 5136 and leave one spare byte for the
  // truncation below.
  container.resize(EC::kHeaderSize + data.size() + 16 + EC::kHmacSize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, encryptionKey, ubytes(header) + 2 + 2 * EC::kSaltSize);
  EVP_EncryptUpdate(ctx, ubytes(container) + EC::kHeaderSize, &n, ubytes(data), int(data.size()));
  if (EVP_EncryptFinal_ex(ctx, ubytes(container) + EC::kHeaderSize + n, &m) != 1) std::abort();
  EVP_CIPHER_CTX_free(ctx);
  const int macOffset = EC::kHeaderSize + n + m;
  unsigned int length = 0;
  // The MAC covers the header and the ciphertext, so it can only be computed once the encryption
  // is complete. It is written straight after them.
  HMAC(EVP_sha256(), hmacKey, EC::kKeySize, ubytes(container), size_t(macOffset), ubytes(container) + macOffset,
       &length);
  container.truncate(macOffset + EC::kHmacSize);
  // OPENSSL_cleanse is used because the compiler may drop a plain memset of arrays that are not
  // read again.
  OPENSSL_cleanse(encryptionKey, sizeof encryptionKey);
  OPENSSL_cleanse(hmacKey, sizeof hmacKey);
  return container;
}

// Opening that container the same way: both keys from OpenSSL, HMAC checked, AES undone.
bool referenceOpen(const QByteArray& container, const QByteArray& password, QByteArray& plain) {
  unsigned char encryptionKey[EC::kKeySize], hmacKey[EC::kKeySize], mac[EC::kHmacSize];
  // Salts and IV are read back from the offsets where sealing put them; using the two salts the
  // other way round would give the wrong keys and fail the HMAC check.
  openSslPbkdf2(password, ubytes(container) + 2, encryptionKey);
  openSslPbkdf2(password, ubytes(container) + 2 + EC::kSaltSize, hmacKey);
  const int macOffset = int(container.size()) - EC::kHmacSize;
  unsigned int length = 0;
  HMAC(EVP_sha256(), hmacKey, EC::kKeySize, ubytes(container), size_t(macOffset), mac, &length);
  // The comparison takes the same time wherever the first difference lies. A mismatch returns
  // before any AES work and leaves `plain` untouched.
  if (CRYPTO_memcmp(mac, ubytes(container) + macOffset, EC::kHmacSize) != 0) return false;
  // This is larger than the ciphertext by the header size, which leaves the decryption enough
  // room; the truncation below sets the real length.
  plain.resize(macOffset);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, encryptionKey, ubytes(container) + 2 + 2 * EC::kSaltSize);
  EVP_DecryptUpdate(ctx, ubytes(plain), &n, ubytes(container) + EC::kHeaderSize, macOffset - EC::kHeaderSize);
  // The result is 1 only if the padding of the last block is valid.
  const bool ok = EVP_DecryptFinal_ex(ctx, ubytes(plain) + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  plain.truncate(n + m);
  return ok;
}

// Three measurements run in turn: the derivation alone, a whole note container, and the container
// again with a competing thread. Each list of calls is matched to its printed rows by index, so a
// change in one needs the same change in the other.
void benchDerivationAndNoteContainer(const QString& password) {
  const QByteArray passwordUtf8 = password.toUtf8();
  // Both derivations get this salt, and openSslPbkdf2 reads kSaltSize bytes from it without
  // checking its length.
  const QByteArray salt("saltsalt");
  constexpr int kRounds = 41;
  unsigned char key[EC::kKeySize];
  SHA_CTX compression;
  SHA1_Init(&compression);
  const unsigned char block[64] = {1};
  const std::vector<Timing> derivation = interleaved(
      {[&] { EC::deriveKey(password, salt); },
       [&] { openSslPbkdf2(passwordUtf8, ubytes(salt), key); },
       [&] {
         // A 32-byte AES-256 key needs two 20-byte SHA-1 outputs, and each HMAC costs two
         // compressions (inner and outer) once the padded key has been absorbed. That makes 2 * 2
         // per iteration; 1,000 iterations would be 4,000 compressions. The few that prepare the
         // key are left out.
         for (int i = 0; i < 2 * 2 * EC::kIterations; ++i) SHA1_Transform(&compression, block);
       }},
      kRounds);
  std::printf("One key derivation: PBKDF2-HMAC-SHA1, %d iterations, %d bytes (2 x %d HMACs = %d SHA-1 "
              "compressions); median and best of %d\n",
              EC::kIterations, EC::kKeySize, EC::kIterations, 4 * EC::kIterations, kRounds);
  std::printf("  %-46s %8s %8s %10s\n", "", "median", "best", "");
  std::printf("  %-46s %6.3f ms %6.3f ms\n", "ours (EC::deriveKey)", derivation[0].median * 1e3,
              derivation[0].best * 1e3);
  // The last column is the median divided by our median: 2.00x means twice as slow as
  // EC::deriveKey, and a value below 1 means faster.
  std::printf("  %-46s %6.3f ms %6.3f ms %6.2fx ours\n", "OpenSSL PKCS5_PBKDF2_HMAC(EVP_sha1)",
              derivation[1].median * 1e3, derivation[1].best * 1e3, derivation[1].median / derivation[0].median);
  std::printf("  %-46s %6.3f ms %6.3f ms %6.2fx ours\n", "floor: the bare compressions alone",
              derivation[2].median * 1e3, derivation[2].best * 1e3, derivation[2].median / derivation[0].median);

  // A note of 5 KB: every write seals one container and every cold read opens one, each
  // with two derivations over fresh salts.
  QByteArray note(5 * 1024, Qt::Uninitialized);
  for (int i = 0; i < note.size(); ++i) note[i] = char('a' + i % 26);
  const QByteArray sealed = EC::encrypt(note, password);
  const QByteArray referenceSealed = referenceSeal(note, passwordUtf8);
  // Opening the reference container with EC::decrypt shows that both sides produce the same
  // format, so the timings compare equal work. The checks abort explicitly and therefore also run
  // in builds without assertions.
  if (EC::decrypt(referenceSealed, password) != std::optional<QByteArray>(note)) std::abort();
  QByteArray plain;
  const std::vector<Timing> container = interleaved(
      {[&] { EC::encrypt(note, password); },
       [&] { referenceSeal(note, passwordUtf8); },
       [&] {
         // `sealed` keeps the same salts in every round, so without this the keys would be found
         // in the cache and no derivation would be measured.
         EC::clearKeyCache();
         if (!EC::decrypt(sealed, password)) std::abort();
       },
       [&] {
         if (!referenceOpen(sealed, passwordUtf8, plain) || plain != note) std::abort();
       },
       [&] {
         // This depends on its place in the list: the cleared open two entries earlier has put the
         // keys for `sealed` back in the cache in the same round.
         if (!EC::decrypt(sealed, password)) std::abort();
       }},
      kRounds);
  std::printf("\nA 5 KB note container (a note write seals one, a read opens one; alone in the process, they"
              " derive their two keys on two threads); median and best of %d\n",
              kRounds);
  // The labels follow the order of the calls above, one for each.
  const char* labels[] = {"seal (EC::encrypt)", "seal with OpenSSL's derivation",
                          "open, key cache cleared (EC::decrypt)", "open with OpenSSL's derivation",
                          "open, keys cached (EC::decrypt)"};
  for (size_t i = 0; i < container.size(); ++i) {
    std::printf("  %-46s %6.3f ms %6.3f ms\n", labels[i], container[i].median * 1e3, container[i].best * 1e3);
  }

  // The same while another thread seals all the time, as a batch save does: then each
  // seal or open derives its two keys one after the other on its own thread.
  std::atomic<bool> stop{false};
  // The one-byte payload keeps AES and HMAC work minimal, so this thread spends nearly all its
  // time deriving keys.
  std::thread busy([&] {
    while (!stop.load()) EC::encrypt("x", QStringLiteral("another password"));
  });
  const std::vector<Timing> beside = interleaved({[&] { EC::encrypt(note, password); },
                                                  [&] {
                                                    EC::clearKeyCache();
                                                    if (!EC::decrypt(sealed, password)) std::abort();
                                                  }},
                                                 kRounds);
  // The flag must be set before the join, or the loop would never end. The thread still finishes
  // the seal it is in.
  stop.store(true);
  busy.join();
  std::printf("  %-46s %6.3f ms %6.3f ms\n", "seal beside another sealing thread", beside[0].median * 1e3,
              beside[0].best * 1e3);
  std::printf("  %-46s %6.3f ms %6.3f ms\n", "open beside another sealing thread", beside[1].median * 1e3,
              beside[1].best * 1e3);
  std::printf("\n");
}

}  // namespace

int main() {
  const QString password = QStringLiteral("benchmark password");

  // The load is printed here and again at the end, so a reader can tell whether other work on the
  // machine may have disturbed the figures.
  std::printf("load average: %s\n\n", brimwald::bench::loadAverage().c_str());
  benchDerivationAndNoteContainer(password);

  std::printf("Raw AES: AES-256-CBC alone over the payload (encrypting for seal, decrypting for open).\n");
  std::printf("%-7s | %9s %9s | %9s %9s %9s | %9s %9s | %9s %9s %9s\n", "payload", "AES enc", "AES dec",
              "seal", "seal", "seal/", "open cold", "cold/", "open warm", "warm", "warm/");
  std::printf("%-7s | %9s %9s | %9s %9s %9s | %9s %9s | %9s %9s %9s\n", "", "MB/s", "MB/s", "ms", "MB/s",
              "AES enc", "ms", "AES dec", "ms", "MB/s", "AES dec");
  // The fixed cost of the derivations weighs most on the smallest payload, while at 8 MB the work
  // per byte counts for far more.
  for (const qsizetype size : {qsizetype(1024), qsizetype(64 * 1024), qsizetype(8 * 1024 * 1024)}) {
    QByteArray payload(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) payload[i] = char(i * 131);
    // All three sizes are multiples of 16, so the padding is a full block: 1024 bytes become 1040.
    QByteArray cipher(size + 16, Qt::Uninitialized);
    rawAesCbc(true, payload, cipher);
    QByteArray scratch;

    const double aesEnc = secondsPerCall([&] {
      scratch.resize(size + 16);
      rawAesCbc(true, payload, scratch);
    });
    const double aesDec = secondsPerCall([&] {
      // Needed in each call: the previous decryption cut `scratch` back to `size`, 16 bytes less
      // than this one requires.
      scratch.resize(size + 16);
      rawAesCbc(false, cipher, scratch);
    });
    const double seal = secondsPerCall([&] { EC::encrypt(payload, password); });
    const QByteArray sealed = EC::encrypt(payload, password);
    const double cold = secondsPerCall([&] {
      EC::clearKeyCache();
      if (!EC::decrypt(sealed, password)) std::abort();
    });
    // The cold runs end with an open of the same container, and the untimed first call repeats it,
    // so the timed opens find their keys cached.
    const double warm = secondsPerCall([&] {
      if (!EC::decrypt(sealed, password)) std::abort();
    });

    const QByteArray label = size >= 1024 * 1024 ? QByteArray::number(size / (1024 * 1024)) + " MB"
                                                 : QByteArray::number(size / 1024) + " KB";
    // The ratio columns divide container time by raw AES time in the same direction, so 1.00 would
    // mean that the container adds nothing to the cipher.
    std::printf("%-7s | %9.1f %9.1f | %9.3f %9.1f %9.1f | %9.3f %9.1f | %9.3f %9.1f %9.2f\n",
                label.constData(), mbPerSecond(size, aesEnc), mbPerSecond(size, aesDec), seal * 1e3,
                mbPerSecond(size, seal), seal / aesEnc, cold * 1e3, cold / aesDec, warm * 1e3,
                mbPerSecond(size, warm), warm / aesDec);
  }
  std::printf("\nopen cold: key cache cleared before each open (two derivations);"
              " open warm: keys from the cache (HMAC-SHA256 + AES only).\n");

  // Streams: the same container a chunk at a time, from memory to memory and opened to a
  // file (with its flush to the page cache), next to the whole-buffer seal and open.
  {
    const qsizetype size = brimwald::bench::normalOrSmoke<qsizetype>(64 * 1024 * 1024, 1024 * 1024);
    QByteArray payload(size, Qt::Uninitialized);
    // The index is a qsizetype because the product outgrows 32 bits: 67,108,864 * 131 is about 8.8
    // billion. Only its low byte is kept.
    for (qsizetype i = 0; i < size; ++i) payload[i] = char(i * 131);
    const QByteArray sealed = EC::encrypt(payload, password);
    // The directory and the opened file in it are removed when this block ends.
    QTemporaryDir dir;
    const double whole = secondsPerCall([&] { EC::encrypt(payload, password); });
    const double streamed = secondsPerCall([&] {
      // A new QBuffer in each call starts reading at position 0, and it works on `payload` itself
      // without copying it.
      QBuffer in(&payload);
      in.open(QIODevice::ReadOnly);
      QByteArray out;
      out.reserve(size + 64);
      QBuffer sink(&out);
      sink.open(QIODevice::WriteOnly);
      if (!EC::encryptStream(in, sink, password)) std::abort();
    });
    const double openWhole = secondsPerCall([&] {
      if (!EC::decrypt(sealed, password)) std::abort();
    });
    const double openToFile = secondsPerCall([&] {
      // QBuffer needs a non-const array. This copy shares the bytes of `sealed` until one of them
      // is written, so no 64 MB copy enters the timing.
      QByteArray copy = sealed;
      QBuffer in(&copy);
      in.open(QIODevice::ReadOnly);
      if (EC::decryptStreamToFile(in, dir.filePath("plain"), password) != EC::OpenToFileResult::ok) std::abort();
    });
    // The cast matches %lld on platforms where qsizetype is not a long long.
    std::printf("\n%lld MB payload        seal MB/s   open MB/s\n", static_cast<long long>(size / (1024 * 1024)));
    std::printf("whole buffer        %9.1f   %9.1f\n", mbPerSecond(size, whole), mbPerSecond(size, openWhole));
    std::printf("streamed            %9.1f   %9.1f (open to a file)\n", mbPerSecond(size, streamed),
                mbPerSecond(size, openToFile));
  }
  std::printf("\nload average: %s\n", brimwald::bench::loadAverage().c_str());
  return 0;
}
