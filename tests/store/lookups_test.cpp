/*
 * Exercises the read side of NoteManager against a real store: lookups by identifier, walks
 * through the folder tree, the query for notes carrying several tags, and reads that are made to
 * fail. The fixture opens a new store for each test, and the tests fill it through one insert
 * helper before they query it. Two families of reads are contrasted: the plain accessors answer
 * with something empty when there is nothing to show, while the status-bearing reads keep a
 * missing row apart from a failed read.
 */
#include <gtest/gtest.h>

#include "store/StoreTestSupport.h"
#include "support/Seams.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

// Holds the open store shared by a test's steps. GoogleTest builds a new fixture object for each
// test, so rows put by one test are not seen through this member in another.
class Lookups : public StoreFixture {
 protected:
  // The base fixture is set up first because the store is created from it. A fatal assertion here
  // makes GoogleTest skip the test body, so the bodies may dereference the store without checking
  // it.
  void SetUp() override {
    StoreFixture::SetUp();
    store_ = createdStore();
    ASSERT_TRUE(store_);
  }

  // Inserts the rows in the order given, which matters to tests that expect store order. The
  // assertion returns from this helper only; the calling test is marked as failed but goes on.
  template <class T>
  void put(std::vector<T> rows) {
    ASSERT_TRUE(insertRows(*store_, rows));
  }

  // A parent of nullopt makes a top-level folder. An empty string is a different value, and the
  // tree test relies on that difference.
  static Folder folder(const QString& id, const QString& name, std::optional<QString> parent,
                       FolderType type = FolderType::regular) {
    return Folder(id, name, std::move(parent), type);
  }
  // Notes made here differ only in identifier and folder; a test that needs metadata or text sets
  // those fields afterwards.
  static Note note(const QString& id, const QString& folder) {
    return Note(id, "", 0, 0, "", folder, "", false, 0, 0);
  }

  std::unique_ptr<NoteManager> store_;
};

// Every accessor must cope with a manager whose store was never opened, giving an empty list, an
// empty optional or zero according to its return type.
TEST_F(Lookups, EveryLookupAnswersEmptyWithoutAStore) {
  auto closed = manager();
  const Folder someFolder = folder("Folder-1", "x", std::nullopt);
  EXPECT_TRUE(closed->allFolders().empty());
  EXPECT_TRUE(closed->allObjects<Note>().empty());
  EXPECT_TRUE(closed->allContents().empty());
  EXPECT_TRUE(closed->allAttachments().empty());
  EXPECT_TRUE(closed->allTags().empty());
  EXPECT_FALSE(closed->attachmentWithIdentifier("Attachment-1"));
  EXPECT_FALSE(closed->contentWithIdentifier("Content-1"));
  EXPECT_FALSE(closed->folderWithIdentifier("Folder-1"));
  EXPECT_FALSE(closed->noteWithIdentifier("Note-1"));
  EXPECT_FALSE(closed->purseWithIdentifier("Purse-BlobPassword"));
  EXPECT_FALSE(closed->tagWithIdentifier("Tag-1"));
  EXPECT_FALSE(closed->tagAssignmentWithIdentifier("TagAssignment-1"));
  EXPECT_FALSE(closed->cloudMetadataForRecordName("Note-1"));
  EXPECT_FALSE(closed->contentForNote("Note-1"));
  EXPECT_TRUE(closed->attachmentIdentifiersForNote("Note-1").isEmpty());
  EXPECT_TRUE(closed->tagAssignmentsForNote("Note-1").empty());
  EXPECT_TRUE(closed->childFolders(std::nullopt).empty());
  // The walk adds to the list it is handed, so with no store to read the caller's own entries
  // still come back unchanged.
  EXPECT_EQ(closed->descendantFolderIdentifiers(someFolder, {"kept"}), QStringList{"kept"});
  EXPECT_TRUE(closed->ancestorFolderIdentifiers("Folder-1").isEmpty());
  // The right identifier is not enough: without an open store even the built-in Trash folder is
  // not reported as trash.
  EXPECT_FALSE(closed->isTrashFolder(HardcodedFolderIdentifiers::trash));
  EXPECT_FALSE(closed->notesWithAllTags({"Tag-1"}));
  EXPECT_EQ(closed->tagAssignmentCountForTag("Tag-1"), 0);
  EXPECT_EQ(closed->tagAssignmentCountForTagOnOtherNotes("Tag-1", "Note-1"), 0);
  EXPECT_EQ(closed->noteCountInFolder("Folder-1"), 0);
  EXPECT_FALSE(closed->allNotesResults());
}

