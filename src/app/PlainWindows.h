#pragma once
// The plain viewer and note windows the shell opens until the full viewer and note editor
// replace them (through WindowFactory): a folder list, a note list with multiple selection
// and a simple editor of the note's text.
//
// The editor (PlainNoteEditor) keeps a note's formatting and attachments: it shows the stored
// rich text through the kit's display document and saves what the document holds, so editing
// here never loses what a fuller editor wrote. It saves when asked (saveNote), 10 seconds after
// the first unsaved change, before it shows another note and when its window closes.
//
// Main thread only.

#include "app/WindowControllers.h"
#include "foundation/NotificationCenter.h"
#include "kit/KitTimer.h"
#include "store/FetchedNotesController.h"
#include "store/SaveRequest.h"
#include "store/StoreObjects.h"

#include <QMainWindow>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QListWidget;
class QTextEdit;
class QTreeWidget;
class QTreeWidgetItem;

namespace brimwald {

class NoteManager;

class PlainNoteEditor : public QWidget {
  Q_OBJECT
 public:
  static constexpr qint64 kAutosaveDelayMs = 10'000;

  // folderForNewNote: asked when a new note is prepared.
  PlainNoteEditor(NoteManager& store, std::function<QString()> folderForNewNote, QWidget* parent = nullptr);

  std::optional<QString> representedNoteIdentifier() const;
  bool hasNote() const { return note_.has_value(); }
  bool isDirty() const { return dirty_; }
  const std::optional<Note>& note() const { return note_; }
  QTextEdit* textView() const { return text_; }

  // Saves the shown note, then loads this one; false (nothing shown) when it does not exist.
  bool loadNote(const QString& noteIdentifier);
  // Saves the shown note, then prepares a new, empty one.
  void newNote();
  // Saves the shown note, then shows nothing.
  void clear();
  // Saves the note when it has unsaved changes; the saved note, or nothing.
  std::optional<Note> saveNote();
  void moveToFolder(const QString& folderIdentifier);
  void copyToFolder(const QString& folderIdentifier);

 signals:
  void firstSaved(const QString& noteIdentifier);
  void saved(const QString& noteIdentifier);

 private:
  void markDirty();
  void showEmpty(bool editable);

  NoteManager& store_;
  std::function<QString()> folderForNewNote_;
  QTextEdit* text_;
  std::optional<Note> note_;
  std::optional<QString> contentIdentifier_;
  bool isNew_ = false;
  bool dirty_ = false;
  bool loading_ = false;
  KitTimer autosave_;
};

class PlainViewerWindow : public QMainWindow, public ViewerWindowController {
  Q_OBJECT
 public:
  PlainViewerWindow(AppDelegate& app, NoteManager& store);
  ~PlainViewerWindow() override;

  QWidget* window() override { return this; }
  QStringList selectedNoteIdentifiers() const override;
  void selectFolderWithIdentifier(const QString& folderIdentifier) override;
  std::optional<QString> selectedFolderIdentifier() const override;
  void newNote() override;
  void moveNotesToFolder(const QStringList& noteIdentifiers, const QString& folderIdentifier) override;
  void copyNotesToFolder(const QStringList& noteIdentifiers, const QString& folderIdentifier) override;
  void saveNote() override;
  void showPrivacyShield() override;
  void hidePrivacyShield() override;
  QVariantMap restorationState() const override;
  void restoreState(const QVariantMap& state) override;

  QTreeWidget* folderTree() const { return folders_; }
  QListWidget* noteList() const { return notes_; }
  PlainNoteEditor* editor() const { return editor_; }
  // Selects these notes in the list (those listed).
  void selectNotes(const QStringList& noteIdentifiers);
  // Reads the folder list and the notes again.
  void reloadFolders();
  void reloadNotes();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct ListDelegate;
  void moveOrCopy(SaveTransactionType type, const QStringList& noteIdentifiers, const QString& folderIdentifier);
  void noteSelectionChanged();
  QTreeWidgetItem* folderItem(const QString& folderIdentifier) const;

  AppDelegate& app_;
  NoteManager& store_;
  QTreeWidget* folders_;
  QListWidget* notes_;
  PlainNoteEditor* editor_;
  std::unique_ptr<FetchedNotesController> fetched_;
  std::shared_ptr<ListDelegate> listDelegate_;
  std::vector<ObserverToken> observers_;
  QPointer<QWidget> shield_;
  bool reloading_ = false;
};

class PlainNoteWindow : public QMainWindow, public NoteWindowController {
  Q_OBJECT
 public:
  PlainNoteWindow(AppDelegate& app, NoteManager& store);

  QWidget* window() override { return this; }
  std::optional<QString> representedNoteIdentifier() const override { return editor_->representedNoteIdentifier(); }
  bool specifyRepresentedNoteIdentifier(const QString& noteIdentifier) override;
  void saveNote() override { editor_->saveNote(); }
  void moveToFolder(const QString& folderIdentifier) override { editor_->moveToFolder(folderIdentifier); }
  void copyToFolder(const QString& folderIdentifier) override { editor_->copyToFolder(folderIdentifier); }
  void showPrivacyShield() override;
  void hidePrivacyShield() override;

  PlainNoteEditor* editor() const { return editor_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void updateTitle();

  PlainNoteEditor* editor_;
  QPointer<QWidget> shield_;
};

class PlainWindowFactory : public WindowFactory {
 public:
  ViewerWindowController* makeViewer(AppDelegate& app) override;
  NoteWindowController* makeNoteWindow(AppDelegate& app) override;
};

}  // namespace brimwald
