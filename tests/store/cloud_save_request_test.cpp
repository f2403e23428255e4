// Server changes applied through CloudSaveRequest: the 21 kinds, server blobs written as they
// came, identifiers checked before they name files, all-or-nothing requests, and no upload
// entry, notification, sync request or folder export.
#include <gtest/gtest.h>

#include "store/SaveTestSupport.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

using T = CloudSaveTransactionType;
using A = CloudSaveAction;

// Shared by the specs so that their objects refer to one another. The rows they name need not
// exist: the kind tests store a content of kNote without ever adding that note.
const QString kNote = "Note-DDDDDDDD-0000-0000-0000-000000000001";
const QString kFolder = "Folder-DDDDDDDD-0000-0000-0000-000000000001";
const QString kTag = "Tag-DDDDDDDD-0000-0000-0000-000000000001";

// The version is part of the bytes, so metadata(1) and metadata(2) differ and an update that kept
// the old value would fail the row comparison.
std::optional<QByteArray> metadata(int version) { return QByteArray("server-fields-") + QByteArray::number(version); }

// One object kind: how the server sends a version of its object, and where its files lie.
struct KindSpec {
  // Two enums for one kind: this one picks the transaction type, changeKind names the entry in the
  // upload queue.
  RecordType kind;
  ChangeRecordType changeKind;
  QString identifier;
  // Versions 1 and 2 must share the identifier and differ in their other fields, or a replacement
  // that skipped a field would go unnoticed.
  std::function<CloudSaveTransaction(T, int version)> make;
  // The stored row equals the transaction's object (blob fields aside); absent: no row.
  std::function<std::optional<bool>(NoteManager&, const CloudSaveTransaction&)> storedAs;
  // The blob files of the object and the bytes the transaction brings for each.
  std::function<std::vector<std::pair<QString, QByteArray>>(NoteManager&, const CloudSaveTransaction&)> files;
};

// Three results: absent when no row has the identifier, false when a row differs, true when it
// matches. The remove case relies on telling absent from false.
template <class Row>
std::optional<bool> storedAs(NoteManager& store, const Row& object) {
  auto row = objects::first<Row>(*store.connection(), db::Predicate::equal("identifier", object.identifier));
  if (!row.isFound()) return std::nullopt;
  Row expected = object;
  // The row id is given by the database and the test's object does not know it, so it is taken
  // over before comparing.
  expected.rowId = row->rowId;
  // The bytes of a blob go to files and not into the row, so the expected object drops them here;
  // KindSpec::files covers them. The requires check discards the branch for row types without such
  // a field, which lets one template serve all seven kinds.
  if constexpr (requires { expected.cloudBlob; }) expected.cloudBlob.reset();
  if constexpr (requires { expected.cloudThumbnail; }) {
    expected.cloudThumbnail.reset();
    expected.cloudThumbnailLarge.reset();
  }
  return *row == expected;
}

// Builds the parts every kind has in common. Row is named explicitly at each call because it
// cannot be deduced from a lambda passed as a std::function. The last argument is a member pointer
// to the optional of CloudSaveTransaction that carries this kind's object.
template <class Row>
KindSpec spec(RecordType kind, ChangeRecordType changeKind, QString identifier, std::function<Row(const QString&, int)> object,
              std::optional<Row> CloudSaveTransaction::*field) {
  KindSpec s;
  s.kind = kind;
  s.changeKind = changeKind;
  s.identifier = identifier;
  // Identifier and maker are captured by value, as the spec outlives this call.
  s.make = [identifier, object](T type, int version) { return CloudSaveTransaction(type, object(identifier, version)); };
  // Dereferences the kind's optional, so the transaction must carry the object. A delete carries
  // only an identifier and must not be passed here; the remove case passes the earlier add
  // instead.
  s.storedAs = [field](NoteManager& store, const CloudSaveTransaction& t) { return storedAs(store, *(t.*field)); };
  // Most kinds have no files. The attachment and content specs replace this with their own list.
  s.files = [](NoteManager&, const CloudSaveTransaction&) { return std::vector<std::pair<QString, QByteArray>>{}; };
  return s;
}

// Marker bytes rather than a real container: blob("thumb", 2) gives "sealed-thumb-2". That is
// enough to compare files byte for byte and to tell versions and file roles apart.
QByteArray blob(const char* what, int version) { return QByteArray("sealed-") + what + '-' + QByteArray::number(version); }

