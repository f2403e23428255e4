/*
 * Builds the pane that starts or resets a sync and shows how the engine is doing. The constructor
 * lays out the widgets and then subscribes to the engine's notifications and to the user defaults;
 * from then on the display follows those. The sync actions check the engine, tell or ask the user
 * and request a run, but leave the indicator and the status text to the notifications. A run that
 * began before the pane existed is caught up with in viewDidAppear, where
 * progressIndicatorIsAnimated_ decides whether the status line belongs to a run or to the idle
 * text.
 */
#include "app/SyncPrefsViewController.h"

#include "app/TransformerNumberToLastSyncString.h"
#include "app/UserDefaultsKeys.h"
#include "foundation/MainQueue.h"
#include "kit/Localization.h"
#include "kit/ModalRunner.h"
#include "kit/UserDefaults.h"
#include "sync/Cloud.h"
#include "sync/CloudNames.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace brimwald {

namespace {

// Keys are read as Latin-1, but the English text and the comment as UTF-8, so the text may hold
// characters such as the ellipsis of the reset button and a key may not.
QString text(const char* key, const char* english, const char* comment = "") {
  return L(QStringLiteral("Application"), QString::fromLatin1(key), QString::fromUtf8(english),
           QString::fromUtf8(comment));
}

// The engine's own words, not translated.
const QString kIdleText = QStringLiteral("Idle");

}  // namespace

// The services pointer is moved into the base class, so the parameter is empty afterwards: the
// transformer's clock and everything in the body come through this->services().
SyncPrefsViewController::SyncPrefsViewController(std::shared_ptr<const PrefsServices> services, QWidget* parent)
    : PrefsPane(std::move(services), parent),
      transformer_(std::make_unique<TransformerNumberToLastSyncString>(this->services().sharedClock())) {
  setObjectName(QStringLiteral("syncPrefsPane"));

  syncButton_ = new QPushButton(text("sync-prefs.sync-now", "Sync Now"));
  syncButton_->setObjectName(QStringLiteral("syncNowButton"));
  resetButton_ = new QPushButton(text("sync-prefs.reset", "Reset Syncing…"));
  resetButton_->setObjectName(QStringLiteral("resetSyncButton"));
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(syncButton_);
  buttons->addWidget(resetButton_);
  buttons->addStretch(1);

  progressIndicator_ = new QProgressBar;
  progressIndicator_->setObjectName(QStringLiteral("syncProgressIndicator"));
  progressIndicator_->setTextVisible(false);
  // A range with a width gives an ordinary, still bar; startIndicator sets an empty range to make
  // it turn.
  progressIndicator_->setRange(0, 1);
  progressIndicator_->setFixedWidth(80);
  progressIndicator_->setMaximumHeight(12);
  // After the text, so that the text lines up with the other values; it keeps its place while
  // hidden, so that a wrapped reason does not rewrap when it shows.
  QSizePolicy keep = progressIndicator_->sizePolicy();
  keep.setRetainSizeWhenHidden(true);
  progressIndicator_->setSizePolicy(keep);
  progressIndicator_->hide();
  progressText_ = new QLabel;
  progressText_->setObjectName(QStringLiteral("syncProgressText"));
  progressText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  progressText_->setMinimumWidth(260);
  // A paused sync's reason runs to a few lines.
  progressText_->setWordWrap(true);
  auto* progressRow = new QHBoxLayout;
  progressRow->addWidget(progressText_, 1);
  progressRow->addWidget(progressIndicator_, 0, Qt::AlignTop);

  lastSync_ = new QLabel;
  lastSync_->setObjectName(QStringLiteral("lastSyncText"));
  lastSync_->setMinimumWidth(260);

  syncBarCheckbox_ = new QCheckBox(text("sync-prefs.sync-bar", "Show the sync bar in the viewer's sidebar"));
  syncBarCheckbox_->setObjectName(QStringLiteral("syncBarCheckbox"));

  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  form->addRow(text("sync-prefs.status.label", "Status:"), progressRow);
  form->addRow(text("sync-prefs.last-sync.label", "Last sync:"), lastSync_);
  form->addRow(QString(), syncBarCheckbox_);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 20);
  layout->setSpacing(14);
  layout->addLayout(form);
  layout->addLayout(buttons);
  layout->addStretch(1);

  connect(syncButton_, &QPushButton::clicked, this, [this] { syncAction(); });
  connect(resetButton_, &QPushButton::clicked, this, [this] { resetSyncAction(); });
  // Connected to clicked, not toggled: the setChecked below, which only mirrors the stored value,
  // does not emit clicked and so neither writes the default again nor posts.
  connect(syncBarCheckbox_, &QCheckBox::clicked, this, [this] { syncBarCheckboxAction(); });

  // viewDidLoad
  progressText_->setText(kIdleText);
  // The callbacks hold a QPointer, which turns null when the pane is destroyed. The delayed block
  // needs it most: it waits in the main queue and can come due after the pane has gone.
  const QPointer<SyncPrefsViewController> self(this);
  notificationManager_.observe(QString::fromLatin1(CloudNotificationNames::syncStarted), [self](const Notification&) {
    if (self) self->startIndicator();
  });
  notificationManager_.observe(QString::fromLatin1(CloudNotificationNames::syncFinished), [self](const Notification&) {
    if (!self) return;
    // Every finish schedules its own reset.
    self->services().mainQueue().dispatchAfter(kIdleDelayMs, [self] {
      if (!self) return;
      self->stopIndicator();
      self->showIdleText();
    });
  });
  notificationManager_.observe(QString::fromLatin1(CloudNotificationNames::syncProgressMessage),
                               [self](const Notification& notification) {
                                 if (!self) return;
                                 const QVariant message =
                                     notification.userInfo.value(QString::fromLatin1(CloudUserInfoKeys::progressMessage));
                                 // A missing key gives an invalid variant, which fails this test,
                                 // so the text shown before stays. Converting without the test
                                 // would blank the line.
                                 if (message.typeId() == QMetaType::QString) self->progressText_->setText(message.toString());
                               });
  UserDefaults& defaults = this->services().defaults();
  // The key holds the opposite of the box: true stored there means an unticked box.
  syncBarCheckbox_->setChecked(!defaults.boolValue(UserDefaultsKeys::SyncBarDisabled));
  // The signal comes for every key, hence the test. With the pane as context object, Qt drops the
  // connection when the pane is destroyed.
  connect(&defaults, &UserDefaults::changed, this, [this](const QString& key) {
    if (key == UserDefaultsKeys::LastCloudKitSyncStatus) updateLastSync();
  });
  updateLastSync();
  // Measured last, when the layout is complete and the status and last-sync lines have their first
  // texts.
  recordInitialViewHeight();
}