// The rows are spread so that a wrong answer shows up: two notes share a folder, Note-1 has the
// first and third attachments, and Tag-3 has no assignment.
TEST_F(Lookups, ObjectsByIdentifierNoteAndRecordName) {
  Note withMetadata = note("Note-1", "Folder-1");
  // Only Note-1 gets metadata, so that the cases below can tell a row with metadata from a row
  // without it.
  withMetadata.cloudMetadata = QByteArray("system fields");
  put(std::vector<Note>{withMetadata, note("Note-2", "Folder-1")});
  put(std::vector<Content>{Content("Content-1", "Note-1", QByteArray("c")), Content("Content-2", "Note-2")});
  put(std::vector<Attachment>{Attachment("Attachment-1", "Note-1", "a", "t"), Attachment("Attachment-2", "Note-2", "b", "t"),
                              Attachment("Attachment-3", "Note-1", "c", "t")});
  put(std::vector<Tag>{Tag("Tag-1", "zeta", QByteArray("t")), Tag("Tag-2", "Alpha"), Tag("Tag-3", "beta")});
  put(std::vector<TagAssignment>{TagAssignment("TagAssignment-1", "Tag-1", "Note-1"),
                                 TagAssignment("TagAssignment-2", "Tag-2", "Note-1")});
  put(std::vector<Folder>{folder("Folder-1", "F", std::nullopt)});
  put(std::vector<Purse>{Purse(HardcodedPurseIdentifiers::blobPassword, "pw", QByteArray("p"))});

  EXPECT_EQ(store_->noteWithIdentifier("Note-2")->identifier, "Note-2");
  EXPECT_EQ(store_->contentWithIdentifier("Content-2")->noteIdentifier, "Note-2");
  EXPECT_EQ(store_->attachmentWithIdentifier("Attachment-3")->filename, "c");
  EXPECT_EQ(store_->tagWithIdentifier("Tag-3")->name, "beta");
  EXPECT_EQ(store_->tagAssignmentWithIdentifier("TagAssignment-2")->tagIdentifier, "Tag-2");
  EXPECT_EQ(store_->folderWithIdentifier("Folder-1")->name, "F");
  EXPECT_EQ(store_->purseWithIdentifier(HardcodedPurseIdentifiers::blobPassword)->value, "pw");
  // Identifiers are compared with regard to case, and a lookup stays within its own type:
  // Content-2 exists, but not as a note.
  EXPECT_FALSE(store_->noteWithIdentifier("note-2"));
  EXPECT_FALSE(store_->noteWithIdentifier("Content-2"));

  struct MetadataCase {
    QString recordName;
    std::optional<QByteArray> expected;
  };
  // The record name alone must lead to the right type of row. A row without metadata, a missing
  // row and a name of no known type all give the same nullopt, so a caller cannot tell them apart
  // here.
  const MetadataCase cases[] = {
      {"Note-1", QByteArray("system fields")},
      {"Note-2", std::nullopt},  // never uploaded
      {"Content-1", QByteArray("c")},
      {"Tag-1", QByteArray("t")},
      {"Purse-BlobPassword", QByteArray("p")},
      {"Folder-1", std::nullopt},
      {"Note-404", std::nullopt},
      {"Unknown-1", std::nullopt},
      {HardcodedFolderIdentifiers::trash, std::nullopt},
      {"", std::nullopt},
  };
  // Comparing optionals keeps nullopt distinct from an empty byte array, so returning empty bytes
  // for absent metadata would fail.
  for (const auto& c : cases) EXPECT_EQ(store_->cloudMetadataForRecordName(c.recordName), c.expected) << qPrintable(c.recordName);

  EXPECT_EQ(store_->contentForNote("Note-1")->identifier, "Content-1");
  EXPECT_FALSE(store_->contentForNote("Note-404"));
  // Attachment-2 lies between these two but belongs to Note-2, so the result shows that the list
  // is filtered by note.
  EXPECT_EQ(store_->attachmentIdentifiersForNote("Note-1"), (QStringList{"Attachment-1", "Attachment-3"}));
  EXPECT_TRUE(store_->attachmentIdentifiersForNote("Note-404").isEmpty());
  EXPECT_EQ(store_->tagAssignmentsForNote("Note-1").size(), 2u);
  EXPECT_EQ(store_->tagAssignmentCountForTag("Tag-1"), 1);
  EXPECT_EQ(store_->tagAssignmentCountForTag("Tag-3"), 0);
  // Tag-1 is assigned once, to Note-1. Leaving out Note-1 gives 0, leaving out Note-2 gives 1, and
  // an empty note identifier leaves out nothing, which also gives 1.
  EXPECT_EQ(store_->tagAssignmentCountForTagOnOtherNotes("Tag-1", "Note-1"), 0);
  EXPECT_EQ(store_->tagAssignmentCountForTagOnOtherNotes("Tag-1", "Note-2"), 1);
  EXPECT_EQ(store_->tagAssignmentCountForTagOnOtherNotes("Tag-1", ""), 1);
  EXPECT_EQ(store_->tagAssignmentCountForTagOnOtherNotes("Tag-3", "Note-2"), 0);
  EXPECT_EQ(store_->noteCountInFolder("Folder-1"), 2);
  EXPECT_EQ(store_->noteCountInFolder("folder-1"), 0);
  EXPECT_EQ(store_->allContents().size(), 2u);
  EXPECT_EQ(store_->allAttachments().size(), 3u);
  // The tags were inserted as zeta, Alpha, beta, so the expected list can only come from sorting
  // by name, not from insertion order.
  QStringList tagNames;
  for (const auto& tag : store_->allTags()) tagNames << tag.name;
  EXPECT_EQ(tagNames, (QStringList{"Alpha", "beta", "zeta"}));  // the store's (code point) order
  EXPECT_TRUE(store_->isTrashFolder(HardcodedFolderIdentifiers::trash));
  EXPECT_FALSE(store_->isTrashFolder(QString(HardcodedFolderIdentifiers::trash).toLower()));
}

