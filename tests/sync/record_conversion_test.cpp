// Server records into the store: the seven kinds, the change-tag skip, records that are
// rejected (unsafe names, missing fields) or fail (unreadable assets, failed writes), deletions,
// several changes in one write, conflict records, and the round trip through the upload format.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>

#include "crypto/EncryptedContainer.h"
#include "foundation/ReferenceDate.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "store/NoteManager.h"
#include "support/TestEnvironment.h"
#include "sync/CloudRecordConversion.h"
#include "sync/CloudRecordFormat.h"
#include "sync/ServerTestSupport.h"
#include "sync/SyncTestSupport.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

// Each record in these tests lives in this zone. The prefix before the first hyphen matters in the
// identifiers below: the conversion ties it to a record type, so kFolder is a valid name for a
// folder record but is rejected under the type "note".
const CloudZoneID kZone(QStringLiteral("NoteZone"));
const QString kNote = QStringLiteral("Note-0A1B2C3D-0000-4000-8000-000000000001");
const QString kNote2 = QStringLiteral("Note-0A1B2C3D-0000-4000-8000-000000000002");
const QString kContent = QStringLiteral("Content-0A1B2C3D-0000-4000-8000-000000000003");
const QString kAttachment = QStringLiteral("Attachment-0A1B2C3D-0000-4000-8000-000000000004");
const QString kFolder = QStringLiteral("Folder-0A1B2C3D-0000-4000-8000-000000000005");
const QString kTag = QStringLiteral("Tag-0A1B2C3D-0000-4000-8000-000000000006");
const QString kAssignment = QStringLiteral("TagAssignment-0A1B2C3D-0000-4000-8000-000000000007");

// Gives each test a fresh store in its own temporary directory. The helpers are public because the
// lambdas in the table further down are not members, yet call record() and tagOf() through the
// class name.
class RecordConversionTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    previousBackend_ = defaultSecretBackend();
    // The in-memory backend has to be in place before makeStore runs, so that the store is created
    // against it and not against the previous default.
    setDefaultSecretBackend(std::make_shared<InMemorySecretBackend>());
    store_ = makeStore(QStringLiteral("/store"));
    ASSERT_TRUE(store_);
    // Keeps the new store's own blob password. sealed() encrypts the fake downloads with it and
    // openedFile() decrypts the store's files with it, so both sides must use this one value.
    blobPassword_ = *store_->settingValueForKey(Settings::blobPassword);
  }
  void TearDown() override {
    // The store goes first, while the in-memory backend is still the default. The cached blob
    // password is static and outlives the store, so it is emptied to keep it from reaching the
    // next test.
    store_.reset();
    setDefaultSecretBackend(previousBackend_);
    NoteManager::setCachedBlobPassword(QString());
  }

  // The name is appended to the directory path as it is, so it must begin with a slash. Returns
  // null when the database cannot be created, which callers have to check before using the store.
  std::unique_ptr<NoteManager> makeStore(const QString& name) {
    auto store = std::make_unique<NoteManager>(dir_.path() + name);
    if (!store->createDatabase(QStringLiteral("database password"))) return nullptr;
    return store;
  }

  // A file as CloudKit would have downloaded it.
  QString assetFile(const QByteArray& bytes) {
    // The counter is raised before use, so the files are asset1, asset2 and so on. An attachment
    // record alone takes three. With a shared name, a later record would overwrite a file that an
    // earlier record still points to.
    return writeAssetFile(dir_.path() + QStringLiteral("/asset%1").arg(++assets_), bytes);
  }
  // Assets hold an encrypted container, not plain bytes. Encrypting with this store's password is
  // what lets openedFile() read the stored blob again.
  QByteArray sealed(const QByteArray& plain) const { return EncryptedContainer::encrypt(plain, blobPassword_); }

  // The tag argument is the change tag that decides whether a later save is skipped. A caller that
  // wants a second save of the same name to be applied must pass a different tag.
  static CloudRecord record(const char* type, const QString& name, const QString& tag) {
    CloudRecord r(QString::fromLatin1(type), CloudRecordID(name, kZone));
    r.setSystemFields(tag, QDateTime::currentDateTimeUtc(), QDateTime::currentDateTimeUtc());
    return r;
  }
  // Builds a complete, valid note record; the rejection cases start from it and spoil one thing.
  // The date fractions .25 and .5 are whole milliseconds, so they survive the trip through
  // QDateTime and can be compared closely.
  CloudRecord noteRecord(const QString& name, const QString& tag, const QString& text) {
    CloudRecord r = record("note", name, tag);
    r.setValue("version", qint64(1));
    r.setValue("folderIdentifier", QString::fromLatin1(HardcodedFolderIdentifiers::unfiled));
    r.setValue("summary", text);
    r.setValue("searchable", text);
    r.setValue("dateCreated", dateFromSecondsSinceReferenceDate(600000000.25));
    r.setValue("dateEdited", dateFromSecondsSinceReferenceDate(600000100.5));
    r.setValue("timeZoneIdentifier", QStringLiteral("Europe/Vienna"));
    r.setValue("favorite", qint64(1));
    r.setValue("latitude", 48.2);
    // Deliberately an integer, while the latitude is a double: the conversion has to accept both
    // number types for a coordinate, and the note check expects 16 back.
    r.setValue("longitude", qint64(16));
    return r;
  }
  CloudRecord contentRecord(const QString& tag, const QByteArray& body) {
    CloudRecord r = record("content", kContent, tag);
    r.setValue("noteIdentifier", kNote);
    // The body is encrypted and written to a file at once, so the record carries only a path.
    // Tests that move or remove that file make the record's asset unreadable.
    r.setValue("contentBlob", CloudAsset{assetFile(sealed(body))});
    return r;
  }
  CloudRecord attachmentRecord(const QString& tag, const QByteArray& data) {
    CloudRecord r = record("attachment", kAttachment, tag);
    r.setValue("noteIdentifier", kNote);
    r.setValue("filename", QStringLiteral("photo.png"));
    r.setValue("type", QStringLiteral("public.png"));
    r.setValue("attachmentBlob", CloudAsset{assetFile(sealed(data))});
    // The three assets get different plain texts derived from the same data. If the conversion
    // mixed up the picture and its two thumbnails, the comparison of each file would show it.
    r.setValue("attachmentThumbnail", CloudAsset{assetFile(sealed("thumb of " + data))});
    r.setValue("attachmentThumbnailLarge", CloudAsset{assetFile(sealed("large thumb of " + data))});
    return r;
  }

  // Reads a blob file the way a user of the store would, by decrypting it. A missing path and a
  // file that cannot be opened both give nullopt, so a comparison with expected bytes fails
  // instead of crashing.
  std::optional<QByteArray> openedFile(const std::optional<QString>& path) const {
    if (!path) return std::nullopt;
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return EncryptedContainer::decrypt(file.readAll(), blobPassword_);
  }
  // Gives nullopt both for absent metadata and for metadata that does not decode, so comparing the
  // result with an expected tag also proves that the stored system fields are readable.
  static std::optional<QString> tagOf(const std::optional<QByteArray>& metadata) {
    if (!metadata) return std::nullopt;
    const auto decoded = CloudRecord::decodeSystemFields(*metadata);
    return decoded ? decoded->recordChangeTag() : std::nullopt;
  }
  // Every row of the seven kinds, by identifier.
  QStringList rows() const {
    QStringList out;
    for (const auto& o : store_->allObjects<Note>()) out << o.identifier;
    for (const auto& o : store_->allObjects<Folder>()) out << o.identifier;
    for (const auto& o : store_->allObjects<Tag>()) out << o.identifier;
    for (const auto& o : store_->allObjects<TagAssignment>()) out << o.identifier;
    for (const auto& o : store_->allObjects<Attachment>()) out << o.identifier;
    for (const auto& o : store_->allObjects<Content>()) out << o.identifier;
    for (const auto& o : store_->allObjects<Purse>()) out << o.identifier;
    // Sorting makes two snapshots comparable with ==, whatever order the store returns its rows
    // in.
    out.sort();
    return out;
  }

  // Members are destroyed in reverse order. With store_ declared after dir_, the store is gone
  // before its directory is removed even if SetUp stopped early, and the environment declared
  // first lasts longest.
  ScopedXdgEnvironment xdg_;
  QTemporaryDir dir_;
  std::shared_ptr<SecretBackend> previousBackend_;
  std::unique_ptr<NoteManager> store_;
  QString blobPassword_;
  int assets_ = 0;
};

