#include "migration/MigrationInfoViewController.h"

#include "kit/Localization.h"
#include "kit/ModalRunner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace brimwald::migration {

MigrationInfoViewController::MigrationInfoViewController(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("InstructionWindow"));
  setWindowTitle(L("Migration", "instruction-window.title", "Migrate from Zorv Notes"));
  auto* text = new QLabel(
      L("Migration", "instruction-window.text",
        "Brimwald imports the notes, folders and keywords of your Zorv Notes database into a new folder.\n\n"
        "1. Quit Zorv Notes, and make sure that none of its notes is encrypted.\n"
        "2. Press Proceed and choose the \"Databases\" folder that holds the file Personal.zorvdb.\n"
        "3. Press Migrate in the window that follows.\n\n"
        "Your Zorv Notes database is only read: nothing in it is changed."),
      this);
  text->setObjectName(QStringLiteral("instructionText"));
  text->setWordWrap(true);
  auto* cancel = new QPushButton(L({}, "Cancel", "Cancel"), this);
  cancel->setObjectName(QStringLiteral("cancelButton"));
  cancel->setAutoDefault(false);
  auto* proceed = new QPushButton(L("Migration", "instruction-window.button.proceed", "Proceed"), this);
  proceed->setObjectName(QStringLiteral("proceedButton"));
  proceed->setDefault(true);
  connect(cancel, &QPushButton::clicked, this, [this] { cancelAction(); });
  connect(proceed, &QPushButton::clicked, this, [this] { proceedAction(); });
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(cancel);
  buttons->addWidget(proceed);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(text, 1);
  layout->addLayout(buttons);
  setMinimumWidth(480);
}

void MigrationInfoViewController::proceedAction() { ModalRunner::stopModal(this, 1); }
void MigrationInfoViewController::cancelAction() { ModalRunner::stopModal(this, 0); }

}  // namespace brimwald::migration
