#pragma once
// The note information popover: the note's folder (a combo of the store's folders, indented by
// depth), its creation and last-edit dates, the word, character and paragraph counts of its
// text, and a button that deletes the note.
//
// The controller holds no note: the editor hands it the values before loadView(), and every
// change goes back through NoteInfoViewControllerDelegate, whose implementer is the editor
// (present() wires one up). Everything is read once, in loadView(); nothing refreshes while
// the popover stays open. A move is sent only when the chosen folder differs from the one
// shown before (currentFolderIdentifier follows every choice); dates go to the delegate as
// picked and the controller's own dates stay as they were handed in. Counts show as plain
// decimals, never with grouping separators. While the store cannot be written, the folder, the
// dates and Delete Note are shown but off.
//
// Main thread only.

#include <QWidget>

#include <QPointer>

#include <memory>

class QComboBox;
class QDateTimeEdit;
class QLabel;
class QPushButton;

namespace brimwald {

class NoteManager;
class NoteViewController;
class Popover;

class NoteInfoViewController;

class NoteInfoViewControllerDelegate {
 public:
  virtual ~NoteInfoViewControllerDelegate() = default;
  virtual void infoViewControllerMoveToFolderWithIdentifier(NoteInfoViewController* info,
                                                            const QString& folderIdentifier) = 0;
  virtual void infoViewControllerDeleteAction(NoteInfoViewController* info) = 0;
  // Dates in seconds since the reference date (2001-01-01 UTC).
  virtual void infoViewControllerDateCreatedChanged(NoteInfoViewController* info, double date) = 0;
  virtual void infoViewControllerDateEditedChanged(NoteInfoViewController* info, double date) = 0;
};

class NoteInfoViewController : public QWidget {
  Q_OBJECT

 public:
  explicit NoteInfoViewController(NoteManager& store, QWidget* parent = nullptr);
  ~NoteInfoViewController() override;

  // ---- set before loadView()
  void setDelegate(NoteInfoViewControllerDelegate* delegate) { delegate_ = delegate; }
  NoteInfoViewControllerDelegate* delegate() const { return delegate_; }
  QString currentFolderIdentifier;
  double dateCreated;  // seconds since the reference date; now at creation
  double dateEdited;
  int wordCount = 0;
  int characterCount = 0;
  int paragraphCount = 0;

  // Fills the controls from the values above (once).
  void loadView();
  bool isViewLoaded() const { return loaded_; }

  // ---- actions (the controls call them; tests may too)
  // The folder item at index of the combo was chosen.
  void moveToFolderAction(int index);
  void deleteAction();
  void dateCreatedChangedAction();
  void dateEditedChangedAction();

  QComboBox* folderButton() const { return folderButton_; }
  QDateTimeEdit* dateCreatedPicker() const { return dateCreatedPicker_; }
  QDateTimeEdit* dateEditedPicker() const { return dateEditedPicker_; }
  QLabel* wordCountTextField() const { return wordCountTextField_; }
  QLabel* characterCountTextField() const { return characterCountTextField_; }
  QLabel* paragraphCountTextField() const { return paragraphCountTextField_; }
  QPushButton* deleteButton() const { return deleteButton_; }

  // The editor's values (folder, dates, statistics of its whole text) in a new controller whose
  // delegate is the editor. The caller owns it (a popover takes it as its content).
  static NoteInfoViewController* makeForEditor(NoteViewController& editor, NoteManager& store);
  // Shows the popover below the editor's info button (or at the editor's top when it has
  // none). It goes when it closes.
  static Popover* present(NoteViewController& editor, NoteManager& store);
  // Makes the editor's note information requests show the popover.
  static void attachToEditor(NoteViewController& editor, NoteManager& store);

 private:
  NoteManager& store_;
  NoteInfoViewControllerDelegate* delegate_ = nullptr;
  std::unique_ptr<NoteInfoViewControllerDelegate> ownedDelegate_;
  bool loaded_ = false;
  QComboBox* folderButton_ = nullptr;
  QDateTimeEdit* dateCreatedPicker_ = nullptr;
  QDateTimeEdit* dateEditedPicker_ = nullptr;
  QLabel* wordCountTextField_ = nullptr;
  QLabel* characterCountTextField_ = nullptr;
  QLabel* paragraphCountTextField_ = nullptr;
  QPushButton* deleteButton_ = nullptr;
};

}  // namespace brimwald
