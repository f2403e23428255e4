/*
 * Keeps a row of slides in step with an editor's paperclips and shows it inside the text view's
 * viewport. A reloaded list, arriving thumbnails or a deletion in the viewer lead to reloadSlides,
 * which edits the slides_ vector, resets the model that reads this vector through a pointer, and
 * then creates or deletes the list view. That view exists only while there are slides, so its
 * pointer is checked before use. The strip is placed by hand whenever the text scrolls or its
 * viewport is resized, and wheel events over it go either to its scroll bar or on to the text.
 */
#include "editor/AttachmentStrip.h"

#include "editor/NoteViewController.h"
#include "kit/Palette.h"
#include "kit/ScaleImageView.h"
#include "kit/TransparentScroller.h"
#include "kit/TypeIdentifiers.h"

#include <QApplication>
#include <QHash>
#include <QSet>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

namespace brimwald {

// A highlight state outranks the selection: forDeselection removes the border even from a selected
// item, and `selected` counts only when the state is none.
std::optional<QColor> slideBorderColor(SlideHighlightState state, bool selected, bool active) {
  switch (state) {
    case SlideHighlightState::asDropTarget:
      return QColor(Qt::red);
    case SlideHighlightState::forSelection:
      return active ? Palette::brandLightOrangeColor() : QColor(Qt::lightGray);
    case SlideHighlightState::forDeselection:
      return std::nullopt;
    case SlideHighlightState::none:
      break;
  }
  if (!selected) return std::nullopt;
  return active ? Palette::brandOrangeColor() : QColor(Qt::lightGray);
}

// Events with a phase other than ScrollBegin return the stored decision whatever their own
// direction: after a begin of (10, 4), a later (1, 8) still scrolls the strip. Events without a
// phase leave the stored decision untouched.
bool DirectionalScrollRouter::routesToStrip(Qt::ScrollPhase phase, QPointF delta) {
  // A mouse's wheels send events without a phase, each one on its own: its direction decides.
  if (phase == Qt::NoScrollPhase) return std::abs(delta.x()) > std::abs(delta.y());
  if (phase == Qt::ScrollBegin) currentScrollIsHorizontal_ = std::abs(delta.x()) > std::abs(delta.y());
  return currentScrollIsHorizontal_;
}

int SlideModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(slides_->size());
}

QVariant SlideModel::data(const QModelIndex& index, int role) const {
  // The vector belongs to the strip and can shrink before the reset reaches the view, so an old
  // row must yield an empty value here instead of reading past the end.
  if (!index.isValid() || index.row() >= int(slides_->size())) return {};
  const Slide& slide = (*slides_)[size_t(index.row())];
  switch (role) {
    case Qt::DecorationRole:
      return slide.thumbnailImage;
    case Qt::ToolTipRole:
    case attachmentIdentifierRole:
      return slide.attachmentIdentifier;
    case typeRole:
      return slide.type;
    case normalImageViewRole:
      return slide.functionAsNormalImageView;
    case lightEdgesRole:
      return slide.lightEdges;
    case waitingRole:
      return slide.waiting;
    default:
      return {};
  }
}

