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
  enum class Status { found, notFound, failed };
  Status status = Status::notFound;
  QByteArray data;    // the stored bytes, when found
  int code = 0;       // a backend error code, when failed
  QString message;    // a description of the failure (never contains the secret)
};

// The keyring itself, behind a small interface so that tests can run against an
// in-memory keyring as well as the real Secret Service.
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

// The Secret Service through libsecret.
std::shared_ptr<SecretBackend> makeSecretServiceBackend();
// A process-local keyring for unit tests.
std::shared_ptr<SecretBackend> makeInMemorySecretBackend();

// The backend every KeychainPasswordItem uses unless given one; the Secret Service by default.
std::shared_ptr<SecretBackend> defaultSecretBackend();
void setDefaultSecretBackend(std::shared_ptr<SecretBackend> backend);

struct KeychainPasswordItem {
  struct Error {
    enum class Kind { noPassword, unexpectedPasswordData, unexpectedItemData, unhandledError };
    Kind kind = Kind::unhandledError;
    int status = 0;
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
  std::optional<Error> deleteItem() const;
};

inline constexpr const char* kKeychainService = "Brimwald Service";
inline constexpr const char* kKeychainAccount = "brimwald";

}  // namespace brimwald
