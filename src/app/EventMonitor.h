#pragma once
// Watches for the user turning away from the tray's note browser, so that its popover can
// close: a mouse button pressed in one of the application's windows other than a popup, and
// the application losing activation (which is what a click in another application does to
// us; the desktop offers no way to see other applications' clicks themselves).
//
// The mask names the buttons whose presses count (left and right by default, as the browser
// uses it); losing activation always counts while any button is watched. The handler gets
// each event; a lost activation comes as an event of its own type.
//
// start() installs the watch, first removing one that is still installed, so that no more
// than one ever runs (two would call the handler twice for one click). stop() removes it;
// repeating either is harmless. The destructor stops.
//
//   monitor_ = std::make_unique<EventMonitor>(EventTypeMask::leftMouseDown | EventTypeMask::rightMouseDown,
//                                             [this](const MonitoredEvent&) { closeIfShown(); });
//   monitor_->start();
//
// Main thread only: the handler runs on it, inside the delivery of the event.

#include <QPoint>

#include <functional>
#include <memory>

namespace brimwald {

// The event kinds a monitor can watch (bits of an unsigned mask).
namespace EventTypeMask {
inline constexpr unsigned leftMouseDown = 1u << 1;
inline constexpr unsigned rightMouseDown = 1u << 3;
}  // namespace EventTypeMask

enum class MonitoredEventType { leftMouseDown, rightMouseDown, applicationDeactivated };

struct MonitoredEvent {
  MonitoredEventType type = MonitoredEventType::applicationDeactivated;
  QPoint globalPosition;  // where the button went down (none for a lost activation)
};

class EventMonitor {
 public:
  using Handler = std::function<void(const MonitoredEvent& event)>;

  // Keeps the mask and the handler; nothing is watched yet.
  EventMonitor(unsigned mask, Handler handler);
  virtual ~EventMonitor();
  EventMonitor(const EventMonitor&) = delete;
  EventMonitor& operator=(const EventMonitor&) = delete;

  virtual void start();
  virtual void stop();

  bool isRunning() const { return monitor_ != nullptr; }
  unsigned mask() const { return mask_; }

 private:
  class Watch;

  std::unique_ptr<Watch> monitor_;
  unsigned mask_;
  Handler handler_;
};

}  // namespace brimwald
