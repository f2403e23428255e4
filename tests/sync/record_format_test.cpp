// The records the push builds from store objects: record types, names, zone, field keys in
// their order, value types, values, and assets that are byte-for-byte copies of the blob files.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <functional>
#include <optional>

#include "foundation/ReferenceDate.h"
#include "sync/PushTestSupport.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

// Returns the whole file. A failed open is recorded with EXPECT_TRUE, since ASSERT_TRUE can't be
// used in a function that returns a value; the caller then gets an empty array and goes on, in a
// test already marked as failed.
QByteArray fileBytes(const QString& path) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
  return file.readAll();
}

// A field's expected value; an asset is given by the store file whose bytes it must hold.
struct Expected {
  const char* key;
  // Compared only while assetSource is empty; asset rows leave it as {}.
  CloudValue value;
  QString assetSource = {};
};

// Gives each test an installation, a store opened on it, and a path for the temporary asset
// copies.
class RecordFormatTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    in_ = &makeInstallation();
    store_ = in_->openStore();
    // Only the path is set here; the folder is not made, so a test can check that copying an asset
    // creates it.
    assets_ = dir_.path() + QStringLiteral("/assets");
  }

  // Makes a new builder on each call, over the same store and the same asset folder, so copies
  // made through different builders land side by side.
  CloudRecordBuilder builder() { return CloudRecordBuilder(*store_, noteZone(), assets_); }

  // A note with a body, one attachment and one tag; identifiers of everything made.
  struct Made {
    QString note, content, attachment, tag, tagAssignment;
  };
  // Saves the tag first, so that its identifier can go into the assignment, then saves note, body,
  // attachment and assignment as one package. The identifiers are collected from three places:
  // made here, taken from the tag log, or read back from the store.
  Made makeTaggedNote() {
    Made made;
    made.tag = addTags(*in_, 1, QStringLiteral("Travel")).front();
    Note note;
    note.identifier = newIdentifier(IdentifierPrefixes::note);
    note.folderIdentifier = QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);
    note.summary = QStringLiteral("Summary line");
    note.searchable = QStringLiteral("Summary line\nand the rest");
    // Halves and quarters of a second are exact in a double, so the dates carry a fraction without
    // rounding noise.
    note.dateCreated = 600000000.5;
    note.dateEdited = 600000100.25;
    note.timeZoneIdentifier = QStringLiteral("Europe/Berlin");
    note.favorite = true;
    note.latitude = 52.52;
    note.longitude = 13.405;
    made.attachment = newIdentifier(IdentifierPrefixes::attachment);
    auto paperclips = std::make_shared<Paperclips>();
    // The three byte strings differ, so a picture or thumbnail that ends up in the wrong asset
    // field can show as a difference in bytes.
    paperclips->append(Paperclip(made.attachment, QStringLiteral("photo.png"), QStringLiteral("public.png"),
                                 QByteArray("picture"), QByteArray("thumb"), QByteArray("large thumb"),
                                 PaperclipStatus::new_));
    auto tags = std::make_shared<TagAssignmentLog>();
    tags->assignTag(made.tag, note.identifier);
    // The log makes the assignment's identifier itself, so it is read from the entry just added;
    // the log is new and holds only that one.
    made.tagAssignment = tags->_entries.front().identifier;
    // std::nullopt stands where an update passes the identifier of the existing content. The new
    // content's identifier is therefore asked from the store after saving.
    auto package = std::make_shared<NotePackage>(note, std::nullopt, QByteArray("the body"), paperclips, tags);
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::addNotePackage, package));
    EXPECT_TRUE(store_->saveRequest(request));
    made.note = note.identifier;
    made.content = store_->contentForNote(note.identifier)->identifier;
    return made;
  }

  QString addFolder(const QString& name, std::optional<QString> parent) {
    Folder folder(newIdentifier(IdentifierPrefixes::folder), name, std::move(parent), FolderType::regular);
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::addFolder, folder));
    EXPECT_TRUE(store_->saveRequest(request));
    return folder.identifier;
  }

  // Checks the record's identity first, then its fields position by position, so a changed field
  // order fails as well as a changed value. An ASSERT in here leaves only this helper; the calling
  // test goes on to its next record.
  void expectRecord(const StoreRead<CloudRecord>& record, const char* type, const QString& name,
                    const std::vector<Expected>& expected) {
    ASSERT_TRUE(record.isFound()) << type;
    EXPECT_EQ(record->recordType(), QLatin1String(type));
    EXPECT_EQ(record->recordID().recordName, name);
    EXPECT_EQ(record->recordID().zoneID, noteZone());
    // The objects checked through this helper were made locally and had no server metadata written
    // for them, so their records must carry no change tag.
    EXPECT_FALSE(record->recordChangeTag().has_value());
    const auto& fields = record->fields();
    // Must be an ASSERT: the loop below indexes fields by the positions of expected, and a shorter
    // list would be read past its end.
    ASSERT_EQ(fields.size(), qsizetype(expected.size())) << type << ": " << record->allKeys().join(',').toStdString();
    for (size_t i = 0; i < expected.size(); ++i) {
      const auto& [key, value] = fields[qsizetype(i)];
      SCOPED_TRACE(std::string(type) + "." + expected[i].key);
      EXPECT_EQ(key, QLatin1String(expected[i].key));
      if (!expected[i].assetSource.isEmpty()) {
        const auto* asset = std::get_if<CloudAsset>(&value);
        ASSERT_NE(asset, nullptr);
        // A copy in the temporary folder, never the store's file, with the same bytes.
        EXPECT_EQ(QFileInfo(asset->filePath).absolutePath(), QFileInfo(assets_ + "/x").absolutePath());
        EXPECT_EQ(fileBytes(asset->filePath), fileBytes(expected[i].assetSource));
      } else {
        // Checks the kind of value by itself, so that an integer 1 where a double 1.0 is expected
        // shows up as a wrong type and not merely as an unequal value.
        EXPECT_EQ(value.index(), expected[i].value.index());
        EXPECT_TRUE(value == expected[i].value);
      }
    }
  }

  Installation* in_ = nullptr;
  // Destroyed before the members of the base fixture, so this store is gone before dir_ is.
  std::unique_ptr<NoteManager> store_;
  QString assets_;
};

