#pragma once
// What the viewer window needs of its note list, and what the list tells the window.
//
// The viewer area cannot link the real note list (it comes later in the same area) nor anything
// above it, so the window controller talks to the list through this interface. PlainListPane
// (StandInPanes.h) is a simple stand-in with the same behaviour for folders, selection and
// sorting; the real list replaces it through ViewerPanes (WindowController.h).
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

// The list's calls into its window (the window controller).
class ListPaneDelegate {
 public:
  virtual ~ListPaneDelegate() = default;
  virtual void listPaneNewNote() = 0;
  virtual void listPaneDidSelectNoteWithIdentifier(const QString& noteIdentifier) = 0;
  virtual void listPaneDidSelectMultipleNotes() = 0;
  virtual void listPaneDidDeselectAll() = 0;
  virtual void listPaneHighlightSearchTerms(const SearchInfo& searchInfo) = 0;
  virtual void listPaneUnhighlightSearchTermsIfRelevant() = 0;
  virtual void listPaneOpenWindowForNoteWithIdentifier(const QString& noteIdentifier) = 0;
  virtual void listPaneTagFilterChanged() = 0;
  virtual void listPaneEmptyTrash() = 0;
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

  // The pane's command responder, or null (see the header comment).
  virtual CommandResponder* commandResponder() { return nullptr; }
  // Gives the keyboard focus to the list.
  virtual void focus() {}
};

}  // namespace brimwald
