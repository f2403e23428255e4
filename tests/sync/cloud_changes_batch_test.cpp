/*
 * Checks how a CloudChangesBatch filled with saved and deleted records becomes a
 * NotificationBatch, and how far the store decides which notes are announced. Each table case
 * fills a batch, sets up a FakeStore and compares the three note sets, while two plain tests cover
 * the other record kinds, the entry count and the number of store lookups. The store is handed
 * over only when the notifications are derived, so its sets describe the state after the writes. A
 * null pointer takes its place where a case has the store closed.
 */
#include <gtest/gtest.h>

#include <QSet>
#include <functional>
#include <vector>

#include "sync/CloudChangesBatch.h"

using namespace brimwald;

namespace {

// The store after the batch's writes: which notes and which notes' contents are there.
class FakeStore : public NotePresence {
 public:
  QSet<QString> notes;
  QSet<QString> contents;
  // Mutable because both lookups are const overrides. They share the one counter, so a test can
  // bound the total number of questions whichever lookup is used.
  mutable int queries = 0;

  bool noteExists(const QString& id) const override {
    ++queries;
    return notes.contains(id);
  }
  bool contentExistsForNote(const QString& id) const override {
    ++queries;
    return contents.contains(id);
  }
};

// The cases fill this by position, so the order of the fields matters. The label becomes the
// test's name and must be unique and free of spaces and punctuation. With storeOpen false the
// batch gets a null pointer and the two store sets have no effect.
struct DerivationCase {
  const char* label;
  std::function<void(CloudChangesBatch&)> fill;
  QSet<QString> notesInStore;
  QSet<QString> contentsInStore;
  bool storeOpen;
  QSet<QString> added, updated, deleted;
};

class NoteDerivation : public ::testing::TestWithParam<DerivationCase> {};

TEST_P(NoteDerivation, AnnouncesANoteOnlyWhileRowAndContentExist) {
  const DerivationCase& c = GetParam();
  CloudChangesBatch batch;
  c.fill(batch);
  FakeStore store;
  store.notes = c.notesInStore;
  store.contents = c.contentsInStore;
  const NotificationBatch result = batch.notificationBatch(c.storeOpen ? &store : nullptr);
  EXPECT_EQ(result.addedNoteIdentifiers, c.added);
  EXPECT_EQ(result.updatedNoteIdentifiers, c.updated);
  EXPECT_EQ(result.deletedNoteIdentifiers, c.deleted);
  EXPECT_TRUE(result.addedFolderIdentifiers.isEmpty() && result.addedPurseIdentifiers.isEmpty());
  // Deriving again gives the same answer.
  EXPECT_EQ(result, batch.notificationBatch(c.storeOpen ? &store : nullptr));
}

// The closure runs long after this call has returned, so it captures by copy. For id that copies
// only the pointer, which is enough for string literals but not for a temporary string's buffer.
auto saved(RecordType kind, bool isNew, const char* id) {
  return [=](CloudChangesBatch& b) { b.recordSaved(kind, isNew, id); };
}
auto deleted(RecordType kind, const char* id) {
  return [=](CloudChangesBatch& b) { b.recordDeleted(kind, id); };
}
// Turns several steps into one fill function and runs them in the order listed, so a case can put
// content before or after its note.
std::function<void(CloudChangesBatch&)> all(std::vector<std::function<void(CloudChangesBatch&)>> steps) {
  return [steps](CloudChangesBatch& b) {
    for (const auto& s : steps) s(b);
  };
}

// The expected sets read added, updated, deleted. In AttachmentOfNewNote four records name Note-1,
// and the result is one addition and no update, because an added note is not also reported as
// updated. In TagUnassignedFromDeletedNote the row is still stored, so the deletion is not
// announced, and the lost tag does not count as an update either. AttachmentDeletedNeedsNoQuery
// reports Note-9 as updated even with the store closed.
INSTANTIATE_TEST_SUITE_P(
    Rules, NoteDerivation,
    ::testing::Values(
        DerivationCase{"NoteAndContentTogether",
                       all({saved(RecordType::content, true, "Note-1"), saved(RecordType::note, true, "Note-1")}),
                       {"Note-1"}, {"Note-1"}, true, {"Note-1"}, {}, {}},
        DerivationCase{"NoteWithoutContentIsSilent", saved(RecordType::note, true, "Note-1"), {"Note-1"}, {}, true,
                       {}, {}, {}},
        DerivationCase{"ContentArrivesLater", saved(RecordType::content, true, "Note-1"), {"Note-1"}, {"Note-1"},
                       true, {"Note-1"}, {}, {}},
        DerivationCase{"NewNoteWhoseContentIsStored", saved(RecordType::note, true, "Note-1"), {"Note-1"},
                       {"Note-1"}, true, {"Note-1"}, {}, {}},
        DerivationCase{"ContentGoneRowStays", deleted(RecordType::content, "Note-1"), {"Note-1"}, {}, true, {}, {},
                       {"Note-1"}},
        DerivationCase{"NoteDeletedButRowStillThere", deleted(RecordType::note, "Note-1"), {"Note-1"}, {}, true, {},
                       {}, {}},
        DerivationCase{"NoteDeletedStoreClosed", deleted(RecordType::note, "Note-1"), {}, {}, false, {}, {},
                       {"Note-1"}},
        DerivationCase{"NoteAndContentDeleted",
                       all({deleted(RecordType::content, "Note-1"), deleted(RecordType::note, "Note-1")}), {}, {},
                       true, {}, {}, {"Note-1"}},
        DerivationCase{"AttachmentOfExistingNote", saved(RecordType::attachment, true, "Note-1"), {"Note-1"},
                       {"Note-1"}, true, {}, {"Note-1"}, {}},
        DerivationCase{"AttachmentOfNewNote",
                       all({saved(RecordType::note, true, "Note-1"), saved(RecordType::content, true, "Note-1"),
                            saved(RecordType::attachment, true, "Note-1"),
                            saved(RecordType::tagAssignment, true, "Note-1")}),
                       {"Note-1"}, {"Note-1"}, true, {"Note-1"}, {}, {}},
        DerivationCase{"AttachmentDeletedNeedsNoQuery", deleted(RecordType::attachment, "Note-9"), {}, {}, false, {},
                       {"Note-9"}, {}},
        DerivationCase{"TagAssignmentOfMissingNote", saved(RecordType::tagAssignment, true, "Note-9"), {}, {}, true,
                       {}, {}, {}},
        DerivationCase{"TagUnassignedFromDeletedNote",
                       all({deleted(RecordType::tagAssignment, "Note-1"), deleted(RecordType::note, "Note-1")}),
                       {"Note-1"}, {"Note-1"}, true, {}, {}, {}},
        DerivationCase{"ContentUpdatedOfUpdatedNote",
                       all({saved(RecordType::note, false, "Note-1"), saved(RecordType::content, false, "Note-1"),
                            saved(RecordType::note, false, "Note-1")}),
                       {"Note-1"}, {"Note-1"}, true, {}, {"Note-1"}, {}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(CloudChangesBatch, CountsEveryEntryAndCopiesOtherKindsAsTheyAre) {
  CloudChangesBatch batch;
  EXPECT_EQ(batch.count(), 0);
  EXPECT_TRUE(batch.notificationBatch(nullptr).isEmpty());

  batch.recordSaved(RecordType::folder, true, "Folder-1");
  batch.recordSaved(RecordType::folder, true, "Folder-1");  // lists keep repeats, sets do not
  batch.recordSaved(RecordType::folder, false, "Folder-2");
  batch.recordDeleted(RecordType::folder, "Folder-3");
  batch.recordSaved(RecordType::purse, false, "Purse-BlobPassword");
  batch.recordSaved(RecordType::tag, true, "Tag-1");
  batch.recordDeleted(RecordType::tag, "Tag-2");
  batch.recordSaved(RecordType::setting, true, "ignored");
  batch.recordDeleted(RecordType::change, "ignored");
  // Nine calls were made, but the setting and the change record are not counted. The repeated
  // Folder-1 counts twice, which gives 4 folder, 1 purse and 2 tag entries.
  EXPECT_EQ(batch.count(), 7);
  EXPECT_EQ(batch.newFolderIdentifiers(), (QStringList{"Folder-1", "Folder-1"}));

  FakeStore store;
  const NotificationBatch result = batch.notificationBatch(&store);
  NotificationBatch expected;
  expected.addedFolderIdentifiers = {"Folder-1"};
  expected.updatedFolderIdentifiers = {"Folder-2"};
  expected.deletedFolderIdentifiers = {"Folder-3"};
  expected.updatedPurseIdentifiers = {"Purse-BlobPassword"};
  expected.addedTagIdentifiers = {"Tag-1"};
  expected.deletedTagIdentifiers = {"Tag-2"};
  EXPECT_EQ(result, expected);
  EXPECT_EQ(store.queries, 0);  // folders, purses and tags need no query
}

// Fifteen entries name one note, and the counter must still read 1. The fake holds the row but no
// content, so the result also shows that an update needs only the row, unlike an addition.
TEST(CloudChangesBatch, AsksTheStoreOncePerIdentifier) {
  CloudChangesBatch batch;
  for (int i = 0; i < 5; ++i) {
    batch.recordSaved(RecordType::tagAssignment, true, "Note-1");
    batch.recordSaved(RecordType::attachment, true, "Note-1");
    batch.recordSaved(RecordType::content, false, "Note-1");
  }
  FakeStore store;
  store.notes = {"Note-1"};
  EXPECT_EQ(batch.notificationBatch(&store).updatedNoteIdentifiers, (QSet<QString>{"Note-1"}));
  EXPECT_EQ(store.queries, 1);
}

}  // namespace
