#pragma once
// The note editor as the viewer window's editor pane (viewer/EditorPane.h): a NoteViewController
// behind the interface that the window controller holds, with the owner's calls passed on.
//
//   ViewerPanes panes;
//   panes.editor = std::make_unique<NoteEditorPane>(store, SystemClock::shared(), services);
//
// saveNote keeps the answer of the last save (lastSaveResult); showing another note or clearing
// saves unsaved edits first and keeps them on screen when that fails. Main thread only.

#include "editor/NoteViewController.h"
#include "viewer/EditorPane.h"

#include <QPointer>

namespace brimwald {

class NoteEditorPane final : public EditorPane, private NoteViewControllerDelegate {
 public:
  NoteEditorPane(NoteManager& manager, std::shared_ptr<const Clock> clock, NoteEditorServices services = {});
  ~NoteEditorPane() override;

  NoteViewController& editor() const { return *editor_; }
  const SaveResult& lastSaveResult() const { return lastSaveResult_; }

  QWidget* widget() override;
  void setDelegate(EditorPaneDelegate* delegate) override { delegate_ = delegate; }
  void saveNote() override;
  bool isDirty() const override;
  void setDirty(bool dirty) override;
  std::optional<QString> representedNoteIdentifier() const override;
  void specifyRepresentedNoteIdentifier(const QString& noteIdentifier) override;
  void clearRepresentedNoteWithForceForNewNote(bool forNewNote) override;
  void highlightSearchTerms(const SearchInfo& searchInfo) override;
  void unhighlightSearchTermsIfRelevant() override;
  void focusText() override;
  // The note's text holds the focus of its window (also while the window is not active).
  bool isContentTextViewFirstResponder() const override;
  void showNoteInfo() override;
  CommandResponder* commandResponder() override { return editor_ ? editor_->commandResponder() : nullptr; }
  Attributes defaultEntryTextAttributes() const override;

 private:
  void noteViewControllerDidDeleteNote(NoteViewController* editor) override;
  bool noteViewControllerIsInNoteWindow() const override;

  QPointer<NoteViewController> editor_;
  EditorPaneDelegate* delegate_ = nullptr;
  SaveResult lastSaveResult_;
};

}  // namespace brimwald
