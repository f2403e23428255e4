// The derived-key cache: opening a container again must not run PBKDF2 again, the cache
// must never mix up passwords, stay bounded and hold up under concurrent use.
#include "crypto/EncryptedContainer.h"

#include <gtest/gtest.h>

#include <QString>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace brimwald {
namespace {

namespace EC = EncryptedContainer;

class KeyCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { EC::clearKeyCache(); }
  void TearDown() override {
    EC::setKeyCacheCapacity(EC::kDefaultKeyCacheCapacity);
    EC::clearKeyCache();
  }
  static quint64 derivations() { return EC::keyCacheStatistics().derivations; }
};

TEST_F(KeyCacheTest, OpeningAgainDoesNotDeriveAgain) {
  const QByteArray sealed = EC::encrypt("data", QStringLiteral("pw"));
  EXPECT_EQ(derivations(), 2u);  // one per salt
  EC::clearKeyCache();

  ASSERT_TRUE(EC::decrypt(sealed, QStringLiteral("pw")).has_value());
  EXPECT_EQ(derivations(), 2u);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(EC::decrypt(sealed, QStringLiteral("pw")).has_value());
  const EC::KeyCacheStatistics stats = EC::keyCacheStatistics();
  EXPECT_EQ(stats.derivations, 2u);
  EXPECT_EQ(stats.hits, 10u);
  EXPECT_EQ(stats.entries, 2);
}

TEST_F(KeyCacheTest, SealedContainerOpensFromTheCache) {
  const QByteArray sealed = EC::encrypt("data", QStringLiteral("pw"));
  ASSERT_TRUE(EC::decrypt(sealed, QStringLiteral("pw")).has_value());
  EXPECT_EQ(derivations(), 2u);
}

TEST_F(KeyCacheTest, KeysAreNeverSharedBetweenPasswords) {
  // Same salts, different passwords (also ones differing only in normalisation).
  const QByteArray salt1("saltsal1"), salt2("saltsal2"), iv(16, 'v');
  const QString passwords[] = {QStringLiteral("alpha"), QStringLiteral("alphb"), QStringLiteral("Alpha"),
                               QString::fromUtf8("caf\xc3\xa9"), QString::fromUtf8("cafe\xcc\x81")};
  for (const QString& owner : passwords) {
    const QByteArray sealed = EC::encryptWithParameters("data", owner, salt1, salt2, iv);
    for (const QString& other : passwords) {
      SCOPED_TRACE((owner + " / " + other).toStdString());
      EXPECT_EQ(EC::decrypt(sealed, other).has_value(), owner == other);
    }
  }
  // The same key is derived once per (password, salt), whichever role the salt had.
  EXPECT_EQ(derivations(), 10u);
}

TEST_F(KeyCacheTest, StaysBoundedAndEvictsTheLeastRecentlyUsed) {
  EC::setKeyCacheCapacity(4);
  const QByteArray first = EC::encrypt("first", QStringLiteral("pw"));
  const QByteArray second = EC::encrypt("second", QStringLiteral("pw"));
  const QByteArray third = EC::encrypt("third", QStringLiteral("pw"));
  EXPECT_EQ(EC::keyCacheStatistics().entries, 4);
  EXPECT_EQ(derivations(), 6u);

  ASSERT_TRUE(EC::decrypt(third, QStringLiteral("pw")).has_value());  // still cached
  EXPECT_EQ(derivations(), 6u);
  ASSERT_TRUE(EC::decrypt(first, QStringLiteral("pw")).has_value());  // evicted: derives again
  EXPECT_EQ(derivations(), 8u);
  ASSERT_TRUE(EC::decrypt(second, QStringLiteral("pw")).has_value());  // evicted by first
  EXPECT_EQ(derivations(), 10u);
  EXPECT_EQ(EC::keyCacheStatistics().entries, 4);

  EC::setKeyCacheCapacity(1);
  EXPECT_EQ(EC::keyCacheStatistics().entries, 1);
}

TEST_F(KeyCacheTest, CapacityZeroDerivesEveryTime) {
  EC::setKeyCacheCapacity(0);
  const QByteArray sealed = EC::encrypt("data", QStringLiteral("pw"));
  ASSERT_TRUE(EC::decrypt(sealed, QStringLiteral("pw")).has_value());
  ASSERT_TRUE(EC::decrypt(sealed, QStringLiteral("pw")).has_value());
  EXPECT_EQ(derivations(), 6u);
  EXPECT_EQ(EC::keyCacheStatistics().entries, 0);
}

