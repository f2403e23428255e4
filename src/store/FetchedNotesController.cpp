#include "store/FetchedNotesController.h"

#include <sqlcipher/sqlite3.h>

#include <QThreadPool>
#include <QtGlobal>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <unordered_map>

#include "foundation/DebugLog.h"
#include "foundation/FileWatch.h"
#include "foundation/MainQueue.h"
#include "store/Identifiers.h"
#include "store/NoteSearchIndex.h"

namespace brimwald {

// The part of a controller that commit listeners (any thread) and queued tasks (main thread)
// may hold on to after the controller is gone. `controller` is only read and written on the
// main thread.
struct FetchedNotesController::Signal {
  std::atomic<bool> active{false};
  std::atomic<bool> scheduled{false};
  std::atomic<bool> tagsMatter{false};
  bool polling = false;
  FetchedNotesController* controller = nullptr;

  // What this process's commit reports said of Note rows, by the revision of the search
  // index's clock each commit moved it to (one per commit that writes Note rows): which rows
  // were deleted (and whether the first report of a row inserted it), and which were only
  // given new cloud metadata (the sync recording an upload: nothing a list shows, sorts or
  // filters by). A look takes the reports of the revisions it saw; later ones wait for the next.
  struct ReportedRow {
    bool insertedFirst = false;
    bool removed = false;
    bool listedFieldsWritten = false;  // inserted, deleted, or updated beyond its cloud metadata
  };
  struct NoteEvent {
    qint64 row;
    db::RowChange::Operation operation;
    bool cloudMetadataOnly = false;
  };
  std::mutex reportsMutex;
  std::map<qint64, std::vector<NoteEvent>> reportsByRevision;
  bool unnumberedReport = false;  // Note rows written by a commit that moved no clock

  // The reports of the commits after revision `since` up to `upTo`, merged by row; covered
  // tells whether they are every commit between (then they name every Note row deleted
  // meanwhile). Reports up to `upTo` are let go.
  void takeReports(qint64 since, qint64 upTo, std::unordered_map<qint64, ReportedRow>& rows, bool& covered) {
    std::lock_guard lock(reportsMutex);
    qint64 commits = 0;
    const auto end = reportsByRevision.upper_bound(upTo);
    for (auto it = reportsByRevision.begin(); it != end; ++it) {
      if (it->first <= since) continue;  // seen by the last look already
      ++commits;
      for (const NoteEvent& event : it->second) {
        auto [row, added] = rows.try_emplace(event.row);
        if (added) row->second.insertedFirst = event.operation == db::RowChange::Operation::insert;
        if (event.operation == db::RowChange::Operation::remove) row->second.removed = true;
        if (!event.cloudMetadataOnly) row->second.listedFieldsWritten = true;
      }
    }
    reportsByRevision.erase(reportsByRevision.begin(), end);
    covered = !unnumberedReport && commits == upTo - since;
    unnumberedReport = false;
  }
  // A result read at `revision` replaced the last one: the reports up to it are of no use.
  void forgetReports(qint64 revision) {
    std::lock_guard lock(reportsMutex);
    reportsByRevision.erase(reportsByRevision.begin(), reportsByRevision.upper_bound(revision));
    unnumberedReport = false;
  }
};

// What a worker's reads found at one revision of the notes. Every write of a note (added,
// changed or removed) moves the revision on, so while it stays a row keeps its identifier and
// the store its number of notes: a search typed against a quiet store takes them from here
// rather than from a walk over every note.
struct FetchedNotesController::KnownRows {
  qint64 revision = 0;  // 0: nothing known
  qint64 noteCount = -1;
  // The identifiers read at the revision, held compactly: the rows ascending, and each row's
  // identifier at the same place (most of the store's notes, once the whole list was read).
  std::vector<qint64> rows;
  NoteIdentifierList identifiers;

  // Forgets what was known unless it was known at this revision.
  void settle(qint64 current) {
    if (revision == current) return;
    revision = current;
    noteCount = -1;
    rows = {};
    identifiers = {};
  }
  // The place of the row's identifier, or -1.
  qsizetype find(qint64 row) const {
    const auto at = std::lower_bound(rows.begin(), rows.end(), row);
    return at != rows.end() && *at == row ? qsizetype(at - rows.begin()) : -1;
  }
  // Adds rows not known yet (ascending) with their identifiers, in one pass over what is known.
  void add(const std::vector<qint64>& added, const NoteIdentifierList& addedIdentifiers) {
    std::vector<qint64> mergedRows;
    NoteIdentifierList merged;
    mergedRows.reserve(rows.size() + added.size());
    merged.reserve(qsizetype(rows.size() + added.size()));
    size_t i = 0, k = 0;
    while (i < rows.size() || k < added.size()) {
      if (k == added.size() || (i < rows.size() && rows[i] < added[k])) {
        mergedRows.push_back(rows[i]);
        merged.append(identifiers, qsizetype(i++));
      } else {
        mergedRows.push_back(added[k]);
        merged.append(addedIdentifiers, qsizetype(k++));
      }
    }
    rows = std::move(mergedRows);
    identifiers = std::move(merged);
  }
};

// The last whole list a worker read (every note of a folder, in one sort order) at the
// revision it read it. Every write of a note moves the revision on, so while it stands the
// list holds: a search of the same folder and order takes its hits in the list's order,
// a pass over the kept rows instead of a walk of the sort order's index (and a read of every
// sort key) in the store.
struct FetchedNotesController::WholeOrder {
  Query query;          // words empty
  qint64 revision = 0;  // 0: nothing kept
  std::vector<qint64> rows;
  std::optional<NoteIdentifierList> identifiers;  // of rows, when the fetch read them

  // Whether it holds the list that a search narrows at the current revision.
  bool holdsBaseOf(const Query& search, qint64 current) const {
    if (revision == 0 || revision != current || search.words.isEmpty()) return false;
    Query base = search;
    base.words.clear();
    return base.isWholeList() && base == query;
  }
  void keep(const Query& wholeList, const Result& result) {
    query = wholeList;
    revision = result.revision;
    rows = result.rows;
    identifiers = result.identifiers;  // shared, not copied
  }
};

// The thread of background fetches and its own connection. Jobs replace each other: only the
// newest waits; the running one stops at its next step once a newer generation exists.
struct FetchedNotesController::Worker {
  std::mutex mutex;
  std::condition_variable wake;
  std::function<void(db::Connection*)> job;
  std::function<std::unique_ptr<db::Connection>()> opener;
  std::weak_ptr<db::Connection> source;  // the store connection the newest job was asked beside
  bool stop = false;
  std::atomic<quint64> generation{0};  // of the newest fetch asked for
  std::atomic<quint64> running{0};     // of the fetch under way
  std::atomic<bool> busy{false};
  std::unique_ptr<db::Connection> connection;  // worker thread only
  std::weak_ptr<db::Connection> connectionSource;  // worker thread only: what connection was opened beside
  std::thread thread;
  KnownRows known;  // worker thread only
  WholeOrder order;  // worker thread only
  bool searchWarmed = false;  // worker thread only: warmSearchPath ran on this connection
  bool listsWarmed = false;   // worker thread only: the lists' pages were read on this connection

  bool cancelled() const { return generation.load() != running.load(); }

  void run() {
    for (;;) {
      std::function<void(db::Connection*)> next;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stop || job; });
        if (stop) break;
        next = std::move(job);
        job = nullptr;
        busy = true;
        // A store closed and opened again (another file, or the same path made anew) since the
        // connection was opened: it is opened again.
        if (connection && (source.owner_before(connectionSource) || connectionSource.owner_before(source))) {
          connection.reset();
          known = KnownRows();
          order = WholeOrder();
          searchWarmed = false;
          listsWarmed = false;
        }
        if (!connection && opener) {
          connectionSource = source;
          connection = opener();
          if (connection) {
            sqlite3_progress_handler(
                connection->handle(), 1000,
                [](void* self) { return static_cast<Worker*>(self)->cancelled() ? 1 : 0; }, this);
          }
        }
      }
      next(connection.get());
      busy = false;
    }
    connection.reset();
  }
};