// The order is part of the contract: attachment, content, folder, note, purse, tag, tag
// assignment. KindCase refers to a spec by its index and kindCaseName computes a name from it, so
// a kind moved here would run under another kind's name.
std::vector<KindSpec> kindSpecs() {
  std::vector<KindSpec> specs;
  KindSpec attachment = spec<Attachment>(
      RecordType::attachment, ChangeRecordType::attachment, "Attachment-DDDDDDDD-0000-0000-0000-000000000001",
      [](const QString& id, int v) {
        // Version 2 belongs to another note and has another file name, so an update has to replace
        // the owner as well as the blobs.
        Attachment a(id, v == 1 ? kNote : "Note-DDDDDDDD-0000-0000-0000-000000000002", QString("scan %1.pdf").arg(v),
                     "com.adobe.pdf", metadata(v));
        a.cloudBlob = blob("attachment", v);
        a.cloudThumbnail = blob("thumb", v);
        a.cloudThumbnailLarge = blob("large", v);
        return a;
      },
      &CloudSaveTransaction::attachment);
  // An attachment has three files: the data itself and two thumbnails, told apart by the suffix
  // argument. All three blobs must be set, as each is dereferenced.
  attachment.files = [](NoteManager& store, const CloudSaveTransaction& t) {
    const Attachment& a = *t.attachment;
    return std::vector<std::pair<QString, QByteArray>>{{*store.attachmentFilePath(a.identifier), *a.cloudBlob},
                                                      {*store.attachmentFilePath(a.identifier, "thumb"), *a.cloudThumbnail},
                                                      {*store.attachmentFilePath(a.identifier, "thumbLarge"), *a.cloudThumbnailLarge}};
  };
  specs.push_back(attachment);

  KindSpec content = spec<Content>(
      RecordType::content, ChangeRecordType::content, "Content-DDDDDDDD-0000-0000-0000-000000000001",
      [](const QString& id, int v) {
        Content c(id, kNote, metadata(v));
        c.cloudBlob = blob("content", v);
        return c;
      },
      &CloudSaveTransaction::content);
  content.files = [](NoteManager& store, const CloudSaveTransaction& t) {
    return std::vector<std::pair<QString, QByteArray>>{{*store.contentFilePath(t.content->identifier), *t.content->cloudBlob}};
  };
  specs.push_back(content);

  specs.push_back(spec<Folder>(
      RecordType::folder, ChangeRecordType::folder, kFolder,
      [](const QString& id, int v) {
        // The second version moves the folder to the top level: absent replaces a parent too.
        return Folder(id, QString("Projects %1").arg(v),
                      v == 1 ? std::optional<QString>("Folder-DDDDDDDD-0000-0000-0000-0000000000FF") : std::nullopt,
                      v == 1 ? FolderType::regular : FolderType::smart, metadata(v));
      },
      &CloudSaveTransaction::folder));
  specs.push_back(spec<Note>(
      RecordType::note, ChangeRecordType::note, kNote,
      [](const QString& id, int v) {
        // Every field after the identifier changes between versions. The two numbers go from 1001
        // and 2001 to 1002 and 2002, the flag from false to true, and the folder from kFolder to
        // the unfiled one.
        return Note(id, QString("summary %1").arg(v), 1000 + v, 2000 + v, v == 1 ? "Europe/Berlin" : "Asia/Tokyo",
                    v == 1 ? kFolder : QString(HardcodedFolderIdentifiers::unfiled), QString("searchable %1").arg(v),
                    v == 2, 52.5 + v, 13.4 + v, metadata(v));
      },
      &CloudSaveTransaction::note));
  // The purse uses a hardcoded identifier instead of one made up for the test.
  specs.push_back(spec<Purse>(
      RecordType::purse, ChangeRecordType::purse, HardcodedPurseIdentifiers::blobPassword,
      [](const QString& id, int v) { return Purse(id, QString("server password %1").arg(v), metadata(v)); },
      &CloudSaveTransaction::purse));
  specs.push_back(spec<Tag>(
      RecordType::tag, ChangeRecordType::tag, kTag, [](const QString& id, int v) { return Tag(id, QString("tag %1").arg(v), metadata(v)); },
      &CloudSaveTransaction::tag));
  specs.push_back(spec<TagAssignment>(
      RecordType::tagAssignment, ChangeRecordType::tagAssignment, "TagAssignment-DDDDDDDD-0000-0000-0000-000000000001",
      [](const QString& id, int v) {
        // Version 2 points to another tag and keeps the note. Neither tag is stored, so this also
        // shows that an assignment is taken without its tag.
        return TagAssignment(id, v == 1 ? kTag : "Tag-DDDDDDDD-0000-0000-0000-000000000002", kNote, metadata(v));
      },
      &CloudSaveTransaction::tagAssignment));
  return specs;
}

