#include "app/EventMonitor.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QObject>
#include <QPointer>
#include <QWidget>

namespace brimwald {

// One installed watch: an application-wide event filter and a connection to the activation
// state. It holds its own copy of the handler, so that a handler that stops or even destroys
// the monitor does not pull the watch from under its own call: a watch removed while it
// delivers goes once the delivery is over.
class EventMonitor::Watch final : public QObject {
 public:
  Watch(unsigned mask, Handler handler) : mask_(mask), handler_(std::move(handler)) {
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) return;
    application->installEventFilter(this);
    if (auto* gui = qobject_cast<QGuiApplication*>(application)) {
      connection_ = QObject::connect(gui, &QGuiApplication::applicationStateChanged, this,
                                     [this](Qt::ApplicationState state) {
                                       // Noted before the delivery: the handler may remove
                                       // the watch, and the watch then goes with it.
                                       const bool deactivated = state != Qt::ApplicationActive && wasActive_;
                                       wasActive_ = state == Qt::ApplicationActive;
                                       if (deactivated) deliver({MonitoredEventType::applicationDeactivated, {}});
                                     });
      wasActive_ = gui->applicationState() == Qt::ApplicationActive;
    }
  }

  // Stops watching; the object goes now, or after the delivery under way.
  void remove() {
    if (QCoreApplication* application = QCoreApplication::instance()) application->removeEventFilter(this);
    QObject::disconnect(connection_);
    removed_ = true;
    if (delivering_ == 0) delete this;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::MouseButtonPress || removed_ || !watched->isWidgetType()) return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    MonitoredEventType type;
    if (mouse->button() == Qt::LeftButton && (mask_ & EventTypeMask::leftMouseDown)) {
      type = MonitoredEventType::leftMouseDown;
    } else if (mouse->button() == Qt::RightButton && (mask_ & EventTypeMask::rightMouseDown)) {
      type = MonitoredEventType::rightMouseDown;
    } else {
      return false;
    }
    // A press inside a popup (the popover itself, a menu) belongs to what is open.
    const QWidget* window = static_cast<QWidget*>(watched)->window();
    if (window && window->windowType() == Qt::Popup) return false;
    // A press that an ignoring widget hands on to its parents reaches the filter again.
    const QPoint position = mouse->globalPosition().toPoint();
    if (mouse->timestamp() == lastTimestamp_ && position == lastPosition_ && mouse->timestamp() != 0) return false;
    lastTimestamp_ = mouse->timestamp();
    lastPosition_ = position;
    deliver({type, position});
    return false;
  }

 private:
  // Calls the handler. Touches nothing of the watch afterwards: a watch removed during the
  // call is deleted here, before returning.
  void deliver(const MonitoredEvent& event) {
    if (removed_) return;
    ++delivering_;
    const Handler handler = handler_;  // the handler may remove the watch or its monitor
    if (handler) handler(event);
    --delivering_;
    if (removed_ && delivering_ == 0) delete this;
  }

  unsigned mask_;
  Handler handler_;
  QMetaObject::Connection connection_;
  bool wasActive_ = false;
  bool removed_ = false;
  int delivering_ = 0;
  quint64 lastTimestamp_ = 0;
  QPoint lastPosition_;
};

EventMonitor::EventMonitor(unsigned mask, Handler handler) : mask_(mask), handler_(std::move(handler)) {}

EventMonitor::~EventMonitor() { EventMonitor::stop(); }

void EventMonitor::start() {
  // A watch still installed (the popover closed by itself, say) would report every click twice.
  stop();
  if (mask_ & (EventTypeMask::leftMouseDown | EventTypeMask::rightMouseDown)) {
    monitor_.reset(new Watch(mask_, handler_));
  }
}

void EventMonitor::stop() {
  if (monitor_) monitor_.release()->remove();
}

}  // namespace brimwald
