/*
 * Registers handlers with the default centre and holds their tokens until removal. Main-queue
 * handlers are wrapped in a closure that checks a shared flag and the context before each run.
 */
#include "kit/NotificationManager.h"

#include "foundation/MainQueue.h"

namespace brimwald {

NotificationManager::~NotificationManager() { removeAllObservers(); }

void NotificationManager::observe(const QString& name, Handler handler) {
  observerTokens_.push_back(NotificationCenter::defaultCenter().addObserver(name, std::move(handler)));
}

void NotificationManager::observe(const QString& name, const void* object, Handler handler) {
  observerTokens_.push_back(
      NotificationCenter::defaultCenter().addObserver(name, object, std::move(handler)));
}

void NotificationManager::observeOnMainQueue(const QString& name, QObject* context, Handler handler,
                                             const void* object) {
  QPointer<QObject> guard(context);
  std::shared_ptr<std::atomic<bool>> observing = observing_;
  // Shared, so that queued deliveries use one handler instead of copying it.
  auto shared = std::make_shared<Handler>(std::move(handler));
  auto deliver = [guard, observing, shared](const Notification& notification) {
    if (MainQueue::isMainThread()) {
      if (*observing && guard) (*shared)(notification);
      return;
    }
    MainQueue::post([guard, observing, shared, notification] {
      // Checked again here because the context or the observers may have gone while the work was
      // queued.
      if (*observing && guard) (*shared)(notification);
    });
  };
  if (object) {
    observe(name, object, std::move(deliver));
  } else {
    observe(name, std::move(deliver));
  }
}

void NotificationManager::removeAllObservers() {
  *observing_ = false;
  // Queued closures keep the old flag, now false; observers added later share this new one and do
  // run.
  observing_ = std::make_shared<std::atomic<bool>>(true);
  // Take the tokens out first: a handler running now may not see a half-cleared list.
  std::vector<ObserverToken> tokens;
  tokens.swap(observerTokens_);
  for (auto& token : tokens) token.reset();
}

}  // namespace brimwald
