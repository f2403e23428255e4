/*
 * Builds the modal dialog that walks a new user through three stacked pages and ends with a
 * password chosen. The constructor creates the pages, connects their buttons and puts the first
 * page in order; after that each button only moves the stack's current index or ends the dialog.
 * Each change of page is followed by settlePage, which reads the new index to place the focus and
 * the default button. The password stays in the entry field, where the caller can read it after
 * the dialog has ended. No encryption and no storing of the password happens in these methods.
 */
#include "app/EncryptionSetup.h"

#include "app/PasswordEntry.h"
#include "kit/Localization.h"
#include "kit/Palette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace brimwald {

namespace {

// The key is read as Latin-1 and the English text as UTF-8, so only the text may contain
// characters beyond Latin-1.
QString setupText(const char* key, const char* english) {
  return L(QStringLiteral("Encryption"), QString::fromLatin1(key), QString::fromUtf8(english));
}

// Scales the label's own font, so headings follow the desktop's text size: a 10 point font gives a
// 16 point heading.
QLabel* heading(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 1.6);
  font.setBold(true);
  label->setFont(font);
  label->setWordWrap(true);
  return label;
}

QLabel* body(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

QPushButton* pageButton(const QString& name, const QString& title, QWidget* parent) {
  auto* button = new QPushButton(title, parent);
  button->setObjectName(name);
  // In a QDialog, push buttons are auto-default unless told otherwise, and one that gets the focus
  // then takes over Return. Turning this off leaves the choice of default button to settlePage.
  button->setAutoDefault(false);
  button->setMinimumWidth(110);
  return button;
}

}  // namespace

EncryptionSetup::EncryptionSetup(QWidget* parent, UserDefaults* defaults)
    : QDialog(parent), pages_(new QStackedWidget(this)) {
  // The style sheet below selects the dialog by this name, so the two must change together.
  setObjectName(QStringLiteral("EncryptionWindow"));
  setWindowTitle(setupText("setup.window-title", "Welcome to Brimwald"));
  setModal(true);
  pages_->setObjectName(QStringLiteral("setupPages"));

  // One colour feeds both the palette and the style sheet, where a single arg() call fills both %1
  // places with its #rrggbb name.
  const QColor orange = Palette::brandOrangeColor();
  setAutoFillBackground(true);
  QPalette colours = palette();
  colours.setColor(QPalette::Window, orange);
  colours.setColor(QPalette::WindowText, Qt::white);
  setPalette(colours);
  setStyleSheet(QStringLiteral("QDialog#EncryptionWindow { background: %1; }"
                               "QLabel { color: white; }"
                               "QPushButton { background: white; color: %1; border-radius: 6px; padding: 6px 14px; }"
                               "QPushButton:disabled { background: rgba(255,255,255,140); color: rgba(237,94,27,140); }"
                               "QPushButton#skipButton1, QPushButton#previousButton2 { background: transparent; color: white; }"
                               "QLineEdit { background: white; color: black; padding: 4px; }")
                    .arg(orange.name()));

  // Page 1: what is encrypted.
  auto* page1 = new QWidget(pages_);
  {
    auto* layout = new QVBoxLayout(page1);
    layout->addWidget(heading(setupText("setup.page1.title", "Your notes, encrypted"), page1));
    layout->addWidget(body(setupText("setup.page1.text",
                              "Brimwald keeps every note encrypted: the text, the attachments, the folders and "
                              "the tags, on this computer and in your cloud account. Only your password opens "
                              "them."),
                           page1));
    layout->addStretch(1);
    auto* buttons = new QHBoxLayout;
    auto* skip = pageButton(QStringLiteral("skipButton1"), L({}, QStringLiteral("Skip"), QStringLiteral("Skip")), page1);
    auto* next = pageButton(QStringLiteral("continueButton1"), setupText("setup.button.continue", "Continue"), page1);
    buttons->addWidget(skip);
    buttons->addStretch(1);
    buttons->addWidget(next);
    layout->addLayout(buttons);
    connect(skip, &QPushButton::clicked, this, &EncryptionSetup::skipToPasswordPage);
    connect(next, &QPushButton::clicked, this, &EncryptionSetup::nextPage);
  }

  // Page 2: the password cannot be recovered.
  auto* page2 = new QWidget(pages_);
  {
    auto* layout = new QVBoxLayout(page2);
    layout->addWidget(heading(setupText("setup.page2.title", "Keep your password safe"), page2));
    layout->addWidget(body(setupText("setup.page2.text",
                              "Brimwald keeps the password in your keyring, so that it opens your notes without "
                              "asking. Nobody can recover a lost password, not even the makers of Brimwald: "
                              "without it your notes cannot be read. Write it down and keep it in a safe place."),
                           page2));
    layout->addStretch(1);
    auto* buttons = new QHBoxLayout;
    auto* previous =
        pageButton(QStringLiteral("previousButton2"), setupText("setup.button.previous", "Previous"), page2);
    auto* next = pageButton(QStringLiteral("continueButton2"), setupText("setup.button.continue", "Continue"), page2);
    buttons->addWidget(previous);
    buttons->addStretch(1);
    buttons->addWidget(next);
    layout->addLayout(buttons);
    connect(previous, &QPushButton::clicked, this, &EncryptionSetup::previousPage);
    connect(next, &QPushButton::clicked, this, &EncryptionSetup::nextPage);
  }

  // The password page.
  auto* page3 = new QWidget(pages_);
  page3->setObjectName(QStringLiteral("Password"));
  {
    auto* layout = new QVBoxLayout(page3);
    layout->addWidget(heading(setupText("setup.password.title", "Choose your password"), page3));
    layout->addWidget(body(setupText("setup.password.text",
                              "At least 6 characters. You will need it when your keyring cannot give it to "
                              "Brimwald, and on every other computer where you use your notes."),
                           page3));
    entry_ = new PasswordEntry(page3, defaults);
    layout->addWidget(entry_);
    layout->addStretch(1);
    auto* buttons = new QHBoxLayout;
    save_ = pageButton(QStringLiteral("savePasswordButton"), setupText("setup.button.save-password", "Save Password"), page3);
    buttons->addStretch(1);
    buttons->addWidget(save_);
    layout->addLayout(buttons);
    connect(save_, &QPushButton::clicked, this, &EncryptionSetup::encrypt);
    // The lambda drops whatever the signal carries; updateSaveButton reads the field itself.
    connect(entry_, &PasswordEntry::passwordChanged, this, [this] { updateSaveButton(); });
    // Return reaches encrypt even while Save Password is disabled, which is why encrypt checks the
    // length again.
    connect(entry_, &PasswordEntry::returnPressed, this, &EncryptionSetup::encrypt);
  }

  // The order here sets the indices 0, 1 and 2. The password page must stay last, and a page with
  // a Continue button needs that button's number to be its index plus one, or settlePage will not
  // find it.
  pages_->addWidget(page1);
  pages_->addWidget(page2);
  pages_->addWidget(page3);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(28, 24, 28, 20);
  layout->addWidget(pages_);

  // The window always opens with the password visible.
  entry_->toggle();
  // A new button starts enabled, so its state is set from the field now instead of at the first
  // edit.
  updateSaveButton();
  resize(560, 340);
  // Needs the pages in the stack and entry_ created, so it comes last.
  settlePage();
}