// Covers both ways to a record: the builder method of each kind, then recordForChange with a queue
// entry.
TEST_F(RecordFormatTest, EveryKindHasItsTypeAndExactlyItsFieldsInOrderVersionFirst) {
  const Made m = makeTaggedNote();
  const QString top = addFolder(QStringLiteral("Top"), std::nullopt);
  const QString child = addFolder(QStringLiteral("Child"), top);
  const QString purse = QStringLiteral("Purse-Extra");
  SaveRequest request;
  request.append(SaveTransaction(SaveTransactionType::putPurse, Purse(purse, QStringLiteral("purse value"))));
  ASSERT_TRUE(store_->saveRequest(request));
  // Read back from the store, so the expected dates start from the values the builder finds there.
  const Note note = *store_->noteWithIdentifier(m.note);
  // This one builder is used again after the note is saved a second time below, so it has to read
  // the store at each call and not when it is made.
  const CloudRecordBuilder b = builder();
  // Typed as qint64 so that the expected value has the 64-bit integer kind that expectRecord
  // compares.
  const qint64 v = CloudKitVersion;
  auto text = [](const char* s) { return CloudValue(QString::fromUtf8(s)); };

  // The favorite flag is expected as the integer 1, the coordinates as doubles.
  expectRecord(b.noteRecord(m.note), "note", m.note,
               {{"version", v},
                {"folderIdentifier", text(HardcodedFolderIdentifiers::unfiled)},
                {"summary", text("Summary line")},
                {"searchable", text("Summary line\nand the rest")},
                {"dateCreated", dateFromSecondsSinceReferenceDate(note.dateCreated)},
                {"dateEdited", dateFromSecondsSinceReferenceDate(note.dateEdited)},
                {"timeZoneIdentifier", text("Europe/Berlin")},
                {"favorite", qint64(1)},
                {"latitude", 52.52},
                {"longitude", 13.405}});
  // In an asset row the empty braces fill the unused value, and the third entry names the store
  // file to compare with.
  expectRecord(b.contentRecord(m.content), "content", m.content,
               {{"version", v}, {"noteIdentifier", m.note}, {"contentBlob", {}, *store_->contentFilePath(m.content)}});
  expectRecord(b.attachmentRecord(m.attachment), "attachment", m.attachment,
               {{"version", v},
                {"noteIdentifier", m.note},
                {"filename", text("photo.png")},
                {"type", text("public.png")},
                {"attachmentBlob", {}, *store_->attachmentFilePath(m.attachment)},
                {"attachmentThumbnail", {}, *store_->attachmentFilePath(m.attachment, "thumb")},
                {"attachmentThumbnailLarge", {}, *store_->attachmentFilePath(m.attachment, "thumbLarge")}});
  // addTags puts a running number after the given name, so the first tag of "Travel" is "Travel0".
  expectRecord(b.tagRecord(m.tag), "tag", m.tag, {{"version", v}, {"name", text("Travel0")}});
  expectRecord(b.tagAssignmentRecord(m.tagAssignment), "tagAssignment", m.tagAssignment,
               {{"version", v}, {"tagIdentifier", m.tag}, {"noteIdentifier", m.note}});
  // A folder without a parent still has the parentIdentifier field, holding an empty string;
  // leaving the field out would fail the count of four.
  expectRecord(b.folderRecord(top), "folder", top,
               {{"version", v}, {"name", text("Top")}, {"parentIdentifier", text("")}, {"type", qint64(300)}});
  expectRecord(b.folderRecord(child), "folder", child,
               {{"version", v}, {"name", text("Child")}, {"parentIdentifier", top}, {"type", qint64(300)}});
  // The purse's own identifier serves as the record name and does not appear among the fields.
  expectRecord(b.purseRecord(purse), "purse", purse, {{"version", v}, {"value", text("purse value")}});

  // The assets hold the encrypted bytes of the store: nothing readable travels in them.
  const auto content = b.contentRecord(m.content);
  EXPECT_FALSE(fileBytes(content->assetValue("contentBlob")->filePath).contains("the body"));

  // The queue's codes pick the same builders; a false favorite goes up as 0.
  Note plain = note;
  plain.favorite = false;
  // Passes the existing content identifier, so the update refers to the body already saved.
  auto package = std::make_shared<NotePackage>(plain, m.content, QByteArray("the body"), std::make_shared<Paperclips>(),
                                               std::make_shared<TagAssignmentLog>());
  SaveRequest unfavorite;
  unfavorite.append(SaveTransaction(SaveTransactionType::updateNotePackage, package));
  ASSERT_TRUE(store_->saveRequest(unfavorite));
  const auto viaQueue = b.recordForChange(Change(m.note, ChangeRecordType::note, ChangeType::updated, false));
  ASSERT_TRUE(viaQueue.isFound());
  EXPECT_EQ(viaQueue->int64Value("favorite"), 0);
  EXPECT_EQ(b.recordForChange(Change(m.tag, ChangeRecordType::tag, ChangeType::added, false))->recordType(), "tag");
}

