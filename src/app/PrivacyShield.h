#pragma once
// The note lock's two password windows. The lock itself (remembered in the store's Setting
// "privacyEnabled", covers at the next launch until the database password is given) is part of
// the AppDelegate: enablePrivacyShieldMode, disablePrivacyShieldMode, changePrivacyShieldMode,
// hidePrivacyShieldsIfValidPassword and runPrivacyShieldUnlockWindow live in PrivacyShield.cpp.
//
//   PrivacyShieldViewController ("PrivacyShieldWindow"): the unlock window over the covers at
//     launch. It ends with code 1 only when the password opens the store's key file (it calls
//     its unlocked callback, which lifts the covers, just before). It has no cancel: Escape does
//     nothing, and closing the window ends it with 0, which the shell answers by quitting, so
//     the covers never go without the password.
//   EnablePrivacyShieldViewController ("EnablePrivacyShieldWindow"): asks for the password
//     before the notes are locked (and before the lock is switched off while the covers show).
//     Code 1 with the right password, 0 by Cancel, Escape or closing.
//
// A wrong or empty password shows "Invalid password. Please try again." in the title label
// ("titleLabel") and keeps the window. The password is checked once per submit (the continue
// button "continueButton" or Return), never per keystroke: each check decrypts the key file.
// Both windows open with the field mode stored in "SecurePasswordEntry" (PasswordEntry).
//
// Main thread only; run through ModalRunner so that tests answer them.

#include <QDialog>

#include <functional>

class QLabel;
class QAbstractButton;
class QPushButton;

namespace brimwald {

class FlexibleBackgroundView;
class NoteManager;
class PasswordEntry;
class RoundedRectButton;
class UserDefaults;

class PrivacyShieldViewController : public QDialog {
  Q_OBJECT
 public:
  // verify: whether a password opens the store (NoteManager::verifyPassword); unlocked: runs
  // when it does, before the window ends.
  PrivacyShieldViewController(std::function<bool(const QString&)> verify, std::function<void()> unlocked,
                              QWidget* parent = nullptr, UserDefaults* defaults = nullptr);

  PasswordEntry* passwordEntry() const { return entry_; }
  QLabel* titleLabel() const { return titleLabel_; }
  RoundedRectButton* continueButton() const { return continueButton_; }

  // Checks the visible field's text; ends the window with 1 when it is right.
  void continueAction();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::function<bool(const QString&)> verify_;
  std::function<void()> unlocked_;
  FlexibleBackgroundView* backgroundView_;
  QLabel* titleLabel_;
  PasswordEntry* entry_;
  RoundedRectButton* continueButton_;
};

class EnablePrivacyShieldViewController : public QDialog {
  Q_OBJECT
 public:
  EnablePrivacyShieldViewController(std::function<bool(const QString&)> verify, QWidget* parent = nullptr,
                                    UserDefaults* defaults = nullptr);

  PasswordEntry* passwordEntry() const { return entry_; }
  QLabel* titleLabel() const { return titleLabel_; }
  QPushButton* continueButton() const { return continueButton_; }
  QPushButton* cancelButton() const { return cancelButton_; }

  void continueAction();
  void cancelAction();

 private:
  std::function<bool(const QString&)> verify_;
  QLabel* titleLabel_;
  PasswordEntry* entry_;
  QPushButton* continueButton_;
  QPushButton* cancelButton_;
};

}  // namespace brimwald
