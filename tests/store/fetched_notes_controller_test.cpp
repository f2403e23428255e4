/*
 * Exercises a live, sorted and filtered list of notes against a real store, and checks the
 * positions it reports after writes. A fixture holds a store, a controller on it, a delegate that
 * records changes and a hand-driven main queue, so a commit reaches the delegate when a test runs
 * that queue. Tests set a filter, fetch on the calling thread or on a worker, write through the
 * store, another instance or a bare SQLite connection, then compare list and change with what is
 * expected. A second fixture works out the expected change from a whole re-read, and the last test
 * feeds row lists straight to the diff function. Changes follow one convention throughout:
 * deletions count in the old list, insertions and modifications in the new one.
 */
#include <gtest/gtest.h>

#include "store/StoreTestSupport.h"
#include "store/PagesRead.h"

#include <sqlcipher/sqlite3.h>

#include <QDeadlineTimer>
#include <QDir>
#include <algorithm>
#include <random>
#include <thread>

#include "foundation/MainQueue.h"
#include "foundation/ManualMainQueue.h"
#include "store/FetchedNotesController.h"
#include "store/Identifiers.h"
#include "store/NoteSearchIndex.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

const QString kAll = QString::fromLatin1(HardcodedFolderIdentifiers::all);
const QString kUnfiled = QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);
const QString kTrash = QString::fromLatin1(HardcodedFolderIdentifiers::trash);

// One delivered change, with each index path reduced to its item number so that tests can compare
// plain vectors. Deletions are positions in the list before the change, insertions and
// modifications positions in the list after it.
struct Change {
  std::vector<qint64> deletions;
  std::vector<qint64> insertions;
  std::vector<qint64> modifications;
  std::thread::id thread;
};

// Stores what it is told and reads nothing back from the controller. The number of entries in
// changes is therefore the number of deliveries, which the tests rely on when they demand exactly
// one change for several commits.
class RecordingDelegate : public FetchedNotesControllerDelegate {
 public:
  void fetchedNotesControllerDidChange(FetchedNotesController&, const std::vector<IndexPath>& deletions,
                                       const std::vector<IndexPath>& insertions,
                                       const std::vector<IndexPath>& modifications) override {
    // The section is checked here because it is dropped from the record: the list has a single
    // section, and a path in another one would otherwise look like a valid position.
    auto items = [](const std::vector<IndexPath>& paths) {
      std::vector<qint64> out;
      for (const auto& p : paths) {
        EXPECT_EQ(p.section, 0);
        out.push_back(p.item);
      }
      return out;
    };
    // The thread is taken inside the callback, so it is the one that delivers and not the one that
    // wrote. The test with a writer thread compares it with its own.
    changes.push_back({items(deletions), items(insertions), items(modifications), std::this_thread::get_id()});
  }
  std::vector<Change> changes;
};

// The helpers and members below SetUp and TearDown are public because the case tables keep lambdas
// that receive the fixture as a parameter and call put, edit or store_ on it from outside the
// class.
class LiveQuery : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // The manual queue is installed before the store and the controller exist, so what they post
    // to the main queue from the start waits there until a test runs it. The queue that was in
    // place is kept and put back in TearDown, since the instance is shared by the whole process.
    previousQueue_ = MainQueue::setInstance(queue_);
    store_ = createdStore();
    ASSERT_TRUE(store_);
    // The folder records matter to the results: a folder filter whose identifier has no record
    // lists every note, as the case for an unknown folder shows. Without the row for Folder-1, the
    // tests that filter by it would see the notes of all folders.
    put(std::vector<Folder>{Folder(kAll, "All", std::nullopt, FolderType::all),
                            Folder(kUnfiled, "Unfiled", std::nullopt, FolderType::unfiled),
                            Folder(kTrash, "Trash", std::nullopt, FolderType::trash),
                            Folder("Folder-1", "One", std::nullopt, FolderType::regular),
                            Folder("Folder-2", "Two", std::nullopt, FolderType::regular),
                            Folder("Folder-S", "Smart", std::nullopt, FolderType::smart)});
    controller_ = std::make_unique<FetchedNotesController>(*store_);
    controller_->setDelegate(delegate_);
  }
  void TearDown() override {
    // The order is the reverse of SetUp. The controller refers to the store and its destructor
    // waits for its worker, so it has to go while the store is still there, and both go before the
    // former main queue returns.
    controller_.reset();
    store_.reset();
    MainQueue::setInstance(previousQueue_);
    StoreFixture::TearDown();
  }

 public:
  // Inserts the rows in one write, so a call makes one commit however many rows it gets, and row
  // order in the store follows the order in the vector. A failed insert returns false out of the
  // write and fails the test. The rows are taken by value because insert works on a modifiable
  // row. The ASSERT here, as in edit and removeNote, leaves only the helper: the calling test runs
  // on.
  template <class T>
  void put(std::vector<T> rows, NoteManager* manager = nullptr) {
    ASSERT_TRUE((manager ? manager : store_.get())->write([&](db::Connection& c) {
      for (auto& row : rows) {
        if (!objects::insert(c, row)) return false;
      }
      return true;
    }));
  }
  // The parameters are ordered by how often tests need them and not as the Note constructor takes
  // them, so take care with the two dates. In note("Note-1", "Folder-1", 10, "Red apple pie",
  // true, "b", 5) the note is edited at 10 and created at 5, with the summary "b".
  static Note note(const QString& id, const QString& folder, double edited, const QString& text = {},
                   bool favorite = false, const QString& summary = {}, double created = 0) {
    return Note(id, summary, created, edited, "UTC", folder, text, favorite, 0, 0);
  }
  // Reads the note, changes the copy and writes it back in a write of its own. The read happens
  // before that write, and the row is updated from the copy, so each call is one commit that
  // starts from what the store held a moment earlier. A missing note fails at the ASSERT before
  // anything is written.
  void edit(const QString& id, const std::function<void(Note&)>& change, NoteManager* manager = nullptr) {
    NoteManager& m = manager ? *manager : *store_;
    auto n = m.noteWithIdentifier(id);
    ASSERT_TRUE(n);
    change(*n);
    ASSERT_TRUE(m.write([&](db::Connection& c) { return objects::updateRow(c, *n); }));
  }
  // Exactly one row must go. Naming a note that does not exist removes none, makes the write
  // return false and fails the test, so a mistyped identifier cannot pass for a deletion that had
  // no effect.
  void removeNote(const QString& id) {
    ASSERT_TRUE(store_->write([&](db::Connection& c) {
      return objects::remove<Note>(c, db::Predicate::equal(RealmNoteKeys::identifier, id)) == 1;
    }));
  }
  // Runs SQL on a connection this process knows nothing of, as another process has.
  void unreported(const char* sql) {
    sqlite3* other = openAsAnotherProgram(*store_);
    ASSERT_NE(other, nullptr);
    // EXPECT and not ASSERT, so that the connection is closed even when the statement fails. Left
    // open, it could hold on to the database while the test goes on writing.
    EXPECT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close_v2(other);
  }
  // Identifiers in result order.
  QStringList listed() const {
    // Goes through noteAtIndex row by row, so it tests the reading of each listed note along with
    // the order, and it does not depend on the identifiers that a result may carry with it.
    QStringList out;
    for (qint64 i = 0; i < controller_->count(); ++i) out << controller_->noteAtIndex(i).identifier;
    return out;
  }
  // The tags go in as a function that owns its copy of the list, because the controller asks for
  // them at a fetch and may do so after this call has returned. The fetch itself runs on the
  // calling thread, so the result is ready on return.
  void fetch(std::optional<QString> folder, QString search = {}, bool favorites = false, QStringList tags = {},
             SortField field = SortField::dateEdited, SortDirection direction = SortDirection::descending) {
    controller_->setFilter(std::move(folder), std::move(search), favorites, [tags] { return tags; }, field,
                           direction);
    controller_->performFetch();
  }
  // Applies a delivered change to the list seen before it, as a list view does.
  static QStringList apply(QStringList before, const Change& change, const QStringList& after) {
    // Deletions are taken from the back, as they are positions in the old list and removing a
    // lower one first would shift the rest. Insertions go from the front, as they are positions in
    // the new list. With {3, 2, 1}, deletion 2 and insertion 0: removing leaves {3, 2}, inserting
    // gives {1, 3, 2}. Modifications change no identifier and are left out.
    for (auto it = change.deletions.rbegin(); it != change.deletions.rend(); ++it) before.removeAt(*it);
    for (qint64 at : change.insertions) before.insert(at, after.value(at));
    return before;
  }

  // Made with the fixture object, so it already exists when SetUp installs it. Tests drive it in
  // three ways: runPending runs what is queued, advance moves its clock on for the poll, and
  // waitForTask gives a worker time to post something.
  std::shared_ptr<ManualMainQueue> queue_ = std::make_shared<ManualMainQueue>();
  std::shared_ptr<MainQueue> previousQueue_;
  std::unique_ptr<NoteManager> store_;
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  std::unique_ptr<FetchedNotesController> controller_;
};

// ---------------------------------------------------------------- filters and sorting

struct FilterCase {
  // One filter with the identifiers it must list, in list order. An absent folder is a filter of
  // its own and differs from the folder All, which leaves the Trash out. The upload test further
  // down uses the same struct and leaves expected empty, because it compares the list with itself.
  const char* name;
  std::optional<QString> folder;
  QString search;
  bool favorites;
  QStringList tags;
  SortField field;
  SortDirection direction;
  QStringList expected;
};

