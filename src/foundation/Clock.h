#pragma once
// The source of "now" for code that must be testable across time (day changes,
// delays). Production code uses SystemClock; tests drive a ManualClock.

#include <QDateTime>
#include <QtGlobal>
#include <atomic>
#include <memory>

namespace brimwald {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current moment in local time.
  virtual QDateTime now() const = 0;
  // The current moment in milliseconds since the Unix epoch.
  virtual qint64 nowMs() const = 0;
};

class SystemClock final : public Clock {
 public:
  QDateTime now() const override;
  qint64 nowMs() const override;
  // One shared instance for the whole process.
  static std::shared_ptr<SystemClock> shared();
};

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
