#pragma once
// The live note query behind a note list: the notes of one folder, narrowed by search
// words, the favourite mark and a set of tags, in one sort order, kept current.
//
// The owner sets every filter value with setFilter, calls performFetch and reloads its view;
// it reads notes by position (noteAtIndex, count). From then on every store write that
// changes the result, from any thread, any NoteManager instance or another process, reaches
// its delegate on the main thread as three lists of index paths: deletions (positions in the
// result before the change), insertions and modifications (positions after it). Writes that
// land in the same turn of the main event loop arrive as one change. Writes of other
// processes are noticed when the store's files change (FileWatch: no timer runs while nothing
// changes; where the files cannot be watched, or the main queue is not Qt's event loop, a look
// every kExternalChangePollMs), or at once through refresh(); when they need the whole list
// read again, it is read on the worker (below).
//
// The result holds row handles only; notes are read when asked for. A write is taken in the
// main-queue turn its commit report queued, so that whatever the writer queued after its
// write (selecting a new note) finds the list changed already: only the rows it wrote (and
// those whose tags changed) are read and placed into the kept order, a few rows whatever
// the size of the store. A write that wrote very many notes, or deleted notes this
// process's commit reports do not name (another process's), reads the whole list again.
// Main thread only.
//
//   auto controller = std::make_unique<FetchedNotesController>();
//   controller->setDelegate(listView);              // a std::shared_ptr, held weakly
//   controller->setFilter(folderId, search, favoritesOnly, tagFilter, SortField::dateEdited,
//                         SortDirection::descending);
//   controller->performFetch();

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/NoteIdentifierList.h"
#include "store/NoteManager.h"
#include "store/RowSet.h"
#include "store/StoreObjects.h"
#include "store/TagAssignmentLog.h"

namespace brimwald {

class FileWatch;

struct IndexPath {
  qint64 section = 0;
  qint64 item = 0;
  auto operator<=>(const IndexPath&) const = default;
};

enum class IndexPathOrder { ascending, same, descending };

class FetchedNotesController;

class FetchedNotesControllerDelegate {
 public:
  virtual ~FetchedNotesControllerDelegate() = default;
  // Apply in one batch: delete, insert, reload. Every path has section 0.
  virtual void fetchedNotesControllerDidChange(FetchedNotesController& controller,
                                               const std::vector<IndexPath>& deletions,
                                               const std::vector<IndexPath>& insertions,
                                               const std::vector<IndexPath>& modifications) = 0;
};

class FetchedNotesController {
 public:
  // Asked at each performFetch for the tags that every listed note must carry (the owner's
  // tag browser: the tags of its log's newly or already assigned entries). Empty (or null):
  // no tag filter.
  using TagFilter = std::function<QStringList()>;

  // Interval at which a running query looks for writes of other processes where it cannot
  // watch the store's files.
  static constexpr qint64 kExternalChangePollMs = 1000;

  // Reads through manager, which must outlive the controller (NoteManager::shared() in the
  // application).
  explicit FetchedNotesController(NoteManager& manager);
  FetchedNotesController();
  ~FetchedNotesController();
  FetchedNotesController(const FetchedNotesController&) = delete;
  FetchedNotesController& operator=(const FetchedNotesController&) = delete;

  void setDelegate(std::weak_ptr<FetchedNotesControllerDelegate> delegate) { _delegate = std::move(delegate); }

  // Stores the six values; does not fetch.
  void setFilter(std::optional<QString> folderIdentifier, QString searchString, bool filterFavorites,
                 TagFilter tagFilter, SortField sortField, SortDirection sortDirection);

  // The same with the owner's tag log, held by reference and read at each performFetch: the
  // tags of its newly or already assigned entries (only unassigned entries: no tag filter).
  void setFilter(std::optional<QString> folderIdentifier, QString searchString, bool filterFavorites,
                 std::shared_ptr<const TagAssignmentLog> tagFilterLog, SortField sortField,
                 SortDirection sortDirection);

  // Replaces the result and starts following the store's changes. Without an open store
  // there is no result and nothing is followed. The delegate is not told: the owner reloads.
  // The whole list that a search or filter replaced is set aside: ending that search (this or
  // performFetchInBackground) while no note was written since installs it again at once,
  // without reading.
  void performFetch();

  // The same on a worker thread with a connection of its own, so that the main thread stays
  // free (a search over a large store as the user types): the new result replaces the
  // current one on the main thread, then done runs (the owner reloads). A newer fetch of
  // either kind cancels one still running; its result is never delivered. Until then the
  // current result stays. Falls back to performFetch (and done) when no worker connection
  // can be opened or the worker's read fails. A result read from a store that has since been opened again (perhaps
  // made anew at the same place) is never installed: the fetch is asked again of the open
  // store, and dropped without done when none is open.
  void performFetchInBackground(std::function<void()> done = {});
  // Drops a performFetchInBackground still on its way: its result is never installed and its
  // done never runs; the current result stays.
  void dropBackgroundFetch();

