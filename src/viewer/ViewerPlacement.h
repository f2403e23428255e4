#pragma once
// Where a new viewer window opens. Pure functions over rectangles, so that tests can place
// windows on any screen; the window controller applies the result.
//
// The first viewer window of the process opens at the screen's x = 0 (not the left edge of the
// available area), its top at the top of the available area, sized 75 % of that area (at least
// 800 x 500). Every later one keeps its position, takes the same size, and cascades: its
// top-left moves to the point the previous placement returned, and the next point lies a fixed
// offset further down and right.
//
// Main thread (the state is shared by every viewer window of the process).

#include <QPoint>
#include <QRect>
#include <QSize>

namespace brimwald {

// The process-wide placement state.
struct ViewerPlacementState {
  bool isFirstViewerWindow = true;
  QPoint viewerCascadePoint{0, 0};

  // The state of the process.
  static ViewerPlacementState& shared();
};

// How far each cascaded window moves down and to the right.
inline constexpr int kViewerCascadeOffset = 22;

struct CascadeResult {
  QRect frame;      // the window's frame after the move
  QPoint nextPoint;  // where the next window's top-left goes
};

// (0, 0) leaves the frame in place; any other point moves the frame's top-left there, kept on
// the available area as far as the window's size allows. Returns the frame and its top-left
// plus the cascade offset.
CascadeResult cascadeTopLeft(const QRect& frame, const QPoint& point, const QRect& availableGeometry);

// Places a new viewer window whose frame is currentFrame on a screen with this available area
// and updates state. defaultSize: 75 % of the area, at least 800 x 500.
QRect placeViewerWindow(ViewerPlacementState& state, const QRect& currentFrame, const QRect& availableGeometry);

// 75 % of the area in each dimension, at least 800 x 500.
QSize viewerWindowSize(const QRect& availableGeometry);

}  // namespace brimwald
