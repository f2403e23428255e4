#include "editor/NoteEditorPane.h"

#include "editor/ContentTextView.h"
#include "store/ContentKeys.h"

#include <QCoreApplication>
#include <QThreadPool>

namespace brimwald {

NoteEditorPane::NoteEditorPane(NoteManager& manager, std::shared_ptr<const Clock> clock, NoteEditorServices services)
    : manager_(manager), editor_(new NoteViewController(manager, std::move(clock), std::move(services))) {
  editor_->setDelegate(this);
  QObject::connect(editor_, &NoteViewController::dirtyChanged, editor_, [this](bool dirty) {
    if (delegate_) delegate_->editorPaneDirtyChanged(dirty);
  });
}

NoteEditorPane::~NoteEditorPane() {
  ++*generation_;
  // The window controller deletes the widget before the pane; when it did not, the pane does.
  if (editor_) {
    editor_->setDelegate(nullptr);
    delete editor_.data();
  }
}

QWidget* NoteEditorPane::widget() { return editor_; }

void NoteEditorPane::saveNote() {
  if (editor_) lastSaveResult_ = editor_->saveNote();
}

bool NoteEditorPane::isDirty() const { return editor_ && editor_->dirty(); }

void NoteEditorPane::setDirty(bool dirty) {
  if (editor_) editor_->setDirty(dirty);
}

std::optional<QString> NoteEditorPane::representedNoteIdentifier() const {
  if (waitingNote_) return waitingNote_;
  return editor_ ? editor_->representedNoteIdentifier() : std::nullopt;
}

void NoteEditorPane::specifyRepresentedNoteIdentifier(const QString& noteIdentifier) {
  dropWaitingNote();
  if (editor_) load(noteIdentifier);
}

void NoteEditorPane::specifyRepresentedNoteIdentifierWhenSettled(const QString& noteIdentifier) {
  dropWaitingNote();
  if (!editor_) return;
  // Edits that could not be saved stay on screen, as when a note is shown at once.
  if (!editor_->awaitNote()) return;
  waitingNote_ = noteIdentifier;
  settling_ = true;
  settleTimer_ = KitTimer::singleShot(kSettleMs, editor_, [this] { selectionSettled(); });
}

void NoteEditorPane::selectionSettled() {
  if (!std::exchange(settling_, false) || !waitingNote_ || !editor_) return;
  settleTimer_.cancel();
  load(*waitingNote_);
}

void NoteEditorPane::load(const QString& noteIdentifier) {
  std::optional<ContentKeyJob> job = contentKeyJob(manager_, noteIdentifier);
  waitingNote_ = noteIdentifier;
  if (!job) {
    showWaitingNote(*generation_);
    return;
  }
  const quint64 generation = *generation_;
  QThreadPool::globalInstance()->start([this, job = std::move(*job), latest = generation_, generation] {
    // A note chosen after this one makes its keys needless.
    if (*latest != generation) return;
    prepareContentKeys(job);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this, latest, generation] {
          // A pane that is gone moved the generation on as it went.
          if (*latest == generation) showWaitingNote(generation);
        },
        Qt::QueuedConnection);
  });
}

void NoteEditorPane::showWaitingNote(quint64 generation) {
  if (!waitingNote_ || *generation_ != generation || !editor_) return;
  const QString note = *std::exchange(waitingNote_, std::nullopt);
  const std::optional<SearchInfo> highlight = std::exchange(waitingHighlight_, std::nullopt);
  // The pane's owner saved the note shown before when it chose this one; what was typed into it
  // since is saved by the editor before it changes notes, and kept on screen if that fails.
  editor_->specifyRepresentedNoteIdentifier(note);
  if (highlight && editor_->representedNoteIdentifier() == note) editor_->highlightSearchTerms(*highlight);
}

void NoteEditorPane::dropWaitingNote() {
  ++*generation_;
  settling_ = false;
  settleTimer_.cancel();
  waitingNote_.reset();
  waitingHighlight_.reset();
}

void NoteEditorPane::clearRepresentedNoteWithForceForNewNote(bool forNewNote) {
  dropWaitingNote();
  if (editor_) editor_->clearRepresentedNote(forNewNote);
}

void NoteEditorPane::highlightSearchTerms(const SearchInfo& searchInfo) {
  if (waitingNote_) {
    waitingHighlight_ = searchInfo;
    return;
  }
  if (editor_) editor_->highlightSearchTerms(searchInfo);
}

void NoteEditorPane::unhighlightSearchTermsIfRelevant() {
  waitingHighlight_.reset();
  if (editor_) editor_->unhighlightSearchTermsIfRelevant();
}

void NoteEditorPane::focusText() {
  if (editor_) editor_->makeContentTextViewFirstResponder();
}

bool NoteEditorPane::isContentTextViewFirstResponder() const {
  QWidget* text = editor_ ? static_cast<QWidget*>(editor_->contentTextView()) : nullptr;
  return text && text->window()->focusWidget() == text;
}

void NoteEditorPane::showNoteInfo() {
  if (editor_) editor_->noteInfoAction();
}

Attributes NoteEditorPane::defaultEntryTextAttributes() const {
  return editor_ && editor_->contentTextView() ? editor_->contentTextView()->defaultEntryTextAttributes() : Attributes();
}

void NoteEditorPane::noteViewControllerDidDeleteNote(NoteViewController*) {
  if (delegate_) delegate_->editorPaneDidDeleteNote();
}

bool NoteEditorPane::noteViewControllerIsInNoteWindow() const {
  return delegate_ && delegate_->editorPaneIsInNoteWindow();
}

}  // namespace brimwald