// ---- the seven kinds ----------------------------------------------------------------------

struct KindCase {
  // Becomes the last part of the test name through kindName, so GoogleTest requires it to be
  // unique in the table and made of letters, digits and underscores.
  const char* label;
  // The record at a change tag; `version` changes a field between versions.
  std::function<CloudRecord(RecordConversionTest&, const QString& tag, int version)> make;
  // Checks the stored object against the version.
  std::function<void(RecordConversionTest&, int version)> check;
  // This and the next field are filled with pointers to CloudChangesBatch member functions.
  // std::function calls them on the batch it is given, so one test body can read a different list
  // for each kind.
  std::function<const QStringList&(const CloudChangesBatch&)> newList;
  std::function<const QStringList&(const CloudChangesBatch&)> updatedList;
  // Notes, folders, tags and purses are recorded under their own identifier. Content, attachments
  // and tag assignments are recorded under the note they belong to, which is why three rows of the
  // table expect kNote.
  QString recorded;  // the value the batch records
};

// The table's lambdas take the base fixture, because KindCase is declared before this class, and
// cast it down to reach these members. The cast is valid since the only test that runs them is a
// TEST_P on RecordKinds.
class RecordKinds : public RecordConversionTest, public ::testing::WithParamInterface<KindCase> {
 public:
  // Gives the fixture's helpers to the table.
  CloudRecord note(const QString& tag, int v) { return noteRecord(kNote, tag, QStringLiteral("text %1").arg(v)); }
  CloudRecord content(const QString& tag, int v) { return contentRecord(tag, QByteArray("body ") + QByteArray::number(v)); }
  CloudRecord attachment(const QString& tag, int v) { return attachmentRecord(tag, "picture " + QByteArray::number(v)); }
  NoteManager& store() { return *store_; }
  std::optional<QByteArray> file(const std::optional<QString>& path) { return openedFile(path); }
};

