#pragma once
// The source of "now" for code that must be testable across time (day changes,
// delays). Production code uses SystemClock; tests drive a ManualClock (tests/doubles).

#include <QDateTime>
#include <QtGlobal>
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

}  // namespace brimwald
