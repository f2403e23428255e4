// The store's grouped tag counts and the log's removal of a tag's entries, as the tag browser
// and the note list's filter use them.
#include "TagsTestSupport.h"

#include "tags/TagBrowserModel.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

// Checks stored tag counts at three levels: the store's grouped query, the browser model that
// keeps its own numbers until it is refreshed, and the in-memory assignment log. The fixture tests
// write notes through the store, read the counts, then write more and read again, so that a kept
// number and a refreshed one can be told apart. The last test needs no store and works on a log
// filled by hand.
class TagCounts : public TagsFixture {};

TEST_F(TagCounts, OneGroupedQueryCountsEveryTagsStoredAssignments) {
  const QString two = storeTag("two"), one = storeTag("one"), none = storeTag("none");
  storeNoteWithTags({two, one});
  storeNoteWithTags({two});
  const QHash<QString, qint64> counts = store_->tagAssignmentCountsByTag();
  // Two notes carry "two" and one carries "one", which gives 2 and 1. A tag without assignments
  // has no key at all, so readers need a default, as in value(tag, 0).
  EXPECT_EQ(counts, (QHash<QString, qint64>{{two, 2}, {one, 1}}));
  EXPECT_FALSE(counts.contains(none));
  // The same as the per-tag count, for every tag.
  for (const QString& tag : {two, one, none}) EXPECT_EQ(counts.value(tag, 0), store_->tagAssignmentCountForTag(tag));

  // This second manager answers with an empty hash, although store_ holds assignments at this
  // point.
  auto closed = manager();
  EXPECT_TRUE(closed->tagAssignmentCountsByTag().isEmpty());
}

TEST_F(TagCounts, TheBrowserTakesTheGroupedCountsAtLoadAndOnRefresh) {
  const QString a = storeTag("a"), b = storeTag("b");
  storeNoteWithTags({a, b});
  storeNoteWithTags({a});
  TagBrowserModel model(*store_, defaults_.get());
  model.mode = TagViewControllerMode::filterList;
  model.forEntryListView = true;
  model.load();
  EXPECT_EQ(model.countForTag(a), 2);
  EXPECT_EQ(model.countForTag(b), 1);
  storeNoteWithTags({b});
  // The note was stored after load(), so the model still answers 1 for b until refreshCounts()
  // gives 2.
  EXPECT_EQ(model.countForTag(b), 1);
  model.refreshCounts();
  EXPECT_EQ(model.countForTag(b), 2);
  // With showEntryCount off, a refresh clears the numbers: a drops from 2 to 0 in the model while
  // its two assignments stay stored.
  model.showEntryCount = false;
  model.refreshCounts();
  EXPECT_EQ(model.countForTag(a), 0);
}

// The Favorite item's count: the notes marked favourite, wherever they are, as the tag counts
// count every stored assignment (the Trash's notes too).
TEST_F(TagCounts, TheFavoriteItemCountsTheNotesMarkedFavourite) {
  // Saves through a request with a single transaction. A failed save is reported, but does not
  // stop the test.
  const auto storeNote = [this](const char* folder, bool favorite) {
    Note note = makeNote(newIdentifier(IdentifierPrefixes::note), QString::fromLatin1(folder));
    note.favorite = favorite;
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::addNotePackage, makePackage(note, "body", {}, {}, {})));
    EXPECT_TRUE(store_->saveRequest(request));
  };
  const qint64 before = store_->favoriteNoteCount();  // the welcome notes are not favourites
  EXPECT_EQ(before, 0);
  storeNote(HardcodedFolderIdentifiers::unfiled, true);
  storeNote(HardcodedFolderIdentifiers::unfiled, false);
  storeNote(HardcodedFolderIdentifiers::trash, true);
  // One marked note in Unfiled and one in the Trash make 2; the unmarked one is left out.
  EXPECT_EQ(store_->favoriteNoteCount(), 2);

  TagBrowserModel model(*store_, defaults_.get());
  model.mode = TagViewControllerMode::filterList;
  model.forEntryListView = true;
  model.load();
  // The Favorite item is expected to be first among the unselected tags. If it is not, the
  // assertion stops the test before an ordinary tag's count is checked.
  const TagModel favorite = model.unselectedTags().at(0);
  ASSERT_TRUE(TagBrowserModel::isFavorite(favorite));
  EXPECT_EQ(model.countForTag(favorite.identifier), 2);
  // The suffix is two spaces and the number; with counts turned off it is empty, not a zero.
  EXPECT_EQ(model.countSuffix(favorite), "  2");
  // Read again with the other counts, never while drawing.
  storeNote(HardcodedFolderIdentifiers::unfiled, true);
  EXPECT_EQ(model.countSuffix(favorite), "  2");
  model.refreshCounts();
  EXPECT_EQ(model.countSuffix(favorite), "  3");
  model.showEntryCount = false;
  model.refreshCounts();
  EXPECT_EQ(model.countSuffix(favorite), "");

  auto closed = manager();
  EXPECT_EQ(closed->favoriteNoteCount(), 0);
}

TEST(TagAssignmentLogRemoval, RemovesEveryEntryOfTheTagWhateverItsStatus) {
  TagAssignmentLog log;
  // The three Tag-A entries each have a different status, so a removal that filtered by status
  // would return less than 3.
  log._entries = {{"TagAssignment-1", "Tag-A", "Note-1", TagAssignmentStatus::alreadyAssigned},
                  {"TagAssignment-2", "Tag-B", "Note-1", TagAssignmentStatus::newlyAssigned},
                  {"TagAssignment-3", "Tag-A", "Note-1", TagAssignmentStatus::unassigned},
                  {"TagAssignment-4", "Tag-A", "Note-1", TagAssignmentStatus::newlyAssigned}};
  EXPECT_EQ(log.removeEntriesForTag("Tag-A"), 3);
  ASSERT_EQ(log._entries.size(), 1u);
  EXPECT_EQ(log._entries[0].identifier, "TagAssignment-2");
  // Removing a tag that has no entries left returns 0, so the call can be repeated.
  EXPECT_EQ(log.removeEntriesForTag("Tag-A"), 0);
  EXPECT_EQ(log.removeEntriesForTag("Tag-B"), 1);
  EXPECT_TRUE(log._entries.empty());
}

}  // namespace
