#pragma once
// Simple panes that stand in for the note list and the note editor until those land: a plain
// list of the notes of the represented folder (their summaries, several selectable, sorted as
// asked) and a read-only view of the selected note's summary that can write an empty new note.
// They follow the store's changes through FetchedNotesController and talk to the window only
// through ListPane and EditorPane.
//
// Main thread only.

#include "kit/Commands.h"
#include "viewer/EditorPane.h"
#include "viewer/ListPane.h"

#include <QPointer>
#include <memory>

class QLabel;
class QListWidget;
class QPlainTextEdit;

namespace brimwald {

class FetchedNotesController;
class NoteManager;

class PlainListPane final : public ListPane {
 public:
  explicit PlainListPane(NoteManager& store);
  ~PlainListPane() override;

  QWidget* widget() override;
  void setDelegate(ListPaneDelegate* delegate) override { delegate_ = delegate; }
  std::optional<QString> representedFolderIdentifier() const override { return folder_; }
  void setRepresentedFolderIdentifier(const std::optional<QString>& folderIdentifier) override {
    folder_ = folderIdentifier;
  }
  void updateFilterPredicateWithClearSearchField(bool clearSearchField) override;
  int numberOfSelectedNotes() const override;
  QStringList selectedNoteIdentifiers() const override;
  void selectNotesWithIdentifiers(const QStringList& noteIdentifiers, bool scrollSelectionToVisible) override;
  SortField selectedSortField() const override { return sortField_; }
  SortDirection selectedSortDirection() const override { return sortDirection_; }
  void setSelectedSort(SortField field, SortDirection direction) override {
    sortField_ = field;
    sortDirection_ = direction;
  }
  void adjustListSettingsButtonPosition(bool folderListVisible) override { folderListVisible_ = folderListVisible; }
  void moveNotesWithIdentifiers(const QStringList& noteIdentifiers, const QString& destinationFolderIdentifier) override;
  void moveSelectedNotesToFolderWithIdentifier(const QString& folderIdentifier) override;
  void copySelectedNotesToFolderWithIdentifier(const QString& folderIdentifier) override;
  CommandResponder* commandResponder() override { return &commands_; }
  void focus() override;

  // How many fetches ran (for tests of "only a change refetches").
  int fetchCount() const { return fetchCount_; }
  bool folderListVisible() const { return folderListVisible_; }

 private:
  struct FetchObserver;
  void reload();
  void selectionChanged();

  NoteManager& store_;
  QPointer<QListWidget> list_;
  std::unique_ptr<FetchedNotesController> fetched_;
  std::shared_ptr<FetchObserver> observer_;
  ListPaneDelegate* delegate_ = nullptr;
  std::optional<QString> folder_;
  SortField sortField_ = SortField::dateEdited;
  SortDirection sortDirection_ = SortDirection::descending;
  bool folderListVisible_ = true;
  bool reloading_ = false;
  int fetchCount_ = 0;
  CommandHandlers commands_;
};

class PlainEditorPane final : public EditorPane {
 public:
  explicit PlainEditorPane(NoteManager& store);
  ~PlainEditorPane() override;

  QWidget* widget() override;
  void setDelegate(EditorPaneDelegate* delegate) override { delegate_ = delegate; }
  void saveNote() override;
  bool isDirty() const override { return dirty_; }
  void setDirty(bool dirty) override;
  std::optional<QString> representedNoteIdentifier() const override { return noteIdentifier_; }
  void specifyRepresentedNoteIdentifier(const QString& noteIdentifier) override;
  void clearRepresentedNoteWithForceForNewNote(bool forNewNote) override;
  void highlightSearchTerms(const SearchInfo&) override {}
  void unhighlightSearchTermsIfRelevant() override {}
  void focusText() override;

 private:
  NoteManager& store_;
  QPointer<QWidget> widget_;
  QPointer<QPlainTextEdit> text_;
  EditorPaneDelegate* delegate_ = nullptr;
  std::optional<QString> noteIdentifier_;
  bool newNote_ = false;
  bool dirty_ = false;
};

}  // namespace brimwald