// Base of the tests below. They send their requests through apply(), which adds the checks that
// hold for every server change, whether it succeeds or fails.
class CloudSaveFixture : public SaveFixture {
 protected:
  // Runs the request and checks what a server change never does.
  bool apply(std::vector<CloudSaveTransaction> transactions, CloudSaveRequest* out = nullptr) {
    // The queue is compared with a snapshot because a test may have put entries there beforehand.
    // Posts, sync requests and exports must simply be empty, so a test must not cause one of its
    // own before calling apply().
    const auto queueBefore = queue();
    // The transactions are moved into the request, so results have to be read from the request and
    // not from the arguments.
    CloudSaveRequest request(std::move(transactions));
    const bool applied = store->saveCloudRequest(request);
    EXPECT_EQ(queue(), queueBefore) << "the upload queue changed";
    EXPECT_TRUE(posts.empty()) << "a notification was posted";
    EXPECT_TRUE(syncRequests.empty()) << "a sync was requested";
    EXPECT_EQ(exports, 0) << "the folder list was exported";
    // The flag follows the whole request. When the fifth of six transactions fails, the four
    // before it must read false as well, since nothing of them is kept.
    for (const auto& transaction : request._transactions) EXPECT_EQ(transaction.executeSuccessful, applied);
    // A failed request on an open store names the transaction at fault. A success names none, and
    // neither does a closed store, where no transaction was tried.
    EXPECT_EQ(request.failedTransactionIndex.has_value(), !applied && store->isOpen());
    // Comes last because the move leaves nothing in the request to check.
    if (out) *out = std::move(request);
    return applied;
  }
  // Inserts the queue entry directly instead of saving an object, so that no row of the object
  // exists yet. A failing ASSERT leaves only this helper; the calling test runs on.
  void pendingChange(const QString& identifier, ChangeRecordType kind, ChangeType type) {
    ASSERT_TRUE(store->write([&](db::Connection& c) {
      Change change(identifier, kind, type, false);
      return objects::insert(c, change);
    }));
  }
  // Every entry below the bundle, hidden pending files included.
  QStringList bundleTree() const { return treeOf(store->databaseBundleURL()); }
  // Content entries come first, then attachment entries, each relative to its own directory.
  QStringList blobTree() const {
    return treeOf(store->contentDirectoryURL()) + treeOf(store->attachmentDirectoryURL());
  }
};

// Holds only an index and an action. The spec itself is built inside the test body.
struct KindCase {
  size_t spec;
  A action;
};
// googletest finds this by argument lookup and uses it in failure messages; without it the
// parameter would be shown as raw bytes.
void PrintTo(const KindCase& c, std::ostream* os) { *os << "kind " << c.spec << " action " << int(c.action); }

class CloudSaveKinds : public CloudSaveFixture, public ::testing::WithParamInterface<KindCase> {};

