/*
 * Checks the stored object types, first as plain values and then as rows of a database. The value
 * tests pin numeric codes, defaults and the rules for copying a note. The StoredObjects tests open
 * a keyed database in a temporary folder, create the schema and send objects through roundTrip,
 * which inserts a copy and fetches it again by row id. That id is assigned by the insert, so
 * lookups and in-place updates depend on it being carried along in the object.
 */
#include <gtest/gtest.h>

#include "store/StoreTestSupport.h"

#include <QTemporaryDir>

#include "foundation/ReferenceDate.h"
#include "store/Database.h"
#include "store/ObjectStore.h"

using namespace brimwald;
using db::Predicate;

namespace {

TEST(StoreObjects, DefaultsAreTheStoredCodes) {
  // Compared as bare numbers because these codes are what the database stores. Renumbering an
  // enumerator would change the meaning of rows already written.
  EXPECT_EQ(Folder().type, 300);
  EXPECT_FALSE(Folder().parentIdentifier.has_value());
  EXPECT_EQ(Folder("F", "n", std::nullopt, FolderType::trash).type, 400);
  EXPECT_EQ(Folder("F", "n", std::nullopt, FolderType::all).type, 0);
  EXPECT_EQ(Change().recordType, 200);
  EXPECT_EQ(Change().type, 100);
  const Change change("X", ChangeRecordType::tagAssignment, ChangeType::updated, false);
  // Record type and change type are separate numberings: 300 stands for a tag assignment in the
  // first and for an update in the second.
  EXPECT_EQ(change.recordType, 300);
  EXPECT_EQ(change.type, 300);

  const double before = secondsSinceReferenceDate(QDateTime::currentDateTimeUtc());
  const Note note;
  EXPECT_GE(note.dateCreated, before - 1);
  EXPECT_LE(note.dateCreated, before + 5);
  // Exact equality requires both dates to come from one reading of the clock; two readings could
  // differ by a fraction of a second.
  EXPECT_EQ(note.dateCreated, note.dateEdited);
  EXPECT_FALSE(note.favorite);
  EXPECT_EQ(note.latitude, 0);
  EXPECT_EQ(note.longitude, 0);
  EXPECT_EQ(note.summary, QString(""));
}

TEST(StoreObjects, CodesOutsideTheEnumerationsNameNothing) {
  EXPECT_EQ(folderTypeFromCode(400), FolderType::trash);
  // Values past the last code and values between codes both give an empty optional, so a number
  // read from a row is never turned into an enumerator that does not exist.
  EXPECT_FALSE(folderTypeFromCode(500));
  EXPECT_FALSE(folderTypeFromCode(50));
  EXPECT_EQ(changeRecordTypeFromCode(700), ChangeRecordType::purse);
  EXPECT_FALSE(changeRecordTypeFromCode(0));
  EXPECT_FALSE(changeRecordTypeFromCode(800));
  EXPECT_FALSE(changeTypeFromCode(400));
  EXPECT_EQ(sortFieldFromCode(2), SortField::summary);
  EXPECT_FALSE(sortFieldFromCode(3));
  EXPECT_EQ(sortDirectionFromCode(101), SortDirection::descending);
  EXPECT_FALSE(sortDirectionFromCode(102));
}

TEST(StoreObjects, CopiedNoteKeepsEverythingButIdentityAndServerLink) {
  Note source("Note-A", "summary", 100, 200, "Europe/Berlin", "Folder-X", "text", true, 52.5, 13.4,
              QByteArray("metadata"));
  // Pretends the source is already stored. The copy must start at 0, or saving it could be taken
  // for an update of the source's row.
  source.rowId = 7;
  const Note copy = Note::copyFromNote(source, "Note-B");
  EXPECT_EQ(copy.identifier, "Note-B");
  EXPECT_FALSE(copy.cloudMetadata.has_value());
  EXPECT_EQ(copy.rowId, 0);
  // Built from the source with just three fields altered, so the comparison of whole notes also
  // catches any other compared field that the copy loses.
  Note expected = source;
  expected.identifier = "Note-B";
  expected.cloudMetadata.reset();
  expected.rowId = 0;
  EXPECT_EQ(copy, expected);
}

class StoredObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    db::OpenOptions options;
    options.create = true;
    options.rawKey = QByteArray(32, 'k');
    auto outcome = db::Connection::open(dir_.filePath("s.db"), options);
    ASSERT_EQ(outcome.error, db::OpenError::none);
    connection_ = std::move(outcome.connection);
    ASSERT_TRUE(createStoreSchema(*connection_));
  }

  // Takes the object by value, so the row id filled in by the insert stays with this copy and the
  // caller's object keeps its own. A failed lookup is reported and answers a default object, which
  // spares the tests from reading an empty result.
  template <class T>
  T roundTrip(T object) {
    EXPECT_TRUE(connection_->write([&] { return objects::insert(*connection_, object); }));
    auto rows = objects::fetch<T>(*connection_, Predicate::equal("rowid", object.rowId));
    EXPECT_TRUE(rows.isFound() && rows->size() == 1);
    return rows.isFound() && !rows->empty() ? rows->front() : T();
  }

  // Declared before the connection because members are destroyed in reverse order: the database is
  // closed first and its folder removed afterwards.
  QTemporaryDir dir_;
  std::unique_ptr<db::Connection> connection_;
};

