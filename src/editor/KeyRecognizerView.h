#pragma once
// The display area of the attachment viewer: takes the keyboard focus and turns Left, Right
// and Backspace or Delete into calls of its delegate; other keys go on as usual.
// Main thread only.

#include <QWidget>

namespace brimwald {

class KeyRecognizerDelegate {
 public:
  virtual ~KeyRecognizerDelegate() = default;
  virtual void leftArrowPressed() = 0;
  virtual void rightArrowPressed() = 0;
  virtual void deleteKeyPressed() = 0;
};

class KeyRecognizerView final : public QWidget {
  Q_OBJECT
 public:
  explicit KeyRecognizerView(QWidget* parent = nullptr);
  void setDelegate(KeyRecognizerDelegate* delegate) { delegate_ = delegate; }
  KeyRecognizerDelegate* delegate() const { return delegate_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  KeyRecognizerDelegate* delegate_ = nullptr;
};

}  // namespace brimwald
