#include "kit/CaretRest.h"

#include "foundation/MainQueue.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QStyleHints>

namespace brimwald {

CaretRest::CaretRest(QObject* parent) : QObject(parent) {
  flashTime_ = QGuiApplication::styleHints()->cursorFlashTime();
  if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
  scheduleCheck();  // a field focused at launch rests too
}

CaretRest::~CaretRest() {
  *alive_ = false;
  if (QCoreApplication::instance()) QCoreApplication::instance()->removeEventFilter(this);
  if (resting_) QGuiApplication::styleHints()->setCursorFlashTime(flashTime_);
}

bool CaretRest::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::InputMethod:
    case QEvent::FocusIn:
    case QEvent::WindowActivate:
      wake();
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

void CaretRest::wake() {
  inputSeen_ = true;
  if (resting_) {
    resting_ = false;
    QGuiApplication::styleHints()->setCursorFlashTime(flashTime_);
  }
  scheduleCheck();
}

void CaretRest::scheduleCheck() {
  if (checkPending_ || resting_) return;
  checkPending_ = true;
  std::weak_ptr<bool> alive = alive_;
  MainQueue::postAfter(kRestAfterMs, [this, alive] {
    if (alive.expired()) return;
    checkPending_ = false;
    check();
  });
}

void CaretRest::check() {
  if (resting_) return;
  if (inputSeen_) {
    // Input since the last look: look again later (one task per span, not one per key).
    inputSeen_ = false;
    scheduleCheck();
    return;
  }
  resting_ = true;
  const int current = QGuiApplication::styleHints()->cursorFlashTime();
  if (current > 0) flashTime_ = current;  // the desktop's setting as it is now
  // A flash time of 0: the fields stop their blink timers and show the caret.
  QGuiApplication::styleHints()->setCursorFlashTime(0);
}

}  // namespace brimwald
