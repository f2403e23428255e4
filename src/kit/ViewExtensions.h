#pragma once
// Small window and layout helpers: animated showing and hiding of a stack of views, and the
// height of a window's title bar. Main thread only.

#include <QList>
#include <QWidget>

namespace brimwald {

// Hides the views at once; when animated the window lays itself out again and 0.3 (the
// animation's seconds) is returned, else 0.
double hideViews(const QList<QWidget*>& views, bool animated);
// Shows the views; when animated each fades in from transparent over 0.3 seconds while the
// window lays itself out, and 0.3 is returned; else 0 and the views are left as they are.
double showViews(const QList<QWidget*>& views, bool animated);

// The window frame's height minus its content's height (0 for a window without decorations
// or not shown yet).
int titlebarHeight(const QWidget& window);

}  // namespace brimwald
