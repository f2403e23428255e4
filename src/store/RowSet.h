#pragma once
// A set of Note row handles, as a search's hits are kept by the live note query (on the
// worker that finds them, then on the main thread that keeps them up to date).
//
// A store hands out row handles from 1 upwards, about one per note it ever held: the handles
// are held as bits of a table indexed by handle, a bit per handle up to the largest (12.5 KB
// at 100,000 notes). Filling it and asking it cost a few instructions a row, where a hash set
// of a hundred thousand rows took some 15 ms to fill. A handle far beyond the others (a table
// of bits that would hold mostly nothing for it) goes to a hash set beside the table instead.
//
// Not thread-safe; a set is moved between threads whole.
#include <QtGlobal>

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace brimwald {

class RowSet {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  bool contains(qint64 row) const {
    if (row >= 0 && std::size_t(row) / 64 < bits_.size() && ((bits_[std::size_t(row) / 64] >> (row % 64)) & 1)) {
      return true;
    }
    return !others_.empty() && others_.contains(row);
  }

  // Makes room for count more rows, the largest of them `largest` (a caller that knows them).
  void reserve(qint64 largest, std::size_t count) {
    if (largest >= 0 && tableMayHold(largest, count) && std::size_t(largest) / 64 >= bits_.size()) {
      bits_.resize(std::size_t(largest) / 64 + 1, 0);
    }
  }

  // True when the row was not in the set.
  bool insert(qint64 row) {
    if (contains(row)) return false;
    if (row >= 0 && tableMayHold(row, 1)) {
      const std::size_t word = std::size_t(row) / 64;
      if (word >= bits_.size()) bits_.resize(std::max(word + 1, bits_.size() * 2), 0);
      bits_[word] |= std::uint64_t(1) << (row % 64);
    } else {
      others_.insert(row);
    }
    ++size_;
    return true;
  }

  // True when the row was in the set.
  bool erase(qint64 row) {
    if (row >= 0 && std::size_t(row) / 64 < bits_.size()) {
      std::uint64_t& word = bits_[std::size_t(row) / 64];
      const std::uint64_t bit = std::uint64_t(1) << (row % 64);
      if (word & bit) {
        word &= ~bit;
        --size_;
        return true;
      }
    }
    if (others_.erase(row) == 0) return false;
    --size_;
    return true;
  }

  void clear() {
    bits_.clear();
    others_.clear();
    size_ = 0;
  }

  // The rows, ascending.
  std::vector<qint64> sorted() const {
    std::vector<qint64> rows;
    rows.reserve(size_);
    for (std::size_t i = 0; i < bits_.size(); ++i) {
      for (std::uint64_t word = bits_[i]; word; word &= word - 1) rows.push_back(qint64(i * 64) + __builtin_ctzll(word));
    }
    if (!others_.empty()) {
      const auto tableEnd = rows.size();
      rows.insert(rows.end(), others_.begin(), others_.end());
      std::sort(rows.begin() + qsizetype(tableEnd), rows.end());
      std::inplace_merge(rows.begin(), rows.begin() + qsizetype(tableEnd), rows.end());
    }
    return rows;
  }

  // Calls f(row) for every row, in no particular order.
  template <class F>
  void forEach(F&& f) const {
    for (std::size_t i = 0; i < bits_.size(); ++i) {
      for (std::uint64_t word = bits_[i]; word; word &= word - 1) f(qint64(i * 64) + __builtin_ctzll(word));
    }
    for (qint64 row : others_) f(row);
  }

  friend bool operator==(const RowSet& a, const RowSet& b) { return a.size_ == b.size_ && a.sorted() == b.sorted(); }

 private:
  // The table grows to hold a row while it stays within some 128 bits per row held (and
  // within 64 Ki rows whatever it holds).
  bool tableMayHold(qint64 row, std::size_t more) const {
    const std::uint64_t words = std::uint64_t(row) / 64 + 1;
    return words <= std::max<std::uint64_t>(bits_.size(), 1024 + 2 * std::uint64_t(size_ + more));
  }

  std::vector<std::uint64_t> bits_;  // bit r % 64 of word r / 64: row r
  std::unordered_set<qint64> others_;  // rows the table does not reach; never also in the table
  std::size_t size_ = 0;
};

}  // namespace brimwald
