/*
 * Stores an optional cursor and applies it to the widget at once.
 */
#include "kit/CursorButton.h"

namespace brimwald {

CursorButton::CursorButton(QWidget* parent) : QPushButton(parent) {}

CursorButton::CursorButton(const QString& title, QWidget* parent) : QPushButton(title, parent) {}

void CursorButton::setButtonCursor(std::optional<QCursor> cursor) {
  cursor_ = std::move(cursor);
  if (cursor_) {
    setCursor(*cursor_);
  } else {
    // Gives the pointer back to the parent's cursor.
    unsetCursor();
  }
}

}  // namespace brimwald
