#pragma once
// The update dialog: what kind of update is offered (minor maintenance update or major
// upgrade), the new version, its cost, its release date, the system it needs and the changes
// document. The Updater fills it and runs it through ModalRunner; it ends with a stop code:
//   1 Download (the default button)   0 Not Now   2 Skip This Version
//
// Fields by objectName (for tests): "titleField", "versionField", "costField",
// "releaseDateField", "requiresField", "changesTextView"; buttons "downloadButton",
// "cancelButton", "ignoreButton".
//
// Main thread only.

#include <QDialog>

class QLabel;
class QPushButton;
class QTextEdit;

namespace brimwald {

class AttributedString;

class UpdateInfoDialog : public QDialog {
  Q_OBJECT
 public:
  enum Code { cancelCode = 0, downloadCode = 1, ignoreCode = 2 };

  explicit UpdateInfoDialog(QWidget* parent = nullptr);
  ~UpdateInfoDialog() override;

  void specifyWithTitle(const QString& text);
  void specifyWithVersion(const QString& text);
  void specifyWithCost(const QString& text);
  void specifyWithReleaseDate(const QString& text);
  void specifyWithRequires(const QString& text);
  void specifyWithChanges(const AttributedString& changes);

  void defaultAction();
  void cancelAction();
  void ignoreAction();

  QLabel* titleField() const { return titleField_; }
  QLabel* versionField() const { return versionField_; }
  QLabel* costField() const { return costField_; }
  QLabel* releaseDateField() const { return releaseDateField_; }
  QLabel* requiresField() const { return requiresField_; }
  QTextEdit* changesTextView() const { return changesTextView_; }

 private:
  QLabel* titleField_ = nullptr;
  QLabel* versionField_ = nullptr;
  QLabel* costField_ = nullptr;
  QLabel* releaseDateField_ = nullptr;
  QLabel* requiresField_ = nullptr;
  QTextEdit* changesTextView_ = nullptr;
};

// The medium date style of the user's locale ("Mar 7, 2018" in US English), in local time.
QString mediumDateString(const QDateTime& date);

}  // namespace brimwald
