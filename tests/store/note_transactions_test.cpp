// The note kinds of a save request: packages, copy, move, move folder contents and emptying
// the Trash, with their rows, files, queue entries and progress.
#include <gtest/gtest.h>

#include <QSet>

#include "foundation/Progress.h"
#include "store/SaveTestSupport.h"
#include "support/Seams.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

using T = SaveTransactionType;
using R = ChangeRecordType;
using C = ChangeType;

const QString kFolder = "Folder-DDDDDDDD-0000-0000-0000-000000000001";
const QString kTag = "Tag-DDDDDDDD-0000-0000-0000-000000000001";

// Pads n with zeros to twelve decimal digits, so id("Note-", 77) ends in 000000000077. Each id has
// the same length, so sorting them as text also sorts them by number up to twelve digits.
QString id(const char* prefix, int n) { return QString("%1DDDDDDDD-0000-0000-0000-%2").arg(prefix).arg(n, 12, 10, QChar('0')); }

// Fixture for the note tests. It adds one standard note per number and a listing of the stored
// files, so a test can compare everything on disk before and after a request.
class NoteTransactions : public SaveFixture {
 protected:
  // A stored note with a body, one attachment and one tag.
  QString addNote(int n, const QString& folder) {
    // The note, its attachment and its tag assignment share the number n, so a test can name them
    // without a lookup. The content is the exception: no identifier is passed for it, so tests ask
    // the store for the one it was given.
    const QString note = id("Note-", n);
    TagAssignmentEntry entry{id("TagAssignment-", n), kTag, note, TagAssignmentStatus::newlyAssigned};
    // EXPECT and not ASSERT, because the fatal macros return without a value and so cannot be used
    // in a function that returns a QString.
    EXPECT_TRUE(save({SaveTransaction(
        T::addNotePackage, makePackage(makeNote(note, folder), "body " + QByteArray::number(n), {},
                                       {makePaperclip(id("Attachment-", n), "image " + QByteArray::number(n),
                                                      PaperclipStatus::new_)},
                                       {entry}))}));
    return note;
  }
  // Content files come first, then attachment files. The Trash test compares the list with a
  // literal one, so this order matters.
  QStringList blobFiles() {
    return treeOf(store->contentDirectoryURL()) + treeOf(store->attachmentDirectoryURL());
  }
};

// For a new package the store picks the content identifier itself. An identifier asked for by the
// caller survives if it is the hardcoded welcome one, while an ordinary well-formed one such as
// id("Content-", 1) is replaced by a fresh "Content-" identifier.
TEST_F(NoteTransactions, AddNotePackageKeepsOnlyAWelcomeContentIdentifier) {
  const QString welcomeNote = HardcodedNoteIdentifiers::welcome;
  ASSERT_TRUE(save({SaveTransaction(T::addNotePackage, makePackage(makeNote(welcomeNote, kUnfiled), "welcome",
                                                                   QString(HardcodedContentIdentifiers::welcome)))}));
  EXPECT_EQ(store->contentForNote(welcomeNote)->identifier, HardcodedContentIdentifiers::welcome);

  const QString note = id("Note-", 1);
  const QString asked = id("Content-", 1);
  // The paperclip is already marked deleted when the note is first added. The save must still
  // succeed and leave no attachment row behind.
  ASSERT_TRUE(save({SaveTransaction(T::addNotePackage, makePackage(makeNote(note, kUnfiled), "body", asked,
                                                                   {makePaperclip(id("Attachment-", 1), "x", PaperclipStatus::deleted)}))}));
  const auto content = store->contentDataForNote(note);
  ASSERT_TRUE(content);
  EXPECT_NE(content->contentIdentifier, asked);
  EXPECT_TRUE(content->contentIdentifier.startsWith("Content-"));
  EXPECT_TRUE(store->attachmentIdentifiersForNote(note).isEmpty());
}

