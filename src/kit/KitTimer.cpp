/*
 * Runs actions later through tasks posted on the main queue, each holding a shared State that the
 * handle also points to. The task keeps that State alive by itself, so the cancelled flag can
 * still be read after the handle has gone. Both the queued task and fire() ask alive() before
 * running the action.
 */
#include "kit/KitTimer.h"

#include "foundation/MainQueue.h"

namespace brimwald {

KitTimer::~KitTimer() {
  cancel();
}

KitTimer::KitTimer(KitTimer&& other) noexcept : state_(std::move(other.state_)) {}

KitTimer& KitTimer::operator=(KitTimer&& other) noexcept {
  if (this != &other) {
    // Without this the old timer's queued task would still run its action, with no handle left to
    // stop it.
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

bool KitTimer::alive(const State& state) {
  if (state.cancelled.load()) return false;
  // A null QPointer alone can't tell a destroyed target from one never given; hasTarget does.
  return !state.hasTarget || !state.target.isNull();
}

void KitTimer::schedule(const std::shared_ptr<State>& state) {
  MainQueue::postAfter(state->intervalMs, [state] {
    if (!alive(*state)) return;
    // Copy the action: it may cancel or replace the timer that holds it.
    const Action action = state->action;
    if (state->repeats) {
      // Queued before the action runs, so an action that cancels the timer stops this next task
      // too.
      schedule(state);
    } else {
      state->cancelled.store(true);
      state->action = nullptr;
    }
    if (action) action();
  });
}

KitTimer KitTimer::singleShot(qint64 delayMs, QObject* target, Action action) {
  auto state = std::make_shared<State>();
  state->target = target;
  state->hasTarget = target != nullptr;
  state->intervalMs = std::max<qint64>(0, delayMs);
  state->action = std::move(action);
  schedule(state);
  return KitTimer(std::move(state));
}

KitTimer KitTimer::repeating(qint64 intervalMs, QObject* target, Action action) {
  auto state = std::make_shared<State>();
  state->target = target;
  state->hasTarget = target != nullptr;
  state->repeats = true;
  state->intervalMs = std::max<qint64>(1, intervalMs);
  state->action = std::move(action);
  schedule(state);
  return KitTimer(std::move(state));
}

void KitTimer::performAfterDelay(qint64 delayMs, QObject* target, Action action) {
  KitTimer timer = singleShot(delayMs, target, std::move(action));
  timer.state_.reset();  // let go of the handle without cancelling
}

void KitTimer::cancel() {
  if (!state_) return;
  state_->cancelled.store(true);
  state_->action = nullptr;  // what the action holds goes now, not when the queued task wakes
}

void KitTimer::fire() {
  if (!state_ || !alive(*state_)) return;
  // Keeps the State alive if the action destroys or reassigns this handle.
  auto state = state_;
  const Action action = state->action;
  if (!state->repeats) {
    state->cancelled.store(true);
    state->action = nullptr;
  }
  if (action) action();
}

bool KitTimer::isActive() const {
  return state_ && alive(*state_);
}

}  // namespace brimwald