namespace {

// Placing rows into a kept result reads each written row, and about log2(n) rows per row
// that joins a result of n; reading the whole list walks an index entry per note, some
// eight times cheaper than a row read. A few rows are always placed; more only while that
// costs less than the whole list.
constexpr size_t kPlacedRowsAlways = 64;
constexpr qint64 kRowReadCost = 8;

bool cheaperThanWholeList(size_t rowReads, qint64 noteCount) {
  return rowReads <= kPlacedRowsAlways || qint64(rowReads) * kRowReadCost <= noteCount;
}

bool sameObject(const std::weak_ptr<db::Connection>& a, const std::shared_ptr<db::Connection>& b) {
  return b && !a.owner_before(b) && !b.owner_before(a);
}

// The page cache of a worker's connection: the posting lists read at launch and the texts a
// search confirms stay in it from one keystroke to the next. At 100,000 notes the launch's
// reading fills whatever it is given; twice this (as it once was) held 43 MB from the first
// second on, a quarter of a first launch's peak memory, for searches no faster than with this.
constexpr int kWorkerCacheKiB = 24 * 1024;

// Runs a statement whose first column is a rowid and adds each to the set; false (and the
// error) on a database error.
template <class RowHandles>
bool insertRowIds(db::Connection& connection, db::Statement& statement, RowHandles& into, QString& error) {
  for (;;) {
    switch (statement.step()) {
      case db::Statement::Step::row: into.insert(statement.int64(0)); break;
      case db::Statement::Step::done: return true;
      case db::Statement::Step::error: error = connection.lastError(); return false;
    }
  }
}

// The rows written since a revision of the search index (changed), and among them those
// inserted since (born: new notes, or a row handle taken again). False on a read error.
bool readRowsWrittenSince(db::Connection& connection, qint64 since, std::unordered_set<qint64>& changed,
                          std::unordered_set<qint64>& born) {
  auto statement = connection.prepare("SELECT note, born FROM NoteSearch WHERE revision > ?");
  if (!statement.valid() || !statement.bind(1, since)) return false;
  for (;;) {
    const auto step = statement.step();
    if (step == db::Statement::Step::done) return true;
    if (step == db::Statement::Step::error) return false;
    changed.insert(statement.int64(0));
    if (statement.int64(1) > since) born.insert(statement.int64(0));
  }
}

// Lets go of a replaced result's containers on a pool thread when they are long: freeing the
// hundred thousand entries of a search's match set costs the main thread milliseconds.
template <class... Containers>
void releaseElsewhere(size_t size, Containers&&... containers) {
  constexpr size_t kReleasedHere = 2000;
  auto held = std::make_shared<std::tuple<std::decay_t<Containers>...>>(std::move(containers)...);
  if (size <= kReleasedHere) return;  // freed on return
  QThreadPool::globalInstance()->start([held = std::move(held)]() mutable { held.reset(); });
}

void logFailure(const QString& what, const QString& error) {
  const QString line = QStringLiteral("FetchedNotesController: %1: %2").arg(what, error);
  qWarning("%s", qUtf8Printable(line));
  debugLog(line);
}

// The rows of the notes that carry every tag of a list (bound: the list, its length).
constexpr const char* kTaggedRowsSql =
    "SELECT rowid FROM Note WHERE \"identifier\" IN (SELECT \"noteIdentifier\" FROM TagAssignment WHERE "
    "\"tagIdentifier\" IN (SELECT value FROM bw_list(?)) GROUP BY \"noteIdentifier\" "
    "HAVING count(DISTINCT \"tagIdentifier\") = ?)";

// A sort key as stored, ordered as the store orders it: NULL first, then numbers by value,
// then text byte by byte (UTF-8, the binary collation), then blobs byte by byte.
struct StoredKey {
  int rank = 0;  // 0 NULL, 1 number, 2 text, 3 blob
  bool integral = false;
  qint64 integer = 0;
  double real = 0;
  QByteArray bytes;

  static StoredKey read(sqlite3_stmt* statement, int column) {
    StoredKey key;
    switch (sqlite3_column_type(statement, column)) {
      case SQLITE_INTEGER:
        key.rank = 1;
        key.integral = true;
        key.integer = sqlite3_column_int64(statement, column);
        key.real = double(key.integer);
        break;
      case SQLITE_FLOAT:
        key.rank = 1;
        key.real = sqlite3_column_double(statement, column);
        break;
      case SQLITE_TEXT:
      case SQLITE_BLOB: {
        key.rank = sqlite3_column_type(statement, column) == SQLITE_TEXT ? 2 : 3;
        const void* data = key.rank == 2 ? static_cast<const void*>(sqlite3_column_text(statement, column))
                                         : sqlite3_column_blob(statement, column);
        key.bytes = QByteArray(static_cast<const char*>(data), sqlite3_column_bytes(statement, column));
        break;
      }
      default: break;
    }
    return key;
  }

  static int compare(const StoredKey& a, const StoredKey& b) {
    if (a.rank != b.rank) return a.rank < b.rank ? -1 : 1;
    switch (a.rank) {
      case 1:
        if (a.integral && b.integral) return a.integer < b.integer ? -1 : a.integer > b.integer ? 1 : 0;
        return a.real < b.real ? -1 : a.real > b.real ? 1 : 0;
      case 2:
      case 3: {
        const int n = std::memcmp(a.bytes.constData(), b.bytes.constData(), size_t(std::min(a.bytes.size(), b.bytes.size())));
        if (n != 0) return n < 0 ? -1 : 1;
        return a.bytes.size() < b.bytes.size() ? -1 : a.bytes.size() > b.bytes.size() ? 1 : 0;
      }
      default: return 0;
    }
  }
};

const char* sortKey(SortField field) {
  switch (field) {
    case SortField::dateCreated: return RealmNoteKeys::dateCreated;
    case SortField::summary: return RealmNoteKeys::summary;
    case SortField::dateEdited: break;
  }
  return RealmNoteKeys::dateEdited;
}

// A read transaction over several statements, so that they all see one state of the store.
// Not opened inside a write transaction of the same connection (which already is one).
class ReadSnapshot {
 public:
  explicit ReadSnapshot(db::Connection& connection) : connection_(connection) {
    if (connection_.transactionDepth() == 0) open_ = connection_.exec("BEGIN");
  }
  ~ReadSnapshot() {
    if (open_) connection_.exec("COMMIT");
  }

 private:
  db::Connection& connection_;
  bool open_ = false;
};

// A set of row handles asked about every row of a long result: a bit per handle between the
// smallest and the largest when that span is not too wide, else the hash set itself.
class RowLookup {
 public:
  explicit RowLookup(const std::unordered_set<qint64>& rows) : rows_(rows) {
    if (rows.empty()) return;
    const auto [low, high] = std::minmax_element(rows.begin(), rows.end());
    low_ = *low;
    high_ = *high;
    if (quint64(high_ - low_) < (quint64(1) << 26)) {
      bits_.assign(size_t(high_ - low_) / 64 + 1, 0);
      for (qint64 row : rows) bits_[size_t(row - low_) / 64] |= quint64(1) << (size_t(row - low_) % 64);
    }
  }
  bool contains(qint64 row) const {
    if (rows_.empty() || row < low_ || row > high_) return false;
    if (bits_.empty()) return rows_.contains(row);
    return (bits_[size_t(row - low_) / 64] >> (size_t(row - low_) % 64)) & 1;
  }

 private:
  const std::unordered_set<qint64>& rows_;
  qint64 low_ = 0, high_ = -1;
  std::vector<quint64> bits_;
};

// The positions (into values) of a longest strictly increasing subsequence.
std::vector<size_t> longestIncreasing(const std::vector<qint64>& values) {
  std::vector<size_t> tails;  // index into values of the smallest tail of each length
  std::vector<size_t> previous(values.size(), SIZE_MAX);
  for (size_t i = 0; i < values.size(); ++i) {
    auto it = std::lower_bound(tails.begin(), tails.end(), values[i],
                               [&](size_t index, qint64 value) { return values[index] < value; });
    if (it != tails.begin()) previous[i] = *(it - 1);
    if (it == tails.end()) {
      tails.push_back(i);
    } else {
      *it = i;
    }
  }
  std::vector<size_t> out(tails.size());
  size_t at = tails.empty() ? SIZE_MAX : tails.back();
  for (size_t k = out.size(); k-- > 0;) {
    out[k] = at;
    at = previous[at];
  }
  return out;
}

}  // namespace

ResultChange diffResults(const std::vector<qint64>& before, const std::vector<qint64>& after,
                         const std::unordered_set<qint64>& changed, const std::unordered_set<qint64>& replaced) {
  ResultChange change;
  const RowLookup isReplaced(replaced);
  auto same = [&](size_t i, size_t j) { return before[i] == after[j] && !isReplaced.contains(before[i]); };
  size_t prefix = 0;
  while (prefix < before.size() && prefix < after.size() && same(prefix, prefix)) ++prefix;
  size_t suffix = 0;
  while (suffix < before.size() - prefix && suffix < after.size() - prefix &&
         same(before.size() - 1 - suffix, after.size() - 1 - suffix)) {
    ++suffix;
  }
  const size_t oldEnd = before.size() - suffix;
  const size_t newEnd = after.size() - suffix;

  // The rows between the common ends that kept their order relative to each other stay.
  // Old positions by row handle: a table indexed by handle when the handles are dense enough
  // (as a store's are), else a hash map.
  std::vector<qint64> commonOld;  // old positions of common rows, in new order
  std::vector<size_t> commonNew;
  qint64 lowest = std::numeric_limits<qint64>::max(), highest = std::numeric_limits<qint64>::min();
  for (size_t i = prefix; i < oldEnd; ++i) {
    lowest = std::min(lowest, before[i]);
    highest = std::max(highest, before[i]);
  }
  const size_t span = oldEnd - prefix;
  if (span > 0 && highest >= lowest && quint64(highest - lowest) < 4 * quint64(span) + 1024) {
    constexpr size_t kNone = SIZE_MAX;
    std::vector<size_t> oldPosition(size_t(highest - lowest) + 1, kNone);
    for (size_t i = prefix; i < oldEnd; ++i) {
      if (!isReplaced.contains(before[i])) oldPosition[size_t(before[i] - lowest)] = i;
    }
    for (size_t j = prefix; j < newEnd; ++j) {
      if (after[j] < lowest || after[j] > highest) continue;
      if (const size_t at = oldPosition[size_t(after[j] - lowest)]; at != kNone) {
        commonOld.push_back(qint64(at));
        commonNew.push_back(j);
      }
    }
  } else {
    std::unordered_map<qint64, size_t> oldPosition;
    oldPosition.reserve(span);
    for (size_t i = prefix; i < oldEnd; ++i) {
      if (!isReplaced.contains(before[i])) oldPosition.emplace(before[i], i);
    }
    for (size_t j = prefix; j < newEnd; ++j) {
      if (auto it = oldPosition.find(after[j]); it != oldPosition.end()) {
        commonOld.push_back(qint64(it->second));
        commonNew.push_back(j);
      }
    }
  }
  std::vector<bool> oldStays(oldEnd - prefix, false);
  std::vector<bool> newStays(newEnd - prefix, false);
  for (size_t k : longestIncreasing(commonOld)) {
    oldStays[size_t(commonOld[k]) - prefix] = true;
    newStays[commonNew[k] - prefix] = true;
  }
  for (size_t i = prefix; i < oldEnd; ++i) {
    if (!oldStays[i - prefix]) change.deletions.push_back(qint64(i));
  }
  for (size_t j = prefix; j < newEnd; ++j) {
    if (!newStays[j - prefix]) change.insertions.push_back(qint64(j));
  }
  if (!changed.empty()) {
    const RowLookup isChanged(changed);
    for (size_t j = 0; j < after.size(); ++j) {
      const bool stays = j < prefix || j >= newEnd || newStays[j - prefix];
      if (stays && isChanged.contains(after[j])) change.modifications.push_back(qint64(j));
    }
  }
  return change;
}

