// Save requests end to end: the result, the notifications (names, order, userInfo), the
// upload queue, the files on disk, the folder export and the sync request of each request.
#include <gtest/gtest.h>

#include "store/SaveTestSupport.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

namespace N = NoteManagerNotifications;
using T = SaveTransactionType;
using R = ChangeRecordType;
using C = ChangeType;

// The table test passes this with its requests, and info() expects it back under
// "ContextIdentifier" in the userInfo of the posts.
const QString kContext = "Editor-7";
const QString kFolderA = "Folder-AAAAAAAA-0000-0000-0000-000000000001";
const QString kFolderB = "Folder-AAAAAAAA-0000-0000-0000-000000000002";
const QString kTag = "Tag-AAAAAAAA-0000-0000-0000-000000000001";
const QString kAssignment1 = "TagAssignment-AAAAAAAA-0000-0000-0000-000000000001";
const QString kAssignment2 = "TagAssignment-AAAAAAAA-0000-0000-0000-000000000002";
const QString kNote = "Note-AAAAAAAA-0000-0000-0000-000000000001";
const QString kAttachment = "Attachment-AAAAAAAA-0000-0000-0000-000000000001";
const QString kPurse = "Purse-BlobPassword";

// Builds the userInfo expected of one post. The context goes in first, so an entry with the same
// key would replace it. The foldersChanged posts are written as {} instead of info({}), because
// they must carry no userInfo at all, not even the context.
QVariantMap info(std::initializer_list<std::pair<const char*, QVariant>> entries, bool withContext = true) {
  QVariantMap map;
  if (withContext) map.insert("ContextIdentifier", kContext);
  for (const auto& [key, value] : entries) map.insert(key, value);
  return map;
}

// One row of the table. The transactions come from a function, so they are built inside the
// running test and not while the table is. A null setup or check is skipped. Rows are filled by
// position, so a field added in the middle shifts the later values of every row.
struct SaveCase {
  // Also becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::function<void(SaveFixture&)> setup;
  std::function<std::vector<SaveTransaction>()> transactions;
  // Expected from saveRequest and also from executeSuccessful of each transaction in the request:
  // they succeed or fail together.
  bool result;
  std::vector<Posted> posts;
  // The upload queue after the request, without the rows that setup caused, since the test clears
  // those first.
  std::vector<QueueRow> queue;
  int syncRequests;
  int exports;
  std::function<void(SaveFixture&, NoteManager&)> check;
};

// gtest calls this when it prints a parameter; without it a failure would show the raw bytes of
// the struct.
void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

// The table's functions take a SaveFixture& and cast it down to this class to reach the helpers
// below. The cast is valid because the test passes *this, which derives from SaveRequests. Calling
// such a function with another SaveFixture would be undefined behaviour.
class SaveRequests : public SaveFixture, public ::testing::WithParamInterface<SaveCase> {
 public:
  // SaveFixture's helpers, for the table's setup and check functions.
  using SaveFixture::fileOf;
  using SaveFixture::openFile;
  using SaveFixture::put;
  using SaveFixture::save;
};

