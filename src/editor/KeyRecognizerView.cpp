/*
 * Routes four keys to a borrowed delegate and hands the rest to QWidget, whose default ignores
 * them so that they reach the parent.
 */
#include "editor/KeyRecognizerView.h"

#include <QKeyEvent>

namespace brimwald {

KeyRecognizerView::KeyRecognizerView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("placeholderView"));
  setFocusPolicy(Qt::StrongFocus);
}

void KeyRecognizerView::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  const bool handled = key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Backspace || key == Qt::Key_Delete;
  if (!handled) {
    QWidget::keyPressEvent(event);
    return;
  }
  // Accepted even when no delegate is set, so these keys do not travel on to the parent.
  event->accept();
  if (!delegate_) return;
  if (key == Qt::Key_Left) {
    delegate_->leftArrowPressed();
  } else if (key == Qt::Key_Right) {
    delegate_->rightArrowPressed();
  } else {
    delegate_->deleteKeyPressed();
  }
}

}  // namespace brimwald
