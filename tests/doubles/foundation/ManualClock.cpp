/*
 * Keeps the time as a single atomic count of milliseconds since the Unix epoch, converting
 * QDateTime values on the way in and out; concurrent calls to advance() all add up.
 */
#include "foundation/ManualClock.h"

namespace brimwald {

ManualClock::ManualClock(qint64 startMs) : ms_(startMs) {}

ManualClock::ManualClock(const QDateTime& start) : ms_(start.toMSecsSinceEpoch()) {}

QDateTime ManualClock::now() const { return QDateTime::fromMSecsSinceEpoch(ms_.load()); }

qint64 ManualClock::nowMs() const { return ms_.load(); }

void ManualClock::setNow(const QDateTime& moment) { ms_.store(moment.toMSecsSinceEpoch()); }

void ManualClock::setNowMs(qint64 ms) { ms_.store(ms); }

void ManualClock::advance(qint64 ms) { ms_.fetch_add(ms); }

}  // namespace brimwald