FetchedNotesController::FetchedNotesController(NoteManager& manager)
    : _manager(manager), _signal(std::make_shared<Signal>()) {
  _signal->controller = this;
}

FetchedNotesController::FetchedNotesController() : FetchedNotesController(NoteManager::shared()) {}

FetchedNotesController::~FetchedNotesController() {
  if (_worker) {
    {
      std::lock_guard lock(_worker->mutex);
      _worker->stop = true;
      _worker->job = nullptr;
      ++_worker->generation;
    }
    _worker->wake.notify_all();
    _worker->thread.join();
  }
  stopObserving();
  _signal->controller = nullptr;
  if (_listenerToken) db::Connection::removeFileCommitListener(_listenerToken);
}

void FetchedNotesController::setFilter(std::optional<QString> folderIdentifier, QString searchString,
                                       bool filterFavorites, TagFilter tagFilter, SortField sortField,
                                       SortDirection sortDirection) {
  _folderIdentifier = std::move(folderIdentifier);
  _searchString = std::move(searchString);
  _filterFavorites = filterFavorites;
  _filterTagAssignmentLog = std::move(tagFilter);
  _sortField = sortField;
  _sortDirection = sortDirection;
}

void FetchedNotesController::setFilter(std::optional<QString> folderIdentifier, QString searchString,
                                       bool filterFavorites, std::shared_ptr<const TagAssignmentLog> tagFilterLog,
                                       SortField sortField, SortDirection sortDirection) {
  TagFilter tags;
  if (tagFilterLog) tags = [log = std::move(tagFilterLog)] { return log->assignedTagIdentifiers(); };
  setFilter(std::move(folderIdentifier), std::move(searchString), filterFavorites, std::move(tags), sortField,
            sortDirection);
}

FetchedNotesController::Query FetchedNotesController::makeQuery() {
  Query query;
  query.sortField = _sortField;
  query.sortDirection = _sortDirection;
  if (_filterTagAssignmentLog) query.tags = _filterTagAssignmentLog();
  query.tags.removeDuplicates();
  if (!_folderIdentifier) return query;
  const auto folder = _manager.folderWithIdentifier(*_folderIdentifier);
  if (!folder) return query;
  switch (folderTypeFromCode(folder->type).value_or(FolderType::smart)) {
    case FolderType::all:
      query.applyFolder = true;
      query.excludeFolder = true;
      query.folderValue = QString::fromLatin1(HardcodedFolderIdentifiers::trash);
      break;
    case FolderType::unfiled:
    case FolderType::regular:
    case FolderType::trash:
      query.applyFolder = true;
      query.folderValue = folder->identifier;
      break;
    case FolderType::smart:
      // Lists every note: no folder, search or favourites condition.
      return query;
  }
  query.words = search::searchWords(_searchString);
  query.favoritesOnly = _filterFavorites;
  return query;
}

void FetchedNotesController::appendConditions(const Query& query, std::string& sql, std::vector<db::Value>& values) {
  if (query.applyFolder) {
    sql += query.excludeFolder ? " AND n.\"folderIdentifier\" <> ?" : " AND n.\"folderIdentifier\" = ?";
    values.emplace_back(query.folderValue);
  }
  if (query.favoritesOnly) sql += " AND n.\"favorite\" = 1";
}

bool FetchedNotesController::readRows(db::Connection& connection, const Query& query,
                                      const RowSet& searchMatches, std::vector<qint64>& rows,
                                      QString& error, std::optional<qint64> limit) {
  const bool filterBySearch = !query.words.isEmpty();
  std::vector<db::Value> values;
  std::string sql;
  // Reading a matching row's sort key from its (large) Note row costs about as much as
  // walking sixty entries of the small sort-key index: many matches are taken from the walk.
  bool joinMatches = filterBySearch;
  if (filterBySearch && searchMatches.size() > 64) {
    auto last = connection.prepare("SELECT max(rowid) FROM Note");
    if (!last.valid() || last.step() != db::Statement::Step::row) {
      error = connection.lastError();
      return false;
    }
    joinMatches = qint64(searchMatches.size()) * 64 < last.int64(0);
  }
  const std::string key = std::string("n.\"") + sortKey(query.sortField) + "\"";
  if (filterBySearch) {
    const std::vector<qint64> matched = searchMatches.sorted();
    if (joinMatches) {
      // Only the matching rows are read (and sorted), however many notes the store holds.
      sql = "SELECT n.rowid, " + key + " FROM bw_rowids(?) AS m CROSS JOIN Note AS n ON n.rowid = m.value WHERE 1";
    } else {
      // The walk of the sort-key index hands out only the matching rows.
      sql = "SELECT n.rowid, " + key + " FROM Note AS n WHERE bw_row_among(n.rowid, ?)";
    }
    values.emplace_back(db::encodeRowIds(matched));
  } else {
    sql = "SELECT n.rowid, " + key + " FROM Note AS n WHERE 1";
  }
  appendConditions(query, sql, values);
  if (!query.tags.isEmpty()) {
    sql += std::string(" AND n.rowid IN (") + kTaggedRowsSql + ")";
    values.emplace_back(db::encodeList(std::vector<QString>(query.tags.begin(), query.tags.end())));
    values.emplace_back(qint64(query.tags.size()));
  }
  // Rows with equal keys are put in the store's order below, whichever the direction: asked
  // of SQLite ("ORDER BY key DESC, rowid ASC"), it sorts every run of equal keys the index
  // walk gives, which costs several times the walk.
  const char* direction = query.sortDirection == SortDirection::ascending ? " ASC" : " DESC";
  // Summaries: by their beginnings, as the index holds them, then whole (the same order).
  if (query.sortField == SortField::summary)
    sql += " ORDER BY substr(" + key + ", 1, " + std::to_string(search::kSummaryKeyCharacters) + ")" + direction + ", ";
  else
    sql += " ORDER BY ";
  sql += key + direction;
  if (limit) {
    sql += " LIMIT ?";
    values.emplace_back(*limit);
  }
  auto statement = connection.prepare(sql);
  if (!statement.valid() || !statement.bindAll(values)) {
    error = connection.lastError();
    return false;
  }
  rows.clear();
  StoredKey previous;
  size_t runStart = 0;  // first row of the current run of equal keys
  auto endRun = [&] {
    if (rows.size() - runStart > 1) std::sort(rows.begin() + qsizetype(runStart), rows.end());
    runStart = rows.size();
  };
  for (;;) {
    switch (statement.step()) {
      case db::Statement::Step::row: {
        StoredKey current = StoredKey::read(statement.handle(), 1);
        if (rows.empty() || StoredKey::compare(previous, current) != 0) {
          endRun();
          previous = std::move(current);
        }
        rows.push_back(statement.int64(0));
        break;
      }
      case db::Statement::Step::done: endRun(); return true;
      case db::Statement::Step::error: error = connection.lastError(); return false;
    }
  }
}

bool FetchedNotesController::searchMatches(db::Connection& connection, const QStringList& words,
                                           std::optional<qint64> sinceRevision,
                                           RowSet& matches, QString& error) {
  std::string sql;
  std::vector<db::Value> values;
  std::vector<qint64> candidates;
  std::vector<qint64> unconfirmed;
  const auto lookup = sinceRevision ? search::PostingLookup::unusable
                                    : search::candidateRows(connection, words, candidates, &unconfirmed);
  if (lookup == search::PostingLookup::error) {
    error = connection.lastError();
    return false;
  }
  if (lookup == search::PostingLookup::candidates) {
    // The word lists name the notes that may match: those whose lists are exactly their
    // words match (a row that no longer exists drops out when the rows are read); the text
    // of the others decides.
    if (!candidates.empty()) matches.reserve(candidates.back(), candidates.size() - unconfirmed.size());
    auto doubtful = unconfirmed.begin();
    for (qint64 row : candidates) {
      while (doubtful != unconfirmed.end() && *doubtful < row) ++doubtful;
      if (doubtful == unconfirmed.end() || *doubtful != row) matches.insert(row);
    }
    if (unconfirmed.empty()) return true;
    sql = "SELECT n.rowid FROM bw_rowids(?) AS m CROSS JOIN Note AS n WHERE n.rowid = m.value";
    values.emplace_back(db::encodeRowIds(unconfirmed));
  } else {
    // The signature rules most notes out without reading their text; the text decides.
    sql = "SELECT s.note FROM NoteSearch AS s CROSS JOIN Note AS n WHERE n.rowid = s.note"
          " AND bw_signature_match(s.signature, ?)";
    values.emplace_back(search::searchKeys(words));
    if (sinceRevision) {
      sql += " AND s.revision > ?";
      values.emplace_back(*sinceRevision);
    }
  }
  // The text is read and folded once per call: all the words go to one call, up to the
  // limit on a function's arguments.
  constexpr qsizetype kWordsPerCall = 100;
  for (qsizetype i = 0; i < words.size(); ++i) {
    if (i % kWordsPerCall != 0) {
      sql += ", ?";
    } else {
      sql += i == 0 ? " AND" : ") AND";
      sql += " bw_folded_contains(n.\"searchable\", ?";
    }
    values.emplace_back(words[i]);
  }
  if (!words.isEmpty()) sql += ")";
  auto statement = connection.prepare(sql);
  if (!statement.valid() || !statement.bindAll(values)) {
    error = connection.lastError();
    return false;
  }
  return insertRowIds(connection, statement, matches, error);
}

