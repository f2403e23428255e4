// Replays a fixed, deterministically generated corpus through decrypt: nothing may crash
// and nothing may open. The libFuzzer target in fuzz/ explores further; this keeps the
// same guarantee in every normal test run.
#include "crypto/EncryptedContainer.h"

#include <gtest/gtest.h>

#include <QString>
#include <random>
#include <vector>

namespace brimwald {
namespace {

namespace EC = EncryptedContainer;

const QString kPassword = QStringLiteral("replay");

class Corpus {
 public:
  explicit Corpus(std::uint32_t seed) : _random(seed) {}

  std::vector<QByteArray> build() {
    const QByteArray small = EC::encrypt(QByteArray(), kPassword);                 // 82 bytes
    const QByteArray medium = EC::encrypt(QByteArray(100, 'm'), kPassword);        // 178 bytes
    const QByteArray large = EC::encrypt(randomBytes(5000), kPassword);            // 5074 bytes
    for (const QByteArray* valid : {&small, &medium}) {
      for (int length = 0; length < valid->size(); ++length) add(valid->left(length));
      for (int length = 1; length < valid->size(); ++length) add(valid->mid(length));
    }
    // Every single-bit flip of the smallest container.
    for (int bit = 0; bit < small.size() * 8; ++bit) {
      QByteArray c = small;
      c[bit / 8] = char(c[bit / 8] ^ (1 << (bit % 8)));
      add(c);
    }
    // Random bytes of many lengths, with and without a plausible header.
    for (int length : {0, 1, 2, 33, 34, 65, 66, 81, 82, 83, 97, 98, 130, 146, 1000, 4096}) {
      add(randomBytes(length));
      QByteArray plausible = randomBytes(std::max(length, 2));
      plausible[0] = 3;
      plausible[1] = 1;
      add(plausible);
    }
    // Valid containers with random mutations; salts are mostly left alone so that the
    // cached keys keep the run fast while the ciphertext and HMAC paths get exercised.
    for (const QByteArray* valid : {&small, &medium, &large}) {
      for (int i = 0; i < 150; ++i) {
        QByteArray mutated = mutate(*valid);
        if (mutated != *valid) add(std::move(mutated));  // a mutation may happen to undo itself
      }
    }
    return std::move(_inputs);
  }

 private:
  void add(QByteArray input) { _inputs.push_back(std::move(input)); }

  int below(int bound) { return int(_random() % std::uint32_t(bound)); }

  QByteArray randomBytes(int length) {
    QByteArray out(length, Qt::Uninitialized);
    for (char& c : out) c = char(_random());
    return out;
  }

  // A random index in [from, c.size()), or -1 when the range is empty.
  int indexFrom(const QByteArray& c, int from) {
    return c.size() > from ? from + below(int(c.size()) - from) : -1;
  }

  QByteArray mutate(QByteArray c) {
    const int changes = 1 + below(4);
    for (int i = 0; i < changes; ++i) {
      const int size = int(c.size());
      int at = -1;
      switch (below(7)) {
        case 0:  // a body byte
          if ((at = indexFrom(c, 34)) >= 0) c[at] = char(_random());
          break;
        case 1:  // a bit of the HMAC
          if ((at = indexFrom(c, std::max(0, size - 32))) >= 0) c[at] = char(c[at] ^ (1 << below(8)));
          break;
        case 2:
          c.insert(size > 0 ? below(size) : 0, char(_random()));
          break;
        case 3:
          if (size > 0) c.remove(below(size), 1 + below(20));
          break;
        case 4:
          c.append(randomBytes(1 + below(40)));
          break;
        case 5:
          if (size > 0) c.chop(1 + below(std::min(40, size)));
          break;
        case 6:  // an IV byte
          if (size >= 34) c[18 + below(16)] = char(_random());
          break;
      }
    }
    return c;
  }

  std::mt19937 _random;
  std::vector<QByteArray> _inputs;
};

TEST(EncryptedContainerFuzzReplay, NothingCrashesAndNothingOpens) {
  const std::vector<QByteArray> corpus = Corpus(20260514).build();
  ASSERT_GT(corpus.size(), 1500u);
  int opened = 0;
  for (const QByteArray& input : corpus) {
    if (EC::decrypt(input, kPassword).has_value()) ++opened;
  }
  EXPECT_EQ(opened, 0);
}

}  // namespace
}  // namespace brimwald
