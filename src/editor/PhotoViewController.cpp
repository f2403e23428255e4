/*
 * Shows a note's attachments one at a time in a dark viewer, with buttons to step, save a copy and
 * delete. configureView makes one empty slot per visible attachment, and viewForIndex fills a slot
 * the first time it is needed with a picture, movie, PDF or card view. The slots and the visible
 * list share one index, currentIndex_, so whatever takes an entry from one must take it from the
 * other. Navigation slides two views past each other inside placeholder_, and deletion uses that
 * slide first and touches the list only when it has run. Work that finishes later, such as sheets,
 * panels and timers, holds a QPointer and checks it before use.
 */
#include "editor/PhotoViewController.h"

#include "editor/AttachmentImporter.h"
#include "editor/AttachmentPreviewCard.h"
#include "editor/AttachmentStrip.h"
#include "editor/MediaView.h"
#include "editor/PdfPageView.h"
#include "editor/PictureDecoding.h"
#include "foundation/MainQueue.h"
#include "foundation/NotificationCenter.h"
#include "kit/Localization.h"
#include "kit/ModalRunner.h"
#include "kit/NamedImages.h"
#include "kit/Palette.h"
#include "kit/ScaleImageView.h"
#include "kit/TypeIdentifiers.h"
#include "kit/UserDefaults.h"
#include "richtext/FolderArchive.h"
#include "richtext/Rtfd.h"

#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QSaveFile>
#include <QToolButton>
#include <QVBoxLayout>

namespace brimwald {

namespace {

// An absent value means ask; only a stored false lets trashAction delete without the alert. The
// same key goes to the alert as its suppressionKey.
const QString kShowPhotoDeletionConfirmation = QStringLiteral("ShowPhotoDeletionConfirmation");

QToolButton* makeButton(QWidget* parent, const QString& objectName, const QString& image, const QString& tip) {
  auto* button = new QToolButton(parent);
  button->setObjectName(objectName);
  button->setIcon(namedIcon(image, Palette::brandOrangeColor()));
  button->setIconSize(QSize(24, 24));
  button->setAutoRaise(true);
  button->setToolTip(tip);
  // A click must not take the keyboard from placeholder_, which holds the focus for the whole
  // viewer.
  button->setFocusPolicy(Qt::NoFocus);
  return button;
}

// A picture attachment, decoded at the device pixels it is shown at: again when the view grows
// past them or shrinks to less than half, never at the picture's full size when that is larger.
class PictureView final : public ScaleImageView {
 public:
  // size: the picture's pictureSize.
  PictureView(QByteArray data, QSize size, QWidget* parent)
      : ScaleImageView(parent), data_(std::move(data)), size_(size) {
    setObjectName(QStringLiteral("imageView"));
    setFunctionAsNormalImageView(true);
  }

 protected:
  // Both a resize and a first show can change the pixels needed, so each runs the check; it
  // returns early when the picture held still fits.
  void resizeEvent(QResizeEvent* event) override {
    ScaleImageView::resizeEvent(event);
    decodeForShownSize();
  }
  void showEvent(QShowEvent* event) override {
    ScaleImageView::showEvent(event);
    decodeForShownSize();
  }
  void paintEvent(QPaintEvent* event) override {
    // triedFor_ is valid only once a decode has been attempted, so the message does not flash up
    // before the first try.
    ScaleImageView::paintEvent(event);
    // A header that reads but a picture that does not (cut short, damaged) says so.
    if (!image().isNull() || !triedFor_.isValid()) return;
    QPainter painter(this);
    painter.setPen(QColor(238, 238, 238));
    painter.drawText(rect().adjusted(24, 24, -24, -24), Qt::AlignCenter | Qt::TextWordWrap,
                     AttachmentPreviewCard::cannotShowText());
  }

