/*
 * Lets the user set the display size, the bold first line and the default font of notes, with the
 * user defaults as the only store. The constructor builds the controls with provisional values;
 * viewWillAppear then loads the stored ones, with updatingControls_ raised so that loading is not
 * taken for a user's change. Each action writes to the defaults first, and what is shown is
 * derived from them afterwards: the sample is restyled by reading the default attributes back. The
 * font popover works directly on the sample and hands its text to the callback for storing.
 */
#include "app/TextPrefsViewController.h"

#include "app/DefaultEntryAttributes.h"
#include "app/UserDefaultsKeys.h"
#include "editor/ContentTextView.h"
#include "editor/FontViewController.h"
#include "foundation/NotificationCenter.h"
#include "kit/Localization.h"
#include "kit/Popover.h"
#include "kit/UserDefaults.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

namespace brimwald {

namespace {

QString text(const char* key, const char* english, const char* comment = "") {
  return L(QStringLiteral("Application"), QString::fromLatin1(key), QString::fromUtf8(english),
           QString::fromUtf8(comment));
}

}  // namespace

TextPrefsViewController::TextPrefsViewController(std::shared_ptr<const PrefsServices> services, QWidget* parent)
    : PrefsPane(std::move(services), parent) {
  setObjectName(QStringLiteral("textPrefsPane"));
  // A bare pointer, which the sample view and its attributes provider keep, so the defaults must
  // outlive the sample.
  UserDefaults* defaults = &this->services().defaults();

  slider_ = new QSlider(Qt::Horizontal);
  slider_->setObjectName(QStringLiteral("entryFontSizeSlider"));
  slider_->setRange(1, 9);
  slider_->setSingleStep(1);
  slider_->setPageStep(1);
  slider_->setTickInterval(1);
  slider_->setTickPosition(QSlider::TicksBelow);
  // Set before the signal is connected, so this provisional value is not stored.
  slider_->setValue(kDefaultSizeStep);
  auto* smaller = new QLabel(text("text-prefs.size.smaller", "Smaller"));
  auto* larger = new QLabel(text("text-prefs.size.larger", "Larger"));
  auto* sizeRow = new QHBoxLayout;
  sizeRow->addWidget(smaller);
  sizeRow->addWidget(slider_, 1);
  sizeRow->addWidget(larger);

  boldFirstLine_ = new QCheckBox(text("text-prefs.bold-first-line", "Show the first line of a note in bold"));
  boldFirstLine_->setObjectName(QStringLiteral("boldFirstLineButton"));

  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  form->addRow(text("text-prefs.size.label", "Note text size:"), sizeRow);
  form->addRow(QString(), boldFirstLine_);

  auto* sampleTitle = new QLabel(text("text-prefs.sample.label", "Font of new notes:"));
  sample_ = new ContentTextView(nullptr, defaults);
  sample_->setObjectName(QStringLiteral("defaultFontTextView"));
  sample_->setDefaultEntryTextAttributesProvider([defaults] { return defaultEntryTextAttributes(defaults); });
  sample_->setForPreferences(true);
  sample_->setReadOnly(true);
  sample_->setFixedHeight(96);
  // Never empty: the font popover stores the attributes of the sample's first character.
  sample_->setAttributedString(AttributedString(
      text("text-prefs.sample.text", "The quick brown fox jumps over the lazy dog.",
           "Sample text shown in the default font of new notes."),
      defaultEntryTextAttributes(defaults)));

  changeFontButton_ = new QPushButton(text("text-prefs.change-font", "Change Font…"));
  changeFontButton_->setObjectName(QStringLiteral("changeFontButton"));
  restoreButton_ = new QPushButton(text("text-prefs.restore-font", "Restore Default Font"));
  restoreButton_->setObjectName(QStringLiteral("restoreDefaultFontButton"));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(restoreButton_);
  buttons->addWidget(changeFontButton_);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 20);
  layout->setSpacing(10);
  layout->addLayout(form);
  layout->addSpacing(6);
  layout->addWidget(sampleTitle);
  layout->addWidget(sample_);
  layout->addLayout(buttons);
  layout->addStretch(1);