void FetchedNotesController::performFetchInBackground(std::function<void()> done) {
  auto opener = _manager.connectionOpener(kWorkerCacheKiB);
  if (!opener || !_manager.connection()) {
    performFetch();
    if (done) done();
    return;
  }
  Query query = makeQuery();
  if (takeKeptWholeList(query)) {
    if (done) done();
    return;
  }
  ensureWorker();
  const quint64 generation = ++_fetchGeneration;
  _backgroundFetchPending = true;
  std::weak_ptr<Signal> weakSignal = _signal;
  std::weak_ptr<db::Connection> source = _manager.connection();
  Worker* worker = _worker.get();
  const bool readsIdentifiers = _readsIdentifiers;
  auto job = [worker, generation, source, query, weakSignal, readsIdentifiers,
              done = std::move(done)](db::Connection* connection) mutable {
    worker->running = generation;
    if (worker->cancelled()) return;
    if (!connection) {
      // No connection of its own: the fetch runs on the main thread after all.
      MainQueue::post([weakSignal, generation, done] {
        auto signal = weakSignal.lock();
        if (!signal || !signal->controller || signal->controller->_fetchGeneration != generation) return;
        signal->controller->_backgroundFetchPending = false;
        signal->controller->performFetch();
        if (done) done();
      });
      return;
    }
    QString error;
    Result result;
    std::optional<qint64> coverage;
    bool ok = true;
    {
      ReadSnapshot snapshot(*connection);
      ok = fetchResult(*connection, query, result, error, &worker->known, nullptr, &worker->order);
      if (ok) coverage = search::postingCoverage(*connection);
      // What the owner's reload needs of every row comes with the result: the main thread only
      // takes it. Without it (a failed read, a row not found) the owner reads them itself.
      // A search narrowing the kept whole list has them from it.
      QString identifierError;
      if (ok && readsIdentifiers && !result.identifiers && !worker->cancelled() &&
          !readResultIdentifiers(*connection, worker->known, result, identifierError)) {
        result.identifiers.reset();
      }
      if (ok && query.isWholeList() && !worker->cancelled()) worker->order.keep(query, result);
    }
    if (worker->cancelled()) return;
    if (!ok) {
      // The fetch is made again on the main thread, whose failure keeps the last result as
      // every fetch does, and the owner hears of it either way (a list left waiting would show
      // the last result under the new filter).
      logFailure(QStringLiteral("background fetch failed"), error);
      MainQueue::post([weakSignal, generation, done] {
        auto signal = weakSignal.lock();
        if (!signal || !signal->controller || signal->controller->_fetchGeneration != generation) return;
        signal->controller->_backgroundFetchPending = false;
        signal->controller->performFetch();
        if (done) done();
      });
      return;
    }
    const std::optional<Query> warmingQuery =
        query.isWholeList() && !result.rows.empty() ? std::optional<Query>(query) : std::nullopt;
    // A search whose whole list the worker does not hold at this revision (a note was written
    // since it was read, or another folder or order was listed): that list, read after the
    // result went, lets the next letters narrow it.
    std::optional<Query> wholeListToRead;
    if (!query.words.isEmpty() && !worker->order.holdsBaseOf(query, result.revision)) {
      Query base = query;
      base.words.clear();
      if (base.isWholeList()) wholeListToRead = std::move(base);
    }
    const qint64 firstRow = result.rows.empty() ? -1 : result.rows.front();
    MainQueue::post([weakSignal, generation, source, query = std::move(query), result = std::move(result),
                     done]() mutable {
      auto signal = weakSignal.lock();
      if (!signal || !signal->controller || signal->controller->_fetchGeneration != generation) return;
      FetchedNotesController* controller = signal->controller;
      controller->_backgroundFetchPending = false;
      // Read from a store that has been closed or opened again since (perhaps another store
      // at the same place): never installed. An open store is asked again.
      if (!sameObject(source, controller->_manager.connection())) {
        if (controller->_manager.connection()) controller->performFetchInBackground(std::move(done));
        return;
      }
      controller->installResult(std::move(query), std::move(result));
      if (done) done();
    });
    if (wholeListToRead && !worker->cancelled()) readWholeOrder(*connection, *wholeListToRead, *worker, readsIdentifiers);
    // A store whose posting lists are not built yet gets them now, between searches. Where
    // they are, their words are read into the worker's memory now (the list has just opened,
    // or a search just came), not when the next search is typed.
    if (coverage && *coverage < 0) {
      search::buildPostings(*connection, [worker] { return worker->cancelled(); });
    } else if (coverage && !worker->cancelled()) {
      // After the list's first whole fetch (at launch), the lists' pages and the search path
      // itself, once each: later fetches only read the words added since. Read again after
      // every fetch, the pages of a large store push each other out of the cache, and a search
      // typed meanwhile waits behind them.
      if (search::prepareCandidateLookup(*connection) && warmingQuery && !worker->cancelled()) {
        if (!worker->listsWarmed && search::warmPostingLists(*connection)) worker->listsWarmed = true;
        if (!worker->searchWarmed && worker->listsWarmed && !worker->cancelled()) {
          worker->searchWarmed = true;
          warmSearchPath(*connection, *warmingQuery, firstRow, worker->known, worker->order,
                         [worker] { return worker->cancelled(); });
        }
      }
    }
  };
  {
    std::lock_guard lock(_worker->mutex);
    _worker->opener = std::move(opener);
    _worker->source = source;
    _worker->job = std::move(job);
    _worker->generation = generation;
  }
  _worker->wake.notify_all();
}

void FetchedNotesController::dropBackgroundFetch() {
  if (_backgroundFetchPending) overtakeWorkerJobs();
}

void FetchedNotesController::overtakeWorkerJobs() {
  ++_fetchGeneration;
  _backgroundFetchPending = false;
  if (_worker) _worker->generation = _fetchGeneration;
}

void FetchedNotesController::ensureWorker() {
  if (_worker) return;
  _worker = std::make_shared<Worker>();
  _worker->thread = std::thread([worker = _worker.get()] { worker->run(); });
}

bool FetchedNotesController::refreshInBackground(qint64 dataVersion) {
  auto opener = _manager.connectionOpener(kWorkerCacheKiB);
  if (_backgroundFetchPending || !opener || !_manager.connection()) return false;
  ensureWorker();
  const quint64 generation = ++_fetchGeneration;
  _refreshGeneration = generation;
  const qint64 since = _seenRevision;
  const quint64 looks = _looks;
  std::weak_ptr<Signal> weakSignal = _signal;
  std::weak_ptr<db::Connection> source = _manager.connection();
  Worker* worker = _worker.get();
  auto job = [worker, generation, source, since, looks, dataVersion, query = _query,
              weakSignal](db::Connection* connection) {
    worker->running = generation;
    if (worker->cancelled()) return;  // a newer look or fetch was asked for
    QString error;
    Result result;
    std::unordered_set<qint64> changed, born;
    if (!connection) {
      MainQueue::post([weakSignal, generation] {
        auto signal = weakSignal.lock();
        if (signal && signal->controller && signal->controller->_refreshGeneration == generation) {
          signal->controller->_refreshGeneration = 0;
        }
      });
      return;
    }
    bool ok = true;
    {
      ReadSnapshot snapshot(*connection);
      ok = fetchResult(*connection, query, result, error, &worker->known);
      if (ok && query.isWholeList()) worker->order.keep(query, result);
      ok = ok && readRowsWrittenSince(*connection, since, changed, born);
      if (!ok && error.isEmpty()) error = connection->lastError();
    }
    if (worker->cancelled()) return;
    if (!ok) logFailure(QStringLiteral("background change callback failed"), error);
    MainQueue::post([weakSignal, generation, ok, source, since, looks, dataVersion, result = std::move(result),
                     changed = std::move(changed), born = std::move(born)]() mutable {
      auto signal = weakSignal.lock();
      if (!signal || !signal->controller) return;
      FetchedNotesController* controller = signal->controller;
      if (controller->_refreshGeneration == generation) controller->_refreshGeneration = 0;
      // A failed look is tried again by the next poll (nothing was taken).
      if (!ok || !signal->active) return;
      // Looked at or fetched again meanwhile (that look saw at least as much): dropped.
      if (controller->_fetchGeneration != generation || controller->_looks != looks ||
          controller->_seenRevision != since || !controller->_hasResult ||
          !sameObject(source, controller->_manager.connection())) {
        return;
      }
      ++controller->_looks;
      ResultChange change = diffResults(controller->_rows, result.rows, changed, born);
      controller->_rows = std::move(result.rows);
      controller->_searchMatches = std::move(result.matches);
      controller->_tagMatches = std::move(result.tagMatches);
      controller->_noteCount = result.noteCount;
      controller->keepCount(result.revision, result.noteCount);
      controller->_seenRevision = result.revision;
      // As of before the worker looked: a poll after a later write looks again.
      controller->_seenDataVersion = dataVersion;
      controller->_positionsValid = false;
      controller->_signal->forgetReports(result.revision);
      if (change.empty()) return;
      controller->releaseIdentifiers();
      controller->queueChanges(std::move(change.deletions), std::move(change.insertions),
                               std::move(change.modifications));
    });
    // A build of the posting lists that this look overtook goes on now, as after a fetch.
    if (ok && !worker->cancelled()) {
      if (const auto coverage = search::postingCoverage(*connection); coverage && *coverage < 0) {
        search::buildPostings(*connection, [worker] { return worker->cancelled(); });
      }
    }
  };
  {
    std::lock_guard lock(_worker->mutex);
    _worker->opener = std::move(opener);
    _worker->source = source;
    _worker->job = std::move(job);
    _worker->generation = generation;
  }
  _worker->wake.notify_all();
  return true;
}

bool FetchedNotesController::isFetching() const {
  if (!_worker) return false;
  std::lock_guard lock(_worker->mutex);
  return _worker->busy.load() || _worker->job != nullptr;
}

