/*
 * Builds the update window in code and turns its three buttons into stop codes for the modal
 * runner. The caller fills the fields through the specify methods before running the dialog; a
 * click then calls an action, which passes its code to ModalRunner::stopModal and so ends the run.
 * The dialog decides nothing itself: what a code leads to is up to the caller. mediumDateString
 * stands apart from the window and formats the release date the caller passes in.
 */
#include "app/UpdateDialog.h"

#include "kit/DisplayBridge.h"
#include "kit/Localization.h"
#include "kit/ModalRunner.h"
#include "richtext/AttributedString.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

namespace brimwald {

namespace {

QString updater(const char* key, const char* english, const char* comment = "") {
  return L(QStringLiteral("Updater"), QString::fromLatin1(key), QString::fromUtf8(english), QString::fromUtf8(comment));
}

// Plain text format shows feed values literally, so markup such as "<b>" in a price appears as
// typed instead of being interpreted. The parent owns the label.
QLabel* makeField(const char* name, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setWordWrap(true);
  return label;
}

}  // namespace

UpdateInfoDialog::UpdateInfoDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("UpdateInfoWindow"));
  setWindowTitle(updater("updater-window.title", "Software Update"));
  setModal(true);

  titleField_ = makeField("titleField", this);
  QFont headline = titleField_->font();
  headline.setBold(true);
  titleField_->setFont(headline);
  versionField_ = makeField("versionField", this);
  costField_ = makeField("costField", this);
  releaseDateField_ = makeField("releaseDateField", this);
  requiresField_ = makeField("requiresField", this);

  changesTextView_ = new QTextEdit(this);
  changesTextView_->setObjectName(QStringLiteral("changesTextView"));
  changesTextView_->setReadOnly(true);
  changesTextView_->setMinimumSize(460, 220);

  auto* form = new QFormLayout;
  form->setLabelAlignment(Qt::AlignRight);
  form->addRow(updater("updater-window.version.label", "Version:"), versionField_);
  form->addRow(updater("updater-window.cost.label", "Cost:"), costField_);
  form->addRow(updater("updater-window.release-date.label", "Release Date:"), releaseDateField_);
  form->addRow(updater("updater-window.requires.label", "Requires:"), requiresField_);

  // Each button is connected on its own because the button box emits accepted or rejected only for
  // some roles; a button with the destructive role triggers neither.
  auto* buttons = new QDialogButtonBox(this);
  auto* download = buttons->addButton(updater("updater-window.download.button", "Download"), QDialogButtonBox::AcceptRole);
  download->setObjectName(QStringLiteral("downloadButton"));
  download->setDefault(true);
  auto* ignore = buttons->addButton(updater("updater-window.ignore.button", "Skip This Version"), QDialogButtonBox::DestructiveRole);
  ignore->setObjectName(QStringLiteral("ignoreButton"));
  auto* cancel = buttons->addButton(updater("updater-window.cancel.button", "Not Now"), QDialogButtonBox::RejectRole);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  connect(download, &QPushButton::clicked, this, &UpdateInfoDialog::defaultAction);
  connect(ignore, &QPushButton::clicked, this, &UpdateInfoDialog::ignoreAction);
  connect(cancel, &QPushButton::clicked, this, &UpdateInfoDialog::cancelAction);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(titleField_);
  layout->addLayout(form);
  // The stretch of 1 gives the changes view the extra height when the window grows.
  layout->addWidget(changesTextView_, 1);
  layout->addWidget(buttons);
  resize(560, 480);
}

UpdateInfoDialog::~UpdateInfoDialog() = default;

void UpdateInfoDialog::specifyWithTitle(const QString& text) { titleField_->setText(text); }
void UpdateInfoDialog::specifyWithVersion(const QString& text) { versionField_->setText(text); }
void UpdateInfoDialog::specifyWithCost(const QString& text) { costField_->setText(text); }
void UpdateInfoDialog::specifyWithReleaseDate(const QString& text) { releaseDateField_->setText(text); }
void UpdateInfoDialog::specifyWithRequires(const QString& text) { requiresField_->setText(text); }

void UpdateInfoDialog::specifyWithChanges(const AttributedString& changes) {
  // Writes into the document the text view already has, so the view keeps its settings, read-only
  // among them.
  setDocumentContent(*changesTextView_->document(), changes);
}

void UpdateInfoDialog::defaultAction() { ModalRunner::stopModal(this, downloadCode); }
void UpdateInfoDialog::cancelAction() { ModalRunner::stopModal(this, cancelCode); }
void UpdateInfoDialog::ignoreAction() { ModalRunner::stopModal(this, ignoreCode); }

// Traced for US English: "dddd, MMMM d, yyyy" loses the weekday and becomes "MMMM d, yyyy", then
// "MMM d, yyyy", which prints as "Mar 7, 2018".
QString mediumDateString(const QDateTime& date) {
  const QLocale locale;
  // The locale's long date without the weekday and with the month abbreviated.
  QString format = locale.dateFormat(QLocale::LongFormat);
  // Removes the four-letter weekday with a following comma or period and spaces. A single "d" for
  // the day of the month does not match and stays.
  format.remove(QRegularExpression(QStringLiteral("d{4}[,.]?\\s*")));
  format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
  // Converted to local time before the date is taken, since the day can differ: 23:30 UTC on March
  // 7 is already March 8 at UTC+1. Trimming drops a space left over where the weekday stood last.
  return locale.toString(date.toLocalTime().date(), format.trimmed());
}

}  // namespace brimwald
