/*
 * A line edit that rests as a read-only, frameless label and becomes editable on a double click,
 * or on a left press followed by a delay when editAfterDelay_ is set. Both routes lead to
 * startEditing, which saves the text for a later restore. Return, Tab, Escape and loss of focus
 * all end in endEditing, which keeps or restores the text. isEditing_ decides the look and whether
 * mouse and key events get their editing treatment.
 */
#include "kit/EditTextField.h"

#include "foundation/MainQueue.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>

#include <cmath>

namespace brimwald {

EditTextField::EditTextField(QWidget* parent) : QLineEdit(parent) { setUp(); }

EditTextField::EditTextField(const QString& text, QWidget* parent) : QLineEdit(text, parent) { setUp(); }

EditTextField::~EditTextField() { cancelPendingEdit(); }

void EditTextField::setUp() {
  delaySeconds_ = 0.8;
  applyLook();
}

void EditTextField::applyLook() {
  setReadOnly(!isEditing_);
  setFrame(isEditing_);
  // At rest it reads as a label: no caret, no focus from clicks of its own.
  setFocusPolicy(isEditing_ ? Qt::StrongFocus : Qt::NoFocus);
  QPalette look = palette();
  // At rest the field's own palette holds a transparent base, so the editing colour has to be
  // fetched from the application's palette.
  look.setColor(QPalette::Base, isEditing_ ? QApplication::palette(this).color(QPalette::Base) : QColor(Qt::transparent));
  setPalette(look);
  if (!isEditing_) deselect();
}

void EditTextField::cancelPendingEdit() {
  // The posted callback holds its own reference to this flag, so clearing it disarms the callback
  // even after the field drops its reference.
  if (pendingEdit_) *pendingEdit_ = false;
  pendingEdit_.reset();
  if (!isEditing_) setMouseTracking(false);
}

void EditTextField::mousePressEvent(QMouseEvent* event) {
  if (isEditing_) {
    QLineEdit::mousePressEvent(event);
    return;
  }
  // A further press disarms the earlier start, so at most one is armed and the delay counts from
  // the latest press.
  cancelPendingEdit();
  if (event->button() != Qt::LeftButton || !editAfterDelay_) return;
  // Follow the pointer from now on, so that a movement cancels the delayed start.
  setMouseTracking(true);
  auto pending = std::make_shared<bool>(true);
  pendingEdit_ = pending;
  QPointer<EditTextField> field(this);
  // The default 0.8 s becomes lround(800.0) = 800 ms.
  MainQueue::postAfter(qint64(std::lround(delaySeconds_ * 1000.0)), [field, pending] {
    if (!*pending || !field) return;
    field->pendingEdit_.reset();
    field->startEditing();
  });
}

void EditTextField::mouseDoubleClickEvent(QMouseEvent* event) {
  if (isEditing_) {
    QLineEdit::mouseDoubleClickEvent(event);
    return;
  }
  cancelPendingEdit();
  startEditing();
}

void EditTextField::mouseMoveEvent(QMouseEvent* event) {
  if (pendingEdit_) cancelPendingEdit();
  if (isEditing_) QLineEdit::mouseMoveEvent(event);
}

void EditTextField::mouseReleaseEvent(QMouseEvent* event) {
  // Releasing the button leaves a pending start alone.
  if (isEditing_) QLineEdit::mouseReleaseEvent(event);
}

void EditTextField::leaveEvent(QEvent* event) {
  if (pendingEdit_) cancelPendingEdit();
  QLineEdit::leaveEvent(event);
}

void EditTextField::startEditing() {
  if (!isVisible()) return;
  // The other field is ended with its text restored before setFocus below; otherwise its
  // focusOutEvent would commit the changes.
  if (auto* editing = qobject_cast<EditTextField*>(window()->focusWidget()); editing && editing->isEditing_) {
    editing->endEditing(false);
  }
  isEditing_ = true;
  originalStringValue_ = text();
  applyLook();
  setMouseTracking(false);
  setFocus(Qt::MouseFocusReason);
  selectAll();
  emit editingStarted();
}

void EditTextField::endEditing(bool commitChanges) {
  if (!isEditing_) return;
  // Cleared first, so that a focus loss caused by clearFocus in stopEditing finds editing over and
  // cannot commit or signal a second time.
  isEditing_ = false;
  if (!commitChanges) setText(originalStringValue_);
  applyLook();
  emit editingStopped(commitChanges);
}

void EditTextField::stopEditing(bool commitChanges, bool clearFirstResponder) {
  endEditing(commitChanges);
  if (clearFirstResponder && hasFocus()) clearFocus();
}

bool EditTextField::doCommand(Command command) {
  // A delegate that returns true replaces the built-in handling, so the field stays in editing
  // unless the delegate ends it.
  if (userDelegate_ && userDelegate_(*this, command)) return true;
  switch (command) {
    case Command::InsertNewline:
      stopEditing(true, true);
      return true;
    case Command::InsertTab:
      // Ends editing; the focus then moves on as usual.
      endEditing(true);
      return false;
    case Command::CancelOperation:
      stopEditing(commitChangesOnEscapeKey_, true);
      return true;
  }
  return false;
}

bool EditTextField::event(QEvent* event) {
  // Tab is taken for focus changes before keyPressEvent sees it.
  if (isEditing_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
      if (doCommand(Command::InsertTab)) return true;
      // The base class still gets the key, and moves the focus.
      return QLineEdit::event(event);
    }
  }
  return QLineEdit::event(event);
}

void EditTextField::keyPressEvent(QKeyEvent* event) {
  if (isEditing_) {
    switch (event->key()) {
      case Qt::Key_Return:
      case Qt::Key_Enter:
        // A handled Return never reaches QLineEdit, so returnPressed is not emitted for it.
        if (doCommand(Command::InsertNewline)) return;
        break;
      case Qt::Key_Escape:
        if (doCommand(Command::CancelOperation)) return;
        break;
      default:
        break;
    }
  }
  QLineEdit::keyPressEvent(event);
}

void EditTextField::focusOutEvent(QFocusEvent* event) {
  // A popup such as the context menu takes the focus only for a while, so editing continues
  // through it.
  QLineEdit::focusOutEvent(event);
  // Clicking elsewhere ends editing as Return would, keeping the text.
  if (isEditing_ && event->reason() != Qt::PopupFocusReason) endEditing(true);
}

}  // namespace brimwald
