#pragma once
// The application's real windows: the viewer window (viewer/WindowController.h) with the note
// editor as its editor pane, and the note window holding one note editor
// (editor/NoteViewController.h). AppWindowFactory makes both for the shell (WindowFactory).
//
// Viewer: the WindowController is the window; a small ViewerWindow object (a child of it, gone
// with it) speaks WindowControllerDelegate to the controller and ViewerWindowController to the
// shell. Its restorable state is the viewer's nine values (viewer/ViewerRestorableState.h).
//
// Note window: editor/NoteWindow.h (placement, edited mark, saves, privacy shield, the question
// after a save that failed on close), with the application's editor services; AppNoteWindow
// speaks NoteWindowController to the shell. A note window's Note Info opens the popover, and
// so does the viewer's.
//
// Menus: every viewer and note window carries the shell's menus (AppDelegate::installMenuBar),
// the viewer with its View menu; the preferences window and the attachment viewer take the
// window commands' keys (AppDelegate::installWindowCommands).
//
// Main thread only.

#include "app/WindowControllers.h"
#include "editor/NoteViewController.h"
#include "editor/NoteWindow.h"

#include <QMainWindow>
#include <QPointer>

namespace brimwald {

class WindowController;

// What the editors need of the application (folder of a new note, entry attributes, shields,
// the attachment viewer).
NoteEditorServices editorServicesForApplication(AppDelegate& app);

// The shell's side of a note window (editor/NoteWindow.h): the window itself, seen by the shell
// as a NoteWindowController. Its first save renames it in the registry (onFirstSave).
class AppNoteWindow final : public NoteWindow, public NoteWindowController {
  Q_OBJECT
 public:
  AppNoteWindow(AppDelegate& app, NoteManager& store);

  QWidget* window() override { return this; }
  std::optional<QString> representedNoteIdentifier() const override {
    return NoteWindow::representedNoteIdentifier();
  }
  bool specifyRepresentedNoteIdentifier(const QString& noteIdentifier) override {
    return NoteWindow::specifyRepresentedNoteIdentifier(noteIdentifier);
  }
  void saveNote() override { NoteWindow::saveNote(); }
  NoteViewController* noteEditor() const override { return editor(); }
  void moveToFolder(const QString& folderIdentifier) override { NoteWindow::moveToFolder(folderIdentifier); }
  void copyToFolder(const QString& folderIdentifier) override { NoteWindow::copyToFolder(folderIdentifier); }
  void showPrivacyShield() override { NoteWindow::showPrivacyShield(); }
  void hidePrivacyShield() override { NoteWindow::hidePrivacyShield(); }
};

class AppWindowFactory : public WindowFactory {
 public:
  // Installs the editor's print document (PrintNoteView) as the Print command's builder.
  AppWindowFactory();
  ViewerWindowController* makeViewer(AppDelegate& app) override;
  NoteWindowController* makeNoteWindow(AppDelegate& app) override;
  // The preferences window (PrefsWindowController) on the application's defaults, main queue
  // and sync engine.
  QWidget* makePreferencesWindow(AppDelegate& app) override;

  // The viewer controller of a viewer window the factory made (null for others).
  static WindowController* windowController(ViewerWindowController* viewer);
};

}  // namespace brimwald