void FetchedNotesController::installResult(Query query, Result result) {
  ++_looks;
  pauseObserving();
  const auto& connection = _manager.connection();
  if (!connection) return;
  const qint64 revision = result.revision;
  keepWholeList(query);
  _query = std::move(query);
  _activeWords = _query.words;
  releaseElsewhere(std::max({_rows.size(), _searchMatches.size(), _tagMatches.size(), size_t(_identifiers.size())}),
                   std::exchange(_rows, {}), std::exchange(_searchMatches, {}), std::exchange(_tagMatches, {}),
                   std::exchange(_identifiers, {}));
  _rows = std::move(result.rows);
  _searchMatches = std::move(result.matches);
  _tagMatches = std::move(result.tagMatches);
  _noteCount = result.noteCount;
  keepCount(revision, _noteCount);
  _positionsValid = false;
  _identifiersValid = result.identifiers.has_value();
  _identifiers = _identifiersValid ? std::move(*result.identifiers) : NoteIdentifierList();
  _hasResult = true;
  _partialResult = false;
  _seenRevision = revision;
  _signal->forgetReports(revision);
  // Writes of other connections before now are caught by the revision check below.
  _seenDataVersion = connection->dataVersion();
  startObserving();
  // Writes made while the worker read: delivered as a change of the new result.
  const auto current = search::currentRevision(*connection);
  if (current && *current != revision && !_signal->scheduled.exchange(true)) {
    std::weak_ptr<Signal> weak = _signal;
    MainQueue::post([weak] {
      auto signal = weak.lock();
      if (!signal) return;
      signal->scheduled = false;
      if (signal->active && signal->controller) signal->controller->update();
    });
  }
}

void FetchedNotesController::keepWholeList(const Query& next) {
  const auto& connection = _manager.connection();
  if (next.isWholeList() || !_hasResult || _partialResult || !_query.isWholeList() || !connection) return;
  if (_keptWholeList) {
    releaseElsewhere(_keptWholeList->result.rows.size(), std::move(_keptWholeList->result.rows),
                     std::move(_keptWholeList->result.identifiers));
  }
  // The rows as of the revision the result was last brought to (every look sets both).
  KeptWholeList kept{connection, _query, Result()};
  kept.result.rows = std::exchange(_rows, {});
  kept.result.revision = _seenRevision;
  kept.result.noteCount = _noteCount;
  if (_identifiersValid) {
    kept.result.identifiers = _identifiers;
  } else if (_rowIdentifiersSource) {
    NoteIdentifierList owners = _rowIdentifiersSource();
    if (owners.size() == qsizetype(kept.result.rows.size())) kept.result.identifiers = std::move(owners);
  }
  _keptWholeList = std::move(kept);
}

bool FetchedNotesController::takeKeptWholeList(const Query& query) {
  if (!_keptWholeList || !query.isWholeList()) return false;
  KeptWholeList kept = std::move(*_keptWholeList);
  _keptWholeList.reset();
  const auto& connection = _manager.connection();
  bool usable = connection && sameObject(kept.store, connection) && kept.query == query &&
                (!_readsIdentifiers || kept.result.identifiers);
  if (usable) {
    // Every write of a note, by anyone, moves the clock: while it stands the list holds.
    const auto current = search::currentRevision(*connection);
    usable = current && *current == kept.result.revision;
  }
  if (!usable) {
    releaseElsewhere(kept.result.rows.size(), std::move(kept.result.rows), std::move(kept.result.identifiers));
    return false;
  }
  overtakeWorkerJobs();
  installResult(std::move(kept.query), std::move(kept.result));
  return true;
}

bool FetchedNotesController::performFetchStartingWithFirstRows(qint64 rows, std::function<void()> done) {
  if (!readFirstRows(rows)) return false;
  performFetchInBackground(std::move(done));
  return true;
}

bool FetchedNotesController::readFirstRows(qint64 rows) {
  const auto& connection = _manager.connection();
  Query query = makeQuery();
  bool longStore = false;
  if (connection && query.words.isEmpty() && query.tags.isEmpty() && _manager.connectionOpener(kWorkerCacheKiB)) {
    // The largest row handle: at least the number of notes, one step down the table's tree.
    auto last = connection->prepare("SELECT max(rowid) FROM Note");
    longStore = last.valid() && last.step() == db::Statement::Step::row && last.int64(0) >= kLongStoreNotes;
  }
  if (!longStore) {
    performFetch();
    return false;
  }
  dropResult();
  std::vector<qint64> first;
  NoteIdentifierList identifiers;
  QString error;
  bool ok = false;
  {
    ReadSnapshot snapshot(*connection);
    ok = readRows(*connection, query, {}, first, error, std::max<qint64>(rows, 1)) &&
         (!_readsIdentifiers || readIdentifiers(*connection, first, identifiers, error));
  }
  if (!ok) {
    // A failed read shows nothing partial: the whole fetch answers as it always does.
    logFailure(QStringLiteral("fetch of the first rows failed"), error);
    performFetch();
    return false;
  }
  _query = query;
  _rows = std::move(first);
  _identifiersValid = _readsIdentifiers && !identifiers.containsNull();
  if (_identifiersValid) _identifiers = std::move(identifiers);
  _hasResult = true;
  _partialResult = true;
  return true;
}

void FetchedNotesController::dropResult() {
  overtakeWorkerJobs();
  ++_looks;
  pauseObserving();
  _hasResult = false;
  _partialResult = false;
  releaseElsewhere(std::max({_rows.size(), _searchMatches.size(), _tagMatches.size()}), std::exchange(_rows, {}),
                   std::exchange(_searchMatches, {}), std::exchange(_tagMatches, {}));
  _noteCount = -1;
  _activeWords.clear();
  _positionsValid = false;
  releaseIdentifiers();
}

void FetchedNotesController::performFetch() {
  Query query = makeQuery();
  if (takeKeptWholeList(query)) return;
  keepWholeList(query);
  dropResult();
  const auto& connection = _manager.connection();
  if (!connection) return;

  QString error;
  Result result;
  bool ok = true;
  {
    ReadSnapshot snapshot(*connection);
    ok = fetchResult(*connection, query, result, error, nullptr, keptCount());
    NoteIdentifierList identifiers;
    QString identifierError;
    if (ok && _readsIdentifiers && readIdentifiers(*connection, result.rows, identifiers, identifierError) &&
        !identifiers.containsNull()) {
      result.identifiers = std::move(identifiers);
    }
  }
  if (!ok) {
    _signal->forgetReports(std::numeric_limits<qint64>::max());
    logFailure(QStringLiteral("fetch failed"), error);
    return;
  }
  installResult(std::move(query), std::move(result));
}

bool FetchedNotesController::fetchResult(db::Connection& connection, const Query& query, Result& result,
                                         QString& error, KnownRows* known, const KeptCount* kept,
                                         const WholeOrder* order) {
  const auto current = search::currentRevision(connection);
  if (!current) {
    error = connection.lastError();
    return false;
  }
  result.revision = *current;
  if (known) known->settle(*current);
  if (!query.words.isEmpty() && !searchMatches(connection, query.words, std::nullopt, result.matches, error)) {
    return false;
  }
  if (!query.tags.isEmpty() && !readTagMatches(connection, query.tags, result.tagMatches, error)) return false;
  if (known && known->noteCount >= 0) {
    result.noteCount = known->noteCount;
  } else if (kept && kept->count >= 0 && kept->revision == *current) {
    // No note was written since the count was last known: it still holds.
    result.noteCount = kept->count;
  } else {
    if (!countNotes(connection, result.noteCount, error)) return false;
    if (known) known->noteCount = result.noteCount;
  }
  if (order && order->holdsBaseOf(query, *current)) {
    takeHitsInOrder(*order, result);
    return true;
  }
  return readRows(connection, query, result.matches, result.rows, error);
}

void FetchedNotesController::takeHitsInOrder(const WholeOrder& order, Result& result) {
  const RowSet& hit = result.matches;
  // Up to the first row that is not a hit nothing is picked: a search that every row of the
  // list matches (a letter every note holds) takes the list as it stands, its identifiers
  // shared rather than copied.
  size_t first = 0;
  while (first < order.rows.size() && hit.contains(order.rows[first])) ++first;
  if (first == order.rows.size()) {
    result.rows = order.rows;
    if (order.identifiers) result.identifiers = *order.identifiers;
    return;
  }
  std::vector<qsizetype> positions;
  positions.reserve(std::min(order.rows.size(), hit.size()));
  for (size_t i = 0; i < first; ++i) positions.push_back(qsizetype(i));
  for (size_t i = first + 1; i < order.rows.size(); ++i) {
    if (hit.contains(order.rows[i])) positions.push_back(qsizetype(i));
  }
  result.rows.clear();
  result.rows.reserve(positions.size());
  for (qsizetype i : positions) result.rows.push_back(order.rows[size_t(i)]);
  if (order.identifiers) result.identifiers = order.identifiers->picked(positions);
}

void FetchedNotesController::readWholeOrder(db::Connection& connection, const Query& wholeList, Worker& worker,
                                            bool readsIdentifiers) {
  ReadSnapshot snapshot(connection);
  Result result;
  QString error;
  if (!fetchResult(connection, wholeList, result, error, &worker.known) || worker.cancelled()) return;
  if (readsIdentifiers && !readResultIdentifiers(connection, worker.known, result, error)) result.identifiers.reset();
  if (!worker.cancelled()) worker.order.keep(wholeList, result);
}

void FetchedNotesController::warmSearchPath(db::Connection& connection, Query query, qint64 firstRow,
                                            KnownRows& known, const WholeOrder& order,
                                            const std::function<bool()>& cancelled) {
  ReadSnapshot snapshot(connection);
  const std::optional<QString> word = search::commonestListedWordOfRow(connection, firstRow);
  if (!word) return;
  query.words = QStringList{*word};
  std::vector<qint64> candidates;
  if (search::candidateRows(connection, query.words, candidates) != search::PostingLookup::candidates) return;
  // The steps of fetchResult and the identifiers, each given up once a fetch is asked for.
  Result result;
  QString error;
  const auto revision = search::currentRevision(connection);
  if (!revision || cancelled()) return;
  result.revision = *revision;
  if (!searchMatches(connection, query.words, std::nullopt, result.matches, error) || cancelled()) return;
  if (order.holdsBaseOf(query, result.revision)) {
    takeHitsInOrder(order, result);
    return;
  }
  if (!readRows(connection, query, result.matches, result.rows, error) || cancelled()) return;
  readResultIdentifiers(connection, known, result, error);
}

