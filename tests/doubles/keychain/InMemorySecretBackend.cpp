/*
 * Keeps secrets in a map keyed by service, account and optional group, with one mutex guarding the
 * map and the fault switches. Reads, writes and removals ask failure() first, so a simulated fault
 * answers before the map is touched. The inspection methods skip that check and show the contents
 * even while a fault is on.
 */
#include "keychain/InMemorySecretBackend.h"

namespace brimwald {

std::shared_ptr<SecretBackend> makeInMemorySecretBackend() { return std::make_shared<InMemorySecretBackend>(); }

// The caller must hold mutex_. Unavailability wins when both switches are set, and a code of 0
// still counts as a failure because only its presence is tested.
std::optional<SecretLookup> InMemorySecretBackend::failure() const {
  if (unavailable_) {
    return SecretLookup{SecretLookup::Status::unavailable, {}, 0, QStringLiteral("no keyring reachable")};
  }
  if (failCode_) {
    return SecretLookup{SecretLookup::Status::failed, {}, *failCode_, QStringLiteral("the keyring is locked")};
  }
  return std::nullopt;
}

// The caller must hold mutex_ for as long as it uses the iterator. An absent group sorts before
// named ones, so a search without a group meets the ungrouped item first.
std::map<InMemorySecretBackend::Key, QByteArray>::iterator InMemorySecretBackend::find(
    const QString& service, const QString& account, const std::optional<QString>& accessGroup) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    const auto& [itemService, itemAccount, itemGroup] = it->first;
    if (itemService == service && itemAccount == account && (!accessGroup || itemGroup == accessGroup)) {
      return it;
    }
  }
  return items_.end();
}

SecretLookup InMemorySecretBackend::read(const QString& service, const QString& account,
                                         const std::optional<QString>& accessGroup) {
  std::lock_guard lock(mutex_);
  if (auto failed = failure()) {
    return *failed;
  }
  auto it = find(service, account, accessGroup);
  if (it == items_.end()) {
    return SecretLookup{SecretLookup::Status::notFound, {}, 0, {}};
  }
  return SecretLookup{SecretLookup::Status::found, it->second, 0, {}};
}

std::optional<SecretLookup> InMemorySecretBackend::write(const QString& service, const QString& account,
                                                         const std::optional<QString>& accessGroup,
                                                         const QByteArray& secret) {
  std::lock_guard lock(mutex_);
  if (auto failed = failure()) {
    return failed;
  }
  // The key includes the group, so a write without one leaves an item stored under a named group
  // alone.
  items_[Key{service, account, accessGroup}] = secret;
  return std::nullopt;
}

std::optional<SecretLookup> InMemorySecretBackend::remove(const QString& service, const QString& account,
                                                          const std::optional<QString>& accessGroup) {
  std::lock_guard lock(mutex_);
  if (auto failed = failure()) {
    return failed;
  }
  // Erasing invalidates the iterator, so each round searches afresh. Without a group this removes
  // the matching items of every group; finding none is still a success.
  for (auto it = find(service, account, accessGroup); it != items_.end(); it = find(service, account, accessGroup)) {
    items_.erase(it);
  }
  return std::nullopt;
}

void InMemorySecretBackend::failWith(std::optional<int> code) {
  std::lock_guard lock(mutex_);
  // Clearing the code leaves unavailable_ as it was.
  failCode_ = code;
}

void InMemorySecretBackend::makeUnavailable(bool unavailable) {
  std::lock_guard lock(mutex_);
  unavailable_ = unavailable;
}

int InMemorySecretBackend::itemCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(items_.size());
}

std::optional<QByteArray> InMemorySecretBackend::storedSecret(const QString& service, const QString& account,
                                                              const std::optional<QString>& accessGroup) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(Key{service, account, accessGroup});
  if (it == items_.end()) {
    return std::nullopt;
  }
  return it->second;
}

}  // namespace brimwald
