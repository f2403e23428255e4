/*
 * Builds the two password dialogs and the AppDelegate steps that switch the note lock on and off
 * and lift the covers. Each dialog hands the typed text to a verify callback and ends with code 1
 * when that returns true; the AppDelegate passes NoteManager::verifyPassword and acts on the code
 * ModalRunner returns. A switch runs in a fixed order: the password where one is required, the
 * setting in the store, the alert, then privacyShieldModeEnabled_. A cancelled dialog or a refused
 * save returns early and leaves that flag as it was.
 */
#include "app/PrivacyShield.h"

#include "app/AppDelegate.h"
#include "app/PasswordEntry.h"
#include "kit/FlexibleBackgroundView.h"
#include "kit/Localization.h"
#include "kit/ModalRunner.h"
#include "kit/Palette.h"
#include "kit/RoundedRectButton.h"
#include "store/NoteManager.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace brimwald {

namespace {

// Both dialogs show this text after a failed check. The English sentence is passed as the key and
// as the default, so rewording it here also changes the key that translations are looked up by.
QString invalidPasswordText() {
  return L({}, QStringLiteral("Invalid password. Please try again."), QStringLiteral("Invalid password. Please try again."));
}

QString okButtonTitle() {
  return L(QStringLiteral("Application"), QStringLiteral("generic.button.ok"), QStringLiteral("OK"),
           QStringLiteral("Proceed with the procedure."));
}

// Writes "privacyEnabled" through one save request; false when the store refused it.
bool storePrivacySetting(NoteManager& store, const char* value) {
  SaveRequest request;
  request.append(SaveTransaction(SaveTransactionType::putSetting,
                                 Setting(QString::fromLatin1(Settings::privacyEnabled), QString::fromLatin1(value))));
  return store.saveRequest(request);
}

// The argument picks only the headline: true says the notes could not be locked, false that they
// could not be unlocked. The explanation and the single OK button are the same for both.
void showSaveFailure(bool locking) {
  Alert alert;
  alert.message = locking ? L(QStringLiteral("Encryption"), QStringLiteral("privacy-mode-save-failed.lock.question"),
                              QStringLiteral("Your notes could not be locked."),
                              QStringLiteral("Tells the user that switching the note lock on failed."))
                          : L(QStringLiteral("Encryption"), QStringLiteral("privacy-mode-save-failed.unlock.question"),
                              QStringLiteral("Your notes could not be unlocked."),
                              QStringLiteral("Tells the user that switching the note lock off failed."));
  alert.informative = L(QStringLiteral("Encryption"), QStringLiteral("privacy-mode-save-failed.information"),
                        QStringLiteral("Brimwald could not write the setting into your notes' store. Nothing was changed."),
                        QStringLiteral("Explains that the note lock setting could not be saved and stays as it was."));
  alert.buttons = {okButtonTitle()};
  alert.style = AlertStyle::Critical;
  ModalRunner::current().runAlert(alert);
}

}  // namespace

// ---- the unlock window -------------------------------------------------------------------------

PrivacyShieldViewController::PrivacyShieldViewController(std::function<bool(const QString&)> verify,
                                                         std::function<void()> unlocked, QWidget* parent,
                                                         UserDefaults* defaults)
    : QDialog(parent), verify_(std::move(verify)), unlocked_(std::move(unlocked)),
      backgroundView_(new FlexibleBackgroundView(this)), titleLabel_(new QLabel(backgroundView_)),
      entry_(new PasswordEntry(backgroundView_, defaults)), continueButton_(new RoundedRectButton(backgroundView_)) {
  // The initialisers rely on the member order in the header: backgroundView_ is declared before
  // titleLabel_, entry_ and continueButton_, which take it as their parent. Moved below them, it
  // would reach them uninitialised.
  setObjectName(QStringLiteral("PrivacyShieldWindow"));
  setWindowTitle(L(QStringLiteral("Encryption"), QStringLiteral("privacy-shield.window-title"),
                   QStringLiteral("Brimwald Is Locked"), QStringLiteral("Title of the window that unlocks the notes.")));
  setModal(true);

  backgroundView_->setObjectName(QStringLiteral("backgroundView"));
  backgroundView_->setSolidColor(Palette::brandOrangeColor());

  titleLabel_->setObjectName(QStringLiteral("titleLabel"));
  titleLabel_->setText(L(QStringLiteral("Encryption"), QStringLiteral("privacy-shield.unlock.title"),
                         QStringLiteral("Your notes are locked. Enter your password to show them."),
                         QStringLiteral("Asks for the password that uncovers the windows.")));
  titleLabel_->setWordWrap(true);
  QFont bold = titleLabel_->font();
  bold.setBold(true);
  titleLabel_->setFont(bold);
  QPalette labelPalette = titleLabel_->palette();
  // The label sits on the solid orange ground, so its text is white; the button reverses the pair,
  // a white body with an orange title.
  labelPalette.setColor(QPalette::WindowText, Qt::white);
  titleLabel_->setPalette(labelPalette);

  continueButton_->setObjectName(QStringLiteral("continueButton"));
  continueButton_->setColor(Qt::white);
  continueButton_->setHighlightColor(QColor::fromRgbF(1.0, 1.0, 1.0, 0.75));
  continueButton_->setTextColor(Palette::brandOrangeColor());
  continueButton_->setHeightAdjustment(4.0);
  // The title takes the text colour set before it.
  continueButton_->setTitle(L(QStringLiteral("Encryption"), QStringLiteral("privacy-shield.continue.title"),
                              QStringLiteral("Continue"), QStringLiteral("Submits the password.")));
  continueButton_->setMinimumSize(120, 30);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(continueButton_);

  auto* inner = new QVBoxLayout(backgroundView_);
  inner->setContentsMargins(20, 20, 20, 20);
  inner->addWidget(titleLabel_);
  inner->addSpacing(8);
  inner->addWidget(entry_);
  inner->addSpacing(8);
  inner->addLayout(buttons);

  auto* outer = new QVBoxLayout(this);
  // Only the inner layout has margins, so the orange background reaches the window's edges while
  // the contents stay 20 pixels inside.
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(backgroundView_);

  connect(continueButton_, &QAbstractButton::clicked, this, &PrivacyShieldViewController::continueAction);
  connect(entry_, &PasswordEntry::returnPressed, this, &PrivacyShieldViewController::continueAction);
  entry_->showStoredMode();
  setMinimumWidth(460);
}

