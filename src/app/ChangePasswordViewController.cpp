/*
 * Leads the user through the two-step password dialog and applies the result to the store. The
 * dialog checks the current password through a callback, rearranges itself for the new one and
 * closes with 1 once that is acceptable. AppDelegate then passes both passwords to the store and,
 * after success, replaces the copy in memory before reporting. Whether the tips label is hidden is
 * the dialog's only record of its step, so the label must change together with the rest of the
 * step.
 */
#include "app/ChangePasswordViewController.h"

#include "app/AppDelegate.h"
#include "app/PasswordEntry.h"
#include "kit/Localization.h"
#include "kit/ModalRunner.h"
#include "store/NoteManager.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace brimwald {

namespace {

// The English text is both key and default, so rewording it here also changes the key that
// translations are found by.
QString plainText(const char* text) { return L({}, QString::fromUtf8(text), QString::fromUtf8(text)); }

QString encryption(const char* key, const char* english, const char* comment) {
  return L(QStringLiteral("Encryption"), QString::fromLatin1(key), QString::fromUtf8(english), QString::fromUtf8(comment));
}

}  // namespace

// Leaves the dialog in step 1, with oldPassword_ empty and Continue enabled even for an empty
// field, since verify_ judges whatever was typed. The child widgets are parented to the dialog and
// deleted with it.
ChangePasswordViewController::ChangePasswordViewController(std::function<bool(const QString&)> verify, QWidget* parent,
                                                           UserDefaults* defaults)
    : QDialog(parent), verify_(std::move(verify)), titleLabel_(new QLabel(this)), entry_(new PasswordEntry(this, defaults)),
      tipsLabel_(new QLabel(this)), continueButton_(new QPushButton(this)), cancelButton_(new QPushButton(this)) {
  setObjectName(QStringLiteral("ChangePasswordWindow"));
  setWindowTitle(encryption("change-password.window-title", "Change Encryption Password",
                            "Title of the window that changes the database password."));
  setModal(true);

  titleLabel_->setObjectName(QStringLiteral("titleLabel"));
  titleLabel_->setText(encryption("change-password.current.title", "Enter your CURRENT password:",
                                  "Asks for the password in use before a new one is chosen."));
  QFont bold = titleLabel_->font();
  bold.setBold(true);
  titleLabel_->setFont(bold);

  tipsLabel_->setObjectName(QStringLiteral("tipsLabel"));
  tipsLabel_->setText(encryption("change-password.tips",
                                 "Use at least 6 characters. A lost password cannot be recovered, so keep it "
                                 "somewhere safe.",
                                 "Advice shown while the user types a new database password."));
  tipsLabel_->setWordWrap(true);
  // Without this explicit hide the tips would appear together with the dialog, and step 1 would be
  // taken for step 2.
  tipsLabel_->hide();

  continueButton_->setObjectName(QStringLiteral("continueButton"));
  continueButton_->setText(encryption("change-password.continue.title", "Continue", "Submits the current password."));
  cancelButton_->setObjectName(QStringLiteral("cancelButton"));
  cancelButton_->setText(L(QStringLiteral("Application"), QStringLiteral("generic.button.cancel"), QStringLiteral("Cancel")));
  // Return is answered by the field itself, so that it never reaches a disabled Save.
  for (QPushButton* button : {continueButton_, cancelButton_}) {
    button->setAutoDefault(false);
    button->setDefault(false);
  }

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(cancelButton_);
  buttons->addWidget(continueButton_);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(14, 12, 14, 12);
  layout->setSpacing(6);
  // The window's height is set by the steps, not by the layout.
  layout->setSizeConstraint(QLayout::SetNoConstraint);
  layout->addWidget(titleLabel_);
  layout->addWidget(entry_);
  layout->addWidget(tipsLabel_);
  layout->addStretch(1);
  layout->addLayout(buttons);

  connect(continueButton_, &QPushButton::clicked, this, &ChangePasswordViewController::continueAction);
  connect(cancelButton_, &QPushButton::clicked, this, &ChangePasswordViewController::cancelAction);
  connect(entry_, &PasswordEntry::returnPressed, this, &ChangePasswordViewController::continueAction);
  connect(entry_, &PasswordEntry::passwordChanged, this, &ChangePasswordViewController::controlTextDidChange);

  entry_->showStoredMode();
  // A minimum height of 0 leaves room for the fixed heights of the steps, 120 at first and 201
  // later; only the width is held at 460 or more.
  setMinimumSize(460, 0);
  resize(460, kInitialViewHeight);
}

QString ChangePasswordViewController::newPassword() const { return entry_->password(); }