 private:
  // Picks the decode size and skips the work when the picture held will do. For a 4000x3000
  // picture in an 800x600 view at ratio 1, wanted is 800x600. Growing to 1000x750 decodes again,
  // since 800 is less than 1000. Shrinking to 500x375 keeps the picture, since 800 is not over
  // 1000; shrinking to 300x225 decodes again, since 800 is over 600 and 600 is over 450.
  void decodeForShownSize() {
    if (!size_.isValid() || width() <= 0 || height() <= 0) return;
    const QSize pixels = (QSizeF(size()) * devicePixelRatioF()).toSize().expandedTo(QSize(1, 1));
    // A picture that fits inside the view's pixels in both directions is decoded at its own size,
    // so a 200x100 picture stays 200x100 in a large view.
    const QSize wanted = size_.width() > pixels.width() || size_.height() > pixels.height()
                             ? size_.scaled(pixels, Qt::KeepAspectRatio)
                             : size_;
    const QSize have = image().size();
    const bool enough = !image().isNull() && have.width() >= wanted.width() && have.height() >= wanted.height();
    // Both sides must be more than double, which leaves a wide band in which resizing the window
    // costs no decoding.
    const bool wasteful = have.width() > 2 * wanted.width() && have.height() > 2 * wanted.height();
    if (enough && !wasteful) return;
    if (triedFor_ == wanted) return;  // a picture that did not decode is not read again and again
    // Set before decoding, so that a failure is remembered too; a different wanted size allows
    // another try.
    triedFor_ = wanted;
    setImage(decodePictureToFit(data_, wanted, size_));
  }

  QByteArray data_;
  QSize size_;
  // The size last asked of the decoder, whether or not it worked; invalid until the first attempt.
  QSize triedFor_;
};

// The name shown and proposed for an attachment: a base name whatever the record says.
QString shownName(const Paperclip& clip) {
  const QString name = sanitizedAttachmentFileName(clip.filename);
  return name.isEmpty() ? QStringLiteral("Attachment") : name;
}

}  // namespace

PhotoViewController::PhotoViewController(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("photoViewController"));
  setAutoFillBackground(true);
  QPalette dark = palette();
  dark.setColor(QPalette::Window, QColor::fromRgbF(0.1, 0.1, 0.1));
  dark.setColor(QPalette::WindowText, QColor(238, 238, 238));
  setPalette(dark);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  placeholder_ = new KeyRecognizerView(this);
  placeholder_->setDelegate(this);
  layout->addWidget(placeholder_, 1);
  auto* bar = new QWidget(this);
  bar->setObjectName(QStringLiteral("photoViewerButtons"));
  bar->setFixedHeight(44);
  auto* buttons = new QHBoxLayout(bar);
  buttons->setContentsMargins(12, 4, 12, 4);
  back_ = makeButton(bar, QStringLiteral("navigateBackButton"), QStringLiteral("PhotoViewerBackArrow"),
                     L({}, QStringLiteral("Previous"), QStringLiteral("Previous")));
  forward_ = makeButton(bar, QStringLiteral("navigateForwardButton"), QStringLiteral("PhotoViewerForwardArrow"),
                        L({}, QStringLiteral("Next"), QStringLiteral("Next")));
  save_ = makeButton(bar, QStringLiteral("saveButton"), QStringLiteral("PhotoViewerSave"),
                     L({}, QStringLiteral("Save a Copy"), QStringLiteral("Save a Copy")));
  trash_ = makeButton(bar, QStringLiteral("trashButton"), QStringLiteral("PhotoViewerTrash"),
                      L({}, QStringLiteral("Delete"), QStringLiteral("Delete")));
  buttons->addWidget(save_);
  buttons->addStretch(1);
  buttons->addWidget(back_);
  buttons->addWidget(forward_);
  buttons->addStretch(1);
  buttons->addWidget(trash_);
  layout->addWidget(bar);
  connect(forward_, &QToolButton::clicked, this, &PhotoViewController::navigateForward);
  connect(back_, &QToolButton::clicked, this, &PhotoViewController::navigateBack);
  connect(save_, &QToolButton::clicked, this, &PhotoViewController::exportAction);
  connect(trash_, &QToolButton::clicked, this, &PhotoViewController::trashAction);
  // Focus given to the controller lands on placeholder_, which reports to this object as its
  // delegate.
  setFocusProxy(placeholder_);
  // The attachment views are plain children of placeholder_, in no layout, so eventFilter has to
  // fit the current one whenever placeholder_ changes size.
  placeholder_->installEventFilter(this);
}