// One body for all 21 combinations of kind and action. Each starts from a store without the object
// but with a pending local change of it.
TEST_P(CloudSaveKinds, ApplyWithoutQueueingOrPosting) {
  const KindSpec s = kindSpecs()[GetParam().spec];
  // The dereference needs a kind that has cloud transactions. All seven specs do; a kind such as
  // setting would give an empty optional.
  const auto type = [&](A action) { return *cloudSaveTransactionType(s.kind, action); };
  // Checks the row and then the files. For the five kinds without files the loop does nothing.
  const auto expectStored = [&](const CloudSaveTransaction& t) {
    EXPECT_EQ(s.storedAs(*store, t), std::optional<bool>(true));
    for (const auto& [path, bytes] : s.files(*store, t)) EXPECT_EQ(readFile(path), bytes) << path.toStdString();
  };
  // A local change of the same object is pending; the server change leaves it queued.
  const ChangeRecordType changeKind = s.changeKind;
  // Must come before the first apply(): only with an entry in the queue can a server change be
  // seen to leave it alone.
  pendingChange(s.identifier, changeKind, ChangeType::updated);

  switch (GetParam().action) {
    case A::add: {
      const auto first = s.make(type(A::add), 1);
      ASSERT_TRUE(apply({first}));
      expectStored(first);
      // An add over a row that is there already takes the server's values as well.
      const auto again = s.make(type(A::add), 2);
      ASSERT_TRUE(apply({again}));
      expectStored(again);
      break;
    }
    case A::update: {
      const auto missing = s.make(type(A::update), 1);
      ASSERT_TRUE(apply({missing}));  // an update of a row that is not stored inserts it
      expectStored(missing);
      const auto replaced = s.make(type(A::update), 2);
      ASSERT_TRUE(apply({replaced}));  // every stored field, cloudMetadata included
      expectStored(replaced);
      break;
    }
    case A::remove: {
      // Kept after the delete, since its object is what storedAs looks up to see that the row has
      // gone.
      const auto added = s.make(type(A::add), 1);
      ASSERT_TRUE(apply({added}));
      ASSERT_TRUE(apply({CloudSaveTransaction(type(A::remove), s.identifier)}));
      EXPECT_EQ(s.storedAs(*store, added), std::nullopt);
      // The add above is the only writer of blobs here, so an empty tree means that the delete
      // took every file of the object with it.
      EXPECT_TRUE(blobTree().isEmpty());
      // Deleting what is not stored fails and changes nothing.
      CloudSaveRequest request;
      EXPECT_FALSE(apply({CloudSaveTransaction(type(A::remove), s.identifier)}, &request));
      EXPECT_EQ(request.failedTransactionIndex, 0);
      break;
    }
  }
  // Still exactly the one entry from the start: neither dropped by the server change nor joined by
  // a second one.
  EXPECT_EQ(queue(), (std::vector<QueueRow>{queueRow(s.identifier, changeKind, ChangeType::updated)}));
}

// 7 kinds times 3 actions give 21 cases. The 7 must match the number of specs, because the test
// indexes kindSpecs() without a bounds check.
std::vector<KindCase> kindCases() {
  std::vector<KindCase> cases;
  for (size_t i = 0; i < 7; ++i) {
    for (A action : {A::add, A::update, A::remove}) cases.push_back({i, action});
  }
  return cases;
}

// The name of the kind's raw value, e.g. "deleteTagAssignment".
std::string kindCaseName(const ::testing::TestParamInfo<KindCase>& info) {
  // Three names per kind in the order add, update, delete. Spec 6 with remove gives 3 * 6 + 2 =
  // 20, the last name. googletest needs these names to be unique and free of spaces and
  // punctuation.
  static const char* const names[] = {
      "addAttachment", "updateAttachment", "deleteAttachment", "addContent",          "updateContent",
      "deleteContent", "addFolder",        "updateFolder",     "deleteFolder",        "addNote",
      "updateNote",    "deleteNote",       "addPurse",         "updatePurse",         "deletePurse",
      "addTag",        "updateTag",        "deleteTag",        "addTagAssignment",    "updateTagAssignment",
      "deleteTagAssignment"};
  return names[3 * info.param.spec + size_t(info.param.action)];
}

INSTANTIATE_TEST_SUITE_P(Table, CloudSaveKinds, ::testing::ValuesIn(kindCases()), kindCaseName);

