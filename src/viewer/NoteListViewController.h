#pragma once
// The viewer window's note list: a header (search field, tag filter button, new-note or
// empty-Trash button, count label) above a list of the notes of one folder, narrowed by the
// search text, the tag filter and the favourites filter, in the window's sort order.
//
// The list owns a FetchedNotesController and applies its change reports to a NoteListModel as
// row operations; NoteCellDelegate paints the rows. It reports selections to its delegate (the
// window controller) at most once per change:
//
//   last reported L | none selected  | one selected                 | several selected
//   empty           | nothing        | didSelect(it)                | didSelectMultiple
//   one             | didDeselectAll | didSelect(it) when it differs | didSelectMultiple
//   several         | didDeselectAll | didSelect(it)                | nothing
//
// A selection made in code (refetch, live change, restoration) runs that table once. Shift-click
// selects from the anchor (the last clicked row, else the first selected one, else the top) to
// the clicked row; a plain click inside a multiple selection reduces it on release.
//
// Search: the field fetches after a pause in typing, on the live query's worker: the list keeps
// showing (and following) the previous result until the newest search's result arrives, then
// reloads (taking the row identifiers the worker read with the result: nothing is read per row
// on the main thread), keeps the selection and updates the count; a newer fetch of any kind supersedes one
// still on its way. Every other refetch (folder, sort, tag filter, clearing the search, the
// options menu, restoration) is synchronous: its caller reads the list at once. Its options menu chooses the scope (all
// fields or title: the placeholder) and the kind (basic or advanced), which the window keeps in
// its restorable state. While a filter is active the header grows from 48 to 78 points in a
// quarter of a second (ease in, ease out) and the count label shows when it has arrived; for a
// search typed into an unfiltered list it starts growing with the first letter, and arrives at
// once when the result is shown, so that the rows showing the hits do not move. Rows
// show the highlighter's excerpts (from shortly before the first hit) while searching.
//
// The header button starts a new note in the window's editor, or, while
// "CreateNotesInViewerWindow" is off, asks the window for a note window.
//
// Commands: delete (to the Trash, after a confirmation sheet unless suppressed), move and copy
// as one store write with sync paused (a progress sheet above 1000 moved or 100 copied notes),
// drags carrying the pressed rows (or the whole selection when the pressed row is part of it)
// in both note formats, thumbnails loaded on a thread pool with a store instance per thread.
//
// Main thread only.

#include "kit/Commands.h"
#include "store/FetchedNotesController.h"
#include "store/TagAssignmentLog.h"
#include "viewer/BulkJobs.h"
#include "viewer/ListPane.h"
#include "viewer/NoteCellDelegate.h"

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPointer>
#include <QToolButton>
#include <QVariantAnimation>

#include <functional>
#include <memory>

class QMimeData;

namespace brimwald {

class Cloud;
class NoteListModel;
class NoteListViewController;
class NotificationManager;
class ThumbnailLoader;

// Drag formats of notes, UTF-8 note identifiers one per line. The single form holds one
// identifier per dragged note (Qt has one item per drag, so every identifier, each on its line);
// the list form holds the same identifiers in list order.
namespace NoteListPasteboardTypes {
inline constexpr const char* noteIdentifier = "org.brimwald.Brimwald.note-identifier";
inline constexpr const char* noteIdentifiers = "org.brimwald.Brimwald.note-identifiers";
}  // namespace NoteListPasteboardTypes

// The list view: mouse selection by the list's own rules, Delete and Backspace (the shared Delete
// command), the note menu, drags, and repaints of the selection fill when the focus comes or
// goes.
class NoteListView final : public QListView {
  Q_OBJECT
 public:
  explicit NoteListView(NoteListViewController& controller, QWidget* parent = nullptr);

  // The rows a drag that starts on pressedRow carries, in list order.
  QList<int> draggedRows(int pressedRow) const;
  QMimeData* mimeDataForRows(const QList<int>& rows) const;
  // Reads the texts of the rows on screen (before they are painted).
  void prefetchVisibleRows();
  // The note the user sees at a point of the viewport: the one last painted there. A change of
  // the rows (a save that re-sorts the list) may not be on screen yet when a click comes; the
  // click means the note that was shown, not the one that has just moved under it. Empty where
  // no note was painted.
  QString noteShownAt(QPoint point) const;

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles) override;

