/*
 * Asks the user before quitting during a sync and turns the answer into yes or no.
 * applicationShouldTerminate lets the quit through at once unless the sync callback reports true
 * and the stored default still wants the question; otherwise, if no quit window is up, it runs
 * QuitViewController modally with its countdown started. Ticks, buttons and closing all end in one
 * dialog code, where 1 means quit, and the check box is looked at only for that code.
 */
#include "app/QuitWhileSyncing.h"

#include "app/UserDefaultsKeys.h"
#include "kit/Localization.h"
#include "kit/ModalRunner.h"
#include "kit/TextHelpers.h"
#include "kit/UserDefaults.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

namespace brimwald {

namespace {

QString app(const char* key, const char* english, const char* comment) {
  return L(QStringLiteral("Application"), QString::fromLatin1(key), QString::fromUtf8(english), QString::fromUtf8(comment));
}

}  // namespace

QuitViewController::QuitViewController(std::function<bool()> isSyncing, QWidget* parent)
    : QDialog(parent), isSyncing_(std::move(isSyncing)), infoTextField_(new QLabel(this)),
      suppressionButton_(new QCheckBox(this)), quitButton_(new QPushButton(this)), cancelButton_(new QPushButton(this)) {
  setObjectName(QStringLiteral("QuitWindow"));
  setWindowTitle(app("quit-during-sync.window-title", "Syncing", "Title of the window that asks before quitting during a sync."));
  setModal(true);

  auto* question = new QLabel(app("quit-during-sync.question", "Brimwald is still syncing. Quit anyway?",
                                  "Asks whether to quit while a sync is going on."),
                              this);
  question->setObjectName(QStringLiteral("questionLabel"));
  QFont bold = question->font();
  bold.setBold(true);
  question->setFont(bold);
  question->setWordWrap(true);

  infoTextField_->setObjectName(QStringLiteral("infoTextField"));
  infoTextField_->setWordWrap(true);
  suppressionButton_->setObjectName(QStringLiteral("suppressionButton"));
  suppressionButton_->setText(app("quit-during-sync.suppression.title", "Do not ask again",
                                  "Check box that stops the question before quitting during a sync."));
  quitButton_->setObjectName(QStringLiteral("quitButton"));
  quitButton_->setText(app("quit-during-sync.quit.title", "Quit Now", "Quits at once, without waiting for the sync."));
  quitButton_->setDefault(true);
  cancelButton_->setObjectName(QStringLiteral("cancelButton"));
  cancelButton_->setText(L(QStringLiteral("Application"), QStringLiteral("generic.button.cancel"), QStringLiteral("Cancel")));
  // Keeps Quit Now as the default even when Cancel has the focus: an auto-default button would
  // take that role over.
  cancelButton_->setAutoDefault(false);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(suppressionButton_);
  buttons->addStretch(1);
  buttons->addWidget(cancelButton_);
  buttons->addWidget(quitButton_);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(question);
  layout->addWidget(infoTextField_);
  layout->addSpacing(8);
  layout->addLayout(buttons);

  connect(quitButton_, &QPushButton::clicked, this, &QuitViewController::defaultAction);
  connect(cancelButton_, &QPushButton::clicked, this, &QuitViewController::cancelAction);
  // Escape and closing end the window through reject(): the countdown must stop as well.
  connect(this, &QDialog::finished, this, [this](int) { timer_.cancel(); });

  updateInfoText();
  setMinimumWidth(480);
}

// The constructor calls this once to show the full count, and each tick calls it again. The
// placeholders are found by their text, so a translation may put them in either order, and the
// number is formatted by the default locale.
void QuitViewController::updateInfoText() {
  QString text = app("quit-during-sync.information", "If you do nothing, %@ will automatically quit in %d seconds.",
                     "Explains that if the user does nothing, the software {app name} will automatically quit in "
                     "{number of seconds} seconds.");
  text.replace(QStringLiteral("%@"), applicationName());
  text.replace(QStringLiteral("%d"), QLocale().toString(countdownSeconds_));
  infoTextField_->setText(text);
}

// The constructor does not start the countdown, so whoever runs the window must call this first.
// While a timer is active the same one is handed back, so a second call does not double the pace.
KitTimer& QuitViewController::countdownTimer() {
  if (!timer_.isActive()) {
    timer_ = KitTimer::repeating(kTickIntervalMs, this, [this] { countdownTick(); });
  }
  return timer_;
}

// Counts first and decides afterwards. From 30, ticks 1 to 29 leave 29 down to 1 and go on while
// the sync runs; tick 30 reaches 0 and quits. If the sync ends just before tick 5, that tick shows
// 25 and quits. An empty isSyncing_ ends the window on the first tick.
void QuitViewController::countdownTick() {
  --countdownSeconds_;
  updateInfoText();
  if (countdownSeconds_ > 0 && isSyncing_ && isSyncing_()) return;
  timer_.cancel();
  done(1);
}

void QuitViewController::defaultAction() {
  timer_.cancel();
  done(1);
}

void QuitViewController::cancelAction() {
  timer_.cancel();
  done(0);
}

// ---- the question ----------------------------------------------------------------------------

QuitWhileSyncing::QuitWhileSyncing(std::function<bool()> isSyncing, UserDefaults* defaults)
    : isSyncing_(std::move(isSyncing)), defaults_(defaults) {}

bool QuitWhileSyncing::applicationShouldTerminate() {
  UserDefaults& defaults = defaults_ ? *defaults_ : UserDefaults::standard();
  const bool ask = defaults.boolValue(UserDefaultsKeys::ShowQuitWhileSyncingConfirmation);
  if (!isSyncing_ || !isSyncing_()) return true;
  if (!ask) return true;
  if (quitWindow_) return false;

  QuitViewController window(isSyncing_);
  quitWindow_ = &window;
  window.countdownTimer();
  const int code = ModalRunner::current().run(window);
  // The window object outlives its run, and the QPointer would clear itself only when the function
  // returns. Resetting it here makes isQuitWindowShowing false as soon as the question is
  // answered.
  quitWindow_ = nullptr;
  if (code != 1) return false;
  if (window.suppressionButton()->isChecked()) defaults.set(UserDefaultsKeys::ShowQuitWhileSyncingConfirmation, false);
  return true;
}

}  // namespace brimwald