// Keys derived ahead on another thread: opening the container then derives nothing on the
// opening thread, and only the header's own password counts as prepared.
TEST_F(KeyCacheTest, KeysPreparedOnAWorkerOpenTheContainerWithoutDerivingOnTheOpeningThread) {
  const QByteArray sealed = EC::encrypt("data", QStringLiteral("pw"));
  EC::clearKeyCache();
  const QByteArray header = sealed.left(EC::kKeyHeaderSize);
  EXPECT_FALSE(EC::hasCachedKeys(header, QStringLiteral("pw")));
  const quint64 here = EC::derivationsOnThisThread();

  bool prepared = false;
  quint64 onWorker = 0;
  std::thread worker([&] {
    const quint64 before = EC::derivationsOnThisThread();
    prepared = EC::prepareKeys(header, QStringLiteral("pw"));
    onWorker = EC::derivationsOnThisThread() - before;
  });
  worker.join();
  EXPECT_TRUE(prepared);
  EXPECT_GE(onWorker, 1u);  // the second key may come from the helper thread
  EXPECT_TRUE(EC::hasCachedKeys(header, QStringLiteral("pw")));
  EXPECT_TRUE(EC::hasCachedKeys(sealed, QStringLiteral("pw")));  // a whole container's start
  EXPECT_FALSE(EC::hasCachedKeys(header, QStringLiteral("pW")));
  ASSERT_TRUE(EC::decrypt(sealed, QStringLiteral("pw")).has_value());
  EXPECT_EQ(EC::derivationsOnThisThread(), here);
  EXPECT_EQ(derivations(), 2u);

  // Nothing else is a header to prepare: nothing is derived for it.
  QByteArray otherVersion = header;
  otherVersion[0] = 2;
  QByteArray notPasswordBased = header;
  notPasswordBased[1] = 0;
  const struct {
    const char* what;
    QByteArray header;
    QString password;
  } refused[] = {{"empty", QByteArray(), QStringLiteral("pw")},
                 {"short", header.left(EC::kKeyHeaderSize - 1), QStringLiteral("pw")},
                 {"another version", otherVersion, QStringLiteral("pw")},
                 {"not password-based", notPasswordBased, QStringLiteral("pw")},
                 {"empty password", header, QString()}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(EC::prepareKeys(c.header, c.password));
    EXPECT_FALSE(EC::hasCachedKeys(c.header, c.password));
  }
  EXPECT_EQ(derivations(), 2u);
}

TEST_F(KeyCacheTest, ConcurrentOpensShareOneDerivationPerKey) {
  std::vector<QByteArray> sealed;
  for (int i = 0; i < 3; ++i) sealed.push_back(EC::encrypt(QByteArray(100 + i, char('a' + i)), "shared"));
  EC::clearKeyCache();

  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        const int i = (t + round) % 3;
        const auto plain = EC::decrypt(sealed[i], QStringLiteral("shared"));
        if (plain && *plain == QByteArray(100 + i, char('a' + i))) ++opened;
        // Sealing at the same time adds new entries and exercises eviction.
        if (round % 5 == 0) EC::encrypt("noise", QStringLiteral("other"));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(opened.load(), 8 * 20);
  // Six keys for the three containers, two more for every sealing.
  EXPECT_EQ(derivations(), 6u + 8 * 4 * 2);
}

// A lone seal hands its second key to a helper thread, which a forked child does not have:
// the child must still seal and open, deriving what the missing helper never takes.
using EncryptedContainerForkDeathTest = KeyCacheTest;

TEST_F(EncryptedContainerForkDeathTest, AForkedChildSealsAndOpensWithoutTheHelperThread) {
  ASSERT_TRUE(EC::decrypt(EC::encrypt("parent", QStringLiteral("pw")), QStringLiteral("pw")).has_value());
  GTEST_FLAG_SET(death_test_style, "fast");  // fork only: the child runs with the parent's state
  EXPECT_EXIT(
      {
        bool ok = true;
        for (int i = 0; i < 3; ++i) {
          EC::clearKeyCache();
          const QByteArray data = QByteArray::number(i).repeated(40);
          ok = ok && EC::decrypt(EC::encrypt(data, QStringLiteral("pw")), QStringLiteral("pw")) == data;
        }
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brimwald