TEST_F(StoredObjects, EveryKindReadsBackAsWritten) {
  // Mixes non-ASCII text, negative coordinates and binary data. The explicit length of 6 is needed
  // because the bytes start with a zero, where a plain C string would end at once.
  Note note("Note-1", "Sümmary", 12.25, 99.5, "Asia/Tokyo", "Folder-1", "séarchable", true, -33.9, 151.2,
            QByteArray("\x00\x01meta", 6));
  EXPECT_EQ(roundTrip(note).identifier, note.identifier);
  Note readNote = roundTrip(Note("Note-2", "", 0, 0, "", "", "", false, 0, 0));
  EXPECT_FALSE(readNote.cloudMetadata.has_value());
  note.rowId = 0;
  const Note readBack = objects::first<Note>(*connection_, Predicate::equal("identifier", "Note-1")).value();
  Note expected = note;
  // Only the copy inside roundTrip learned its row id, so the expected note borrows it from the
  // row before the full comparison.
  expected.rowId = readBack.rowId;
  EXPECT_EQ(readBack, expected);

  EXPECT_EQ(roundTrip(Folder("Folder-1", "Top", std::nullopt, FolderType::regular)).parentIdentifier, std::nullopt);
  // An absent parent and an empty one are different values, and the column has to keep them apart.
  EXPECT_EQ(roundTrip(Folder("Folder-2", "Odd", QString(""), FolderType::regular)).parentIdentifier, QString(""));
  EXPECT_EQ(roundTrip(Tag("Tag-1", "red")).name, "red");
  EXPECT_EQ(roundTrip(TagAssignment("TagAssignment-1", "Tag-1", "Note-1")).noteIdentifier, "Note-1");
  EXPECT_EQ(roundTrip(Purse("Purse-BlobPassword", "secret", QByteArray(""))).cloudMetadata, QByteArray(""));
  EXPECT_EQ(roundTrip(Setting("blobPassword", "x")).theValue, "x");
  EXPECT_EQ(roundTrip(Content("Content-1", "Note-1")).noteIdentifier, "Note-1");

  Attachment attachment("Attachment-1", "Note-1", "a.png", "public.png");
  // The three blobs are set before the insert yet read back empty: they live in the object only
  // and are not stored with the row.
  attachment.cloudBlob = QByteArray("blob");
  attachment.cloudThumbnail = QByteArray("thumb");
  attachment.cloudThumbnailLarge = QByteArray("large");
  const Attachment readAttachment = roundTrip(attachment);
  EXPECT_EQ(readAttachment.filename, "a.png");
  EXPECT_FALSE(readAttachment.cloudBlob || readAttachment.cloudThumbnail || readAttachment.cloudThumbnailLarge);
  Content content("Content-2", "Note-2");
  content.cloudBlob = QByteArray("body");
  EXPECT_FALSE(roundTrip(content).cloudBlob.has_value());
}

TEST_F(StoredObjects, NullAndEmptyParentsStayDistinctInQueries) {
  roundTrip(Folder("Folder-top", "Top", std::nullopt, FolderType::regular));
  roundTrip(Folder("Folder-empty", "Empty parent", QString(""), FolderType::regular));
  roundTrip(Folder("Folder-child", "Child", QString("Folder-top"), FolderType::regular));
  auto ids = [&](const Predicate& where) {
    QStringList out;
    const auto rows = objects::fetch<Folder>(*connection_, where).value();
    for (const auto& f : rows) out << f.identifier;
    return out.join(',');
  };
  EXPECT_EQ(ids(Predicate::isNull(RealmFolderKeys::parentIdentifier)), "Folder-top");
  EXPECT_EQ(ids(Predicate::equal(RealmFolderKeys::parentIdentifier, QString(""))), "Folder-empty");
  // The folder without a parent has to be included. A plain SQL inequality against NULL is not
  // true and would drop it, so the predicate must treat NULL as a differing value.
  EXPECT_EQ(ids(Predicate::notEqual(RealmFolderKeys::parentIdentifier, "Folder-top")), "Folder-top,Folder-empty");
}

TEST_F(StoredObjects, ChangeRowsHaveNoKeyAndKeepTheirOrder) {
  roundTrip(Change("Note-1", ChangeRecordType::note, ChangeType::updated, false));
  roundTrip(Change("Note-1", ChangeRecordType::note, ChangeType::deleted, false));
  roundTrip(Change("Note-0", ChangeRecordType::note, ChangeType::added, true));
  auto rows = objects::fetch<Change>(*connection_, Predicate::equal(ChangeKeys::identifier, "Note-1")).value();
  ASSERT_EQ(rows.size(), 2u);
  // The update (300) was inserted before the deletion (200), so the rows come back in insertion
  // order and are not sorted by code. Both survive although they share an identifier.
  EXPECT_EQ(rows[0].type, 300);
  EXPECT_EQ(rows[1].type, 200);
  rows[0].locked = true;
  ASSERT_TRUE(connection_->write([&] { return objects::updateRow(*connection_, rows[0]); }));
  // One is the row just locked, the other is Note-0, which was inserted locked. Had the update
  // matched by identifier, both Note-1 rows would be locked and the count would be 3.
  EXPECT_EQ(objects::count<Change>(*connection_, Predicate::equal(ChangeKeys::locked, true)), 2);
  // A second Note with a stored identifier replaces the first one's fields.
  Note first("Note-9", "one", 1, 1, "", "F", "", false, 0, 0);
  Note second("Note-9", "two", 2, 2, "", "G", "", true, 0, 0);
  ASSERT_TRUE(connection_->write([&] { return objects::addOrUpdate(*connection_, first); }));
  ASSERT_TRUE(connection_->write([&] { return objects::addOrUpdate(*connection_, second); }));
  // The second object takes over the first one's row id, which shows that the existing row was
  // updated in place.
  EXPECT_EQ(second.rowId, first.rowId);
  const auto stored = objects::fetch<Note>(*connection_, Predicate::equal("identifier", "Note-9")).value();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].summary, "two");
  EXPECT_TRUE(stored[0].favorite);
}

}  // namespace
