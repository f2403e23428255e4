#include "editor/NoteWindow.h"

#include "editor/NoteInfoViewController.h"
#include "kit/FlexibleBackgroundView.h"
#include "kit/Localization.h"
#include "kit/ModalRunner.h"
#include "kit/WindowHelpers.h"
#include "store/NoteManager.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>

namespace brimwald {

namespace {

const char* const kSaveNoteCommand = "saveNoteAction";
const char* const kNoteInfoCommand = "noteInfoAction";

// Shared by every note window of the process.
struct SharedPlacement {
  bool firstWindowToCome = true;
  QPoint cascadePoint{0, 0};
};

SharedPlacement& sharedPlacement() {
  static SharedPlacement placement;
  return placement;
}

QString text(const char* key, const char* english) {
  return L(QStringLiteral("NoteWindow"), QString::fromLatin1(key), QString::fromUtf8(english));
}

}  // namespace

// ---- placement -------------------------------------------------------------------------------

NoteWindow::Placement NoteWindow::placement(bool firstWindow, QPoint origin, QPoint cascadePoint,
                                            const QRect& availableArea, QSize defaultSize) {
  QRect frame;
  if (firstWindow) {
    // At x 0, its top edge on the top of the available area.
    frame = QRect(QPoint(0, availableArea.top()), defaultSize);
  } else {
    frame = QRect(origin, defaultSize);
  }
  // Cascading: the window's top-left goes to the point (the point (0, 0) leaves it where it
  // is), kept inside the available area; the next window goes one step right and down.
  if (!cascadePoint.isNull()) frame.moveTopLeft(cascadePoint);
  if (availableArea.isValid()) {
    if (frame.right() > availableArea.right()) frame.moveLeft(std::max(availableArea.left(), 0));
    if (frame.bottom() > availableArea.bottom() || frame.top() < availableArea.top()) {
      frame.moveTop(availableArea.top());
    }
  }
  return {frame, frame.topLeft() + QPoint(kCascadeOffset, kCascadeOffset)};
}

QRect NoteWindow::frameOverWindow(const QRect& owner, const QRect& availableArea, QSize defaultSize) {
  QSize size = defaultSize.expandedTo(QSize(int(owner.width() * 0.55), int(owner.height() * 0.7)));
  if (availableArea.isValid()) size = size.boundedTo(availableArea.size());
  QRect frame(QPoint(0, 0), size);
  frame.moveCenter(owner.center());
  if (availableArea.isValid()) {
    if (frame.right() > availableArea.right()) frame.moveRight(availableArea.right());
    if (frame.bottom() > availableArea.bottom()) frame.moveBottom(availableArea.bottom());
    if (frame.left() < availableArea.left()) frame.moveLeft(availableArea.left());
    if (frame.top() < availableArea.top()) frame.moveTop(availableArea.top());
  }
  return frame;
}

bool NoteWindow::firstNoteWindowToCome() { return sharedPlacement().firstWindowToCome; }
QPoint NoteWindow::sharedCascadePoint() { return sharedPlacement().cascadePoint; }
void NoteWindow::resetPlacement() { sharedPlacement() = SharedPlacement{}; }

void NoteWindow::placeWindow() {
  SharedPlacement& shared = sharedPlacement();
  const QScreen* screen = QGuiApplication::primaryScreen();
  const QRect available = screen ? screen->availableGeometry() : QRect();
  const QSize size = defaultNoteWindowSize().toSize();
  const Placement placed = placement(shared.firstWindowToCome, pos(), shared.cascadePoint, available, size);
  shared.firstWindowToCome = false;
  shared.cascadePoint = placed.nextCascadePoint;
  resize(placed.frame.size());
  move(placed.frame.topLeft());
}

// ---- the window ------------------------------------------------------------------------------

NoteWindow::NoteWindow(NoteManager& store, std::shared_ptr<const Clock> clock, NoteEditorServices services,
                       QWidget* parent)
    : QMainWindow(parent), services_(services) {
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("noteWindow"));
  auto* editor = new NoteViewController(store, std::move(clock), std::move(services), this);
  editor_ = editor;
  editor->setDelegate(this);
  setCentralWidget(editor);
  NoteInfoViewController::attachToEditor(*editor, store);
  Commands::setResponder(editor, editor->commandResponder());
  setWindowTitle(text("untitled.title", "New Note"));
  connect(editor, &NoteViewController::dirtyChanged, this, [this](bool dirty) {
    setWindowModified(dirty);
    // A close that waited for its save goes on once nothing is left unsaved (queued: the
    // save runs inside the editor).
    if (dirty || !closeAfterSave_) return;
    closeAfterSave_ = false;
    QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
  });
  connect(editor, &NoteViewController::saveSucceeded, this, [this](const QString& noteIdentifier) {
    // The first save of a new note names the window after it.
    if (named_) return;
    named_ = true;
    emit firstSaved(noteIdentifier);
  });
  placeWindow();
  // A new note until the owner shows a stored one.
  editor->clearRepresentedNote(true);
  editor->makeContentTextViewFirstResponder();
}

