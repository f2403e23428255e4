#pragma once
// The tray's note browser: the content of the popover that the tray icon opens. A search
// field on a dark band, a one-column list of the titles of every note outside the Trash
// (newest edit first) and a read-only preview of the selected note with the search hits
// marked red on yellow. A double click on a title opens the note in its own window.
//
// The list is a FetchedNotesController on the store (the All folder while the store is open,
// none while it is closed), kept current by the query's live changes: the rows change in
// place, the shown note stays selected by its identifier and is read again only when it was
// itself changed; when it is gone the first row is shown. Typing refilters 250 ms after the
// last keystroke, Enter at once. After a refilter the shown note stays when it is still
// listed (its hits marked anew), else the first row is shown; no hits clears the preview.
//
// The browser only reads: it never writes to the store. Main thread only.

#include "editor/TextParts.h"
#include "editor/WholeTextScrollBar.h"
#include "viewer/SearchTermHighlighter.h"
#include "kit/KitTimer.h"
#include "richtext/AttributedString.h"
#include "store/FetchedNotesController.h"
#include "store/TagAssignmentLog.h"

#include <QListView>
#include <QPointer>
#include <QString>
#include <QTextEdit>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLineEdit;
class QTimer;

namespace brimwald {

class FlexibleBackgroundView;
class NoteManager;
class StatusNotesModel;

// The preview: rich text through the display bridge, 20 points in from the left and right
// and 20 below the top, with search hits drawn over the text (the text itself is never
// changed by them).
//
// A long note is shown in parts as the editor shows it (editor/TextParts.h), so that what it
// costs follows what is seen: the first part when the note is set, then from the event loop the
// parts near what the view shows are added and those far from it dropped, wherever it is
// scrolled. A hit to be scrolled into view away from them is shown with the parts around it. A
// long paragraph is shown as runs of bounded length (editor/TextDisplay.h); document positions
// are the text's from the start of what is shown, plus the run breaks before them. While it
// shows parts, its scroll bar stands for the whole note (editor/WholeTextScrollBar.h).
class StatusTextView : public QTextEdit, public SearchHighlightSurface {
  Q_OBJECT
 public:
  static constexpr int kTextInset = 20;

  explicit StatusTextView(QWidget* parent = nullptr);

  // Replaces what the preview shows (hits included).
  void setAttributedString(AttributedString text);
  const AttributedString& attributedString() const { return text_; }
  // The part of the text the document holds: text[shownStart(), shownEnd()).
  qsizetype shownStart() const { return parts_.start(); }
  qsizetype shownEnd() const { return parts_.end(); }
  bool showsWholeText() const { return parts_.holdsAll(); }
  // Whether parts are still to be added or dropped near what the view shows (from the event loop).
  bool showsPartsPending() const;
  // The vertical scroll bar the user sees: the whole note's while parts are shown, else the view's own.
  QScrollBar* scrollBar() const { return scrollBar_->shownBar(); }
  // Where a text position of the shown part lies in the document; at a block break, the end of
  // the block before it or (startOfBlock) the start of the next one.
  qsizetype documentPosition(qsizetype index, bool startOfBlock = false) const {
    return parts_.documentPosition(index, startOfBlock);
  }
  // The text position of a document position (both sides of a block break give the break).
  qsizetype textPosition(qsizetype documentPosition) const { return parts_.textPosition(documentPosition); }

  // The colour of the hits' text (their ground is the highlighter's).
  void setHitForegroundColor(const RgbaColor& color) { hitForeground_ = color; }

  // SearchHighlightSurface
  QString searchableText() const override { return text_.string(); }
  void showSearchHits(const std::vector<TextRange>& ranges, const RgbaColor& background) override;
  void scrollRangeToVisible(TextRange range) override;
  const std::vector<TextRange>& shownSearchHits() const { return hits_; }

 protected:
  // A copy holds the note's own characters, without the block breaks of long paragraphs.
  QMimeData* createMimeDataFromSelection() const override;

 private:
  void applyInsets();
  // Shows the parts around a place of the text anew.
  void showAround(qsizetype index);
  // One step of the parts near what is shown (a turn of the event loop each).
  void scheduleParts();
  void showNearParts();
  // The hits that lie in the shown part, drawn.
  void drawShownHits();