// Runs once to build the table, long before the cases themselves. Lambdas that use body or image
// therefore capture by copy; a reference would dangle by the time the test calls them.
std::vector<SaveCase> saveCases() {
  const QByteArray body = "{\\rtf1 body}";
  const QByteArray image(4096, 'i');
  return {
      {"EmptyRequest", nullptr, [] { return std::vector<SaveTransaction>{}; }, true, {}, {}, 0, 0, nullptr},
      {"AddFolderThenRenameIt",
       nullptr,
       [] {
         // Both transactions touch one folder, yet one queue row is expected and it stays "added",
         // since the rename does not turn it into "updated". The posts still name both steps in
         // order, while foldersChanged, the sync request and the export each come once.
         return std::vector<SaveTransaction>{
             SaveTransaction(T::addFolder, Folder(kFolderA, "Work", std::nullopt, FolderType::regular)),
             SaveTransaction(T::renameFolder, kFolderA, QString("Play"))};
       },
       true,
       {{N::folderAdded, info({{"FolderIdentifier", kFolderA}})},
        {N::foldersChanged, {}},
        {N::folderUpdated, info({{"FolderIdentifier", kFolderA}})}},
       {queueRow(kFolderA, R::folder, C::added)},
       1,
       1,
       [](SaveFixture&, NoteManager& store) { EXPECT_EQ(store.folderWithIdentifier(kFolderA)->name, "Play"); }},
      {"PutSettingAlone",
       nullptr,
       [] { return std::vector<SaveTransaction>{SaveTransaction(T::putSetting, Setting("privacyEnabled", "yes"))}; },
       true,
       {{N::settingPut, info({{"SettingKey", QString("privacyEnabled")}})}},
       {},
       0,
       0,
       [](SaveFixture&, NoteManager& store) { EXPECT_EQ(store.settingValueForKey("privacyEnabled"), QString("yes")); }},
      {"UpdateCloudMetadataAlone",
       [](SaveFixture& f) { static_cast<SaveRequests&>(f).put(Tag(kTag, "red")); },
       [] { return std::vector<SaveTransaction>{SaveTransaction::updateCloudMetadata(kTag, QByteArray("system fields"))}; },
       true,
       {},
       {},
       0,
       0,
       [](SaveFixture&, NoteManager& store) {
         // The fields are stored, although the case expects no post, no queue row and no sync
         // request: taking in cloud metadata must not look like a change to upload.
         EXPECT_EQ(store.tagWithIdentifier(kTag)->cloudMetadata, QByteArray("system fields"));
       }},
      {"UpdateCloudMetadataOfAnUnknownKindFails",
       nullptr,
       [] {
         // The identifier is that of the fixed Trash folder. A metadata update for it must fail
         // the whole request, not be skipped with success.
         return std::vector<SaveTransaction>{SaveTransaction::updateCloudMetadata(
             HardcodedFolderIdentifiers::trash, QByteArray("x"))};
       },
       false, {}, {}, 0, 0, nullptr},
      {"FailingSecondTransactionChangesNothing",
       nullptr,
       [] {
         // The first transaction is valid and the second deletes a folder that was not stored. The
         // check then looks for the first one's folder and must not find it, so the request is all
         // or nothing.
         return std::vector<SaveTransaction>{
             SaveTransaction(T::addFolder, Folder(kFolderA, "Work", std::nullopt, FolderType::regular)),
             SaveTransaction(T::deleteFolder, kFolderB)};
       },
       false,
       {},
       {},
       0,
       0,
       [](SaveFixture&, NoteManager& store) { EXPECT_FALSE(store.folderWithIdentifier(kFolderA)); }},
      {"MoveNotesMatchingNothing",
       nullptr,
       [] { return std::vector<SaveTransaction>{SaveTransaction(T::moveNotes, QStringList{kNote}, QString(kTrash))}; },
       true,
       {{N::notesUpdated, info({{"NoteIdentifiers", QStringList{kNote}}})}},
       {},
       1,
       0,
       nullptr},
      {"EmptyTrashWhenEmpty",
       nullptr,
       [] { return std::vector<SaveTransaction>{SaveTransaction(T::emptyTrash)}; },
       true,
       {{N::notesDeleted, info({{"NoteIdentifiers", QStringList{}}})}},
       {},
       1,
       0,
       nullptr},
      {"MoveFolderContentsOfAnEmptyFolder",
       nullptr,
       [] { return std::vector<SaveTransaction>{SaveTransaction::moveFolderContents(kFolderA, kTrash)}; },
       true,
       {{N::notesUpdated, info({{"NoteIdentifiers", QStringList{}}})}},
       {},
       1,
       0,
       nullptr},
      {"DeleteFolder",
       [](SaveFixture& f) { static_cast<SaveRequests&>(f).put(Folder(kFolderA, "Work", std::nullopt, FolderType::regular)); },
       [] { return std::vector<SaveTransaction>{SaveTransaction(T::deleteFolder, kFolderA)}; },
       true,
       {{N::folderDeleted, info({{"FolderIdentifier", kFolderA}})}, {N::foldersChanged, {}}},
       {queueRow(kFolderA, R::folder, C::deleted)},
       1,
       1,
       nullptr},
      {"ReparentToTheTopLevel",
       [](SaveFixture& f) {
         // B starts as a child of A, and the request gives std::nullopt as the new parent. The
         // check looks for an absent parent, and only B gets a queue row.
         auto& t = static_cast<SaveRequests&>(f);
         t.put(Folder(kFolderA, "A", std::nullopt, FolderType::regular));
         t.put(Folder(kFolderB, "B", kFolderA, FolderType::regular));
       },
       [] { return std::vector<SaveTransaction>{SaveTransaction::assignFolderToNewParent(kFolderB, std::nullopt)}; },
       true,
       {{N::folderUpdated, info({{"FolderIdentifier", kFolderB}})}, {N::foldersChanged, {}}},
       {queueRow(kFolderB, R::folder, C::updated)},
       1,
       1,
       [](SaveFixture&, NoteManager& store) { EXPECT_FALSE(store.folderWithIdentifier(kFolderB)->parentIdentifier); }},
      {"ReparentUnderItsOwnChildIsRefused",
       [](SaveFixture& f) {
         // A is the parent of B, so placing A under B would close a loop, A to B to A, that a walk
         // up the parents would not leave. The request must fail and A must keep having no parent.
         auto& t = static_cast<SaveRequests&>(f);
         t.put(Folder(kFolderA, "A", std::nullopt, FolderType::regular));
         t.put(Folder(kFolderB, "B", kFolderA, FolderType::regular));
       },
       [] { return std::vector<SaveTransaction>{SaveTransaction::assignFolderToNewParent(kFolderA, kFolderB)}; },
       false, {}, {}, 0, 0,
       [](SaveFixture&, NoteManager& store) { EXPECT_FALSE(store.folderWithIdentifier(kFolderA)->parentIdentifier); }},
      {"ReparentUnderItselfIsRefused",
       [](SaveFixture& f) { static_cast<SaveRequests&>(f).put(Folder(kFolderA, "A", std::nullopt, FolderType::regular)); },
       [] { return std::vector<SaveTransaction>{SaveTransaction::assignFolderToNewParent(kFolderA, kFolderA)}; },
       false, {}, {}, 0, 0, nullptr},
      {"FolderIdentifierThatIsNoSafeNameIsRefused",
       nullptr,
       [] {
         // The identifier has the usual prefix, but its "../" parts would lead out of a directory
         // if it were used as a file name.
         return std::vector<SaveTransaction>{
             SaveTransaction(T::addFolder, Folder("Folder-../../x", "x", std::nullopt, FolderType::regular))};
       },
       false, {}, {}, 0, 0, nullptr},
      {"TagAddedRenamedAndDeletedLeavesItsDeletion",
       nullptr,
       [] {
         // Three steps on one tag give three posts in order but a single queue row. The deletion
         // wins even though the tag was added in the same request, unlike a rename, which leaves
         // an "added" row as it is.
         return std::vector<SaveTransaction>{SaveTransaction(T::addTag, Tag(kTag, "red")),
                                             SaveTransaction(T::renameTag, kTag, QString("blue")),
                                             SaveTransaction(T::deleteTag, kTag)};
       },
       true,
       {{N::tagAdded, info({{"TagIdentifier", kTag}})},
        {N::tagUpdated, info({{"TagIdentifier", kTag}})},
        {N::tagDeleted, info({{"TagIdentifier", kTag}})}},
       {queueRow(kTag, R::tag, C::deleted)},
       1,
       0,
       nullptr},
      {"DeleteTagRemovesItsAssignments",
       [](SaveFixture& f) {
         // Two assignments point at the tag. Deleting it must queue a deletion for each of them
         // and one for the tag, three rows in all, while the only post is the one for the tag.
         auto& t = static_cast<SaveRequests&>(f);
         t.put(Tag(kTag, "red"));
         t.put(TagAssignment(kAssignment1, kTag, kNote));
         t.put(TagAssignment(kAssignment2, kTag, "Note-2"));
       },
       [] { return std::vector<SaveTransaction>{SaveTransaction(T::deleteTag, kTag)}; },
       true,
       {{N::tagDeleted, info({{"TagIdentifier", kTag}})}},
       {queueRow(kAssignment1, R::tagAssignment, C::deleted), queueRow(kAssignment2, R::tagAssignment, C::deleted),
        queueRow(kTag, R::tag, C::deleted)},
       1,
       0,
       [](SaveFixture&, NoteManager& store) { EXPECT_EQ(store.tagAssignmentCountForTag(kTag), 0); }},
      {"PutPurseOverAnExistingOneKeepsItsMetadata",
       [](SaveFixture& f) { static_cast<SaveRequests&>(f).put(Purse(kPurse, "old", QByteArray("fields"))); },
       [] { return std::vector<SaveTransaction>{SaveTransaction(T::putPurse, Purse(kPurse, "new"))}; },
       true,
       {{N::pursePut, info({{"PurseIdentifier", kPurse}})}},
       {queueRow(kPurse, R::purse, C::updated)},
       1,
       0,
       [](SaveFixture&, NoteManager& store) {
         // The purse put by the request carries no metadata. The value must change from "old" to
         // "new" while the stored "fields" survive, and the queue must say updated, not added.
         const auto purse = store.purseWithIdentifier(kPurse);
         EXPECT_EQ(purse->value, "new");
         EXPECT_EQ(purse->cloudMetadata, QByteArray("fields"));
       }},
      {"AddNotePackageWritesRowsFilesAndQueue",
       nullptr,
       [=] {
         // Nothing in this case stores the tag itself; the assignment is written with the note all
         // the same.
         TagAssignmentEntry entry{kAssignment1, kTag, kNote, TagAssignmentStatus::newlyAssigned};
         return std::vector<SaveTransaction>{SaveTransaction(
             T::addNotePackage, makePackage(makeNote(kNote, kUnfiled), body, {}, {makePaperclip(kAttachment, image)}, {entry}))};
       },
       true,
       {{N::notesAdded, info({{"NoteIdentifiers", QStringList{kNote}}})}},
       {},  // checked below: the content identifier is new
       1,
       0,
       [=](SaveFixture& f, NoteManager& store) {
         auto& t = static_cast<SaveRequests&>(f);
         // The save makes up the content identifier, so it has to be read back before the body's
         // file can be located.
         const auto content = store.contentDataForNote(kNote);
         // An ASSERT leaves only this lambda, which is enough to keep the lines below from
         // dereferencing an empty optional.
         ASSERT_TRUE(content);
         EXPECT_EQ(content->data, body);
         EXPECT_EQ(t.openFile(t.fileOf(content->contentIdentifier)), body);
         EXPECT_EQ(t.openFile(t.fileOf(kAttachment)), image);
         // The expected thumbnails are the first eight bytes of the image plus a suffix, so here
         // "iiiiiiiithumb" and "iiiiiiiilarge". The differing suffixes show that the two files
         // were not swapped.
         EXPECT_EQ(t.openFile(t.fileOf(kAttachment, "thumb")), image.left(8) + "thumb");
         EXPECT_EQ(t.openFile(t.fileOf(kAttachment, "thumbLarge")), image.left(8) + "large");
         EXPECT_EQ(store.tagAssignmentsForNote(kNote).size(), 1u);
         // The package holds a note, its body, one attachment and one assignment. A count of four
         // leaves no queue row for the thumbnails.
         EXPECT_EQ(store.allChanges().size(), 4u);
       }},
      {"NoteBodyThatCannotBeSealedFailsTheSave",
       [](SaveFixture&) { NoteManager::setCachedBlobPassword(QString()); },
       [=] {
         // Setup has replaced the cached blob password with a null string, so the body cannot be
         // sealed. The save must fail instead of storing the body in the clear.
         return std::vector<SaveTransaction>{SaveTransaction(T::addNotePackage, makePackage(makeNote(kNote, kUnfiled), body))};
       },
       false,
       {},
       {},
       0,
       0,
       [](SaveFixture&, NoteManager& store) {
         // Row and file are both checked, because a note without its body and a file that no row
         // names would each be a half-done save.
         EXPECT_FALSE(store.noteWithIdentifier(kNote));
         EXPECT_TRUE(treeOf(store.contentDirectoryURL()).isEmpty());
       }},
  };
}