// Archived system fields are taken over only if they decode and belong to this very record, by
// name and by zone; in the other cases the record starts without a change tag.
TEST_F(RecordFormatTest, ArchivedSystemFieldsGiveTheServerVersionAndUnusableOnesAFreshRecord) {
  const QString tag = addTags(*in_, 1).front();
  CloudRecord server(QStringLiteral("tag"), CloudRecordID(tag, noteZone()));
  server.setSystemFields(QStringLiteral("tag-7"), QDateTime::currentDateTimeUtc(), QDateTime::currentDateTimeUtc());
  CloudRecord otherName(QStringLiteral("tag"), CloudRecordID(newIdentifier(IdentifierPrefixes::tag), noteZone()));
  otherName.setSystemFields(QStringLiteral("tag-8"), std::nullopt, std::nullopt);
  // Has the right record name and differs only in the zone, so a comparison of names alone would
  // wrongly accept it.
  CloudRecord otherZone(QStringLiteral("tag"), CloudRecordID(tag, CloudZoneID(QStringLiteral("Elsewhere"))));
  otherZone.setSystemFields(QStringLiteral("tag-9"), std::nullopt, std::nullopt);

  struct Case {
    const char* name;
    std::optional<QByteArray> metadata;
    std::optional<QString> expectedTag;
  } cases[] = {
      {"the server's version", server.encodeSystemFields(), QStringLiteral("tag-7")},
      {"none", std::nullopt, std::nullopt},
      {"undecodable", QByteArray("not an archive"), std::nullopt},
      {"another record's", otherName.encodeSystemFields(), std::nullopt},
      {"another zone's", otherZone.encodeSystemFields(), std::nullopt},
  };
  // The cases share one tag, and each write replaces the metadata of the case before. "none"
  // follows the usable archive, so it also shows that clearing the metadata takes away "tag-7".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->write([&](db::Connection&) { return store_->updateCloudMetadata(tag, c.metadata); }));
    const auto record = builder().tagRecord(tag);
    ASSERT_TRUE(record.isFound());
    // Holds for the refused archives too: nothing of the other record's name or zone may reach the
    // result.
    EXPECT_EQ(record->recordID(), CloudRecordID(tag, noteZone()));
    EXPECT_EQ(record->recordType(), QStringLiteral("tag"));
    EXPECT_EQ(record->recordChangeTag(), c.expectedTag);
    // System fields add no field keys; the list is the same with or without an archive.
    EXPECT_EQ(record->allKeys(), QStringList({"version", "name"}));
  }
}