  // A list's first look at a store that may hold kLongStoreNotes notes or more (the window
  // opening at launch): the first `rows` rows of the result are read at once through the sort
  // order's index (a few milliseconds at any size) and become the result, then the whole result
  // is read on the worker as performFetchInBackground does, and done runs when it is installed
  // (the owner reloads). Until then hasPartialResult() is true and changes are not followed:
  // the whole result is read after them. Answers false, having made the fetch as performFetch
  // does (done not run), for a smaller store, a search or a tag filter, where that is as quick.
  static constexpr qint64 kLongStoreNotes = 5000;
  bool performFetchStartingWithFirstRows(qint64 rows, std::function<void()> done);
  // Its first part alone: the first rows become the result, and the owner starts the rest
  // with performFetchInBackground when it chooses (a window once its first rows are on
  // screen, so that the worker's read does not hold them up). False as there.
  bool readFirstRows(qint64 rows);
  bool hasPartialResult() const { return _partialResult; }
  // Whether the worker has a fetch, a look at other processes' writes, or the building of
  // the search index under way.
  bool isFetching() const;

  // Whether a result exists, and its size (0 without one).
  bool hasResult() const { return _hasResult; }
  qint64 count() const { return qint64(_rows.size()); }

  // For an owner that keeps every row's note identifier (the viewer's note list): each fetch
  // then also reads the identifiers of its whole result in list order (a background fetch on
  // the worker, with the result), so that the owner's reload takes them as they are instead
  // of reading them on the main thread.
  void setReadsIdentifiers(bool on) { _readsIdentifiers = on; }
  // The identifiers of the whole result in list order, as the last fetch read them with it;
  // null when it read none, and from the first change of the result on (the list is then
  // released, so that an owner holding a copy edits it without copying).
  const NoteIdentifierList* resultIdentifiers() const { return _identifiersValid ? &_identifiers : nullptr; }
  // The owner's identifiers of the rows as they stand (changes applied), asked for when a whole
  // list is set aside after changes released those of its fetch. Null: none.
  void setRowIdentifiersSource(std::function<NoteIdentifierList()> source) { _rowIdentifiersSource = std::move(source); }

  // The note at a position; a new empty note (never stored) outside the result.
  Note noteAtIndex(qint64 index) const;
  // The identifiers of the notes at the paths, in the given order (same: as passed). Paths
  // outside the result are skipped.
  QStringList noteIdentifiersAtIndexPaths(const std::vector<IndexPath>& indexPaths, IndexPathOrder order) const;
  std::optional<qint64> indexOfNote(const QString& noteIdentifier) const;
  // The paths of every note of the result whose identifier is in the list.
  std::set<IndexPath> indexPathsForNoteIdentifiers(const QStringList& noteIdentifiers) const;
  bool containsNote(const QString& noteIdentifier) const;

  // The search words in force for the current result (empty when none apply).
  const QStringList& activeSearchWords() const { return _activeWords; }

  // Looks for writes now instead of waiting for the next poll or commit report.
  void refresh();
  // Ends the following of changes (kept result) and lets go of the watch on the store's files;
  // performFetch starts it again.
  void stopObserving();
  bool isObserving() const;
  // Whether other processes' writes are looked for on a timer (the store's files cannot be
  // watched, or the main queue is not Qt's event loop) rather than heard when they happen.
  bool isPollingForOtherWriters() const;

  // The positions of the last change, as the delegate received them.
  const std::vector<qint64>& deletedIndexes() const { return _noteIndexesToDeleteQueue; }
  const std::vector<qint64>& insertedIndexes() const { return _noteIndexesToInsertQueue; }
  const std::vector<qint64>& updatedIndexes() const { return _noteIndexesToUpdateQueue; }

  struct Signal;  // shared with commit listeners and queued tasks

 private:
  struct Query {
    bool applyFolder = false;
    bool excludeFolder = false;  // folderIdentifier != value (the All folder)
    QString folderValue;
    QStringList words;
    bool favoritesOnly = false;
    QStringList tags;
    SortField sortField = SortField::dateEdited;
    SortDirection sortDirection = SortDirection::descending;
    bool operator==(const Query&) const = default;
    // Every note of a folder (or of the store), narrowed by nothing.
    bool isWholeList() const { return words.isEmpty() && tags.isEmpty() && !favoritesOnly; }
  };

