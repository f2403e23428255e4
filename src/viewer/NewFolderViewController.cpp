/*
 * Builds a modal form for one text value and turns it into a single store write. The constructor
 * settles the parent folder first, because both the wording of the label and the later write
 * depend on it, and then lays out the label, the name field and the buttons. Clicking the create
 * button runs newFolderAction, which reads the field, closes the dialog and sends the request;
 * cancelling only rejects the dialog and leaves the store untouched.
 */
#include "viewer/NewFolderViewController.h"

#include "kit/Localization.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "store/SaveRequest.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace brimwald {

namespace {

// Works by exclusion: a type value that is none of these four counts as regular and may hold a new
// folder.
bool isRegularFolderType(qint64 type) {
  return type != static_cast<qint64>(FolderType::all) && type != static_cast<qint64>(FolderType::unfiled) &&
         type != static_cast<qint64>(FolderType::smart) && type != static_cast<qint64>(FolderType::trash);
}

}  // namespace

NewFolderViewController::NewFolderViewController(NoteManager& store, std::optional<QString> selectedFolderIdentifier,
                                                 QWidget* parent)
    : QDialog(parent), store_(store), selectedFolderIdentifier_(std::move(selectedFolderIdentifier)) {
  setObjectName(QStringLiteral("newFolderSheet"));
  setWindowTitle(L({}, QStringLiteral("New Folder"), QStringLiteral("New Folder")));

  QString text = L("Viewer", "add-folder-sheet.information.option-1",
                   "Enter name for the new folder to be created at the top folder level.",
                   "Request the name of the new folder which will be created at the root folder level.");
  if (selectedFolderIdentifier_) {
    const std::optional<Folder> parentFolder = store_.folderWithIdentifier(*selectedFolderIdentifier_);
    if (parentFolder && isRegularFolderType(parentFolder->type)) {
      // The placeholder is filled after the lookup of the localized text, so a translation can put
      // it anywhere; a parent named Work gives "inside the 'Work' folder."
      text = L("Viewer", "add-folder-sheet.information.option-2",
               "Enter name for the new folder to be created inside the '%@' folder.",
               "Request the name of the new folder which will be created inside of a parent folder named "
               "{parent folder name}.")
                 .replace(QStringLiteral("%@"), parentFolder->name);
    } else {
      // Clearing the parent keeps the write in step with the label, which still has the top-level
      // text chosen above.
      selectedFolderIdentifier_.reset();
    }
  }

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 16);
  layout->setSpacing(12);
  informationTextField_ = new QLabel(this);
  informationTextField_->setObjectName(QStringLiteral("informationTextField"));
  // The text can contain a folder's name; with automatic format detection, a name like
  // "<b>Work</b>" could be shown as markup.
  informationTextField_->setTextFormat(Qt::PlainText);
  informationTextField_->setWordWrap(true);
  informationTextField_->setText(text);
  informationTextField_->setMinimumWidth(360);
  layout->addWidget(informationTextField_);

  folderNameField_ = new QLineEdit(this);
  folderNameField_->setObjectName(QStringLiteral("folderNameField"));
  layout->addWidget(folderNameField_);

  auto* buttons = new QDialogButtonBox(this);
  QPushButton* cancel = buttons->addButton(L("Application", "generic.button.cancel", "Cancel"), QDialogButtonBox::RejectRole);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  QPushButton* create = buttons->addButton(L("Viewer", "add-folder-sheet.button.create", "Create"), QDialogButtonBox::AcceptRole);
  create->setObjectName(QStringLiteral("createButton"));
  // Return in the name field presses this button.
  create->setDefault(true);
  connect(create, &QPushButton::clicked, this, [this] { newFolderAction(); });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  layout->addWidget(buttons);
}

QString NewFolderViewController::informationText() const { return informationTextField_->text(); }
QString NewFolderViewController::folderName() const { return folderNameField_->text(); }
void NewFolderViewController::setFolderName(const QString& name) { folderNameField_->setText(name); }

bool NewFolderViewController::newFolderAction() {
  const QString name = folderNameField_->text();  // as typed: no trimming, "" accepted
  // Emits finished and accepted, so slots connected directly to them run before the folder is in
  // the store.
  done(QDialog::Accepted);
  const QString identifier = newIdentifier(IdentifierPrefixes::folder);
  Folder folder(identifier, name, selectedFolderIdentifier_, FolderType::regular);
  // The folder is moved into the request, so the signal below uses the separate identifier string.
  SaveRequest request({SaveTransaction(SaveTransactionType::addFolder, std::move(folder))});
  if (!store_.saveRequest(request)) return false;
  emit folderCreated(identifier);
  return true;
}

}  // namespace brimwald