namespace {

class SlideDelegate final : public QStyledItemDelegate {
 public:
  explicit SlideDelegate(SlideCollectionView* view) : QStyledItemDelegate(view), view_(view) {}

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    // The gap is part of the item, which is thus 205 wide; paint uses the left 200 and leaves the
    // rest clear.
    return {SlideCollectionView::kItemSize + SlideCollectionView::kGap, SlideCollectionView::kItemSize};
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const QRect frame(option.rect.topLeft(), QSize(SlideCollectionView::kItemSize, SlideCollectionView::kItemSize));
    painter->save();
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    const QImage image = index.data(Qt::DecorationRole).value<QImage>();
    if (!image.isNull()) {
      QRectF target(frame);
      if (index.data(SlideModel::normalImageViewRole).toBool()) {
        QSizeF size = image.size();
        size.scale(frame.size(), Qt::KeepAspectRatio);
        // Small pictures keep their own size: 80 x 40 would scale to 200 x 100, which is wider
        // than the picture, so it is drawn at 80 x 40 in the centre. A 400 x 800 one shrinks to
        // 100 x 200.
        if (size.width() > image.width()) size = image.size();
        target = QRectF(QPointF(0, 0), size);
        target.moveCenter(QRectF(frame).center());
        painter->drawImage(target, image);
      } else {
        painter->drawImage(target, image, ScaleImageView::cropRect(image.size(), frame.size()));
      }
      if (index.data(SlideModel::lightEdgesRole).toBool()) {
        // A hairline on the picture's outermost pixels.
        painter->setPen(QPen(SlideCollectionView::edgeColor(), 1));
        painter->setBrush(Qt::NoBrush);
        // An outline one pixel wide reaches one pixel past the rectangle's width and height, hence
        // the -1 on the right and bottom.
        painter->drawRect(target.toAlignedRect().adjusted(0, 0, -1, -1));
      }
    } else if (index.data(SlideModel::waitingRole).toBool()) {
      // The thumbnail is on its way: its place, outlined.
      painter->setPen(QPen(SlideCollectionView::edgeColor(), 1));
      painter->setBrush(Qt::NoBrush);
      painter->drawRect(frame.adjusted(0, 0, -1, -1));
    }
    // The pressed item takes the highlight colour even when it is also selected, since the state
    // is looked at first.
    const SlideHighlightState state =
        view_->pressedIndex() == index ? SlideHighlightState::forSelection : SlideHighlightState::none;
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    if (const std::optional<QColor> colour = slideBorderColor(state, selected, view_->isActive())) {
      const double w = SlideCollectionView::kBorderWidth;
      painter->setPen(QPen(*colour, w));
      painter->setBrush(Qt::NoBrush);
      // The pen is centred on the rectangle's edge. Moving the edge in by half of 4 puts the
      // stroke on pixels 0 to 4 of the frame, so none of it is cut off or runs into the gap.
      painter->drawRect(QRectF(frame).adjusted(w / 2, w / 2, -w / 2, -w / 2));
    }
    painter->restore();
  }

 private:
  SlideCollectionView* view_;
};

}  // namespace

SlideCollectionView::SlideCollectionView(QWidget* textView, QWidget* parent) : QListView(parent), textView_(textView) {
  setObjectName(QStringLiteral("attachmentStrip"));
  setFlow(QListView::LeftToRight);
  setWrapping(false);
  setMovement(QListView::Static);
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The knob is a dark capsule on a clear track, whatever the style: a style's light handle on
  // its grey groove reads the wrong way round over the white page (the grey part looks like
  // the knob).
  setHorizontalScrollBar(new TransparentScroller(Qt::Horizontal, this));
  // The name must be set after the replacement above, because setting a new scroll bar deletes the
  // old one.
  horizontalScrollBar()->setObjectName(QStringLiteral("attachmentStripScroller"));
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setFrameShape(QFrame::NoFrame);
  setViewportMargins(kLeftInset, 0, 0, 0);
  setItemDelegate(new SlideDelegate(this));
  setAttribute(Qt::WA_MacShowFocusRect, false);
  setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
}

bool SlideCollectionView::isActive() const {
  const QWidget* top = window();
  return top && top->isActiveWindow() && hasFocus();
}

void SlideCollectionView::redrawSelectedItems() {
  viewport()->update();
}

void SlideCollectionView::wheelEvent(QWheelEvent* event) {
  // Touchpads tend to report pixels, plain mouse wheels only angles; the same choice has to be
  // made again for the step below.
  const QPointF delta = event->pixelDelta().isNull() ? QPointF(event->angleDelta()) : QPointF(event->pixelDelta());
  if (router_.routesToStrip(event->phase(), delta)) {
    QScrollBar* bar = horizontalScrollBar();
    // An angle of 120 is one notch, taken as three lines of 20 pixels: 120 gives a step of 60.
    // Pixel deltas are used unscaled.
    const int step = event->pixelDelta().isNull() ? int(delta.x() / 120.0 * 3 * 20) : int(delta.x());
    bar->setValue(bar->value() - step);
    event->accept();
    return;
  }
  if (textView_) {
    // sendEvent does not take ownership, so the copy is freed here when the block ends.
    std::unique_ptr<QEvent> copy(event->clone());
    if (auto* area = qobject_cast<QAbstractScrollArea*>(textView_.data())) {
      // A scroll area handles wheel events that arrive at its viewport, so the copy goes there and
      // not to the area itself.
      QCoreApplication::sendEvent(area->viewport(), copy.get());
    } else {
      QCoreApplication::sendEvent(textView_, copy.get());
    }
  }
  // Accepted even when the text took the scroll: an ignored event would travel on to the parent,
  // which is the text's viewport, and scroll the text a second time.
  event->accept();
}