// A log filled before its note had an identifier (or while the editor still named the note
// shown before) is stored under the note of the package.
TEST_F(NoteTransactions, TagAssignmentsAreStoredUnderThePackagesNote) {
  const QString note = id("Note-", 1);
  TagAssignmentEntry blank{id("TagAssignment-", 1), kTag, QString(), TagAssignmentStatus::newlyAssigned};
  // This entry names a different note, id("Note-", 9), which was never added. The package's note
  // must win over it, just as it fills in the blank entry.
  TagAssignmentEntry other{id("TagAssignment-", 2), "Tag-2", id("Note-", 9), TagAssignmentStatus::newlyAssigned};
  ASSERT_TRUE(save({SaveTransaction(T::addNotePackage, makePackage(makeNote(note, kUnfiled), "body", {}, {}, {blank, other}))}));
  EXPECT_EQ(store->tagAssignmentWithIdentifier(blank.identifier)->noteIdentifier, note);
  EXPECT_EQ(store->tagAssignmentWithIdentifier(other.identifier)->noteIdentifier, note);

  // An update has to name the note's real content row, and the add above chose that identifier, so
  // it is read back here.
  const QString contentId = store->contentForNote(note)->identifier;
  TagAssignmentEntry later{id("TagAssignment-", 3), "Tag-3", QString(), TagAssignmentStatus::newlyAssigned};
  ASSERT_TRUE(save({SaveTransaction(T::updateNotePackage, makePackage(makeNote(note, kUnfiled), "body 2", contentId, {}, {later}))}));
  EXPECT_EQ(store->tagAssignmentWithIdentifier(later.identifier)->noteIdentifier, note);
  EXPECT_EQ(store->tagAssignmentsForNote(note).size(), 3u);
}

// Sends paperclips and tag entries in mixed states through one update, then checks rows, files and
// queue together. Attachment 1 is removed, 2 is added, 3 arrives without its large thumbnail, and
// 4 is deleted although it was never stored.
TEST_F(NoteTransactions, UpdateNotePackageAppliesEachStatus) {
  const QString note = addNote(1, kUnfiled);
  const QString contentId = store->contentForNote(note)->identifier;
  const QString kept = id("Attachment-", 1);
  const QString added = id("Attachment-", 2);
  const QString noLargeThumbnail = id("Attachment-", 3);
  const QString goneAlready = id("Attachment-", 4);
  // Drops the entries queued by addNote, so the exact comparison at the end sees the update alone.
  clearQueue();

  Note edited = makeNote(note, kUnfiled, "edited");
  edited.dateEdited = 12345;
  // The editor's copy of the note carries metadata that must not reach the row, although the
  // summary and edit date from the same object must.
  edited.cloudMetadata = QByteArray("an editor's stale copy");
  TagAssignmentEntry unassigned{id("TagAssignment-", 1), kTag, note, TagAssignmentStatus::unassigned};
  TagAssignmentEntry assigned{id("TagAssignment-", 2), "Tag-2", note, TagAssignmentStatus::newlyAssigned};
  ASSERT_TRUE(save({SaveTransaction(
      T::updateNotePackage,
      makePackage(edited, "new body", contentId,
                  {makePaperclip(kept, "image 1", PaperclipStatus::deleted), makePaperclip(added, "image 2"),
                   makePaperclip(noLargeThumbnail, "image 3", PaperclipStatus::new_, false),
                   makePaperclip(goneAlready, "image 4", PaperclipStatus::deleted)},
                  {unassigned, assigned}))}));

  EXPECT_EQ(store->contentDataForNote(note)->data, "new body");
  // Attachment 3 is left out because its large thumbnail is missing, yet the request as a whole
  // succeeds. An incomplete picture is skipped and does not fail the save.
  EXPECT_EQ(store->attachmentIdentifiersForNote(note), QStringList{added});
  EXPECT_FALSE(QFile::exists(fileOf(kept)));
  EXPECT_FALSE(QFile::exists(fileOf(kept, "thumb")));
  EXPECT_FALSE(QFile::exists(fileOf(kept, "thumbLarge")));
  EXPECT_EQ(store->attachmentData(added), "image 2");
  const auto row = store->noteWithIdentifier(note);
  EXPECT_EQ(row->summary, "edited");
  EXPECT_EQ(row->dateEdited, 12345);
  EXPECT_FALSE(row->cloudMetadata);  // the record metadata is the sync engine's
  // The order is part of the check: content, attachments, tag assignments, then the note itself.
  // Attachments 3 and 4 changed nothing in the store, so they have no entry.
  EXPECT_EQ(queue(), (std::vector<QueueRow>{
                         queueRow(contentId, R::content, C::updated),
                         queueRow(kept, R::attachment, C::deleted),
                         queueRow(added, R::attachment, C::added),
                         queueRow(id("TagAssignment-", 1), R::tagAssignment, C::deleted),
                         queueRow(id("TagAssignment-", 2), R::tagAssignment, C::added),
                         queueRow(note, R::note, C::updated),
                     }));
}

