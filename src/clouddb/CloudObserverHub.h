#pragma once
// The observers of a container (account changes, reachability, silent pushes) and how they
// are told: always on the container's own threads, never under a lock, reachability changes
// in the order they happened, and at most one push delivery running with at most one waiting
// behind it (a burst of commits is told once or twice, never queued up).

#include "clouddb/CloudContainer.h"
#include "clouddb/CloudOperationSupport.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace brimwald::clouddb {

class CloudObserverHub : public std::enable_shared_from_this<CloudObserverHub> {
 public:
  // reachable: the state a new reachability observer hears at once; none until setReachable.
  static std::shared_ptr<CloudObserverHub> make(TaskRunner runner, std::optional<bool> reachable = std::nullopt);

  CloudObserverID addAccountChangedObserver(std::function<void()> observer);
  // Hears the current state once (asynchronously) when it is known, then every change.
  CloudObserverID addReachabilityObserver(std::function<void(bool)> observer);
  CloudObserverID addPushObserver(std::function<void(const CloudNotification&)> observer);
  void removeObserver(CloudObserverID id);
  bool wantsPushes() const;

  // Every account observer, each on a task of its own.
  void accountChanged();
  // Tells a change of reachability (nothing when it stays the same).
  void setReachable(bool reachable);
  // One notification per subscription to every push observer.
  void push(std::vector<QString> subscriptions);

 private:
  CloudObserverHub(TaskRunner runner, std::optional<bool> reachable)
      : runner_(std::move(runner)), reachable_(reachable) {}
  void tellReachability();
  void deliverPushes();
  template <class Map>
  std::vector<typename Map::mapped_type> snapshot(const Map& observers) const;

  TaskRunner runner_;
  mutable std::mutex mutex_;
  CloudObserverID nextObserver_ = 0;
  std::map<CloudObserverID, std::function<void()>> accountObservers_;
  std::map<CloudObserverID, std::function<void(bool)>> reachabilityObservers_;
  std::map<CloudObserverID, std::function<void(const CloudNotification&)>> pushObservers_;
  std::optional<bool> reachable_;
  std::deque<bool> reachabilityChanges_;
  bool tellingReachability_ = false;

  std::mutex pushMutex_;
  bool delivering_ = false;
  bool pending_ = false;
  std::vector<QString> pendingSubscriptions_;
};

// A container whose observer calls a hub answers.
class ObservedCloudContainer : public CloudContainer {
 public:
  CloudObserverID addAccountChangedObserver(std::function<void()> observer) override {
    return hub().addAccountChangedObserver(std::move(observer));
  }
  CloudObserverID addReachabilityObserver(std::function<void(bool)> observer) override {
    return hub().addReachabilityObserver(std::move(observer));
  }
  CloudObserverID addRemoteNotificationObserver(std::function<void(const CloudNotification&)> observer) override {
    const CloudObserverID id = hub().addPushObserver(std::move(observer));
    pushObserverAdded();
    return id;
  }
  void removeObserver(CloudObserverID id) override { hub().removeObserver(id); }

 protected:
  virtual CloudObserverHub& hub() = 0;
  // A push observer was added: the container makes sure that the next foreign commit is heard.
  virtual void pushObserverAdded() {}
};

}  // namespace brimwald::clouddb
