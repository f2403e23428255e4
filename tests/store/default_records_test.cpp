// The records a new store starts with: two settings, the special folders and the welcome
// notes read from the documents built into the application, with their notifications.
#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>
#include <QTimeZone>

#include "richtext/Rtfd.h"
#include "store/NoteTextSnapshot.h"
#include "store/SaveTestSupport.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

namespace N = NoteManagerNotifications;

const QString kBenefitsNote = HardcodedNoteIdentifiers::welcomeBenefits;
const QString kWelcomeNote = HardcodedNoteIdentifiers::welcome;
const QString kBenefitsContent = HardcodedContentIdentifiers::welcomeBenefits;
const QString kWelcomeContent = HardcodedContentIdentifiers::welcome;
const QString kPictureResource = ":/welcome/WelcomeMac.rtfd/Brimwald.png";

// Sorts the identifiers so that comparisons do not depend on row order. Expected lists must
// therefore be written in sorted order, which puts the welcome note before the benefits note.
QStringList identifiersOf(const auto& rows) {
  QStringList out;
  for (const auto& row : rows) out << row.identifier;
  out.sort();
  return out;
}

// A store created here, with everything it posted, asked for and exported while being made.
class DefaultRecords : public StoreFixture, protected SaveRecorder {
 protected:
  // The order matters: recording stops while the store still exists, and the store is closed
  // before the base fixture cleans up. The welcome folder is set for the whole process, so leaving
  // it in place would make later tests read from a directory that is gone.
  void TearDown() override {
    stopRecording();
    NoteManager::setWelcomeDocumentFolder(QString());
    store.reset();
    StoreFixture::TearDown();
  }

  // Recording starts after the manager exists but before the database is made, so that everything
  // posted during creation is caught. A failed ASSERT here leaves only this function, and the
  // calling test carries on.
  void create() {
    store = manager();
    startRecording(store.get());
    ASSERT_TRUE(store->createDatabase("correct horse"));
  }

  QStringList noteIdentifiers() { return identifiersOf(store->allObjects<Note>()); }

  std::unique_ptr<NoteManager> store;
};

