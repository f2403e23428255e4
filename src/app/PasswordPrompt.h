#pragma once
// The modal password prompt of the store unlock: one password field with its show/hide
// switch, OK and Cancel. OK ("okButton") is enabled from 6 user-perceived characters on;
// Return submits only while it is enabled. OK ends the dialog with code 1; Cancel
// ("cancelButton"), Escape and closing the window end it with 0.
//
// The field opens in the mode stored in "SecurePasswordEntry" (bullets or plain text).
// Main thread only; run through ModalRunner so that tests answer it.

#include <QDialog>

class QPushButton;

namespace brimwald {

class PasswordEntry;
class UserDefaults;

class PasswordPrompt : public QDialog {
  Q_OBJECT
 public:
  explicit PasswordPrompt(QWidget* parent = nullptr, UserDefaults* defaults = nullptr);

  QString password() const;
  PasswordEntry* passwordEntry() const { return entry_; }
  QPushButton* okButton() const { return ok_; }

 private:
  void updateOkButton();

  PasswordEntry* entry_;
  QPushButton* ok_;
  QPushButton* cancel_;
};

}  // namespace brimwald