TEST_F(LiveQuery, FiltersAndSorting) {
  // The three sort keys disagree on purpose of the check: dates edited rise from Note-1 to Note-5,
  // dates created fall, and the summaries order them 2, 1, 4, 3, 5. For a given direction each
  // field thus gives a different list, and sorting by the wrong one shows.
  put(std::vector<Note>{
      note("Note-1", "Folder-1", 10, "Red apple pie", true, "b", 5),
      note("Note-2", "Folder-1", 20, "green APPLE", false, "a", 4),
      note("Note-3", "Folder-2", 30, "red wine 100% dry", true, "d", 3),
      note("Note-4", kTrash, 40, "red apple", false, "c", 2),
      note("Note-5", kUnfiled, 50, QString::fromUtf8("STRAẞE Ωmega"), false, "e", 1),
  });
  put(std::vector<TagAssignment>{TagAssignment("TagAssignment-1", "Tag-1", "Note-1"),
                                 TagAssignment("TagAssignment-2", "Tag-1", "Note-3"),
                                 TagAssignment("TagAssignment-3", "Tag-2", "Note-1")});
  const auto edited = SortField::dateEdited;
  const auto down = SortDirection::descending;
  const auto up = SortDirection::ascending;
  const QStringList everyNote{"Note-5", "Note-4", "Note-3", "Note-2", "Note-1"};
  // More words than one SQL function call takes: the words are checked in several calls.
  const QString manyWords = QStringList(250, QStringLiteral("red")).join(' ') + QStringLiteral(" APPLE");
  // Some cases pin down rules that are easy to break. With no folder, a smart folder or an unknown
  // one, search and favourites are ignored, while tags still narrow the list. A note must carry
  // all the tags asked for, and a repeated tag counts once: for {"Tag-2", "Tag-2"} Note-1 has a
  // single assignment and must still match, which comparing the number of assignments with the
  // length of the list would miss.
  const FilterCase cases[] = {
      {"hundreds of words", kAll, manyWords, false, {}, edited, down, {"Note-1"}},
      {"hundreds of words, the last one nowhere", kAll, manyWords + " pie zzz", false, {}, edited, down, {}},
      {"no folder: every note, Trash too", std::nullopt, "", false, {}, edited, down, everyNote},
      {"no folder ignores search and favourites", std::nullopt, "zzz", true, {}, edited, down, everyNote},
      {"All leaves the Trash out", kAll, "", false, {}, edited, down, {"Note-5", "Note-3", "Note-2", "Note-1"}},
      {"smart folder lists all, unfiltered", QString("Folder-S"), "zzz", true, {}, edited, down, everyNote},
      {"unknown folder lists all", QString("Folder-NOPE"), "zzz", false, {}, edited, down, everyNote},
      {"regular folder", QString("Folder-1"), "", false, {}, edited, down, {"Note-2", "Note-1"}},
      {"trash folder", kTrash, "", false, {}, edited, down, {"Note-4"}},
      {"unfiled folder", kUnfiled, "", false, {}, edited, down, {"Note-5"}},
      {"every word must match, any white space", QString("Folder-1"), " red\t\napple  ", false, {}, edited, down,
       {"Note-1"}},
      {"case-insensitive", kAll, "aPpLe", false, {}, edited, down, {"Note-2", "Note-1"}},
      {"beyond ASCII", kAll, QString::fromUtf8("straße ΩMEGA"), false, {}, edited, down, {"Note-5"}},
      {"white space only: no search", kAll, " \t ", false, {}, edited, down, {"Note-5", "Note-3", "Note-2", "Note-1"}},
      {"quotes are part of the words", kAll, "\"red apple\"", false, {}, edited, down, {}},
      {"no wildcards: percent is literal", kAll, "100%", false, {}, edited, down, {"Note-3"}},
      {"no wildcards: underscore is literal", kAll, "r_d", false, {}, edited, down, {}},
      {"favourites", kAll, "", true, {}, edited, down, {"Note-3", "Note-1"}},
      {"search and favourites", kAll, "red", true, {}, edited, down, {"Note-3", "Note-1"}},
      {"one tag", std::nullopt, "", false, {"Tag-1"}, edited, down, {"Note-3", "Note-1"}},
      {"every tag", std::nullopt, "", false, {"Tag-1", "Tag-2"}, edited, down, {"Note-1"}},
      {"repeated tag", std::nullopt, "", false, {"Tag-2", "Tag-2"}, edited, down, {"Note-1"}},
      {"tags and folder", QString("Folder-2"), "", false, {"Tag-1"}, edited, down, {"Note-3"}},
      {"tags nobody carries", std::nullopt, "", false, {"Tag-1", "Tag-9"}, edited, down, {}},
      {"summary descending", std::nullopt, "", false, {}, SortField::summary, down,
       {"Note-5", "Note-3", "Note-4", "Note-1", "Note-2"}},
      {"summary ascending", std::nullopt, "", false, {}, SortField::summary, up,
       {"Note-2", "Note-1", "Note-4", "Note-3", "Note-5"}},
      {"created ascending", std::nullopt, "", false, {}, SortField::dateCreated, up,
       {"Note-5", "Note-4", "Note-3", "Note-2", "Note-1"}},
      {"edited ascending", kAll, "", false, {}, edited, up, {"Note-1", "Note-2", "Note-3", "Note-5"}},
  };
  // One controller runs through the whole table, so each case also replaces the filter of the case
  // before it. Anything left over from an earlier search, tag list or sort order would show up in
  // the next result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fetch(c.folder, c.search, c.favorites, c.tags, c.field, c.direction);
    EXPECT_TRUE(controller_->hasResult());
    EXPECT_EQ(listed(), c.expected);
  }
}

// Here the tag filter is a shared log and not a function. The log is changed between two fetches
// with no new setFilter call, so the second result can only be right if the controller reads the
// log again at each fetch instead of keeping the tags it found at first.
TEST_F(LiveQuery, TheTagLogIsReadAtEachFetchAndUnassignedEntriesDoNotFilter) {
  put(std::vector<Note>{note("Note-1", "Folder-1", 1), note("Note-2", "Folder-1", 2)});
  put(std::vector<TagAssignment>{TagAssignment("TagAssignment-1", "Tag-1", "Note-1")});
  auto log = std::make_shared<TagAssignmentLog>();
  // An entry with the status unassigned contributes no tag, so the first fetch has nothing to
  // filter by and lists both notes, although Note-1 does carry Tag-1.
  log->_entries.push_back({"TagAssignment-1", "Tag-1", "", TagAssignmentStatus::unassigned});
  controller_->setFilter(std::nullopt, {}, false, std::shared_ptr<const TagAssignmentLog>(log), SortField::dateEdited,
                         SortDirection::descending);
  controller_->performFetch();
  EXPECT_EQ(listed(), (QStringList{"Note-2", "Note-1"}));
  log->_entries.front().status = TagAssignmentStatus::alreadyAssigned;  // the owner edits its log
  controller_->performFetch();
  EXPECT_EQ(listed(), QStringList{"Note-1"});
}

// Note-B is stored before Note-A and both have the date 7, so B comes first in either direction.
// Ascending is therefore not the descending list turned round, which would put A before B. The
// names run against the store order, so sorting ties by identifier would fail here.
TEST_F(LiveQuery, EqualKeysKeepTheStoreOrderInBothDirections) {
  put(std::vector<Note>{note("Note-B", "Folder-1", 7), note("Note-A", "Folder-1", 7), note("Note-C", "Folder-1", 9)});
  fetch(QString("Folder-1"));
  EXPECT_EQ(listed(), (QStringList{"Note-C", "Note-B", "Note-A"}));
  fetch(QString("Folder-1"), {}, false, {}, SortField::dateEdited, SortDirection::ascending);
  EXPECT_EQ(listed(), (QStringList{"Note-B", "Note-A", "Note-C"}));
}

// Two ways to have no result are covered: a controller that was not fetched yet, and one whose
// manager has no open store, where performFetch must neither produce a result nor start observing.
// In both, the queries answer with zero, false, an empty note or an empty set instead of failing.
TEST_F(LiveQuery, WithoutAStoreOrAFetchThereIsNoResult) {
  EXPECT_FALSE(controller_->hasResult());
  EXPECT_EQ(controller_->count(), 0);
  EXPECT_TRUE(controller_->noteAtIndex(0).identifier.isEmpty());

  auto closed = manager();
  FetchedNotesController onClosed(*closed);
  onClosed.performFetch();
  EXPECT_FALSE(onClosed.hasResult());
  EXPECT_FALSE(onClosed.isObserving());
  EXPECT_EQ(onClosed.count(), 0);
  EXPECT_FALSE(onClosed.containsNote("Note-1"));
  EXPECT_TRUE(onClosed.indexPathsForNoteIdentifiers({"Note-1"}).empty());
}

TEST_F(LiveQuery, PositionsAndIdentifiers) {
  put(std::vector<Note>{note("Note-1", "Folder-1", 1), note("Note-2", "Folder-1", 2), note("Note-3", "Folder-1", 3),
                        note("Note-9", "Folder-2", 4)});
  fetch(QString("Folder-1"));
  ASSERT_EQ(listed(), (QStringList{"Note-3", "Note-2", "Note-1"}));

  // Just before the first position and just after the last, as the list has three rows. Both give
  // a note with an empty identifier and row id 0, which is how a caller can tell that nothing was
  // there.
  for (qint64 outside : {qint64(-1), qint64(3)}) {
    const Note empty = controller_->noteAtIndex(outside);
    EXPECT_TRUE(empty.identifier.isEmpty());
    EXPECT_EQ(empty.rowId, 0);
  }
  EXPECT_EQ(controller_->indexOfNote("Note-1"), 2);
  // Note-9 is in the store but in Folder-2. The lookups answer for the result and not for the
  // store, so it counts as not found here and in containsNote.
  EXPECT_FALSE(controller_->indexOfNote("Note-9"));
  EXPECT_TRUE(controller_->containsNote("Note-2"));
  EXPECT_FALSE(controller_->containsNote("Note-9"));

  // The list is Note-3, Note-2, Note-1, and position 7 lies outside it and is skipped. Ascending
  // sorts the paths to 0, 2 and gives Note-3, Note-1; descending gives 2, 0. The order "same"
  // keeps the paths as handed in, 2 before 0, which here happens to agree with descending.
  const std::vector<IndexPath> paths{{0, 2}, {0, 0}, {0, 7}};
  EXPECT_EQ(controller_->noteIdentifiersAtIndexPaths(paths, IndexPathOrder::ascending),
            (QStringList{"Note-3", "Note-1"}));
  EXPECT_EQ(controller_->noteIdentifiersAtIndexPaths(paths, IndexPathOrder::descending),
            (QStringList{"Note-1", "Note-3"}));
  EXPECT_EQ(controller_->noteIdentifiersAtIndexPaths(paths, IndexPathOrder::same), (QStringList{"Note-1", "Note-3"}));

  // The selection survives a change of sort: every identifier asked for is found.
  const QStringList selected = controller_->noteIdentifiersAtIndexPaths({{0, 0}, {0, 2}}, IndexPathOrder::ascending);
  fetch(QString("Folder-1"), {}, false, {}, SortField::dateEdited, SortDirection::ascending);
  // After the sort is turned round Note-1 stands at 0 and Note-3 at 2, so the two have traded
  // places and the set of paths is equal to the one the selection came from. Identifiers that the
  // result does not contain are left out of the set without an error, as the next check shows with
  // Note-9 and Note-404.
  EXPECT_EQ(controller_->indexPathsForNoteIdentifiers(selected), (std::set<IndexPath>{{0, 0}, {0, 2}}));
  EXPECT_EQ(controller_->indexPathsForNoteIdentifiers({"Note-2", "Note-9", "Note-404"}),
            (std::set<IndexPath>{{0, 1}}));
}

// A long list's identifiers are read in one pass over the store instead of row by row: the
// same identifiers in the asked order, a path outside the result skipped, a path asked twice
// answered twice, notes of other folders left out.
TEST_F(LiveQuery, ManyPathsGiveTheSameIdentifiersAsOneByOne) {
  // Every third note goes to Folder-2, which leaves 1000 of 1500 in the list. As 7919 shares no
  // factor with 1500, the products modulo 1500 are all different: the dates have no ties, and list
  // order is far from row order. A pass over the store in row order must therefore put the
  // identifiers back in the order asked for.
  std::vector<Note> notes;
  for (int i = 0; i < 1500; ++i) {
    notes.push_back(note(QStringLiteral("Note-%1").arg(i), i % 3 == 0 ? "Folder-2" : "Folder-1", (i * 7919) % 1500));
  }
  put(notes);
  fetch(QString("Folder-1"));
  const QStringList expected = listed();
  ASSERT_EQ(expected.size(), 1000);

  std::vector<IndexPath> all;
  for (qint64 i = 0; i < controller_->count(); ++i) all.push_back({0, i});
  EXPECT_EQ(controller_->noteIdentifiersAtIndexPaths(all, IndexPathOrder::same), expected);

  std::vector<IndexPath> mixed;
  QStringList mixedExpected;
  // The paths run from the last row to the first, then one outside the result and one asked for
  // before. The expected list skips the first of these and repeats expected[10] at the end for the
  // second, so it has 1001 entries for 1002 paths.
  for (qint64 i = controller_->count() - 1; i >= 0; i -= 1) {
    mixed.push_back({0, i});
    mixedExpected << expected[i];
  }
  mixed.push_back({0, 5000});  // outside the result
  mixed.push_back({0, 10});    // asked again
  mixedExpected << expected[10];
  EXPECT_EQ(controller_->noteIdentifiersAtIndexPaths(mixed, IndexPathOrder::same), mixedExpected);
  // The ascending answer is derived from the same list: dropping the repeat and reversing gives
  // the plain list order, and the second copy of row 10 goes to index 11, right beside its twin at
  // 10. Sorting the paths must not remove duplicates.
  QStringList ascending = mixedExpected;
  ascending.removeLast();
  std::reverse(ascending.begin(), ascending.end());
  ascending.insert(11, expected[10]);
  EXPECT_EQ(controller_->noteIdentifiersAtIndexPaths(mixed, IndexPathOrder::ascending), ascending);
}

