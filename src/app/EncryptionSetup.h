#pragma once
// The encryption set-up window, run when no store exists yet: a few pages that say what is
// encrypted and that a lost password cannot be recovered, then the page ("Password") where
// the user chooses the database password.
//
// Controls (objectName): the page stack "setupPages"; on the first pages "continueButton1",
// "continueButton2", "skipButton1", "previousButton2"; on the password page the PasswordEntry
// and "savePasswordButton". Save Password is enabled from 6 user-perceived characters on;
// Return in the field does the same, under the same rule. Either ends the dialog with code 1.
// Closing the window ends it with 0 (the launch then quits).
//
// The window always opens with the password in plain characters and the switch titled
// "Hide Password", and stores false under "SecurePasswordEntry".
//
// Main thread only; run through ModalRunner.

#include <QDialog>

class QPushButton;
class QStackedWidget;

namespace brimwald {

class PasswordEntry;
class UserDefaults;

class EncryptionSetup : public QDialog {
  Q_OBJECT
 public:
  explicit EncryptionSetup(QWidget* parent = nullptr, UserDefaults* defaults = nullptr);

  QString password() const;
  PasswordEntry* passwordEntry() const { return entry_; }
  QStackedWidget* pages() const { return pages_; }
  QPushButton* savePasswordButton() const { return save_; }
  bool isOnPasswordPage() const;

  void nextPage();
  void previousPage();
  void skipToPasswordPage();
  // Ends with code 1 when the password is long enough; otherwise nothing.
  void encrypt();

 private:
  void updateSaveButton();
  // Gives the shown page's Continue button the focus and makes it the button Return presses
  // (the password page: the password field, whose Return saves).
  void settlePage();

  QStackedWidget* pages_;
  PasswordEntry* entry_ = nullptr;
  QPushButton* save_ = nullptr;
};

}  // namespace brimwald
