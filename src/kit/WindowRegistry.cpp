/*
 * Keeps registered windows in one front-to-back vector and updates it from the events those
 * windows receive. add() installs the registry as an event filter; from then on Show and
 * WindowActivate rotate an entry to the front, while a Close followed by a Hide announces the
 * window and drops it. Entries hold QPointers, so a destroyed window turns null instead of
 * dangling, and the listing methods skip such entries. Vector order is the sole record of which
 * window is in front.
 */
#include "kit/WindowRegistry.h"

#include <QEvent>

#include <algorithm>

namespace brimwald {

WindowRegistry::WindowRegistry(QObject* parent) : QObject(parent) {}

WindowRegistry::~WindowRegistry() {
  for (const Entry& e : entries_) {
    if (e.window) e.window->removeEventFilter(this);
  }
}

WindowRegistry& WindowRegistry::shared() {
  static auto* registry = new WindowRegistry();  // lives as long as the process
  return *registry;
}

// Erasing shifts the entries that follow, so a pointer obtained from find() must not be used after
// this runs.
void WindowRegistry::prune() const {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.window.isNull(); }),
                 entries_.end());
}

WindowRegistry::Entry* WindowRegistry::find(const QWidget* window) {
  for (Entry& e : entries_) {
    if (e.window == window) return &e;
  }
  return nullptr;
}

const WindowRegistry::Entry* WindowRegistry::find(const QWidget* window) const {
  for (const Entry& e : entries_) {
    if (e.window == window) return &e;
  }
  return nullptr;
}

void WindowRegistry::add(QWidget* window, const QString& identifier) {
  if (!window) return;
  prune();
  if (Entry* e = find(window)) {
    // Adding a window again without an identifier keeps the one it has; its place in the order
    // stays too, and no second filter or connection is made.
    if (!identifier.isEmpty()) e->identifier = identifier;
    return;
  }
  // A new window goes behind the others until it is shown or activated; one already on screen
  // is the newest, in front.
  if (window->isVisible()) {
    entries_.insert(entries_.begin(), Entry{window, identifier, false});
  } else {
    entries_.push_back(Entry{window, identifier, false});
  }
  window->installEventFilter(this);
  // QPointers to a widget are already null when destroyed is emitted, so prune() finds the entry
  // without needing the window.
  connect(window, &QObject::destroyed, this, [this] { prune(); });
}

void WindowRegistry::remove(QWidget* window) {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.window == window; });
  if (it == entries_.end()) return;
  if (window) window->removeEventFilter(this);
  entries_.erase(it);
}

bool WindowRegistry::contains(const QWidget* window) const {
  return window && find(window) != nullptr;
}

QString WindowRegistry::identifier(const QWidget* window) const {
  const Entry* e = find(window);
  return e ? e->identifier : QString();
}

void WindowRegistry::setIdentifier(QWidget* window, const QString& identifier) {
  if (Entry* e = find(window)) e->identifier = identifier;
}

QWidget* WindowRegistry::windowWithIdentifier(const QString& identifier) const {
  if (identifier.isEmpty()) return nullptr;
  for (const Entry& e : entries_) {
    if (e.window && e.identifier == identifier) return e.window;
  }
  return nullptr;
}

std::vector<QWidget*> WindowRegistry::orderedWindows() const {
  std::vector<QWidget*> out;
  for (const Entry& e : entries_) {
    if (e.window && e.window->isVisible()) out.push_back(e.window);
  }
  return out;
}

std::vector<QWidget*> WindowRegistry::allWindows() const {
  std::vector<QWidget*> out;
  for (const Entry& e : entries_) {
    if (e.window) out.push_back(e.window);
  }
  return out;
}

QWidget* WindowRegistry::frontWindow() const {
  const auto windows = orderedWindows();
  return windows.empty() ? nullptr : windows.front();
}

void WindowRegistry::moveToFront(QWidget* window) {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.window == window; });
  if (it == entries_.end()) return;
  // Rotating [A, B, C] for C gives [C, A, B]: the others keep their relative order. The signal
  // below is emitted even when the window was already in front.
  if (it != entries_.begin()) std::rotate(entries_.begin(), it, it + 1);
  emit windowActivated(window);
}

void WindowRegistry::markFront(QWidget* window) {
  moveToFront(window);
}

void WindowRegistry::bringToFront(QWidget* window) {
  if (!window) return;
  if (window->isMinimized()) window->showNormal();
  window->show();
  window->raise();
  window->activateWindow();
  // Activation may arrive later or not at all, depending on the platform, so the order is updated
  // here directly. Showing a hidden registered window has then already emitted windowActivated
  // once through the filter.
  moveToFront(window);
}

// Observes without consuming: each path ends in the base class, which returns false, so the window
// still handles the event itself. The filter therefore sees a Close before the window has accepted
// or ignored it.
bool WindowRegistry::eventFilter(QObject* watched, QEvent* event) {
  auto* window = qobject_cast<QWidget*>(watched);
  if (!window || !window->isWindow()) return QObject::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::Show:
      // The flag is cleared before moveToFront(), because the rotation can put another entry where
      // this pointer points.
      if (Entry* e = find(window)) e->closing = false;
      moveToFront(window);
      break;
    case QEvent::WindowActivate:
      moveToFront(window);
      break;
    case QEvent::Close:
      // Whether the window accepts the close is known only once it hides (at once, inside
      // close()): remember the close, and forget it later when no hide followed.
      if (Entry* e = find(window)) {
        e->closing = true;
        // The queued call runs after control returns to the event loop, by which time a hide
        // inside close() has been handled. If the window refused the close, this keeps a later
        // plain hide() from counting as one.
        QMetaObject::invokeMethod(
            this,
            [this, guard = QPointer<QWidget>(window)] {
              if (Entry* later = find(guard)) later->closing = false;
            },
            Qt::QueuedConnection);
      }
      break;
    case QEvent::Hide:
      // A hide without a pending close leaves the window registered, merely absent from
      // orderedWindows().
      if (Entry* e = find(window); e && e->closing) {
        QPointer<QWidget> guard(window);
        emit willClose(window);
        // A willClose handler may delete the window, so the guard is tested before the pointer is
        // used again. Removal comes after the signal so that handlers can still look up the
        // identifier.
        if (guard) remove(window);
      }
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace brimwald
