// The container keys' PBKDF2-HMAC-SHA1: the published vectors, and agreement with
// OpenSSL's generic PBKDF2 wherever the fixed-block iteration loop could go wrong (key
// lengths around the 64-byte block, salts around SHA-1's padding boundary, partial output
// blocks, one and two iterations).
#include "crypto/EncryptedContainer.h"
#include "crypto/Pbkdf2HmacSha1.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <QByteArray>
#include <QString>
#include <cstring>
#include <string>
#include <vector>

namespace brimwald {
namespace {

const unsigned char* bytes(const QByteArray& data) { return reinterpret_cast<const unsigned char*>(data.constData()); }

QByteArray ours(const QByteArray& password, const QByteArray& salt, unsigned iterations, int size) {
  QByteArray out(size, '\0');
  EXPECT_TRUE(pbkdf2HmacSha1(bytes(password), size_t(password.size()), bytes(salt), size_t(salt.size()),
                             iterations, reinterpret_cast<unsigned char*>(out.data()), size_t(size)));
  return out;
}

QByteArray openSsl(const QByteArray& password, const QByteArray& salt, int iterations, int size) {
  QByteArray out(size, '\0');
  EXPECT_EQ(PKCS5_PBKDF2_HMAC_SHA1(password.constData(), int(password.size()), bytes(salt), int(salt.size()),
                                   iterations, size, reinterpret_cast<unsigned char*>(out.data())),
            1);
  return out;
}

// Byte i of a test string: varied, and never the same pattern at two lengths.
QByteArray pattern(int size, int seed) {
  QByteArray out(size, Qt::Uninitialized);
  for (int i = 0; i < size; ++i) out[i] = char((i * 167 + seed * 29 + (i >> 3)) & 0xff);
  return out;
}

TEST(Pbkdf2HmacSha1, MatchesThePublishedVectors) {
  const struct {
    QByteArray password;
    QByteArray salt;
    unsigned iterations;
    const char* key;
  } vectors[] = {
      {"password", "salt", 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
      {"password", "salt", 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
      {"password", "salt", 4096, "4b007901b765489abead49d926f721d065a429c1"},
      // 25 bytes: a second, partial output block.
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      // NUL bytes inside password and salt.
      {QByteArray("pass\0word", 9), QByteArray("sa\0lt", 5), 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.password.toHex().toStdString() + " / " + std::to_string(v.iterations));
    const QByteArray expected = QByteArray::fromHex(v.key);
    EXPECT_EQ(ours(v.password, v.salt, v.iterations, int(expected.size())).toHex(), expected.toHex());
  }
}

TEST(Pbkdf2HmacSha1, AgreesWithOpenSslForContainerKeys) {
  // Passwords around the 64-byte block: shorter ones are padded, longer ones hashed first.
  const QByteArray passwords[] = {
      QByteArray(),
      QByteArray("x"),
      pattern(63, 1),
      pattern(64, 2),
      pattern(65, 3),
      pattern(200, 4),
      QString::fromUtf8("p\xc3\xa4ssw\xc3\xb6rd \xe2\x9c\x93 \xe6\x97\xa5\xe8\xa8\x98 \xf0\x9f\x94\x91").toUtf8(),
  };
  const unsigned iterations[] = {1, 2, 10000};
  for (const QByteArray& password : passwords) {
    for (const unsigned count : iterations) {
      SCOPED_TRACE(std::to_string(password.size()) + " password bytes, " + std::to_string(count) + " iterations");
      const QByteArray salt = pattern(8, password.size() + int(count));
      EXPECT_EQ(ours(password, salt, count, 32).toHex(), openSsl(password, salt, int(count), 32).toHex());
    }
  }
}

TEST(Pbkdf2HmacSha1, AgreesWithOpenSslForAnySaltAndOutputLength) {
  // Salt plus the 4-byte block index fills the first inner block's message at 55 bytes
  // (room for the padding) and at 64; output lengths cut the last 20-byte block anywhere.
  // Three output blocks iterate side by side, taking turns where there are more: 60 bytes
  // fill three, 80, 81 and 100 take turns.
  const struct {
    int salt;
    int output;
  } cases[] = {{0, 32}, {1, 1},  {8, 20},  {8, 21},  {8, 60},  {8, 80},
               {8, 81}, {8, 100}, {51, 32}, {52, 32}, {60, 40}, {64, 32}, {130, 64}};
  const QByteArray password("correct horse battery staple");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.salt) + " salt bytes, " + std::to_string(c.output) + " output bytes");
    const QByteArray salt = pattern(c.salt, 7);
    for (const unsigned count : {1u, 2u, 3u}) {
      EXPECT_EQ(ours(password, salt, count, c.output).toHex(), openSsl(password, salt, int(count), c.output).toHex());
    }
  }
}

TEST(Pbkdf2HmacSha1, SeveralSaltsAtOnceEachGiveTheirOwnDerivation) {
  // Two container keys (four output blocks, more than run side by side at a time), and more
  // salts and blocks than are derived together in one go, with partial last blocks.
  const struct {
    int salts;
    int output;
    unsigned iterations;
  } cases[] = {{2, 32, 10000}, {2, 32, 3}, {1, 32, 300}, {3, 100, 700}, {5, 41, 2}, {7, 20, 257}};
  const QByteArray password("correct horse battery staple");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.salts) + " salts, " + std::to_string(c.output) + " output bytes, " +
                 std::to_string(c.iterations) + " iterations");
    std::vector<QByteArray> salts;
    std::vector<QByteArray> outs;
    std::vector<const unsigned char*> saltPointers;
    std::vector<unsigned char*> outPointers;
    for (int i = 0; i < c.salts; ++i) {
      salts.push_back(pattern(8, 40 + i));
      outs.emplace_back(c.output, '\0');
    }
    for (int i = 0; i < c.salts; ++i) {
      saltPointers.push_back(bytes(salts[size_t(i)]));
      outPointers.push_back(reinterpret_cast<unsigned char*>(outs[size_t(i)].data()));
    }
    ASSERT_TRUE(pbkdf2HmacSha1(bytes(password), size_t(password.size()), saltPointers.data(), 8, size_t(c.salts),
                               c.iterations, outPointers.data(), size_t(c.output)));
    for (int i = 0; i < c.salts; ++i) {
      EXPECT_EQ(outs[size_t(i)].toHex(), openSsl(password, salts[size_t(i)], int(c.iterations), c.output).toHex())
          << "salt " << i;
    }
  }
}

