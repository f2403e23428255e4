#pragma once
// Opening the store at launch: silently with the keyring's password before any window
// exists, else with the password prompt, or creating a new store through the encryption
// set-up window.
//
//   situation                                      result
//   no store; set-up left without a password       nothing (the launch quits)
//   no store; creation fails                       alert "cannot be created", nothing
//   store without its key file                     alert "cannot be opened", nothing
//   keyring read error (no item, locked, ...)      the prompt, no alert first
//   password does not open the key file            wrong-password alert, the prompt again
//   damaged store or key file, or a store file     alert "cannot be opened" with the store's
//     missing once the key file was found            reason (never the password), nothing
//   the user cancels the prompt                    nothing
//   a full disk, a folder or file that cannot be   the store opens for reading; the window
//     written                                        says why (AppDelegate retries writing)
//
// Every prompt and alert goes through ModalRunner::current(). The password that opened (or
// created) the store is handed back: the application keeps it in memory for the sync engine.
//
// Main thread only.

#include <QString>

#include <optional>

namespace brimwald {

class NoteManager;
class UserDefaults;

class StoreUnlock {
 public:
  explicit StoreUnlock(NoteManager& store, UserDefaults* defaults = nullptr);

  // The store opened with the keyring's password, silently: the password, or nothing.
  std::optional<QString> connectBeforeRunLoop();
  // The full unlock or creation with prompts and alerts: the password, or nothing (quit).
  std::optional<QString> connectOrCreateDatabase();

  // The password prompt (code 1: its password; otherwise nothing).
  std::optional<QString> runPasswordPrompt();
  // The set-up window (code 1: its password; otherwise nothing).
  std::optional<QString> runEncryptionWizard();

  void showWrongPasswordAlert();
  void showCannotOpenAlert(const QString& reason);
  void showCannotCreateAlert();

 private:
  NoteManager& store_;
  UserDefaults* defaults_;
};

}  // namespace brimwald