bool FetchedNotesController::readResultIdentifiers(db::Connection& connection, KnownRows& known, Result& result,
                                                   QString& error) {
  known.settle(result.revision);
  std::vector<qint64> unknown;
  for (qint64 row : result.rows) {
    if (known.find(row) < 0) unknown.push_back(row);
  }
  if (!unknown.empty()) {
    std::sort(unknown.begin(), unknown.end());
    unknown.erase(std::unique(unknown.begin(), unknown.end()), unknown.end());
    NoteIdentifierList read;
    if (!readIdentifiers(connection, unknown, read, error)) return false;
    // A row not found stays unknown: the result is not complete without it.
    if (read.containsNull()) return false;
    known.add(unknown, read);
  }
  NoteIdentifierList identifiers;
  identifiers.reserve(qsizetype(result.rows.size()));
  for (qint64 row : result.rows) identifiers.append(known.identifiers, known.find(row));
  result.identifiers = std::move(identifiers);
  return true;
}

bool FetchedNotesController::readTagMatches(db::Connection& connection, const QStringList& tags,
                                            std::unordered_set<qint64>& rows, QString& error) {
  rows.clear();
  auto statement = connection.prepare(kTaggedRowsSql);
  if (!statement.valid() || !statement.bind(1, db::encodeList(std::vector<QString>(tags.begin(), tags.end()))) ||
      !statement.bind(2, qint64(tags.size()))) {
    error = connection.lastError();
    return false;
  }
  return insertRowIds(connection, statement, rows, error);
}

bool FetchedNotesController::existingRows(db::Connection& connection, const std::vector<qint64>& rows,
                                          std::unordered_set<qint64>& existing, QString& error) {
  existing.clear();
  if (rows.empty()) return true;
  auto statement = connection.prepare("SELECT n.rowid FROM bw_rowids(?) AS m CROSS JOIN Note AS n ON n.rowid = m.value");
  if (!statement.valid() || !statement.bind(1, db::encodeRowIds(rows))) {
    error = connection.lastError();
    return false;
  }
  return insertRowIds(connection, statement, existing, error);
}

bool FetchedNotesController::countNotes(db::Connection& connection, qint64& count, QString& error) {
  auto statement = connection.prepare("SELECT count(*) FROM Note");
  if (!statement.valid() || statement.step() != db::Statement::Step::row) {
    error = connection.lastError();
    return false;
  }
  count = statement.int64(0);
  return true;
}