TEST_F(NoteTransactions, UpdateNotePackageNeverWritesAnotherNotesBodyAndRestoresAMissingContentRow) {
  const QString first = addNote(1, kUnfiled);
  const QString second = addNote(2, kUnfiled);
  const QString firstContent = store->contentForNote(first)->identifier;
  // The package pairs the second note with the first note's content identifier. Accepting it would
  // overwrite the first note's body, so the whole request has to fail.
  EXPECT_FALSE(save({SaveTransaction(T::updateNotePackage, makePackage(makeNote(second, kUnfiled), "x", firstContent))}));
  EXPECT_EQ(store->contentDataForNote(first)->data, "body 1");

  // A note without a content row (a copy whose body could not be read) gets its row back.
  const QString bare = id("Note-", 3);
  put(makeNote(bare, kUnfiled));
  const QString newContent = id("Content-", 3);
  // Here the content identifier belongs to no row at all, which differs from the refused case
  // above: the update creates the row for this note and takes the identifier as given.
  ASSERT_TRUE(save({SaveTransaction(T::updateNotePackage, makePackage(makeNote(bare, kUnfiled), "found", newContent))}));
  EXPECT_EQ(store->contentDataForNote(bare)->data, "found");
}

TEST_F(NoteTransactions, UnsafeIdentifiersFailTheTransactionAndWriteNothing) {
  const QString note = addNote(1, kUnfiled);
  const QString contentId = store->contentForNote(note)->identifier;
  // Listing the whole of both directories also catches a stray file under an unexpected name,
  // which checking single paths would miss.
  const QStringList before = blobFiles();
  // Two of these climb out of the directory, one adds a subdirectory, and "Content-1" is a
  // harmless name with the prefix of another kind. Attachments have to be refused on each of these
  // grounds.
  for (const QString& attachment : {QString("Attachment-../../../escape"), QString("Attachment-a/b"),
                                    QString("../Attachment-1"), QString("Content-1")}) {
    EXPECT_FALSE(save({SaveTransaction(T::updateNotePackage,
                                       makePackage(makeNote(note, kUnfiled), "b", contentId, {makePaperclip(attachment, "x")}))}))
        << attachment.toStdString();
  }
  EXPECT_FALSE(save({SaveTransaction(T::updateNotePackage, makePackage(makeNote(note, kUnfiled), "b", QString("Content-../x")))}));
  EXPECT_FALSE(save({SaveTransaction(T::addNotePackage, makePackage(makeNote("Note-../x", kUnfiled), "b"))}));
  EXPECT_EQ(blobFiles(), before);
  // The refused updates carried the body "b", so the old text shows that the body was not written
  // before the bad identifier was noticed.
  EXPECT_EQ(store->contentDataForNote(note)->data, "body 1");
  // The path helpers refuse by giving an empty result. The second argument is checked too, since
  // it also becomes part of the file name.
  EXPECT_FALSE(store->contentFilePath("Content-../x"));
  EXPECT_FALSE(store->attachmentFilePath("Attachment-1", "../thumb"));
}