  AttributedString text_;
  TextParts parts_;
  QTimer* partsTimer_ = nullptr;
  WholeTextScrollBar* scrollBar_ = nullptr;
  std::vector<TextRange> hits_;
  RgbaColor hitBackground_{255, 255, 0, 255};
  RgbaColor hitForeground_{255, 0, 0, 255};
};

class StatusViewController : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kRowHeight = 24;
  static constexpr qint64 kSearchPauseMs = 250;
  static constexpr int kHeaderHeight = 44;
  static constexpr QSize kPreferredSize{560, 420};

  // Reads through store (NoteManager::shared() in the application), which must outlive it.
  // Runs the first fetch.
  explicit StatusViewController(NoteManager& store, QWidget* parent = nullptr);
  ~StatusViewController() override;

  // Opens (or brings forward) the note window for an identifier; run by a double click.
  void setOpenNoteWindow(std::function<void(const QString& noteIdentifier)> open) { openNoteWindow_ = std::move(open); }

  // ---- the browser's operations
  // The search field's action.
  void updateFilterAction();
  // Refilters; clear also empties the search field first.
  void updateFilterPredicateWithClearSearchField(bool clearSearchField);
  // Loads the note at the row into the preview (nothing changes when it has no readable content).
  void showNoteAtIndex(qint64 row);
  // The popover is about to show: the first opening selects and shows the first row.
  void popoverWillShow();
  // The list's double action.
  void doubleClickAction();
  // The list's selection changed (also run after a selection made in code).
  void tableViewSelectionDidChange();

  // ---- state, for the owner and for tests
  FlexibleBackgroundView* headerView() const { return headerView_; }
  QLineEdit* searchTextField() const { return searchTextField_; }
  QListView* tableView() const { return tableView_; }
  StatusTextView* contentTextView() const { return contentTextView_; }
  FetchedNotesController& fetchedNotesController() { return *fetchedNotesController_; }
  const QString& lastSelectedNoteIdentifier() const { return lastSelectedNoteIdentifier_; }
  bool activeSearchInProgress() const { return activeSearchInProgress_; }
  // Whether a search typed into the field is being fetched in the background (until its
  // result is shown or a newer fetch replaced it).
  bool isSearchFetchPending() const { return searchFetchPending_; }
  const SearchTermHighlighter& searchTermHighlighter() const { return searchTermHighlighter_; }
  // The row selected in the list; -1 when none.
  int selectedRow() const;
  // The number of rows the list shows.
  int numberOfRows() const;
  // The title of a row as the list shows it.
  QString titleOfRow(int row) const;

  // A row's title: the summary's first line with text, without the white space before it.
  static QString firstLineOfSummary(const QString& summary);

  QSize sizeHint() const override { return kPreferredSize; }

 private:
  class ChangeReceiver;
  friend class ChangeReceiver;

  void fetchedNotesControllerDidChange(const std::vector<IndexPath>& deletions, const std::vector<IndexPath>& insertions,
                                       const std::vector<IndexPath>& modifications);
  // Selects the row (or nothing for -1) and runs the selection's consequences once.
  void selectRow(int row);
  void clearPreview();
  void searchTextEdited();
  // The search field's action, the fetch on the query's worker or at once.
  void updateFilter(bool inBackground);
  // Sets the filter and fetches; the list shows the result when it is there.
  void refetch(bool inBackground);
  // Reloads the rows from the query's new result and keeps the shown note when it is listed.
  void showFetchedResult();

  NoteManager& store_;
  FlexibleBackgroundView* headerView_ = nullptr;
  QLineEdit* searchTextField_ = nullptr;
  QListView* tableView_ = nullptr;
  StatusTextView* contentTextView_ = nullptr;
  StatusNotesModel* model_ = nullptr;

  std::unique_ptr<FetchedNotesController> fetchedNotesController_;
  std::shared_ptr<ChangeReceiver> changeReceiver_;  // the query holds it weakly
  bool activeSearchInProgress_ = false;
  bool searchFetchPending_ = false;
  bool filterFavorites_ = false;
  std::shared_ptr<TagAssignmentLog> filterTagAssignmentLog_;
  SortField selectedSortField_ = SortField::dateEdited;
  SortDirection selectedSortDirection_ = SortDirection::descending;
  QString lastSelectedNoteIdentifier_;
  SearchTermHighlighter searchTermHighlighter_;

  std::function<void(const QString&)> openNoteWindow_;
  KitTimer searchPause_;
  bool selectingInCode_ = false;
};

}  // namespace brimwald