  // One look at the store, all read in one read transaction.
  struct Result {
    std::vector<qint64> rows;                 // in result order
    RowSet matches;                           // rows holding every search word (with words)
    std::unordered_set<qint64> tagMatches;    // rows carrying every filter tag (with tags)
    qint64 revision = 0;                      // of the search index
    qint64 noteCount = -1;                    // Note rows in the store
    std::optional<NoteIdentifierList> identifiers;  // of rows, in their order (when asked for)
  };

  struct Worker;
  struct KnownRows;
  struct WholeOrder;
  // The number of Note rows at a revision of the search index's clock. Every write of a note
  // (added, changed or removed, by anyone) moves the clock on, so while it stays the count
  // holds: a fetch at that revision takes it instead of counting every note.
  struct KeptCount {
    std::weak_ptr<db::Connection> store;  // the connection it was counted beside
    qint64 revision = -1;
    qint64 count = -1;
  };

  Query makeQuery();
  // With known (a worker's), what it holds at the result's revision is taken rather than read,
  // and what is read is kept in it.
  // With kept (the main thread's, of this connection), a count kept at the result's revision
  // is taken.
  // With order (a worker's), a search that narrows the whole list it holds takes its rows (and
  // their identifiers) from there.
  static bool fetchResult(db::Connection& connection, const Query& query, Result& result, QString& error,
                          KnownRows* known = nullptr, const KeptCount* kept = nullptr,
                          const WholeOrder* order = nullptr);
  // The rows of the whole list that are among the result's matches, in its order.
  static void takeHitsInOrder(const WholeOrder& order, Result& result);
  // The kept count when it was made beside the open store's connection, else null.
  const KeptCount* keptCount() const;
  // A search for the commonest word of the first row, read through the path a typed search
  // takes and thrown away: the first search after the list opened costs what later ones do
  // (the memory they fill, their statements and pages are then the worker's already). Skipped
  // where it would read the text of every note; given up between its steps once cancelled.
  static void warmSearchPath(db::Connection& connection, Query query, qint64 firstRow, KnownRows& known,
                             const WholeOrder& order, const std::function<bool()>& cancelled);
  // Reads a whole list on the worker for the searches that narrow it (kept in its order);
  // given up once a newer fetch is asked for.
  static void readWholeOrder(db::Connection& connection, const Query& wholeList, Worker& worker,
                             bool readsIdentifiers);
  // Sets the result's identifiers, taken from known or read (and kept in known). False on a
  // database error or a row the store does not hold.
  static bool readResultIdentifiers(db::Connection& connection, KnownRows& known, Result& result, QString& error);
  static void appendConditions(const Query& query, std::string& sql, std::vector<db::Value>& values);
  // With limit, the first limit rows only (runs of equal keys at the end perhaps cut short).
  static bool readRows(db::Connection& connection, const Query& query, const RowSet& searchMatches,
                       std::vector<qint64>& rows, QString& error, std::optional<qint64> limit = std::nullopt);
  static bool searchMatches(db::Connection& connection, const QStringList& words, std::optional<qint64> sinceRevision,
                            RowSet& matches, QString& error);
  static bool readTagMatches(db::Connection& connection, const QStringList& tags, std::unordered_set<qint64>& rows,
                             QString& error);
  static bool countNotes(db::Connection& connection, qint64& count, QString& error);
  // The identifier of each row, in the rows' order; a null string for a row the store does
  // not hold. False on a database error.
  static bool readIdentifiers(db::Connection& connection, const std::vector<qint64>& rows, NoteIdentifierList& identifiers,
                              QString& error);
  static bool readIdentifiers(db::Connection& connection, const std::vector<qint64>& rows, QStringList& identifiers,
                              QString& error);
  // Forgets the identifiers read with the result (the result changed).
  void releaseIdentifiers();
  // Those of the rows (ascending) that are in the Note table.
  static bool existingRows(db::Connection& connection, const std::vector<qint64>& rows,
                           std::unordered_set<qint64>& existing, QString& error);
  // The result after a write that changed only the rows in reconsider (every other row kept
  // its place): those rows leave it and the ones that now belong go back in at their sorted
  // places. False on a database error; placed false when the rows cannot be placed this way;
  // kept true (rows left empty) when every one of them stays where it stands.
  bool placeRows(db::Connection& connection, const std::unordered_set<qint64>& reconsider,
                 const RowSet& matches, const std::unordered_set<qint64>& tagMatches,
                 qint64 noteCount, std::vector<qint64>& rows, bool& placed, bool& kept, QString& error) const;
  void installResult(Query query, Result result);
  // Sets aside the current result when it is a whole list that a narrower one (next) replaces.
  void keepWholeList(const Query& next);
  // Installs the whole list set aside for query when no note was written since it was read;
  // false (nothing changed) otherwise. A whole list of another query lets it go.
  bool takeKeptWholeList(const Query& query);
  // Forgets the result (a new fetch begins): nothing is followed and no worker job delivers.
  void dropResult();
  void keepCount(qint64 revision, qint64 count);
  // Takes the writes since the last look. With mayDefer (writes noticed by the poll, which
  // nothing in this process waits on), a whole list to read again is read on the worker.
  void update(bool mayDefer = false);
  // Reads the whole list again on the worker; the change is delivered when it comes back,
  // unless the result was looked at or fetched again meanwhile. False when no worker can
  // take it (a background fetch is under way, or no connection of its own can be opened).
  bool refreshInBackground(qint64 dataVersion);
  void ensureWorker();
  // Every fetch, look or refresh asked of the worker so far is never delivered.
  void overtakeWorkerJobs();
  void queueChanges(std::vector<qint64> deletions, std::vector<qint64> insertions,
                    std::vector<qint64> modifications);
  void notifyDelegate();
  void startObserving();
  // Stops following changes while a new result is made; the watch on the store's files stays
  // (taking a file watch down waits for the kernel, milliseconds on the main thread), and what
  // it hears meanwhile is ignored.
  void pauseObserving();
  // Follows the store file's changes (FileWatch), or polls where it cannot.
  void watchOtherWriters(const QString& path);
  void schedulePoll();
  // A look at the writes of other processes since the last one (the watch or the poll found
  // the files changed); deferred to the worker where the whole list must be read.
  void lookForOtherWrites();
  const std::unordered_map<qint64, qint64>& positions() const;
  std::vector<qint64> rowIdsForIdentifiers(const QStringList& identifiers) const;

