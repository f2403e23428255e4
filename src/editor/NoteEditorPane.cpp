#include "editor/NoteEditorPane.h"

#include "editor/ContentTextView.h"

namespace brimwald {

NoteEditorPane::NoteEditorPane(NoteManager& manager, std::shared_ptr<const Clock> clock, NoteEditorServices services)
    : editor_(new NoteViewController(manager, std::move(clock), std::move(services))) {
  editor_->setDelegate(this);
  QObject::connect(editor_, &NoteViewController::dirtyChanged, editor_, [this](bool dirty) {
    if (delegate_) delegate_->editorPaneDirtyChanged(dirty);
  });
}

NoteEditorPane::~NoteEditorPane() {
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
  return editor_ ? editor_->representedNoteIdentifier() : std::nullopt;
}

void NoteEditorPane::specifyRepresentedNoteIdentifier(const QString& noteIdentifier) {
  if (editor_) editor_->specifyRepresentedNoteIdentifier(noteIdentifier);
}

void NoteEditorPane::clearRepresentedNoteWithForceForNewNote(bool forNewNote) {
  if (editor_) editor_->clearRepresentedNote(forNewNote);
}

void NoteEditorPane::highlightSearchTerms(const SearchInfo& searchInfo) {
  if (editor_) editor_->highlightSearchTerms(searchInfo);
}

void NoteEditorPane::unhighlightSearchTermsIfRelevant() {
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
