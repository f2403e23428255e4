#pragma once
// Paths the windows draw with. Coordinates grow downwards, as everywhere in Qt.

#include <QPainterPath>
#include <QRectF>

namespace brimwald {

// A closed rectangle whose two top corners (the smaller y) are rounded with the radius.
QPainterPath bezierPathWithTopRoundedRect(const QRectF& rect, double cornerRadius);

// The path closed once: its last subpath gets a closing line unless it already ends closed.
// An empty path stays empty.
QPainterPath closedPath(const QPainterPath& path);

}  // namespace brimwald