TEST_F(DefaultRecords, ANewStoreHasExactlyTheDefaultRowsFilesAndNotifications) {
  const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
  create();

  // Settings: the blob password and the two defaults (commit markers of the blob journal aside).
  QMap<QString, QString> settings;
  for (const Setting& setting : store->allObjects<Setting>()) {
    if (!setting.theKey.startsWith("blobCommit-")) settings.insert(setting.theKey, setting.theValue);
  }
  // The map returns its keys in sorted order, so this is an exact list: any further setting in a
  // new store fails the test.
  EXPECT_EQ(settings.keys(), (QStringList{"blobPassword", "createdDate", "databaseVersion"}));
  EXPECT_EQ(settings.value("databaseVersion"), "1");
  const QString created = settings.value("createdDate");
  ASSERT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000$)").match(created).hasMatch()) << created.toStdString();
  // The first 19 characters are the date and time without the " +0000", which the pattern has
  // already checked. Parsing yields local time, and setting the zone keeps the same clock reading
  // but declares it to be UTC.
  QDateTime createdAt = QDateTime::fromString(created.left(19), "yyyy-MM-dd HH:mm:ss");
  createdAt.setTimeZone(QTimeZone::utc());
  // The stored date has whole seconds only, so a store made at 12:00:00.9 may read 12:00:00. The
  // extra second on each side keeps such rounding from failing the test.
  EXPECT_GE(createdAt, before.addSecs(-1));
  EXPECT_LE(createdAt, QDateTime::currentDateTimeUtc().addSecs(1));

  // The special folders.
  std::vector<Folder> folders = store->allFolders();
  // Sorted by type because the order in which allFolders returns its rows is not under test; the
  // expected table below follows the same order.
  std::sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) { return a.type < b.type; });
  ASSERT_EQ(folders.size(), 3u);
  const std::vector<std::tuple<QString, QString, FolderType>> expectedFolders{
      {HardcodedFolderIdentifiers::all, "All Notes", FolderType::all},
      {HardcodedFolderIdentifiers::unfiled, "Unfiled", FolderType::unfiled},
      {HardcodedFolderIdentifiers::trash, "Trash", FolderType::trash}};
  for (size_t i = 0; i < 3; ++i) {
    const auto& [identifier, name, type] = expectedFolders[i];
    EXPECT_EQ(folders[i].identifier, identifier);
    EXPECT_EQ(folders[i].name, name);
    EXPECT_EQ(folders[i].type, qint64(type));
    EXPECT_FALSE(folders[i].parentIdentifier);
    EXPECT_FALSE(folders[i].cloudMetadata);
  }

  // The welcome notes, their contents and content files; nothing else.
  const auto benefits = store->noteWithIdentifier(kBenefitsNote);
  const auto welcome = store->noteWithIdentifier(kWelcomeNote);
  ASSERT_TRUE(benefits && welcome);
  EXPECT_EQ(noteIdentifiers(), (QStringList{kWelcomeNote, kBenefitsNote}));
  for (const Note& note : {*benefits, *welcome}) {
    EXPECT_EQ(note.folderIdentifier, HardcodedFolderIdentifiers::unfiled);
    EXPECT_EQ(note.dateCreated, note.dateEdited);
    EXPECT_EQ(note.timeZoneIdentifier, QString::fromUtf8(QTimeZone::systemTimeZoneId()));
    EXPECT_FALSE(note.favorite);
    EXPECT_EQ(note.latitude, 0);
    EXPECT_EQ(note.longitude, 0);
    EXPECT_FALSE(note.cloudMetadata);
    // The limit counts UTF-8 bytes, not characters, and the summary has to stay strictly below it.
    EXPECT_LT(utf8Length(note.summary), kSummaryByteLimit);
    EXPECT_FALSE(note.summary.contains(QChar(kAttachmentCharacter)));
  }
  EXPECT_EQ(benefits->dateCreated + 1, welcome->dateCreated);  // the welcome note is listed first
  EXPECT_TRUE(benefits->summary.startsWith("What Brimwald does for you\n")) << benefits->summary.toStdString();
  EXPECT_TRUE(welcome->summary.startsWith("Welcome to Brimwald\n")) << welcome->summary.toStdString();
  // The searchable text keeps the placeholder character of the picture that opens the note, while
  // the summary leaves it out and starts with the title.
  EXPECT_TRUE(welcome->searchable.startsWith(QChar(kAttachmentCharacter)));

  EXPECT_EQ(store->contentForNote(kBenefitsNote)->identifier, kBenefitsContent);
  EXPECT_EQ(store->contentForNote(kWelcomeNote)->identifier, kWelcomeContent);
  EXPECT_EQ(identifiersOf(store->allContents()), (QStringList{kWelcomeContent, kBenefitsContent}));
  // Each content file is named by its content identifier, so the directory listing has to equal
  // the list of content rows.
  EXPECT_EQ(treeOf(store->contentDirectoryURL()), (QStringList{kWelcomeContent, kBenefitsContent}));
  // The welcome picture travels inside the note's rich text body, so it makes neither an
  // attachment row nor an attachment file.
  EXPECT_TRUE(treeOf(store->attachmentDirectoryURL()).isEmpty());
  EXPECT_TRUE(store->allAttachments().empty());
  EXPECT_TRUE(store->allObjects<TagAssignment>().empty());
  EXPECT_TRUE(store->allTags().empty());
  EXPECT_TRUE(store->allChanges().empty());  // fixed identifiers never go up

  const auto folderAdded = [](const char* identifier) {
    return Posted{N::folderAdded, {{"FolderIdentifier", QString(identifier)}}};
  };
  // The exact sequence is fixed. The blob password is stored without a settingPut, foldersChanged
  // comes once, after the first folder, and each welcome note has its own notesAdded, benefits
  // first.
  EXPECT_EQ(posts, (std::vector<Posted>{
                       {N::settingPut, {{"SettingKey", "createdDate"}}},
                       {N::settingPut, {{"SettingKey", "databaseVersion"}}},
                       folderAdded(HardcodedFolderIdentifiers::all),
                       {N::foldersChanged, {}},
                       folderAdded(HardcodedFolderIdentifiers::unfiled),
                       folderAdded(HardcodedFolderIdentifiers::trash),
                       {N::notesAdded, {{"NoteIdentifiers", QStringList{kBenefitsNote}}}},
                       {N::notesAdded, {{"NoteIdentifiers", QStringList{kWelcomeNote}}}},
                   }));
  // Making the whole store leads to one sync request and one export, however many records were
  // added.
  EXPECT_EQ(syncRequests, std::vector<CloudSyncPurpose>{CloudSyncPurpose::userInitiated});
  EXPECT_EQ(exports, 1);

  // Made once: a second call finds "createdDate" and does nothing at all.
  posts.clear();
  store->createDefaultRecords();
  EXPECT_TRUE(posts.empty());
  EXPECT_EQ(store->allFolders().size(), 3u);
  EXPECT_EQ(noteIdentifiers(), (QStringList{kWelcomeNote, kBenefitsNote}));
  EXPECT_EQ(store->settingValueForKey("createdDate"), created);
}

