// Seal and open throughput of the encrypted container next to raw AES-256-CBC over the
// same payload, the cost of one key derivation, and opening with a warm key cache.
#include "crypto/EncryptedContainer.h"

#include <openssl/evp.h>

#include <QBuffer>
#include <QString>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace EC = brimwald::EncryptedContainer;
using Clock = std::chrono::steady_clock;

namespace {

// Seconds per call: repeats until at least `budget` seconds have passed (at least 3 calls).
double secondsPerCall(const std::function<void()>& call, double budget = 0.4) {
  call();  // warm up
  int calls = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    call();
    ++calls;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < budget || calls < 3);
  return elapsed / calls;
}

void rawAesCbc(bool encrypting, const QByteArray& in, QByteArray& out) {
  static const unsigned char key[32] = {1, 2, 3};
  static const unsigned char iv[16] = {4, 5, 6};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv, encrypting ? 1 : 0);
  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(in.constData()), int(in.size()));
  if (EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m) != 1) std::abort();
  EVP_CIPHER_CTX_free(ctx);
  out.truncate(n + m);
}

double mbPerSecond(qsizetype bytes, double seconds) { return double(bytes) / seconds / 1e6; }

}  // namespace

int main() {
  const QString password = QStringLiteral("benchmark password");

  const double derive = secondsPerCall([&] { EC::deriveKey(password, QByteArray("saltsalt")); });
  std::printf("key derivation (PBKDF2-HMAC-SHA1, %d iterations): %.3f ms\n\n", EC::kIterations,
              derive * 1e3);

  std::printf("Raw AES: AES-256-CBC alone over the payload (encrypting for seal, decrypting for open).\n");
  std::printf("%-7s | %9s %9s | %9s %9s %9s | %9s %9s | %9s %9s %9s\n", "payload", "AES enc", "AES dec",
              "seal", "seal", "seal/", "open cold", "cold/", "open warm", "warm", "warm/");
  std::printf("%-7s | %9s %9s | %9s %9s %9s | %9s %9s | %9s %9s %9s\n", "", "MB/s", "MB/s", "ms", "MB/s",
              "AES enc", "ms", "AES dec", "ms", "MB/s", "AES dec");
  for (const qsizetype size : {qsizetype(1024), qsizetype(64 * 1024), qsizetype(8 * 1024 * 1024)}) {
    QByteArray payload(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) payload[i] = char(i * 131);
    QByteArray cipher(size + 16, Qt::Uninitialized);
    rawAesCbc(true, payload, cipher);
    QByteArray scratch;

    const double aesEnc = secondsPerCall([&] {
      scratch.resize(size + 16);
      rawAesCbc(true, payload, scratch);
    });
    const double aesDec = secondsPerCall([&] {
      scratch.resize(size + 16);
      rawAesCbc(false, cipher, scratch);
    });
    const double seal = secondsPerCall([&] { EC::encrypt(payload, password); });
    const QByteArray sealed = EC::encrypt(payload, password);
    const double cold = secondsPerCall([&] {
      EC::clearKeyCache();
      if (!EC::decrypt(sealed, password)) std::abort();
    });
    const double warm = secondsPerCall([&] {
      if (!EC::decrypt(sealed, password)) std::abort();
    });

    const QByteArray label = size >= 1024 * 1024 ? QByteArray::number(size / (1024 * 1024)) + " MB"
                                                 : QByteArray::number(size / 1024) + " KB";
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
    const qsizetype size = 64 * 1024 * 1024;
    QByteArray payload(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) payload[i] = char(i * 131);
    const QByteArray sealed = EC::encrypt(payload, password);
    QTemporaryDir dir;
    const double whole = secondsPerCall([&] { EC::encrypt(payload, password); });
    const double streamed = secondsPerCall([&] {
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
      QByteArray copy = sealed;
      QBuffer in(&copy);
      in.open(QIODevice::ReadOnly);
      if (EC::decryptStreamToFile(in, dir.filePath("plain"), password) != EC::OpenToFileResult::ok) std::abort();
    });
    std::printf("\n64 MB payload        seal MB/s   open MB/s\n");
    std::printf("whole buffer        %9.1f   %9.1f\n", mbPerSecond(size, whole), mbPerSecond(size, openWhole));
    std::printf("streamed            %9.1f   %9.1f (open to a file)\n", mbPerSecond(size, streamed),
                mbPerSecond(size, openToFile));
  }
  return 0;
}