bool PhotoViewController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == placeholder_ && event->type() == QEvent::Resize) {
    // Only the current view is fitted here; the others get their geometry in slide when they are
    // next brought in.
    if (QWidget* view = currentView()) view->setGeometry(placeholder_->rect());
  }
  return QWidget::eventFilter(watched, event);
}

PhotoViewController::~PhotoViewController() = default;

QWidget* PhotoViewController::placeholder() const {
  return placeholder_;
}

// Takes effect once, and only after paperclips_ is set; a call before that changes nothing, so it
// can be repeated. Later changes to the visible list are not picked up here.
void PhotoViewController::configureView() {
  if (viewConfigured_ || !paperclips_) return;
  viewConfigured_ = true;
  lazyViews_.clear();
  for (int i = 0; i < paperclips_->visibleCount(); ++i) {
    lazyViews_.push_back({paperclips_->visibleItemAtIndex(i)->identifier, nullptr, ViewKind::none});
  }
  // An initial index outside the list is pulled to the nearest end: 7 with three attachments gives
  // 2. An empty list gives 0, for which viewForIndex returns null.
  currentIndex_ = std::clamp(initialPaperclipIndex, 0, std::max(0, paperclips_->visibleCount() - 1));
  if (Slot* slot = viewForIndex(currentIndex_)) {
    slot->view->setGeometry(placeholder_->rect());
    slot->view->show();
  }
  updateButtons();
  const bool single = paperclips_->visibleCount() == 1;
  forward_->setVisible(!single);
  back_->setVisible(!single);
  placeholder_->setFocus();
}

// Bytes the clip carries itself come first, then the loader, asked by identifier. The result is
// empty when the index has no clip or when there are neither bytes nor a loader.
std::optional<QByteArray> PhotoViewController::dataForVisibleIndex(int index) const {
  const Paperclip* clip = paperclips_ ? paperclips_->visibleItemAtIndex(index) : nullptr;
  if (!clip) return std::nullopt;
  if (clip->hasBytes()) return clip->bytes();  // a new one, in memory or still in its file
  if (loader_) return loader_(clip->identifier);
  return std::nullopt;
}

// Returns the slot with its view built, or null when the index is out of range or the data cannot
// be had; callers then stay where they are. The pointer leads into lazyViews_, so it must not be
// kept across a removal.
PhotoViewController::Slot* PhotoViewController::viewForIndex(int index) {
  if (index < 0 || index >= int(lazyViews_.size())) return nullptr;
  Slot& slot = lazyViews_[size_t(index)];
  if (slot.view) return &slot;
  const Paperclip* clip = paperclips_->visibleItemAtIndex(index);
  if (!clip) return nullptr;
  std::optional<QByteArray> data = dataForVisibleIndex(index);
  if (!data) return nullptr;
  QImage picture;
  // The large thumbnail is preferred and the small one stands in when the large is absent or does
  // not decode. The picture may still be null after both.
  if (clip->thumbnailLargeData) picture = QImage::fromData(*clip->thumbnailLargeData);
  if (picture.isNull() && clip->thumbnailData) picture = QImage::fromData(*clip->thumbnailData);
  QWidget* view = nullptr;
  const bool image = TypeIdentifiers::conformsTo(clip->type, TypeIdentifiers::image);
  const bool pdf = TypeIdentifiers::conformsTo(clip->type, TypeIdentifiers::pdf);
  if (TypeIdentifiers::conformsTo(clip->type, TypeIdentifiers::movie)) {
    view = new MediaView(*data, shownName(*clip), picture, placeholder_);
    slot.kind = ViewKind::movie;
  } else if (image) {
    if (const QSize size = pictureSize(*data); size.isValid()) {
      view = new PictureView(*data, size, placeholder_);
      slot.kind = ViewKind::image;
    }
  } else if (pdf) {
    auto* pages = new PdfPageView(*data, placeholder_);
    // A document without pages has started no render worker, so it can be deleted at once and the
    // card takes its place.
    if (pages->pageCount() > 0) {
      view = pages;
      slot.kind = ViewKind::pdf;
    } else {
      delete pages;
    }
  }
  if (!view) {
    // A picture or PDF that cannot be read (damaged, cut short, locked) says so on its card,
    // where its own view would stay black.
    view = new AttachmentPreviewCard(*data, shownName(*clip), clip->type, picture, placeholder_,
                                     image || pdf ? AttachmentPreviewCard::cannotShowText() : QString());
    slot.kind = ViewKind::preview;
  }
  view->setAutoFillBackground(true);  // opaque: a view sliding in covers the one behind
  view->setGeometry(placeholder_->rect());
  // Built hidden: configureView or slide shows it when its turn comes. For a PDF this matters, as
  // PdfPageView asks for page renders only while it is visible.
  view->hide();
  slot.view = view;
  return &slot;
}