// One thumbnail can stand in for the other, but the attachment file has no substitute, and with
// both thumbnails gone there is nothing to stand in.
TEST_F(RecordFormatTest, AMissingThumbnailIsReplacedByTheOtherAndMissingFilesOrObjectsGiveNoRecord) {
  struct Case {
    const char* name;
    QStringList removedExtensions;  // "" is the attachment file itself
    bool expectRecord;
    const char* thumbFrom;
    const char* largeFrom;
  } cases[] = {
      {"large thumbnail missing", {"thumbLarge"}, true, "thumb", "thumb"},
      {"small thumbnail missing", {"thumb"}, true, "thumbLarge", "thumbLarge"},
      {"both thumbnails missing", {"thumb", "thumbLarge"}, false, nullptr, nullptr},
      {"attachment file missing", {""}, false, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString note = in_->addNote(QString::fromLatin1(c.name));
    const QString attachment = store_->attachmentIdentifiersForNote(note).front();
    std::map<QString, QByteArray> original;
    // Read before anything is removed, since the expected bytes can't be fetched from a deleted
    // file.
    for (const char* ext : {"thumb", "thumbLarge"})
      original[ext] = fileBytes(*store_->attachmentFilePath(attachment, ext));
    for (const QString& ext : c.removedExtensions) ASSERT_TRUE(QFile::remove(*store_->attachmentFilePath(attachment, ext)));

    const auto record = builder().attachmentRecord(attachment);
    ASSERT_EQ(record.isFound(), c.expectRecord);
    if (!record.isFound()) continue;
    // With "thumbLarge" removed, both fields must hold the bytes of "thumb"; with "thumb" removed,
    // both hold those of "thumbLarge".
    EXPECT_EQ(fileBytes(record->assetValue("attachmentThumbnail")->filePath), original[c.thumbFrom]);
    EXPECT_EQ(fileBytes(record->assetValue("attachmentThumbnailLarge")->filePath), original[c.largeFrom]);
    EXPECT_NE(record->assetValue("attachmentThumbnail")->filePath, record->assetValue("attachmentThumbnailLarge")->filePath);
    clearTemporaryPushAssets(assets_);
  }

  // Objects that are gone, and codes of no kind, give nothing; the list keeps the others' order.
  const QString tag = addTags(*in_, 1).front();
  // The last entry names a tag that exists, so only its unknown code 999 can be the reason that it
  // gives no record. Of the four changes one record remains.
  const std::vector<Change> changes = {
      Change(QStringLiteral("Note-GONE"), ChangeRecordType::note, ChangeType::updated, false),
      Change(tag, ChangeRecordType::tag, ChangeType::added, false),
      Change(QStringLiteral("Content-GONE"), ChangeRecordType::content, ChangeType::added, false),
      Change(tag, ChangeRecordType(999), ChangeType::added, false),
  };
  const auto records = builder().recordsForChanges(changes);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.front().recordID().recordName, tag);
}

TEST_F(RecordFormatTest, ClearingTheTemporaryFolderRemovesItWithEverythingInIt) {
  const QString note = in_->addNote(QStringLiteral("assets"));
  const QString attachment = store_->attachmentIdentifiersForNote(note).front();
  ASSERT_TRUE(builder().attachmentRecord(attachment).isFound());
  // One copy each for the attachment file, the thumbnail and the large thumbnail.
  EXPECT_EQ(QDir(assets_).entryList(QDir::Files).size(), 3);
  ASSERT_TRUE(QDir().mkpath(assets_ + "/left over/deeper"));
  // Opening for writing creates the empty file; the temporary QFile closes it at the end of the
  // statement.
  ASSERT_TRUE(QFile(assets_ + "/left over/deeper/file").open(QIODevice::WriteOnly));
  // A link to a folder elsewhere goes itself; what it points to stays.
  const QString elsewhere = assets_ + "-elsewhere";
  ASSERT_TRUE(QDir().mkpath(elsewhere));
  ASSERT_TRUE(QFile(elsewhere + "/kept").open(QIODevice::WriteOnly));
  ASSERT_TRUE(QFile::link(elsewhere, assets_ + "/link"));
  clearTemporaryPushAssets(assets_);
  EXPECT_FALSE(QFileInfo::exists(assets_));
  EXPECT_TRUE(QFileInfo::exists(elsewhere + "/kept"));
  clearTemporaryPushAssets(assets_);  // quiet when there is nothing
  EXPECT_FALSE(QFileInfo::exists(assets_));
}