// Defined here because the header only forward-declares the transformer, and unique_ptr needs the
// complete type to delete it.
SyncPrefsViewController::~SyncPrefsViewController() = default;

// Asks the engine for its trouble at each call and keeps no copy, so the line shows the state of
// that moment. An empty reason means that the account can be used.
void SyncPrefsViewController::showIdleText() {
  const QString trouble = services().engine().accountTrouble();
  // The reason goes in at %1, so a translation of this text has to keep that marker.
  progressText_->setText(trouble.isEmpty() ? kIdleText
                                           : text("sync-prefs.status.paused", "Paused: %1",
                                                  "Sync is paused; {the engine's reason}").arg(trouble));
  // The window takes the pane's height: measure it again for the reason's lines.
  recordInitialViewHeight();
  // A hidden pane must not size the window, which then belongs to another tab. Its new height is
  // recorded above and applied by viewDidAppear.
  if (isVisible()) resizeWindowToPane();
}

void SyncPrefsViewController::viewDidAppear() {
  // A run that started before this pane was created posted its start when nothing here was
  // listening. An indicator already turning is left alone.
  if (services().engine().isSyncing() && !progressIndicatorIsAnimated_) startIndicator();
  // While the indicator turns, the line belongs to the progress messages, and the reset after the
  // finish will replace them. Otherwise the text is written anew, since the account's trouble may
  // have come or gone since the last showing.
  if (!progressIndicatorIsAnimated_) showIdleText();
  // A day may have passed since the line was written ("Today" becomes "Yesterday").
  updateLastSync();
  // Comes after the texts are set, because a wrapped reason changes the height the pane needs.
  resizeWindowToPane();
}

// The gate in front of both sync actions. It shows at most one alert: with a run under way and the
// network gone, the user hears only of the run.
bool SyncPrefsViewController::engineCanSyncNow() {
  Cloud& engine = services().engine();
  // A running sync is told first, then a missing connection.
  if (engine.isSyncing()) {
    announceAlreadySyncing();
    return false;
  }
  if (!engine.isReachable()) {
    announceNoReachability();
    return false;
  }
  return true;
}

void SyncPrefsViewController::syncAction() {
  if (!engineCanSyncNow()) return;
  // Only a request: the indicator starts when the engine posts syncStarted, so nothing turns if no
  // run begins.
  services().engine().sync(CloudSyncPurpose::userInitiated);
}

