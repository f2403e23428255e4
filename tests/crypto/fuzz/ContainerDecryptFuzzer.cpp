// libFuzzer target for EncryptedContainer::decrypt.
//
// Each input is tried twice:
//  1. as it is, as a container file found on disk would be;
//  2. as IV and ciphertext of an authentic container: fixed salts and a correct HMAC are
//     put around it, so that the decryption and padding checks behind the HMAC (which
//     blind mutation can never get past) are fuzzed as well.
// Whenever decrypt yields plaintext, sealing that plaintext again with the same salts
// and IV must give back exactly the bytes that were opened.
//
//   fuzz_container_decrypt -max_len=4096 corpus/   (corpus/ may start from the seeds in seeds/)
#include "crypto/EncryptedContainer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <QString>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace EC = brimwald::EncryptedContainer;

namespace {

const QString& password() {
  static const QString value = QStringLiteral("Brimwald");
  return value;
}

const QByteArray kEncryptionSalt("fuzz-enc");
const QByteArray kHmacSalt("fuzz-mac");

void requireResealsTo(const std::optional<QByteArray>& plain, const QByteArray& container) {
  if (!plain) return;
  const QByteArray resealed = EC::encryptWithParameters(*plain, password(), container.mid(2, 8),
                                                        container.mid(10, 8), container.mid(18, 16));
  if (resealed != container) {
    std::fprintf(stderr, "decrypt yielded plaintext that does not reseal to the opened container\n");
    std::abort();
  }
}

QByteArray authenticContainer(const QByteArray& ivAndCiphertext) {
  static const QByteArray hmacKey = EC::deriveKey(password(), kHmacSalt);
  const qsizetype cipherSize = (ivAndCiphertext.size() - EC::kIvSize) / 16 * 16;
  QByteArray body = QByteArray("\x03\x01", 2) + kEncryptionSalt + kHmacSalt +
                    ivAndCiphertext.left(EC::kIvSize + cipherSize);
  unsigned char mac[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), hmacKey.constData(), int(hmacKey.size()),
       reinterpret_cast<const unsigned char*>(body.constData()), size_t(body.size()), mac, &length);
  return body + QByteArray(reinterpret_cast<const char*>(mac), int(length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
  requireResealsTo(EC::decrypt(input, password()), input);

  if (input.size() >= EC::kIvSize + 16) {
    const QByteArray container = authenticContainer(input);
    requireResealsTo(EC::decrypt(container, password()), container);
  }
  return 0;
}
