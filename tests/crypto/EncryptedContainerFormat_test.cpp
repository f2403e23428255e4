// The container's byte format is read by other implementations, so these tests pin it
// down with vectors made by independent tools, not only with round trips.
#define OPENSSL_SUPPRESS_DEPRECATED  // RAND_set_rand_method: the only way to make RAND_bytes fail
#include "crypto/EncryptedContainer.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <QString>

namespace brimwald {
namespace {

namespace EC = EncryptedContainer;

QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

// Made without this code, with Python's hashlib for PBKDF2 and the openssl command for
// AES and HMAC:
//
//   pbkdf2() { python3 -c 'import hashlib,sys; print(hashlib.pbkdf2_hmac("sha1",
//     sys.argv[1].encode("utf-8"), bytes.fromhex(sys.argv[2]), 10000, 32).hex())' "$pw" "$1"; }
//   ek=$(pbkdf2 "$es"); hk=$(pbkdf2 "$hs")
//   printf '%s' "$plain_hex" | xxd -r -p | openssl enc -aes-256-cbc -K "$ek" -iv "$iv" > ct.bin
//   printf '0301%s%s%s' "$es" "$hs" "$iv" | xxd -r -p > body.bin; cat ct.bin >> body.bin
//   mac=$(openssl dgst -sha256 -mac HMAC -macopt "hexkey:$hk" -r body.bin | cut -d' ' -f1)
//   echo "$(xxd -p body.bin | tr -d '\n')$mac"
//
// ($pw is passed to Python as UTF-8 text, $es / $hs / $iv are the hex salts and IV.)
struct KnownAnswer {
  const char* name;
  QString password;
  QByteArray plaintext;
  QByteArray encryptionSalt;
  QByteArray hmacSalt;
  QByteArray iv;
  QByteArray encryptionKey;
  QByteArray hmacKey;
  QByteArray container;
};

const KnownAnswer& knownAnswer(int index) {
  static const KnownAnswer vectors[] = {
      {"empty plaintext", QStringLiteral("correct horse battery staple"), QByteArray(),
       hex("0001020304050607"), hex("08090a0b0c0d0e0f"), hex("101112131415161718191a1b1c1d1e1f"),
       hex("168e466f5316e941f5c2068c42b61a6760fe76b5ed118ae51902252b8e180d5d"),
       hex("cbad741b8a7218ac8795acdb3d12984b5063e3a0a5b90e4ff90b69b079f53d3e"),
       hex("0301000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f0bd883f431c14ac5f08f415f"
           "e3566fb3093bbe81c07a19a6b46698dc4ca99ee4b3675c8b29c4fa41789a01e1db29a340")},
      // Password "pässwörd ✓" with precomposed letters; one whole block of plaintext.
      {"utf-8 password, full padding block", QString::fromUtf8("p\xc3\xa4ssw\xc3\xb6rd \xe2\x9c\x93"),
       QByteArray("0123456789abcdef"), hex("a0a1a2a3a4a5a6a7"), hex("b0b1b2b3b4b5b6b7"),
       hex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf"),
       hex("8c47c8ded8d42f9e2a6b2df048f5f0a3e6c41226a60310d08ff6530925d84e20"),
       hex("60f83a79f909dbbd3997b04add1f0dc466c9b8903f0b6e05263bf263236891ab"),
       hex("0301a0a1a2a3a4a5a6a7b0b1b2b3b4b5b6b7c0c1c2c3c4c5c6c7c8c9cacbcccdcecf5c3e9327e123c9b2343434"
           "180f056e78e272ef8589b2a0dac45fd67dcb2f067cb2d8007f9e9957f19529b770ee5e4f2f67c9d800e10530f0"
           "9a961df6f924bc79")},
      {"46 bytes over three blocks", QStringLiteral("Brimwald"),
       QByteArray("Notes stay sealed at rest: always, everywhere."), hex("5a17c3e98b2d4f60"),
       hex("9e4b1d7a03c6f852"), hex("7f3e9a0c5b2d8e41f6a7c3b09d1e5f28"),
       hex("e02b31ae87c98599f411faedf671fe379c16df931ea5c7ecf623138b2490b830"),
       hex("6a4b0faec2d75278b2e3a7b011ec4114d55fa458ddf4dcb1d08bf74e7950751e"),
       hex("03015a17c3e98b2d4f609e4b1d7a03c6f8527f3e9a0c5b2d8e41f6a7c3b09d1e5f2811affb553de672ceb109bb"
           "8454f11b483722a2af4dc4ab93de94bb3f2c12dc3107218d8196a502b15f3010dc9d1fda57bc9f2ae7577efa4b"
           "3f791d6b7bf0d2abd6914a693b8db61cab8a019a7d6338f9")},
  };
  return vectors[index];
}

class KnownAnswerTest : public ::testing::TestWithParam<int> {};

TEST_P(KnownAnswerTest, DerivesTheIndependentKeys) {
  const KnownAnswer& v = knownAnswer(GetParam());
  EXPECT_EQ(EC::deriveKey(v.password, v.encryptionSalt).toHex(), v.encryptionKey.toHex());
  EXPECT_EQ(EC::deriveKey(v.password, v.hmacSalt).toHex(), v.hmacKey.toHex());
}

TEST_P(KnownAnswerTest, SealsToTheIndependentBytes) {
  const KnownAnswer& v = knownAnswer(GetParam());
  EXPECT_EQ(EC::encryptWithParameters(v.plaintext, v.password, v.encryptionSalt, v.hmacSalt, v.iv).toHex(),
            v.container.toHex());
}

TEST_P(KnownAnswerTest, OpensTheIndependentContainer) {
  const KnownAnswer& v = knownAnswer(GetParam());
  EC::clearKeyCache();  // open with keys derived here, not ones left by the sealing test
  const auto opened = EC::decrypt(v.container, v.password);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, v.plaintext);
}

INSTANTIATE_TEST_SUITE_P(Vectors, KnownAnswerTest, ::testing::Values(0, 1, 2),
                         [](const auto& info) {
                           QByteArray name = knownAnswer(info.param).name;
                           for (char& c : name)
                             if (!QChar::isLetterOrNumber(uchar(c))) c = '_';
                           return name.toStdString();
                         });

TEST(EncryptedContainerFormat, SizeFollowsThePaddingRule) {
  const struct {
    int plaintext;
    int container;
  } cases[] = {{0, 82}, {1, 82}, {15, 82}, {16, 98}, {17, 98}, {31, 98}, {32, 114}, {64, 146}, {1000, 1074}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plaintext);
    const QByteArray data(c.plaintext, 'x');
    const QByteArray sealed = EC::encrypt(data, QStringLiteral("pw"));
    ASSERT_EQ(sealed.size(), c.container);
    EXPECT_EQ(sealed[0], 3);
    EXPECT_EQ(sealed[1], 1);
    EXPECT_EQ(EC::decrypt(sealed, QStringLiteral("pw")), std::optional<QByteArray>(data));
  }
}

