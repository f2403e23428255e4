#pragma once
// A note in a window of its own: a QMainWindow around one note editor (NoteViewController),
// which does all loading, editing and saving. The window places itself, mirrors the editor's
// unsaved state in its edited mark, saves when it loses activation, is minimised or closes,
// closes when its note is deleted through the editor, and lays a white privacy shield over
// its content while the application is locked.
//
// Placement: the first note window of the process sits at x 0 with its top edge on the top of
// the primary screen's available area, at defaultNoteWindowSize(); every later one keeps its
// origin, takes the default size and is cascaded from the point the previous one left (one
// point shared by all note windows, starting at (0, 0)).
//
// Closing: refused while the privacy shields show (NoteEditorServices::privacyShieldsShowing).
// Otherwise the note is saved first; when that save fails the window stays and asks, as a
// sheet, "Retry", "Discard Changes" or "Cancel": Retry saves again (and closes when it works,
// else asks again), Discard Changes closes without storing the edits, Cancel keeps the window
// and the edits. Quitting asks its own question (the application shell, every editor alike).
//
// Commands: the window answers "saveNoteAction" (enabled only with the edited mark) and
// "noteInfoAction" (the editor's note information, disabled behind the shields).
//
// The owner (the application shell) registers the window, loads the note and shows it; the
// window deletes itself when it closes. Main thread only.

#include "editor/NoteViewController.h"
#include "kit/Commands.h"
#include "kit/FlexibleBackgroundView.h"

#include <QMainWindow>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>

#include <memory>
#include <optional>

namespace brimwald {

struct Alert;

class NoteWindow : public QMainWindow, public CommandResponder, private NoteViewControllerDelegate {
  Q_OBJECT

 public:
  // The distance from one cascaded note window's top-left corner to the next one's.
  static constexpr int kCascadeOffset = 22;

  NoteWindow(NoteManager& store, std::shared_ptr<const Clock> clock, NoteEditorServices services = {},
             QWidget* parent = nullptr);
  ~NoteWindow() override;

  NoteViewController* editor() const { return editor_; }

  // ---- forwarded to the editor
  std::optional<QString> representedNoteIdentifier() const;
  // Loads the note; false when it could not be shown (missing, unreadable, edits kept).
  bool specifyRepresentedNoteIdentifier(const QString& noteIdentifier);
  // Saves the note when it has unsaved changes (the Save command).
  SaveResult saveNote();
  void moveToFolder(const QString& folderIdentifier);
  void copyToFolder(const QString& folderIdentifier);

  // ---- privacy shield
  void showPrivacyShield();
  void hidePrivacyShield();
  FlexibleBackgroundView* privacyShieldView() const { return privacyShieldView_; }

  // The Save command's state: only while the window shows the edited mark.
  bool canSaveNote() const { return isWindowModified(); }

  // ---- placement shared by all note windows of the process
  // The frame a note window gets (the next cascade point is returned in nextCascadePoint).
  struct Placement {
    QRect frame;
    QPoint nextCascadePoint;
  };
  // firstWindow: the first note window of the process; origin: the window's own origin
  // (later windows keep it); cascadePoint: where the previous window left off.
  static Placement placement(bool firstWindow, QPoint origin, QPoint cascadePoint, const QRect& availableArea,
                             QSize defaultSize);
  // A new note's window asked for from a viewer (New Note with notes made in their own
  // windows): over the middle of the viewer's frame, at least the default size and large
  // enough to write in beside the viewer (55% of its width, 70% of its height), inside the
  // available area.
  static QRect frameOverWindow(const QRect& owner, const QRect& availableArea, QSize defaultSize);
  // The shared state: whether the first window is still to come, and the cascade point.
  static bool firstNoteWindowToCome();
  static QPoint sharedCascadePoint();
  // Starts the process's placement again (tests).
  static void resetPlacement();

  // CommandResponder
  bool respondsToCommand(const QString& command) const override;
  void validateCommand(const QString& command, CommandState& state) override;
  void performCommand(const QString& command, const QVariant& argument) override;

 signals:
  // A new note was stored for the first time (the window is now named after it).
  void firstSaved(const QString& noteIdentifier);

 protected:
  bool event(QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void noteViewControllerDidDeleteNote(NoteViewController* editor) override;
  bool noteViewControllerIsInNoteWindow() const override { return true; }

  bool privacyShieldsShowing() const;
  void placeWindow();
  void saveQuietly();
  void askAfterFailedClose(SaveOutcome outcome);
  void discardChanges();
  static Alert unsavedNoteAlert(SaveOutcome outcome);

  NoteEditorServices services_;
  QPointer<NoteViewController> editor_;
  QPointer<FlexibleBackgroundView> privacyShieldView_;
  bool discarding_ = false;  // the user dropped the edits: nothing is saved any more
  bool asking_ = false;      // the question after a failed save is up
  bool closeAfterSave_ = false;  // a close waits for a save that gave way to a bulk write
  bool named_ = false;       // the window holds a stored note
  bool shownOnce_ = false;   // the text took the keyboard when the window first showed
};

}  // namespace brimwald
