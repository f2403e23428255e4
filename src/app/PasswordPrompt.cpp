/*
 * Wraps a PasswordEntry in a dialog and lets the length of its text decide whether OK can be used.
 * Each change of the text runs updateOkButton(), and both OK and Return consult the button's state
 * before ending the dialog. Whether the password is the right one is not tested here; the caller
 * reads password() and finds out.
 */
#include "app/PasswordPrompt.h"

#include "app/PasswordEntry.h"
#include "kit/Localization.h"
#include "kit/ModalRunner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace brimwald {

PasswordPrompt::PasswordPrompt(QWidget* parent, UserDefaults* defaults)
    : QDialog(parent), entry_(new PasswordEntry(this, defaults)), ok_(new QPushButton(this)),
      cancel_(new QPushButton(this)) {
  setObjectName(QStringLiteral("PasswordWindow"));
  setWindowTitle(L(QStringLiteral("Encryption"), QStringLiteral("password-prompt.window-title"),
                   QStringLiteral("Unlock Brimwald")));
  setModal(true);

  auto* title = new QLabel(L(QStringLiteral("Encryption"), QStringLiteral("password-prompt.question"),
                             QStringLiteral("Enter the password of your notes.")),
                           this);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  auto* info = new QLabel(L(QStringLiteral("Encryption"), QStringLiteral("password-prompt.information"),
                            QStringLiteral("Your notes are encrypted. Brimwald needs their password to open them.")),
                          this);
  info->setWordWrap(true);

  ok_->setObjectName(QStringLiteral("okButton"));
  ok_->setText(L(QStringLiteral("Application"), QStringLiteral("generic.button.ok"), QStringLiteral("OK")));
  cancel_->setObjectName(QStringLiteral("cancelButton"));
  cancel_->setText(L(QStringLiteral("Application"), QStringLiteral("generic.button.cancel"), QStringLiteral("Cancel")));
  // Return is handled by the field itself, so that it never reaches a disabled OK.
  for (QPushButton* button : {ok_, cancel_}) {
    button->setAutoDefault(false);
    button->setDefault(false);
  }

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(cancel_);
  buttons->addWidget(ok_);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(title);
  layout->addWidget(info);
  layout->addSpacing(8);
  layout->addWidget(entry_);
  layout->addSpacing(8);
  layout->addLayout(buttons);

  connect(ok_, &QPushButton::clicked, this, [this] {
    if (ok_->isEnabled()) done(1);
  });
  connect(cancel_, &QPushButton::clicked, this, [this] { done(0); });
  connect(entry_, &PasswordEntry::passwordChanged, this, [this] { updateOkButton(); });
  // The field emits returnPressed at any length, so the button's state is checked here: with five
  // characters Return does nothing.
  connect(entry_, &PasswordEntry::returnPressed, this, [this] {
    if (ok_->isEnabled()) done(1);
  });
  // The mode is set first, so that the button is judged by the field now showing. The explicit
  // update is needed because switching modes emits no passwordChanged; a new prompt is empty and
  // starts with OK disabled.
  entry_->showStoredMode();
  updateOkButton();
  setMinimumWidth(440);
}

// Still readable after done(), because the entry lives as long as the dialog.
QString PasswordPrompt::password() const { return entry_->password(); }

// "abcde" counts 5 and leaves OK disabled; "abcdef" counts 6 and enables it.
void PasswordPrompt::updateOkButton() { ok_->setEnabled(isLongEnoughPassword(entry_->password())); }

}  // namespace brimwald