TEST_F(DefaultRecords, TheWelcomeNotesOpenAsRichTextWithTheirPicture) {
  create();
  QFile pictureFile(kPictureResource);
  ASSERT_TRUE(pictureFile.open(QIODevice::ReadOnly));
  const QByteArray picture = pictureFile.readAll();
  // The PNG signature proves that the resource really holds a picture, so the comparison further
  // down cannot succeed on two empty arrays.
  ASSERT_TRUE(picture.startsWith("\x89PNG\r\n\x1a\n"));
  EXPECT_LT(picture.size(), 8 * 1024);

  // Read back through the encrypted content file.
  const auto welcomeBody = store->contentDataForNote(kWelcomeNote);
  ASSERT_TRUE(welcomeBody);
  EXPECT_EQ(welcomeBody->contentIdentifier, kWelcomeContent);
  const auto welcome = attributedStringFromRtfdData(welcomeBody->data);
  ASSERT_TRUE(welcome);
  const auto attachments = welcome->attachments();
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0].position, 0);
  EXPECT_EQ(attachments[0].attachment->fileName, "Brimwald.png");
  EXPECT_EQ(attachments[0].attachment->contents, picture);
  EXPECT_TRUE(attachments[0].attachment->imageSize);
  EXPECT_TRUE(welcome->string().contains("Welcome to Brimwald\n"));
  EXPECT_TRUE(welcome->string().contains("Linux"));
  // The snapshot of the stored text is the note's own.
  EXPECT_EQ(noteTextSnapshot(*welcome)->searchable, store->noteWithIdentifier(kWelcomeNote)->searchable);

  const auto benefitsBody = store->contentDataForNote(kBenefitsNote);
  ASSERT_TRUE(benefitsBody);
  const auto benefits = attributedStringFromRtfdData(benefitsBody->data);
  ASSERT_TRUE(benefits);
  EXPECT_FALSE(benefits->containsAttachments());
  for (const char* heading : {"Always encrypted", "Folders, tags and favourites", "Attachments", "Search",
                              "Import and export", "Sync"}) {
    // The line break is part of the search so that a word such as "Sync" inside running text is
    // not taken for the heading.
    const qsizetype at = benefits->string().indexOf(QString(heading) + "\n");
    ASSERT_GE(at, 0) << heading;
    const auto& font = benefits->attributesAt(at).font;
    // The font is optional, so it has to be checked before it is dereferenced on the next line.
    ASSERT_TRUE(font) << heading;
    EXPECT_TRUE(font->isBold()) << heading;
  }
  // The counterpart to the loop: body text must not be bold, or a document set entirely in bold
  // would pass.
  EXPECT_FALSE(benefits->attributesAt(benefits->string().indexOf("Every note lives")).font->isBold());
}

