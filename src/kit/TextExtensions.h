#pragma once
// Text measures and formats the windows share: the width a rich text needs on one line, and a
// location's coordinates in degrees, minutes and seconds. Main thread for the width (text
// layout); the coordinate format anywhere.

#include "richtext/AttributedString.h"

#include <QString>

namespace brimwald {

// The width the text needs when laid out on lines as long as it wants (no wrapping, no
// padding), at the given height; 0 for an empty text.
double widthForStringDrawing(const AttributedString& text, double height);

// "0°30'0\"S 0°15'0\"W": latitude then longitude, each cut to whole seconds, with the
// hemisphere letters N/S and E/W. "" when a coordinate is not a finite number or lies beyond
// any place on Earth's grid (more than 360 degrees).
QString coordinateString(double latitude, double longitude);

}  // namespace brimwald
