// Containers sealed and opened a chunk at a time: the same bytes as the whole-buffer seal,
// and nothing plain left behind for a container that does not authenticate.
#include "crypto/EncryptedContainer.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>

namespace brimwald {
namespace {

namespace EC = EncryptedContainer;

// All the streaming tests share this password, and those that need reproducible output also share
// the salts and IV below. encryptWithParameters takes salts of exactly 8 bytes and an IV of
// exactly 16, so keep these lengths when changing the values.
const QString kPassword = QStringLiteral("stream test password");
const QByteArray kEncryptionSalt = QByteArray::fromHex("0102030405060708");
const QByteArray kHmacSalt = QByteArray::fromHex("1112131415161718");
const QByteArray kIv = QByteArray::fromHex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");

// Yields the same bytes for the same size, since the size seeds the state and the unsigned
// arithmetic wraps. The top byte is used because the low byte of such a generator repeats every
// 256 steps, so a swapped or repeated chunk could go unnoticed.
QByteArray patterned(qint64 size) {
  QByteArray data(size, Qt::Uninitialized);
  quint32 state = 0x9e3779b9u ^ quint32(size);
  for (qint64 i = 0; i < size; ++i) {
    state = state * 1664525u + 1013904223u;
    data[i] = char(state >> 24);
  }
  return data;
}

QByteArray sealStreamed(const QByteArray& plain) {
  QByteArray input = plain;
  QBuffer in(&input);
  in.open(QIODevice::ReadOnly);
  QByteArray sealed;
  QBuffer out(&sealed);
  out.open(QIODevice::WriteOnly);
  const auto read = EC::encryptStreamWithParameters(in, out, kPassword, kEncryptionSalt, kHmacSalt, kIv);
  // EXPECT rather than ASSERT, because ASSERT_* can only be used in functions returning void. The
  // result counts the plaintext bytes read, not the longer sealed output.
  EXPECT_EQ(read, std::optional<qint64>(plain.size()));
  return sealed;
}

// An absent result means the file could not be opened, which keeps it apart from a file that
// exists but is empty, as the zero-byte plaintext leaves.
std::optional<QByteArray> readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return file.readAll();
}

// A source that fails after handing out some bytes, as a file on a failing disk does.
class FailingDevice : public QIODevice {
 public:
  explicit FailingDevice(qint64 goodBytes) : good_(goodBytes) { open(QIODevice::ReadOnly); }
  // A sequential device has no size to consult up front, so a reader learns of the failure only
  // from readData.
  bool isSequential() const override { return true; }

