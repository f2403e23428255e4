/*
 * Turns the size constant into a scale row and that row into the body's margins, without keeping
 * any state.
 */
#include "editor/EntryTextMetrics.h"

namespace brimwald {

EntryTextScale entryTextScale(qint64 constant) {
  static constexpr EntryTextScale table[] = {
      {10, 0.6732, 1.193}, {11, 0.75, 1.085}, {12, 0.831, 1.0}, {13, 0.9, 0.92},  {14, 1.0, 0.855},
      {16, 1.15, 0.75},    {18, 1.3, 0.66},   {20, 1.521, 0.6}, {22, 1.7, 0.547},
  };
  if (constant < 1 || constant > 9) return {14, 1.0, 1.0};
  return table[constant - 1];
}

EntryTextInsets entryTextInsets(qint64 constant, bool forPreferences, double stripOffset) {
  const EntryTextScale row = entryTextScale(constant);
  const double f = row.insetFactor;
  // Half the strip goes into vertical and half into originShift, so top() gains all of it and
  // bottom() nothing: constant 5 with offset 200 gives 85.5, top 128.5 + 70.5 = 199 and bottom
  // 128.5 - 70.5 = 58.
  const double strip = row.stripFactor * stripOffset * 0.5;
  EntryTextInsets out;
  out.horizontal = forPreferences ? 0 : 35 / f;
  out.vertical = (forPreferences ? 0 : 28 / f + 15 / f) + strip;
  out.originShift = -(forPreferences ? 0 : 15 / f) + strip;
  out.placeholder = QPointF(5 + (forPreferences ? 0 : 35 / f), -3 + (forPreferences ? 0 : 28 / f));
  return out;
}

}  // namespace brimwald
