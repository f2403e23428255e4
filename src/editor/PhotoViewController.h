#pragma once
// The content of the attachment viewer: the attachments of the note being edited, one at a
// time, at full size. It works on the editor's own Paperclips (shared, not copied) and counts
// only the visible (not deleted) items. Views by type, made when an index is first shown and
// kept: movies (MediaView, played from memory), pictures, PDFs (PdfPageView) and a preview
// card for anything else. An attachment loaded without its bytes is read through the data
// loader (NoteManager::attachmentData) when it is shown or saved.
//
// Paging: the forward and back buttons, Left and Right; the views slide sideways in 0.25 s.
// Delete (the trash button, Backspace or Delete) asks first unless
// "ShowPhotoDeletionConfirmation" is false; 0.25 s later the attachment that was shown is
// marked deleted (found by its identifier), "PhotoViewer_AttachmentDeleted" is posted and,
// when it was the only one, the viewer closes. Closing the viewer before then deletes
// nothing. Save a Copy writes the bytes where the user chooses.
//
// No decrypted byte is written to a temporary file. Main thread only.

#include "editor/KeyRecognizerView.h"
#include "store/Paperclips.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QToolButton;

namespace brimwald {

class PhotoViewController final : public QWidget, public KeyRecognizerDelegate {
  Q_OBJECT
 public:
  using DataLoader = std::function<std::optional<QByteArray>(const QString& attachmentIdentifier)>;
  enum class ViewKind { none, movie, image, pdf, preview };
  static constexpr int kSlideMs = 250;

  explicit PhotoViewController(QWidget* parent = nullptr);
  ~PhotoViewController() override;

  int initialPaperclipIndex = 0;
  const std::shared_ptr<Paperclips>& paperclips() const { return paperclips_; }
  void setPaperclips(std::shared_ptr<Paperclips> paperclips) { paperclips_ = std::move(paperclips); }
  void setDataLoader(DataLoader loader) { loader_ = std::move(loader); }
  // What closes the viewer (the shell's closePhotoViewer).
  void setCloseHandler(std::function<void()> close) { close_ = std::move(close); }
  // False while the note's store cannot be written: Delete (button and keys) is off, since the
  // note could not be saved without the attachment.
  void setDeletable(bool deletable);
  bool isDeletable() const { return deletable_; }

  // Sets the viewer up once (slots, the first view, the buttons).
  void configureView();
  int currentIndex() const { return currentIndex_; }
  QWidget* currentView() const;
  ViewKind currentViewKind() const;
  QWidget* placeholder() const;

  void navigateForward();
  void navigateBack();
  void trashAction();
  void exportAction();
  // The window is closing: a shown movie pauses, a pending removal is dropped.
  void viewWillDisappear();
  bool removalPending() const { return removalPending_; }

  // The bytes of visible item i (its data, else the loader's).
  std::optional<QByteArray> dataForVisibleIndex(int index) const;

  bool eventFilter(QObject* watched, QEvent* event) override;

  void leftArrowPressed() override { navigateBack(); }
  void rightArrowPressed() override { navigateForward(); }
  void deleteKeyPressed() override { trashAction(); }

 private:
  struct Slot {
    QString identifier;
    QPointer<QWidget> view;
    ViewKind kind = ViewKind::none;
  };
  Slot* viewForIndex(int index);
  void slide(QWidget* from, QWidget* to, bool forward);
  void updateButtons();
  void removeCurrentAttachment();

  std::shared_ptr<Paperclips> paperclips_ = std::make_shared<Paperclips>();
  DataLoader loader_;
  std::function<void()> close_;
  int currentIndex_ = 0;
  bool viewConfigured_ = false;
  std::vector<Slot> lazyViews_;
  KeyRecognizerView* placeholder_ = nullptr;
  QToolButton* forward_ = nullptr;
  QToolButton* back_ = nullptr;
  QToolButton* save_ = nullptr;
  QToolButton* trash_ = nullptr;
  quint64 removalToken_ = 0;
  bool removalPending_ = false;
  bool deletable_ = true;
};

}  // namespace brimwald