void SlideCollectionView::mousePressEvent(QMouseEvent* event) {
  // Outside the items this is an invalid index, which matches no painted item. Being persistent,
  // it also becomes invalid when the model is reset during a press.
  pressed_ = indexAt(event->position().toPoint());
  viewport()->update();
  QListView::mousePressEvent(event);
}

void SlideCollectionView::mouseReleaseEvent(QMouseEvent* event) {
  QListView::mouseReleaseEvent(event);
  pressed_ = QPersistentModelIndex();
  viewport()->update();
}

void SlideCollectionView::focusInEvent(QFocusEvent* event) {
  // The border of a selected item depends on isActive, orange with the focus and light grey
  // without, so a focus change needs a repaint.
  redrawSelectedItems();
  QListView::focusInEvent(event);
}

void SlideCollectionView::focusOutEvent(QFocusEvent* event) {
  redrawSelectedItems();
  QListView::focusOutEvent(event);
}

// ---- the strip

AttachmentStrip::AttachmentStrip(NoteViewController& editor)
    : QObject(&editor), editor_(editor), model_(new SlideModel(&slides_, this)) {
  setObjectName(QStringLiteral("attachmentStripController"));
  // The observer holds a guarded pointer, so a notification delivered after the strip is destroyed
  // does nothing.
  QPointer<AttachmentStrip> self(this);
  notificationManager_.observe(kPhotoViewerAttachmentDeletedNotification, [self](const Notification&) {
    if (!self) return;
    self->reloadSlides();
    self->editor_.attachmentsEdited();
  });
  connect(&editor, &NoteViewController::attachmentsReloaded, this, [this] {
    // Another list (or a saved one): every slide of a new note is made afresh.
    reloadSlides();
  });
  connect(&editor, &NoteViewController::attachmentThumbnailsArrived, this, [this] { reloadSlides(); });
  ContentTextView* textView = editor.contentTextView();
  // The strip is in no layout: this filter reports new viewport sizes and the scroll bar's signal
  // reports movement, and both lead to placeStrip.
  textView->viewport()->installEventFilter(this);
  connect(textView->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { placeStrip(); });
}

AttachmentStrip::~AttachmentStrip() {
  notificationManager_.removeAllObservers();
}

namespace {

// The slide of clip as it is now: a placeholder while its thumbnail is still being read.
void showClip(Slide& slide, const Paperclip& clip) {
  slide.attachmentIdentifier = clip.identifier;
  slide.type = clip.type;
  slide.functionAsNormalImageView = !TypeIdentifiers::conformsTo(clip.type, TypeIdentifiers::image) &&
                                    !TypeIdentifiers::conformsTo(clip.type, TypeIdentifiers::movie);
  slide.waiting = !clip.thumbnailData;
  // The image stays null and the edges unchecked until reloadSlides calls this again with the
  // data.
  if (slide.waiting) return;
  slide.thumbnailImage = QImage::fromData(*clip.thumbnailData);
  // The edge as shown: the whole picture, or the part a cropped one shows.
  const QSizeF itemSize(SlideCollectionView::kItemSize, SlideCollectionView::kItemSize);
  // Only the visible part is tested, as a cropped picture may have light edges that are not shown.
  // Data that cannot be decoded gives a null image, which must not go through the crop.
  slide.lightEdges = hasLightEdges(
      slide.functionAsNormalImageView || slide.thumbnailImage.isNull()
          ? slide.thumbnailImage
          : slide.thumbnailImage.copy(ScaleImageView::cropRect(slide.thumbnailImage.size(), itemSize).toAlignedRect()));
}

}  // namespace