// Runs one row: setup, reset of the recorders, the request, the common comparisons, and last the
// row's own check, which sees the store as the request left it.
TEST_P(SaveRequests, PostsQueuesAndSyncsAsTheKindsSay) {
  const SaveCase& c = GetParam();
  if (c.setup) c.setup(*this);
  // Setup goes through the same store, so its queue rows and recorded posts, sync requests and
  // exports are dropped here; otherwise they would count as the request's own.
  clearQueue();
  forgetRecorded();

  SaveRequest request(c.transactions(), kContext);
  EXPECT_EQ(store->saveRequest(request), c.result);
  EXPECT_EQ(posts, c.posts);
  // This row is left out because its queue names a content identifier made during the save; its
  // check counts the rows instead. The comparison goes through std::string, so it compares
  // characters and not pointers. Renaming that row means changing the name here too.
  if (c.name != std::string("AddNotePackageWritesRowsFilesAndQueue")) { EXPECT_EQ(queue(), c.queue); }
  EXPECT_EQ(int(syncRequests.size()), c.syncRequests);
  for (CloudSyncPurpose purpose : syncRequests) EXPECT_EQ(purpose, CloudSyncPurpose::userInitiated);
  EXPECT_EQ(exports, c.exports);
  // saveRequest writes the outcome into the request it is given. In a failing row the transactions
  // that ran before the failure must read false as well, because their work was undone.
  for (const auto& transaction : request._transactions) EXPECT_EQ(transaction.executeSuccessful, c.result);
  if (c.check) c.check(*this, *store);
}