// The data mixes a normal tree with damaged shapes: two folders that are each other's parent, a
// folder hanging off that loop, a folder that is its own parent, and one with an empty parent. A
// walk that did not remember where it had been would never end on the loops.
TEST_F(Lookups, FolderTreeWalksStopAtCycles) {
  put(std::vector<Folder>{
      folder("Folder-root", "root", std::nullopt),
      folder("Folder-B", "b", QString("Folder-root")),
      folder("Folder-A", "a", QString("Folder-root"), FolderType::smart),
      folder("Folder-A1", "a1", QString("Folder-A")),
      folder("Folder-blank-parent", "blank", QString("")),
      folder("Folder-X", "x", QString("Folder-Y")),  // X and Y hold each other
      folder("Folder-Y", "y", QString("Folder-X")),
      folder("Folder-Z", "z", QString("Folder-Y")),
      folder("Folder-self", "self", QString("Folder-self")),
      folder(HardcodedFolderIdentifiers::trash, "Trash", std::nullopt, FolderType::trash),
  });
  // Reduces folders to their identifiers, keeping the order, so that order is part of each
  // comparison.
  auto ids = [](const std::vector<Folder>& folders) {
    QStringList out;
    for (const auto& f : folders) out << f.identifier;
    return out;
  };
  // Only folders whose parent is absent are top level; "" is not absent.
  EXPECT_EQ(ids(store_->childFolders(std::nullopt)), (QStringList{"Folder-root", HardcodedFolderIdentifiers::trash}));
  const Folder root = *store_->folderWithIdentifier("Folder-root");
  // Folder-A is smart and Folder-B regular. Sorting by type upwards puts A first and downwards
  // puts B first; the name key would only decide between folders of equal type.
  EXPECT_EQ(ids(store_->childFolders(root, {{RealmFolderKeys::type, true}, {RealmFolderKeys::name, true}})),
            (QStringList{"Folder-A", "Folder-B"}));
  EXPECT_EQ(ids(store_->childFolders(root, {{RealmFolderKeys::type, false}})), (QStringList{"Folder-B", "Folder-A"}));
  // With no sort keys the children come back as they were inserted, B before A, which also shows
  // that they are not ordered by identifier.
  EXPECT_EQ(ids(store_->childFolders(root)), (QStringList{"Folder-B", "Folder-A"}));  // store order

  struct WalkCase {
    QString start;
    QStringList expected;
  };
  // The starting folder is never in its own result. From Folder-X the walk finds Y, whose children
  // are X and Z; X is the start and is skipped, leaving Y and Z. Folder-self has only itself as a
  // child, so its list is empty.
  const WalkCase walks[] = {
      {"Folder-root", {"Folder-B", "Folder-A", "Folder-A1"}},
      {"Folder-A1", {}},
      {"Folder-X", {"Folder-Y", "Folder-Z"}},
      {"Folder-Y", {"Folder-X", "Folder-Z"}},
      {"Folder-self", {}},
  };
  for (const auto& walk : walks) {
    const Folder start = *store_->folderWithIdentifier(walk.start);
    EXPECT_EQ(store_->descendantFolderIdentifiers(start), walk.expected) << qPrintable(walk.start);
    // Entries passed in stay at the front, and the descendants found are appended in the same
    // order as without them.
    EXPECT_EQ(store_->descendantFolderIdentifiers(start, {"given"}), QStringList{"given"} + walk.expected);
  }
  // Ancestors are listed from the nearest outwards. Folder-Z climbs to Y and then X, and stops
  // because X's parent is Y again. Folder-self stops before adding itself. The empty parent is
  // reported as an entry because it is not absent, and the climb ends there as no folder has that
  // identifier.
  EXPECT_EQ(store_->ancestorFolderIdentifiers("Folder-A1"), (QStringList{"Folder-A", "Folder-root"}));
  EXPECT_EQ(store_->ancestorFolderIdentifiers("Folder-Z"), (QStringList{"Folder-Y", "Folder-X"}));
  EXPECT_EQ(store_->ancestorFolderIdentifiers("Folder-self"), QStringList());
  EXPECT_EQ(store_->ancestorFolderIdentifiers("Folder-blank-parent"), QStringList{""});
}

