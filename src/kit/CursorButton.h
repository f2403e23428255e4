#pragma once
// A plain push button that shows its own mouse cursor over its whole area; without one it
// behaves as any button. Main thread only.

#include <QCursor>
#include <QPushButton>

#include <optional>

namespace brimwald {

class CursorButton : public QPushButton {
  Q_OBJECT

 public:
  explicit CursorButton(QWidget* parent = nullptr);
  explicit CursorButton(const QString& title, QWidget* parent = nullptr);

  std::optional<QCursor> buttonCursor() const { return cursor_; }
  void setButtonCursor(std::optional<QCursor> cursor);

 private:
  std::optional<QCursor> cursor_;
};

}  // namespace brimwald
