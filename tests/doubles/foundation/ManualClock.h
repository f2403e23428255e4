#pragma once
// A clock for tests and benchmarks: time moves only when the test says so.

#include "foundation/Clock.h"

#include <QDateTime>
#include <atomic>

namespace brimwald {

// A clock that moves only when told to. Thread safe.
class ManualClock final : public Clock {
 public:
  // Starts at the given moment (the Unix epoch when none is given).
  explicit ManualClock(qint64 startMs = 0);
  explicit ManualClock(const QDateTime& start);

  QDateTime now() const override;
  qint64 nowMs() const override;

  void setNow(const QDateTime& moment);
  void setNowMs(qint64 ms);
  void advance(qint64 ms);

 private:
  std::atomic<qint64> ms_;
};

}  // namespace brimwald
