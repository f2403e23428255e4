/*
 * Builds and closes painter paths with QPainterPath elements, returning new paths and leaving the
 * arguments unchanged.
 */
#include "kit/PathExtensions.h"

namespace brimwald {

QPainterPath bezierPathWithTopRoundedRect(const QRectF& rect, double r) {
  const double x = rect.x();
  const double y = rect.y();
  const double w = rect.width();
  const double h = rect.height();
  QPainterPath path;
  path.moveTo(x, y + h);
  path.lineTo(x, y + r);
  // Angles start at three o'clock and a negative sweep runs clockwise: from the left edge (180) to
  // the top (90).
  path.arcTo(QRectF(x, y, 2 * r, 2 * r), 180, -90);
  path.lineTo(x + w - r, y);
  path.arcTo(QRectF(x + w - 2 * r, y, 2 * r, 2 * r), 90, -90);
  path.lineTo(x + w, y + h);
  path.closeSubpath();
  return path;
}

QPainterPath closedPath(const QPainterPath& path) {
  if (path.isEmpty()) return path;
  QPainterPath closed = path;
  int start = 0;
  for (int i = 0; i < closed.elementCount(); ++i) {
    // Ends at the last subpath's first element; earlier subpaths stay as they are.
    if (closed.elementAt(i).isMoveTo()) start = i;
  }
  const QPointF first = closed.elementAt(start);
  const QPointF last = closed.currentPosition();
  if (closed.elementCount() - start > 1 && first != last) closed.closeSubpath();
  return closed;
}

}  // namespace brimwald