// Runs three saves for each kind: tag 1 with version 1 is new, tag 1 with version 2 is ignored,
// tag 2 with version 2 is an update. No other row is stored first, so a content record, for
// example, must be accepted although its note is not there.
TEST_P(RecordKinds, AreStoredFromTheRecordAloneAndSkippedWhileTheirTagIsUnchanged) {
  const KindCase& c = GetParam();
  CloudChangesBatch batch;
  EXPECT_EQ(batch.saveRecord(c.make(*this, "1", 1), *store_), CloudCKToLocalSaveResult::newRecord);
  c.check(*this, 1);
  EXPECT_EQ(c.newList(batch), QStringList{c.recorded});
  EXPECT_EQ(batch.count(), 1);

  // The same version again writes nothing.
  EXPECT_EQ(batch.saveRecord(c.make(*this, "1", 2), *store_), CloudCKToLocalSaveResult::ignoreRecord);
  // The ignored record carried version 2 fields under the old tag, so finding version 1 here shows
  // that the skip depends on the tag and not on comparing fields.
  c.check(*this, 1);
  EXPECT_EQ(batch.count(), 1);

  EXPECT_EQ(batch.saveRecord(c.make(*this, "2", 2), *store_), CloudCKToLocalSaveResult::updateRecord);
  c.check(*this, 2);
  EXPECT_EQ(c.updatedList(batch), QStringList{c.recorded});
  // The new record and the update count as two changes although they concern the same object; the
  // ignored one in between added nothing.
  EXPECT_EQ(batch.count(), 2);
  // Nothing of it is queued for upload.
  EXPECT_TRUE(store_->allChanges().empty());
}

std::string kindName(const ::testing::TestParamInfo<KindCase>& info) { return info.param.label; }

