#include "kit/NotificationManager.h"

namespace brimwald {

NotificationManager::~NotificationManager() { removeAllObservers(); }

void NotificationManager::observe(const QString& name, Handler handler) {
  observerTokens_.push_back(NotificationCenter::defaultCenter().addObserver(name, std::move(handler)));
}

void NotificationManager::observe(const QString& name, const void* object, Handler handler) {
  observerTokens_.push_back(
      NotificationCenter::defaultCenter().addObserver(name, object, std::move(handler)));
}

void NotificationManager::removeAllObservers() {
  // Take the tokens out first: a handler running now may not see a half-cleared list.
  std::vector<ObserverToken> tokens;
  tokens.swap(observerTokens_);
  for (auto& token : tokens) token.reset();
}

}  // namespace brimwald
