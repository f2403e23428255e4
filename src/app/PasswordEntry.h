#pragma once
// A password field with a show/hide switch, used by every window that asks for the database
// password (the password prompt, the encryption set-up window, later the lock and
// change-password windows).
//
// The secure field (bullets, objectName "securePasswordField") is always there; the plain
// field ("plainPasswordField") is made on the first switch and lies over it in the same
// place. Exactly one of the two is visible, and its text is the password. Each switch copies
// the text across, focuses the field now shown, retitles the button ("showPasswordButton")
// "Show Password" or "Hide Password", and stores the user default "SecurePasswordEntry"
// (true while the bullets show).
//
// A new database password must have at least kMinimumPasswordLength user-perceived
// characters (grapheme clusters: "👍🏽" counts once).
//
// Main thread only.

#include <QWidget>

class QLineEdit;
class QPushButton;
class QGridLayout;

namespace brimwald {

class UserDefaults;

inline constexpr int kMinimumPasswordLength = 6;

// The number of user-perceived characters of a text.
int graphemeClusterCount(const QString& text);
bool isLongEnoughPassword(const QString& text);

class PasswordEntry : public QWidget {
  Q_OBJECT
 public:
  // defaults: where "SecurePasswordEntry" is stored (UserDefaults::standard() when null).
  explicit PasswordEntry(QWidget* parent = nullptr, UserDefaults* defaults = nullptr);

  // The text of the visible field.
  QString password() const;
  void setPassword(const QString& text);
  bool isShowingPlainText() const;
  // The switch: flips between the two fields (and stores the default).
  void toggle();
  // Shows the mode stored in "SecurePasswordEntry" without storing anything.
  void showStoredMode();
  // Gives the visible field the keyboard focus.
  void focusField();

  QLineEdit* secureField() const { return secure_; }
  // The field shown now.
  QLineEdit* visibleField() const { return isShowingPlainText() ? plain_ : secure_; }
  QLineEdit* plainField() const { return plain_; }
  QPushButton* showPasswordButton() const { return button_; }

 signals:
  void passwordChanged(const QString& text);
  // Return in the visible field.
  void returnPressed();

 private:
  void ensurePlainField();
  void showPlain(bool plain, bool store);

  UserDefaults* defaults_;
  QGridLayout* layout_;
  QLineEdit* secure_;
  QLineEdit* plain_ = nullptr;
  QPushButton* button_;
};

}  // namespace brimwald