  NoteManager& _manager;

  // Filter values.
  std::optional<QString> _folderIdentifier;
  QString _searchString;
  bool _filterFavorites = false;
  TagFilter _filterTagAssignmentLog;
  SortField _sortField = SortField::dateEdited;
  SortDirection _sortDirection = SortDirection::descending;
  std::weak_ptr<FetchedNotesControllerDelegate> _delegate;

  // The result.
  bool _hasResult = false;
  bool _partialResult = false;  // the first rows only, the whole result on its way
  Query _query;
  QStringList _activeWords;
  std::vector<qint64> _rows;  // row handles in result order
  RowSet _searchMatches;
  std::unordered_set<qint64> _tagMatches;
  qint64 _seenRevision = 0;
  qint64 _noteCount = -1;  // Note rows at _seenRevision (-1: unknown)
  KeptCount _keptCount;    // the last count known, kept across fetches
  // The whole list a search or filter replaced, with its identifiers (when read with it):
  // ending the search while no note was written since shows it again without reading it.
  struct KeptWholeList {
    std::weak_ptr<db::Connection> store;
    Query query;
    Result result;
  };
  std::optional<KeptWholeList> _keptWholeList;
  qint64 _seenDataVersion = -1;
  mutable std::unordered_map<qint64, qint64> _positions;
  mutable bool _positionsValid = false;
  bool _readsIdentifiers = false;
  NoteIdentifierList _identifiers;  // of _rows, while _identifiersValid
  bool _identifiersValid = false;
  std::function<NoteIdentifierList()> _rowIdentifiersSource;

  std::shared_ptr<Signal> _signal;
  std::unique_ptr<FileWatch> _fileWatch;  // while observing, where the files can be watched
  std::shared_ptr<Worker> _worker;
  quint64 _fetchGeneration = 0;
  bool _backgroundFetchPending = false;  // a performFetchInBackground result is on its way
  quint64 _refreshGeneration = 0;         // of the refreshInBackground on its way (0: none)
  quint64 _looks = 0;                     // counts every replacement or update of the result
  int _listenerToken = 0;

  std::vector<qint64> _noteIndexesToDeleteQueue;
  std::vector<qint64> _noteIndexesToInsertQueue;
  std::vector<qint64> _noteIndexesToUpdateQueue;
};

// The change between two results of row handles: old positions that left, new positions
// that arrived, and new positions of rows that stayed in place but were changed. A row of
// both results that moved relative to the others counts as deleted and inserted, as does one
// listed in replaced (a row handle reused by another note).
struct ResultChange {
  std::vector<qint64> deletions;
  std::vector<qint64> insertions;
  std::vector<qint64> modifications;
  bool empty() const { return deletions.empty() && insertions.empty() && modifications.empty(); }
};
ResultChange diffResults(const std::vector<qint64>& before, const std::vector<qint64>& after,
                         const std::unordered_set<qint64>& changed, const std::unordered_set<qint64>& replaced);

}  // namespace brimwald