// Pins the numbering: raw value = 3 * kind + action. For example 13 is 13 / 3 = 4, the purse, and
// 13 % 3 = 1, the update.
TEST(CloudSaveTransactionTypes, RawValuesFollowKindAndAction) {
  const RecordType kinds[] = {RecordType::attachment, RecordType::content, RecordType::folder, RecordType::note,
                              RecordType::purse,      RecordType::tag,     RecordType::tagAssignment};
  for (int raw = 0; raw < kCloudSaveTransactionTypeCount; ++raw) {
    const auto type = cloudSaveTransactionTypeFromRaw(raw);
    ASSERT_TRUE(type);
    EXPECT_EQ(cloudSaveRecordType(*type), kinds[raw / 3]);
    EXPECT_EQ(int(cloudSaveAction(*type)), raw % 3);
    // The way back: kind and action together must give the type they were taken from.
    EXPECT_EQ(cloudSaveTransactionType(kinds[raw / 3], cloudSaveAction(*type)), type);
  }
  EXPECT_EQ(int(T::deleteTagAssignment), 20);
  // The valid range is 0 to 20, so both neighbours are refused instead of being cast to a type.
  EXPECT_FALSE(cloudSaveTransactionTypeFromRaw(21));
  EXPECT_FALSE(cloudSaveTransactionTypeFromRaw(-1));
  // Settings and change entries are record types without cloud transactions, so they have no type
  // for any action tried here.
  EXPECT_FALSE(cloudSaveTransactionType(RecordType::setting, A::add));
  EXPECT_FALSE(cloudSaveTransactionType(RecordType::change, A::remove));
}

using CloudSave = CloudSaveFixture;

// A server blob is an encrypted container already: it is stored as it came and reads back.
TEST_F(CloudSave, ServerBlobsAreStoredAsTheyCame) {
  // The blobs must be sealed with the password the store reads with, or the reads at the end could
  // not open them.
  const QString password = NoteManager::cachedBlobPassword();
  Content content("Content-DDDDDDDD-0000-0000-0000-000000000001", kNote, metadata(1));
  content.cloudBlob = EncryptedContainer::encrypt("{\\rtf1 from the server}", password);
  Attachment attachment("Attachment-DDDDDDDD-0000-0000-0000-000000000001", kNote, "a.png", "public.png");
  attachment.cloudBlob = EncryptedContainer::encrypt("picture", password);
  attachment.cloudThumbnail = EncryptedContainer::encrypt("small", password);
  attachment.cloudThumbnailLarge = EncryptedContainer::encrypt("large", password);
  ASSERT_TRUE(apply({CloudSaveTransaction(T::addNote, makeNote(kNote, kUnfiled)), CloudSaveTransaction(T::addContent, content),
                     CloudSaveTransaction(T::addAttachment, attachment)}));
  // Byte equality shows that the container was not sealed a second time. The reads below then get
  // the plain data after opening it once.
  EXPECT_EQ(readFile(*store->contentFilePath(content.identifier)), *content.cloudBlob);
  EXPECT_EQ(store->contentDataForNote(kNote)->data, "{\\rtf1 from the server}");
  EXPECT_EQ(store->attachmentData(attachment.identifier), "picture");
  EXPECT_EQ(store->thumbnailDataForAttachment(attachment.identifier), "small");
  EXPECT_EQ(store->thumbnailLargeDataForAttachment(attachment.identifier), "large");
}

// Transactions that cannot be applied, each alone in a request: false, and nothing written.
struct RefusedCase {
  // Also becomes the last part of the test name, so only letters, digits and underscores will do.
  const char* name;
  std::function<CloudSaveTransaction()> transaction;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedTransactions : public CloudSaveFixture, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedTransactions, FailAndWriteNothing) {
  // Takes in the whole root and not just the bundle, because a name with ".." could place a file
  // outside the bundle.
  const QStringList before = treeOf(root());
  // Adds up the rows of all seven kinds. The test stores nothing beforehand, so any count above 0
  // comes from the refused transaction.
  const auto rowCount = [&] {
    return store->allObjects<Note>().size() + store->allContents().size() + store->allAttachments().size() +
           store->allFolders().size() + store->allObjects<Purse>().size() + store->allTags().size() +
           store->allObjects<TagAssignment>().size();
  };
  CloudSaveRequest request;
  EXPECT_FALSE(apply({GetParam().transaction()}, &request));
  EXPECT_EQ(request.failedTransactionIndex, 0);
  EXPECT_EQ(rowCount(), 0u);
  EXPECT_EQ(treeOf(root()), before);
}

Content serverContent(const QString& identifier) {
  Content content(identifier, kNote);
  content.cloudBlob = "sealed body";
  return content;
}
// Complete apart from the identifier it is given, so a case with a bad name can be refused only
// for that name. The missing payload case takes one blob away again.
Attachment serverAttachment(const QString& identifier) {
  Attachment attachment(identifier, kNote, "a.png", "public.png");
  attachment.cloudBlob = "sealed";
  attachment.cloudThumbnail = "sealed thumb";
  attachment.cloudThumbnailLarge = "sealed large";
  return attachment;
}