// Each case prepares the folder in its own way and then expects the same path and the same bytes.
TEST_F(RecordFormatTest, AnAssetCopyMakesItsFolderAndReplacesWhatAnEarlierAttemptLeft) {
  const QString source = dir_.path() + QStringLiteral("/source");
  {
    // The inner block closes the file, and so writes out its buffer, before the first copy reads
    // it.
    QFile file(source);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("the bytes of now");
  }
  const struct {
    const char* name;
    std::function<void()> before;  // what lies in the folder before the copy
  } cases[] = {
      {"no folder yet", [&] { QDir(assets_).removeRecursively(); }},
      {"an empty folder", [&] { QDir(assets_).removeRecursively(), QDir().mkpath(assets_); }},
      {"a stale file of the same name",
       [&] {
         QDir(assets_).removeRecursively();
         QDir().mkpath(assets_);
         QFile stale(assets_ + QStringLiteral("/copy"));
         ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
         // Longer than the new content, 31 bytes against 16, so writing over it without truncating
         // would leave a tail that the comparison notices.
         stale.write("the bytes of an earlier attempt");
       }},
      {"a link to the same file", [&] { ASSERT_TRUE(builder().copyAssetToTemporaryFolder(source, "copy")); }},
  };
  for (const auto& c : cases) {
    c.before();
    const std::optional<QString> copy = builder().copyAssetToTemporaryFolder(source, QStringLiteral("copy"));
    // An ASSERT, because the next lines dereference the result.
    ASSERT_TRUE(copy) << c.name;
    EXPECT_EQ(*copy, assets_ + QStringLiteral("/copy")) << c.name;
    EXPECT_EQ(fileBytes(*copy), QByteArray("the bytes of now")) << c.name;
  }
  // A source that is gone gives no copy, and leaves no name behind.
  QDir(assets_).removeRecursively();
  EXPECT_FALSE(builder().copyAssetToTemporaryFolder(dir_.path() + QStringLiteral("/gone"), QStringLiteral("copy")));
  EXPECT_FALSE(QFileInfo::exists(assets_ + QStringLiteral("/copy")));
}

// Checks the mapping in both directions for each kind, then the numeric codes of the upload queue.
TEST(RecordTypeNames, KindsAndQueueCodesMapToTheSevenRecordTypes) {
  const std::pair<RecordType, const char*> kinds[] = {
      {RecordType::attachment, "attachment"}, {RecordType::content, "content"}, {RecordType::folder, "folder"},
      {RecordType::note, "note"},             {RecordType::purse, "purse"},     {RecordType::tag, "tag"},
      {RecordType::tagAssignment, "tagAssignment"}};
  for (const auto& [kind, name] : kinds) {
    EXPECT_EQ(cloudRecordTypeForRecordType(kind), QString::fromLatin1(name));
    EXPECT_EQ(recordTypeForCloudRecordType(QString::fromLatin1(name)), kind);
  }
  // Settings have no cloud record type, so the mapping gives no value.
  EXPECT_FALSE(cloudRecordTypeForRecordType(RecordType::setting));
  // The names are case-sensitive: "note" is a type, "Note" is not.
  EXPECT_FALSE(recordTypeForCloudRecordType(QStringLiteral("Note")));
  // The codes are written as plain numbers, so renumbering a kind fails here even if the code
  // elsewhere still agrees with itself. 800 checks that an unmapped number gives no type.
  EXPECT_EQ(cloudRecordTypeForChangeRecordType(100), QStringLiteral("content"));
  EXPECT_EQ(cloudRecordTypeForChangeRecordType(300), QStringLiteral("tagAssignment"));
  EXPECT_EQ(cloudRecordTypeForChangeRecordType(700), QStringLiteral("purse"));
  EXPECT_FALSE(cloudRecordTypeForChangeRecordType(800));
}

}  // namespace