TEST_F(NoteTransactions, CopyMakesNewObjectsWithFilesOfTheirOwn) {
  const QString source = addNote(1, kUnfiled);
  ASSERT_TRUE(QFile::remove(fileOf(id("Attachment-", 1), "thumbLarge")));  // the small one stands in
  // This note is already in the target folder. The copy request names it as well, but it must be
  // passed over, which is why one copy comes back for two identifiers.
  const QString alreadyThere = addNote(2, kFolder);
  put(Attachment(id("Attachment-", 9), source, "lost.png", "public.png"));  // a row whose files are gone
  clearQueue();

  // The request is a named object passed straight to the store because the new note identifiers
  // are written back into its transaction.
  SaveRequest request({SaveTransaction(T::copyNotes, QStringList{source, alreadyThere}, kFolder)});
  ASSERT_TRUE(store->saveRequest(request));
  const QStringList copies = request._transactions[0].returnedNoteIdentifiers;
  ASSERT_EQ(copies.size(), 1);
  const QString copy = copies[0];
  EXPECT_NE(copy, source);

  const auto original = store->noteWithIdentifier(source);
  auto copied = store->noteWithIdentifier(copy);
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->folderIdentifier, kFolder);
  EXPECT_EQ(copied->dateCreated, original->dateCreated);
  EXPECT_EQ(copied->summary, original->summary);
  EXPECT_EQ(original->folderIdentifier, kUnfiled);

  const auto body = store->contentDataForNote(copy);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->data, "body 1");
  EXPECT_NE(body->contentIdentifier, store->contentForNote(source)->identifier);
  // Both files decode to "body 1", yet their raw bytes must differ. Duplicating the file under the
  // new identifier would therefore fail here; the body has to be written anew.
  EXPECT_NE(readFile(fileOf(body->contentIdentifier)), readFile(fileOf(store->contentForNote(source)->identifier)));

  const QStringList attachments = store->attachmentIdentifiersForNote(copy);
  // The source has two attachment rows, but the one whose files are gone is dropped without
  // failing the copy. Files that exist but cannot be read are treated differently: they refuse it.
  ASSERT_EQ(attachments.size(), 1);
  EXPECT_NE(attachments[0], id("Attachment-", 1));
  EXPECT_EQ(store->attachmentData(attachments[0]), "image 1");
  // The source's large thumbnail was removed above, so the copy's large one must hold the same
  // image as its small one.
  EXPECT_EQ(store->thumbnailLargeDataForAttachment(attachments[0]), store->thumbnailDataForAttachment(attachments[0]));
  const auto assignments = store->tagAssignmentsForNote(copy);
  ASSERT_EQ(assignments.size(), 1u);
  EXPECT_EQ(assignments[0].tagIdentifier, kTag);
  EXPECT_NE(assignments[0].identifier, id("TagAssignment-", 1));

  // All entries are additions for the new objects, with the note after its parts. The source must
  // not appear, since copying leaves it unchanged.
  EXPECT_EQ(queue(), (std::vector<QueueRow>{
                         queueRow(body->contentIdentifier, R::content, C::added),
                         queueRow(attachments[0], R::attachment, C::added),
                         queueRow(assignments[0].identifier, R::tagAssignment, C::added),
                         queueRow(copy, R::note, C::added),
                     }));
}

// A note with text whose body has not come from the server yet (no body row) is not copied
// with its title alone: the copy is refused as for a body that cannot be read. A note without
// text and without a body is copied as it is.
TEST_F(NoteTransactions, CopyOfANoteWhoseBodyIsNotHereYetIsRefused) {
  const QString source = addNote(1, kUnfiled);
  // A content deletion coming from the cloud side removes the body row but leaves the note, which
  // gives the same state as a note whose body is still to arrive.
  CloudSaveRequest gone({CloudSaveTransaction(CloudSaveTransactionType::deleteContent,
                                              store->contentForNote(source)->identifier)});
  ASSERT_TRUE(store->saveCloudRequest(gone));
  ASSERT_FALSE(store->contentForNote(source));
  clearQueue();
  SaveRequest request({SaveTransaction(T::copyNotes, QStringList{source}, kFolder)});
  EXPECT_FALSE(store->saveRequest(request));
  ASSERT_TRUE(request.unreadablePart.has_value());
  EXPECT_EQ(request.unreadablePart->noteTitle, "summary");
  EXPECT_EQ(store->noteCountInFolder(kFolder), 0);
  EXPECT_TRUE(queue().empty());

  const QString empty = id("Note-", 2);
  // Both the summary and the body are empty, so there is no text that a copy could lose. This is
  // what separates it from the refused note above.
  ASSERT_TRUE(save({SaveTransaction(T::addNotePackage,
                                    makePackage(Note(empty, "", 100, 200, "Europe/Berlin", kUnfiled, "", false, 0, 0), ""))}));
  CloudSaveRequest emptied({CloudSaveTransaction(CloudSaveTransactionType::deleteContent,
                                                 store->contentForNote(empty)->identifier)});
  ASSERT_TRUE(store->saveCloudRequest(emptied));
  SaveRequest blank({SaveTransaction(T::copyNotes, QStringList{empty}, kFolder)});
  ASSERT_TRUE(store->saveRequest(blank));
  // The count is one, and that one is the empty note: the refused copy before it left nothing in
  // the folder.
  EXPECT_EQ(store->noteCountInFolder(kFolder), 1);
}

