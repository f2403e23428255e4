#pragma once
// What the viewer window needs of its note list, and what the list tells the window.
//
// The window controller talks to its list through this interface: the note list
// (NoteListViewController) in the application, a double in tests (ViewerPanes,
// WindowController.h).
//
// Commands: a pane that answers menu commands (Delete and the like) returns its responder from
// commandResponder() and does not attach it itself; the window attaches it to the pane's widget
// behind the privacy-shield check, so that the focused pane answers first and no command runs
// while the shields are up.
//
// Main thread only.

#include "store/StoreObjects.h"

#include <QString>
#include <QStringList>
#include <optional>

class QWidget;

namespace brimwald {

class CommandResponder;
struct SearchInfo;

// The search scope and kind chosen in the search field's options menu (the menu items' tags are
// these raw values). Neither narrows the fetch: the scope chooses the placeholder, and both are
// shown as check marks and kept in the window's restorable state.
enum class SearchField : int { all = 0, title = 1 };
enum class SearchType : int { basic = 100, advanced = 101 };
inline std::optional<SearchField> searchFieldFromCode(qint64 code) {
  if (code == 0) return SearchField::all;
  if (code == 1) return SearchField::title;
  return std::nullopt;
}
inline std::optional<SearchType> searchTypeFromCode(qint64 code) {
  if (code == 100) return SearchType::basic;
  if (code == 101) return SearchType::advanced;
  return std::nullopt;
}

// The list's calls into its window (the window controller).
class ListPaneDelegate {
 public:
  virtual ~ListPaneDelegate() = default;
  virtual void listPaneNewNote() = 0;
  // The header button while "CreateNotesInViewerWindow" is off: the application's New Note
  // command opens a note window instead.
  virtual void listPaneNewNoteInOwnWindow() {}
  virtual void listPaneDidSelectNoteWithIdentifier(const QString& noteIdentifier) = 0;
  // A note selected by a key repeat (Page Down or an arrow held): more are likely to follow at
  // once, and the window may wait for listPaneSelectionSettled before it shows the note.
  virtual void listPaneDidSelectNoteByKeyRepeat(const QString& noteIdentifier) {
    listPaneDidSelectNoteWithIdentifier(noteIdentifier);
  }
  // The keys held in the list were let go.
  virtual void listPaneSelectionSettled() {}
  virtual void listPaneDidSelectMultipleNotes() = 0;
  virtual void listPaneDidDeselectAll() = 0;
  virtual void listPaneHighlightSearchTerms(const SearchInfo& searchInfo) = 0;
  virtual void listPaneUnhighlightSearchTermsIfRelevant() = 0;
  virtual void listPaneOpenWindowForNoteWithIdentifier(const QString& noteIdentifier) = 0;
  virtual void listPaneTagFilterChanged() = 0;
  virtual void listPaneEmptyTrash() = 0;
  // The search text, scope or kind changed (the window's restorable state is stale).
  virtual void listPaneSearchChanged() {}
};

class ListPane {
 public:
  virtual ~ListPane() = default;

  // The pane's widget; the window puts it into its splitter and owns it from then on (it is
  // deleted before the pane, so the pane must not delete it again).
  virtual QWidget* widget() = 0;
  virtual void setDelegate(ListPaneDelegate* delegate) = 0;

  // The folder whose notes are listed (absent: none).
  virtual std::optional<QString> representedFolderIdentifier() const = 0;
  virtual void setRepresentedFolderIdentifier(const std::optional<QString>& folderIdentifier) = 0;
  // Refetches with the current folder, sort and search (the search text cleared when asked).
  virtual void updateFilterPredicateWithClearSearchField(bool clearSearchField) = 0;

  virtual int numberOfSelectedNotes() const = 0;
  virtual QStringList selectedNoteIdentifiers() const = 0;
  virtual void selectNotesWithIdentifiers(const QStringList& noteIdentifiers, bool scrollSelectionToVisible) = 0;
  // The selection as its runs of adjacent rows, in list order: for each run the identifiers of
  // its first and its last note (the same one twice for a run of one note). Every note of a
  // long list selected is two identifiers, not one per note.
  virtual QStringList selectedNoteRanges() const {
    QStringList ranges;
    for (const QString& note : selectedNoteIdentifiers()) ranges << note << note;
    return ranges;
  }
  // Selects the runs given as selectedNoteRanges gives them: every row from a run's first note
  // to its last; a run with only one of its ends listed selects that end alone. A lone last
  // identifier is a run of one.
  virtual void selectNoteRanges(const QStringList& ranges, bool scrollSelectionToVisible) {
    QStringList ends;
    for (const QString& note : ranges) {
      if (ends.isEmpty() || ends.last() != note) ends << note;
    }
    selectNotesWithIdentifiers(ends, scrollSelectionToVisible);
  }

  virtual SortField selectedSortField() const = 0;
  virtual SortDirection selectedSortDirection() const = 0;
  // Stores the sort without refetching.
  virtual void setSelectedSort(SortField field, SortDirection direction) = 0;

  // The search controls make room when the folder list shows or hides.
  virtual void adjustListSettingsButtonPosition(bool folderListVisible) = 0;
  virtual void optimizeForBulkDatabaseJob() {}
  virtual void deOptimizeForBulkDatabaseJob() {}

  virtual void moveNotesWithIdentifiers(const QStringList& noteIdentifiers, const QString& destinationFolderIdentifier) = 0;
  virtual void moveSelectedNotesToFolderWithIdentifier(const QString& folderIdentifier) = 0;
  virtual void copySelectedNotesToFolderWithIdentifier(const QString& folderIdentifier) = 0;

  // Search scope, kind and text. applySearchSettings stores the scope and kind, sets the
  // placeholder and, when the text differs (or the options changed while text is present),
  // searches for it; a list without search keeps the defaults.
  virtual SearchField selectedSearchField() const { return SearchField::all; }
  virtual SearchType selectedSearchType() const { return SearchType::basic; }
  virtual QString searchQuery() const { return {}; }
  virtual void applySearchSettings(SearchField field, SearchType type, const QString& query) {
    (void)field;
    (void)type;
    (void)query;
  }

  // Keyboard focus inside the pane, as its window last left it (also while the window is not
  // active).
  virtual bool isSearchFieldFirstResponder() const { return false; }
  virtual bool isListViewFirstResponder() const { return false; }
  virtual void makeSearchFieldFirstResponder() {}
  virtual void makeListViewFirstResponder() { focus(); }

  // The pane's command responder, or null (see the header comment).
  virtual CommandResponder* commandResponder() { return nullptr; }
  // Gives the keyboard focus to the list.
  virtual void focus() {}
};

}  // namespace brimwald