// GoogleTest joins the prefix, the suite, the test and the label, so the first row runs under a
// name that begins with Table/RecordKinds and ends with /note.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordKinds,
    ::testing::Values(
        KindCase{"note", [](RecordConversionTest& t, const QString& tag, int v) { return static_cast<RecordKinds&>(t).note(tag, v); },
                 [](RecordConversionTest& t, int v) {
                   const auto note = static_cast<RecordKinds&>(t).store().noteWithIdentifier(kNote);
                   // A failed ASSERT inside a lambda leaves only that lambda, not the test. It
                   // protects the dereferences below, while the test body carries on with its next
                   // step.
                   ASSERT_TRUE(note);
                   EXPECT_EQ(note->summary, QStringLiteral("text %1").arg(v));
                   EXPECT_EQ(note->searchable, QStringLiteral("text %1").arg(v));
                   EXPECT_EQ(note->folderIdentifier, HardcodedFolderIdentifiers::unfiled);
                   EXPECT_DOUBLE_EQ(note->dateCreated, 600000000.25);
                   EXPECT_DOUBLE_EQ(note->dateEdited, 600000100.5);
                   EXPECT_EQ(note->timeZoneIdentifier, "Europe/Vienna");
                   EXPECT_TRUE(note->favorite);
                   EXPECT_DOUBLE_EQ(note->latitude, 48.2);
                   EXPECT_DOUBLE_EQ(note->longitude, 16);
                   // The stored metadata must hold the tag of the version that was applied. If it
                   // kept tag 1 after the update, the next fetch of the same version would not be
                   // skipped.
                   EXPECT_EQ(RecordConversionTest::tagOf(note->cloudMetadata), v == 1 ? "1" : "2");
                 },
                 &CloudChangesBatch::newNoteIdentifiers, &CloudChangesBatch::updatedNoteIdentifiers, kNote},
        KindCase{"content", [](RecordConversionTest& t, const QString& tag, int v) { return static_cast<RecordKinds&>(t).content(tag, v); },
                 [](RecordConversionTest& t, int v) {
                   auto& k = static_cast<RecordKinds&>(t);
                   const auto content = k.store().contentWithIdentifier(kContent);
                   ASSERT_TRUE(content);
                   EXPECT_EQ(content->noteIdentifier, kNote);
                   // Compares decrypted content, so this proves both that the file was written and
                   // that it is readable with the store's blob password.
                   EXPECT_EQ(k.file(k.store().contentFilePath(kContent)), QByteArray("body ") + QByteArray::number(v));
                   EXPECT_EQ(RecordConversionTest::tagOf(content->cloudMetadata), v == 1 ? "1" : "2");
                 },
                 &CloudChangesBatch::newContentNoteIdentifiers, &CloudChangesBatch::updatedContentNoteIdentifiers, kNote},
        KindCase{"attachment",
                 [](RecordConversionTest& t, const QString& tag, int v) { return static_cast<RecordKinds&>(t).attachment(tag, v); },
                 [](RecordConversionTest& t, int v) {
                   auto& k = static_cast<RecordKinds&>(t);
                   const auto attachment = k.store().attachmentWithIdentifier(kAttachment);
                   ASSERT_TRUE(attachment);
                   EXPECT_EQ(attachment->filename, "photo.png");
                   EXPECT_EQ(attachment->type, "public.png");
                   const QByteArray data = "picture " + QByteArray::number(v);
                   // Without an extension the path is that of the picture itself; "thumb" and
                   // "thumbLarge" select the thumbnails. All three must follow the record when
                   // version 2 replaces version 1.
                   EXPECT_EQ(k.file(k.store().attachmentFilePath(kAttachment)), data);
                   EXPECT_EQ(k.file(k.store().attachmentFilePath(kAttachment, "thumb")), "thumb of " + data);
                   EXPECT_EQ(k.file(k.store().attachmentFilePath(kAttachment, "thumbLarge")), "large thumb of " + data);
                 },
                 &CloudChangesBatch::newAttachmentNoteIdentifiers, &CloudChangesBatch::updatedAttachmentNoteIdentifiers, kNote},
        KindCase{"folder",
                 [](RecordConversionTest&, const QString& tag, int v) {
                   CloudRecord r = RecordConversionTest::record("folder", kFolder, tag);
                   r.setValue("name", QStringLiteral("Folder %1").arg(v));
                   // Version 1 sends an empty parent and version 2 a built-in folder, so the
                   // update also covers the change from no parent to a parent.
                   r.setValue("parentIdentifier", v == 1 ? QString() : QString::fromLatin1(HardcodedFolderIdentifiers::all));
                   r.setValue("type", qint64(300));
                   return r;
                 },
                 [](RecordConversionTest& t, int v) {
                   const auto folder = static_cast<RecordKinds&>(t).store().folderWithIdentifier(kFolder);
                   ASSERT_TRUE(folder);
                   EXPECT_EQ(folder->name, QStringLiteral("Folder %1").arg(v));
                   EXPECT_EQ(folder->parentIdentifier,
                             v == 1 ? std::nullopt : std::optional<QString>(HardcodedFolderIdentifiers::all));
                   EXPECT_EQ(folder->type, 300);
                 },
                 &CloudChangesBatch::newFolderIdentifiers, &CloudChangesBatch::updatedFolderIdentifiers, kFolder},
        KindCase{"tag",
                 [](RecordConversionTest&, const QString& tag, int v) {
                   CloudRecord r = RecordConversionTest::record("tag", kTag, tag);
                   r.setValue("name", QStringLiteral("tag %1").arg(v));
                   return r;
                 },
                 [](RecordConversionTest& t, int v) {
                   const auto tag = static_cast<RecordKinds&>(t).store().tagWithIdentifier(kTag);
                   ASSERT_TRUE(tag);
                   EXPECT_EQ(tag->name, QStringLiteral("tag %1").arg(v));
                 },
                 &CloudChangesBatch::newTagIdentifiers, &CloudChangesBatch::updatedTagIdentifiers, kTag},
        KindCase{"tagAssignment",
                 [](RecordConversionTest&, const QString& tag, int v) {
                   CloudRecord r = RecordConversionTest::record("tagAssignment", kAssignment, tag);
                   // This test stores neither of the two tags. An assignment has to be accepted
                   // even if the tag it names has not arrived, since records may come in any
                   // order.
                   r.setValue("tagIdentifier", v == 1 ? kTag : QStringLiteral("Tag-OTHER"));
                   r.setValue("noteIdentifier", kNote);
                   return r;
                 },
                 [](RecordConversionTest& t, int v) {
                   const auto a = static_cast<RecordKinds&>(t).store().tagAssignmentWithIdentifier(kAssignment);
                   ASSERT_TRUE(a);
                   EXPECT_EQ(a->tagIdentifier, v == 1 ? kTag : QStringLiteral("Tag-OTHER"));
                   EXPECT_EQ(a->noteIdentifier, kNote);
                 },
                 &CloudChangesBatch::newTagAssignmentNoteIdentifiers,
                 &CloudChangesBatch::updatedTagAssignmentNoteIdentifiers, kNote},
        KindCase{"purse",
                 [](RecordConversionTest&, const QString& tag, int v) {
                   // Written without "version", as the blob password step does.
                   CloudRecord r = RecordConversionTest::record("purse", HardcodedPurseIdentifiers::blobPassword, tag);
                   // The value is the only field set on this record, so the purse kind must be
                   // accepted without the other fields that notes carry.
                   r.setValue("value", QStringLiteral("value %1").arg(v));
                   return r;
                 },
                 [](RecordConversionTest& t, int v) {
                   const auto purse =
                       static_cast<RecordKinds&>(t).store().purseWithIdentifier(HardcodedPurseIdentifiers::blobPassword);
                   ASSERT_TRUE(purse);
                   EXPECT_EQ(purse->value, QStringLiteral("value %1").arg(v));
                 },
                 &CloudChangesBatch::newPurseIdentifiers, &CloudChangesBatch::updatedPurseIdentifiers,
                 HardcodedPurseIdentifiers::blobPassword}),
    kindName);

