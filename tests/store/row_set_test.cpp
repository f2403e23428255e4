#include "store/RowSet.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <set>

namespace brimwald {
namespace {

// The set against std::set over a long run of inserts and erases, with handles of every kind
// it meets: dense ones from 1 (most), ones far beyond them (a store whose newest rows took
// large handles; held beside the table, until the table has grown past some of them), the
// largest a handle can be, and negative ones. Each answer of insert and erase, every lookup
// and the ascending list must agree with the reference's.
TEST(RowSet, AgreesWithAnOrderedSetWhateverTheHandles) {
  std::mt19937_64 random(7);
  const auto draw = [&]() -> qint64 {
    switch (random() % 20) {
      case 0: return qint64(random() % 1'000'000);  // beyond the table at first, inside it later
      case 1: return qint64(1) << 40;
      case 2: return std::numeric_limits<qint64>::max();
      case 3: return -qint64(random() % 3) - 1;
      default: return qint64(random() % 20'000);
    }
  };
  RowSet set;
  std::set<qint64> reference;
  for (int step = 0; step < 60'000; ++step) {
    const qint64 row = draw();
    // Inserts outnumber erases, so that the set grows and its table with it.
    if (random() % 3 != 0) {
      ASSERT_EQ(set.insert(row), reference.insert(row).second) << "insert " << row << " at step " << step;
    } else {
      ASSERT_EQ(set.erase(row), reference.erase(row) == 1) << "erase " << row << " at step " << step;
    }
    ASSERT_EQ(set.size(), reference.size());
    if (step % 5000 == 0 || step == 59'999) {
      ASSERT_EQ(set.sorted(), std::vector<qint64>(reference.begin(), reference.end())) << "at step " << step;
      std::multiset<qint64> visited;
      set.forEach([&](qint64 r) { visited.insert(r); });
      EXPECT_EQ(visited, std::multiset<qint64>(reference.begin(), reference.end()));
      for (int probe = 0; probe < 2000; ++probe) {
        const qint64 r = draw();
        ASSERT_EQ(set.contains(r), reference.count(r) == 1) << r;
      }
    }
  }
  EXPECT_GT(reference.size(), 10'000u);
  EXPECT_TRUE(set.contains(std::numeric_limits<qint64>::max()));

  // Made room for (a search's candidates, their largest known), then filled in order.
  RowSet reserved;
  reserved.reserve(100'000, 100'000);
  for (qint64 row = 1; row <= 100'000; row += 3) ASSERT_TRUE(reserved.insert(row));
  EXPECT_EQ(reserved.size(), 33'334u);
  EXPECT_TRUE(reserved.contains(99'997));
  EXPECT_FALSE(reserved.contains(99'998));
  reserved.clear();
  EXPECT_TRUE(reserved.empty());
  EXPECT_FALSE(reserved.contains(1));
  EXPECT_TRUE(reserved.sorted().empty());
}

}  // namespace
}  // namespace brimwald