TEST(EncryptedContainerFormat, EverySealDrawsFreshSaltsAndIv) {
  const QByteArray data("same data");
  const QByteArray a = EC::encrypt(data, QStringLiteral("pw"));
  const QByteArray b = EC::encrypt(data, QStringLiteral("pw"));
  EXPECT_NE(a.mid(2, 8), b.mid(2, 8));    // encryption salt
  EXPECT_NE(a.mid(10, 8), b.mid(10, 8));  // HMAC salt
  EXPECT_NE(a.mid(18, 16), b.mid(18, 16));  // IV
  EXPECT_NE(a.mid(2, 8), a.mid(10, 8));   // the two salts are drawn separately
  EXPECT_EQ(EC::decrypt(a, QStringLiteral("pw")), std::optional<QByteArray>(data));
  EXPECT_EQ(EC::decrypt(b, QStringLiteral("pw")), std::optional<QByteArray>(data));
}

TEST(EncryptedContainerFormat, PasswordBytesAreNotNormalised) {
  const QString precomposed = QString::fromUtf8("caf\xc3\xa9");  // é as U+00E9
  const QString combining = QString::fromUtf8("cafe\xcc\x81");   // e + U+0301
  ASSERT_EQ(precomposed.normalized(QString::NormalizationForm_C),
            combining.normalized(QString::NormalizationForm_C));
  const QByteArray sealed = EC::encrypt("secret", precomposed);
  EXPECT_EQ(EC::decrypt(sealed, precomposed), std::optional<QByteArray>("secret"));
  EXPECT_FALSE(EC::decrypt(sealed, combining).has_value());
  EXPECT_NE(EC::deriveKey(precomposed, "saltsalt"), EC::deriveKey(combining, "saltsalt"));
}

