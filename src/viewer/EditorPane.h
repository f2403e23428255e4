#pragma once
// What the viewer window needs of its note editor, and what the editor tells its owner.
//
// The editor area sits above the viewer area, so the window controller holds the editor through
// this interface (the note editor, editor/NoteEditorPane.h, given through ViewerPanes,
// WindowController.h). Commands work as for ListPane.
//
// Main thread only.

#include "richtext/TextAttributes.h"

#include <QString>
#include <optional>

class QWidget;

namespace brimwald {

class CommandResponder;

// A search to highlight in the editor: the list's search text, whole words off, compared
// without case.
struct SearchInfo {
  QString query;
  bool wholeWords = false;
  Qt::CaseSensitivity caseSensitivity = Qt::CaseInsensitive;
};

// The editor's calls into its owner.
class EditorPaneDelegate {
 public:
  virtual ~EditorPaneDelegate() = default;
  virtual void editorPaneDidDeleteNote() = 0;
  // True when the editor sits in a note window (the viewer answers false).
  virtual bool editorPaneIsInNoteWindow() const = 0;
  // The editor's dirty flag changed (the window mirrors it as its edited mark).
  virtual void editorPaneDirtyChanged(bool dirty) = 0;
};

class EditorPane {
 public:
  virtual ~EditorPane() = default;

  // The editor's widget. The window controller owns it: the pane swaps between the editor and
  // the placards without ever destroying it, and deletes it before the pane.
  virtual QWidget* widget() = 0;
  virtual void setDelegate(EditorPaneDelegate* delegate) = 0;

  // Writes the shown note when it is dirty; nothing otherwise.
  virtual void saveNote() = 0;
  virtual bool isDirty() const = 0;
  virtual void setDirty(bool dirty) = 0;

  virtual std::optional<QString> representedNoteIdentifier() const = 0;
  virtual void specifyRepresentedNoteIdentifier(const QString& noteIdentifier) = 0;
  // The note chosen while keys held down in the list pass notes by: shown once the choices have
  // settled (no newer one for a moment, or selectionSettled), never a note passed by. An editor
  // that loads notes cheaply may show it at once (the default).
  virtual void specifyRepresentedNoteIdentifierWhenSettled(const QString& noteIdentifier) {
    specifyRepresentedNoteIdentifier(noteIdentifier);
  }
  // The keys were let go: a note waiting for the choices to settle is shown now.
  virtual void selectionSettled() {}
  // Shows no note; with forNewNote an empty new note (its folder and dates set here).
  virtual void clearRepresentedNoteWithForceForNewNote(bool forNewNote) = 0;

  virtual void highlightSearchTerms(const SearchInfo& searchInfo) = 0;
  virtual void unhighlightSearchTermsIfRelevant() = 0;

  // Puts the keyboard focus into the note's text.
  virtual void focusText() = 0;
  // Whether the note's text holds the keyboard focus of its window (also while the window is
  // not active).
  virtual bool isContentTextViewFirstResponder() const { return false; }
  // The note info popover.
  virtual void showNoteInfo() {}
  // The attributes the editor gives newly typed text (font and size, colour, paragraph style);
  // imported plain text takes them too.
  virtual Attributes defaultEntryTextAttributes() const { return {}; }

  virtual CommandResponder* commandResponder() { return nullptr; }
};

}  // namespace brimwald