// The skip needs a local change tag to compare with. Missing metadata and metadata that cannot be
// decoded both give none, so the server's record must win and not be ignored.
TEST_F(RecordConversionTest, ALocalRowWithoutReadableSystemFieldsIsOverwritten) {
  CloudChangesBatch batch;
  for (const std::optional<QByteArray>& metadata : {std::optional<QByteArray>(), std::optional<QByteArray>("junk")}) {
    CloudSaveRequest seed;
    // In the second round this replaces the row that the first round left with tag 1. Without it
    // the server record, which has tag 1 again, would be ignored. In the first round there is no
    // row yet, and the update transaction still has to write one.
    seed.append(CloudSaveTransaction(CloudSaveTransactionType::updateTag, Tag(kTag, "local", metadata)));
    ASSERT_TRUE(store_->saveCloudRequest(seed));
    CloudRecord r = record("tag", kTag, "1");
    r.setValue("name", QStringLiteral("server"));
    EXPECT_EQ(batch.saveRecord(r, *store_), CloudCKToLocalSaveResult::updateRecord);
    EXPECT_EQ(store_->tagWithIdentifier(kTag)->name, "server");
  }
}

TEST_F(RecordConversionTest, AFolderWithoutAParentOfTextIsATopLevelFolder) {
  for (const CloudValue& parent : {CloudValue(QString()), CloudValue(qint64(5)), CloudValue(std::monostate())}) {
    // The index of the variant's active alternative serves as change tag. The three values are of
    // different types, so each pass has a new tag and is not skipped as already known.
    CloudRecord r = record("folder", kFolder, QString::number(parent.index()));
    r.setValue("name", QStringLiteral("F"));
    r.setValue("parentIdentifier", QString::fromLatin1(HardcodedFolderIdentifiers::all));
    // The monostate case stands for a field that is absent altogether, so the field is removed.
    // The other two replace the valid parent set just above with an empty text or a number.
    if (std::holds_alternative<std::monostate>(parent)) r.removeValue("parentIdentifier");
    else r.setValue("parentIdentifier", parent);
    r.setValue("type", qint64(300));
    CloudChangesBatch batch;
    // The first pass creates the folder and the later ones update it, so the test only demands
    // that the record is not rejected. Whether the parent was really cleared is checked on the
    // stored row.
    ASSERT_NE(batch.saveRecord(r, *store_), CloudCKToLocalSaveResult::rejectRecord) << parent.index();
    EXPECT_EQ(store_->folderWithIdentifier(kFolder)->parentIdentifier, std::nullopt) << parent.index();
  }
}

// ---- records that are never applied, and records that fail -------------------------------

TEST_F(RecordConversionTest, RecordsWithUnsafeNamesUnknownTypesOrDefectiveFieldsAreRejectedAndWriteNothing) {
  struct Case {
    const char* label;
    std::function<CloudRecord()> make;
  };
  // Copies a valid note's fields into a record with another type or name, so that nothing but the
  // type or name can be the cause of the rejection.
  auto renamed = [&](const char* type, const QString& name) {
    CloudRecord base = noteRecord(kNote, "1", "text");
    CloudRecord r = record(type, name, "1");
    for (const auto& [key, value] : base.fields()) r.setValue(key, value);
    return r;
  };
  auto without = [&](const char* key) {
    CloudRecord r = noteRecord(kNote, "1", "text");
    r.removeValue(QString::fromLatin1(key));
    return r;
  };
  // The cases change one thing each. Types are matched with regard to case, so "Note" is unknown.
  // A prefix needs something after it and must fit the type. The long name has 5 + 200 = 205
  // characters.
  const Case cases[] = {
      {"unknown type", [&] { return renamed("setting", kNote); }},
      {"type of another case", [&] { return renamed("Note", kNote); }},
      {"path in the name", [&] { return renamed("note", "Note-../../escape"); }},
      {"slash in the name", [&] { return renamed("note", "Note-A/B"); }},
      {"prefix of another kind", [&] { return renamed("note", kFolder); }},
      {"prefix only", [&] { return renamed("note", "Note-"); }},
      {"too long", [&] { return renamed("note", "Note-" + QString(200, 'A')); }},
      {"not ASCII", [&] { return renamed("note", QStringLiteral("Note-\u00C4")); }},
      {"missing field", [&] { return without("searchable"); }},
      {"mistyped field",
       [&] {
         CloudRecord r = noteRecord(kNote, "1", "text");
         // The field is present but holds text where a date belongs; being there is not enough,
         // its type counts as well.
         r.setValue("dateEdited", QStringLiteral("yesterday"));
         return r;
       }},
      {"attachment without its large thumbnail",
       [&] {
         CloudRecord r = attachmentRecord("1", "data");
         // The picture and the small thumbnail are still valid here, so the record is turned down
         // for the third asset alone, and nothing of it may be stored.
         r.removeValue("attachmentThumbnailLarge");
         return r;
       }},
      {"asset field that holds text",
       [&] {
         CloudRecord r = contentRecord("1", "body");
         // Text that looks like a path must not be taken as a file to read. Only a value of type
         // CloudAsset may name the file for a blob.
         r.setValue("contentBlob", QStringLiteral("/etc/passwd"));
         return r;
       }},
  };
  // Comparing with a snapshot instead of an empty list keeps the test independent of rows that a
  // newly created store may already contain.
  const QStringList before = rows();
  for (const Case& c : cases) {
    // A fresh batch for each case, so that a count other than 0 points to the case named in the
    // message.
    CloudChangesBatch batch;
    EXPECT_EQ(batch.saveRecord(c.make(), *store_), CloudCKToLocalSaveResult::rejectRecord) << c.label;
    EXPECT_EQ(batch.count(), 0) << c.label;
    EXPECT_EQ(rows(), before) << c.label;
  }
  EXPECT_FALSE(QFile::exists(dir_.path() + "/escape"));
}

