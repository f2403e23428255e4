#pragma once
// A label that turns into an inline editor, like a file name in a file browser.
//
// A double click starts editing at once. A single click starts it after `delay` seconds
// (0.8) if the pointer stays still over the field; moving or leaving cancels, releasing the
// button does not. Return ends editing and gives up the focus; Tab ends it and moves on;
// Escape ends it keeping the text, or restoring the text from the start of editing when
// `commitChangesOnEscapeKey` is false. Losing the focus ends editing keeping the text.
//
// The owner's delegate sees every editing command first (Return, Tab, Escape) and may handle
// it itself by answering true; then the field keeps editing.
//
// The delayed start goes through the main queue (tests advance a ManualMainQueue) and holds
// the field only weakly: a field destroyed while its timer is pending is never touched.
// Starting to edit a field ends any other EditTextField editing in the same window, reverting
// its text. A field that is not shown in a window does not start editing.
//
// Main thread only.

#include <QLineEdit>

#include <functional>
#include <memory>

namespace brimwald {

class EditTextField : public QLineEdit {
  Q_OBJECT

 public:
  enum class Command { InsertNewline, InsertTab, CancelOperation };
  // Answers true when it handled the command itself.
  using UserDelegate = std::function<bool(EditTextField& field, Command command)>;

  explicit EditTextField(QWidget* parent = nullptr);
  explicit EditTextField(const QString& text, QWidget* parent = nullptr);
  ~EditTextField() override;

  void setUserDelegate(UserDelegate delegate) { userDelegate_ = std::move(delegate); }

  double delay() const { return delaySeconds_; }
  void setDelay(double seconds) { delaySeconds_ = seconds; }
  bool editAfterDelay() const { return editAfterDelay_; }
  void setEditAfterDelay(bool on) { editAfterDelay_ = on; }
  bool commitChangesOnEscapeKey() const { return commitChangesOnEscapeKey_; }
  void setCommitChangesOnEscapeKey(bool on) { commitChangesOnEscapeKey_ = on; }

  bool isEditing() const { return isEditing_; }
  QString originalStringValue() const { return originalStringValue_; }
  // Whether a single click's delayed start is pending.
  bool hasPendingEdit() const { return pendingEdit_ != nullptr; }

 public slots:
  // Starts inline editing now (nothing when the field is not shown in a window).
  void startEditing();
  // Ends inline editing, keeping the text (commit) or restoring the one from the start;
  // gives up the focus when clearFirstResponder is true.
  void stopEditing(bool commitChanges, bool clearFirstResponder);

 signals:
  void editingStarted();
  void editingStopped(bool committed);

 protected:
  bool event(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void setUp();
  void cancelPendingEdit();
  void endEditing(bool commitChanges);
  // Handles an editing command; true when it was consumed.
  bool doCommand(Command command);
  void applyLook();

  UserDelegate userDelegate_;
  double delaySeconds_ = 0.8;
  bool editAfterDelay_ = true;
  bool isEditing_ = false;
  QString originalStringValue_;
  bool commitChangesOnEscapeKey_ = true;
  std::shared_ptr<bool> pendingEdit_;  // set to false to cancel the queued start
};

}  // namespace brimwald