// The second argument's name field becomes the test's suffix, giving for example
// Table/SaveRequests.PostsQueuesAndSyncsAsTheKindsSay/DeleteFolder, so a single row can be picked
// with a gtest filter.
INSTANTIATE_TEST_SUITE_P(Table, SaveRequests, ::testing::ValuesIn(saveCases()),
                         [](const ::testing::TestParamInfo<SaveCase>& info) { return std::string(info.param.name); });

class SaveRequestFailures : public SaveFixture {};

// Saves a note with an attachment, then sends a request whose first transaction changes both and
// whose second fails. Rows, queue and files must all be as they were after the first save.
TEST_F(SaveRequestFailures, AFailedRequestNamesTheFailingTransactionAndKeepsTheEarlierFilesUnchanged) {
  const QString note = "Note-BBBBBBBB-0000-0000-0000-000000000001";
  const QString attachment = "Attachment-BBBBBBBB-0000-0000-0000-000000000001";
  ASSERT_TRUE(save({SaveTransaction(T::addNotePackage,
                                    makePackage(makeNote(note, kUnfiled), "first body", {},
                                                {makePaperclip(attachment, QByteArray(100, 'a'))}))}));
  // The identifier locates the body's file and is handed to the update package, so that the update
  // refers to the content already stored.
  const auto content = store->contentDataForNote(note);
  ASSERT_TRUE(content);
  // The listing shows files added or left behind, and the bytes read below show a file rewritten
  // under the same name. Neither check would catch both.
  const QStringList filesBefore = treeOf(store->databaseBundleURL() + "/Content") +
                                  treeOf(store->databaseBundleURL() + "/Attachment");
  const QByteArray contentFileBefore = readFile(fileOf(content->contentIdentifier));
  clearQueue();
  forgetRecorded();

  // The body and the attachment are rewritten, then the request fails.
  auto update = makePackage(makeNote(note, kUnfiled, "second"), "second body", content->contentIdentifier,
                            {makePaperclip(attachment, QByteArray(100, 'a'), PaperclipStatus::deleted)});
  // The folder was not stored, so the second transaction fails after the first has run. The index
  // counts from 0, hence 1 for the second.
  SaveRequest request({SaveTransaction(T::updateNotePackage, update), SaveTransaction(T::deleteFolder, kFolderA)});
  EXPECT_FALSE(store->saveRequest(request));
  EXPECT_EQ(request.failedTransactionIndex, 1);
  EXPECT_FALSE(request._transactions[0].executeSuccessful);

  EXPECT_TRUE(posts.empty());
  EXPECT_TRUE(syncRequests.empty());
  EXPECT_TRUE(queue().empty());
  // The update's note was made with "second", so finding "summary" shows that the row of the first
  // save is back.
  EXPECT_EQ(store->noteWithIdentifier(note)->summary, "summary");
  EXPECT_EQ(store->contentDataForNote(note)->data, "first body");
  // The update marked this attachment as deleted; its data must still open, so the removal of its
  // file must not outlive the failed request.
  EXPECT_EQ(store->attachmentData(attachment), QByteArray(100, 'a'));
  EXPECT_EQ(readFile(fileOf(content->contentIdentifier)), contentFileBefore);
  EXPECT_EQ(treeOf(store->databaseBundleURL() + "/Content") + treeOf(store->databaseBundleURL() + "/Attachment"),
            filesBefore);
}

