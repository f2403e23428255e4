/*
 * Keeps one password in two line edits that share a grid cell, of which showPlain() shows one and
 * hides the other. Edits are not mirrored while typing: the hidden field may hold old text until
 * the next switch copies the visible text over. Other methods therefore ask which field is showing
 * before they read, write or focus.
 */
#include "app/PasswordEntry.h"

#include "app/UserDefaultsKeys.h"
#include "kit/Localization.h"
#include "kit/UserDefaults.h"

#include <QGridLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTextBoundaryFinder>

namespace brimwald {

// The finder starts at position 0 and each step passes one cluster. For "ab" it stops at 1 and 2,
// then returns -1, giving 2; an "e" followed by a combining accent gives 1.
int graphemeClusterCount(const QString& text) {
  if (text.isEmpty()) return 0;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  while (finder.toNextBoundary() != -1) ++count;
  return count;
}

bool isLongEnoughPassword(const QString& text) { return graphemeClusterCount(text) >= kMinimumPasswordLength; }

PasswordEntry::PasswordEntry(QWidget* parent, UserDefaults* defaults)
    : QWidget(parent), defaults_(defaults), layout_(new QGridLayout(this)), secure_(new QLineEdit(this)),
      button_(new QPushButton(this)) {
  layout_->setContentsMargins(0, 0, 0, 0);
  secure_->setObjectName(QStringLiteral("securePasswordField"));
  secure_->setEchoMode(QLineEdit::Password);
  secure_->setMinimumWidth(240);
  button_->setObjectName(QStringLiteral("showPasswordButton"));
  // Otherwise Return inside a dialog could press this button and reveal the password.
  button_->setAutoDefault(false);
  button_->setText(L({}, QStringLiteral("Show Password"), QStringLiteral("Show Password")));
  layout_->addWidget(secure_, 0, 0);
  layout_->addWidget(button_, 0, 1);
  connect(secure_, &QLineEdit::textChanged, this, [this](const QString& text) {
    // Only the visible field reports changes. showPlain() fills the field that is still hidden, so
    // a switch emits no passwordChanged.
    if (!secure_->isHidden()) emit passwordChanged(text);
  });
  connect(secure_, &QLineEdit::returnPressed, this, &PasswordEntry::returnPressed);
  connect(button_, &QPushButton::clicked, this, &PasswordEntry::toggle);
}

QString PasswordEntry::password() const {
  return plain_ && !plain_->isHidden() ? plain_->text() : secure_->text();
}

void PasswordEntry::setPassword(const QString& text) {
  if (plain_ && !plain_->isHidden()) plain_->setText(text);
  else secure_->setText(text);
}

// isHidden() tells the widget's own state. isVisible() would be false for both fields until the
// window is on screen, and password() would then read the wrong one in plain mode.
bool PasswordEntry::isShowingPlainText() const { return plain_ && !plain_->isHidden(); }

void PasswordEntry::ensurePlainField() {
  if (plain_) return;
  plain_ = new QLineEdit(this);
  plain_->setObjectName(QStringLiteral("plainPasswordField"));
  plain_->setMinimumWidth(secure_->minimumWidth());
  plain_->hide();
  layout_->addWidget(plain_, 0, 0);
  connect(plain_, &QLineEdit::textChanged, this, [this](const QString& text) {
    if (!plain_->isHidden()) emit passwordChanged(text);
  });
  connect(plain_, &QLineEdit::returnPressed, this, &PasswordEntry::returnPressed);
}

void PasswordEntry::showPlain(bool plain, bool store) {
  ensurePlainField();
  if (plain) {
    // Copies only on a real switch. After "abc" in bullets, a switch and a typed "d", the secure
    // field still holds "abc"; copying again would lose the "d".
    if (plain_->isHidden()) plain_->setText(secure_->text());
    secure_->hide();
    plain_->show();
  } else {
    if (!plain_->isHidden()) secure_->setText(plain_->text());
    plain_->hide();
    secure_->show();
  }
  focusField();
  button_->setText(plain ? L({}, QStringLiteral("Hide Password"), QStringLiteral("Hide Password"))
                         : L({}, QStringLiteral("Show Password"), QStringLiteral("Show Password")));
  if (store) (defaults_ ? *defaults_ : UserDefaults::standard()).set(UserDefaultsKeys::SecurePasswordEntry, !plain);
}

void PasswordEntry::toggle() { showPlain(!isShowingPlainText(), true); }

void PasswordEntry::showStoredMode() {
  const bool secure = (defaults_ ? *defaults_ : UserDefaults::standard()).boolValue(UserDefaultsKeys::SecurePasswordEntry);
  showPlain(!secure, false);
}

void PasswordEntry::focusField() {
  if (isShowingPlainText()) plain_->setFocus(Qt::OtherFocusReason);
  else secure_->setFocus(Qt::OtherFocusReason);
}

}  // namespace brimwald
