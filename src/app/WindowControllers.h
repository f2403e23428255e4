#pragma once
// What the application shell needs of its viewer and note windows, and the factory that makes
// them. The shell owns the windows through these interfaces only, so that the full viewer and
// note editor (AppWindows.h) are installed through a factory, and tests may install another.
//
// Every controller is its own top-level window (window()), deleted when it closes. The shell
// registers each window with the kit's WindowRegistry under its window identifier
// ("ViewerWindow:<UUID>", "NoteWindow:<note identifier>", "NewNoteWindow:<UUID>").
//
// Main thread only.

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace brimwald {

class AppDelegate;
class NoteViewController;

// A viewer window: folder sidebar, note list, editor pane.
class ViewerWindowController {
 public:
  virtual ~ViewerWindowController() = default;
  virtual QWidget* window() = 0;

  // The notes selected in the note list (possibly none).
  virtual QStringList selectedNoteIdentifiers() const = 0;
  // How many notes are selected, without listing them (menu validation asks it).
  virtual int numberOfSelectedNotes() const = 0;
  // Selects the folder in the sidebar (its ancestors expanded); its notes fill the list.
  virtual void selectFolderWithIdentifier(const QString& folderIdentifier) = 0;
  // The folder selected in the sidebar, if any.
  virtual std::optional<QString> selectedFolderIdentifier() const = 0;
  // The editor pane drops the shown note and prepares a new one (in the folder the shell
  // chooses: AppDelegate::figureDefaultFolderIdentifierForNewNote).
  virtual void newNote() = 0;
  // Moves or copies notes through one save request, sync paused around it.
  virtual void moveNotesToFolder(const QStringList& noteIdentifiers, const QString& folderIdentifier) = 0;
  virtual void copyNotesToFolder(const QStringList& noteIdentifiers, const QString& folderIdentifier) = 0;
  // The editor pane saves its note when it has unsaved changes.
  virtual void saveNote() = 0;
  // The note editor of the editor pane (null where the window has none): quitting saves
  // through it and asks when its note cannot be saved.
  virtual NoteViewController* noteEditor() const { return nullptr; }
  // The privacy cover over the window's content.
  virtual void showPrivacyShield() = 0;
  virtual void hidePrivacyShield() = 0;
  // What the window keeps for the next launch (no note text), and taking it back.
  virtual QVariantMap restorationState() const = 0;
  virtual void restoreState(const QVariantMap& state) = 0;
};

// A separate note window: one note in an editor.
class NoteWindowController {
 public:
  virtual ~NoteWindowController() = default;
  virtual QWidget* window() = 0;

  // The stored note shown; nothing for a new note never saved.
  virtual std::optional<QString> representedNoteIdentifier() const = 0;
  // Loads the note into the editor; false when the note does not exist.
  virtual bool specifyRepresentedNoteIdentifier(const QString& noteIdentifier) = 0;
  // Saves the note when it has unsaved changes.
  virtual void saveNote() = 0;
  // The window's note editor (null where it has none), as for the viewer.
  virtual NoteViewController* noteEditor() const { return nullptr; }
  // The note's folder changes with the next save (the same folder changes nothing).
  virtual void moveToFolder(const QString& folderIdentifier) = 0;
  // Saves the note, then copies it into the folder (the same folder changes nothing).
  virtual void copyToFolder(const QString& folderIdentifier) = 0;
  virtual void showPrivacyShield() = 0;
  virtual void hidePrivacyShield() = 0;
  // Called by the editor when a new note was saved for the first time (its window identifier
  // becomes "NoteWindow:" + the note identifier).
  std::function<void(const QString& noteIdentifier)> onFirstSave;
};

class WindowFactory {
 public:
  virtual ~WindowFactory() = default;
  // A new viewer window (not shown), or null.
  virtual ViewerWindowController* makeViewer(AppDelegate& app) = 0;
  // A new note window (not shown, no note loaded: a new note in the folder the shell chooses
  // until specifyRepresentedNoteIdentifier), or null.
  virtual NoteWindowController* makeNoteWindow(AppDelegate& app) = 0;
  // The preferences window, or null while there is none.
  virtual QWidget* makePreferencesWindow(AppDelegate& app) { return nullptr; }
};

}  // namespace brimwald
