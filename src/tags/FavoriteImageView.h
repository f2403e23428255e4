#pragma once
// The favourite star at the start of the tag row, shown while the note is a favourite. A click
// goes to the row, which offers the star's popover ("Remove Tag", "All Tags").
// Main thread only. Made and owned (through its stack) by TagRowController.

#include <QLabel>
#include <QPointer>

namespace brimwald {

class TagRowController;

class FavoriteImageView final : public QLabel {
  Q_OBJECT
 public:
  explicit FavoriteImageView(QWidget* parent = nullptr);
  void setTagRowController(TagRowController* row) { tagRowController_ = row; }
  TagRowController* tagRowController() const { return tagRowController_; }
  // The row's star: "FavoriteTagRow" tinted with the brand orange.
  static FavoriteImageView* makeStar(TagRowController* row);

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  QPointer<TagRowController> tagRowController_;
};

}  // namespace brimwald