 private:
  // The row of a note in the list now (-1 when it is not listed).
  int rowOfNote(const QString& noteIdentifier) const;
  // The first and the last row on screen; last < first when the list has no rows.
  std::pair<int, int> shownRows() const;
  void prefetchRows(std::pair<int, int> rows);

  NoteListViewController& controller_;
  // What each painted row showed, in viewport coordinates (only the rows on screen).
  std::vector<std::pair<QRect, QString>> paintedNotes_;
  QString pressedNote_;  // the note the press was on: the release and a drag follow it, not its row
  int pressedRow_ = -1;
  QPoint pressPosition_;
  bool reduceOnRelease_ = false;
  bool dragging_ = false;
};

class NoteListViewController final : public ListPane {
 public:
  static constexpr int kHeaderHeight = 48;
  static constexpr int kFilteredHeaderHeight = 78;
  static constexpr int kSearchControlShift = 65;
  static constexpr qint64 kSearchPauseMs = 200;
  static constexpr int kHeaderAnimationMs = 250;  // ease in, ease out
  static constexpr int kMoveSheetThreshold = 1000;  // more notes than this: a progress sheet
  static constexpr int kCopySheetThreshold = 100;
  // A long store's list (FetchedNotesController::kLongStoreNotes) shows this many rows first,
  // read at once, while the worker reads the rest: a screenful or two at any list size.
  static constexpr qint64 kFirstRows = 200;
  // The worker reads the rest of such a list once its first rows are painted, or after this
  // long when the list is not painted (a hidden window).
  static constexpr int kRestOfListLatestMs = 1000;

  explicit NoteListViewController(NoteManager& store);
  ~NoteListViewController() override;

  // The engine paused around bulk jobs and whose notices reload rows (null: Cloud::shared()).
  void setSyncEngine(Cloud* engine) { setSyncEngineSource(syncEngineSourceOf(engine)); }
  // The same, asked for only when a job or a notice needs it: building the list never reaches
  // the engine (which the application makes after its first window is up).
  void setSyncEngineSource(SyncEngineSource engine) { engine_ = std::move(engine); }
  Cloud& syncEngine() const;

  // ListPane
  QWidget* widget() override;
  void setDelegate(ListPaneDelegate* delegate) override { delegate_ = delegate; }
  std::optional<QString> representedFolderIdentifier() const override { return folder_; }
  void setRepresentedFolderIdentifier(const std::optional<QString>& folderIdentifier) override;
  void updateFilterPredicateWithClearSearchField(bool clearSearchField) override;
  int numberOfSelectedNotes() const override;
  QStringList selectedNoteIdentifiers() const override;
  void selectNotesWithIdentifiers(const QStringList& noteIdentifiers, bool scrollSelectionToVisible) override;
  // Read from the selection model's ranges and selected by ranges: a selection of every note
  // costs the same as one of a few, in the state written at quit and when it is restored.
  QStringList selectedNoteRanges() const override;
  void selectNoteRanges(const QStringList& ranges, bool scrollSelectionToVisible) override;
  SortField selectedSortField() const override { return sortField_; }
  SortDirection selectedSortDirection() const override { return sortDirection_; }
  void setSelectedSort(SortField field, SortDirection direction) override {
    sortField_ = field;
    sortDirection_ = direction;
  }
  void adjustListSettingsButtonPosition(bool folderListVisible) override;
  void moveNotesWithIdentifiers(const QStringList& noteIdentifiers, const QString& destinationFolderIdentifier) override;
  void moveSelectedNotesToFolderWithIdentifier(const QString& folderIdentifier) override;
  void copySelectedNotesToFolderWithIdentifier(const QString& folderIdentifier) override;
  CommandResponder* commandResponder() override { return &commands_; }
  void focus() override;
  bool isSearchFieldFirstResponder() const override;
  bool isListViewFirstResponder() const override;
  void makeSearchFieldFirstResponder() override;
  void makeListViewFirstResponder() override { focus(); }
  // Down or Return in the search field: the list takes the focus with its first row selected
  // (nothing happens while the list is empty).
  void moveFocusToFirstResult();

  // ---- commands
  void copyNotesWithIdentifiers(const QStringList& noteIdentifiers, const QString& destinationFolderIdentifier);
  void deleteAction();
  void newNoteAction();
  bool canDelete() const;
  // Every row joins the selection (only while a note is selected).
  void selectAllAction();
  // The note menu (a right click on a row): Open in New Window, Move to, Copy to, Delete, each
  // the command of that name asked through the chain from the list view.
  void buildNoteContextMenu(QMenu* menu);