// Each case has a single defect. The long name has 11 + 118 = 129 characters. "TagAssignment-"
// starts with "Tag" but not with "Tag-", so the dash counts as part of the prefix. The unknown
// kind is 21, one past the last valid value.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedTransactions,
    ::testing::Values(
        // Identifiers from the server become file names: only safe ones of the kind pass.
        RefusedCase{"ContentNameClimbsOutOfItsFolder",
                    [] { return CloudSaveTransaction(T::addContent, serverContent("Content-../../../escaped")); }},
        RefusedCase{"ContentNameWithASlash", [] { return CloudSaveTransaction(T::updateContent, serverContent("Content-a/b")); }},
        RefusedCase{"AttachmentNameWithADot",
                    [] { return CloudSaveTransaction(T::addAttachment, serverAttachment("Attachment-x.thumb")); }},
        RefusedCase{"AttachmentNameTooLong",
                    [] { return CloudSaveTransaction(T::addAttachment, serverAttachment("Attachment-" + QString(118, 'A'))); }},
        RefusedCase{"NoteNamedAsAnotherKind",
                    [] { return CloudSaveTransaction(T::addNote, makeNote("Tag-DDDDDDDD-0000-0000-0000-000000000001", kUnfiled)); }},
        RefusedCase{"TagNamedAsATagAssignment",
                    [] { return CloudSaveTransaction(T::updateTag, Tag("TagAssignment-DDDDDDDD", "x")); }},
        RefusedCase{"FolderWithAPrefixOnly", [] { return CloudSaveTransaction(T::addFolder, Folder("Folder-", "x", {}, FolderType::regular)); }},
        RefusedCase{"NonAsciiPurse", [] { return CloudSaveTransaction(T::addPurse, Purse(QString::fromUtf8("Purse-Blöb"), "v")); }},
        RefusedCase{"DeleteOfAContentPath", [] { return CloudSaveTransaction(T::deleteContent, QString("Content-../Database.realm")); }},
        RefusedCase{"DeleteOfAnEmptyName", [] { return CloudSaveTransaction(T::deleteNote, QString()); }},
        // Missing payloads.
        RefusedCase{"AttachmentWithoutLargeThumbnail",
                    [] {
                      Attachment attachment = serverAttachment("Attachment-DDDDDDDD-0000-0000-0000-000000000001");
                      // The two other blobs stay in place: even so neither of them may be written.
                      attachment.cloudThumbnailLarge.reset();
                      return CloudSaveTransaction(T::addAttachment, attachment);
                    }},
        RefusedCase{"ContentWithoutBlob",
                    [] {
                      Content content = serverContent("Content-DDDDDDDD-0000-0000-0000-000000000001");
                      content.cloudBlob.reset();
                      return CloudSaveTransaction(T::updateContent, content);
                    }},
        RefusedCase{"AddWithoutItsObject",
                    [] {
                      // A note transaction that carries a tag instead.
                      return CloudSaveTransaction(T::addNote, Tag(kTag, "x"));
                    }},
        RefusedCase{"DeleteWithoutAName",
                    [] {
                      CloudSaveTransaction transaction(T::deleteFolder, kFolder);
                      // The constructor always takes a name, so it is removed afterwards. An
                      // absent name is a different case from the empty one above.
                      transaction.identifier.reset();
                      return transaction;
                    }},
        RefusedCase{"UnknownKind",
                    [] { return CloudSaveTransaction(CloudSaveTransactionType(21), QString(kNote)); }}),
    [](const auto& info) { return std::string(info.param.name); });

