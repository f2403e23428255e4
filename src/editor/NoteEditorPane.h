#pragma once
// The note editor as the viewer window's editor pane (viewer/EditorPane.h): a NoteViewController
// behind the interface that the window controller holds, with the owner's calls passed on.
//
//   ViewerPanes panes;
//   panes.editor = std::make_unique<NoteEditorPane>(store, SystemClock::shared(), services);
//
// saveNote keeps the answer of the last save (lastSaveResult); showing another note or clearing
// saves unsaved edits first and keeps them on screen when that fails. Main thread only.
//
// A note whose body file's keys this process has not derived yet (the first notes of a session,
// each file with its own salts) is shown once a worker has derived them: the main thread never
// runs the derivation, and a newer choice (Page Down held) overtakes a note still waiting, whose
// keys are then not derived at all. Until it shows, the pane answers the waiting note as its
// represented one, and a search highlight asked for meanwhile is applied to it when it shows.
//
// A note chosen by a key repeat (Page Down or an arrow held in the list) is not loaded at all
// until the choices settle: the key let go, or no newer choice for kSettleMs. Meanwhile the
// editor is empty and read-only (NoteViewController::awaitNote), and the notes passed by cost
// neither a key derivation nor a load.

#include "editor/NoteViewController.h"
#include "kit/KitTimer.h"
#include "viewer/EditorPane.h"

#include <QPointer>
#include <atomic>
#include <memory>
#include <optional>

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
  void specifyRepresentedNoteIdentifierWhenSettled(const QString& noteIdentifier) override;
  void selectionSettled() override;
  // How long after the last choice by a key repeat the note is loaded: a little more than two
  // repeats at the usual rates (25-30 a second), so that a held key never lets it fire.
  static constexpr qint64 kSettleMs = 80;
  // A note is waiting for the choices to settle.
  bool isSettling() const { return settling_; }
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

  // Shows the note now, or once a worker has derived its body file's keys.
  void load(const QString& noteIdentifier);
  // Shows the waiting note, if it is still the one asked for (generation).
  void showWaitingNote(quint64 generation);
  // Forgets the note waiting for its keys.
  void dropWaitingNote();

  NoteManager& manager_;
  QPointer<NoteViewController> editor_;
  EditorPaneDelegate* delegate_ = nullptr;
  SaveResult lastSaveResult_;
  std::optional<QString> waitingNote_;
  std::optional<SearchInfo> waitingHighlight_;
  bool settling_ = false;  // waitingNote_ waits for the choices to settle
  KitTimer settleTimer_;
  // Moves on with every choice of a note or its clearing; shared with the workers.
  std::shared_ptr<std::atomic<quint64>> generation_ = std::make_shared<std::atomic<quint64>>(0);
};

}  // namespace brimwald
