#pragma once
// A tag pill: a one-line text field that draws itself as a rounded pill and sizes itself to
// its text. The tag row shows one read-only pill per assigned tag and, last, an editable
// placeholder reading "Tag" in which the user types a tag's name.
//
// The placeholder: a click empties it, turns on the editing look (white pill, dark orange
// outline, black text) and opens the row's popover; each edit asks the row for matching tags
// and completes inline, selecting the untyped tail; after Backspace or Delete the next edit
// does not complete; Return and Tab send the action once; Escape ends editing and closes the
// row's popover. When editing ends (unless the row reopens it) it reads "Tag" again.
//
// Text positions are UTF-16 indices, like the selection; only the "fewer than 3 characters"
// size rule counts grapheme clusters.
//
// Main thread only. Made by TagRowController and owned by its stack.

#include <QColor>
#include <QLineEdit>
#include <QPointer>
#include <functional>

namespace brimwald {

class TagRowController;

class RoundTagField final : public QLineEdit {
  Q_OBJECT
 public:
  struct Constants {
    static constexpr double horizontalPadding = 12.0;
    static constexpr double horizontalInset = 2.0;
    static constexpr double verticalPadding = 1.0;
  };

  explicit RoundTagField(QWidget* parent = nullptr);

  QColor fillColor() const { return fillColor_; }
  void setFillColor(const QColor& color);
  QColor strokeColor() const { return strokeColor_; }
  void setStrokeColor(const QColor& color);
  void setTagRowController(TagRowController* row) { tagRowController_ = row; }
  TagRowController* tagRowController() const { return tagRowController_; }

  // Editable: the placeholder; otherwise an assigned tag's read-only pill.
  void setEditable(bool editable);
  bool isEditable() const { return !isReadOnly(); }
  // Sent by Return and by Tab (the field is the argument).
  void setAction(std::function<void(RoundTagField*)> action) { action_ = std::move(action); }
  bool hasAction() const { return static_cast<bool>(action_); }

  // The localised placeholder text, "Tag".
  static QString placeholderText();
  // (w + 28, h + 2) for the text's size w by h ("Tag" when it has fewer than 3 characters).
  QSize intrinsicContentSize() const;
  QSize sizeHint() const override { return intrinsicContentSize(); }
  QSize minimumSizeHint() const override { return intrinsicContentSize(); }
  // Takes the intrinsic size, keeping the position.
  void sizeToFit();
  bool drawsBorder() const { return drawBorder_; }

  // A click: on the placeholder, editing starts; on a pill, the row offers its popover.
  void handleMouseDown();
  // The look at rest: white text reading "Tag", no outline (the placeholder after editing).
  void showRestingLook();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool event(QEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void textDidChange();
  void textDidEndEditing();
  void setTextColor(const QColor& color);

  QColor fillColor_;
  QColor strokeColor_;
  QPointer<TagRowController> tagRowController_;
  std::function<void(RoundTagField*)> action_;
  bool deletePressed_ = false;
  bool drawBorder_ = false;
};

}  // namespace brimwald