TEST_F(SaveRequestFailures, NothingRunsWithoutAnOpenStoreOrInsideAnotherWrite) {
  auto closed = manager();
  SaveRequest request({SaveTransaction(T::putSetting, Setting("k", "v"))});
  EXPECT_FALSE(closed->saveRequest(request));

  // Starts as true so that the expectation below passes only if the inner call really ran and was
  // refused.
  bool inner = true;
  // The same store is already inside a write when saveRequest is called. The outer write returns
  // true, so it ends normally and cannot be what kept the setting out.
  ASSERT_TRUE(store->write([&](db::Connection&) {
    inner = store->saveRequest(request);
    return true;
  }));
  EXPECT_FALSE(inner);
  // Shows that the refused request was dropped and not put off until the outer write had ended.
  EXPECT_FALSE(store->settingValueForKey("k"));
  EXPECT_TRUE(posts.empty());
}

TEST_F(SaveRequestFailures, ContextIdentifierIsLeftOutWhenAbsent) {
  ASSERT_TRUE(save({SaveTransaction(T::addTag, Tag(kTag, "red"))}));
  ASSERT_EQ(posts.size(), 1u);
  // The whole map is compared, so the key must be missing altogether; an entry with an empty value
  // would fail.
  EXPECT_EQ(posts[0].userInfo, (QVariantMap{{"TagIdentifier", kTag}}));
}

}  // namespace