  // ---- search and filters
  QString searchQuery() const override;
  SearchField selectedSearchField() const override { return selectedSearchField_; }
  SearchType selectedSearchType() const override { return selectedSearchType_; }
  void applySearchSettings(SearchField field, SearchType type, const QString& query) override;
  // An item of the search options menu: tags 0 and 1 choose the scope, 100 and 101 the kind.
  void updateFilterOptionsAction(int tag);
  // Whether the options menu's item with this tag carries a check mark.
  bool isSearchOptionChecked(int tag) const;
  QMenu* searchOptionsMenu() const { return searchOptionsMenu_; }
  // Sets the search text as typed: the fetch follows after a pause in typing.
  void setSearchText(const QString& text);
  // What the search field sends after the pause, fetching at once (the pause itself fetches
  // in the background).
  void updateFilterAction();
  // Whether a search typed into the field is being fetched in the background (until its
  // result is shown or a newer fetch replaced it).
  bool isSearchFetchPending() const { return searchFetchPending_; }
  // Whether the list shows the first rows of a long list while the worker reads the rest.
  bool isShowingFirstRows() const { return fetched_->hasPartialResult(); }
  void setFilterFavorites(bool on) { filterFavorites_ = on; }
  bool filterFavorites() const { return filterFavorites_; }
  // The tag filter, edited in place by the tag browser.
  const std::shared_ptr<TagAssignmentLog>& filterTagAssignmentLog() const { return filterTagAssignmentLog_; }
  bool isFilterActive() const;

  // ---- state for tests and the window
  FetchedNotesController& fetchedNotesController() const { return *fetched_; }
  NoteListModel& model() const { return *model_; }
  NoteListView* listView() const { return view_; }
  QLabel* countLabel() const { return countLabel_; }
  QLineEdit* searchField() const { return searchField_; }
  QWidget* header() const { return header_; }
  QToolButton* newNoteButton() const { return newNoteButton_; }
  // The height the header has or is moving to (48, or 78 while a filter is active); the header
  // moves there in kHeaderAnimationMs and the count label shows when it arrives.
  int headerHeight() const { return headerTargetHeight_; }
  bool isHeaderAnimating() const { return bool(headerAnimation_); }
  int searchControlLeadingOffset() const;
  const QStringList& lastSelectedNoteIdentifiers() const { return lastSelectedNoteIdentifiers_; }
  std::optional<int> lastClickedRow() const { return lastClickedRow_; }
  NoteCellDelegate::Style cellStyle() const;
  void applyAppearance();
  void applyListSize();

  // ---- selection (the view's mouse handling calls these)
  // The selected rows in list order. Kept from one change of the selection or of the rows to
  // the next: the menus ask for it with every validation, which must not cost a pass over a
  // selection of every note.
  QList<int> selectedRows() const;
  bool isRowSelected(int row) const;
  // Replaces the selection in code (no report); run selectionDidChange afterwards. Adjacent
  // rows become one range of the selection model, whose own work grows with the ranges.
  void setSelectedRows(const QList<int>& rows);
  void selectionDidChange(const QList<int>& rows);
  void clickedRow(int row, Qt::KeyboardModifiers modifiers);
  void plainClickReducedSelection(int row);
  void doubleClickedRow(int row);

