/*
 * Builds a dialog that asks one question over a solid orange ground and ends with a number. The
 * constructor makes the widgets, wires both buttons and nests the layouts; each click goes through
 * a public action method to ModalRunner::stopModal, which receives 0 or 1. The dialog therefore
 * has to be run through ModalRunner for the answer to arrive, since nothing here calls accept() or
 * reject().
 */
#include "app/RatingPromptViewController.h"

#include "kit/FlexibleBackgroundView.h"
#include "kit/FontExtensions.h"
#include "kit/Localization.h"
#include "kit/ModalRunner.h"
#include "kit/Palette.h"
#include "kit/RoundedRectButton.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace brimwald {

namespace {

QString text(const char* key, const char* english, const char* comment = "") {
  // The key is read as Latin-1 and the two texts as UTF-8, so the English wording may hold
  // characters outside ASCII while a key should stay plain.
  return L(QStringLiteral("Application"), QString::fromLatin1(key), QString::fromUtf8(english),
           QString::fromUtf8(comment));
}

}  // namespace

RatingPromptViewController::RatingPromptViewController(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("ratingPrompt"));
  setWindowTitle(text("rating-prompt.title", "Review Brimwald"));
  background_ = new FlexibleBackgroundView(this);
  background_->setSolidColor(Palette::brandOrangeColor());

  // Made without a parent: adding it to the layout of background_ below makes background_ its
  // parent and owner, and the same goes for the two buttons.
  auto* message = new QLabel(text("rating-prompt.message", "Would you like to write a review of Brimwald?",
                                  "Asks whether the user would like to review the application."));
  message->setWordWrap(true);
  message->setAlignment(Qt::AlignCenter);
  message->setFont(mediumBrimwaldFont(15));
  QPalette palette = message->palette();
  palette.setColor(QPalette::WindowText, Qt::white);
  message->setPalette(palette);

  cancel_ = new RoundedRectButton(text("generic.button.cancel", "Cancel", "Cancels the procedure."));
  cancel_->setObjectName(QStringLiteral("cancelButton"));
  cancel_->setColor(Qt::white);
  // Alpha 191 of 255 is about 75 percent opacity, so a highlight painted over the orange lets some
  // of it through.
  cancel_->setHighlightColor(QColor(255, 255, 255, 191));
  cancel_->setTextColor(QColor::fromRgbF(0.6f, 0.6f, 0.6f));
  cancel_->setHeightAdjustment(kButtonHeightAdjustment);
  continue_ = new RoundedRectButton(text("generic.button.continue", "Continue", "Goes on with the procedure."));
  continue_->setObjectName(QStringLiteral("continueButton"));
  continue_->setColor(Qt::white);
  continue_->setHighlightColor(QColor(255, 255, 255, 191));
  continue_->setTextColor(Palette::brandOrangeColor());
  continue_->setHeightAdjustment(kButtonHeightAdjustment);
  for (RoundedRectButton* button : {cancel_, continue_}) button->setMinimumSize(120, 34);
  connect(cancel_, &QAbstractButton::clicked, this, [this] { cancelButtonAction(); });
  connect(continue_, &QAbstractButton::clicked, this, [this] { continueButtonAction(); });

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(cancel_);
  buttons->addWidget(continue_);
  buttons->addStretch(1);
  auto* inner = new QVBoxLayout(background_);
  inner->setContentsMargins(24, 24, 24, 20);
  inner->setSpacing(18);
  inner->addWidget(message);
  inner->addLayout(buttons);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(background_);
  setMinimumWidth(360);
}

void RatingPromptViewController::cancelButtonAction() { ModalRunner::stopModal(this, 0); }

void RatingPromptViewController::continueButtonAction() { ModalRunner::stopModal(this, 1); }

}  // namespace brimwald
