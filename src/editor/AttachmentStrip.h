#pragma once
// The attachment strip: a horizontal row of 200 x 200 thumbnails above the text of the note an
// editor shows, one for each attachment that is not deleted, in the order of the editor's
// Paperclips. It lies inside the text view's viewport at the top of the text and scrolls with
// it; while it is there the text starts `kStripHeight` lower (ContentTextView's offset).
// A thumbnail whose edge is light (a PDF's white page, a photo of snow) gets a one-pixel grey
// border around the picture, so that it stands out from the white under it.
// Clicking a thumbnail opens the attachment viewer on the editor's own list at that visible
// index (NoteEditorServices::openPhotoWindow). When the viewer deletes an attachment it posts
// "PhotoViewer_AttachmentDeleted"; every strip reloads and its editor counts an attachment
// edit.
//
// The strip's scroll bar is the kit's TransparentScroller: a dark knob on a clear track.
//
// Scrolling over the strip: the first event of a gesture (Qt::ScrollBegin) decides whether
// the gesture belongs to the strip (|dx| > |dy|) or to the text (a tie is vertical); later
// events and wheel events without a phase follow that decision, and before any gesture they
// scroll the text.
//
// Main thread only. Made and owned by the editor (NoteViewController).

#include "kit/ImageExtensions.h"
#include "kit/NotificationManager.h"

#include <QAbstractListModel>
#include <QColor>
#include <QImage>
#include <QListView>
#include <QPointer>
#include <optional>
#include <vector>

namespace brimwald {

class NoteViewController;

inline constexpr const char* kPhotoViewerAttachmentDeletedNotification = "PhotoViewer_AttachmentDeleted";

// How an item is highlighted: `forSelection` while the mouse is pressed on it.
enum class SlideHighlightState { none = 0, forSelection = 1, forDeselection = 2, asDropTarget = 3 };

// The border colour of an item (none: no border). Active: the strip has the focus in the
// active window.
std::optional<QColor> slideBorderColor(SlideHighlightState state, bool selected, bool active);

struct Slide {
  QString attachmentIdentifier;
  QString type;
  QImage thumbnailImage;
  // True for types other than pictures and movies: the thumbnail is shown whole, not cropped.
  bool functionAsNormalImageView = false;
  // The picture's outermost pixels are mostly light (as seen on white): it gets the border.
  bool lightEdges = false;
  // The thumbnail is still being read: a placeholder is shown in its place.
  bool waiting = false;
};

// Which view a scroll event belongs to.
class DirectionalScrollRouter {
 public:
  // True: the strip scrolls; false: the text does.
  bool routesToStrip(Qt::ScrollPhase phase, QPointF delta);
  bool currentScrollIsHorizontal() const { return currentScrollIsHorizontal_; }

 private:
  bool currentScrollIsHorizontal_ = false;
};

class SlideModel final : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { attachmentIdentifierRole = Qt::UserRole + 1, typeRole, normalImageViewRole, lightEdgesRole, waitingRole };
  explicit SlideModel(const std::vector<Slide>* slides, QObject* parent) : QAbstractListModel(parent), slides_(slides) {}
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  void reset() {
    beginResetModel();
    endResetModel();
  }

 private:
  const std::vector<Slide>* slides_;
};

// The strip's list view.
class SlideCollectionView final : public QListView {
  Q_OBJECT
 public:
  static constexpr int kItemSize = 200;
  static constexpr int kGap = 5;
  static constexpr int kLeftInset = 46;
  static constexpr double kBorderWidth = 4.0;
  // The one-pixel border of a light thumbnail.
  static QColor edgeColor() { return lightEdgeBorderColor(); }

  SlideCollectionView(QWidget* textView, QWidget* parent);
  DirectionalScrollRouter& router() { return router_; }
  // The item under the pressed mouse button, if any.
  QModelIndex pressedIndex() const { return pressed_; }
  bool isActive() const;
  void redrawSelectedItems();

 protected:
  void wheelEvent(QWheelEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  QPointer<QWidget> textView_;
  DirectionalScrollRouter router_;
  QPersistentModelIndex pressed_;
};

class AttachmentStrip final : public QObject {
  Q_OBJECT
 public:
  static constexpr int kStripHeight = 200;

  explicit AttachmentStrip(NoteViewController& editor);
  ~AttachmentStrip() override;

  // Brings the slides in line with the editor's list and shows or hides the strip.
  void reloadSlides();
  const std::vector<Slide>& slides() const { return slides_; }
  // The strip's view while it is shown.
  SlideCollectionView* collectionView() const { return collectionView_; }
  SlideModel* model() const { return model_; }
  // What a click on item `row` does.
  void openAttachmentViewer(int row);

 private:
  void updateSlideStrip();
  void placeStrip();
  bool eventFilter(QObject* watched, QEvent* event) override;

  NoteViewController& editor_;
  std::vector<Slide> slides_;
  SlideModel* model_;
  QPointer<SlideCollectionView> collectionView_;
  NotificationManager notificationManager_;
};

}  // namespace brimwald