TEST(Pbkdf2HmacSha1, RefusesWhatPbkdf2CannotMake) {
  unsigned char out[4] = {1, 2, 3, 4};
  const unsigned char password[] = "pw";
  const unsigned char salt[] = "salt";
  EXPECT_FALSE(pbkdf2HmacSha1(password, 2, salt, 4, 0, out, sizeof out));  // no iterations
  EXPECT_FALSE(pbkdf2HmacSha1(password, 2, salt, 4, 1, out, 0));            // no output
  const unsigned char* const salts[] = {salt};
  unsigned char* const outs[] = {out};
  EXPECT_FALSE(pbkdf2HmacSha1(password, 2, salts, 4, 0, 1, outs, sizeof out));  // no salts
  const unsigned char untouched[4] = {1, 2, 3, 4};
  EXPECT_EQ(0, std::memcmp(out, untouched, sizeof out));
}

TEST(Pbkdf2HmacSha1, ContainerKeysAreTheStandardDerivationOfTheUtf8Password) {
  const QString passwords[] = {QStringLiteral("Brimwald"), QString::fromUtf8("caf\xc3\xa9"),
                               QString::fromUtf8("cafe\xcc\x81"), QString(70, QChar(0x00e9))};
  for (const QString& password : passwords) {
    SCOPED_TRACE(password.toStdString());
    const QByteArray salt("\x01\x02\x03\x04\xfd\xfe\xff\x00", 8);
    EXPECT_EQ(EncryptedContainer::deriveKey(password, salt).toHex(),
              openSsl(password.toUtf8(), salt, EncryptedContainer::kIterations, EncryptedContainer::kKeySize).toHex());
  }
}

}  // namespace
}  // namespace brimwald