// Which documents the welcome folder holds, and which welcome notes a new store gets.
struct DocumentCase {
  const char* name;
  bool benefits;                 // WelcomeBenefits.rtf is there
  const char* welcomePackage;    // WelcomeMac.rtfd: "copy", "damaged" or nullptr (missing)
  // The identifiers expected in the store, in the sorted order that noteIdentifiers returns.
  QStringList notes;
};
// gtest finds this function through the argument's namespace and prints the case name instead of
// the struct's raw bytes.
void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.name; }

// DefaultRecords is already a gtest fixture, so only the parameter interface is added; create and
// the cleanup are inherited.
class MissingDocuments : public DefaultRecords, public ::testing::WithParamInterface<DocumentCase> {};

// A document that is missing or cannot be parsed costs its own note and nothing else. The store is
// still created with its three folders and whichever note can be read.
TEST_P(MissingDocuments, OnlyLeaveOutTheirNote) {
  const DocumentCase& c = GetParam();
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  if (c.benefits) { ASSERT_TRUE(QFile::copy(":/welcome/WelcomeBenefits.rtf", folder.filePath("WelcomeBenefits.rtf"))); }
  if (c.welcomePackage) {
    ASSERT_TRUE(QDir(folder.path()).mkdir("WelcomeMac.rtfd"));
    const QString text = folder.filePath("WelcomeMac.rtfd/TXT.rtf");
    // Wrapped in a QByteArray to compare the text, since == on two char pointers would compare
    // addresses.
    if (QByteArray(c.welcomePackage) == "copy") {
      ASSERT_TRUE(QFile::copy(":/welcome/WelcomeMac.rtfd/TXT.rtf", text));
      ASSERT_TRUE(QFile::copy(kPictureResource, folder.filePath("WelcomeMac.rtfd/Brimwald.png")));
    } else {
      QFile damaged(text);
      ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
      // The group opened by the brace is never closed, so the package exists but its text cannot
      // be read as RTF. The file is closed at the end of this block, before the store reads it.
      damaged.write("{\\rtf1 never closed");
    }
  }
  // Has to come before create, because the documents are read while the database is being made.
  NoteManager::setWelcomeDocumentFolder(folder.path());
  create();

  EXPECT_EQ(store->allFolders().size(), 3u);
  EXPECT_EQ(noteIdentifiers(), c.notes);
  // Rows, files and notifications must all match the number of notes, so a note that was left out
  // leaves no content behind and is not announced.
  EXPECT_EQ(store->allContents().size(), size_t(c.notes.size()));
  EXPECT_EQ(treeOf(store->contentDirectoryURL()).size(), c.notes.size());
  EXPECT_EQ(std::count_if(posts.begin(), posts.end(), [](const Posted& p) { return p.name == N::notesAdded; }),
            c.notes.size());
  if (c.notes.contains(kWelcomeNote)) {
    // Read from a package on disk the picture comes along all the same.
    const auto body = attributedStringFromRtfdData(store->contentDataForNote(kWelcomeNote)->data);
    // The body has to parse and hold exactly one attachment before the first one is accessed
    // below.
    ASSERT_TRUE(body && body->attachments().size() == 1);
    QFile picture(kPictureResource);
    ASSERT_TRUE(picture.open(QIODevice::ReadOnly));
    EXPECT_EQ(body->attachments()[0].attachment->contents, picture.readAll());
  }
}

// The last function turns each case name into part of the test name, so the names have to be
// unique and consist of letters, digits or underscores. BothMissing expects an empty list: a store
// without any welcome note is still valid.
INSTANTIATE_TEST_SUITE_P(
    Table, MissingDocuments,
    ::testing::Values(DocumentCase{"WelcomeMacMissing", true, nullptr, {kBenefitsNote}},
                      DocumentCase{"WelcomeMacDamaged", true, "damaged", {kBenefitsNote}},
                      DocumentCase{"WelcomeBenefitsMissing", false, "copy", {kWelcomeNote}},
                      DocumentCase{"BothMissing", false, nullptr, {}},
                      DocumentCase{"BothOnDisk", true, "copy", {kWelcomeNote, kBenefitsNote}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