// Never builds a view, unlike viewForIndex, so it is null for a slot that has not been visited.
QWidget* PhotoViewController::currentView() const {
  if (currentIndex_ < 0 || currentIndex_ >= int(lazyViews_.size())) return nullptr;
  return lazyViews_[size_t(currentIndex_)].view;
}

PhotoViewController::ViewKind PhotoViewController::currentViewKind() const {
  if (currentIndex_ < 0 || currentIndex_ >= int(lazyViews_.size())) return ViewKind::none;
  const Slot& slot = lazyViews_[size_t(currentIndex_)];
  return slot.view ? slot.kind : ViewKind::none;
}

void PhotoViewController::updateButtons() {
  const int count = paperclips_ ? paperclips_->visibleCount() : 0;
  forward_->setEnabled(currentIndex_ < count - 1);
  back_->setEnabled(currentIndex_ > 0);
}

void PhotoViewController::navigateForward() {
  const int count = int(lazyViews_.size());
  if (currentIndex_ < count - 1) {
    // Both views must exist before anything moves. The index changes only together with a slide,
    // so an attachment whose data cannot be loaded leaves the current one in place.
    Slot* from = viewForIndex(currentIndex_);
    QWidget* fromView = from ? from->view.data() : nullptr;
    Slot* to = viewForIndex(currentIndex_ + 1);
    if (fromView && to) {
      slide(fromView, to->view, true);
      ++currentIndex_;
    }
  }
  updateButtons();
}

void PhotoViewController::navigateBack() {
  if (currentIndex_ > 0) {
    Slot* from = viewForIndex(currentIndex_);
    QWidget* fromView = from ? from->view.data() : nullptr;
    Slot* to = viewForIndex(currentIndex_ - 1);
    if (fromView && to) {
      slide(fromView, to->view, false);
      --currentIndex_;
    }
  }
  updateButtons();
}

// Places the incoming view just outside the edge it comes from and moves both by one width. Going
// forward in an 800 wide area, the new view runs from x 800 to 0 and the old one from 0 to -800;
// going back, the signs are reversed. The caller changes currentIndex_ right after this returns,
// before the animation ends.
void PhotoViewController::slide(QWidget* from, QWidget* to, bool forward) {
  const QRect bounds = placeholder_->rect();
  // Quick stepping can start a slide while an earlier one runs; a view left over from that one
  // would otherwise stay visible beside these two.
  for (const Slot& slot : lazyViews_) {
    if (slot.view && slot.view != from && slot.view != to) slot.view->hide();
  }
  QRect start = bounds;
  start.moveLeft(forward ? bounds.width() : -bounds.width());
  to->setGeometry(start);
  to->show();
  to->raise();
  QRect away = from->geometry();
  away.moveLeft(forward ? -away.width() : bounds.width());
  if (auto* movie = qobject_cast<MediaView*>(from)) movie->pause();
  auto* group = new QParallelAnimationGroup(this);
  auto* out = new QPropertyAnimation(from, "geometry", group);
  out->setDuration(kSlideMs);
  out->setEasingCurve(QEasingCurve::InOutQuad);
  out->setEndValue(away);
  // Without a start value the animation begins at the property's current value, which is the
  // off-screen place set above.
  auto* in = new QPropertyAnimation(to, "geometry", group);
  in->setDuration(kSlideMs);
  in->setEasingCurve(QEasingCurve::InOutQuad);
  in->setEndValue(bounds);
  QPointer<QWidget> gone(from), shown(to);
  connect(group, &QParallelAnimationGroup::finished, this, [gone, shown, this] {
    // Stepping back during the slide makes the outgoing view current again, and it must then stay
    // visible.
    if (gone && gone != currentView()) gone->hide();
    // bounds was taken when the slide began; fitting again here picks up a resize that happened
    // meanwhile.
    if (shown) shown->setGeometry(placeholder_->rect());
  });
  group->start(QAbstractAnimation::DeleteWhenStopped);
}

