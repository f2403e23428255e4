#pragma once
// Owner of a controller's notification observers on the default centre.
//
// A controller or view that listens with closures keeps one NotificationManager for its
// lifetime (usually `notificationManager_`); every observer registered through it is removed
// when the manager is destroyed or `removeAllObservers` runs, so no observer outlives its owner.
// Owners drop a group of observers by resetting a second manager.
//
// Handlers run synchronously on the thread that posts: store notifications arrive on the
// thread of the save, sync broadcasts on the main thread. Removal waits for a handler still
// running on another thread (see NotificationCenter), so a handler that may run on a saving
// thread must not wait on the main thread: it posts its work to the main queue
// (MainQueue::post with a QPointer or a weak reference to its owner) and returns.
//
// The manager itself is used on one thread (the main thread in practice).

#include "foundation/NotificationCenter.h"

#include <QObject>
#include <QPointer>

#include <atomic>
#include <memory>
#include <vector>

namespace brimwald {

class NotificationManager {
 public:
  using Handler = NotificationCenter::Handler;

  NotificationManager() = default;
  ~NotificationManager();
  NotificationManager(const NotificationManager&) = delete;
  NotificationManager& operator=(const NotificationManager&) = delete;

  // Observes `name` from any sender.
  void observe(const QString& name, Handler handler);
  // Observes `name` posted with exactly `object` as sender.
  void observe(const QString& name, const void* object, Handler handler);

  // Observes `name` (from `object` when given) for a main-thread owner: the handler runs on the
  // main thread, at once for a post made there, else through the main queue, so a saving
  // thread never waits for it. It never runs once `context` is gone or the observer removed.
  void observeOnMainQueue(const QString& name, QObject* context, Handler handler, const void* object = nullptr);

  // Removes every observer, first to last. Harmless on an empty manager.
  void removeAllObservers();

  int observerCount() const { return int(observerTokens_.size()); }

 private:
  std::vector<ObserverToken> observerTokens_;
  // Cleared when the observers go, so that work already queued for them does nothing.
  std::shared_ptr<std::atomic<bool>> observing_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace brimwald