// A part of the note that is there but cannot be read refuses the copy, naming the note and
// the attachment: nothing is copied or queued. Once it reads again, the copy is whole.
TEST_F(NoteTransactions, CopyIsRefusedWhenAPartOfTheNoteCannotBeRead) {
  // One way to make a part of the note unreadable. Either a table is named, whose reads then fail,
  // or a file to damage, and attachmentNamed is the filename the refusal must report, empty where
  // no single attachment is to blame.
  struct Case {
    const char* name;
    const char* table;  // its reads fail; null: the file below is damaged
    QString file;
    QString attachmentNamed;
  };
  const QString source = addNote(1, kUnfiled);
  const std::vector<Case> cases = {
      {"attachment file", nullptr, fileOf(id("Attachment-", 1)), "photo.png"},
      {"body file", nullptr, fileOf(store->contentForNote(source)->identifier), ""},
      {"body row", "Content", {}, ""},
      {"attachment rows", "Attachment", {}, ""},
      {"tag assignment rows", "TagAssignment", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearQueue();
    const qint64 notesBefore = qint64(store->allObjects<Note>().size());
    const QStringList filesBefore = blobFiles();
    // Keeps the file's bytes so that they can be put back after the attempt. The later cases and
    // the final copy need an intact source.
    const QByteArray kept = c.file.isEmpty() ? QByteArray() : readFile(c.file);
    SaveRequest request({SaveTransaction(T::copyNotes, QStringList{source}, kFolder)});
    {
      if (!c.table) {
        QFile damaged(c.file);
        ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
        damaged.write("not a sealed file");
      }
      // The quotes and the trailing space make the match exact for one table name: "Attachment"
      // does not also hit a longer name that begins the same way.
      const std::string from = c.table ? std::string("FROM \"") + c.table + "\" " : std::string();
      const seams::Installed failing(seams::Point::storeRead, [from](std::string_view sql) -> std::optional<bool> {
        // The check for an empty string is needed in the file cases, because searching for an
        // empty string succeeds at position 0 and every read would then fail. The seam lasts until
        // the end of this block, so the checks below read normally.
        return !from.empty() && sql.find(from) != std::string_view::npos;
      });
      // EXPECT lets the block run on after a failure, so the damaged file is still restored.
      EXPECT_FALSE(store->saveRequest(request));
      if (!c.table) {
        QFile restored(c.file);
        ASSERT_TRUE(restored.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(restored.write(kept), kept.size());
      }
    }
    ASSERT_TRUE(request.unreadablePart.has_value());
    EXPECT_EQ(request.unreadablePart->noteTitle, "summary");
    EXPECT_EQ(request.unreadablePart->attachmentFilename, c.attachmentNamed);
    // Counting all notes as well as those in the target folder would also reveal a half-made copy
    // left somewhere else.
    EXPECT_EQ(qint64(store->allObjects<Note>().size()), notesBefore);
    EXPECT_EQ(store->noteCountInFolder(kFolder), 0);
    EXPECT_TRUE(queue().empty());
    EXPECT_EQ(blobFiles(), filesBefore);
  }

  // Readable again: the copy holds the body, the picture and the tag.
  SaveRequest request({SaveTransaction(T::copyNotes, QStringList{source}, kFolder)});
  ASSERT_TRUE(store->saveRequest(request));
  EXPECT_FALSE(request.unreadablePart.has_value());
  ASSERT_EQ(request._transactions[0].returnedNoteIdentifiers.size(), 1);
  const QString copy = request._transactions[0].returnedNoteIdentifiers[0];
  EXPECT_EQ(store->contentDataForNote(copy)->data, "body 1");
  const QStringList attachments = store->attachmentIdentifiersForNote(copy);
  ASSERT_EQ(attachments.size(), 1);
  EXPECT_EQ(store->attachmentData(attachments[0]), "image 1");
  EXPECT_EQ(store->tagAssignmentsForNote(copy).size(), 1u);
}

TEST_F(NoteTransactions, MoveKindsRecordEveryNoteEvenWhenItStaysPut) {
  const QString a = addNote(1, kFolder);
  const QString b = addNote(2, kFolder);
  clearQueue();
  // The note is already in kFolder, so its folder does not change, but the move must still queue
  // an update for it.
  ASSERT_TRUE(save({SaveTransaction(T::moveNotes, QStringList{a}, kFolder)}));
  EXPECT_EQ(queue(), (std::vector<QueueRow>{queueRow(a, R::note, C::updated)}));

  SaveRequest request({SaveTransaction::moveFolderContents(kFolder, kTrash)});
  ASSERT_TRUE(store->saveRequest(request));
  QStringList moved = request._transactions[0].returnedNoteIdentifiers;
  // The test does not depend on the order in which the moved notes are reported. Sorting puts a
  // before b because their identifiers differ only in the final digit.
  moved.sort();
  EXPECT_EQ(moved, (QStringList{a, b}));
  EXPECT_EQ(store->noteCountInFolder(kTrash), 2);
  EXPECT_EQ(store->noteCountInFolder(kFolder), 0);
}

TEST_F(NoteTransactions, EmptyTrashRemovesEveryRowAndFileOfItsNotes) {
  const QString trashed = addNote(1, kTrash);
  const QString kept = addNote(2, kUnfiled);
  // A second content row for the trashed note (left by an earlier sync), with its own file.
  const QString extraContent = id("Content-", 77);
  put(Content(extraContent, trashed));
  // The row alone has no file, so one is written under the same identifier. Emptying the Trash
  // must then find files through every content row of the note, not just the one a lookup gives.
  ASSERT_TRUE(store->write([&](db::Connection&) { return store->writeContentFile("old body", extraContent, false); }));
  const QString trashedContent = store->contentForNote(trashed)->identifier;
  ASSERT_TRUE(QFile::exists(fileOf(extraContent)));
  clearQueue();

  SaveRequest request({SaveTransaction(T::emptyTrash)});
  ASSERT_TRUE(store->saveRequest(request));
  EXPECT_EQ(request._transactions[0].returnedNoteIdentifiers, QStringList{trashed});
  EXPECT_FALSE(store->noteWithIdentifier(trashed));
  EXPECT_FALSE(store->contentForNote(trashed));
  EXPECT_TRUE(store->attachmentIdentifiersForNote(trashed).isEmpty());
  EXPECT_TRUE(store->tagAssignmentsForNote(trashed).empty());
  const QString keptContent = store->contentForNote(kept)->identifier;
  // The remaining files are exactly the kept note's four: its body, its picture and two
  // thumbnails. Any leftover of the trashed note, including the extra content file, would make the
  // lists differ.
  EXPECT_EQ(blobFiles(), (QStringList{keptContent, id("Attachment-", 2), id("Attachment-", 2) + ".thumb",
                                      id("Attachment-", 2) + ".thumbLarge"}));
  std::vector<QueueRow> rows = queue();
  std::vector<QueueRow> expected{queueRow(trashedContent, R::content, C::deleted), queueRow(extraContent, R::content, C::deleted),
                                 queueRow(id("Attachment-", 1), R::attachment, C::deleted),
                                 queueRow(id("TagAssignment-", 1), R::tagAssignment, C::deleted),
                                 queueRow(trashed, R::note, C::deleted)};
  // The deletion order is not part of this check, so both lists are sorted before they are
  // compared.
  std::sort(rows.begin(), rows.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(rows, expected);
}

TEST_F(NoteTransactions, BulkKindsReportProgressEveryFiftyNotes) {
  std::vector<QString> notes;
  // Inserts bare note rows in a single write, which is enough for a move and avoids building 120
  // full packages with files.
  ASSERT_TRUE(store->write([&](db::Connection& c) {
    for (int n = 1; n <= 120; ++n) {
      Note note = makeNote(id("Note-", n), kUnfiled);
      if (!objects::insert(c, note)) return false;
    }
    return true;
  }));
  QStringList all;
  for (int n = 1; n <= 120; ++n) all << id("Note-", n);

  auto parent = Progress::make(1);
  std::vector<double> fractions;
  parent->addFractionObserver([&](double f) { fractions.push_back(f); });
  {
    // The parent has one unit and the scope hands all of it to the save, so the fractions seen on
    // the parent are those of the move itself.
    CurrentProgressScope scope(parent, 1);
    ASSERT_TRUE(save({SaveTransaction(T::moveNotes, all, kFolder)}));
  }
  // 50, 100, then the total.
  EXPECT_EQ(fractions, (std::vector<double>{50.0 / 120, 100.0 / 120, 1.0}));
  EXPECT_EQ(store->noteCountInFolder(kFolder), 120);
}

}  // namespace