// A note qualifies only if it carries every tag in the list. Note-1 has red and blue, Note-2 red,
// and Note-3 red and green.
TEST_F(Lookups, NotesWithAllTagsIsALiveQueryOverAnyNumberOfTags) {
  put(std::vector<Note>{note("Note-1", "F"), note("Note-2", "F"), note("Note-3", "G")});
  put(std::vector<TagAssignment>{
      TagAssignment("TagAssignment-1", "Tag-red", "Note-1"), TagAssignment("TagAssignment-2", "Tag-blue", "Note-1"),
      TagAssignment("TagAssignment-3", "Tag-red", "Note-2"), TagAssignment("TagAssignment-4", "Tag-green", "Note-3"),
      TagAssignment("TagAssignment-5", "Tag-gone", "Note-404"),  // a note that no longer exists
      TagAssignment("TagAssignment-6", "Tag-red", "Note-3"),
  });
  // Turns the query into identifiers sorted for a stable comparison, and passes nullopt on so that
  // "no query" stays distinct from an empty list.
  auto ids = [&](const QStringList& tags) -> std::optional<QStringList> {
    auto results = store_->notesWithAllTags(tags);
    if (!results) return std::nullopt;
    QStringList out;
    for (const auto& n : results->sorted({{RealmNoteKeys::identifier, true}}).all()) out << n.identifier;
    return out;
  };
  // No tags at all gives nullopt, not every note, so a caller has to treat an empty tag filter
  // separately.
  EXPECT_EQ(ids({}), std::nullopt);
  EXPECT_EQ(ids({"Tag-nothing"}), std::nullopt);
  // Both tags are in use, but blue is on Note-1 and green on Note-3, so no single note has the
  // pair.
  EXPECT_EQ(ids({"Tag-blue", "Tag-green"}), std::nullopt);
  // An assignment whose note is missing does not count as a match, although the tag itself is
  // assigned.
  EXPECT_EQ(ids({"Tag-gone"}), std::nullopt);
  EXPECT_EQ(ids({"Tag-red"}), (QStringList{"Note-1", "Note-2", "Note-3"}));
  EXPECT_EQ(ids({"Tag-red", "Tag-blue"}), QStringList{"Note-1"});
  // A repeated tag counts once. Comparing a note's matches with the length of the list would ask
  // for three here, while Note-1 can only supply two.
  EXPECT_EQ(ids({"Tag-red", "Tag-red", "Tag-blue"}), QStringList{"Note-1"});

  // The result is a query: it narrows inside the store and follows later writes.
  auto red = store_->notesWithAllTags({"Tag-red"});
  ASSERT_TRUE(red);
  // Of the three red notes only Note-3 is in folder G, so the extra condition leaves one.
  EXPECT_EQ(red->filtered(db::Predicate::equal(RealmNoteKeys::folderIdentifier, "G")).count(), 1);
  put(std::vector<Note>{note("Note-4", "G")});
  put(std::vector<TagAssignment>{TagAssignment("TagAssignment-7", "Tag-red", "Note-4")});
  // The same result object is asked again after the writes and now counts Note-4 as well, which
  // would fail if the matches had been copied when the query was made.
  EXPECT_EQ(red->count(), 4);

  // A note that carries 5,000 tags, and a list of all of them: far beyond any parameter limit.
  std::vector<TagAssignment> many;
  QStringList manyTags;
  for (int i = 0; i < 5000; ++i) {
    const QString tag = newIdentifier(IdentifierPrefixes::tag);
    manyTags << tag;
    many.emplace_back(newIdentifier(IdentifierPrefixes::tagAssignment), tag, "Note-2");
    // Note-3 gets only the 2,500 tags with an even index, so it is a near match that must still be
    // left out.
    if (i % 2 == 0) many.emplace_back(newIdentifier(IdentifierPrefixes::tagAssignment), tag, "Note-3");
  }
  put(many);
  EXPECT_EQ(ids(manyTags), QStringList{"Note-2"});
  // Note-2 also carries Tag-red from the earlier rows and still matches with 5,001 tags. Tag-blue
  // is on Note-1 alone, so adding that one instead leaves no note.
  EXPECT_EQ(ids(manyTags + QStringList{"Tag-red"}), QStringList{"Note-2"});
  EXPECT_EQ(ids(manyTags + QStringList{"Tag-blue"}), std::nullopt);
}

}  // namespace