// Separates failure from rejection: the record itself is valid and only its file is out of reach,
// so the same record must succeed once the file is back.
TEST_F(RecordConversionTest, AnUnreadableAssetIsAFailureUntilItCanBeRead) {
  CloudRecord r = contentRecord("1", "body");
  const QString path = r.assetValue("contentBlob")->filePath;
  const QString hidden = path + ".away";
  ASSERT_TRUE(QFile::rename(path, hidden));
  CloudChangesBatch batch;
  EXPECT_EQ(batch.saveRecord(r, *store_), CloudCKToLocalSaveResult::failure);
  EXPECT_FALSE(store_->contentWithIdentifier(kContent));
  EXPECT_EQ(batch.count(), 0);

  ASSERT_TRUE(QFile::rename(hidden, path));
  // The result newRecord also shows that the failed attempt left no row behind. A row stored with
  // tag 1 would have made this second attempt an ignored record.
  EXPECT_EQ(batch.saveRecord(r, *store_), CloudCKToLocalSaveResult::newRecord);
  EXPECT_EQ(openedFile(store_->contentFilePath(kContent)), QByteArray("body"));
}

TEST_F(RecordConversionTest, ABlobThatCannotBeWrittenIsAFailureAndLeavesNoRow) {
  // Without a blob password the store can write no blob file.
  NoteManager::setCachedBlobPassword(QString());
  CloudChangesBatch batch;
  // The fixture's own copy of the password is untouched, so the asset is still encrypted properly.
  // The failure therefore comes from writing the blob, not from reading the record, and the row
  // must not remain without its file.
  EXPECT_EQ(batch.saveRecord(contentRecord("1", "body"), *store_), CloudCKToLocalSaveResult::failure);
  EXPECT_FALSE(store_->contentWithIdentifier(kContent));
  EXPECT_EQ(batch.count(), 0);
}

// ---- deletions ----------------------------------------------------------------------------

TEST_F(RecordConversionTest, DeletionsRemoveTheRowAndItsFilesAndRecordTheirNote) {
  CloudChangesBatch seed;
  ASSERT_EQ(seed.saveRecord(noteRecord(kNote, "1", "text"), *store_), CloudCKToLocalSaveResult::newRecord);
  ASSERT_EQ(seed.saveRecord(contentRecord("1", "body"), *store_), CloudCKToLocalSaveResult::newRecord);
  ASSERT_EQ(seed.saveRecord(attachmentRecord("1", "data"), *store_), CloudCKToLocalSaveResult::newRecord);
  // The paths are collected while the rows exist; after the deletions there would be no objects
  // left to ask about.
  const QStringList files = {*store_->contentFilePath(kContent), *store_->attachmentFilePath(kAttachment),
                             *store_->attachmentFilePath(kAttachment, "thumb"),
                             *store_->attachmentFilePath(kAttachment, "thumbLarge")};
  // Without this check the later test for missing files would also pass if they had never been
  // written.
  for (const QString& file : files) ASSERT_TRUE(QFile::exists(file));

  CloudChangesBatch batch;
  // A deletion carries only a record ID and no type, so the kind has to be found from the name's
  // prefix. The note goes last, and each of the three must still be found when its own deletion
  // arrives.
  EXPECT_EQ(batch.deleteRecord(CloudRecordID(kAttachment, kZone), *store_), CloudCKToLocalDeleteResult::exists);
  EXPECT_EQ(batch.deleteRecord(CloudRecordID(kContent, kZone), *store_), CloudCKToLocalDeleteResult::exists);
  EXPECT_EQ(batch.deleteRecord(CloudRecordID(kNote, kZone), *store_), CloudCKToLocalDeleteResult::exists);
  for (const QString& file : files) EXPECT_FALSE(QFile::exists(file)) << file.toStdString();
  // The attachment's record ID does not mention its note. The note identifier must come from the
  // local row, so it has to be read before that row is gone.
  EXPECT_EQ(batch.deletedAttachmentNoteIdentifiers(), QStringList{kNote});
  EXPECT_EQ(batch.deletedContentNoteIdentifiers(), QStringList{kNote});
  EXPECT_EQ(batch.deletedNoteIdentifiers(), QStringList{kNote});
  EXPECT_FALSE(store_->noteWithIdentifier(kNote));

  // Repeating a deletion is harmless and is reported apart from a rejection: this name is valid
  // but has no row, while the names below are refused for their form. None of these four calls
  // raises the count above 3.
  EXPECT_EQ(batch.deleteRecord(CloudRecordID(kNote, kZone), *store_), CloudCKToLocalDeleteResult::doesNotExist);
  for (const QString& name : {QStringLiteral("Note-../x"), QStringLiteral("Unknown-1"), QStringLiteral("ALL-")})
    EXPECT_EQ(batch.deleteRecord(CloudRecordID(name, kZone), *store_), CloudCKToLocalDeleteResult::rejectRecord);
  EXPECT_EQ(batch.count(), 3);
  // Deletions that come from the server must not be queued as local changes, or they would be sent
  // back to it.
  EXPECT_TRUE(store_->allChanges().empty());
}

