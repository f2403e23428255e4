#pragma once
// The margins and scale of a note body, from the user default "EntryFontSizeConstant".
//
// The body is drawn at a text scale s = entry point size / 12. Qt's text edit has no view
// scale, so the display is the text laid out with every length multiplied by s; the values
// here are in view units (before s) and the text view multiplies them.
//
//   constant        1      2     3      4     5      6     7     8      9    other
//   point size      10     11    12     13    14     16    18    20     22   14
//   inset f         0.6732 0.75  0.831  0.9   1.0    1.15  1.3   1.521  1.7  1.0
//   strip g         1.193  1.085 1.0    0.92  0.855  0.75  0.66  0.6    0.547 1.0

#include <QPointF>
#include <QtGlobal>

namespace brimwald {

inline constexpr const char* kEntryFontSizeConstantKey = "EntryFontSizeConstant";
inline constexpr qint64 kDefaultEntryFontSizeConstant = 5;

struct EntryTextScale {
  double pointSize = 14;
  double insetFactor = 1.0;
  double stripFactor = 1.0;
  // The text scale s.
  double scale() const { return pointSize / 12.0; }
};

// The row of the table for a constant; any value outside 1...9 gives the last column.
EntryTextScale entryTextScale(qint64 constant);

// The margins of the body in view units.
struct EntryTextInsets {
  double horizontal = 0;   // left and right
  double vertical = 0;     // the text container inset's height
  double originShift = 0;  // how far the text moves down from the inset (may be negative)
  QPointF placeholder;     // where the placeholder is drawn

  // The frame of the text: left and right horizontal, top vertical + shift, bottom vertical -
  // shift (the shift moves the text, not the frame).
  double top() const { return vertical + originShift; }
  double bottom() const { return vertical - originShift; }
};

// forPreferences: the preferences' font sample, which has no margins of its own.
// stripOffset: the height kept free above the text for the attachment strip (0 or 200).
EntryTextInsets entryTextInsets(qint64 constant, bool forPreferences, double stripOffset);

}  // namespace brimwald
