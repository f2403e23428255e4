/*
 * Reads, saves and deletes one password in a keyring, turning the backend's SecretLookup answers
 * into Error values. Each operation uses the item's own backend or else the process-wide default,
 * which is created on first use under a mutex. Stored bytes become a QString only through a strict
 * UTF-8 decode, and the byte buffers are overwritten once they have been used.
 */
#include "keychain/KeychainPasswordItem.h"

#include <QStringDecoder>
#include <mutex>

namespace brimwald {

namespace {

std::mutex& defaultBackendMutex() {
  static std::mutex m;
  return m;
}

// Handed out by reference, so a caller must hold defaultBackendMutex() for as long as it touches
// the slot.
std::shared_ptr<SecretBackend>& defaultBackendSlot() {
  static std::shared_ptr<SecretBackend> backend;
  return backend;
}

KeychainPasswordItem::Error makeError(KeychainPasswordItem::Error::Kind kind, int status = 0, QString message = {}) {
  KeychainPasswordItem::Error error;
  error.kind = kind;
  error.status = status;
  error.message = std::move(message);
  return error;
}

KeychainPasswordItem::Error unhandled(const SecretLookup& failure) {
  return makeError(KeychainPasswordItem::Error::Kind::unhandledError, failure.code, failure.message);
}

// Strict UTF-8 decoding: nullopt for any invalid sequence.
std::optional<QString> decodeUtf8(const QByteArray& bytes) {
  // Stateless makes a sequence cut off at the end of the bytes an error; otherwise the decoder
  // would hold it back and wait for more input.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The conversion runs when the result is assigned to the QString, so hasError() has to be asked
  // after this line.
  QString text = decoder.decode(bytes);
  if (decoder.hasError()) {
    return std::nullopt;
  }
  return text;
}

// Overwrites a buffer that held a password before it is freed.
void wipe(QByteArray& bytes) {
  if (!bytes.isEmpty()) {
    // QByteArray is implicitly shared: fill() detaches first if another copy exists, so the stored
    // bytes themselves are overwritten only while this is their sole holder.
    bytes.fill('\0');
  }
  bytes.clear();
}

}  // namespace

// Returns a shared_ptr copy, so a backend in use stays alive even if setDefaultSecretBackend()
// replaces it during a call.
std::shared_ptr<SecretBackend> defaultSecretBackend() {
  std::lock_guard lock(defaultBackendMutex());
  if (!defaultBackendSlot()) {
    defaultBackendSlot() = makeSecretServiceBackend();
  }
  return defaultBackendSlot();
}

// Null empties the slot, and the next defaultSecretBackend() call then builds a Secret Service
// backend again.
void setDefaultSecretBackend(std::shared_ptr<SecretBackend> backend) {
  std::lock_guard lock(defaultBackendMutex());
  defaultBackendSlot() = std::move(backend);
}

QString KeychainPasswordItem::Error::description() const {
  switch (kind) {
    case Kind::noPassword:
      return QStringLiteral("noPassword");
    case Kind::unexpectedPasswordData:
      return QStringLiteral("unexpectedPasswordData");
    case Kind::unexpectedItemData:
      return QStringLiteral("unexpectedItemData");
    case Kind::unhandledError: {
      QString text = QStringLiteral("unhandledError(status: %1)").arg(status);
      if (!message.isEmpty()) {
        text += QStringLiteral(": ") + message;
      }
      return text;
    }
  }
  return QStringLiteral("unhandledError(status: %1)").arg(status);
}

KeychainPasswordItem KeychainPasswordItem::databasePassword() {
  KeychainPasswordItem item;
  item.service = QString::fromLatin1(kKeychainService);
  item.account = QString::fromLatin1(kKeychainAccount);
  return item;
}

std::variant<QString, KeychainPasswordItem::Error> KeychainPasswordItem::readPassword() const {
  const std::shared_ptr<SecretBackend> keyring = backend ? backend : defaultSecretBackend();
  SecretLookup lookup = keyring->read(service, account, accessGroup);
  switch (lookup.status) {
    case SecretLookup::Status::notFound:
      return makeError(Error::Kind::noPassword);
    case SecretLookup::Status::unavailable: {
      // With no keyring at all there is no password to be had: the caller asks the user, and
      // can tell them why.
      Error error = makeError(Error::Kind::noPassword);
      // The backend's code and message are not carried over: description() gives plain
      // "noPassword", and this flag alone tells the case from a missing item.
      error.keyringUnreachable = true;
      return error;
    }
    case SecretLookup::Status::failed:
      return unhandled(lookup);
    case SecretLookup::Status::found:
      break;
  }
  std::optional<QString> password = decodeUtf8(lookup.data);
  wipe(lookup.data);
  if (!password) {
    return makeError(Error::Kind::unexpectedPasswordData);
  }
  return std::move(*password);
}

std::optional<KeychainPasswordItem::Error> KeychainPasswordItem::savePassword(const QString& password) const {
  const std::shared_ptr<SecretBackend> keyring = backend ? backend : defaultSecretBackend();
  // Read first, as the item's owner would: an item that cannot be read (not UTF-8, or a keyring
  // failure) is left exactly as it is.
  SecretLookup existing = keyring->read(service, account, accessGroup);
  switch (existing.status) {
    case SecretLookup::Status::found: {
      const bool readable = decodeUtf8(existing.data).has_value();
      wipe(existing.data);
      if (!readable) {
        return makeError(Error::Kind::unexpectedPasswordData);
      }
      break;
    }
    case SecretLookup::Status::notFound:
      break;
    case SecretLookup::Status::failed:
    case SecretLookup::Status::unavailable:
      // Unlike in readPassword(), an unreachable keyring is unhandledError here, with its code and
      // message: the password could not be stored.
      return unhandled(existing);
  }
  QByteArray bytes = password.toUtf8();
  std::optional<SecretLookup> failure = keyring->write(service, account, accessGroup, bytes);
  // Wiped before the result is looked at, so both returns below come after it. The caller's
  // QString is not touched.
  wipe(bytes);
  if (failure) {
    return unhandled(*failure);
  }
  return std::nullopt;
}

// Does not read first, so an item that is not UTF-8, which savePassword() refuses to replace, can
// still be removed.
std::optional<KeychainPasswordItem::Error> KeychainPasswordItem::deleteItem() const {
  const std::shared_ptr<SecretBackend> keyring = backend ? backend : defaultSecretBackend();
  if (std::optional<SecretLookup> failure = keyring->remove(service, account, accessGroup)) {
    return unhandled(*failure);
  }
  return std::nullopt;
}

}  // namespace brimwald