// isHidden reads the label's own flag, so the answer stays right while the dialog itself is off
// the screen, where isVisible would be false in both steps.
bool ChangePasswordViewController::isAskingForNewPassword() const { return !tipsLabel_->isHidden(); }

// Serves the button and the Return key in both steps. The first successful submit turns the dialog
// into step 2 without closing it; the next acceptable one closes it.
void ChangePasswordViewController::continueAction() {
  if (isAskingForNewPassword()) {
    // Return reaches here as well as Save: the length is checked for both.
    if (continueButton_->isEnabled() && isLongEnoughPassword(newPassword())) done(1);
    return;
  }
  const QString password = entry_->password();
  // A missing callback counts as a refusal. The message replaces the prompt and stays until a
  // password is accepted.
  if (!verify_ || !verify_(password)) {
    titleLabel_->setText(plainText("Invalid password. Please try again."));
    return;
  }
  // Kept before the fields are emptied, because the same entry supplies the new password next.
  oldPassword_ = password;
  titleLabel_->setText(plainText("Enter the NEW password:"));
  // Both fields are emptied, so that the current password cannot turn up as the new one when the
  // entry switches between them. The tips are still hidden here, so controlTextDidChange ignores
  // the change and the button has to be disabled by hand below.
  entry_->secureField()->clear();
  if (entry_->plainField()) entry_->plainField()->clear();
  continueButton_->setText(plainText("Save"));
  continueButton_->setEnabled(false);
  tipsLabel_->show();
  // Taller, the top edge where it was.
  QRect frame = geometry();
  // QRect::setHeight moves only the bottom edge: a frame over rows 300 to 419 becomes 300 to 500.
  frame.setHeight(kNewPasswordWindowHeight);
  setGeometry(frame);
  entry_->focusField();
}

void ChangePasswordViewController::cancelAction() { done(0); }

void ChangePasswordViewController::controlTextDidChange(const QString& text) {
  // Typing in step 1 must not touch the button, or a short current password could not be
  // submitted.
  if (!isAskingForNewPassword()) return;
  continueButton_->setEnabled(isLongEnoughPassword(text));
}

// ---- the AppDelegate's side ------------------------------------------------------------------

void AppDelegate::changeEncryptionPassword() {
  NoteManager* store = store_;
  ChangePasswordViewController window([store](const QString& password) { return store->verifyPassword(password); },
                                      nullptr, defaults_);
  // Any result other than 1 means the user backed out, and nothing has been changed yet.
  if (ModalRunner::current().run(window) != 1) return;
  const QString oldPassword = window.oldPassword();
  const QString newPassword = window.newPassword();
  // Checked again on the text actually read out, so that the store is not handed a short password
  // whatever ended the dialog.
  if (!isLongEnoughPassword(newPassword)) return;

  const QString ok = L(QStringLiteral("Application"), QStringLiteral("generic.button.ok"), QStringLiteral("OK"),
                       QStringLiteral("Proceed with the procedure."));
  // On failure the password in memory is left alone and goes on matching the store.
  if (!store_->changePassword(oldPassword, newPassword)) {
    Alert alert;
    alert.message = encryption("encryption-password-change-failed.question", "Your password could not be changed.",
                               "Informs the user that the encryption password was not changed.");
    alert.informative = encryption("encryption-password-change-failed.information",
                                   "Your current password is still in effect.",
                                   "Explains that the password in use stays the same after a failed change.");
    alert.buttons = {ok};
    alert.style = AlertStyle::Critical;
    ModalRunner::current().runAlert(alert);
    return;
  }
  // The sync engine opens the store with the password held in memory.
  setDatabasePassword(newPassword);

  Alert alert;
  alert.message = encryption("encryption-password-changed.question", "Your password was successfully changed.",
                             "Informs the user that the encryption password was successfully changed.");
  // A keyring error does not undo the change: the store and the copy in memory already use the new
  // password, so only the advice to the user differs.
  if (store_->lastKeychainError()) {
    alert.informative = encryption(
        "encryption-password-changed.keyring-failed.information",
        "Your new password is now in effect. Please use this new password whenever the software prompts. It could "
        "not be saved to your keyring, so Brimwald will ask for it the next time you launch it.",
        "Informs the user that the new password is in effect but the keyring refused to store it.");
  } else {
    alert.informative = encryption(
        "encryption-password-changed.information",
        "Your new password is now in effect. Please use this new password whenever the software prompts. For your "
        "convenience, the new password has also been saved to your keyring.",
        "Informs the user that they should use their new password which also has been updated in the Keychain.");
  }
  alert.buttons = {ok};
  alert.style = AlertStyle::Informational;
  ModalRunner::current().runAlert(alert);
}

}  // namespace brimwald
