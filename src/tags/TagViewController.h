#pragma once
// The tag browser: a popover with a title and a two-section grid of tag pills (the assigned or
// filtering tags, then the others under a header). A click moves a tag between the sections;
// TagBrowserModel holds the state and the rules, this widget only draws it and forwards
// clicks. It follows the store: a tag added, renamed or deleted elsewhere reloads the tags,
// a note change reloads the counts.
//
// Openers (main thread):
//   - the tag row: tagBrowserOpenerForRow() is handed to TagRowController::setTagBrowserOpener;
//   - the note list: openTagFilterBrowser(anchor, filterLog, favourites flag, changed).
// Closing the popover closes the model (reports, then deletes tags left unused).

#include "tags/TagBrowserModel.h"

#include "foundation/NotificationCenter.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;

namespace brimwald {

class NoteManager;
class Popover;
class TagRowController;
class UserDefaults;

// One pill of the grid: the tag's name (and count) in orange on a white pill with an orange
// border, or white on orange when selected; the Favorite pseudo-tag draws the star image.
class TagView final : public QWidget {
  Q_OBJECT
 public:
  enum class HighlightState { none = 0, forSelection = 1, forDeselection = 2, asDropTarget = 3 };
  TagView(const TagModel& model, QString countSuffix, bool selected, QWidget* parent = nullptr);
  const TagModel& model() const { return model_; }
  const QString& countSuffix() const { return countSuffix_; }
  bool isSelected() const { return selected_; }
  bool isFavorite() const { return TagBrowserModel::isFavorite(model_); }
  HighlightState highlightState() const { return highlight_; }
  void setHighlightState(HighlightState state);
  QSize sizeHint() const override;
  // name + count width + 24 by 26; the favourite: its star, then its name and count as a
  // tag's, by 26.
  static QSize itemSize(const TagModel& model, const QString& countSuffix);
  // A tag item for a title of this width: the width plus the padding (rounded up), by the height.
  static QSize itemSizeForTitleWidth(double titleWidth);

 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool drawnSelected() const;
  TagModel model_;
  QString countSuffix_;
  bool selected_;
  HighlightState highlight_ = HighlightState::none;
};

class TagViewController final : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 320;

  // defaults null: UserDefaults::standard().
  explicit TagViewController(NoteManager& manager, UserDefaults* defaults = nullptr, QWidget* parent = nullptr);
  ~TagViewController() override;

  // Configure model() before load().
  TagBrowserModel& model() { return model_; }
  void load();
  // Closing: reports to the client and deletes unused tags (once).
  void close();

  // Clicks the item (what a mouse click on it does).
  void clickItem(int section, int item);
  // The pills shown, per section, in order.
  QList<TagView*> itemViews(int section) const;
  QString titleText() const;
  QString headerText() const;

  // ---- edit mode (the Edit button, the rename field, the Rename and Delete buttons)
  void editTagsAction();
  void renameTagAction();
  // Asks with a sheet on sheetWindow() (this widget's window when none is set), then deletes the
  // selected tags.
  void deleteTagsAction();
  // The window the confirmation sheet belongs to. A browser shown in a transient popover asks
  // on the window the popover was opened from: the popover's own window goes away as soon as
  // another window takes the focus.
  void setSheetWindow(QWidget* window) { sheetWindow_ = window; }
  QWidget* sheetWindow() const { return sheetWindow_ ? sheetWindow_.data() : window(); }
  QPushButton* editButton() const { return editButton_; }
  QPushButton* renameButton() const { return renameButton_; }
  QPushButton* deleteButton() const { return deleteButton_; }
  QLineEdit* renameField() const { return renameField_; }

 private:
  void rebuild();
  void layOut();
  void updateEditControls();

  TagBrowserModel model_;
  QLabel* title_;
  QWidget* grid_;
  QLabel* header_;
  QPushButton* editButton_;
  QWidget* editStrip_;
  QLineEdit* renameField_;
  QPushButton* renameButton_;
  QPushButton* deleteButton_;
  QList<TagView*> views_[2];
  std::vector<ObserverToken> observers_;
  QPointer<QWidget> sheetWindow_;
};

// The opener for TagRowController::setTagBrowserOpener: the browser in assign mode next to the
// anchor, editing the row's log, telling the row once when it closes.
std::function<void(QWidget* anchor, TagRowController* row)> tagBrowserOpenerForRow(NoteManager& manager,
                                                                                   UserDefaults* defaults = nullptr);

// The browser in filter mode next to anchor, editing the list's filter log in place; changed
// (with the favourites flag) after every click. Returns the popover (it deletes itself, with
// the browser, once closed).
Popover* openTagFilterBrowser(NoteManager& manager, QWidget* anchor, std::shared_ptr<TagAssignmentLog> filterLog,
                              bool favoritesFilter, std::function<void(bool favoriteSelected)> changed,
                              UserDefaults* defaults = nullptr);

}  // namespace brimwald