void PhotoViewController::setDeletable(bool deletable) {
  deletable_ = deletable;
  trash_->setEnabled(deletable);
}

void PhotoViewController::trashAction() {
  if (!deletable_ || !paperclips_ || !paperclips_->visibleItemAtIndex(currentIndex_)) return;
  const bool movie = currentViewKind() == ViewKind::movie;
  const QVariant ask = UserDefaults::standard().object(kShowPhotoDeletionConfirmation);
  if (ask.isValid() && !UserDefaults::toBool(ask)) {
    removeCurrentAttachment();
    return;
  }
  Alert alert;
  alert.message = QStringLiteral("Delete %1").arg(movie ? L({}, QStringLiteral("Movie"), QStringLiteral("Movie"))
                                                         : L({}, QStringLiteral("Photo"), QStringLiteral("Photo")));
  alert.informative = QStringLiteral("Are you sure you want to delete this %1?")
                          .arg(movie ? L({}, QStringLiteral("movie"), QStringLiteral("movie"))
                                     : L({}, QStringLiteral("photo"), QStringLiteral("photo")));
  alert.buttons = {L({}, QStringLiteral("Delete"), QStringLiteral("Delete")),
                   L({}, QStringLiteral("Cancel"), QStringLiteral("Cancel"))};
  alert.suppressionKey = kShowPhotoDeletionConfirmation;
  alert.destructive = true;
  QPointer<PhotoViewController> self(this);
  ModalRunner::current().beginSheet(alert, window(), [self](int response) {
    if (response != kAlertFirstButtonReturn) return;
    // Posted, so that the removal and its slide start after the sheet's callback has returned. The
    // viewer may be gone by then, hence the check inside.
    MainQueue::post([self] {
      if (self) self->removeCurrentAttachment();
    });
  });
}

// Slides to a neighbour first, then removes the attachment after the slide time. With three
// attachments, deleting index 1 slides to 2, which becomes 1 once the slot is gone, so next stays
// 1. Deleting index 2, the last, slides back to 1, and next is 1. With a single attachment there
// is no slide and the viewer closes.
void PhotoViewController::removeCurrentAttachment() {
  const int count = paperclips_->visibleCount();
  const int shown = currentIndex_;
  const Paperclip* clip = paperclips_->visibleItemAtIndex(shown);
  if (!clip) return;
  // Copied, because the clip pointer must not be relied on after the delay.
  const QString identifier = clip->identifier;
  int next = shown;
  if (count >= 2) {
    if (shown < count - 1) {
      navigateForward();
    } else {
      navigateBack();
      next = shown - 1;
    }
  }
  // The timer acts only if its token is still the latest; viewWillDisappear raises the number to
  // call off a removal that is waiting.
  const quint64 token = ++removalToken_;
  removalPending_ = true;
  QPointer<PhotoViewController> self(this);
  MainQueue::postAfter(kSlideMs, [self, token, identifier, count, next] {
    if (!self || token != self->removalToken_) return;
    self->removalPending_ = false;
    // The attachment that was shown, whatever the list holds now.
    if (!self->paperclips_->markDeleted(identifier)) return;
    for (auto it = self->lazyViews_.begin(); it != self->lazyViews_.end(); ++it) {
      if (it->identifier != identifier) continue;
      // The slot goes now but the view is deleted from the event loop, so events still on their
      // way to it do not meet a destroyed widget.
      if (it->view) it->view->deleteLater();
      self->lazyViews_.erase(it);
      break;
    }
    NotificationCenter::defaultCenter().post(kPhotoViewerAttachmentDeletedNotification);
    if (count == 1) {
      // close_ may end the viewer, so nothing touches self after it.
      if (self->close_) self->close_();
      return;
    }
    self->currentIndex_ = std::clamp(next, 0, std::max(0, int(self->lazyViews_.size()) - 1));
    self->updateButtons();
  });
}

