/*
 * Paints an opaque grey cover with a password form on it and keeps mouse clicks to itself. Return
 * in the field leads to passwordEntered(), which hands the text to the verify_ callback and calls
 * unlocked_ on acceptance. The view does not hide itself then; removing it is left to that
 * callback. hideControls() and showControls() switch between the picture alone and the full form.
 */
#include "kit/PrivacyShieldView.h"

#include "kit/Localization.h"
#include "kit/NamedImages.h"

#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QVBoxLayout>

namespace brimwald {

PrivacyShieldView::PrivacyShieldView(QWidget* parent)
    : QWidget(parent), imageView_(new QLabel(this)), tipTextField_(new QLabel(this)), passwordTextField_(new QLineEdit(this)) {
  setObjectName(QStringLiteral("privacyShieldOverlay"));
  imageView_->setObjectName(QStringLiteral("imageView"));
  imageView_->setAlignment(Qt::AlignCenter);
  tipTextField_->setObjectName(QStringLiteral("tipTextField"));
  tipTextField_->setAlignment(Qt::AlignCenter);
  tipTextField_->setWordWrap(true);
  tipTextField_->setText(L(QStringLiteral("Application"), QStringLiteral("privacy-shield-view.tip"),
                           QStringLiteral("Enter your password to show your notes."),
                           QStringLiteral("Asks for the password over the covered notes.")));
  passwordTextField_->setObjectName(QStringLiteral("passwordTextField"));
  passwordTextField_->setEchoMode(QLineEdit::Password);
  passwordTextField_->setFixedWidth(240);

  auto* layout = new QVBoxLayout(this);
  // This stretch and the equal one at the end share the spare height, which keeps the column
  // centred vertically.
  layout->addStretch(1);
  layout->addWidget(imageView_, 0, Qt::AlignHCenter);
  layout->addSpacing(12);
  layout->addWidget(tipTextField_);
  layout->addWidget(passwordTextField_, 0, Qt::AlignHCenter);
  layout->addStretch(1);

  connect(passwordTextField_, &QLineEdit::returnPressed, this, &PrivacyShieldView::passwordEntered);
  showImage(QStringLiteral("PrivacyIcon"));
}

void PrivacyShieldView::showImage(const QString& name) {
  imageView_->setPixmap(namedPixmap(name, {}, devicePixelRatioF()));
}

void PrivacyShieldView::hideControls() {
  showImage(QStringLiteral("PrivacyIconDisabled"));
  tipTextField_->hide();
  // Hiding the field also takes the keyboard focus from it, which is why showControls() asks for
  // the focus again after showing it.
  passwordTextField_->hide();
}

void PrivacyShieldView::showControls() {
  showImage(QStringLiteral("PrivacyIcon"));
  tipTextField_->show();
  passwordTextField_->show();
  makePasswordFieldFirstResponder();
}

void PrivacyShieldView::makePasswordFieldFirstResponder() {
  if (!window()) return;
  passwordTextField_->setFocus(Qt::OtherFocusReason);
}

void PrivacyShieldView::passwordEntered() {
  const QString password = passwordTextField_->text();
  if (password.isEmpty()) return;
  // An unset verify_ counts as a refusal, so the message below appears. When the password is
  // accepted but unlocked_ is unset, nothing further happens.
  if (verify_ && verify_(password)) {
    if (unlocked_) unlocked_();
    return;
  }
  tipTextField_->setText(L(QStringLiteral("Application"), QStringLiteral("invalid-password.privacy-shield-mode.message"),
                           QStringLiteral("The password you entered was invalid. Please try again."),
                           QStringLiteral("Explains that the entered password was invalid and they should try entering "
                                          "it again.")));
}

void PrivacyShieldView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  // Filling just the exposed part is enough, since Qt asks for the rest when it needs repainting.
  painter.fillRect(event->rect(), QColor::fromRgbF(0.9, 0.9, 0.9, 1.0));
}

// QWidget's own handlers ignore these events, which would pass them on to the parent; accepting
// them ends them here.
void PrivacyShieldView::mousePressEvent(QMouseEvent* event) { event->accept(); }
void PrivacyShieldView::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
void PrivacyShieldView::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }

}  // namespace brimwald