TEST(EncryptedContainerFormat, SealingWithFixedParametersRejectsBadParameters) {
  const QByteArray salt(8, 's'), iv(16, 'i');
  EXPECT_TRUE(EC::encryptWithParameters("d", QString(), salt, salt, iv).isEmpty());
  EXPECT_TRUE(EC::encryptWithParameters("d", "pw", salt.left(7), salt, iv).isEmpty());
  EXPECT_TRUE(EC::encryptWithParameters("d", "pw", salt, salt + "x", iv).isEmpty());
  EXPECT_TRUE(EC::encryptWithParameters("d", "pw", salt, salt, iv.left(15)).isEmpty());
  EXPECT_EQ(EC::encryptWithParameters("d", "pw", salt, salt, iv).size(), 82);
}

TEST(EncryptedContainerFormat, LargePayloadRoundTrips) {
  QByteArray data(3 * 1024 * 1024 + 5, Qt::Uninitialized);
  for (int i = 0; i < data.size(); ++i) data[i] = char(i * 31 + (i >> 8));
  const QByteArray sealed = EC::encrypt(data, QStringLiteral("pw"));
  EXPECT_EQ(sealed.size(), 66 + 16 * (data.size() / 16 + 1));
  EXPECT_EQ(EC::decrypt(sealed, QStringLiteral("pw")), std::optional<QByteArray>(data));
}

// A random source that always fails, as a broken system source would.
int failingBytes(unsigned char*, int) { return 0; }
int failingStatus() { return 0; }
const RAND_METHOD kFailingRandom = {nullptr, failingBytes, nullptr, nullptr, failingBytes, failingStatus};

struct FailingRandomSource {
  FailingRandomSource() { RAND_set_rand_method(&kFailingRandom); }
  ~FailingRandomSource() { RAND_set_rand_method(RAND_OpenSSL()); }
};

TEST(EncryptedContainerRandom, ReturnsTheCountAskedFor) {
  EXPECT_EQ(EC::secureRandomBytes(32).size(), 32);
  EXPECT_NE(EC::secureRandomBytes(32), EC::secureRandomBytes(32));
  EXPECT_TRUE(EC::secureRandomBytes(0).isEmpty());
  EXPECT_EQ(EC::trySecureRandomBytes(64).value_or(QByteArray()).size(), 64);
}

TEST(EncryptedContainerRandom, FailingSourceIsAbsentForTheTolerantCaller) {
  FailingRandomSource failing;
  EXPECT_FALSE(EC::trySecureRandomBytes(16).has_value());
}

using EncryptedContainerDeathTest = ::testing::Test;

TEST_F(EncryptedContainerDeathTest, FailingRandomSourceIsAFatalStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        FailingRandomSource failing;
        EC::encrypt("data", QStringLiteral("pw"));
      },
      "SECURITY FAILURE: Could not generate secure random numbers: [0-9]+\\.");
}

TEST_F(EncryptedContainerDeathTest, SealingWithAnEmptyPasswordIsAFatalStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(EC::encrypt("data", QString()), "empty password");
}

}  // namespace
}  // namespace brimwald
