// Opening must give nothing for anything but an intact container and the right password.
#include "crypto/EncryptedContainer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <QString>
#include <functional>

namespace brimwald {
namespace {

namespace EC = EncryptedContainer;

const QString kPassword = QStringLiteral("tamper test password");

// The tests share one sealed container, because sealing derives keys from the password anew. They
// must change copies of it, never the shared bytes, or later tests would start from a damaged
// container.
class EncryptedContainerTamperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // 46 bytes do not fill a whole number of 16-byte blocks, so two padding bytes bring the
    // ciphertext to 48. The size and the offsets used below follow from this length, so a new text
    // would need new numbers.
    plaintext = new QByteArray("Forty-six bytes of a note that must stay put!!");
    sealed = new QByteArray(EC::encrypt(*plaintext, kPassword));
  }
  static void TearDownTestSuite() {
    delete plaintext;
    delete sealed;
  }
  static QByteArray* plaintext;
  static QByteArray* sealed;  // 114 bytes: header 34, ciphertext 48, HMAC 32
};

QByteArray* EncryptedContainerTamperTest::plaintext = nullptr;
QByteArray* EncryptedContainerTamperTest::sealed = nullptr;

TEST_F(EncryptedContainerTamperTest, IntactContainerOpens) {
  // Checked as an assertion because the cases below cut at fixed offsets: salts at 2 and 10, IV at
  // 18, ciphertext at 34 and HMAC at 82, which is 34 + 48.
  ASSERT_EQ(sealed->size(), 114);
  EXPECT_EQ(EC::decrypt(*sealed, kPassword), std::optional<QByteArray>(*plaintext));
}

