/*
 * Turns a store on disk and a password into an open store, or gives back nothing so that the
 * launch can quit. The silent path tries the keyring's password alone and drops every failure
 * without a word. The full path branches on what is on disk: with no store it runs the set-up
 * window and creates one, otherwise it loops over passwords until one opens the store, the user
 * cancels or a failure that no password can cure turns up. Alerts are shown here, so a caller that
 * gets nothing has no message of its own to add.
 */
#include "app/StoreUnlock.h"

#include "app/EncryptionSetup.h"
#include "app/PasswordPrompt.h"
#include "keychain/KeychainPasswordItem.h"
#include "kit/Localization.h"
#include "kit/ModalRunner.h"
#include "store/NoteManager.h"

#include <QDir>
#include <QFileInfo>

namespace brimwald {

namespace {

QString app(const char* key, const char* english) {
  return L(QStringLiteral("Application"), QString::fromLatin1(key), QString::fromUtf8(english));
}
QString enc(const char* key, const char* english) {
  return L(QStringLiteral("Encryption"), QString::fromLatin1(key), QString::fromUtf8(english));
}

// The read gives either the text or an error; the error is dropped, so a locked keyring and a
// missing item look the same to both callers.
std::optional<QString> keyringPassword() {
  const auto read = KeychainPasswordItem::databasePassword().readPassword();
  if (const auto* text = std::get_if<QString>(&read)) return *text;
  return std::nullopt;
}

// An empty path counts as no key file, and so does a folder at that path, since isFile() accepts
// files only.
bool keyFileExists(const NoteManager& store) {
  const QString path = store.encryptionKeyFileURL();
  return !path.isEmpty() && QFileInfo(path).isFile();
}

}  // namespace

StoreUnlock::StoreUnlock(NoteManager& store, UserDefaults* defaults) : store_(store), defaults_(defaults) {}

std::optional<QString> StoreUnlock::connectBeforeRunLoop() {
  // Checked before the keyring is read, so that it is asked only when there is something to open.
  if (!store_.databaseExists() || !keyFileExists(store_)) return std::nullopt;
  const auto password = keyringPassword();
  if (!password) return std::nullopt;
  // A wrong password and a damaged store end alike here; connectOrCreateDatabase() opens again and
  // tells them apart for the user.
  if (store_.openDatabase(*password) != OpenResult::ok) return std::nullopt;
  return password;
}

std::optional<QString> StoreUnlock::connectOrCreateDatabase() {
  if (!store_.databaseExists()) {
    // Leaving the set-up window without a password returns before createDatabase(), so nothing is
    // created and no alert appears.
    const auto password = runEncryptionWizard();
    if (!password) return std::nullopt;
    if (!store_.createDatabase(*password)) {
      showCannotCreateAlert();
      return std::nullopt;
    }
    return password;
  }

  // Tested before any password is asked for, because no password opens a store whose key file is
  // gone.
  if (!keyFileExists(store_)) {
    showCannotOpenAlert(enc("store-cannot-open.missing-key-file",
                            "The file that holds the key of the store is missing."));
    return std::nullopt;
  }
  std::optional<QString> password = keyringPassword();
  if (!password) password = runPasswordPrompt();
  // Only a wrong password goes round again. With a stale keyring item the first pass fails, the
  // alert shows and the prompt supplies the next try; cancelling it empties password and ends the
  // loop.
  while (password) {
    switch (store_.openDatabase(*password)) {
      case OpenResult::ok: return password;
      case OpenResult::wrongPassword:
        showWrongPasswordAlert();
        password = runPasswordPrompt();
        break;
      case OpenResult::missing:
        showCannotOpenAlert(enc("store-cannot-open.missing-file", "A file of the store is missing."));
        return std::nullopt;
      case OpenResult::damaged:
        showCannotOpenAlert(store_.lastOpenFailureReason());
        return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<QString> StoreUnlock::runPasswordPrompt() {
  PasswordPrompt prompt(nullptr, defaults_);
  const int code = ModalRunner::current().run(prompt);
  // Any code but 1 counts as cancelled, and whatever was typed is discarded.
  if (code != 1) return std::nullopt;
  return prompt.password();
}

std::optional<QString> StoreUnlock::runEncryptionWizard() {
  EncryptionSetup setup(nullptr, defaults_);
  const int code = ModalRunner::current().run(setup);
  if (code != 1) return std::nullopt;
  return setup.password();
}

void StoreUnlock::showWrongPasswordAlert() {
  Alert alert;
  alert.message = enc("wrong-encryption-password.question", "The encryption password is not correct.");
  alert.informative = enc("wrong-encryption-password.information",
                          "The password that you entered or the password obtained from the keyring is not "
                          "correct. Please enter the correct password.");
  alert.buttons = {app("generic.button.ok", "OK")};
  ModalRunner::current().runAlert(alert);
}

void StoreUnlock::showCannotOpenAlert(const QString& reason) {
  Alert alert;
  alert.message = enc("store-cannot-open.question", "The notes store cannot be opened.");
  // Makes a sentence of the reason: " file is cut short" becomes "File is cut short. " before the
  // fixed text. An empty reason adds nothing, and the test also keeps information[0] from reading
  // an empty string.
  QString information = reason.trimmed();
  if (!information.isEmpty() && !information.endsWith(QLatin1Char('.'))) information += QLatin1Char('.');
  if (!information.isEmpty()) {
    information[0] = information[0].toUpper();
    information += QLatin1Char(' ');
  }
  // arg() applies to the fixed text alone, before it is appended, so a "%1" inside the reason is
  // left as it is.
  information += enc("store-cannot-open.information", "Brimwald will quit now. Your files are left as they are, in %1.")
                     .arg(QDir::toNativeSeparators(store_.databaseBundleURL()));
  alert.informative = information;
  alert.buttons = {app("generic.button.quit", "Quit")};
  alert.style = AlertStyle::Critical;
  ModalRunner::current().runAlert(alert);
}

void StoreUnlock::showCannotCreateAlert() {
  Alert alert;
  alert.message = enc("store-cannot-create.question", "The notes store cannot be created.");
  // Names the folder that would hold the store, not the store itself: for /data/notes/store it
  // shows /data/notes.
  alert.informative = enc("store-cannot-create.information",
                          "Brimwald could not write the new store in %1. Brimwald will quit now.")
                          .arg(QDir::toNativeSeparators(QFileInfo(store_.databaseBundleURL()).absolutePath()));
  alert.buttons = {app("generic.button.quit", "Quit")};
  alert.style = AlertStyle::Critical;
  ModalRunner::current().runAlert(alert);
}

}  // namespace brimwald
