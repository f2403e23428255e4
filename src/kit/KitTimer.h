#pragma once
// Timers over the main queue (MainQueue::dispatchAfter): one-shot, repeating and "perform after
// a delay". Because they go through the main queue, tests drive them with a ManualMainQueue
// (advance(ms)) and nothing sleeps; in the application they are Qt timers of the event loop and
// keep firing while a modal dialog or alert runs.
//
// A timer never keeps its target alive: it holds a QPointer to the target and does nothing once
// the target is gone. It is cancelled by a flag shared with the queued task: cancel(), dropping
// the KitTimer handle, or destroying the target. A cancelled timer's queued task wakes up once
// and does nothing.
//
//   autosaveTimer_ = KitTimer::singleShot(10'000, this, [this] { autosave(); });
//   autosaveTimer_.cancel();                           // or just let the handle go
//   KitTimer::performAfterDelay(800, this, [this] { startEditing(); });   // no handle
//
// Threads: start, cancel and fire on the main thread only. Code that needs "now" takes a Clock.

#include <QObject>
#include <QPointer>
#include <QtGlobal>

#include <atomic>
#include <functional>
#include <memory>

namespace brimwald {

class KitTimer {
 public:
  using Action = std::function<void()>;

  // An inactive handle.
  KitTimer() = default;
  // Cancels the timer (a handle that is let go stops its timer).
  ~KitTimer();
  KitTimer(KitTimer&& other) noexcept;
  KitTimer& operator=(KitTimer&& other) noexcept;
  KitTimer(const KitTimer&) = delete;
  KitTimer& operator=(const KitTimer&) = delete;

  // Runs action once, delayMs from now, unless cancelled or target is gone (target may be null:
  // then only cancellation stops it).
  [[nodiscard]] static KitTimer singleShot(qint64 delayMs, QObject* target, Action action);
  // Runs action every intervalMs (the first time intervalMs from now) until cancelled or target
  // is gone. Each run is timed from the previous one's due time.
  [[nodiscard]] static KitTimer repeating(qint64 intervalMs, QObject* target, Action action);
  // Fire and forget: runs action once after delayMs while target exists.
  static void performAfterDelay(qint64 delayMs, QObject* target, Action action);

  // Stops the timer; its action will not run again. Safe to call twice or on an empty handle.
  void cancel();
  // Runs the action now (a one-shot timer then counts as fired and stops; a repeating one
  // keeps its schedule). Does nothing when inactive.
  void fire();
  // Started, not cancelled, target alive, and (one-shot) not fired yet.
  bool isActive() const;
  qint64 interval() const { return state_ ? state_->intervalMs : 0; }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    QPointer<QObject> target;
    bool hasTarget = false;
    bool repeats = false;
    qint64 intervalMs = 0;
    Action action;
  };
  explicit KitTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static void schedule(const std::shared_ptr<State>& state);
  static bool alive(const State& state);

  std::shared_ptr<State> state_;
};

}  // namespace brimwald
