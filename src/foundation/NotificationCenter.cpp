/*
 * Delivers a post in two stages: the matching observers are copied under the center's lock, then
 * their handlers run with that lock released. Each observer records its running calls under its
 * own mutex. Resetting a token first takes the observer off the center's list, then marks it
 * removed and waits for those calls. The mark is needed because a post may have copied the
 * observer before it left the list.
 */
#include "foundation/NotificationCenter.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace brimwald {
namespace detail {

struct NotificationObserver {
  QString name;
  bool filtersObject = false;
  const void* object = nullptr;
  NotificationCenter::Handler handler;

  // Calls in flight, one entry per running call with the thread that makes it.
  std::mutex mutex;
  std::condition_variable idle;
  // A thread appears more than once when a handler posts a notification that reaches the same
  // handler again.
  std::vector<std::thread::id> callers;
  bool removed = false;

  bool matches(const Notification& n) const {
    // With filtersObject set, a null object matches just the posts whose sender is null; without
    // it the sender is not compared.
    return (name.isEmpty() || name == n.name) && (!filtersObject || object == n.object);
  }

  void deliver(const Notification& n) {
    const std::thread::id self = std::this_thread::get_id();
    {
      std::lock_guard lock(mutex);
      if (removed) {
        return;
      }
      callers.push_back(self);
    }
    // Takes the entry out again on leaving deliver, also when the handler throws; a leftover entry
    // would keep retire waiting forever.
    struct Leave {
      NotificationObserver* observer;
      std::thread::id self;
      ~Leave() {
        {
          std::lock_guard lock(observer->mutex);
          auto& c = observer->callers;
          for (auto it = c.begin(); it != c.end(); ++it) {
            if (*it == self) {
              // Removes a single entry, so an outer call on the same thread stays recorded.
              c.erase(it);
              break;
            }
          }
        }
        observer->idle.notify_all();
      }
    } leave{this, self};
    handler(n);
  }

  // Marks the observer removed and waits until no other thread is inside its handler.
  void retire() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(mutex);
    removed = true;
    // Entries of the calling thread are skipped, or a handler that resets its own token would wait
    // for itself. With callers A, A and B, a call on A waits just until B has left.
    idle.wait(lock, [&] {
      for (const auto& id : callers) {
        if (id != self) {
          return false;
        }
      }
      return true;
    });
  }
};

struct NotificationCenterState {
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<NotificationObserver>> observers;

  void detach(const std::shared_ptr<NotificationObserver>& observer) {
    std::lock_guard lock(mutex);
    for (auto it = observers.begin(); it != observers.end(); ++it) {
      if (*it == observer) {
        // The caller still holds a reference, so the handler and what it captured are not
        // destroyed under this lock.
        observers.erase(it);
        return;
      }
    }
  }
};

}  // namespace detail

// --- ObserverToken ---

ObserverToken::ObserverToken(std::weak_ptr<detail::NotificationCenterState> center,
                             std::shared_ptr<detail::NotificationObserver> observer)
    : center_(std::move(center)), observer_(std::move(observer)) {}

ObserverToken::~ObserverToken() { reset(); }

ObserverToken::ObserverToken(ObserverToken&& other) noexcept
    : center_(std::move(other.center_)), observer_(std::move(other.observer_)) {}

ObserverToken& ObserverToken::operator=(ObserverToken&& other) noexcept {
  if (this != &other) {
    // The center's list shares ownership, so overwriting the pointer alone would leave the old
    // observer registered.
    reset();
    center_ = std::move(other.center_);
    observer_ = std::move(other.observer_);
  }
  return *this;
}

void ObserverToken::reset() {
  // Emptied before anything else, so a reset made from the handler while this one waits finds
  // nothing to do.
  std::shared_ptr<detail::NotificationObserver> observer = std::move(observer_);
  observer_.reset();
  if (!observer) {
    return;
  }
  if (auto center = center_.lock()) {
    center->detach(observer);
  }
  center_.reset();
  // Runs even when the center is gone, and outside its lock, so handlers still running may use the
  // center meanwhile.
  observer->retire();
}

// --- NotificationCenter ---

NotificationCenter::NotificationCenter() : state_(std::make_shared<detail::NotificationCenterState>()) {}

NotificationCenter::~NotificationCenter() = default;

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter* center = new NotificationCenter();
  return *center;
}

ObserverToken NotificationCenter::addObserver(const QString& name, Handler handler) {
  return add(name, false, nullptr, std::move(handler));
}

ObserverToken NotificationCenter::addObserver(const QString& name, const void* object, Handler handler) {
  return add(name, true, object, std::move(handler));
}

ObserverToken NotificationCenter::add(const QString& name, bool filtersObject, const void* object,
                                      Handler handler) {
  // An empty handler registers nothing and gives an inactive token.
  if (!handler) {
    return {};
  }
  auto observer = std::make_shared<detail::NotificationObserver>();
  observer->name = name;
  observer->filtersObject = filtersObject;
  observer->object = object;
  observer->handler = std::move(handler);
  {
    std::lock_guard lock(state_->mutex);
    state_->observers.push_back(observer);
  }
  return ObserverToken(state_, observer);
}

void NotificationCenter::post(const Notification& notification) {
  std::vector<std::shared_ptr<detail::NotificationObserver>> matching;
  {
    // Handlers may add, remove or post, since this lock ends before they run; the copied pointers
    // keep the observers alive until then.
    std::lock_guard lock(state_->mutex);
    for (const auto& observer : state_->observers) {
      if (observer->matches(notification)) {
        matching.push_back(observer);
      }
    }
  }
  for (const auto& observer : matching) {
    observer->deliver(notification);
  }
}

void NotificationCenter::post(const QString& name, const void* object, const QVariantMap& userInfo) {
  post(Notification{name, object, userInfo});
}

int NotificationCenter::observerCount() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->observers.size());
}

}  // namespace brimwald
