#pragma once
// The application's real windows: the viewer window (viewer/WindowController.h) with the note
// editor as its editor pane, and the note window holding one note editor
// (editor/NoteViewController.h). AppWindowFactory makes both for the shell (WindowFactory).
//
// Viewer: the WindowController is the window; a small ViewerWindow object (a child of it, gone
// with it) speaks WindowControllerDelegate to the controller and ViewerWindowController to the
// shell. Its restorable state is the viewer's nine values (viewer/ViewerRestorableState.h).
//
// Note window: a QMainWindow around a NoteViewController. The editor's dirty flag is the
// window's edited mark; closing the window saves the note, and a failed save keeps the window
// open (the editor shows why, the text stays). A note deleted through the editor closes it.
//
// Menus: every window carries the shell's menus (AppDelegate::installMenuBar); the viewer's own
// commands join the shell's File and Note menus and its View menu sits after Edit.
//
// Main thread only.

#include "app/WindowControllers.h"
#include "editor/NoteViewController.h"

#include <QMainWindow>
#include <QPointer>

namespace brimwald {

class WindowController;

// What the editors need of the application (folder of a new note, entry attributes, shields,
// the attachment viewer).
NoteEditorServices editorServicesForApplication(AppDelegate& app);

class NoteWindow final : public QMainWindow, public NoteWindowController, private NoteViewControllerDelegate {
  Q_OBJECT
 public:
  NoteWindow(AppDelegate& app, NoteManager& store);
  ~NoteWindow() override;

  NoteViewController* editor() const { return editor_; }

  QWidget* window() override { return this; }
  std::optional<QString> representedNoteIdentifier() const override;
  bool specifyRepresentedNoteIdentifier(const QString& noteIdentifier) override;
  void saveNote() override;
  void moveToFolder(const QString& folderIdentifier) override;
  void copyToFolder(const QString& folderIdentifier) override;
  void showPrivacyShield() override;
  void hidePrivacyShield() override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void noteViewControllerDidDeleteNote(NoteViewController* editor) override;
  bool noteViewControllerIsInNoteWindow() const override { return true; }

  QPointer<NoteViewController> editor_;
  QPointer<QWidget> shield_;
  bool named_ = false;  // the window carries a stored note's identifier
};

class AppWindowFactory : public WindowFactory {
 public:
  ViewerWindowController* makeViewer(AppDelegate& app) override;
  NoteWindowController* makeNoteWindow(AppDelegate& app) override;
  // The preferences window (PrefsWindowController) on the application's defaults, main queue
  // and sync engine.
  QWidget* makePreferencesWindow(AppDelegate& app) override;

  // The viewer controller of a viewer window the factory made (null for others).
  static WindowController* windowController(ViewerWindowController* viewer);
};

}  // namespace brimwald