// One request is one write: when any transaction fails, none of them is kept, files included.
TEST_F(CloudSave, AFailingTransactionLeavesNothingOfTheRequest) {
  // Local rows for the request to change and delete, so that undoing covers updates and deletes as
  // well as inserts.
  put(Folder(kFolder, "Local name", std::nullopt, FolderType::regular));
  put(Tag(kTag, "local tag"));
  // Taken after the local rows are stored, so it is the state the failed request has to return to.
  const QStringList before = bundleTree();

  CloudSaveRequest request;
  EXPECT_FALSE(apply({CloudSaveTransaction(T::addNote, makeNote(kNote, kFolder)),
                      CloudSaveTransaction(T::addContent, serverContent("Content-DDDDDDDD-0000-0000-0000-000000000001")),
                      CloudSaveTransaction(T::updateFolder, Folder(kFolder, "Server name", std::nullopt, FolderType::regular)),
                      CloudSaveTransaction(T::deleteTag, kTag),
                      CloudSaveTransaction(T::deleteNote, QString("Note-DDDDDDDD-0000-0000-0000-00000000FFFF")),
                      CloudSaveTransaction(T::addTag, Tag("Tag-DDDDDDDD-0000-0000-0000-000000000002", "never"))},
                     &request));
  // Counted from 0: index 4 is the delete of a note that is not stored. Transactions 0 to 3 are
  // valid by themselves and must be undone; the tag at index 5 must not appear either.
  EXPECT_EQ(request.failedTransactionIndex, 4);
  EXPECT_FALSE(store->noteWithIdentifier(kNote));
  EXPECT_TRUE(store->allContents().empty());
  EXPECT_EQ(store->folderWithIdentifier(kFolder)->name, "Local name");
  EXPECT_TRUE(store->tagWithIdentifier(kTag));
  // One tag means both that the delete was undone and that the later add left nothing.
  EXPECT_EQ(store->allTags().size(), 1u);
  EXPECT_EQ(bundleTree(), before);  // no content file, no pending file left behind
}

// A blob that cannot be written fails its transaction, and so the request.
struct BrokenBlobCase {
  const char* name;
  // Runs before the tree is recorded, so the damage it does is part of the expected state.
  std::function<void(CloudSaveFixture&, NoteManager&)> breakIt;
  CloudSaveTransaction transaction;
};
void PrintTo(const BrokenBlobCase& c, std::ostream* os) { *os << c.name; }

class BrokenBlobWrites : public CloudSaveFixture, public ::testing::WithParamInterface<BrokenBlobCase> {
 public:
  using CloudSaveFixture::bundleTree;
};

TEST_P(BrokenBlobWrites, ReportFalseAndKeepNothing) {
  GetParam().breakIt(*this, *store);
  const QStringList before = bundleTree();
  CloudSaveRequest request;
  // The valid note goes first so that there is something to undo. The expected index 1 shows that
  // the blob transaction failed and not the note.
  EXPECT_FALSE(apply({CloudSaveTransaction(T::addNote, makeNote(kNote, kUnfiled)), GetParam().transaction}, &request));
  EXPECT_EQ(request.failedTransactionIndex, 1);
  EXPECT_FALSE(store->noteWithIdentifier(kNote));
  EXPECT_TRUE(store->allContents().empty());
  EXPECT_TRUE(store->allAttachments().empty());
  EXPECT_EQ(bundleTree(), before);
}

// With a plain file in the directory's place, nothing can be created below that path. Unlike
// removed write permission, this also stops a privileged user.
void replaceFolderByFile(const QString& folder) {
  ASSERT_TRUE(QDir(folder).removeRecursively());
  QFile file(folder);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
}

// The last case damages no file. The server's blob would be stored as it came, yet a store without
// a cached blob password must still refuse it.
INSTANTIATE_TEST_SUITE_P(
    Table, BrokenBlobWrites,
    ::testing::Values(
        BrokenBlobCase{"ContentFolderIsAFile",
                       [](CloudSaveFixture&, NoteManager& store) { replaceFolderByFile(store.contentDirectoryURL()); },
                       CloudSaveTransaction(T::addContent, serverContent("Content-DDDDDDDD-0000-0000-0000-000000000001"))},
        BrokenBlobCase{"AttachmentFolderIsAFile",
                       [](CloudSaveFixture&, NoteManager& store) { replaceFolderByFile(store.attachmentDirectoryURL()); },
                       CloudSaveTransaction(T::updateAttachment,
                                            serverAttachment("Attachment-DDDDDDDD-0000-0000-0000-000000000001"))},
        BrokenBlobCase{"NoBlobPassword",
                       [](CloudSaveFixture&, NoteManager&) { NoteManager::setCachedBlobPassword(QString()); },
                       CloudSaveTransaction(T::updateContent, serverContent("Content-DDDDDDDD-0000-0000-0000-000000000001"))}),
    [](const auto& info) { return std::string(info.param.name); });