void AttachmentStrip::reloadSlides() {
  const Paperclips& paperclips = *editor_.paperclips();
  // By identifier: a note may hold thousands, and their thumbnails come in batches.
  QSet<QString> live, deleted;
  for (const Paperclip& clip : paperclips._items) {
    (clip.status == PaperclipStatus::deleted ? deleted : live).insert(clip.identifier);
  }
  // An identifier that occurs both live and deleted counts as gone; the loop below then makes a
  // new slide for its live clip.
  const auto gone = [&](const Slide& slide) {
    return !live.contains(slide.attachmentIdentifier) || deleted.contains(slide.attachmentIdentifier);
  };
  const auto firstGone = std::remove_if(slides_.begin(), slides_.end(), gone);
  bool changed = firstGone != slides_.end();
  slides_.erase(firstGone, slides_.end());
  QHash<QString, size_t> shown;
  // Built after the erase, since the positions have shifted. They stay valid below, where slides
  // are only appended: with A, B, C shown, B deleted and D new, the map goes from A 0, C 1 to A 0,
  // C 1, D 2.
  for (size_t i = 0; i < slides_.size(); ++i) shown.insert(slides_[i].attachmentIdentifier, i);
  for (const Paperclip& clip : paperclips._items) {
    if (clip.status == PaperclipStatus::deleted) continue;
    if (const auto at = shown.constFind(clip.identifier); at != shown.constEnd()) {
      Slide& slide = slides_[*at];
      // A slide that already has its thumbnail is left alone, so a reload does not decode it
      // again.
      if (slide.waiting && clip.thumbnailData) {
        showClip(slide, clip);
        changed = true;
      }
      continue;
    }
    Slide slide;
    showClip(slide, clip);
    // Recorded at once, so a second clip with the same identifier gets no slide of its own.
    shown.insert(clip.identifier, slides_.size());
    slides_.push_back(std::move(slide));
    changed = true;
  }
  // The view learns of edits to the vector only through this reset, which has to come before the
  // strip is shown or removed.
  if (changed || collectionView_) model_->reset();
  updateSlideStrip();
}

void AttachmentStrip::updateSlideStrip() {
  ContentTextView* textView = editor_.contentTextView();
  if (slides_.empty()) {
    if (!collectionView_) return;
    delete collectionView_.data();
    collectionView_ = nullptr;
    // Gives the text back the space the strip had taken at the top.
    textView->setCollectionViewOffset(0);
    return;
  }
  if (collectionView_) return;
  auto* view = new SlideCollectionView(textView, textView->viewport());
  view->setModel(model_);
  // Has to be set before placeStrip, which returns at once while this pointer is null.
  collectionView_ = view;
  connect(view, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) {
    if (!collectionView_) return;
    // A click selects the item; clearing it keeps the selection border from staying behind once
    // the viewer opens.
    collectionView_->clearSelection();
    openAttachmentViewer(index.row());
  });
  textView->setCollectionViewOffset(kStripHeight);
  placeStrip();
  // A child added to a parent that is already visible stays hidden until it is shown explicitly.
  view->show();
}

void AttachmentStrip::placeStrip() {
  if (!collectionView_) return;
  ContentTextView* textView = editor_.contentTextView();
  // The strip moves up by as much as the text has scrolled: at 350 its top is at -350, so all 200
  // pixels of it lie above the visible area.
  collectionView_->setGeometry(0, -textView->verticalScrollBar()->value(), textView->viewport()->width(),
                               kStripHeight);
}

bool AttachmentStrip::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize && watched == editor_.contentTextView()->viewport()) placeStrip();
  // The event is passed on, not consumed, so that the viewport still handles its own resize.
  return QObject::eventFilter(watched, event);
}

void AttachmentStrip::openAttachmentViewer(int row) {
  if (row < 0 || row >= int(slides_.size())) return;
  // The viewer is offered the editor's area less 100 pixels on each side, in screen coordinates:
  // an editor of 900 x 700 gives 700 x 500.
  QRect rect = editor_.rect().adjusted(100, 100, -100, -100);
  rect.moveTopLeft(editor_.mapToGlobal(rect.topLeft()));
  if (editor_.services().openPhotoWindow) editor_.services().openPhotoWindow(editor_.paperclips(), row, rect);
}

}  // namespace brimwald
