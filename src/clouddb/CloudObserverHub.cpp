/*
 * Keeps the observers in three maps and calls them on tasks of a TaskRunner. mutex_ guards the
 * maps and the reachability state, pushMutex_ the push state; both are released before an observer
 * is called, so an observer may call back into the hub. Reachability changes and pushes each go
 * through one loop task that runs until nothing is left, while an account change starts one task
 * per observer.
 */
#include "clouddb/CloudObserverHub.h"

namespace brimwald::clouddb {

std::shared_ptr<CloudObserverHub> CloudObserverHub::make(TaskRunner runner, std::optional<bool> reachable) {
  return std::shared_ptr<CloudObserverHub>(new CloudObserverHub(std::move(runner), reachable));
}

template <class Map>
std::vector<typename Map::mapped_type> CloudObserverHub::snapshot(const Map& observers) const {
  std::lock_guard lock(mutex_);
  std::vector<typename Map::mapped_type> out;
  out.reserve(observers.size());
  for (const auto& [id, f] : observers) out.push_back(f);
  return out;
}

CloudObserverID CloudObserverHub::addAccountChangedObserver(std::function<void()> observer) {
  std::lock_guard lock(mutex_);
  const CloudObserverID id = ++nextObserver_;
  accountObservers_[id] = std::move(observer);
  return id;
}

CloudObserverID CloudObserverHub::addReachabilityObserver(std::function<void(bool)> observer) {
  std::lock_guard lock(mutex_);
  const CloudObserverID id = ++nextObserver_;
  reachabilityObservers_[id] = observer;
  // The task captures the state as it is now, under the lock, not as it is when the task runs.
  if (reachable_) runner_.start([observer, r = *reachable_] { observer(r); });
  return id;
}

CloudObserverID CloudObserverHub::addPushObserver(std::function<void(const CloudNotification&)> observer) {
  std::lock_guard lock(mutex_);
  const CloudObserverID id = ++nextObserver_;
  pushObservers_[id] = std::move(observer);
  return id;
}

void CloudObserverHub::removeObserver(CloudObserverID id) {
  std::lock_guard lock(mutex_);
  // One counter numbers all three maps, so at most one erase finds the identifier. A call already
  // copied out of a map can still reach the observer after this returns.
  accountObservers_.erase(id);
  reachabilityObservers_.erase(id);
  pushObservers_.erase(id);
}

bool CloudObserverHub::wantsPushes() const {
  std::lock_guard lock(mutex_);
  return !pushObservers_.empty();
}

void CloudObserverHub::accountChanged() {
  for (auto& f : snapshot(accountObservers_)) runner_.start(f);
}

void CloudObserverHub::setReachable(bool reachable) {
  {
    std::lock_guard lock(mutex_);
    // An unset state differs from both values, so the first call counts as a change even with
    // false.
    if (reachable_ == reachable) return;
    reachable_ = reachable;
    reachabilityChanges_.push_back(reachable);
    if (tellingReachability_) return;
    tellingReachability_ = true;
  }
  runner_.start([self = shared_from_this()] { self->tellReachability(); });
}

void CloudObserverHub::tellReachability() {
  for (;;) {
    bool reachable;
    std::vector<std::function<void(bool)>> observers;
    {
      std::lock_guard lock(mutex_);
      if (reachabilityChanges_.empty()) {
        // Cleared under the same lock that found the queue empty: a later setReachable sees false
        // and starts a new task, so no change is stranded.
        tellingReachability_ = false;
        return;
      }
      reachable = reachabilityChanges_.front();
      reachabilityChanges_.pop_front();
      for (const auto& [id, f] : reachabilityObservers_) observers.push_back(f);
    }
    for (auto& f : observers) f(reachable);
  }
}

void CloudObserverHub::push(std::vector<QString> subscriptions) {
  if (subscriptions.empty()) return;
  std::lock_guard lock(pushMutex_);
  // A newer list replaces one still waiting: with {a} in delivery, {b} and then {c} leave just {c}
  // for the next round.
  pendingSubscriptions_ = std::move(subscriptions);
  if (delivering_) {
    pending_ = true;
    return;
  }
  delivering_ = true;
  runner_.start([self = shared_from_this()] { self->deliverPushes(); });
}

void CloudObserverHub::deliverPushes() {
  for (;;) {
    std::vector<QString> subscriptions;
    {
      std::lock_guard lock(pushMutex_);
      subscriptions = std::move(pendingSubscriptions_);
      pending_ = false;
    }
    for (const auto& observer : snapshot(pushObservers_))
      for (const auto& id : subscriptions) observer(CloudNotification{id});
    std::lock_guard lock(pushMutex_);
    if (!pending_) {
      delivering_ = false;
      return;
    }
  }
}

}  // namespace brimwald::clouddb
