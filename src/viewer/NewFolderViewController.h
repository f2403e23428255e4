#pragma once
// The sheet that asks for the name of a new folder and creates it, at the top level or inside
// the regular folder selected in the sidebar.
//
// The parent asked for is kept only when the store knows it as a regular folder (the fixed
// folders, smart folders and unknown identifiers give the top level), and the sheet says where
// the folder will go. The create button closes the sheet first, then sends one addFolder request
// ("Folder-" + a new UUID, type regular, the name exactly as typed, "" accepted). The sidebar
// shows the folder through the store's "NoteManager_FoldersChanged", before the request returns;
// then folderCreated tells the window, which shows the new folder (its parent expanded) and
// selects it.
//
// Presented through the kit's ModalRunner (beginSheet) by the viewer's New Folder command.
// Controls by objectName: "informationTextField", "folderNameField", "createButton",
// "cancelButton". Main thread only.

#include <QDialog>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace brimwald {

class NoteManager;

class NewFolderViewController final : public QDialog {
  Q_OBJECT
 public:
  NewFolderViewController(NoteManager& store, std::optional<QString> selectedFolderIdentifier,
                          QWidget* parent = nullptr);

  // The parent the new folder will get (absent: the top level).
  const std::optional<QString>& selectedFolderIdentifier() const { return selectedFolderIdentifier_; }
  QString informationText() const;
  QString folderName() const;
  void setFolderName(const QString& name);

  // The create button: closes the sheet, then writes the folder. Returns the request's result.
  bool newFolderAction();

 signals:
  // The folder was written (the sidebar holds its row already).
  void folderCreated(const QString& folderIdentifier);

 private:
  NoteManager& store_;
  std::optional<QString> selectedFolderIdentifier_;
  QLabel* informationTextField_ = nullptr;
  QLineEdit* folderNameField_ = nullptr;
};

}  // namespace brimwald
