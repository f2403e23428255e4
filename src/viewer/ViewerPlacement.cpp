/*
 * Computes the frame of each new viewer window from the screen's available area and the shared
 * cascade state, which placeViewerWindow advances on every call.
 */
#include "viewer/ViewerPlacement.h"

#include "kit/WindowHelpers.h"

#include <algorithm>
#include <cmath>

namespace brimwald {

ViewerPlacementState& ViewerPlacementState::shared() {
  static ViewerPlacementState state;
  return state;
}

QSize viewerWindowSize(const QRect& availableGeometry) {
  const QSizeF size = defaultViewerWindowSize(QSizeF(availableGeometry.size()));
  return QSize(static_cast<int>(std::lround(size.width())), static_cast<int>(std::lround(size.height())));
}

CascadeResult cascadeTopLeft(const QRect& frame, const QPoint& point, const QRect& availableGeometry) {
  QRect moved = frame;
  // QRect::right() is left + width - 1, hence the + 1. On an area from x = 0, 1920 wide, a 1440
  // wide frame goes no further than x = 480.
  if (!point.isNull()) {
    // Keep the window on the area; a window larger than the area keeps its top-left corner on it.
    const int x = std::max(availableGeometry.left(),
                           std::min(point.x(), availableGeometry.right() + 1 - frame.width()));
    const int y = std::max(availableGeometry.top(),
                           std::min(point.y(), availableGeometry.bottom() + 1 - frame.height()));
    moved.moveTopLeft(QPoint(x, y));
  }
  // The offset is added to the clamped corner, so a window held at x = 480 asks for 502 and the
  // next of that size lands at 480 again.
  return {moved, moved.topLeft() + QPoint(kViewerCascadeOffset, kViewerCascadeOffset)};
}

QRect placeViewerWindow(ViewerPlacementState& state, const QRect& currentFrame, const QRect& availableGeometry) {
  const QSize size = viewerWindowSize(availableGeometry);
  QRect frame;
  if (state.isFirstViewerWindow) {
    // With the cascade point still (0, 0) this frame stays put, and the next point becomes (22,
    // top + 22).
    frame = QRect(QPoint(0, availableGeometry.top()), size);
  } else {
    frame = QRect(currentFrame.topLeft(), size);
  }
  const CascadeResult result = cascadeTopLeft(frame, state.viewerCascadePoint, availableGeometry);
  state.viewerCascadePoint = result.nextPoint;
  state.isFirstViewerWindow = false;
  return result.frame;
}

}  // namespace brimwald