// ---- several changes in one write ---------------------------------------------------------

TEST_F(RecordConversionTest, AChangeThatCannotBeAppliedIsLeftOutAndTheOthersAreApplied) {
  CloudChangesBatch seed;
  ASSERT_EQ(seed.saveRecord(noteRecord(kNote2, "1", "doomed"), *store_), CloudCKToLocalSaveResult::newRecord);
  std::vector<ServerChange> changes;
  // Converting only prepares a change; nothing is stored until applyServerChanges runs.
  // Dereferencing the result relies on these records being valid and not yet known to the store.
  changes.push_back(*convertServerRecord(*store_, noteRecord(kNote, "1", "first")).change);
  // This conversion works because the second note is still stored. The change sits between two
  // good ones, to show that changes after a failed one are applied too.
  changes.push_back(*convertServerDeletion(*store_, CloudRecordID(kNote2, kZone)).change);
  changes.push_back(*convertServerRecord(*store_, contentRecord("1", "body")).change);
  // The row goes before the deletion is applied: that deletion cannot be applied.
  CloudChangesBatch other;
  ASSERT_EQ(other.deleteRecord(CloudRecordID(kNote2, kZone), *store_), CloudCKToLocalDeleteResult::exists);

  CloudChangesBatch batch;
  // The overall result is false as soon as one change fails, although the others are kept. The
  // vector is updated in place, so executeSuccessful tells for each entry what happened to it.
  EXPECT_FALSE(applyServerChanges(*store_, changes, batch));
  EXPECT_TRUE(changes[0].transaction.executeSuccessful);
  EXPECT_FALSE(changes[1].transaction.executeSuccessful);
  EXPECT_TRUE(changes[2].transaction.executeSuccessful);
  EXPECT_EQ(store_->noteWithIdentifier(kNote)->summary, "first");
  EXPECT_EQ(openedFile(store_->contentFilePath(kContent)), QByteArray("body"));
  EXPECT_EQ(batch.newNoteIdentifiers(), QStringList{kNote});
  EXPECT_EQ(batch.newContentNoteIdentifiers(), QStringList{kNote});
  // A deletion that was not carried out must not be recorded, otherwise it would be announced as
  // if this batch had removed the note.
  EXPECT_TRUE(batch.deletedNoteIdentifiers().isEmpty());

  // A note and its content in one batch are announced once, as added.
  StoreNotePresence presence(*store_);
  // The note is in the batch twice, as a new note and as the owner of new content. The content
  // alone would suggest an updated note, but the addition takes precedence.
  const NotificationBatch announced = batch.notificationBatch(&presence);
  EXPECT_EQ(announced.addedNoteIdentifiers, QSet<QString>{kNote});
  EXPECT_TRUE(announced.updatedNoteIdentifiers.isEmpty());
}

// Three records cover three outcomes: tag 2 replaces the row with tag 1, tag 7 equals the stored
// tag and is skipped, and the unknown type is left out. Skipping and rejecting do not count as
// errors, so the result is still true.
TEST_F(RecordConversionTest, ServerRecordsOfConflictsReplaceLocalVersionsAndSkipWhatIsKnown) {
  CloudChangesBatch seed;
  ASSERT_EQ(seed.saveRecord(noteRecord(kNote, "1", "server 1"), *store_), CloudCKToLocalSaveResult::newRecord);
  ASSERT_EQ(seed.saveRecord(noteRecord(kNote2, "7", "known"), *store_), CloudCKToLocalSaveResult::newRecord);

  CloudChangesBatch batch;
  EXPECT_TRUE(applyServerRecords(*store_,
                                 {noteRecord(kNote, "2", "server 2"), noteRecord(kNote2, "7", "stale copy"),
                                  record("unknownType", kNote, "3")},
                                 batch));
  EXPECT_EQ(store_->noteWithIdentifier(kNote)->summary, "server 2");
  // The skipped record had the text "stale copy", so "known" shows that an equal tag left the row
  // alone.
  EXPECT_EQ(store_->noteWithIdentifier(kNote2)->summary, "known");
  EXPECT_EQ(batch.updatedNoteIdentifiers(), QStringList{kNote});
  EXPECT_EQ(batch.count(), 1);

  CloudRecord unreadable = contentRecord("1", "body");
  QFile::remove(unreadable.assetValue("contentBlob")->filePath);
  // Unlike a rejected record, an unreadable asset makes the result false, so that the caller can
  // tell that something is still to be applied. The good record after it must be stored all the
  // same.
  EXPECT_FALSE(applyServerRecords(*store_, {unreadable, noteRecord(kNote, "3", "server 3")}, batch));
  EXPECT_EQ(store_->noteWithIdentifier(kNote)->summary, "server 3");
}

// ---- the upload format read back ------------------------------------------------------------

