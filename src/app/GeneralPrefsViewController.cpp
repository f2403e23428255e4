/*
 * Lays out the pane once, in the constructor, and leaves the traffic between a control and its key
 * to bindComboBox() and bindCheckBox(). After that, code here runs only when the pane appears or
 * one of the two buttons is clicked. Both button actions write to the same UserDefaults object the
 * controls were bound to, taken from services(), and do not touch the controls themselves. The
 * inner layouts are built without a parent; the outer layout adopts them, which also makes the
 * pane the parent of their controls.
 */
#include "app/GeneralPrefsViewController.h"

#include "app/UserDefaultsKeys.h"
#include "editor/ContentTextView.h"
#include "foundation/NotificationCenter.h"
#include "kit/Localization.h"
#include "kit/UserDefaults.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace brimwald {

namespace {

// The key is read as Latin-1 but the English text as UTF-8, so typographic characters belong in
// the text, not in the key.
QString text(const char* key, const char* english, const char* comment = "") {
  return L(QStringLiteral("Application"), QString::fromLatin1(key), QString::fromUtf8(english),
           QString::fromUtf8(comment));
}

// The box is created without a parent and gets one when its layout joins the pane's layout, so a
// box that is never added to a layout would leak. The object name stays the same in every
// language, unlike the title.
QCheckBox* boundCheckBox(const QString& title, const QString& key, UserDefaults& defaults, const char* objectName) {
  auto* box = new QCheckBox(title);
  box->setObjectName(QString::fromLatin1(objectName));
  bindCheckBox(box, key, false, &defaults);
  return box;
}

}  // namespace

GeneralPrefsViewController::GeneralPrefsViewController(std::shared_ptr<const PrefsServices> services, QWidget* parent)
    : PrefsPane(std::move(services), parent) {
  setObjectName(QStringLiteral("generalPrefsPane"));
  // this-> is required: the constructor's parameter hides the inherited services(), and it was
  // already moved from in the initializer list.
  UserDefaults& defaults = this->services().defaults();
  using K = UserDefaultsKeys;

  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  auto* textSize = new QComboBox;
  textSize->setObjectName(QStringLiteral("textSizePopUp"));
  // The binding below is given only the box, the key and the defaults, and the items carry no data
  // of their own. It can therefore tell the choices apart only by index (Small 0, Medium 1, Large
  // 2) or by translated text, so keep the order when editing this list.
  textSize->addItems({text("general-prefs.text-size.small", "Small"), text("general-prefs.text-size.medium", "Medium"),
                      text("general-prefs.text-size.large", "Large")});
  bindComboBox(textSize, K::UITextSize, &defaults);
  form->addRow(text("general-prefs.text-size.label", "List text size:"), textSize);

  auto* behaviour = new QVBoxLayout;
  behaviour->setSpacing(4);
  behaviour->addWidget(boundCheckBox(text("general-prefs.new-notes-in-viewer", "Create new notes in the viewer window"),
                                     K::CreateNotesInViewerWindow, defaults, "createNotesInViewerCheckbox"));
  behaviour->addWidget(boundCheckBox(text("general-prefs.dark-theme", "Use the dark theme"), K::UseDarkUITheme,
                                     defaults, "darkThemeCheckbox"));
  form->addRow(text("general-prefs.behaviour.label", "Windows:"), behaviour);

  auto* questions = new QVBoxLayout;
  questions->setSpacing(4);
  questions->addWidget(boundCheckBox(text("general-prefs.confirm.delete-notes", "Ask before deleting notes"),
                                     K::ShowNoteDeletionConfirmation, defaults, "confirmNoteDeletionCheckbox"));
  questions->addWidget(boundCheckBox(text("general-prefs.confirm.delete-attachments", "Ask before deleting attachments"),
                                     K::ShowPhotoDeletionConfirmation, defaults, "confirmPhotoDeletionCheckbox"));
  questions->addWidget(boundCheckBox(text("general-prefs.confirm.empty-trash", "Ask before emptying the Trash"),
                                     K::ShowEmptyTrashConfirmation, defaults, "confirmEmptyTrashCheckbox"));
  questions->addWidget(boundCheckBox(text("general-prefs.confirm.large-attachments", "Ask before adding large attachments"),
                                     K::ShowLargeAttachmentConfirmation, defaults, "confirmLargeAttachmentCheckbox"));
  questions->addWidget(boundCheckBox(text("general-prefs.confirm.quit-while-syncing", "Ask before quitting during a sync"),
                                     K::ShowQuitWhileSyncingConfirmation, defaults, "confirmQuitWhileSyncingCheckbox"));
  form->addRow(text("general-prefs.questions.label", "Questions:"), questions);

  confirmationResetButton_ = new QPushButton(text("general-prefs.reset-confirmations", "Reset Confirmations"));
  confirmationResetButton_->setObjectName(QStringLiteral("confirmationResetButton"));
  confirmationResetButton_->setToolTip(text("general-prefs.reset-confirmations.help",
                                            "Asks every confirmation question again, also those you chose not to be asked."));
  factoryResetButton_ = new QPushButton(text("general-prefs.factory-reset", "Restore Defaults"));
  factoryResetButton_->setObjectName(QStringLiteral("factoryResetButton"));
  factoryResetButton_->setToolTip(text("general-prefs.factory-reset.help",
                                       "Returns every preference to its original setting."));
  connect(confirmationResetButton_, &QPushButton::clicked, this, [this] { confirmationResetAction(); });
  connect(factoryResetButton_, &QPushButton::clicked, this, [this] { factoryResetAction(); });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(confirmationResetButton_);
  buttons->addWidget(factoryResetButton_);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 20);
  layout->setSpacing(16);
  layout->addLayout(form);
  // The stretch takes up spare height, which keeps the form at the top and the buttons at the
  // bottom.
  layout->addStretch(1);
  layout->addLayout(buttons);
  // Comes last, so that the base class finds the pane with its rows and buttons in place.
  recordInitialViewHeight();
}

void GeneralPrefsViewController::viewDidAppear() { resizeWindowToPane(); }

void GeneralPrefsViewController::confirmationResetAction() {
  UserDefaults& defaults = services().defaults();
  using K = UserDefaultsKeys;
  // These are the keys of the five boxes in the "Questions:" row. A question added there needs its
  // key here too, or the button would leave it switched off.
  for (const QString& key : {K::ShowNoteDeletionConfirmation, K::ShowPhotoDeletionConfirmation,
                             K::ShowEmptyTrashConfirmation, K::ShowLargeAttachmentConfirmation,
                             K::ShowQuitWhileSyncingConfirmation}) {
    defaults.set(key, true);
  }
}

void GeneralPrefsViewController::factoryResetAction() {
  // The values go back before the notification is posted, so an observer that reads the text size
  // in response finds the restored one. The post does not depend on whether the size really
  // changed.
  services().defaults().revertToInitialValues();
  NotificationCenter::defaultCenter().post(QString::fromLatin1(kEntryTextScaleChangedNotification), this);
}

}  // namespace brimwald