TEST_F(EncryptedContainerTamperTest, MalformedContainersGiveAbsent) {
  // Each change gets its own copy of the container. Several results still have a plausible length:
  // without its HMAC the container has 82 bytes, which could pass for a 34-byte header, one
  // 16-byte block and a 32-byte HMAC.
  const struct {
    const char* what;
    std::function<QByteArray(QByteArray)> change;
  } cases[] = {
      {"empty input", [](QByteArray) { return QByteArray(); }},
      {"version 2", [](QByteArray c) { c[0] = 2; return c; }},
      {"version 4", [](QByteArray c) { c[0] = 4; return c; }},
      {"version 0", [](QByteArray c) { c[0] = 0; return c; }},
      {"options 0 (key-based)", [](QByteArray c) { c[1] = 0; return c; }},
      {"options 2", [](QByteArray c) { c[1] = 2; return c; }},
      {"first 33 bytes", [](QByteArray c) { return c.left(33); }},
      {"header only", [](QByteArray c) { return c.left(34); }},
      {"last byte removed", [](QByteArray c) { c.chop(1); return c; }},
      {"HMAC removed", [](QByteArray c) { c.chop(32); return c; }},
      {"last block and HMAC removed", [](QByteArray c) { c.chop(48); return c; }},
      {"one byte appended", [](QByteArray c) { return c + '\0'; }},
      {"one block appended", [](QByteArray c) { return c + QByteArray(16, '\0'); }},
      {"first cipher block removed", [](QByteArray c) { return c.remove(34, 16); }},
      {"cipher blocks swapped",
       [](QByteArray c) { return c.left(34) + c.mid(50, 16) + c.mid(34, 16) + c.mid(66); }},
      {"salts swapped", [](QByteArray c) { return c.left(2) + c.mid(10, 8) + c.mid(2, 8) + c.mid(18); }},
      {"HMAC zeroed", [](QByteArray c) { return c.replace(82, 32, QByteArray(32, '\0')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(EC::decrypt(c.change(*sealed), kPassword).has_value());
  }
}

TEST_F(EncryptedContainerTamperTest, EveryTruncationGivesAbsent) {
  // Stops one short of the full size, since the whole container must open. Lengths 82 and 98 still
  // leave whole blocks between header and a 32-byte tail, so a length check alone cannot reject
  // them.
  for (int length = 0; length < sealed->size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_FALSE(EC::decrypt(sealed->left(length), kPassword).has_value());
  }
}

TEST_F(EncryptedContainerTamperTest, EveryFlippedByteGivesAbsent) {
  // Header, both salts, IV, every ciphertext byte and every HMAC byte.
  for (int index = 0; index < sealed->size(); ++index) {
    // The masks flip the lowest bit, the highest bit and all eight. None is zero, so the byte is
    // certain to change.
    for (const char mask : {char(0x01), char(0x80), char(0xff)}) {
      SCOPED_TRACE(QStringLiteral("byte %1 ^ %2").arg(index).arg(uchar(mask)).toStdString());
      QByteArray damaged = *sealed;
      damaged[index] = char(damaged[index] ^ mask);
      EXPECT_FALSE(EC::decrypt(damaged, kPassword).has_value());
    }
  }
}

TEST_F(EncryptedContainerTamperTest, WrongPasswordGivesAbsent) {
  // Near misses: the last letter one bit off, another case, one character more, one character
  // less, and a null string.
  for (const QString& wrong : {QStringLiteral("tamper test passwore"), QStringLiteral("Tamper test password"),
                               kPassword + ' ', kPassword.left(kPassword.size() - 1), QString()}) {
    SCOPED_TRACE(wrong.toStdString());
    EXPECT_FALSE(EC::decrypt(*sealed, wrong).has_value());
  }
}

// A container whose HMAC is right but whose padding is not: only someone holding the
// password could make one, and it must still give absent rather than garbage.
QByteArray forge(const QByteArray& paddedPlaintext, const QString& password) {
  // Fixed salts of 8 bytes and an IV of 16 keep the header at the 34 bytes decrypt expects.
  const QByteArray encSalt("ENCsalt!"), hmacSalt("MACsalt!"), iv(16, '\x42');
  const QByteArray encKey = EC::deriveKey(password, encSalt);
  const QByteArray hmacKey = EC::deriveKey(password, hmacSalt);
  QByteArray cipher(paddedPlaintext.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(encKey.constData()),
                     reinterpret_cast<const unsigned char*>(iv.constData()));
  // With padding on, OpenSSL would add a valid block of its own, hiding the bad padding and
  // writing past the buffer, which is exactly as long as the input. With it off, the input must be
  // a multiple of 16 bytes.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &n,
                    reinterpret_cast<const unsigned char*>(paddedPlaintext.constData()), int(paddedPlaintext.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()) + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  QByteArray body = QByteArray("\x03\x01", 2) + encSalt + hmacSalt + iv + cipher;
  unsigned char mac[32];
  unsigned int macLength = 0;
  // The HMAC covers version, options, both salts, IV and ciphertext, so it is computed last, over
  // the finished body.
  HMAC(EVP_sha256(), hmacKey.constData(), int(hmacKey.size()), reinterpret_cast<const unsigned char*>(body.constData()),
       size_t(body.size()), mac, &macLength);
  return body + QByteArray(reinterpret_cast<const char*>(mac), int(macLength));
}

TEST(EncryptedContainerPadding, AuthenticContainerWithBadPaddingGivesAbsent) {
  const QString password = QStringLiteral("forger");
  const QByteArray text("fifteen bytes!!");
  // The control case: 15 bytes and a single 0x01 are valid padding. If forge built its containers
  // wrongly, this would fail, whereas the cases below would pass for the wrong reason.
  ASSERT_EQ(EC::decrypt(forge(text + '\x01', password), password), std::optional<QByteArray>(text));
  // Each text is exactly 16 bytes long. Valid pad lengths run from 1 to 16, so 0, 17 and 32 are
  // out of range; in the third case the last byte promises two pad bytes but the one before it is
  // 1.
  const struct {
    const char* what;
    QByteArray padded;
  } cases[] = {
      {"pad byte 0", text + '\0'},
      {"pad byte 17", text + '\x11'},
      {"pad bytes disagree", QByteArray("fourteen bytes") + "\x01\x02"},
      {"pad length beyond the block", QByteArray(15, 'a') + '\x20'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(EC::decrypt(forge(c.padded, password), password).has_value());
  }
}

}  // namespace
}  // namespace brimwald