// ---------------------------------------------------------------- changes

struct ChangeCase {
  const char* name;
  std::function<void(LiveQuery&)> write;
  // The change expected for the write. Three empty vectors mean that no delivery may arrive, which
  // is stricter than a delivery with nothing in it.
  std::vector<qint64> deletions, insertions, modifications;
};

// Every case starts from the list Note-3, Note-2, Note-1 at positions 0, 1, 2. A note whose sort
// key changes is reported as a move: with the date 50, Note-1 leaves old position 2 and appears at
// new position 0, without a modification. An edit that leaves a note in its place is a
// modification alone.
TEST_F(LiveQuery, EachWriteArrivesAsPositions) {
  const ChangeCase cases[] = {
      {"insert at top", [](LiveQuery& t) { t.put(std::vector<Note>{note("Note-N", "Folder-1", 99)}); },
       {}, {0}, {}},
      {"delete in the middle", [](LiveQuery& t) { t.removeNote("Note-2"); }, {1}, {}, {}},
      {"modify in place", [](LiveQuery& t) {
         t.edit("Note-2", [](Note& n) { n.summary = "changed"; });
       }, {}, {}, {1}},
      {"sort key change moves the row", [](LiveQuery& t) {
         t.edit("Note-1", [](Note& n) { n.dateEdited = 50; });
       }, {2}, {0}, {}},
      {"leaving the folder", [](LiveQuery& t) {
         t.edit("Note-3", [](Note& n) { n.folderIdentifier = "Folder-2"; });
       }, {0}, {}, {}},
      {"a note elsewhere changes nothing", [](LiveQuery& t) {
         t.put(std::vector<Note>{note("Note-X", "Folder-2", 99)});
       }, {}, {}, {}},
      {"an upload recorded in the cloud metadata changes nothing shown", [](LiveQuery& t) {
         EXPECT_TRUE(t.store_->updateCloudMetadata("Note-2", QByteArray("tag")));
       }, {}, {}, {}},
      {"the cloud metadata and an edit in one write", [](LiveQuery& t) {
         EXPECT_TRUE(t.store_->write([&](db::Connection&) {
           return t.store_->updateCloudMetadata("Note-2", QByteArray("tag"));
         }));
         t.edit("Note-2", [](Note& n) { n.summary = "changed"; });
       }, {}, {}, {1}},
      {"the cloud metadata in one write, the sort key in the next", [](LiveQuery& t) {
         EXPECT_TRUE(t.store_->updateCloudMetadata("Note-1", QByteArray("tag")));
         t.edit("Note-1", [](Note& n) { n.dateEdited = 50; });
       }, {2}, {0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes whatever the previous case left. Having a value is enough here, since in the first
    // round there is nothing to remove and a count of zero is not an error.
    ASSERT_TRUE(store_->write([](db::Connection& conn) { return objects::remove<Note>(conn, db::Predicate::all()).has_value(); }));
    put(std::vector<Note>{note("Note-1", "Folder-1", 1), note("Note-2", "Folder-1", 2), note("Note-3", "Folder-1", 3)});
    fetch(QString("Folder-1"));
    // Clears out what the reset and the setup queued, then forgets what was recorded, so that the
    // next delivery can only come from the write under test. The list is read after that, as the
    // state the positions refer to.
    queue_->runPending();
    delegate_->changes.clear();
    const QStringList before = listed();

    c.write(*this);
    EXPECT_TRUE(delegate_->changes.empty()) << "delivered before the main loop ran";
    queue_->runPending();
    if (c.deletions.empty() && c.insertions.empty() && c.modifications.empty()) {
      EXPECT_TRUE(delegate_->changes.empty());
      continue;
    }
    ASSERT_EQ(delegate_->changes.size(), 1u);
    const Change& got = delegate_->changes.front();
    EXPECT_EQ(got.deletions, c.deletions);
    EXPECT_EQ(got.insertions, c.insertions);
    EXPECT_EQ(got.modifications, c.modifications);
    // Besides the exact positions, the change must turn the old list into the new one. This
    // catches a change and a result that were taken at different moments.
    EXPECT_EQ(apply(before, got, listed()), listed());
  }
}

TEST_F(LiveQuery, TenCommitsBeforeDeliveryGiveOneConsistentChange) {
  put(std::vector<Note>{note("Note-1", "Folder-1", 1), note("Note-2", "Folder-1", 2), note("Note-3", "Folder-1", 3),
                        note("Note-4", "Folder-1", 4)});
  fetch(QString("Folder-1"));
  const QStringList before = listed();
  // After the ten commits Note-1 has the date 107, Note-N0 has 10 and Note-2 keeps 2. Note-3 is
  // deleted, Note-4 is in Folder-2, and Note-N5 was added at step 5 and removed at step 8, so it
  // must not show at all. From the old list 4, 3, 2, 1 the one change deletes positions 0, 1 and 3
  // and inserts at 0 and 1.
  for (int i = 0; i < 10; ++i) {
    switch (i % 5) {
      case 0: put(std::vector<Note>{note(QString("Note-N%1").arg(i), "Folder-1", 10 + i)}); break;
      case 1: edit("Note-2", [i](Note& n) { n.summary = QString::number(i); }); break;
      case 2: edit("Note-1", [i](Note& n) { n.dateEdited = 100 + i; }); break;
      // The identifier must exist at that step, as removeNote demands one deleted row: Note-3 goes
      // at step 3, and Note-N5, added at step 5, at step 8. Changing the number of steps means
      // checking this choice again.
      case 3: removeNote(i == 3 ? "Note-3" : "Note-N5"); break;
      case 4: edit("Note-4", [](Note& n) { n.folderIdentifier = "Folder-2"; }); break;
    }
  }
  EXPECT_TRUE(delegate_->changes.empty());
  queue_->runPending();
  ASSERT_EQ(delegate_->changes.size(), 1u);
  const Change& got = delegate_->changes.front();
  EXPECT_EQ(apply(before, got, listed()), listed());
  // Note-2 stayed in place and was modified: reported at its new position.
  ASSERT_EQ(got.modifications.size(), 1u);
  EXPECT_EQ(listed().at(got.modifications.front()), "Note-2");
  EXPECT_EQ(listed(), (QStringList{"Note-1", "Note-N0", "Note-2"}));
}

TEST_F(LiveQuery, AReusedRowHandleIsANewNoteNotAModification) {
  put(std::vector<Note>{note("Note-1", "Folder-1", 1), note("Note-2", "Folder-1", 2)});
  fetch(QString("Folder-1"));
  // Note-2 is the newest row, so once it is deleted SQLite can give its rowid to the row inserted
  // next. Note-3 also takes over the date and hence position 0. By handle and position nothing but
  // a modification seems to have happened; the change must report a deletion and an insertion,
  // because a list view that keeps state for a row would otherwise carry it over to a different
  // note.
  ASSERT_TRUE(store_->write([&](db::Connection& c) {
    if (objects::remove<Note>(c, db::Predicate::equal(RealmNoteKeys::identifier, "Note-2")) != 1) return false;
    Note replacement = note("Note-3", "Folder-1", 2);
    return objects::insert(c, replacement);
  }));
  queue_->runPending();
  ASSERT_EQ(delegate_->changes.size(), 1u);
  EXPECT_EQ(delegate_->changes[0].deletions, std::vector<qint64>{0});
  EXPECT_EQ(delegate_->changes[0].insertions, std::vector<qint64>{0});
  EXPECT_TRUE(delegate_->changes[0].modifications.empty());
  EXPECT_EQ(listed(), (QStringList{"Note-3", "Note-1"}));
}

TEST_F(LiveQuery, SearchFollowsEditsOfTheText) {
  put(std::vector<Note>{note("Note-1", "Folder-1", 1, "plain"), note("Note-2", "Folder-1", 2, "a red apple")});
  fetch(QString("Folder-1"), "RED");
  ASSERT_EQ(listed(), QStringList{"Note-2"});
  // The first edit lets Note-1 match, the second stops Note-2 from matching. Both notes stand at
  // position 0 of a list with one row, so the single change deletes old position 0 and inserts new
  // position 0. The capital letters in the text and in the search must not matter.
  edit("Note-1", [](Note& n) { n.searchable = "now RED too"; });
  edit("Note-2", [](Note& n) { n.searchable = "green"; });
  queue_->runPending();
  ASSERT_EQ(delegate_->changes.size(), 1u);
  EXPECT_EQ(delegate_->changes[0].deletions, std::vector<qint64>{0});
  EXPECT_EQ(delegate_->changes[0].insertions, std::vector<qint64>{0});
  EXPECT_EQ(listed(), QStringList{"Note-1"});
}

TEST_F(LiveQuery, WritesOfOtherThreadsAndInstancesArriveOnTheMainThread) {
  put(std::vector<Note>{note("Note-1", "Folder-1", 1)});
  fetch(QString("Folder-1"));
  // The writer opens an instance of its own on the same store, so neither the thread nor the
  // manager is the one the controller works with. An ASSERT inside the lambda ends only the
  // lambda; a failed write then shows in the checks that follow the join.
  std::thread writer([&] {
    auto own = NoteManager::initOpeningExistingStore(root());
    ASSERT_TRUE(own);
    put(std::vector<Note>{note("Note-2", "Folder-1", 2)}, own.get());
    edit("Note-1", [](Note& n) { n.summary = "x"; }, own.get());
  });
  writer.join();
  EXPECT_TRUE(delegate_->changes.empty());
  queue_->runPending();
  ASSERT_EQ(delegate_->changes.size(), 1u);
  EXPECT_EQ(delegate_->changes[0].thread, std::this_thread::get_id());
  EXPECT_EQ(delegate_->changes[0].insertions, std::vector<qint64>{0});
  // Note-1 was modified at old position 0, but Note-2 has been inserted above it, so the
  // modification is reported at 1. A view that took it as an old position would reload the wrong
  // row.
  EXPECT_EQ(delegate_->changes[0].modifications, std::vector<qint64>{1});

  // Another instance on the main thread itself.
  auto second = NoteManager::initOpeningExistingStore(root());
  ASSERT_TRUE(second);
  put(std::vector<Note>{note("Note-3", "Folder-1", 3)}, second.get());
  queue_->runPending();
  ASSERT_EQ(delegate_->changes.size(), 2u);
  EXPECT_EQ(delegate_->changes[1].insertions, std::vector<qint64>{0});
}

TEST_F(LiveQuery, WritesOfAnotherProcessArriveWithTheNextPoll) {
  put(std::vector<Note>{note("Note-1", "Folder-1", 1)});
  fetch(QString("Folder-1"));
  queue_->runPending();

  // The new note has the date 5 and goes above Note-1 with its date 1. The second statement edits
  // Note-1 without moving it, so one poll has to find an insertion at 0 and a modification at 1.
  unreported(
      "INSERT INTO Note (identifier, folderIdentifier, summary, searchable, dateCreated, dateEdited, "
      "timeZoneIdentifier, favorite, latitude, longitude) "
      "VALUES ('Note-2', 'Folder-1', '', '', 0, 5, '', 0, 0, 0)");
  unreported("UPDATE Note SET summary = 'edited' WHERE identifier = 'Note-1'");
  // Failures inside the helper do not stop this test. Without this check a rejected statement
  // would only appear later as a change that failed to arrive.
  ASSERT_FALSE(HasFailure());

  queue_->runPending();
  EXPECT_TRUE(delegate_->changes.empty()) << "no commit report comes from another process";
  // Moves the clock of the manual queue by one poll interval, which makes the controller look for
  // commits that nobody reported. No real time has to pass for the timer; only the read on the
  // worker is waited for.
  queue_->advance(FetchedNotesController::kExternalChangePollMs);
  // Whether a note of then went away is for a count of every note to say: the worker reads
  // it with the whole list, and the change arrives with its result.
  while (controller_->isFetching()) queue_->waitForTask(10);
  queue_->runPending();
  ASSERT_EQ(delegate_->changes.size(), 1u);
  EXPECT_EQ(delegate_->changes[0].insertions, std::vector<qint64>{0});
  EXPECT_EQ(delegate_->changes[0].modifications, std::vector<qint64>{1});
  EXPECT_EQ(listed(), (QStringList{"Note-2", "Note-1"}));
}

// Stopping keeps the last result, so the count stays at 1 although the store holds two notes, and
// neither the commit report nor five poll intervals may bring a change. A new fetch starts the
// observing again, which the second half depends on to get a delivery into the queue.
TEST_F(LiveQuery, AStoppedControllerReceivesNothing) {
  put(std::vector<Note>{note("Note-1", "Folder-1", 1)});
  fetch(QString("Folder-1"));
  controller_->stopObserving();
  put(std::vector<Note>{note("Note-2", "Folder-1", 2)});
  queue_->advance(5 * FetchedNotesController::kExternalChangePollMs);
  EXPECT_TRUE(delegate_->changes.empty());
  EXPECT_EQ(controller_->count(), 1);

  // Gone with a delivery queued.
  fetch(QString("Folder-1"));
  put(std::vector<Note>{note("Note-3", "Folder-1", 3)});
  // The commit report for Note-3 may still be queued when the controller is destroyed. Running the
  // queue afterwards must not reach the destroyed object, so queued tasks have to find out that
  // their controller is gone.
  controller_.reset();
  queue_->advance(5 * FetchedNotesController::kExternalChangePollMs);
  EXPECT_TRUE(delegate_->changes.empty());
}

TEST_F(LiveQuery, AReleasedDelegateOrANewFetchDropsTheChange) {
  put(std::vector<Note>{note("Note-1", "Folder-1", 1)});
  fetch(QString("Folder-1"));
  put(std::vector<Note>{note("Note-2", "Folder-1", 2)});
  fetch(QString("Folder-1"));  // already holds Note-2: nothing left to report
  queue_->runPending();
  EXPECT_TRUE(delegate_->changes.empty());

  auto released = std::make_shared<RecordingDelegate>();
  controller_->setDelegate(released);
  // The test gives up its own reference while the controller is still observing. The change then
  // has nobody to go to, yet the result must keep following the store, which the count of 3 shows.
  released.reset();
  put(std::vector<Note>{note("Note-3", "Folder-1", 3)});
  queue_->runPending();
  EXPECT_EQ(controller_->count(), 3);
}

// An empty result is still a result and must be observed like any other. The write that fills it
// touches only the tag assignments and no note, so it also shows that the controller follows that
// table when tags are part of the filter.
TEST_F(LiveQuery, ATagFilterNobodyMatchesYetStillFollowsTheStore) {
  put(std::vector<Note>{note("Note-1", "Folder-1", 1)});
  fetch(std::nullopt, {}, false, {"Tag-1"});
  EXPECT_TRUE(controller_->hasResult());
  EXPECT_EQ(controller_->count(), 0);
  put(std::vector<TagAssignment>{TagAssignment("TagAssignment-1", "Tag-1", "Note-1")});
  queue_->runPending();
  ASSERT_EQ(delegate_->changes.size(), 1u);
  EXPECT_EQ(delegate_->changes[0].insertions, std::vector<qint64>{0});
}

TEST_F(LiveQuery, AFailedUpdateKeepsTheLastResult) {
  put(std::vector<Note>{note("Note-1", "Folder-1", 1)});
  fetch(QString("Folder-1"));
  // The change query cannot run any more (a damaged store).
  ASSERT_TRUE(store_->connection()->exec("DROP TABLE NoteSearchClock"));
  // Calls the update directly, with no queue involved, after a table it needs has been dropped. A
  // failed update must leave the list as it was, tell the delegate nothing and go on observing;
  // treating the failure as an empty result would report every row as deleted.
  controller_->refresh();
  EXPECT_TRUE(delegate_->changes.empty());
  EXPECT_EQ(listed(), QStringList{"Note-1"});
  EXPECT_TRUE(controller_->isObserving());
}

// ---------------------------------------------------------------- fetches on a worker

// A background fetch whose read fails still ends: it is made again on the main thread and the
// owner's done runs (a list waiting for it would otherwise show the last result under the new
// filter for good), and nothing is left under way.
TEST_F(LiveQuery, AFailedBackgroundFetchStillEnds) {
  put(std::vector<Note>{note("Note-1", "Folder-1", 1, "red apple"), note("Note-2", "Folder-1", 2, "green apple")});
  fetch(QString("Folder-1"));
  ASSERT_TRUE(store_->connection()->exec("DROP TABLE NoteSearchClock"));
  // An empty TagFilter stands for no filtering by tags. The former result, both notes, remains in
  // place while the new filter is set, so a fetch that gave up quietly would leave the old list
  // under the search "red".
  controller_->setFilter(QString("Folder-1"), "red", false, FetchedNotesController::TagFilter(),
                         SortField::dateEdited, SortDirection::descending);
  bool done = false;
  controller_->performFetchInBackground([&] { done = true; });
  // Bounded: without an ending the fetch would leave the test waiting for good. The worker
  // leaves its job a moment after the main thread was told: that is waited for too.
  const QDeadlineTimer deadline(60000);
  while ((!done || controller_->isFetching()) && !deadline.hasExpired()) {
    queue_->waitForTask(100);
    queue_->runPending();
  }
  EXPECT_TRUE(done);
  EXPECT_FALSE(controller_->isFetching());
}

TEST_F(LiveQuery, BackgroundFetchesDeliverOnlyTheNewestResultOnTheMainThread) {
  put(std::vector<Note>{note("Note-1", "Folder-1", 1, "red apple"), note("Note-2", "Folder-1", 2, "green apple"),
                        note("Note-3", "Folder-1", 3, "red pepper")});
  fetch(QString("Folder-1"));
  ASSERT_EQ(listed(), (QStringList{"Note-3", "Note-2", "Note-1"}));

  // Three searches in a row, as typed: only the last one's result arrives, on this thread.
  std::vector<QString> finished;
  const auto mainThread = std::this_thread::get_id();
  for (const QString& search : {QString("r"), QString("re"), QString("red")}) {
    controller_->setFilter(QString("Folder-1"), search, false, FetchedNotesController::TagFilter(),
                           SortField::dateEdited, SortDirection::descending);
    // The search text is captured by value because the loop variable changes before the callback
    // can run. By reference, the finished list could not tell which of the three fetches had
    // ended.
    controller_->performFetchInBackground([&, search] {
      EXPECT_EQ(std::this_thread::get_id(), mainThread);
      finished.push_back(search);
    });
  }
  // The old result stays until the new one is there.
  EXPECT_EQ(controller_->count(), 3);
  while (finished.empty()) {
    queue_->waitForTask(100);
    queue_->runPending();
  }
  EXPECT_EQ(finished, std::vector<QString>{"red"});
  EXPECT_EQ(listed(), (QStringList{"Note-3", "Note-1"}));
  EXPECT_EQ(controller_->activeSearchWords(), QStringList{"red"});

  // A fetch on the main thread after a background one: the background result is dropped.
  controller_->setFilter(QString("Folder-1"), "apple", false, FetchedNotesController::TagFilter(),
                         SortField::dateEdited, SortDirection::descending);
  // Stays false for good: a fetch on the main thread replaces the background one, whose callback
  // is dropped along with its result. An owner must therefore not count on one callback per call
  // to performFetchInBackground.
  bool late = false;
  controller_->performFetchInBackground([&] { late = true; });
  controller_->setFilter(QString("Folder-1"), "pepper", false, FetchedNotesController::TagFilter(),
                         SortField::dateEdited, SortDirection::descending);
  controller_->performFetch();
  EXPECT_EQ(listed(), QStringList{"Note-3"});
  // A write goes through the whole pipeline; by then the worker has long finished or been cut off.
  put(std::vector<Note>{note("Note-4", "Folder-1", 4, "pepper")});
  // Waiting for the change of this write gives the overtaken worker time to come back with its
  // result for "apple". Only after that does the check that late is still false mean something.
  while (delegate_->changes.empty()) {
    queue_->waitForTask(100);
    queue_->runPending();
  }
  while (controller_->isFetching()) queue_->waitForTask(10);
  queue_->runPending();
  EXPECT_FALSE(late);
  EXPECT_EQ(listed(), (QStringList{"Note-4", "Note-3"}));

  // Writes made while a background fetch reads reach the owner as a change of the new result.
  controller_->setFilter(QString("Folder-1"), QString(), false, FetchedNotesController::TagFilter(),
                         SortField::dateEdited, SortDirection::descending);
  bool done = false;
  controller_->performFetchInBackground([&] { done = true; });
  // Depending on timing, Note-5 is part of the fetched result or comes as a change after it. The
  // test accepts both, so it waits for the length of the list and does not look at the delegate.
  put(std::vector<Note>{note("Note-5", "Folder-1", 5, "late")});
  while (!done) {
    queue_->waitForTask(100);
    queue_->runPending();
  }
  // The change may be placed by the worker too (a busy machine lets the write land during the
  // read): waited for as it arrives, never for longer than a minute.
  const QDeadlineTimer deadline(60000);
  while (listed().size() < 5 && !deadline.hasExpired()) {
    queue_->waitForTask(100);
    queue_->runPending();
  }
  EXPECT_EQ(listed(), (QStringList{"Note-5", "Note-4", "Note-3", "Note-2", "Note-1"}));
}

// ---------------------------------------------------------------- refresh after a write

// What a whole re-read gives for a write: the result of a controller fetched afresh, and the
// change between the row handles before and after, with the rows the write touched (the
// index's revisions) and those born by it.
class RefreshAgreement : public LiveQuery {
 public:
  // Returns the SQLite rowid, the handle that the diff compares, or -1 if there is no such note. A
  // rowid may pass to another note after a deletion, so a handle read here is good only until the
  // next write.
  qint64 rowOf(const QString& identifier) {
    auto statement = store_->connection()->prepare("SELECT rowid FROM Note WHERE \"identifier\" = ?");
    EXPECT_TRUE(statement.valid() && statement.bind(1, identifier));
    return statement.step() == db::Statement::Step::row ? statement.int64(0) : -1;
  }
  std::vector<qint64> rowsOf(const QStringList& identifiers) {
    std::vector<qint64> rows;
    for (const QString& id : identifiers) rows.push_back(rowOf(id));
    return rows;
  }
  // The defaults make the shortest form useful: a filter given only a folder sorts by date edited,
  // newest first, with no search, favourites or tags. The cases rely on the order of the members,
  // as they fill them by position.
  struct Filter {
    std::optional<QString> folder;
    QString search;
    bool favorites = false;
    QStringList tags;
    SortField field = SortField::dateEdited;
    SortDirection direction = SortDirection::descending;
  };
  void fetchWith(const Filter& f) { fetch(f.folder, f.search, f.favorites, f.tags, f.field, f.direction); }
  // Lets a look handed to the worker come back and be taken.
  void settle() {
    while (controller_->isFetching()) queue_->waitForTask(10);
    // An idle worker only means that the reading is over. Its result has been posted to the main
    // queue and is taken over when that queue runs, so waiting without this call would leave the
    // old list in place.
    queue_->runPending();
  }

  // Runs the write, delivers, and compares the delivered change and the result with a whole
  // re-read's.
  void expectAgreement(const Filter& filter, const std::function<void()>& write) {
    const QStringList before = listed();
    // The handles must be read before the write. Afterwards a deleted note has no row to look up,
    // and a reused row would already belong to another note.
    const std::vector<qint64> beforeRows = rowsOf(before);
    const auto revision = search::currentRevision(*store_->connection());
    ASSERT_TRUE(revision);
    delegate_->changes.clear();

    write();
    queue_->runPending();
    // Moves on by one poll interval even for writes that were reported, so the same path serves
    // cases with and without a foreign connection. For the reported ones the poll must find
    // nothing more, or a second change would break the count below.
    queue_->advance(FetchedNotesController::kExternalChangePollMs);  // writes nobody reported
    settle();

    // A second controller that has seen nothing of the former list gives the reference result. It
    // shares no state with the one under test except the store, so both can only agree if the
    // incremental update was right.
    FetchedNotesController fresh(*store_);
    fresh.setFilter(filter.folder, filter.search, filter.favorites, [tags = filter.tags] { return tags; }, filter.field,
                    filter.direction);
    fresh.performFetch();
    QStringList expected;
    for (qint64 i = 0; i < fresh.count(); ++i) expected << fresh.noteAtIndex(i).identifier;
    std::unordered_set<qint64> changed, born;
    auto statement = store_->connection()->prepare("SELECT note, born FROM NoteSearch WHERE revision > ?");
    ASSERT_TRUE(statement.valid() && statement.bind(1, *revision));
    // Rows with a revision above the one noted before the write were touched by it. If born is
    // above it too, the handle belongs to a note that began with this write. For a starting
    // revision of 10, a row with revision 12 and born 4 is only changed, while one with revision
    // 12 and born 12 goes into both sets and is diffed as a deletion and an insertion if its
    // handle was listed before.
    while (statement.step() == db::Statement::Step::row) {
      changed.insert(statement.int64(0));
      if (statement.int64(1) > *revision) born.insert(statement.int64(0));
    }
    const ResultChange want = diffResults(beforeRows, rowsOf(expected), changed, born);

    EXPECT_EQ(listed(), expected);
    if (want.empty()) {
      EXPECT_TRUE(delegate_->changes.empty());
      return;
    }
    // One change in all, even where a case makes several commits or mixes in one from a foreign
    // connection. They happen in the same turn of the main loop and must be merged.
    ASSERT_EQ(delegate_->changes.size(), 1u);
    const Change& got = delegate_->changes.front();
    EXPECT_EQ(got.deletions, want.deletions);
    EXPECT_EQ(got.insertions, want.insertions);
    EXPECT_EQ(got.modifications, want.modifications);
    EXPECT_EQ(apply(before, got, expected), expected);
  }
};

// The starting list of Folder-1, newest first, is Note-4, Note-3, Note-2, Note-6, Note-1. Note-2
// and Note-6 share the date 20 and stand in row order, so cases that touch that date also test how
// ties are placed. The expected positions are not written down but computed for each case by
// expectAgreement.
TEST_F(RefreshAgreement, EachWriteDeliversWhatAWholeReReadDelivers) {
  struct Case {
    const char* name;
    Filter filter;
    std::function<void(RefreshAgreement&)> write;
  };
  const Filter folder{QString("Folder-1")};
  const Filter all{kAll};
  const Filter searched{kAll, "apple"};
  const Filter favorites{QString("Folder-1"), {}, true};
  const Filter tagged{kAll, {}, false, {"Tag-1"}};
  // The summary order is that of the UTF-8 bytes. One case gives Note-2 a summary starting with
  // the byte EF, while that of Note-1 starts with F0, so Note-2 sorts first. Compared as UTF-16
  // they would be the other way round, since a four-byte character becomes a surrogate pair, whose
  // units are lower than those of characters that begin with EF.
  const Filter bySummary{QString("Folder-1"), {}, false, {}, SortField::summary, SortDirection::ascending};
  const Filter bySummaryDown{QString("Folder-1"), {}, false, {}, SortField::summary, SortDirection::descending};
  const Filter byCreation{QString("Folder-1"), {}, false, {}, SortField::dateCreated, SortDirection::ascending};
  const Case cases[] = {
      {"a new note in the middle", folder, [](auto& t) { t.put(std::vector<Note>{note("Note-N", "Folder-1", 25)}); }},
      {"a new note on a date already taken goes behind the older row", folder,
       [](auto& t) { t.put(std::vector<Note>{note("Note-N", "Folder-1", 20)}); }},
      {"an edit moving a note to the top", folder, [](auto& t) { t.edit("Note-1", [](Note& n) { n.dateEdited = 90; }); }},
      {"an edit moving a note to the bottom", folder,
       [](auto& t) { t.edit("Note-4", [](Note& n) { n.dateEdited = -5; }); }},
      {"an edit in place", folder, [](auto& t) { t.edit("Note-2", [](Note& n) { n.summary = "new"; }); }},
      {"an edit onto another note's date", folder, [](auto& t) { t.edit("Note-4", [](Note& n) { n.dateEdited = 10; }); }},
      {"a deletion", folder, [](auto& t) { t.removeNote("Note-2"); }},
      {"a deleted note and a new one taking its row", folder,
       [](auto& t) {
         // Note-6 was put in last, so its rowid is free for Note-N within the same write. Note-N
         // has the date 15 and lands at position 3, just where Note-6 stood. The change must still
         // be a deletion at 3 and an insertion at 3.
         ASSERT_TRUE(t.store_->write([](db::Connection& c) {
           if (objects::remove<Note>(c, db::Predicate::equal(RealmNoteKeys::identifier, "Note-6")) != 1) return false;
           Note n = note("Note-N", "Folder-1", 15);
           return objects::insert(c, n);
         }));
       }},
      {"deletions in one turn, one of them another process's", folder,
       [](auto& t) {
         t.removeNote("Note-4");
         t.unreported("DELETE FROM Note WHERE identifier = 'Note-1'");
       }},
      {"a deletion by another process", folder,
       [](auto& t) { t.unreported("DELETE FROM Note WHERE identifier = 'Note-3'"); }},
      {"a note made and deleted again", folder,
       [](auto& t) {
         t.put(std::vector<Note>{note("Note-N", "Folder-1", 25)});
         t.removeNote("Note-N");
         t.removeNote("Note-2");
       }},
      {"a note leaving the folder", folder,
       [](auto& t) { t.edit("Note-2", [](Note& n) { n.folderIdentifier = "Folder-2"; }); }},
      {"a note entering the folder", folder,
       [](auto& t) { t.edit("Note-5", [](Note& n) { n.folderIdentifier = "Folder-1"; }); }},
      {"a note going to the Trash leaves All", all,
       [](auto& t) { t.edit("Note-3", [](Note& n) { n.folderIdentifier = kTrash; }); }},
      {"a note elsewhere", folder, [](auto& t) { t.edit("Note-5", [](Note& n) { n.dateEdited = 99; }); }},
      {"a text that stops matching", searched,
       [](auto& t) { t.edit("Note-1", [](Note& n) { n.searchable = "pear"; }); }},
      {"a text that starts matching and moves", searched,
       [](auto& t) { t.edit("Note-4", [](Note& n) { n.searchable = "APPLE tart", n.dateEdited = 80; }); }},
      {"a favourite mark taken away", favorites, [](auto& t) { t.edit("Note-1", [](Note& n) { n.favorite = false; }); }},
      {"a tag given", tagged,
       [](auto& t) { t.put(std::vector<TagAssignment>{TagAssignment("TagAssignment-9", "Tag-1", "Note-3")}); }},
      {"a tag taken away", tagged,
       [](auto& t) {
         // Only an assignment is deleted and no row of Note is written, yet Note-1 has to leave
         // the list. The update cannot rely on changed notes alone when tags filter the result.
         ASSERT_TRUE(t.store_->write([](db::Connection& c) {
           return objects::remove<TagAssignment>(c, db::Predicate::equal("identifier", "TagAssignment-1")) == 1;
         }));
       }},
      {"a summary sorted by its bytes, not by UTF-16", bySummary,
       [](auto& t) { t.edit("Note-2", [](Note& n) { n.summary = QString::fromUtf8("\xEF\xBC\xA1"); }); }},
      {"a summary moving down", bySummaryDown, [](auto& t) { t.edit("Note-1", [](Note& n) { n.summary = "A"; }); }},
      {"a creation date", byCreation, [](auto& t) { t.edit("Note-6", [](Note& n) { n.dateCreated = 2.5; }); }},
      {"neighbours written in one turn, trading places", folder,
       [](auto& t) {
         // The dates 25 and 35 turn the first two rows round: Note-3 is now above Note-4, and the
         // others keep their places. Both rows are changed, so each has to be placed against the
         // new date of the other and not against the one it had before.
         t.edit("Note-4", [](Note& n) { n.dateEdited = 25; });
         t.edit("Note-3", [](Note& n) { n.dateEdited = 35; });
       }},
      {"several notes written in place in one turn", folder,
       [](auto& t) {
         // None of these edits changes the order: Note-6 gets the date it already has, and with 39
         // Note-4 stays above Note-3 at 30. The change must therefore contain no deletion and no
         // insertion.
         t.edit("Note-1", [](Note& n) { n.summary = "x"; });
         t.edit("Note-2", [](Note& n) { n.summary = "y"; });
         t.edit("Note-6", [](Note& n) { n.dateEdited = 20; });
         t.edit("Note-4", [](Note& n) { n.dateEdited = 39; });
       }},
      {"several writes in one turn", folder,
       [](auto& t) {
         // The new list is Note-5, Note-4, Note-N, Note-3, Note-2, Note-6, Note-1. That makes
         // insertions at 0 and 2 and no deletion, and the modified Note-4 and Note-2 are told at
         // their new positions 1 and 4.
         t.put(std::vector<Note>{note("Note-N", "Folder-1", 35)});
         t.edit("Note-4", [](Note& n) { n.dateEdited = 36; });
         t.edit("Note-2", [](Note& n) { n.summary = "x"; });
         t.edit("Note-5", [](Note& n) { n.folderIdentifier = "Folder-1"; });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are emptied, because the same identifiers are put in again for each case and
    // some cases add or remove assignments.
    ASSERT_TRUE(store_->write([](db::Connection& conn) {
      return objects::remove<Note>(conn, db::Predicate::all()).has_value() &&
             objects::remove<TagAssignment>(conn, db::Predicate::all()).has_value();
    }));
    put(std::vector<Note>{
        note("Note-1", "Folder-1", 10, "Red apple", true, QString::fromUtf8("\xF0\x9F\x98\x80"), 1),
        note("Note-2", "Folder-1", 20, "green apple", false, "b", 2),
        note("Note-3", "Folder-1", 30, "apple pie", true, "a", 3),
        note("Note-4", "Folder-1", 40, "plum", false, "c", 4),
        note("Note-5", "Folder-2", 50, "apple", false, "d", 5),
        note("Note-6", "Folder-1", 20, "apple", true, "b", 6),
    });
    put(std::vector<TagAssignment>{TagAssignment("TagAssignment-1", "Tag-1", "Note-1"),
                                   TagAssignment("TagAssignment-2", "Tag-1", "Note-4")});
    fetchWith(c.filter);
    queue_->runPending();
    expectAgreement(c.filter, [&] { c.write(*this); });
  }
}

// Random writes of every kind on a few dozen notes with many equal sort keys, each checked
// against a whole re-read.
TEST_F(RefreshAgreement, RandomWritesDeliverWhatAWholeReReadDelivers) {
  // The seed is fixed, so a failing step turns up again in the next run of the same build. Numbers
  // are taken with a plain remainder from 0 to n - 1, and n must be above zero. Small ranges are
  // the point of it: six dates for dozens of notes make ties common, and ties are where placing a
  // row is hardest.
  std::mt19937 random(7);
  auto pick = [&](int n) { return int(random() % unsigned(n)); };
  const QString summaries[] = {"", "a", "B", "b", QString::fromUtf8("\xC3\xA4"), QString::fromUtf8("\xEF\xBC\xA1"),
                               QString::fromUtf8("\xF0\x9F\x98\x80")};
  const QString texts[] = {"red apple", "green", "Apple pie", "plum red", ""};
  const QString folders[] = {"Folder-1", "Folder-2", kTrash};
  // Only counts upwards, so an identifier is not used again after its note was deleted. Reusing
  // one would make a new note look like the old one to the comparisons by identifier.
  int made = 0;
  auto randomNote = [&] {
    return note(QString("Note-%1").arg(made++), folders[pick(3)], pick(6), texts[pick(5)], pick(2) == 0,
                summaries[pick(7)], pick(4));
  };
  std::vector<Note> notes;
  for (int i = 0; i < 40; ++i) notes.push_back(randomNote());
  put(notes);
  // Picks among the notes in row order and returns an empty identifier when none is left. The
  // caller then inserts a note instead, as the other kinds of write need one to work on.
  auto anyNote = [&]() -> QString {
    auto statement = store_->connection()->prepare("SELECT \"identifier\" FROM Note ORDER BY rowid LIMIT 1 OFFSET ?");
    auto count = store_->connection()->prepare("SELECT count(*) FROM Note");
    if (count.step() != db::Statement::Step::row || count.int64(0) == 0) return {};
    EXPECT_TRUE(statement.bind(1, qint64(pick(int(count.int64(0))))));
    return statement.step() == db::Statement::Step::row ? statement.text(0) : QString();
  };
  const Filter filters[] = {
      {kAll},
      {QString("Folder-1")},
      {kAll, "red"},
      {QString("Folder-2"), {}, true},
      {kAll, {}, false, {"Tag-1"}},
      {kAll, {}, false, {}, SortField::summary, SortDirection::ascending},
      {QString("Folder-1"), "apple", false, {}, SortField::summary, SortDirection::descending},
      {kTrash, {}, false, {}, SortField::dateCreated, SortDirection::ascending},
  };
  int assignments = 0;
  for (int step = 0; step < 160; ++step) {
    SCOPED_TRACE(step);
    // Each of the eight filters serves 20 steps, which makes the 160 of the loop; step 45, for
    // instance, runs under the third one, the search for "red". The two numbers belong together:
    // with more steps than filters times 20 the index would run past the end.
    const Filter& filter = filters[step / 20];
    // The list is fetched only at the start of a filter's 20 steps. After that it lives on
    // delivered changes alone, so a small mistake in one update stays in the list and is found in
    // this or a later step.
    if (step % 20 == 0) {
      fetchWith(filter);
      queue_->runPending();
    }
    expectAgreement(filter, [&] {
      const int writes = 1 + pick(3);
      for (int w = 0; w < writes; ++w) {
        const QString id = anyNote();
        switch (id.isEmpty() ? 0 : pick(8)) {
          case 0: put(std::vector<Note>{randomNote()}); break;
          case 1: edit(id, [&](Note& n) { n.dateEdited = pick(6); }); break;
          case 2: edit(id, [&](Note& n) { n.summary = summaries[pick(7)]; n.dateCreated = pick(4); }); break;
          case 3: edit(id, [&](Note& n) { n.folderIdentifier = folders[pick(3)]; }); break;
          case 4: edit(id, [&](Note& n) { n.favorite = !n.favorite; n.searchable = texts[pick(5)]; }); break;
          case 5: removeNote(id); break;
          case 6:
            // The same note may get Tag-1 several times under different assignment identifiers. It
            // must still be listed once, and the whole re-read decides whether the update treated
            // the repeat properly.
            put(std::vector<TagAssignment>{TagAssignment(QString("TagAssignment-%1").arg(assignments++), "Tag-1", id)});
            break;
          case 7:
            ASSERT_TRUE(store_->write([&](db::Connection& c) {
              // Removes all assignments of the note, which may be none at all. Zero is fine here,
              // so only a failed deletion counts as an error.
              return objects::remove<TagAssignment>(c, db::Predicate::equal("noteIdentifier", id)).has_value();
            }));
            break;
        }
      }
    });
    // Each step builds on the list left by the one before, so after the first failure the rest
    // would mostly repeat it. The step number in the trace names the place to look.
    if (HasFatalFailure() || HasNonfatalFailure()) return;
  }
}

// A deletion noticed by the poll is read on the worker; a write of this process taken before
// that read comes back makes it stale: it is dropped, and every delivered change still fits.
TEST_F(RefreshAgreement, AWorkerLookOvertakenByANewerOneIsDropped) {
  std::vector<Note> notes;
  for (int i = 1; i <= 6; ++i) notes.push_back(note(QString("Note-%1").arg(i), "Folder-1", i * 10));
  put(notes);
  fetch(QString("Folder-1"));
  queue_->runPending();
  const QStringList before = listed();

  unreported("DELETE FROM Note WHERE identifier = 'Note-3'");
  queue_->advance(FetchedNotesController::kExternalChangePollMs);  // hands the look to the worker
  // The count is still 6 because the poll has only handed the read to the worker. The two writes
  // that follow are then taken over on the main thread, and the worker's result, which may
  // describe the store before them, has to give way.
  EXPECT_EQ(controller_->count(), 6) << "not read on this thread";
  EXPECT_TRUE(delegate_->changes.empty());
  put(std::vector<Note>{note("Note-N", "Folder-1", 35)});
  edit("Note-1", [](Note& n) { n.dateEdited = 99; });
  queue_->runPending();
  settle();
  // A second poll, because the look that knew of the deletion may have been dropped. The deletion
  // must then be found again and not be lost with it.
  queue_->advance(FetchedNotesController::kExternalChangePollMs);
  settle();

  const QStringList expected{"Note-1", "Note-6", "Note-5", "Note-4", "Note-N", "Note-2"};
  EXPECT_EQ(listed(), expected);
  ASSERT_FALSE(delegate_->changes.empty());
  // The number of changes depends on timing, so they are replayed one after another on the list
  // the owner started with. What an inserted row was at that moment is no longer known, hence the
  // placeholder; the bounds and the final length are what is checked here, while the identifiers
  // are compared on the controller.
  QStringList shown = before;
  for (const Change& change : delegate_->changes) {
    // Each change fits the list as the owner holds it: rows deleted at their old positions,
    // inserted at their new ones.
    for (auto it = change.deletions.rbegin(); it != change.deletions.rend(); ++it) {
      ASSERT_LT(*it, shown.size());
      shown.removeAt(*it);
    }
    for (qint64 at : change.insertions) shown.insert(at, QString("?"));
  }
  EXPECT_EQ(shown.size(), expected.size());
}

// The upload of a large store writes the change tags of its notes back a batch at a time, a
// commit each, between turns of the main loop. The lists show nothing of them: no batch reaches
// the list (nothing placed again, nothing told as modified), the store reads for a batch follow
// the batch and not the number of notes (the pages read for the same batch among 300 and among
// 6,000 notes differ by a deeper tree at most), and the list still shows every note in its
// place, each read as the store now holds it, the identifiers read with it kept.
TEST_F(LiveQuery, AnUploadOfEveryNoteTellsTheListNothingAndTheListStaysRight) {
  // Turned on before the first fetch, so that each result brings the identifiers of its rows. The
  // test later demands that they outlive the whole upload.
  controller_->setReadsIdentifiers(true);
  const QString text = QString("words of a longer note ").repeated(80);
  int made = 0;
  auto addNotes = [&](int count, double firstEdited) {
    std::vector<Note> notes;
    for (int i = 0; i < count; ++i, ++made) {
      // All three lists get plenty of rows: a third of the notes are in Folder-1, every fifth is a
      // favourite, and each text contains "longer". Only seven different summaries and one
      // creation date for all leave long runs of ties in two of the sort orders.
      notes.push_back(note(QString("Note-%1").arg(made), i % 3 ? kUnfiled : "Folder-1", firstEdited + i, text,
                           i % 5 == 0, QString("summary %1").arg(i % 7)));
    }
    put(notes);
  };
  const FilterCase lists[] = {
      {"the whole list by date edited", kAll, {}, false, {}, SortField::dateEdited, SortDirection::descending, {}},
      {"a folder by summary", QString("Folder-1"), {}, false, {}, SortField::summary, SortDirection::ascending, {}},
      {"a search among the favourites", kAll, "longer", true, {}, SortField::dateCreated, SortDirection::descending, {}},
  };
  // Every listed note gets a new change tag, 40 a write; the pages read by the list's looks.
  auto upload = [&](const FilterCase& list, const QString& tag) -> qint64 {
    // The helper returns the pages read for the first batch only, so that the two calls for a list
    // compare the same amount of work. Later batches are run to see that they too tell the
    // delegate nothing.
    SCOPED_TRACE(list.name);
    fetch(list.folder, list.search, list.favorites, list.tags, list.field, list.direction);
    queue_->runPending();
    delegate_->changes.clear();
    const QStringList before = listed();
    EXPECT_FALSE(before.isEmpty());
    std::vector<IndexPath> all;
    for (qint64 i = 0; i < before.size(); ++i) all.push_back(IndexPath{0, i});
    EXPECT_EQ(controller_->noteIdentifiersAtIndexPaths(all, IndexPathOrder::same), before);
    qint64 pages = 0;
    // Steps through the list 40 notes at a time, with a shorter last batch: 300 listed notes give
    // seven full batches and one of 20. One write holds a batch, so the controller sees one commit
    // for it.
    for (qsizetype first = 0; first < before.size(); first += 40) {
      EXPECT_TRUE(store_->write([&](db::Connection&) {
        for (qsizetype i = first; i < std::min(before.size(), first + 40); ++i) {
          if (!store_->updateCloudMetadata(before[i], tag.toUtf8())) return false;
        }
        return true;
      }));
      // Taken after the write has finished, so that the pages the upload itself reads are not
      // counted. What remains is the cost of the controller's look at the commit.
      const qint64 start = pagesRead(*store_->connection());
      queue_->runPending();
      if (first == 0) pages = pagesRead(*store_->connection()) - start;
    }
    EXPECT_TRUE(delegate_->changes.empty()) << delegate_->changes.size() << " changes, the first with "
                                            << (delegate_->changes.empty() ? 0 : delegate_->changes[0].modifications.size())
                                            << " modifications";
    // The same identifiers are asked for a second time and must cost no page at all. That is only
    // possible if they were kept through all the commits, which is right because a change of
    // metadata moves no row.
    const qint64 start = pagesRead(*store_->connection());
    EXPECT_EQ(controller_->noteIdentifiersAtIndexPaths(all, IndexPathOrder::same), before);
    EXPECT_EQ(pagesRead(*store_->connection()) - start, 0) << "identifiers read again";
    EXPECT_EQ(listed(), before);
    for (qint64 i = 0; i < controller_->count(); ++i) {
      // The list reported no modification, but it may not hand out old notes either. Every row is
      // read and must carry the tag written last, so rows held in memory have to be refreshed or
      // dropped without telling the delegate.
      EXPECT_EQ(controller_->noteAtIndex(i).cloudMetadata, std::optional<QByteArray>(tag.toUtf8())) << i;
    }
    // What a new fetch finds is what the list shows.
    fetch(list.folder, list.search, list.favorites, list.tags, list.field, list.direction);
    EXPECT_EQ(listed(), before);
    return pages;
  };
  addNotes(300, 100000);
  std::vector<qint64> small;
  // The tag contains the round and the name of the list, so each upload writes a value that the
  // notes do not have yet. Writing an equal tag could hide a list that shows old metadata.
  for (const FilterCase& list : lists) small.push_back(upload(list, QString("first ") + list.name));
  addNotes(5700, 0);  // older: listed below the first ones
  for (const FilterCase& list : lists) {
    const qint64 large = upload(list, QString("second ") + list.name);
    const qint64 few = small[size_t(&list - lists)];
    // Twice the pages of the small store are allowed for a deeper tree, and at least 8, so that
    // tiny numbers do not make the test fail by chance: 3 pages allow 8, and 10 pages allow 20. A
    // look that went through all notes would grow about twentyfold with them.
    EXPECT_LE(large, std::max<qint64>(few * 2, 8)) << list.name << ": pages read for a batch of 40: " << few
                                                    << " among 300 notes, " << large << " among 6000";
  }
}

// ---------------------------------------------------------------- fetches on a worker, continued

TEST_F(LiveQuery, WritesDuringABackgroundFetchEndInTheFinalState) {
  put(std::vector<Note>{note("Note-1", "Folder-1", 1, "red"), note("Note-2", "Folder-1", 2, "red"),
                        note("Note-3", "Folder-1", 3, "blue")});
  fetch(QString("Folder-1"));
  controller_->setFilter(QString("Folder-1"), "red", false, FetchedNotesController::TagFilter(), SortField::dateEdited,
                         SortDirection::descending);
  int done = 0;
  controller_->performFetchInBackground([&] { ++done; });
  // Writes of every kind while the worker reads (or before it starts: either way the same end).
  put(std::vector<Note>{note("Note-4", "Folder-1", 4, "red")});
  edit("Note-1", [](Note& n) { n.dateEdited = 9; });
  edit("Note-2", [](Note& n) { n.searchable = "blue now"; });
  edit("Note-3", [](Note& n) { n.searchable = "red now"; });
  removeNote("Note-4");
  while (done == 0 || controller_->isFetching()) {
    queue_->waitForTask(100);
    queue_->runPending();
  }
  queue_->runPending();
  EXPECT_EQ(done, 1);
  EXPECT_EQ(listed(), (QStringList{"Note-1", "Note-3"}));
}

// The manager, the controller and its worker all outlive the file here. The first background fetch
// makes sure that the worker has already read the old file before it is replaced, so a connection
// or list it kept from then would be noticed.
TEST_F(LiveQuery, AStoreMadeAnewAtTheSamePlaceIsReadByTheNextBackgroundFetch) {
  put(std::vector<Note>{note("Note-Old1", "Folder-1", 1), note("Note-Old2", "Folder-1", 2),
                        note("Note-Old3", "Folder-1", 3)});
  controller_->setFilter(QString("Folder-1"), QString(), false, FetchedNotesController::TagFilter(),
                         SortField::dateEdited, SortDirection::descending);
  bool first = false;
  controller_->performFetchInBackground([&] { first = true; });
  while (!first) {
    queue_->waitForTask(100);
    queue_->runPending();
  }
  ASSERT_EQ(listed(), (QStringList{"Note-Old3", "Note-Old2", "Note-Old1"}));

  // The store is thrown away and made again at the same place while a fetch is on its way:
  // that fetch's result (rows of the old file) is never installed, and the worker reads the
  // new file.
  int done = 0;
  // Filled inside the callback, at the moment the owner would reload its list. Checking only at
  // the end could miss that the old notes were shown first and corrected by a later change.
  QStringList listedWhenDone;
  controller_->performFetchInBackground([&] {
    ++done;
    listedWhenDone = listed();
  });
  ASSERT_TRUE(QDir(store_->databaseBundleURL()).removeRecursively());
  ASSERT_TRUE(store_->createDatabase("another horse"));
  ASSERT_TRUE(removeDefaultRecords(*store_));
  // The new file starts without the records of SetUp. Folder-1 has to be there again, or the
  // filter would name an unknown folder and list every note.
  put(std::vector<Folder>{Folder("Folder-1", "One", std::nullopt, FolderType::regular)});
  put(std::vector<Note>{note("Note-New", "Folder-1", 1)});
  while (done == 0 || controller_->isFetching()) {
    queue_->waitForTask(100);
    queue_->runPending();
  }
  EXPECT_EQ(done, 1);
  EXPECT_EQ(listedWhenDone, QStringList{"Note-New"});
  EXPECT_EQ(listed(), QStringList{"Note-New"});

  done = 0;
  controller_->performFetchInBackground([&] { ++done; });
  while (done == 0) {
    queue_->waitForTask(100);
    queue_->runPending();
  }
  EXPECT_EQ(listed(), QStringList{"Note-New"});
}

TEST_F(LiveQuery, AControllerGoneWhileItsWorkerReadsDeliversNothing) {
  std::vector<Note> notes;
  for (int i = 0; i < 200; ++i) notes.push_back(note(QString("Note-%1").arg(i), "Folder-1", i, "red apple"));
  put(notes);
  fetch(QString("Folder-1"));
  bool done = false;
  controller_->setFilter(QString("Folder-1"), "apple", false, FetchedNotesController::TagFilter(),
                         SortField::dateEdited, SortDirection::descending);
  controller_->performFetchInBackground([&] { done = true; });
  // With this write a commit report can be waiting in addition to the result of the fetch, so the
  // controller goes away with both kinds of work under way.
  put(std::vector<Note>{note("Note-X", "Folder-1", 999, "apple")});
  controller_.reset();  // joins the worker
  // Runs the queue until a pass finds nothing more, as a task may post another one. Whatever the
  // worker or the commit left behind has then had its chance to reach the callback or the
  // delegate.
  while (queue_->runPending() > 0) {
  }
  EXPECT_FALSE(done);
  EXPECT_TRUE(delegate_->changes.empty());
}

// A list that keeps every row's identifier gets them with each result: read on the worker
// for a background fetch, exactly the identifiers, in the order, of a fetch on the main thread
// (a long result is read in one pass, a short one row by row). The first change of the result
// lets them go; the identifiers asked for after it are read from the store as before.
TEST_F(LiveQuery, AResultBringsTheIdentifiersOfItsRowsInListOrder) {
  std::vector<Note> notes;
  // The expected counts follow from the remainders. Of 700 notes a quarter goes to Folder-2, which
  // leaves 525 in Folder-1. "Red" is in every fifth text, 140 in all, of which the 35 with a
  // multiple of 20 are in Folder-2, leaving 105. The note in the Trash matches "red" as well and
  // must not raise the count for All.
  for (int i = 0; i < 700; ++i) {
    const QString text = i % 5 == 0 ? QStringLiteral("red apple %1").arg(i) : QStringLiteral("green %1").arg(i);
    notes.push_back(note(QStringLiteral("Note-%1").arg(i), i % 4 == 0 ? "Folder-2" : "Folder-1", (i * 7919) % 700,
                         text, false, {}, i));
  }
  notes.push_back(note("Note-T", kTrash, 5, "red apple"));
  put(notes);
  controller_->setReadsIdentifiers(true);
  struct Case {
    const char* name;
    QString folder;
    QString search;
    SortField field = SortField::dateEdited;
    qint64 expectedCount;
  };
  const Case cases[] = {
      {"All", kAll, {}, SortField::dateCreated, 700},
      {"a folder", "Folder-1", {}, SortField::dateEdited, 525},
      {"a search", "Folder-1", "RED", SortField::dateEdited, 105},
      {"a search with no result", kAll, "purple", SortField::dateEdited, 0},
  };
  FetchedNotesController synchronous(*store_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    synchronous.setFilter(c.folder, c.search, false, FetchedNotesController::TagFilter(), c.field,
                          SortDirection::descending);
    synchronous.performFetch();
    QStringList expected;
    for (qint64 i = 0; i < synchronous.count(); ++i) expected << synchronous.noteAtIndex(i).identifier;
    ASSERT_EQ(expected.size(), c.expectedCount);

    // A filter overtaken by this one is never delivered.
    controller_->setFilter(c.folder, "green", false, FetchedNotesController::TagFilter(), c.field,
                           SortDirection::ascending);
    controller_->performFetchInBackground([] { ADD_FAILURE() << "an overtaken fetch was delivered"; });
    controller_->setFilter(c.folder, c.search, false, FetchedNotesController::TagFilter(), c.field,
                           SortDirection::descending);
    bool done = false;
    controller_->performFetchInBackground([&] {
      // Set before the assertions, because a failed ASSERT leaves the callback at once. The loop
      // below would otherwise wait for a flag that nobody sets.
      done = true;
      // As the owner's reload finds them, before anything else ran.
      const NoteIdentifierList* identifiers = controller_->resultIdentifiers();
      ASSERT_NE(identifiers, nullptr);
      EXPECT_EQ(identifiers->toStringList(), expected);
    });
    while (!done) {
      queue_->waitForTask(100);
      queue_->runPending();
    }
    EXPECT_EQ(listed(), expected);
    std::vector<IndexPath> all;
    for (qint64 i = 0; i < controller_->count(); ++i) all.push_back({0, i});
    EXPECT_EQ(controller_->noteIdentifiersAtIndexPaths(all, IndexPathOrder::same), expected);

    // The same from a fetch on the main thread.
    controller_->performFetch();
    ASSERT_NE(controller_->resultIdentifiers(), nullptr);
    EXPECT_EQ(controller_->resultIdentifiers()->toStringList(), expected);
  }

  // A change of the result lets them go; what is asked afterwards comes from the store.
  fetch(QString("Folder-1"));
  ASSERT_NE(controller_->resultIdentifiers(), nullptr);
  // The date 10000 puts the new note on top, so every identifier of the former result would now be
  // one position off. This is why the kept list is given up with the change: position 0 must
  // answer Note-New, read from the store.
  put(std::vector<Note>{note("Note-New", "Folder-1", 10000)});
  while (delegate_->changes.empty()) {
    queue_->waitForTask(100);
    queue_->runPending();
  }
  EXPECT_EQ(controller_->resultIdentifiers(), nullptr);
  EXPECT_EQ(controller_->noteIdentifiersAtIndexPaths({{0, 0}, {0, 1}}, IndexPathOrder::same).value(0), "Note-New");
  EXPECT_EQ(controller_->noteIdentifiersAtIndexPaths({{0, 0}, {0, 1}}, IndexPathOrder::same).value(1),
            listed().value(1));

  // An owner that keeps no identifiers gets none.
  FetchedNotesController plain(*store_);
  // Identifiers are read only on request. This controller did not call setReadsIdentifiers, so it
  // gets none, and callers must be ready for a null pointer even after a successful fetch.
  plain.setFilter(kAll, {}, false, FetchedNotesController::TagFilter(), SortField::dateEdited,
                  SortDirection::descending);
  plain.performFetch();
  EXPECT_EQ(plain.resultIdentifiers(), nullptr);
}

// The worker keeps what it read between results while the store stays as it was; a write in
// between (here a row handle given to another note, and a note more) must not leave it behind.
TEST_F(LiveQuery, ABackgroundResultAfterAWriteBringsTheStoresIdentifiers) {
  put(std::vector<Note>{note("Note-1", "Folder-1", 1, "plum"), note("Note-2", "Folder-1", 2, "plum")});
  controller_->setReadsIdentifiers(true);
  auto fetchInBackground = [&](const QString& search) {
    controller_->setFilter("Folder-1", search, false, FetchedNotesController::TagFilter(), SortField::dateEdited,
                           SortDirection::descending);
    bool done = false;
    QStringList identifiers;
    controller_->performFetchInBackground([&] {
      done = true;
      // The list belongs to the controller and is gone with the next change, so it is copied out
      // here. If there is none, the result stays empty and the comparison fails, with no need for
      // a separate check.
      if (const NoteIdentifierList* read = controller_->resultIdentifiers()) identifiers = read->toStringList();
    });
    while (!done) {
      queue_->waitForTask(100);
      queue_->runPending();
    }
    return identifiers;
  };
  EXPECT_EQ(fetchInBackground({}), (QStringList{"Note-2", "Note-1"}));
  // Done between two background fetches. The first has let the worker read the whole list; now the
  // row of Note-2 can pass to Note-3, and Note-4 is added. An identifier kept for the old row
  // would answer Note-2, and a kept list would miss Note-4, which must be in the full list but not
  // among the hits for "plum".
  ASSERT_TRUE(store_->write([&](db::Connection& c) {
    if (objects::remove<Note>(c, db::Predicate::equal(RealmNoteKeys::identifier, "Note-2")) != 1) return false;
    Note replacement = note("Note-3", "Folder-1", 2, "plum");
    Note another = note("Note-4", "Folder-1", 3, "pear");
    return objects::insert(c, replacement) && objects::insert(c, another);
  }));
  queue_->runPending();
  EXPECT_EQ(fetchInBackground({}), (QStringList{"Note-4", "Note-3", "Note-1"}));
  EXPECT_EQ(fetchInBackground("plum"), (QStringList{"Note-3", "Note-1"}));
}

// A search on the worker after it read the whole list of the same folder and order takes its
// hits from that list: they must be the hits, in the order, with the identifiers, of the same
// search read from the store on the main thread (equal keys in store order, the Trash left out
// of All), in every sort order; one that every row of the list matches takes the list's own
// identifiers; a search the whole list does not cover (favourites only) and
// one after a write (a note added, one deleted, one moved to the Trash, one whose text no
// longer matches) must still find the store's hits, not those of the list read before, and so
// must the next letter, after the worker read the whole list again.
TEST_F(LiveQuery, ASearchNarrowingTheWorkersWholeListGivesTheStoresHitsInOrder) {
  std::vector<Note> notes;
  for (int i = 0; i < 600; ++i) {
    const QString text = i % 3 == 0 ? QStringLiteral("red apple %1").arg(i) : QStringLiteral("green pear %1").arg(i);
    // Few distinct keys, so that runs of equal keys are long.
    notes.push_back(note(QStringLiteral("Note-%1").arg(i), i % 4 == 0 ? "Folder-2" : "Folder-1", (i * 7919) % 37, text,
                         i % 5 == 0, QStringLiteral("summary %1").arg((i * 31) % 23), (i * 13) % 41));
  }
  notes.push_back(note("Note-T", kTrash, 5, "red apple"));
  put(notes);
  controller_->setReadsIdentifiers(true);
  FetchedNotesController synchronous(*store_);
  auto inBackground = [&](const QString& folder, const QString& search, bool favorites, SortField field,
                          SortDirection direction) {
    controller_->setFilter(folder, search, favorites, FetchedNotesController::TagFilter(), field, direction);
    bool done = false;
    QStringList identifiers;
    controller_->performFetchInBackground([&] {
      done = true;
      if (const NoteIdentifierList* read = controller_->resultIdentifiers()) identifiers = read->toStringList();
    });
    while (!done) {
      queue_->waitForTask(100);
      queue_->runPending();
    }
    // The rows and the identifiers that came with the result are two separate answers about the
    // same list. They are compared after every fetch, since narrowing a list could filter one and
    // leave the other behind.
    EXPECT_EQ(listed(), identifiers);
    return identifiers;
  };
  auto fromStore = [&](const QString& folder, const QString& search, bool favorites, SortField field,
                       SortDirection direction) {
    synchronous.setFilter(folder, search, favorites, FetchedNotesController::TagFilter(), field, direction);
    synchronous.performFetch();
    QStringList out;
    for (qint64 i = 0; i < synchronous.count(); ++i) out << synchronous.noteAtIndex(i).identifier;
    return out;
  };
  struct Case {
    const char* name;
    QString folder;
    QString search;
    bool favorites;
    SortField field;
    SortDirection direction;
  };
  const auto down = SortDirection::descending;
  const auto up = SortDirection::ascending;
  const Case cases[] = {
      {"All, edited, descending", kAll, "red", false, SortField::dateEdited, down},
      {"All, edited, ascending", kAll, "APPLE", false, SortField::dateEdited, up},
      {"a folder, created", "Folder-1", "pear", false, SortField::dateCreated, down},
      {"a folder, summary, descending", "Folder-2", "apple", false, SortField::summary, down},
      {"All, summary, ascending, two words", kAll, "green 1", false, SortField::summary, up},
      {"every note matches", kAll, "e", false, SortField::dateEdited, down},
      {"every note of a folder matches, and notes elsewhere", "Folder-2", "e", false, SortField::summary, up},
      {"no note matches", kAll, "plum", false, SortField::dateEdited, down},
      {"favourites only: not the whole list", kAll, "red", true, SortField::dateEdited, down},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads the whole list first, so that the worker has something to narrow for the search that
    // follows. The case with favourites uses the same preparation, but its result cannot be taken
    // from that list and has to come from the store.
    const QStringList whole = inBackground(c.folder, {}, false, c.field, c.direction);
    EXPECT_EQ(whole, fromStore(c.folder, {}, false, c.field, c.direction));
    ASSERT_NE(controller_->resultIdentifiers(), nullptr);
    // A copy by value, as the pointer refers to the current result and the next fetch replaces it.
    // Holding the copy is also what makes it possible to ask afterwards whether the data is
    // shared.
    const NoteIdentifierList wholeIdentifiers = *controller_->resultIdentifiers();
    const QStringList expected = fromStore(c.folder, c.search, c.favorites, c.field, c.direction);
    EXPECT_EQ(inBackground(c.folder, c.search, c.favorites, c.field, c.direction), expected);
    // True where every row of the list matches, as with "e", which is in "red" as well as in
    // "green". In Folder-2 the same search also hits notes elsewhere, so the hits must be limited
    // to the rows of the list before the two are compared.
    if (expected == whole) {
      // Every row a hit: the list as it stands, its identifiers not copied (the list shown
      // keeps its rows).
      ASSERT_NE(controller_->resultIdentifiers(), nullptr);
      EXPECT_TRUE(controller_->resultIdentifiers()->isSharedWith(wholeIdentifiers));
    }
    // The next letter narrows the same whole list again.
    EXPECT_EQ(inBackground(c.folder, c.search + "1", c.favorites, c.field, c.direction),
              fromStore(c.folder, c.search + "1", c.favorites, c.field, c.direction));
  }

  // Writes after the whole list was read: the search reads the store.
  const std::function<void()> writes[] = {
      [&] { put(std::vector<Note>{note("Note-New", "Folder-1", 20, "red apple new")}); },
      [&] { removeNote("Note-3"); },
      [&] { edit("Note-6", [](Note& n) { n.folderIdentifier = kTrash; }); },
      [&] { edit("Note-9", [](Note& n) { n.searchable = "green pear"; }); },
      [&] { edit("Note-12", [](Note& n) { n.dateEdited = 1000; }); },
  };
  int step = 0;
  for (const auto& write : writes) {
    SCOPED_TRACE(step++);
    // Refreshes the worker's whole list just before the write, so that in every step it is exactly
    // one write behind. Without this the later steps might have no kept list to be misled by.
    inBackground(kAll, {}, false, SortField::dateEdited, down);
    write();
    queue_->runPending();
    const QStringList expected = fromStore(kAll, "red", false, SortField::dateEdited, down);
    EXPECT_EQ(inBackground(kAll, "red", false, SortField::dateEdited, down), expected);
    // The worker reads the whole list again after that search; the next letter narrows it.
    const QDeadlineTimer guard(60'000);
    while (controller_->isFetching() && !guard.hasExpired()) queue_->waitForTask(10);
    EXPECT_EQ(inBackground(kAll, "red 1", false, SortField::dateEdited, down),
              fromStore(kAll, "red 1", false, SortField::dateEdited, down));
  }
  const QStringList hits = fromStore(kAll, "red", false, SortField::dateEdited, down);
  EXPECT_TRUE(hits.contains("Note-New"));
  // The date 1000 is above all others, as the remainders stop at 36 and Note-New has 20. Note-T
  // has matched from the start but lies in the Trash, so it is checked along with the notes that
  // the writes took away.
  EXPECT_EQ(hits.first(), "Note-12");
  for (const char* gone : {"Note-3", "Note-6", "Note-9", "Note-T"}) EXPECT_FALSE(hits.contains(gone)) << gone;
}

// ---------------------------------------------------------------- the diff itself

TEST(ResultDiff, MovesAreDeletionsAndInsertionsModificationsUseNewPositions) {
  struct Case {
    const char* name;
    // The rows are bare handles, in list order. Changed holds rows that were written, replaced
    // those whose handle now belongs to another note; both may name rows that are in neither list.
    std::vector<qint64> before, after;
    std::unordered_set<qint64> changed, replaced;
    std::vector<qint64> deletions, insertions, modifications;
  };
  // Rows that keep their order among themselves stay, and the others are moved. From {1, 2, 3, 4}
  // to {4, 1, 2, 3} only row 4 goes, from old position 3 to new position 0, and as a moved row it
  // is not listed as modified. In {1, 2} to {9, 1, 2} row 2 stays and is modified at its new
  // position 2. The changed row 7 is in no list and is ignored.
  const Case cases[] = {
      {"nothing", {1, 2, 3}, {1, 2, 3}, {}, {}, {}, {}, {}},
      {"modified", {1, 2, 3}, {1, 2, 3}, {2, 7}, {}, {}, {}, {1}},
      {"one row to the top", {1, 2, 3, 4}, {4, 1, 2, 3}, {4}, {}, {3}, {0}, {}},
      {"swap", {1, 2}, {2, 1}, {}, {}, {1}, {0}, {}},
      {"insert and delete", {1, 2, 3}, {1, 9, 3}, {9}, {}, {1}, {1}, {}},
      {"modified after an insertion", {1, 2}, {9, 1, 2}, {2}, {}, {}, {0}, {2}},
      {"reused handle", {1, 2}, {1, 2}, {2}, {2}, {1}, {1}, {}},
      {"empty to full", {}, {5, 6}, {}, {}, {}, {0, 1}, {}},
      {"full to empty", {5, 6}, {}, {}, {}, {0, 1}, {}, {}},
      {"reversal keeps one row", {1, 2, 3}, {3, 2, 1}, {}, {}, {1, 2}, {0, 1}, {}},
  };
  // The same with handles far apart (a store whose rows were deleted in between): the
  // handles are then looked up another way, with the same outcome.
  auto spread = [](qint64 row) { return row * 1000003 + 7; };
  for (bool sparse : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (sparse ? " (sparse)" : ""));
      auto rows = [&](const std::vector<qint64>& in) {
        std::vector<qint64> out;
        for (qint64 row : in) out.push_back(sparse ? spread(row) : row);
        return out;
      };
      // The two sets have to go through the same mapping as the lists. Otherwise no changed or
      // replaced row would be found in the sparse round.
      auto set = [&](const std::unordered_set<qint64>& in) {
        std::unordered_set<qint64> out;
        for (qint64 row : in) out.insert(sparse ? spread(row) : row);
        return out;
      };
      const ResultChange change = diffResults(rows(c.before), rows(c.after), set(c.changed), set(c.replaced));
      EXPECT_EQ(change.deletions, c.deletions);
      EXPECT_EQ(change.insertions, c.insertions);
      EXPECT_EQ(change.modifications, c.modifications);
    }
  }
}

}  // namespace
