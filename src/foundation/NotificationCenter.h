#pragma once
// Named notifications with a sender identity and a userInfo map, delivered synchronously
// on the posting thread.
//
//   ObserverToken token = NotificationCenter::defaultCenter().addObserver(
//       "NoteManager_NotesAdded", [](const Notification& n) { ... });
//   NotificationCenter::defaultCenter().post("NoteManager_NotesAdded", this, {{"NoteIdentifiers", ids}});
//
// Thread safety: posting, adding and removing may happen on any threads at once. Once an
// observer's removal returns (its token is reset or destroyed), its handler is never called
// again: removal waits for calls of that handler still running on other threads. Removing
// an observer from inside its own handler does not wait for that call.
// A handler must not remove, from inside itself, an observer whose handler is at the same
// moment running on another thread and waiting for this one; that would deadlock.

#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>

namespace brimwald {

struct Notification {
  QString name;
  const void* object = nullptr;  // the sender's identity; compared, never dereferenced
  QVariantMap userInfo;
};

namespace detail {
struct NotificationCenterState;
struct NotificationObserver;
}  // namespace detail

// Keeps one observer registered; unregisters it when reset or destroyed. Move-only.
class ObserverToken {
 public:
  ObserverToken() = default;
  ~ObserverToken();
  ObserverToken(ObserverToken&& other) noexcept;
  ObserverToken& operator=(ObserverToken&& other) noexcept;
  ObserverToken(const ObserverToken&) = delete;
  ObserverToken& operator=(const ObserverToken&) = delete;

  // Unregisters the observer now (see the waiting rule above). Safe to call twice.
  void reset();
  bool isActive() const { return observer_ != nullptr; }

 private:
  friend class NotificationCenter;
  ObserverToken(std::weak_ptr<detail::NotificationCenterState> center,
                std::shared_ptr<detail::NotificationObserver> observer);

  std::weak_ptr<detail::NotificationCenterState> center_;
  std::shared_ptr<detail::NotificationObserver> observer_;
};

class NotificationCenter {
 public:
  using Handler = std::function<void(const Notification&)>;

  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // The process-wide centre. Never destroyed.
  static NotificationCenter& defaultCenter();

  // Observes notifications with this name (an empty name: every notification) from any sender.
  [[nodiscard]] ObserverToken addObserver(const QString& name, Handler handler);
  // Observes notifications with this name (empty: every name) sent with exactly this object.
  [[nodiscard]] ObserverToken addObserver(const QString& name, const void* object, Handler handler);

  // Calls every matching observer on this thread, in the order they were added, before returning.
  // Observers added while the post runs are not called by it.
  void post(const Notification& notification);
  void post(const QString& name, const void* object = nullptr, const QVariantMap& userInfo = {});

  // The number of registered observers (for tests and diagnostics).
  int observerCount() const;

 private:
  ObserverToken add(const QString& name, bool filtersObject, const void* object, Handler handler);
  std::shared_ptr<detail::NotificationCenterState> state_;
};

}  // namespace brimwald
