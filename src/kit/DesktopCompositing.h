#pragma once
// Whether the desktop blends translucent windows with what lies below them.
//
// Without a compositing manager an X11 window's transparent pixels show black, so windows with
// a shape of their own (the popovers' rounded frames) carry a mask of that shape instead. On
// X11 the answer is whether the compositing-manager selection ("_NET_WM_CM_S<n>") of a screen
// has an owner, asked each time (a compositor may start or stop while the application runs).
// Other platforms (Wayland, the offscreen platform of the tests) always composite.
//
// Main thread only.

#include <optional>

namespace brimwald {

// An answer at the desktop-compositing seam (foundation/Seams.h) replaces the platform's.
bool desktopCompositesWindows();

}  // namespace brimwald