TEST_F(RecordConversionTest, RecordsBuiltForUploadGiveTheSameObjectsBack) {
  // The objects as another installation keeps them.
  auto sender = makeStore(QStringLiteral("/sender"));
  ASSERT_TRUE(sender);
  // The values are chosen to show losses on the way: dates with fractions of a second, a negative
  // latitude, and a folder that is created in the same request.
  Note note(kNote, "summary", 612345678.123, 612345999.5, "Asia/Tokyo", kFolder, "searchable text", true, -33.5, 151.25);
  Folder folder(kFolder, "Projects", std::nullopt, FolderType::regular);
  Folder child(QStringLiteral("Folder-CHILD"), "Child", kFolder, FolderType::regular);
  auto clips = std::make_shared<Paperclips>();
  clips->_items.push_back(
      Paperclip(kAttachment, "scan.pdf", "com.adobe.pdf", QByteArray("pdf"), QByteArray("t"), QByteArray("T"), PaperclipStatus::new_));
  // The identifier of the assignment is made inside the log and not chosen here, which is why it
  // is looked up from the sender later.
  auto tags = std::make_shared<TagAssignmentLog>();
  tags->assignTag(kTag, kNote);
  SaveRequest request;
  request.append(SaveTransaction(SaveTransactionType::addFolder, folder));
  request.append(SaveTransaction(SaveTransactionType::addFolder, child));
  request.append(SaveTransaction(SaveTransactionType::addTag, Tag(kTag, "work")));
  // One package brings the note together with its content, attachment and tag assignment. The
  // folder and the tag it refers to are added earlier in the same request.
  request.append(SaveTransaction(SaveTransactionType::addNotePackage,
                                 std::make_shared<NotePackage>(note, kContent, QByteArray("rtfd body"), clips, tags)));
  ASSERT_TRUE(sender->saveRequest(request));

  const CloudRecordBuilder builder(*sender, kZone, dir_.path() + "/assets");
  const std::vector<CloudRecord> records = builder.recordsForChanges(sender->allChanges());
  // Each queued change must yield a record. A change that was dropped while building would
  // otherwise only show up later as a missing object.
  ASSERT_EQ(records.size(), sender->allChanges().size());
  CloudChangesBatch batch;
  for (CloudRecord r : records) {
    // Stands in for the server, which would assign the change tag. The same tag can be used
    // throughout because it is compared only with the stored row of the same record. The loop
    // works on copies, so the built records stay as they were.
    r.setSystemFields(QStringLiteral("tag"), std::nullopt, std::nullopt);
    EXPECT_EQ(batch.saveRecord(r, *store_), CloudCKToLocalSaveResult::newRecord) << r.recordID().recordName.toStdString();
  }

  // Row numbers and system fields belong to one store and differ between the two, so they are
  // cleared before comparing. The parameter is taken by value, which leaves the caller's object
  // unchanged and lets one lambda serve several kinds.
  auto withoutMetadata = [](auto object) {
    object.rowId = 0;
    object.cloudMetadata.reset();
    return object;
  };
  Note received = withoutMetadata(*store_->noteWithIdentifier(kNote));
  Note sent = withoutMetadata(*sender->noteWithIdentifier(kNote));
  // Dates travel to the millisecond.
  EXPECT_NEAR(received.dateCreated, sent.dateCreated, 0.0005);
  EXPECT_NEAR(received.dateEdited, sent.dateEdited, 0.0005);
  // After the tolerance check the dates are made equal, so that the comparison of whole notes is
  // exact for the remaining fields. The tolerance of 0.0005 seconds is half a millisecond, the
  // most that rounding to milliseconds can shift a date.
  received.dateCreated = sent.dateCreated;
  received.dateEdited = sent.dateEdited;
  EXPECT_EQ(received, sent);
  for (const QString& id : {kFolder, QStringLiteral("Folder-CHILD")})
    EXPECT_EQ(withoutMetadata(*store_->folderWithIdentifier(id)), withoutMetadata(*sender->folderWithIdentifier(id)));
  EXPECT_EQ(withoutMetadata(*store_->tagWithIdentifier(kTag)), withoutMetadata(*sender->tagWithIdentifier(kTag)));
  const auto assignments = sender->tagAssignmentsForNote(kNote);
  ASSERT_EQ(assignments.size(), 1u);
  EXPECT_EQ(withoutMetadata(*store_->tagAssignmentWithIdentifier(assignments[0].identifier)), withoutMetadata(assignments[0]));
  Attachment attachment = withoutMetadata(*store_->attachmentWithIdentifier(kAttachment));
  // Cleared on the received side only, so the comparison covers the attachment's other fields; the
  // blobs themselves are compared as files below.
  attachment.cloudBlob.reset();
  EXPECT_EQ(attachment, withoutMetadata(*sender->attachmentWithIdentifier(kAttachment)));
  // The blob files arrive byte for byte.
  auto bytes = [](const std::optional<QString>& path) {
    QFile file(*path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
  };
  const QString content = sender->contentForNote(kNote)->identifier;
  EXPECT_EQ(withoutMetadata(*store_->contentWithIdentifier(content)), withoutMetadata(*sender->contentWithIdentifier(content)));
  EXPECT_EQ(bytes(store_->contentFilePath(content)), bytes(sender->contentFilePath(content)));
  // The empty extension selects the attachment's main file, so the loop compares the file itself
  // and both thumbnails.
  for (const QString& extension : {QString(), QStringLiteral("thumb"), QStringLiteral("thumbLarge")})
    EXPECT_EQ(bytes(store_->attachmentFilePath(kAttachment, extension)), bytes(sender->attachmentFilePath(kAttachment, extension)));
}

}  // namespace