  // valueChanged and toggled also fire when code sets the value. Without the flag, merely showing
  // the tab could write the defaults and post a scale change.
  connect(slider_, &QSlider::valueChanged, this, [this] {
    if (!updatingControls_) entryFontSizeSliderAction();
  });
  connect(boldFirstLine_, &QCheckBox::toggled, this, [this] {
    if (!updatingControls_) boldFirstLineButtonAction();
  });
  connect(changeFontButton_, &QPushButton::clicked, this, [this] { changeFontAction(); });
  connect(restoreButton_, &QPushButton::clicked, this, [this] { restoreDefaultFontAction(); });
  // Measured once the layout holds all its rows.
  recordInitialViewHeight();
}

void TextPrefsViewController::viewWillAppear() {
  UserDefaults& defaults = services().defaults();
  updatingControls_ = true;
  const qint64 step = defaults.integer(UserDefaultsKeys::EntryFontSizeConstant);
  // Limited to 9 while still 64 bits wide, since narrowing a huge number to int first could turn
  // it into a small valid step. A stored 7 shows 7, 12 shows 9 and -2 shows 5; the corrected step
  // is only displayed, not written back.
  slider_->setValue(step > 0 ? int(std::min<qint64>(step, 9)) : kDefaultSizeStep);
  boldFirstLine_->setChecked(!defaults.boolValue(UserDefaultsKeys::UnboldFirstLineOfText));
  updatingControls_ = false;
  // The default font may have changed while the tab was hidden, so the sample is restyled at each
  // showing.
  applyDefaultAttributesToSample();
  sample_->setForPreferences(true);
}

void TextPrefsViewController::viewDidAppear() { resizeWindowToPane(); }

void TextPrefsViewController::entryFontSizeSliderAction() {
  // Stored before the post, so that a listener reading the key finds the new step. The slider
  // keeps Qt's default tracking, so a drag from 5 to 8 does this for each step it reports on the
  // way, not just on release.
  services().defaults().set(UserDefaultsKeys::EntryFontSizeConstant, slider_->value());
  NotificationCenter::defaultCenter().post(QString::fromLatin1(kEntryTextScaleChangedNotification), this);
}

void TextPrefsViewController::boldFirstLineButtonAction() {
  services().defaults().set(UserDefaultsKeys::UnboldFirstLineOfText, !boldFirstLine_->isChecked());
}

void TextPrefsViewController::changeFontAction() {
  // Closes a popover still open from an earlier click, so that two do not edit the same sample.
  // The QPointer is null once the popover has been deleted.
  if (popover_) popover_->performClose();
  UserDefaults* defaults = &services().defaults();
  popover_ = FontViewController::showForPreferences(
      sample_, changeFontButton_, changeFontButton_->rect(),
      [defaults](const AttributedString& sample) { setDefaultEntryTextAttributesFromText(sample, defaults); });
}

// Underline and strikethrough are not set here, so storing these attributes also takes such
// styling out of the default.
Attributes TextPrefsViewController::restoredDefaultAttributes() {
  Attributes attributes;
  // The application's text font: stored by its face name, drawn with the system font where
  // that face is not installed.
  Font font;
  font.family = QStringLiteral("Avenir Next");
  font.face = QString::fromLatin1(kDefaultEntryFontName);
  font.pointSize = kDefaultEntryFontSize;
  attributes.font = font;
  attributes.foregroundColor = RgbaColor{0, 0, 0, 255};
  attributes.paragraphStyle = ParagraphStyle{};
  return attributes;
}

void TextPrefsViewController::restoreDefaultFontAction() {
  // Attributes need a character to sit on, so a single space carries them; an empty string would
  // have none to read them from.
  setDefaultEntryTextAttributesFromText(AttributedString(QStringLiteral(" "), restoredDefaultAttributes()),
                                        &services().defaults());
  // Runs after the store, because it reads the new defaults back.
  applyDefaultAttributesToSample();
}

// Keeps the sample's words and gives all of them one set of attributes, dropping any mixed
// styling. The new string is complete before the view takes it, so the reference to the old text
// is not read after the replacement.
void TextPrefsViewController::applyDefaultAttributesToSample() {
  const AttributedString& current = sample_->textStorage();
  sample_->setAttributedString(AttributedString(current.string(), defaultEntryTextAttributes(&services().defaults())));
}

}  // namespace brimwald