 private:
  struct FetchForwarder;
  friend class NoteListView;
  // A selection asked for by note identifiers: the notes listed, or (ranges) the runs of rows
  // from the first to the last note of each pair (selectNoteRanges).
  struct NoteSelection {
    QStringList notes;
    bool ranges = false;
  };
  // The rows of such a selection in the list as it is now, ascending.
  QList<int> rowsOfSelection(const NoteSelection& selection) const;
  void selectNotes(const NoteSelection& selection, bool scrollSelectionToVisible);
  // The selected rows as runs [first, last], ascending, adjacent and overlapping ranges of the
  // selection model joined.
  std::vector<std::pair<int, int>> selectedSpans() const;
  void fetchedNotesControllerDidChange(const std::vector<IndexPath>& deletions,
                                       const std::vector<IndexPath>& insertions,
                                       const std::vector<IndexPath>& modifications);
  void notesChangedBySync(const QVariantMap& userInfo, const void* object);
  // The search field's action, the fetch on the worker or at once.
  void updateFilter(bool inBackground);
  // Sets the filter from the list's state and fetches; the list shows the result when it is there.
  void refetch(bool inBackground);
  // Reloads the rows from the controller's new result, selecting those of the identifiers it holds.
  void showFetchedResult(const NoteSelection& selected);
  // Starts the worker on the rest of the first list, unless a newer fetch came since generation.
  void readRestOfList(int generation);
  void updateCountLabel();
  // "Search N notes" (with fewer than two notes "Search"), after every fetch and every change
  // of the search settings.
  void updateSearchPlaceholder();
  void updateHeaderButton();
  // Moves the header to the target height in kHeaderAnimationMs; the count label shows on
  // arrival when asked (and a filter is active).
  void animateHeaderHeight(int target, bool showCountLabelAtEnd);
  // Ends the header's move at once, at its target height.
  void finishHeaderAnimation();
  void headerArrived();
  // A search text typed into an unfiltered list starts the header's growth at once.
  void growHeaderWhileTyping();
  void invalidateRestorableState();
  void requestThumbnail(const QString& noteIdentifier, const QString& attachmentIdentifier);
  void runMoveOrCopy(const QStringList& ids, const QString& destination, bool copy);

  NoteManager& store_;
  SyncEngineSource engine_;
  std::unique_ptr<FetchedNotesController> fetched_;
  std::shared_ptr<FetchForwarder> forwarder_;
  QPointer<QWidget> widget_;
  QPointer<QWidget> header_;
  QPointer<QLineEdit> searchField_;
  QPointer<QLabel> countLabel_;
  QPointer<QToolButton> filterByTagButton_;
  QPointer<QToolButton> newNoteButton_;
  QPointer<QMenu> searchOptionsMenu_;
  QPointer<QVariantAnimation> headerAnimation_;
  int headerTargetHeight_ = kHeaderHeight;
  bool countLabelAtArrival_ = false;
  bool headerGrowingWhileTyping_ = false;  // the header's move began with the typing
  QPointer<NoteListView> view_;
  NoteListModel* model_ = nullptr;
  NoteCellDelegate* cellDelegate_ = nullptr;
  std::unique_ptr<ThumbnailLoader> thumbnails_;
  std::unique_ptr<NotificationManager> notifications_;
  ListPaneDelegate* delegate_ = nullptr;
  std::optional<QString> folder_;
  SortField sortField_ = SortField::dateEdited;
  SortDirection sortDirection_ = SortDirection::descending;
  SearchField selectedSearchField_ = SearchField::all;
  SearchType selectedSearchType_ = SearchType::basic;
  ListSize listSize_ = ListSize::medium;
  QStringList lastSelectedNoteIdentifiers_;
  std::optional<int> lastClickedRow_;
  bool activeSearchInProgress_ = false;
  bool searchFetchPending_ = false;
  bool searchFetchDropped_ = false;  // a search's fetch was dropped for newer typing
  bool searchAwaitingPause_ = false;  // typed text whose fetch waits for the pause in typing
  bool filterFavorites_ = false;
  std::shared_ptr<TagAssignmentLog> filterTagAssignmentLog_ = std::make_shared<TagAssignmentLog>();
  bool selectingInCode_ = false;
  bool selectingByKeyRepeat_ = false;  // a key repeat is moving the selection
  // A selection asked for while the list shows its first rows only: selected when the whole
  // list is there (unless the user selects something else first).
  std::optional<NoteSelection> pendingSelection_;
  // The notes selected when a search began: selected again when the search ends having left
  // nothing selected (the note that was open comes back, not "No Note Selected").
  QStringList selectionBeforeSearch_;
  QStringList selectionAfterSearch_;  // taken by the fetch that ends the search
  // Notes the list's Delete moved away, and the row of the first of them: once they have left
  // the rows, the note that takes that row is selected.
  struct RemovedSelection {
    QStringList notes;
    int row = 0;
  };
  std::optional<RemovedSelection> removedSelection_;
  // selectedRows() as last read from the selection model; dropped when the selection or the
  // rows change.
  mutable std::optional<QList<int>> selectedRowsCache_;
  bool folderListVisible_ = true;
  // The rest of a long first list: read after the next paint of the rows (or the timer);
  // every refetch moves the generation on.
  bool restOfListWaitsForPaint_ = false;
  int restOfListGeneration_ = 0;
  int searchGeneration_ = 0;
  CommandHandlers commands_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace brimwald