 protected:
  // Hands out what is left before failing, and signals the failure with -1 rather than 0. With 98
  // good bytes, requests of 64 get 64, then 34, then -1.
  qint64 readData(char* data, qint64 maxSize) override {
    if (good_ <= 0) return -1;
    const qint64 n = std::min(maxSize, good_);
    std::memset(data, 'x', size_t(n));
    good_ -= n;
    return n;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  qint64 good_;
};

TEST(EncryptedContainerStreamTest, StreamedSealIsByteIdenticalAndOpensBackToAFile) {
  const qint64 chunk = EC::kStreamChunkSize;
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  // The small sizes straddle the 16-byte padding step: 15 bytes seal to 82, while 16 need a whole
  // extra block and seal to 98. The others put the end of the data just before, on and just after
  // a chunk boundary, then a few bytes into a sixth chunk.
  for (const qint64 size : {qint64(0), qint64(1), qint64(15), qint64(16), qint64(17), chunk - 1, chunk, chunk + 1,
                            5 * chunk + 7}) {
    SCOPED_TRACE(size);
    const QByteArray plain = patterned(size);
    const QByteArray whole = EC::encryptWithParameters(plain, kPassword, kEncryptionSalt, kHmacSalt, kIv);
    const QByteArray streamed = sealStreamed(plain);
    ASSERT_EQ(streamed.size(), whole.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both buffers, which span several
    // chunks in the largest case.
    EXPECT_TRUE(streamed == whole);

    QByteArray sealed = whole;
    QBuffer in(&sealed);
    in.open(QIODevice::ReadOnly);
    // A separate name per size, so a file left by an earlier round cannot pass for this one's
    // output.
    const QString target = folder.filePath(QStringLiteral("plain-%1").arg(size));
    ASSERT_EQ(EC::decryptStreamToFile(in, target, kPassword), EC::OpenToFileResult::ok);
    const auto opened = readFile(target);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(*opened == plain);
  }
}

TEST(EncryptedContainerStreamTest, RandomlySealedStreamOpensWithTheBufferDecrypt) {
  // One and a half chunks, so the seal has to carry its state from a full chunk into a partial
  // one.
  const QByteArray plain = patterned(3 * EC::kStreamChunkSize / 2);
  QByteArray input = plain;
  QBuffer in(&input);
  in.open(QIODevice::ReadOnly);
  QByteArray sealed;
  QBuffer out(&sealed);
  out.open(QIODevice::WriteOnly);
  ASSERT_EQ(EC::encryptStream(in, out, kPassword), std::optional<qint64>(plain.size()));
  const auto opened = EC::decrypt(sealed, kPassword);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(*opened == plain);
  // Bytes 2 to 33 hold both salts and the IV; they must differ from the fixed ones because
  // encryptStream is given none.
  EXPECT_NE(sealed.mid(2, 32), EC::encryptWithParameters(plain, kPassword, kEncryptionSalt, kHmacSalt, kIv).mid(2, 32));
}

TEST(EncryptedContainerStreamTest, ContainersThatDoNotAuthenticateLeaveNoPlainFile) {
  // Two chunks and a bit: damage near the start is found only once the whole input was read.
  const QByteArray plain = patterned(2 * EC::kStreamChunkSize + 100);
  const QByteArray sealed = EC::encryptWithParameters(plain, kPassword, kEncryptionSalt, kHmacSalt, kIv);
  // The HMAC is the tail of the container, so the byte just before this offset is the last
  // ciphertext byte.
  const qsizetype macOffset = sealed.size() - EC::kHmacSize;
  // Each change works on its own copy, so the shared container stays intact between cases. Index 3
  // lies in the encryption salt, 20 in the IV, and 34 is the first ciphertext byte.
  const struct {
    const char* what;
    std::function<QByteArray(QByteArray)> change;
    QString password;
  } cases[] = {
      {"wrong password", [](QByteArray c) { return c; }, QStringLiteral("another password")},
      {"empty password", [](QByteArray c) { return c; }, QString()},
      {"flipped salt byte", [](QByteArray c) { c[3] = char(c[3] ^ 1); return c; }, kPassword},
      {"flipped IV byte", [](QByteArray c) { c[20] = char(c[20] ^ 1); return c; }, kPassword},
      {"flipped first cipher byte", [](QByteArray c) { c[34] = char(c[34] ^ 0x80); return c; }, kPassword},
      {"flipped last cipher byte", [=](QByteArray c) { c[macOffset - 1] = char(c[macOffset - 1] ^ 1); return c; },
       kPassword},
      {"flipped HMAC byte", [](QByteArray c) { c[c.size() - 1] = char(c[c.size() - 1] ^ 1); return c; }, kPassword},
      {"version 2", [](QByteArray c) { c[0] = 2; return c; }, kPassword},
      {"options 0", [](QByteArray c) { c[1] = 0; return c; }, kPassword},
      {"last byte removed", [](QByteArray c) { c.chop(1); return c; }, kPassword},
      {"HMAC removed", [](QByteArray c) { c.chop(EC::kHmacSize); return c; }, kPassword},
      {"cut after the first chunk", [](QByteArray c) { return c.left(EC::kStreamChunkSize); }, kPassword},
      {"header only", [](QByteArray c) { return c.left(EC::kHeaderSize); }, kPassword},
      {"half a header", [](QByteArray c) { return c.left(10); }, kPassword},
      {"empty", [](QByteArray) { return QByteArray(); }, kPassword},
      {"one byte appended", [](QByteArray c) { return c + '\0'; }, kPassword},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString containerPath = folder.filePath(QStringLiteral("sealed"));
    {
      // The inner scope closes the file, which flushes its buffered bytes before decryptFileToFile
      // opens the same path.
      QFile file(containerPath);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      ASSERT_EQ(file.write(test.change(sealed)), test.change(sealed).size());
    }
    // A file already at the target stays as it was.
    const QString kept = folder.filePath(QStringLiteral("kept"));
    {
      QFile file(kept);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write("earlier export");
    }
    EXPECT_EQ(EC::decryptFileToFile(containerPath, folder.filePath(QStringLiteral("plain")), test.password),
              EC::OpenToFileResult::refused);
    EXPECT_EQ(EC::decryptFileToFile(containerPath, kept, test.password), EC::OpenToFileResult::refused);
    EXPECT_EQ(readFile(kept), std::optional<QByteArray>("earlier export"));
    // Hidden and system files are listed too, so a leftover temporary file would fail the test as
    // well as a file named "plain". Sorting by name fixes the order the expected list relies on.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name),
              (QStringList{QStringLiteral("kept"), QStringLiteral("sealed")}));
  }
}

TEST(EncryptedContainerStreamTest, ReadFailuresAreReportedAndNotSealedAsShorterData) {
  // The first chunk reads completely and the failure comes 10 bytes into the second, so it must
  // not be taken for the end of a shorter input.
  FailingDevice source(EC::kStreamChunkSize + 10);
  QByteArray sealed;
  QBuffer out(&sealed);
  out.open(QIODevice::WriteOnly);
  EXPECT_EQ(EC::encryptStream(source, out, kPassword), std::nullopt);

  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  // The device yields only 'x' bytes, so the version byte is 0x78 instead of 3 and the result is
  // refused. The missing file below never gets as far as a header and is reported as unreadable.
  FailingDevice container(EC::kHeaderSize + 64);
  EXPECT_EQ(EC::decryptStreamToFile(container, folder.filePath(QStringLiteral("plain")), kPassword),
            EC::OpenToFileResult::refused);  // its header is no container's
  EXPECT_EQ(EC::decryptFileToFile(folder.filePath(QStringLiteral("missing")), folder.filePath(QStringLiteral("plain")),
                                  kPassword),
            EC::OpenToFileResult::unreadable);
  // Neither failed open may leave anything in the folder, neither the target nor a hidden
  // temporary file.
  EXPECT_TRUE(QDir(folder.path()).isEmpty(QDir::Files | QDir::Hidden | QDir::System));
}

}  // namespace
}  // namespace brimwald