void PhotoViewController::viewWillDisappear() {
  if (auto* movie = qobject_cast<MediaView*>(currentView())) movie->pause();
  // Makes the token of a waiting removal stale: its timer then returns without marking the
  // attachment deleted.
  ++removalToken_;
  removalPending_ = false;
}

void PhotoViewController::exportAction() {
  const Paperclip* clip = paperclips_ ? paperclips_->visibleItemAtIndex(currentIndex_) : nullptr;
  if (!clip) return;
  std::optional<QByteArray> data = dataForVisibleIndex(currentIndex_);
  if (!data) return;
  SavePanelRequest request;
  request.nameFieldValue = shownName(*clip);
  request.canCreateDirectories = true;
  request.folderKey = QString::fromLatin1(FilePanelFolderKeys::saveAttachment);
  // A package (an ".rtfd" document) is kept as the archive of its folder and saved as the folder.
  const bool folder = AttachmentImporter::isPackageType(clip->type) && isFolderArchiveData(*data);
  QPointer<PhotoViewController> self(this);
  // The lambda holds its own copy of the data and not the clip, so the attachment saved is the one
  // shown when the panel opened, whatever has changed since.
  beginSavePanelSheet(request, window(), [self, data, folder](const std::optional<QString>& path) {
    if (!self) return;
    // The panel took the keyboard; the window manager may give it to another window of ours when
    // the panel goes. It comes back here, so that Esc closes the viewer again.
    self->window()->raise();
    self->window()->activateWindow();
    self->setFocus(Qt::OtherFocusReason);
    if (!path) return;
    QString error;
    if (folder) {
      // A folder is never written over something already there. exists() follows links and is
      // false for a link whose target is missing, so isSymLink() is needed to catch that case.
      if (QFileInfo(*path).exists() || QFileInfo(*path).isSymLink()) {
        error = L({}, QStringLiteral("attachment-export.exists"), QStringLiteral("Something named \"%1\" is already there."))
                    .arg(QFileInfo(*path).fileName());
      } else if (!writeFolderArchive(*path, *data)) {
        // Tells the two failures apart: if the archive's entries can be read, the writing went
        // wrong; otherwise the archive itself is damaged.
        error = folderArchiveEntries(*data)
                    ? L({}, QStringLiteral("attachment-export.folder-failed"), QStringLiteral("The folder could not be written."))
                    : L({}, QStringLiteral("attachment-export.damaged"), QStringLiteral("The attachment's folder is damaged."));
      }
    } else {
      // QSaveFile writes to a temporary file and puts it in place on commit, so a short write or a
      // full disk leaves an existing file at the path as it was.
      QSaveFile file(*path);
      if (!(file.open(QIODevice::WriteOnly) && file.write(*data) == data->size() && file.commit())) {
        error = file.errorString();
      }
    }
    if (error.isEmpty()) return;
    Alert alert;
    alert.message = L({}, QStringLiteral("attachment-export.failed"), QStringLiteral("The attachment could not be saved."));
    alert.informative = error;
    alert.buttons = {L({}, QStringLiteral("OK"), QStringLiteral("OK"))};
    ModalRunner::current().beginSheet(alert, self->window(), [](int) {});
  });
}

}  // namespace brimwald