QString EncryptionSetup::password() const { return entry_->password(); }
// With three pages this is index 2; an added page shifts it without a change here.
bool EncryptionSetup::isOnPasswordPage() const { return pages_->currentIndex() == pages_->count() - 1; }

// On the last page the index stays put and only the focus is settled again.
void EncryptionSetup::nextPage() {
  if (pages_->currentIndex() + 1 < pages_->count()) pages_->setCurrentIndex(pages_->currentIndex() + 1);
  settlePage();
}

void EncryptionSetup::previousPage() {
  if (pages_->currentIndex() > 0) pages_->setCurrentIndex(pages_->currentIndex() - 1);
  settlePage();
}

// Goes from index 0 straight to 2, past the page about lost passwords. The password page has no
// button that leads back.
void EncryptionSetup::skipToPasswordPage() {
  pages_->setCurrentIndex(pages_->count() - 1);
  settlePage();
}

// Clears the default flag on the buttons of all pages, hidden ones included, before choosing a new
// one.
void EncryptionSetup::settlePage() {
  // Hiding the previous page would otherwise hand the focus to the next button in the chain
  // (Previous), where a second Space would go back.
  for (QPushButton* button : findChildren<QPushButton*>()) button->setDefault(false);
  // Returns with no default button set: Return in the field already calls encrypt through
  // returnPressed, and a default Save button could answer the same key press too.
  if (isOnPasswordPage()) {
    entry_->focusField();
    return;
  }
  // Index 0 gives continueButton1, index 1 gives continueButton2.
  const QString name = QStringLiteral("continueButton%1").arg(pages_->currentIndex() + 1);
  if (auto* next = pages_->currentWidget()->findChild<QPushButton*>(name)) {
    // The default flag makes Return press Continue, while the focus makes Space press it.
    next->setDefault(true);
    next->setFocus(Qt::OtherFocusReason);
  }
}

// Ends the dialog with 1, which is QDialog::Accepted; closing it or pressing Escape gives 0. A
// password that is too short leaves the dialog open without a message.
void EncryptionSetup::encrypt() {
  if (isLongEnoughPassword(entry_->password())) done(1);
}

// Uses the same test as encrypt, so the button is enabled exactly when pressing it would end the
// dialog.
void EncryptionSetup::updateSaveButton() { save_->setEnabled(isLongEnoughPassword(entry_->password())); }

}  // namespace brimwald
