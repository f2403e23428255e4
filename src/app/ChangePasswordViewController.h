#pragma once
// The change-password window: an application-modal dialog ("ChangePasswordWindow") in two steps.
//
//   Step 1: the current password. Continue ("continueButton", or Return in the field) checks it
//     against the store's key file once per submit; a wrong one shows "Invalid password. Please
//     try again." in "titleLabel" and keeps what was typed. The right one is kept as
//     oldPassword() and step 2 begins: the prompt reads "Enter the NEW password:", the field is
//     emptied, the button reads "Save" and is disabled, the tips ("tipsLabel") show, and the
//     window grows from kInitialViewHeight to kNewPasswordWindowHeight with its top edge kept.
//   Step 2: the new password. Save is enabled from 6 user-perceived characters (grapheme
//     clusters) on; Save or Return ends the dialog with 1 only then. There is no way back.
// Cancel ("cancelButton"), Escape and closing end it with 0 in either step.
//
// The field opens in the mode stored in "SecurePasswordEntry" (PasswordEntry). The store's side
// (re-sealing the key file, the keyring, the confirmation) is AppDelegate::changeEncryptionPassword.
//
// Main thread only; run through ModalRunner so that tests answer it.

#include <QDialog>

#include <functional>

class QLabel;
class QPushButton;

namespace brimwald {

class PasswordEntry;
class UserDefaults;

class ChangePasswordViewController : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kInitialViewHeight = 120;
  static constexpr int kNewPasswordWindowHeight = 201;

  // verify: whether a password opens the store (NoteManager::verifyPassword).
  explicit ChangePasswordViewController(std::function<bool(const QString&)> verify, QWidget* parent = nullptr,
                                        UserDefaults* defaults = nullptr);

  // The current password, once verified (empty before).
  const QString& oldPassword() const { return oldPassword_; }
  // The visible field's text.
  QString newPassword() const;
  // Step 2: the tips show.
  bool isAskingForNewPassword() const;

  void continueAction();
  void cancelAction();

  QLabel* titleLabel() const { return titleLabel_; }
  QLabel* tipsLabel() const { return tipsLabel_; }
  PasswordEntry* passwordEntry() const { return entry_; }
  QPushButton* continueButton() const { return continueButton_; }
  QPushButton* cancelButton() const { return cancelButton_; }

 private:
  void controlTextDidChange(const QString& text);

  std::function<bool(const QString&)> verify_;
  QLabel* titleLabel_;
  PasswordEntry* entry_;
  QLabel* tipsLabel_;
  QPushButton* continueButton_;
  QPushButton* cancelButton_;
  QString oldPassword_;
};

}  // namespace brimwald
