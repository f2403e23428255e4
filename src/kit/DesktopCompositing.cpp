/*
 * Answers from the seam when it has an answer, otherwise asks the X server whether any screen has
 * a compositing manager. Each call makes fresh round trips to the server and keeps nothing between
 * calls.
 */
#include "kit/DesktopCompositing.h"

#include "foundation/Seams.h"

#include <QByteArray>
#include <QGuiApplication>

#include <cstdlib>
#include <memory>
#include <xcb/xcb.h>

namespace brimwald {

namespace {

bool selectionHasOwner(xcb_connection_t* connection, const QByteArray& name) {
  const xcb_intern_atom_cookie_t atomCookie =
      xcb_intern_atom(connection, 1, static_cast<uint16_t>(name.size()), name.constData());
  const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
      xcb_intern_atom_reply(connection, atomCookie, nullptr), &std::free);
  if (!atom || atom->atom == XCB_ATOM_NONE) return false;  // nobody ever made the name
  const std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr), &std::free);
  return owner && owner->owner != XCB_WINDOW_NONE;
}

}  // namespace

bool desktopCompositesWindows() {
  if (const auto answer = seams::ask(seams::Point::desktopComposites)) return *answer;
  auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  auto* x11 = application ? application->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  // Without an X11 connection there is no selection to ask about, and compositing is assumed.
  if (!connection) return true;
  const int screens = xcb_setup_roots_length(xcb_get_setup(connection));
  for (int screen = 0; screen < screens; ++screen) {
    // One composited screen is enough: with two screens, S0 and then S1 are tried.
    if (selectionHasOwner(connection, QByteArrayLiteral("_NET_WM_CM_S") + QByteArray::number(screen))) return true;
  }
  return false;
}

}  // namespace brimwald
