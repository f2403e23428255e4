/*
 * Converts between QDateTime and seconds from the reference date, by way of whole milliseconds
 * since the Unix epoch.
 */
#include "foundation/ReferenceDate.h"

#include <QTimeZone>
#include <algorithm>
#include <cmath>

namespace brimwald {

double secondsSinceReferenceDate(const QDateTime& date) {
  if (!date.isValid()) {
    return 0.0;
  }
  // Subtracting whole milliseconds first keeps this exact: 978307201500 leaves 1500, which becomes
  // 1.5.
  return static_cast<double>(date.toMSecsSinceEpoch() - kReferenceDateUnixMs) / 1000.0;
}

QDateTime dateFromSecondsSinceReferenceDate(double seconds) {
  // Tested before the clamp, which would let a NaN through to llround.
  if (!std::isfinite(seconds)) {
    return referenceDate();
  }
  // Far beyond any real date; keeps the millisecond arithmetic from overflowing.
  constexpr double kLimit = 1e12;
  seconds = std::clamp(seconds, -kLimit, kLimit);
  const auto ms = static_cast<qint64>(std::llround(seconds * 1000.0));
  return QDateTime::fromMSecsSinceEpoch(kReferenceDateUnixMs + ms, QTimeZone::utc());
}

QDateTime referenceDate() { return QDateTime::fromMSecsSinceEpoch(kReferenceDateUnixMs, QTimeZone::utc()); }

}  // namespace brimwald