// A delete removes its one row and, for contents and attachments, that row's own files.
TEST_F(CloudSave, DeletesRemoveOneRowAndItsOwnFilesOnly) {
  const QString older = "Content-DDDDDDDD-0000-0000-0000-000000000001";
  const QString newer = "Content-DDDDDDDD-0000-0000-0000-000000000002";
  const QString attachment = "Attachment-DDDDDDDD-0000-0000-0000-000000000001";
  const QString child = "Folder-DDDDDDDD-0000-0000-0000-000000000002";
  const QString assignment = "TagAssignment-DDDDDDDD-0000-0000-0000-000000000001";
  Content second = serverContent(newer);
  // A body of its own, so that the file left after the delete can be told from the deleted one.
  second.cloudBlob = "second body";
  ASSERT_TRUE(apply({CloudSaveTransaction(T::addFolder, Folder(kFolder, "Parent", std::nullopt, FolderType::regular)),
                     CloudSaveTransaction(T::addFolder, Folder(child, "Child", kFolder, FolderType::regular)),
                     CloudSaveTransaction(T::addNote, makeNote(kNote, kFolder)),
                     // Two contents of one note (two installations saved the note's first version).
                     CloudSaveTransaction(T::addContent, serverContent(older)), CloudSaveTransaction(T::addContent, second),
                     CloudSaveTransaction(T::addAttachment, serverAttachment(attachment)),
                     CloudSaveTransaction(T::addTag, Tag(kTag, "tag")),
                     CloudSaveTransaction(T::addTagAssignment, TagAssignment(assignment, kTag, kNote))}));
  // The newer content goes with its own file; the other content's file stays.
  ASSERT_TRUE(apply({CloudSaveTransaction(T::deleteContent, newer)}));
  EXPECT_FALSE(store->contentWithIdentifier(newer));
  EXPECT_FALSE(QFile::exists(*store->contentFilePath(newer)));
  EXPECT_EQ(readFile(*store->contentFilePath(older)), "sealed body");

  // Deleting a folder, a note or a tag leaves their dependants, which go by their own deletes.
  ASSERT_TRUE(apply({CloudSaveTransaction(T::deleteFolder, kFolder), CloudSaveTransaction(T::deleteNote, kNote),
                     CloudSaveTransaction(T::deleteTag, kTag)}));
  // The child keeps the identifier of a parent that is no longer stored. Code that reads folders
  // after a server change has to cope with such a reference.
  EXPECT_EQ(store->folderWithIdentifier(child)->parentIdentifier, kFolder);
  EXPECT_TRUE(store->contentWithIdentifier(older));
  EXPECT_TRUE(store->attachmentWithIdentifier(attachment));
  EXPECT_TRUE(store->tagAssignmentWithIdentifier(assignment));
  // One file of the older content plus three of the attachment: its data and two thumbnails.
  EXPECT_EQ(blobTree().size(), 4);

  // An attachment whose small thumbnail is already missing still loses its other files.
  ASSERT_TRUE(QFile::remove(*store->attachmentFilePath(attachment, "thumb")));
  ASSERT_TRUE(apply({CloudSaveTransaction(T::deleteAttachment, attachment)}));
  // Only the older content's file is left, so the missing thumbnail did not keep the delete from
  // removing the data and the large thumbnail.
  EXPECT_EQ(blobTree(), QStringList{older});
}

TEST_F(CloudSave, AClosedStoreAppliesNothing) {
  // An instance that is not opened here, while the fixture's store stays open to check that no tag
  // arrived. The request goes to it directly because apply() always uses the fixture's store.
  auto closed = manager();
  CloudSaveRequest request({CloudSaveTransaction(T::addTag, Tag(kTag, "x"))});
  EXPECT_FALSE(closed->saveCloudRequest(request));
  EXPECT_FALSE(request._transactions[0].executeSuccessful);
  // Empty rather than 0: the request failed before any transaction was tried, so none is to blame.
  EXPECT_FALSE(request.failedTransactionIndex);
  EXPECT_TRUE(store->allTags().empty());
}

}  // namespace