void SyncPrefsViewController::resetSyncAction() {
  // Checked before the question, so that nobody is asked to confirm a reset that cannot start.
  if (!engineCanSyncNow()) return;
  Cloud& engine = services().engine();
  if (!confirmResetSync()) return;
  // Set only after the user confirmed, so Cancel leaves the flag as it was, and before the
  // request, so that it is already in place when the run is asked for.
  engine.setForceSyncToResetAll(true);
  engine.sync(CloudSyncPurpose::userReset);
}

void SyncPrefsViewController::syncBarCheckboxAction() {
  // The box has already changed when clicked arrives, so this is the new state. Ticking it gives
  // shown = true, stores false under SyncBarDisabled and posts syncBarEnabled.
  const bool shown = syncBarCheckbox_->checkState() != Qt::Unchecked;
  // Written first: the sidebar reads it when it hears the post.
  services().defaults().set(UserDefaultsKeys::SyncBarDisabled, !shown);
  NotificationCenter::defaultCenter().post(QString::fromLatin1(shown ? CloudNotificationNames::syncBarEnabled
                                                                     : CloudNotificationNames::syncBarDisabled));
}

void SyncPrefsViewController::announceAlreadySyncing() {
  Alert alert;
  alert.message = text("already-syncing.question", "The software is already syncing.",
                       "Briefly informs the user that the software is already in the middle of a sync.");
  alert.informative = text("already-syncing.information", "Please wait until the current sync is finished and then try again.",
                           "Informs the user that they should wait until the current sync is finished and then try again.");
  alert.buttons = {text("generic.button.ok", "OK", "Proceed with the procedure.")};
  // With a single button there is nothing to learn from the answer, so it is dropped.
  ModalRunner::current().runAlert(alert);
}

void SyncPrefsViewController::announceNoReachability() {
  Alert alert;
  alert.message = text("no-reachability.question", "Your computer isn't connected to the internet.",
                       "Briefly informs the user that there isn't an internet connection.");
  alert.informative = text("no-reachability.information",
                           "Syncing requires an internet connection. Make sure your computer is connected to the "
                           "internet and try again.",
                           "Informs the user that they should wait until they have an internet connection and then try again.");
  alert.buttons = {text("generic.button.ok", "OK", "Proceed with the procedure.")};
  ModalRunner::current().runAlert(alert);
}

bool SyncPrefsViewController::confirmResetSync() {
  Alert alert;
  alert.message = text("reset-syncing.question", "Are you sure you want to reset syncing with your cloud account?",
                       "Asks the user if they want to reset syncing with their cloud account.");
  alert.informative = text(
      "reset-syncing.information",
      "Proceeding will re-sync ALL of the information on your computer to your cloud account and vice versa. This can "
      "be useful if you're experiencing syncing problems.\n\n"
      "Depending upon the amount of information to sync and the speed of your internet connection, it can take a long "
      "time to finish. Please leave the software running until the sync is complete.",
      "Explains to the user that resetting sync will cause everything to be resent and redownloaded. Also explains "
      "that duplicates won't be created and the process may take a long time depending upon the amount of data and "
      "internet speed.");
  // The order carries meaning: the return line compares with the first button. With Cancel placed
  // first, choosing it would start the reset.
  alert.buttons = {text("generic.button.reset", "Reset", "Reset the relevant thing."),
                   text("generic.button.cancel", "Cancel", "Cancels the procedure.")};
  // Any answer other than the first button counts as no.
  return ModalRunner::current().runAlert(alert) == kAlertFirstButtonReturn;
}

// Can be called while the indicator already turns, since it only sets the same state again. The
// flag is the pane's own record, which viewDidAppear reads.
void SyncPrefsViewController::startIndicator() {
  progressIndicatorIsAnimated_ = true;
  progressIndicator_->setRange(0, 0);  // turning
  progressIndicator_->show();
}

void SyncPrefsViewController::stopIndicator() {
  progressIndicatorIsAnimated_ = false;
  // Leaves the turning mode, which Qt ties to a range of 0 to 0.
  progressIndicator_->setRange(0, 1);
  progressIndicator_->hide();
}

// A stored 0 reads "Never". A value the transformer cannot read gives no string, and the line is
// then left blank instead of keeping an outdated time.
void SyncPrefsViewController::updateLastSync() {
  const auto shown = transformer_->transformedValue(services().defaults().object(UserDefaultsKeys::LastCloudKitSyncStatus));
  lastSync_->setText(shown.value_or(QString()));
}

}  // namespace brimwald