// ---- reads that tell "not found" from "failed" ---------------------------------------------

// While it lives, every read of the table fails (as a read meeting an I/O error would).
class FailingReadsOf {
 public:
  // The quotes and the trailing space make the match exact: failing "Tag" does not touch reads of
  // "TagAssignment". The text is captured by value because the predicate outlives this
  // constructor.
  explicit FailingReadsOf(std::string table) {
    const std::string from = "FROM \"" + table + "\" ";
    seams::failWhen(seams::Point::storeRead, 
        [from](std::string_view sql) { return sql.find(from) != std::string_view::npos; });
  }
  // Clearing the predicate in the destructor restores normal reads even when a fatal assertion
  // leaves the scope early. The tests keep one guard alive at a time.
  ~FailingReadsOf() { seams::failWhen(seams::Point::storeRead, nullptr); }
};

// Confusing a failed read with a missing row could make a caller act as though data were gone, so
// the status-bearing reads are tried on a healthy store, on one that was never opened and with
// failing reads.
TEST_F(Lookups, AReadThatFailsIsNeverAnsweredAsNotFound) {
  Note first = note("Note-1", HardcodedFolderIdentifiers::unfiled);
  // The summary is shorter than the searchable text, so reading the wrong column would show in the
  // comparison further down.
  first.summary = "Groceries\nMilk and bread";
  first.searchable = "Groceries\nMilk and bread from the shop by the river";
  put(std::vector<Note>{first});
  put(std::vector<Tag>{Tag("Tag-1", "tag")});
  put(std::vector<Content>{Content("Content-1", "Note-1")});
  put(std::vector<Attachment>{Attachment("Attachment-1", "Note-1", "a", "t")});
  put(std::vector<TagAssignment>{TagAssignment("TagAssignment-1", "Tag-1", "Note-1")});
  auto closed = manager();
  struct Case {
    const char* name;
    const char* table;
    // Returning only the status lets reads with different result types share one table. The flag
    // chooses between an identifier that exists and one that does not.
    std::function<ReadStatus(NoteManager&, bool present)> read;
  };
  const std::vector<Case> cases = {
      {"note", "Note", [](NoteManager& s, bool present) { return s.lookUp<Note>(present ? "Note-1" : "Note-2").status(); }},
      {"tag", "Tag", [](NoteManager& s, bool present) { return s.lookUp<Tag>(present ? "Tag-1" : "Tag-2").status(); }},
      {"content of a note", "Content",
       [](NoteManager& s, bool present) { return s.readContentForNote(present ? "Note-1" : "Note-2").status(); }},
      {"summary of a note", "Note",
       [](NoteManager& s, bool present) { return s.readNoteSummary(present ? "Note-1" : "Note-2").status(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.read(*store_, true).isOk());
    EXPECT_TRUE(c.read(*store_, false).isNotFound());
    EXPECT_TRUE(c.read(*closed, true).isFailed());
    // The guard is created after the healthy checks and lives to the end of this pass, so the next
    // case starts with working reads.
    FailingReadsOf failing(c.table);
    // The absent row matters most: once the read fails, the store cannot know that the row is
    // missing and must not say so.
    for (const bool present : {true, false}) {
      const ReadStatus status = c.read(*store_, present);
      EXPECT_TRUE(status.isFailed());
      EXPECT_FALSE(status.message().isEmpty());
    }
  }
  // The summary read alone is the one of the whole row.
  ASSERT_TRUE(store_->readNoteSummary("Note-1").isFound());
  EXPECT_EQ(*store_->readNoteSummary("Note-1"), "Groceries\nMilk and bread");
  // The lists of a note's rows are found, empty or not, or failed.
  const std::vector<Case> lists = {
      {"attachments of a note", "Attachment",
       [](NoteManager& s, bool present) { return s.readAttachmentIdentifiersForNote(present ? "Note-1" : "Note-2").status(); }},
      {"tag assignments of a note", "TagAssignment",
       [](NoteManager& s, bool present) { return s.readTagAssignmentsForNote(present ? "Note-1" : "Note-2").status(); }},
  };
  for (const Case& c : lists) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.read(*store_, true).isOk());
    // Note-2 has no rows of either type, yet this is a success with an empty list; lists have no
    // "not found" outcome.
    EXPECT_TRUE(c.read(*store_, false).isOk());
    EXPECT_TRUE(c.read(*closed, true).isFailed());
    FailingReadsOf failing(c.table);
    EXPECT_TRUE(c.read(*store_, true).isFailed());
  }
  {
    // The accessors for callers that only show what is there answer "nothing".
    FailingReadsOf failing("Note");
    // Note-1 does exist, so an empty answer from this accessor does not prove that a note is
    // missing. Code that has to know should use the reads that return a status.
    EXPECT_FALSE(store_->noteWithIdentifier("Note-1").has_value());
  }
  {
    FailingReadsOf failing("Change");
    EXPECT_TRUE(store_->readAllChanges().isFailed());
  }
  // The guard's block has ended, so the same read succeeds again; the failure was not remembered
  // by the store.
  EXPECT_TRUE(store_->readAllChanges().isFound());
  EXPECT_TRUE(closed->readAllChanges().isFailed());
  {
    FailingReadsOf failing("Setting");
    // The markers are read from the Setting table, so a failure there has to reach the caller and
    // not pass for a note without markers.
    EXPECT_TRUE(store_->readUploadMarkers("Note-1").isFailed());
  }
  ASSERT_TRUE(store_->readUploadMarkers("Note-1").isFound());
  // A note with no markers gives a found but empty result, the counterpart of the failed read
  // above.
  EXPECT_TRUE(store_->readUploadMarkers("Note-1")->isEmpty());
}