NoteWindow::~NoteWindow() {
  if (editor_) {
    editor_->setDelegate(nullptr);
    disconnect(editor_, nullptr, this, nullptr);
    // Dropped edits must not be written by the editor on its way out.
    if (discarding_) editor_->setDirty(false);
  }
}

std::optional<QString> NoteWindow::representedNoteIdentifier() const {
  return editor_ ? editor_->representedNoteIdentifier() : std::nullopt;
}

bool NoteWindow::specifyRepresentedNoteIdentifier(const QString& noteIdentifier) {
  const bool loaded = editor_ && editor_->specifyRepresentedNoteIdentifier(noteIdentifier) == LoadOutcome::loaded;
  if (loaded) named_ = true;
  return loaded;
}

SaveResult NoteWindow::saveNote() {
  if (!editor_ || discarding_) return {};
  return editor_->saveNote();
}

void NoteWindow::moveToFolder(const QString& folderIdentifier) {
  if (editor_) editor_->moveToFolderWithIdentifier(folderIdentifier);
}

void NoteWindow::copyToFolder(const QString& folderIdentifier) {
  if (editor_) editor_->copyToFolderWithIdentifier(folderIdentifier);
}

bool NoteWindow::privacyShieldsShowing() const {
  return services_.privacyShieldsShowing && services_.privacyShieldsShowing();
}

// ---- privacy shield --------------------------------------------------------------------------

void NoteWindow::showPrivacyShield() {
  QWidget* content = centralWidget();
  if (!content) return;
  // A second shield replaces the first one on screen too.
  if (privacyShieldView_) privacyShieldView_->deleteLater();
  auto* shield = new FlexibleBackgroundView(content);
  shield->setObjectName(QStringLiteral("privacyShieldView"));
  shield->setSolidColor(Qt::white);
  shield->setFocusPolicy(Qt::StrongFocus);
  shield->setGeometry(content->rect());
  shield->raise();
  shield->show();
  shield->setFocus(Qt::OtherFocusReason);
  privacyShieldView_ = shield;
}

void NoteWindow::hidePrivacyShield() {
  if (privacyShieldView_) {
    privacyShieldView_->hide();
    privacyShieldView_->deleteLater();
  }
  privacyShieldView_ = nullptr;
}

void NoteWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  // The shield covers the whole content at every size.
  if (privacyShieldView_ && centralWidget()) privacyShieldView_->setGeometry(centralWidget()->rect());
}

// ---- saving on the way out -------------------------------------------------------------------

void NoteWindow::saveQuietly() {
  // A failed save keeps the edits in the editor, which shows why; closing asks instead.
  if (editor_ && !discarding_) editor_->saveNote();
}

bool NoteWindow::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::WindowTitleChange:
      // The editor titles the window; the edited mark needs its placeholder.
      if (!windowTitle().contains(QLatin1String("[*]"))) setWindowTitle(windowTitle() + QStringLiteral("[*]"));
      break;
    case QEvent::WindowDeactivate:
      // Another window came forward.
      if (!asking_) saveQuietly();
      break;
    default:
      break;
  }
  const bool handled = QMainWindow::event(event);
  // The body text takes the keyboard once the window first shows (before, the editor is not
  // visible and cannot have it): typing goes into the note, not into the first button.
  if (event->type() == QEvent::Show && !shownOnce_) {
    shownOnce_ = true;
    if (editor_ && !privacyShieldView()) editor_->makeContentTextViewFirstResponder();
  }
  return handled;
}

void NoteWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized)) saveQuietly();
  QMainWindow::changeEvent(event);
}

void NoteWindow::closeEvent(QCloseEvent* event) {
  // While the application is locked a note window stays.
  if (privacyShieldsShowing() || asking_) {
    event->ignore();
    return;
  }
  if (discarding_ || !editor_) {
    QMainWindow::closeEvent(event);
    return;
  }
  const SaveResult result = editor_->saveNote();
  if (!result.failed()) {
    QMainWindow::closeEvent(event);
    return;
  }
  event->ignore();
  if (result.outcome == SaveOutcome::deferred) {
    // The store is busy with a bulk write: the window closes once its edits are saved.
    closeAfterSave_ = true;
    return;
  }
  // The edits could not be written: the window stays until the user decides.
  askAfterFailedClose(result.outcome);
}

Alert NoteWindow::unsavedNoteAlert(SaveOutcome outcome) {
  QString informative;
  switch (outcome) {
    case SaveOutcome::storeClosed:
      informative = text("save-failed-on-close.store-closed", "The notes database is not open.");
      break;
    case SaveOutcome::noSnapshot:
      informative = text("save-failed-on-close.no-snapshot", "The text of the note could not be written.");
      break;
    default:
      informative = text("save-failed-on-close.refused", "The notes database did not accept the changes.");
      break;
  }
  informative += QLatin1Char(' ') +
                 text("save-failed-on-close.choices",
                      "Try again, or close the window and lose the changes made since the last save.");
  return Alert{text("save-failed-on-close.question", "The changes to this note could not be saved."),
               informative,
               {text("save-failed-on-close.retry", "Retry"), text("save-failed-on-close.discard", "Discard Changes"),
                L({}, QStringLiteral("Cancel"), QStringLiteral("Cancel"))},
               {},
               AlertStyle::Warning};
}

void NoteWindow::askAfterFailedClose(SaveOutcome outcome) {
  if (!editor_) return;
  asking_ = true;
  const QPointer<NoteWindow> self(this);
  ModalRunner::current().beginSheet(unsavedNoteAlert(outcome), this, [self](int response) {
    if (!self) return;
    self->asking_ = false;
    if (response == kAlertSecondButtonReturn) self->discardChanges();
    if (response != kAlertFirstButtonReturn && response != kAlertSecondButtonReturn) return;  // Cancel: all stays
    // Retry closes again, which saves again and asks again when that fails too; after Discard
    // Changes it closes without saving. Queued: the answer may come while the close is running.
    QMetaObject::invokeMethod(
        self,
        [self] {
          if (self) self->close();
        },
        Qt::QueuedConnection);
  });
}

void NoteWindow::discardChanges() {
  discarding_ = true;
  if (editor_) editor_->setDirty(false);
}

void NoteWindow::noteViewControllerDidDeleteNote(NoteViewController*) {
  // As if the user clicked the close button, once the editor is done.
  const QPointer<NoteWindow> self(this);
  QMetaObject::invokeMethod(
      this,
      [self] {
        if (self) self->close();
      },
      Qt::QueuedConnection);
}

// ---- commands --------------------------------------------------------------------------------

bool NoteWindow::respondsToCommand(const QString& command) const {
  return command == QLatin1String(kSaveNoteCommand) || command == QLatin1String(kNoteInfoCommand);
}

void NoteWindow::validateCommand(const QString& command, CommandState& state) {
  if (command == QLatin1String(kSaveNoteCommand)) {
    state.enabled = canSaveNote();
  } else if (command == QLatin1String(kNoteInfoCommand)) {
    state.enabled = editor_ && editor_->validateAction(NoteViewController::Action::noteInfo);
  } else {
    state.enabled = false;
  }
}

void NoteWindow::performCommand(const QString& command, const QVariant&) {
  if (command == QLatin1String(kSaveNoteCommand)) {
    saveNote();
  } else if (command == QLatin1String(kNoteInfoCommand)) {
    if (editor_) editor_->noteInfoAction();
  }
}

}  // namespace brimwald
