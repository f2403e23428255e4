#pragma once
// A keyring kept in process memory, for unit tests. Items are matched like Secret Service
// items: a lookup without an access group matches an item of any group. Thread safe.

#include <QByteArray>
#include <QString>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "keychain/KeychainPasswordItem.h"

namespace brimwald {

class InMemorySecretBackend final : public SecretBackend {
 public:
  SecretLookup read(const QString& service, const QString& account,
                    const std::optional<QString>& accessGroup) override;
  std::optional<SecretLookup> write(const QString& service, const QString& account,
                                    const std::optional<QString>& accessGroup, const QByteArray& secret) override;
  std::optional<SecretLookup> remove(const QString& service, const QString& account,
                                     const std::optional<QString>& accessGroup) override;

  // Makes every call fail (a locked keyring) with `code`, or answer unavailable (no keyring
  // reachable); nullopt restores normal service.
  void failWith(std::optional<int> code);
  void makeUnavailable(bool unavailable);

  int itemCount() const;
  // The stored bytes of an exact item (group included), if present.
  std::optional<QByteArray> storedSecret(const QString& service, const QString& account,
                                         const std::optional<QString>& accessGroup = std::nullopt) const;

 private:
  using Key = std::tuple<QString, QString, std::optional<QString>>;
  std::optional<SecretLookup> failure() const;
  // The first item matching service and account, and the group when one is given.
  std::map<Key, QByteArray>::iterator find(const QString& service, const QString& account,
                                           const std::optional<QString>& accessGroup);

  mutable std::mutex mutex_;
  std::map<Key, QByteArray> items_;
  std::optional<int> failCode_;
  bool unavailable_ = false;
};

std::shared_ptr<SecretBackend> makeInMemorySecretBackend();

}  // namespace brimwald