bool FetchedNotesController::placeRows(db::Connection& connection, const std::unordered_set<qint64>& reconsider,
                                       const RowSet& matches,
                                       const std::unordered_set<qint64>& tagMatches, qint64 noteCount,
                                       std::vector<qint64>& rows, bool& placed, bool& kept, QString& error) const {
  placed = false;
  kept = false;
  struct Entry {
    qint64 row;
    StoredKey key;
  };
  const bool descending = _query.sortDirection == SortDirection::descending;
  // Whether a sorts before b in the result: by key in the sort direction, then by row handle.
  auto before = [descending](const Entry& a, const Entry& b) {
    int order = StoredKey::compare(a.key, b.key);
    if (descending) order = -order;
    return order != 0 ? order < 0 : a.row < b.row;
  };
  const std::string key = std::string("n.\"") + sortKey(_query.sortField) + "\"";

  // The reconsidered rows that belong to the result now, with their keys.
  std::vector<Entry> arriving;
  {
    std::vector<qint64> candidates(reconsider.begin(), reconsider.end());
    std::sort(candidates.begin(), candidates.end());
    std::vector<db::Value> values{db::encodeRowIds(candidates)};
    std::string sql = "SELECT n.rowid, " + key +
                      " FROM bw_rowids(?) AS m CROSS JOIN Note AS n ON n.rowid = m.value WHERE 1";
    appendConditions(_query, sql, values);
    auto statement = connection.prepare(sql);
    if (!statement.valid() || !statement.bindAll(values)) {
      error = connection.lastError();
      return false;
    }
    for (bool more = true; more;) {
      switch (statement.step()) {
        case db::Statement::Step::row: {
          const qint64 row = statement.int64(0);
          if (!_query.words.isEmpty() && !matches.contains(row)) break;
          if (!_query.tags.isEmpty() && !tagMatches.contains(row)) break;
          arriving.push_back(Entry{row, StoredKey::read(statement.handle(), 1)});
          break;
        }
        case db::Statement::Step::done: more = false; break;
        case db::Statement::Step::error: error = connection.lastError(); return false;
      }
    }
  }
  std::sort(arriving.begin(), arriving.end(), before);
  const RowLookup leaving(reconsider);

  // Keys of rows that stay are read as needed, once.
  auto probe = connection.prepare("SELECT " + key + " FROM Note AS n WHERE n.rowid = ?");
  if (!probe.valid()) {
    error = connection.lastError();
    return false;
  }
  std::unordered_map<qint64, StoredKey> readKeys;  // by row handle
  // The key of a row; false on a database error or when the row is gone (gone is set).
  bool gone = false;
  auto keyOfRow = [&](qint64 row, const StoredKey*& key) {
    if (const auto found = readKeys.find(row); found != readKeys.end()) {
      key = &found->second;
      return true;
    }
    probe.reset();
    if (!probe.bind(1, row)) {
      error = connection.lastError();
      return false;
    }
    const auto step = probe.step();
    if (step == db::Statement::Step::error) {
      error = connection.lastError();
      return false;
    }
    if (step == db::Statement::Step::done) {
      gone = true;
      return false;
    }
    key = &readKeys.emplace(row, StoredKey::read(probe.handle(), 0)).first->second;
    return true;
  };

  // Rows written in place (their sort keys kept, as the sync writing back change tags leaves
  // them): when every reconsidered row is listed, still belongs and still sorts between its
  // neighbours, the list stands as it is, and only those neighbours' keys are read.
  if (arriving.size() == reconsider.size()) {
    std::vector<size_t> listedAt;
    listedAt.reserve(arriving.size());
    for (size_t i = 0; i < _rows.size(); ++i) {
      if (leaving.contains(_rows[i])) listedAt.push_back(i);
    }
    if (listedAt.size() == arriving.size()) {
      std::unordered_map<qint64, const StoredKey*> arrivingKeys;
      arrivingKeys.reserve(arriving.size());
      for (const Entry& entry : arriving) arrivingKeys.emplace(entry.row, &entry.key);
      // The entry at an index of the list as it would stand; none when its row is gone or
      // cannot be read (then the rows are placed the usual way, which tells which).
      auto entryAt = [&](size_t index) -> std::optional<Entry> {
        const qint64 row = _rows[index];
        if (const auto found = arrivingKeys.find(row); found != arrivingKeys.end()) return Entry{row, *found->second};
        const StoredKey* stored = nullptr;
        if (!keyOfRow(row, stored)) return std::nullopt;
        return Entry{row, *stored};
      };
      bool inOrder = true;
      for (size_t i = 0; inOrder && i < listedAt.size(); ++i) {
        const size_t at = listedAt[i];
        const std::optional<Entry> self = entryAt(at);
        if (!self) {
          inOrder = false;
          break;
        }
        if (at > 0) {
          const std::optional<Entry> earlier = entryAt(at - 1);
          inOrder = earlier && before(*earlier, *self);
        }
        if (inOrder && at + 1 < _rows.size()) {
          const std::optional<Entry> later = entryAt(at + 1);
          inOrder = later && before(*self, *later);
        }
      }
      if (inOrder) {
        probe.reset();
        placed = true;
        kept = true;
        return true;
      }
      gone = false;  // the usual placement finds out again
    }
  }

  // The rows that stay keep their order. Where a reconsidered row stood, among them, is noted
  // as the walk passes it: a row written in place (its sort key kept, as a change tag written
  // back by the sync) fits between the staying rows around its old place, which two key reads
  // show, and goes back there. Any other arriving row goes in before the first staying row
  // that sorts after it, found by halving.
  std::vector<qint64> staying;
  staying.reserve(_rows.size());
  std::unordered_map<qint64, size_t> oldPlace;  // reconsidered row -> staying rows before it
  for (qint64 row : _rows) {
    if (leaving.contains(row)) {
      oldPlace.emplace(row, staying.size());
    } else {
      staying.push_back(row);
    }
  }
  size_t halvings = 1;
  while ((size_t(1) << halvings) <= staying.size()) ++halvings;
  size_t reads = 0;
  for (const Entry& entry : arriving) reads += oldPlace.contains(entry.row) ? 2 : halvings;
  if (!cheaperThanWholeList(reads, noteCount)) return true;  // not placed

  // Whether the entry sorts before the staying row at index; nullopt on failure (a staying
  // row gone: the rows cannot be placed).
  auto sortsBefore = [&](const Entry& entry, size_t index) -> std::optional<bool> {
    const StoredKey* key = nullptr;
    if (!keyOfRow(staying[index], key)) return std::nullopt;
    return before(entry, Entry{staying[index], *key});
  };
  std::vector<size_t> places;  // into staying, one per arriving row, never decreasing
  places.reserve(arriving.size());
  for (const Entry& entry : arriving) {
    if (const auto old = oldPlace.find(entry.row); old != oldPlace.end()) {
      const size_t at = old->second;
      std::optional<bool> fits = true;
      if (at > 0) {
        const std::optional<bool> earlier = sortsBefore(entry, at - 1);
        fits = earlier ? std::optional<bool>(!*earlier) : std::nullopt;
      }
      if (fits && *fits && at < staying.size()) fits = sortsBefore(entry, at);
      if (!fits) return gone ? true : false;  // a staying row is gone: not placeable
      if (*fits) {
        places.push_back(at);
        continue;
      }
    }
    size_t low = 0, high = staying.size();
    while (low < high) {
      const size_t middle = low + (high - low) / 2;
      const std::optional<bool> earlier = sortsBefore(entry, middle);
      if (!earlier) return gone ? true : false;
      if (*earlier) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    places.push_back(low);
  }
  probe.reset();

  rows.clear();
  rows.reserve(staying.size() + arriving.size());
  size_t next = 0;
  for (size_t i = 0; i <= staying.size(); ++i) {
    while (next < arriving.size() && places[next] == i) rows.push_back(arriving[next++].row);
    if (i < staying.size()) rows.push_back(staying[i]);
  }
  placed = true;
  return true;
}

void FetchedNotesController::startObserving() {
  const auto& connection = _manager.connection();
  if (!connection) return;
  _signal->tagsMatter = !_query.tags.isEmpty();
  _signal->active = true;
  if (!_listenerToken) {
    std::weak_ptr<Signal> weak = _signal;
    _listenerToken = db::Connection::addFileCommitListener(connection->path(), [weak](const db::CommitReport& report) {
      auto signal = weak.lock();
      if (!signal || !signal->active) return;
      {
        std::vector<Signal::NoteEvent> events;
        for (const db::RowChange& c : report.changes) {
          if (c.table == QLatin1String("Note")) events.push_back({c.rowId, c.operation, c.cloudMetadataOnly});
        }
        if (!events.empty()) {
          std::lock_guard lock(signal->reportsMutex);
          if (report.noteRevision > 0) {
            signal->reportsByRevision[report.noteRevision] = std::move(events);
          } else {
            signal->unnumberedReport = true;
          }
        }
      }
      const bool tagsMatter = signal->tagsMatter;
      const bool relevant = std::any_of(report.changes.begin(), report.changes.end(), [&](const db::RowChange& c) {
        return c.table == QLatin1String("Note") || (tagsMatter && c.table == QLatin1String("TagAssignment"));
      });
      if (!relevant || signal->scheduled.exchange(true)) return;
      MainQueue::post([weak] {
        auto signal = weak.lock();
        if (!signal) return;
        signal->scheduled = false;
        if (signal->active && signal->controller) signal->controller->update();
      });
    });
  }
  watchOtherWriters(connection->path());
}

void FetchedNotesController::watchOtherWriters(const QString& path) {
  // The watch's events come through Qt's event loop: a main queue of another kind (tests that
  // pump their own) would never see them beside its tasks.
  if (!dynamic_cast<QtMainQueue*>(MainQueue::instance().get())) return schedulePoll();
  if (_fileWatch && _fileWatch->files().value(1) == path) return;
  std::weak_ptr<Signal> weak = _signal;
  // Another process's commit writes the log; a checkpoint of its own, the file.
  _fileWatch = std::make_unique<FileWatch>(
      QStringList{path + QStringLiteral("-wal"), path},
      [weak] {
        auto signal = weak.lock();
        if (signal && signal->active && signal->controller) signal->controller->lookForOtherWrites();
      },
      std::chrono::milliseconds(kExternalChangePollMs));
}

void FetchedNotesController::schedulePoll() {
  if (_signal->polling) return;
  _signal->polling = true;
  std::weak_ptr<Signal> weak = _signal;
  MainQueue::postAfter(kExternalChangePollMs, [weak] {
    auto signal = weak.lock();
    if (!signal) return;
    signal->polling = false;
    if (!signal->active || !signal->controller) return;
    signal->controller->lookForOtherWrites();
    if (signal->active && signal->controller) signal->controller->schedulePoll();
  });
}

void FetchedNotesController::lookForOtherWrites() {
  const auto& connection = _manager.connection();
  if (connection && connection->dataVersion() != _seenDataVersion) update(true);
}

void FetchedNotesController::pauseObserving() {
  _signal->active = false;
  _signal->scheduled = false;
}

void FetchedNotesController::stopObserving() {
  pauseObserving();
  _fileWatch.reset();
}

bool FetchedNotesController::isObserving() const { return _signal->active; }

bool FetchedNotesController::isPollingForOtherWriters() const {
  return _signal->active && (!_fileWatch || _fileWatch->isPolling());
}

void FetchedNotesController::refresh() {
  if (_signal->active) update();
}

void FetchedNotesController::update(bool mayDefer) {
  const auto& connection = _manager.connection();
  if (!_hasResult || !connection) return;
  // The worker reads the list again already (nothing newer was asked for since): its result
  // takes this write too, or the next poll looks again.
  if (mayDefer && _refreshGeneration != 0 && _refreshGeneration == _fetchGeneration) return;

  QString error;
  bool ok = true;
  std::vector<qint64> rows;
  // The list of row handles stands as it is (rows written in place): it is not copied, and
  // its positions and identifiers are kept.
  bool kept = false;
  std::unordered_set<qint64> changed;
  std::unordered_set<qint64> replaced;  // born since the last look: new notes, or a row handle taken again
  // Kept up to date in place (not copied: it may hold most of the store). Should this look
  // fail, the next one takes the same rows again, as _seenRevision stays.
  RowSet& matches = _searchMatches;
  std::unordered_set<qint64> tagMatches;
  qint64 revision = _seenRevision;
  qint64 noteCount = -1;
  const qint64 dataVersion = connection->dataVersion();
  {
    ReadSnapshot snapshot(*connection);
    const auto current = search::currentRevision(*connection);
    ok = current.has_value();
    if (ok) {
      revision = *current;
    } else {
      error = connection->lastError();
    }
    if (ok && revision != _seenRevision) {
      ok = readRowsWrittenSince(*connection, _seenRevision, changed, replaced);
      if (!ok) error = connection->lastError();
    }
    std::unordered_map<qint64, Signal::ReportedRow> reported;
    bool covered = false;
    if (ok) _signal->takeReports(_seenRevision, revision, reported, covered);
    // Rows that were only given new cloud metadata (an upload recorded) show, sort and filter
    // as they did: they are neither placed again nor told as modified, however many the sync
    // wrote. Known only from this process's own reports of every commit since the last look.
    if (ok && covered) {
      std::erase_if(changed, [&](qint64 row) {
        const auto found = reported.find(row);
        return found != reported.end() && !found->second.listedFieldsWritten && !replaced.contains(row);
      });
    }
    if (ok && !_query.words.isEmpty() && !changed.empty()) {
      // Only the notes written since the last look can have started or stopped matching.
      for (qint64 row : changed) matches.erase(row);
      ok = searchMatches(*connection, _query.words, _seenRevision, matches, error);
    }
    if (ok && !_query.tags.isEmpty()) ok = readTagMatches(*connection, _query.tags, tagMatches, error);

    // Every note that was there at the last look and is there now with the same birth kept its
    // row and, unless written since, its sort key. When no note of then went away, or the ones
    // that did are known, only they, the written rows and those whose tags changed can have
    // moved, joined or left: they are placed into the kept order, reading a handful of rows.
    // Otherwise (notes gone that nobody named, or too many rows written to place one by one)
    // the whole list is read again.
    //
    // Which notes went away, and so how many notes there are, is known without counting them
    // (a walk over every note) in the usual cases: the clock did not move (no Note row was
    // written or deleted by anyone), or this process's commit reports cover every revision
    // since the last look (they name each deleted row). Writes of other programs are counted.
    bool placed = false;
    std::unordered_set<qint64> reconsider;
    bool placeable = false;
    if (ok && _noteCount >= 0 && revision == _seenRevision) {
      noteCount = _noteCount;
      placeable = true;
    } else if (ok && _noteCount >= 0 && covered) {
      // Notes of then that are gone: deleted, or their row taken again by a new note.
      std::vector<qint64> removed;
      for (const auto& [row, what] : reported) {
        if (what.removed && !what.insertedFirst) removed.push_back(row);
      }
      std::sort(removed.begin(), removed.end());
      std::unordered_set<qint64> present;
      ok = existingRows(*connection, removed, present, error);
      qint64 gone = 0;
      for (qint64 row : removed) {
        if (!present.contains(row) || replaced.contains(row)) {
          ++gone;
          reconsider.insert(row);
        }
      }
      noteCount = _noteCount - gone + qint64(replaced.size());
      placeable = ok;
    } else if (ok) {
      // Notes written by another program since the last look (or none counted yet): whether
      // notes of then went away shows only in a count of every note, tens of milliseconds at
      // 100,000 notes. The worker counts them with the whole list (a fetch on its way looks
      // again when it lands); here only where no worker can.
      if (_backgroundFetchPending || refreshInBackground(dataVersion)) return;
      // The notes now are those of then that stayed plus those born since: none went away
      // exactly when the count says so.
      ok = countNotes(*connection, noteCount, error);
      placeable = ok && _noteCount >= 0 && _noteCount + qint64(replaced.size()) == noteCount;
    }
    if (placeable) {
      reconsider.insert(changed.begin(), changed.end());
      for (qint64 row : _tagMatches) {
        if (!tagMatches.contains(row)) reconsider.insert(row);
      }
      for (qint64 row : tagMatches) {
        if (!_tagMatches.contains(row)) reconsider.insert(row);
      }
      if (reconsider.empty()) {
        placed = true;
        kept = true;
      } else if (cheaperThanWholeList(reconsider.size(), noteCount)) {
        ok = placeRows(*connection, reconsider, matches, tagMatches, noteCount, rows, placed, kept, error);
      }
    }
    if (ok && !placed) {
      if (mayDefer && refreshInBackground(dataVersion)) return;
      ok = readRows(*connection, _query, matches, rows, error);
    }
  }
  if (!ok) {
    // The result stays as it was; the next write or poll tries again.
    logFailure(QStringLiteral("change callback failed"), error);
    return;
  }

  // A list that stands is compared with itself: its common prefix is the whole list, and only
  // the written rows (and any row handle a new note took) come out of it; with none of them
  // (a batch of uploads recorded) there is nothing to compare.
  ResultChange change;
  if (!kept || !changed.empty() || !replaced.empty()) change = diffResults(_rows, kept ? _rows : rows, changed, replaced);
  if (!kept) {
    _rows = std::move(rows);
    _positionsValid = false;
  }
  ++_looks;
  _tagMatches = std::move(tagMatches);
  _noteCount = noteCount;
  keepCount(revision, noteCount);
  _seenRevision = revision;
  _seenDataVersion = dataVersion;
  if (change.empty()) return;
  // A row keeps its note's identifier unless a new note took its handle: identifiers read for
  // a list that stands stay good.
  if (!kept || !replaced.empty()) releaseIdentifiers();
  queueChanges(std::move(change.deletions), std::move(change.insertions), std::move(change.modifications));
}

void FetchedNotesController::keepCount(qint64 revision, qint64 count) {
  if (count >= 0) _keptCount = KeptCount{_manager.connection(), revision, count};
}

const FetchedNotesController::KeptCount* FetchedNotesController::keptCount() const {
  return sameObject(_keptCount.store, _manager.connection()) ? &_keptCount : nullptr;
}

void FetchedNotesController::releaseIdentifiers() {
  _identifiersValid = false;
  releaseElsewhere(size_t(_identifiers.size()), std::exchange(_identifiers, {}));
}

void FetchedNotesController::queueChanges(std::vector<qint64> deletions, std::vector<qint64> insertions,
                                          std::vector<qint64> modifications) {
  _noteIndexesToDeleteQueue = std::move(deletions);
  _noteIndexesToInsertQueue = std::move(insertions);
  _noteIndexesToUpdateQueue = std::move(modifications);
  notifyDelegate();
}

void FetchedNotesController::notifyDelegate() {
  auto paths = [](const std::vector<qint64>& indexes) {
    std::vector<IndexPath> out;
    out.reserve(indexes.size());
    for (qint64 index : indexes) out.push_back(IndexPath{0, index});
    return out;
  };
  if (auto delegate = _delegate.lock()) {
    delegate->fetchedNotesControllerDidChange(*this, paths(_noteIndexesToDeleteQueue), paths(_noteIndexesToInsertQueue),
                                              paths(_noteIndexesToUpdateQueue));
  }
}

Note FetchedNotesController::noteAtIndex(qint64 index) const {
  const auto& connection = _manager.connection();
  if (!connection || index < 0 || index >= count()) return Note();
  auto note = objects::first<Note>(*connection, db::Predicate::equal(QString::fromLatin1(kNaturalOrderKey),
                                                                     _rows[size_t(index)]));
  return note.isFound() ? *note : Note();
}

QStringList FetchedNotesController::noteIdentifiersAtIndexPaths(const std::vector<IndexPath>& indexPaths,
                                                                IndexPathOrder order) const {
  QStringList out;
  const auto& connection = _manager.connection();
  if (!_hasResult || !connection) return out;
  std::vector<IndexPath> paths = indexPaths;
  if (order == IndexPathOrder::ascending) std::sort(paths.begin(), paths.end());
  if (order == IndexPathOrder::descending) std::sort(paths.begin(), paths.end(), std::greater<>());
  std::vector<qint64> rows;
  rows.reserve(paths.size());
  for (const IndexPath& path : paths) {
    if (path.section == 0 && path.item >= 0 && path.item < count()) rows.push_back(path.item);
  }
  out.reserve(qsizetype(rows.size()));
  if (_identifiersValid) {
    // Read with the result: no store read.
    for (qint64 item : rows) out.append(_identifiers.at(qsizetype(item)));
    return out;
  }
  for (qint64& item : rows) item = _rows[size_t(item)];
  QStringList identifiers;
  QString error;
  if (!readIdentifiers(*connection, rows, identifiers, error)) return out;
  for (const QString& identifier : identifiers) {
    if (!identifier.isNull()) out.append(identifier);
  }
  return out;
}

namespace {
// Above this many rows the identifiers are read in one pass over the store.
constexpr size_t kIdentifierScanThreshold = 512;

template <class List>
bool readIdentifiersInto(db::Connection& connection, const std::vector<qint64>& rows, List& identifiers,
                         QString& error) {
  identifiers = List();
  identifiers.resize(qsizetype(rows.size()));
  if (rows.empty()) return true;
  if (rows.size() <= kIdentifierScanThreshold) {
    auto statement = connection.prepare("SELECT \"identifier\" FROM Note WHERE rowid = ?");
    if (!statement.valid()) {
      error = connection.lastError();
      return false;
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      statement.reset();
      if (!statement.bind(1, rows[i])) {
        error = connection.lastError();
        return false;
      }
      switch (statement.step()) {
        case db::Statement::Step::row: identifiers.replace(qsizetype(i), statement.text(0)); break;
        case db::Statement::Step::done: break;
        case db::Statement::Step::error: error = connection.lastError(); return false;
      }
    }
    return true;
  }
  // Many rows (a whole list): one pass over the identifier index, which holds every row's
  // identifier beside its rowid, costs far less than a row lookup each. The first position
  // of each row is found by a table indexed by row handle when the handles are dense enough
  // (as a store's are), else by a hash map; a row listed twice is copied afterwards.
  constexpr qsizetype kNone = -1;
  const auto [low, high] = std::minmax_element(rows.begin(), rows.end());
  const qint64 lowest = *low;
  const qint64 highest = *high;
  const bool dense = quint64(highest - lowest) < 4 * quint64(rows.size()) + 1024;
  std::vector<qsizetype> firstAt;
  std::unordered_map<qint64, qsizetype> firstAtMap;
  if (dense) {
    firstAt.assign(size_t(highest - lowest) + 1, kNone);
    for (size_t i = rows.size(); i-- > 0;) firstAt[size_t(rows[i] - lowest)] = qsizetype(i);
  } else {
    firstAtMap.reserve(rows.size());
    for (size_t i = rows.size(); i-- > 0;) firstAtMap[rows[i]] = qsizetype(i);
  }
  const auto positionOf = [&](qint64 row) -> qsizetype {
    if (row < lowest || row > highest) return kNone;
    if (dense) return firstAt[size_t(row - lowest)];
    const auto it = firstAtMap.find(row);
    return it == firstAtMap.end() ? kNone : it->second;
  };
  auto scan = connection.prepare("SELECT rowid, \"identifier\" FROM Note");
  if (!scan.valid()) {
    error = connection.lastError();
    return false;
  }
  for (bool more = true; more;) {
    switch (scan.step()) {
      case db::Statement::Step::row:
        if (const qsizetype at = positionOf(scan.int64(0)); at != kNone) identifiers.replace(at, scan.text(1));
        break;
      case db::Statement::Step::done: more = false; break;
      case db::Statement::Step::error: error = connection.lastError(); return false;
    }
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const qsizetype first = positionOf(rows[i]);
    if (first != qsizetype(i)) identifiers.replace(qsizetype(i), identifiers.at(first));
  }
  return true;
}
}  // namespace

bool FetchedNotesController::readIdentifiers(db::Connection& connection, const std::vector<qint64>& rows,
                                             NoteIdentifierList& identifiers, QString& error) {
  return readIdentifiersInto(connection, rows, identifiers, error);
}

bool FetchedNotesController::readIdentifiers(db::Connection& connection, const std::vector<qint64>& rows,
                                             QStringList& identifiers, QString& error) {
  return readIdentifiersInto(connection, rows, identifiers, error);
}

const std::unordered_map<qint64, qint64>& FetchedNotesController::positions() const {
  if (!_positionsValid) {
    _positions.clear();
    _positions.reserve(_rows.size());
    for (size_t i = 0; i < _rows.size(); ++i) _positions.emplace(_rows[i], qint64(i));
    _positionsValid = true;
  }
  return _positions;
}

std::vector<qint64> FetchedNotesController::rowIdsForIdentifiers(const QStringList& identifiers) const {
  std::vector<qint64> rows;
  const auto& connection = _manager.connection();
  if (!_hasResult || !connection || identifiers.isEmpty()) return rows;
  auto statement =
      connection->prepare("SELECT rowid FROM Note WHERE \"identifier\" IN (SELECT value FROM bw_list(?))");
  if (!statement.valid() ||
      !statement.bind(1, db::encodeList(std::vector<QString>(identifiers.begin(), identifiers.end())))) {
    return rows;
  }
  while (statement.step() == db::Statement::Step::row) rows.push_back(statement.int64(0));
  return rows;
}

std::optional<qint64> FetchedNotesController::indexOfNote(const QString& noteIdentifier) const {
  std::optional<qint64> first;
  if (!_positionsValid) {
    // One note, asked after each change (the tray's browser): a walk over the handles costs
    // less than the map of every position.
    for (qint64 row : rowIdsForIdentifiers({noteIdentifier})) {
      if (auto it = std::find(_rows.begin(), _rows.end(), row); it != _rows.end()) {
        const qint64 at = qint64(it - _rows.begin());
        if (!first || at < *first) first = at;
      }
    }
    return first;
  }
  for (qint64 row : rowIdsForIdentifiers({noteIdentifier})) {
    if (auto it = positions().find(row); it != positions().end()) {
      if (!first || it->second < *first) first = it->second;
    }
  }
  return first;
}

std::set<IndexPath> FetchedNotesController::indexPathsForNoteIdentifiers(const QStringList& noteIdentifiers) const {
  std::set<IndexPath> out;
  for (qint64 row : rowIdsForIdentifiers(noteIdentifiers)) {
    if (auto it = positions().find(row); it != positions().end()) out.insert(IndexPath{0, it->second});
  }
  return out;
}

bool FetchedNotesController::containsNote(const QString& noteIdentifier) const {
  return indexOfNote(noteIdentifier).has_value();
}

}  // namespace brimwald
