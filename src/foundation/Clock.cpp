/*
 * Reads the system time through Qt; the shared instance is created on first use, which C++ makes
 * thread-safe.
 */
#include "foundation/Clock.h"

namespace brimwald {

QDateTime SystemClock::now() const { return QDateTime::currentDateTime(); }

qint64 SystemClock::nowMs() const { return QDateTime::currentMSecsSinceEpoch(); }

std::shared_ptr<SystemClock> SystemClock::shared() {
  static const std::shared_ptr<SystemClock> instance = std::make_shared<SystemClock>();
  return instance;
}

}  // namespace brimwald
