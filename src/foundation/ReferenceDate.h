#pragma once
// Stored dates are seconds (with fractions) since 2001-01-01 00:00:00 UTC.

#include <QDateTime>

namespace brimwald {

// 2001-01-01 00:00:00 UTC in milliseconds since the Unix epoch.
inline constexpr qint64 kReferenceDateUnixMs = 978307200000LL;

// Seconds since the reference date; an invalid date gives 0 (the reference date itself).
double secondsSinceReferenceDate(const QDateTime& date);
// The UTC moment `seconds` after the reference date, to the nearest millisecond.
// A non-finite value gives the reference date; values beyond +-1e12 s are clamped.
QDateTime dateFromSecondsSinceReferenceDate(double seconds);
// The reference date (2001-01-01 00:00:00 UTC).
QDateTime referenceDate();

}  // namespace brimwald