// An empty verify_ counts as a wrong password, because the test stops before calling it. With the
// right password the callback runs first and the window ends second, so whoever gets code 1 finds
// the covers already lifted. A wrong one does not reach done: the modal run goes on with the error
// as the title, and the user can submit again.
void PrivacyShieldViewController::continueAction() {
  if (verify_ && verify_(entry_->password())) {
    if (unlocked_) unlocked_();
    done(1);
    return;
  }
  titleLabel_->setText(invalidPasswordText());
}

// QDialog answers Escape with reject(), which would end the window with 0 and send
// runPrivacyShieldUnlockWindow on to requestQuit. Other keys keep the normal dialog handling.
void PrivacyShieldViewController::keyPressEvent(QKeyEvent* event) {
  // No cancel: Escape leaves the window up.
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

// ---- the lock confirmation window ------------------------------------------------------------

EnablePrivacyShieldViewController::EnablePrivacyShieldViewController(std::function<bool(const QString&)> verify,
                                                                     QWidget* parent, UserDefaults* defaults)
    : QDialog(parent), verify_(std::move(verify)), titleLabel_(new QLabel(this)), entry_(new PasswordEntry(this, defaults)),
      continueButton_(new QPushButton(this)), cancelButton_(new QPushButton(this)) {
  setObjectName(QStringLiteral("EnablePrivacyShieldWindow"));
  setWindowTitle(L(QStringLiteral("Encryption"), QStringLiteral("enable-privacy-shield.window-title"),
                   QStringLiteral("Confirm Your Password"), QStringLiteral("Title of the window that confirms the password.")));
  setModal(true);

  titleLabel_->setObjectName(QStringLiteral("titleLabel"));
  titleLabel_->setText(L(QStringLiteral("Encryption"), QStringLiteral("enable-privacy-shield.title"),
                         QStringLiteral("Enter your password to confirm."),
                         QStringLiteral("Asks for the password before the note lock changes.")));
  titleLabel_->setWordWrap(true);
  QFont bold = titleLabel_->font();
  bold.setBold(true);
  titleLabel_->setFont(bold);

  continueButton_->setObjectName(QStringLiteral("continueButton"));
  continueButton_->setText(L(QStringLiteral("Encryption"), QStringLiteral("privacy-shield.continue.title"),
                             QStringLiteral("Continue"), QStringLiteral("Submits the password.")));
  cancelButton_->setObjectName(QStringLiteral("cancelButton"));
  cancelButton_->setText(L(QStringLiteral("Application"), QStringLiteral("generic.button.cancel"), QStringLiteral("Cancel")));
  // Return is answered by the field itself.
  for (QPushButton* button : {continueButton_, cancelButton_}) {
    // A QPushButton inside a QDialog is auto-default unless told otherwise, so Return in the field
    // could also click one: Cancel would end the dialog, and Continue would check the password a
    // second time.
    button->setAutoDefault(false);
    button->setDefault(false);
  }

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(cancelButton_);
  buttons->addWidget(continueButton_);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(titleLabel_);
  layout->addSpacing(8);
  layout->addWidget(entry_);
  layout->addSpacing(8);
  layout->addLayout(buttons);

  connect(continueButton_, &QPushButton::clicked, this, &EnablePrivacyShieldViewController::continueAction);
  connect(cancelButton_, &QPushButton::clicked, this, &EnablePrivacyShieldViewController::cancelAction);
  connect(entry_, &PasswordEntry::returnPressed, this, &EnablePrivacyShieldViewController::continueAction);
  entry_->showStoredMode();
  setMinimumWidth(440);
}

// Success is reported by the code alone: there is no callback as in the unlock window, and the
// AppDelegate method that ran the dialog carries on when it sees 1.
void EnablePrivacyShieldViewController::continueAction() {
  if (verify_ && verify_(entry_->password())) {
    done(1);
    return;
  }
  titleLabel_->setText(invalidPasswordText());
}

// 0 equals QDialog::Rejected, so one test, != 1, covers Cancel, Escape and closing.
void EnablePrivacyShieldViewController::cancelAction() { done(0); }

// ---- the lock on the AppDelegate -------------------------------------------------------------

bool AppDelegate::hidePrivacyShieldsIfValidPassword(const QString& password) {
  // A wrong password returns with the covers still up; true means hidePrivacyShields has already
  // run.
  if (!store_->verifyPassword(password)) return false;
  hidePrivacyShields();
  return true;
}

// Repeats until the password is right or the quit goes through. For example, the user closes the
// window and run gives 0; if requestQuit then returns false, the next pass asks again. The right
// password there lifts the covers through the callback, run gives 1 and the loop ends.
void AppDelegate::runPrivacyShieldUnlockWindow() {
  NoteManager* store = store_;
  // Code that runs during the modal window could destroy the AppDelegate. The QPointer then reads
  // null, and both the callback and the loop stop before they touch its members.
  const QPointer<AppDelegate> self(this);
  for (;;) {
    // The window is made anew on each pass, so an error text from the last one does not carry
    // over.
    PrivacyShieldViewController window([store](const QString& password) { return store->verifyPassword(password); },
                                       [self] {
                                         if (self) self->hidePrivacyShields();
                                       },
                                       nullptr, defaults_);
    if (ModalRunner::current().run(window) == 1) return;
    if (!self) return;
    // Closed without the password: the application quits, covered.
    if (requestQuit()) return;
  }
}

// Does nothing when the lock is already on. A cancelled confirmation returns silently, while a
// refused save is reported. No cover goes up here: the setting is meant for the next launch.
void AppDelegate::enablePrivacyShieldMode() {
  if (privacyShieldModeEnabled_) return;
  NoteManager* store = store_;
  EnablePrivacyShieldViewController window([store](const QString& password) { return store->verifyPassword(password); },
                                           nullptr, defaults_);
  if (ModalRunner::current().run(window) != 1) return;
  // The lock counts only once the store holds it.
  if (!storePrivacySetting(*store_, SettingsValues::yes)) {
    showSaveFailure(true);
    return;
  }
  Alert alert;
  alert.message = L(QStringLiteral("Encryption"), QStringLiteral("privacy-mode-activated.question"),
                    QStringLiteral("Notes locked."),
                    QStringLiteral("Briefly informs the user that they have successfully activated privacy mode."));
  alert.informative =
      L(QStringLiteral("Encryption"), QStringLiteral("privacy-mode-activated.information"),
        QStringLiteral("The next time you launch Brimwald, your notes will be hidden until you enter your password."),
        QStringLiteral("Informs the user that the next time they launch the software that they should enter the same "
                       "password to gain access to their notes."));
  alert.buttons = {okButtonTitle()};
  alert.style = AlertStyle::Informational;
  ModalRunner::current().runAlert(alert);
  privacyShieldModeEnabled_ = true;
}

void AppDelegate::disablePrivacyShieldMode() {
  // Whoever sits at a covered screen must know the password to switch the lock off.
  if (privacyShieldsShowing_) {
    NoteManager* store = store_;
    EnablePrivacyShieldViewController window([store](const QString& password) { return store->verifyPassword(password); },
                                             nullptr, defaults_);
    if (ModalRunner::current().run(window) != 1) return;
  }
  // As when locking, the store goes first. If it refuses, the flag stays true, which fits the
  // alert's statement that nothing was changed.
  if (!storePrivacySetting(*store_, SettingsValues::no)) {
    showSaveFailure(false);
    return;
  }
  Alert alert;
  alert.message = L({}, QStringLiteral("Notes Unlocked."), QStringLiteral("Notes Unlocked."));
  alert.informative = L({}, QStringLiteral("You will no longer be asked to enter your password when you launch Brimwald."),
                        QStringLiteral("You will no longer be asked to enter your password when you launch Brimwald."));
  alert.buttons = {L({}, QStringLiteral("OK"), QStringLiteral("OK"))};
  alert.style = AlertStyle::Informational;
  ModalRunner::current().runAlert(alert);
  privacyShieldModeEnabled_ = false;
}

// The flag alone picks the direction. Neither path flips it unless it runs to its end, so calling
// this again after a cancelled dialog offers the same change.
void AppDelegate::changePrivacyShieldMode() {
  if (privacyShieldModeEnabled_) disablePrivacyShieldMode();
  else enablePrivacyShieldMode();
}

}  // namespace brimwald
