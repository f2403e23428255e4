#pragma once
// A generic password kept in the user's keyring (the Secret Service on Linux).

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>
#include <variant>

namespace brimwald {

// What the keyring answered.
struct SecretLookup {
  // unavailable: no keyring could be reached at all (no D-Bus session, no Secret Service).
  enum class Status { found, notFound, failed, unavailable };
  Status status = Status::notFound;
  QByteArray data;    // the stored bytes, when found
  int code = 0;       // a backend error code, when failed or unavailable
  QString message;    // a description of the failure (never contains the secret)
};

// The keyring itself, behind a small interface so that tests can run against an
// in-memory keyring (tests/doubles) as well as the real Secret Service.
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  virtual SecretLookup read(const QString& service, const QString& account,
                            const std::optional<QString>& accessGroup) = 0;
  // Adds the item or replaces its secret; returns the failure, or nothing on success.
  virtual std::optional<SecretLookup> write(const QString& service, const QString& account,
                                            const std::optional<QString>& accessGroup,
                                            const QByteArray& secret) = 0;
  virtual std::optional<SecretLookup> remove(const QString& service, const QString& account,
                                             const std::optional<QString>& accessGroup) = 0;
};

// The Secret Service through libsecret: items of the schema "org.brimwald.Password" with the
// attributes "service", "account" and (when given) "accessGroup", stored in the default
// collection as binary secrets. A call that waits longer than `timeoutMs` (an unlock prompt
// nobody answers) is cancelled and fails.
std::shared_ptr<SecretBackend> makeSecretServiceBackend(int timeoutMs = 120000);

// The backend every KeychainPasswordItem uses unless given one; the Secret Service by default.
std::shared_ptr<SecretBackend> defaultSecretBackend();
void setDefaultSecretBackend(std::shared_ptr<SecretBackend> backend);

// Reading answers the password or an error. A keyring that cannot be reached at all reads
// as noPassword (the caller then asks the user); any other keyring failure (for instance a
// locked collection) is unhandledError carrying the backend's code. Saving never crashes:
// it answers an error value. An item whose data is not UTF-8 reads as
// unexpectedPasswordData and is not overwritten by saving. Passwords are never logged.
struct KeychainPasswordItem {
  struct Error {
    enum class Kind { noPassword, unexpectedPasswordData, unexpectedItemData, unhandledError };
    Kind kind = Kind::unhandledError;
    int status = 0;      // the backend's code, for unhandledError
    QString message;     // the backend's explanation, for unhandledError (never the secret)
    // noPassword because no keyring could be reached at all (no D-Bus session, no Secret
    // Service), not because the keyring lacks the item.
    bool keyringUnreachable = false;
    // The kind's name, with status and message for unhandledError:
    // "unhandledError(status: 2): Cannot create an item in a locked collection".
    QString description() const;
  };

  QString service;
  QString account;
  std::optional<QString> accessGroup;
  std::shared_ptr<SecretBackend> backend;  // null: defaultSecretBackend()

  // The item that holds the database password.
  static KeychainPasswordItem databasePassword();

  std::variant<QString, Error> readPassword() const;
  std::optional<Error> savePassword(const QString& password) const;
  // Removes the item; removing a missing item succeeds.
  std::optional<Error> deleteItem() const;
};

inline constexpr const char* kKeychainService = "Brimwald Service";
inline constexpr const char* kKeychainAccount = "brimwald";

}  // namespace brimwald
