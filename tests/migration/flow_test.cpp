// The whole migration, from the menu command to the store, into an installation of the
// application (a real store, an embedded cloud backend and an idle sync engine), with every
// prompt answered by the scripted presenter.
#include "kit/KitFixtures.h"
#include "kit/ModalRunner.h"
#include "migration/MigrationEntry.h"
#include "migration/MigrationTestSupport.h"
#include "migration/MigrationViewController.h"
#include "migration/ZorvStoreBuilder.h"
#include "richtext/Rtf.h"
#include "richtext/Rtfd.h"
#include "store/TagNameLookup.h"
#include "sync/EngineTestSupport.h"

#include <QDirIterator>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimeZone>
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sqlcipher/sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimwald::migration {
namespace {

using test::ZorvFolder;
using test::ZorvNote;
using test::ZorvStore;
using test::ZorvStoreBuilder;

// A picture of the window when BRIMWALD_SCREENSHOTS names a folder.
void saveScreenshot(QWidget& widget, const QString& name) {
  // An unset variable and an empty one both read as an empty string, so an ordinary run returns
  // here before anything is drawn or written.
  const QString folder = qEnvironmentVariable("BRIMWALD_SCREENSHOTS");
  if (folder.isEmpty()) return;
  QDir().mkpath(folder);
  widget.grab().save(folder + "/" + name + ".png");
}

// Turns plain text into the RTF bytes that the tests below store as a note's body.
QByteArray rtf(const QString& text) { return rtfData(AttributedString(text)); }

// Fixture for the whole flow. SetUp brings up an idle installation and installs the scripted
// runner. A test then writes a store with ZorvStoreBuilder, queues the answers in the order the
// prompts will come, and calls migrateAction, which consumes them. The helpers read the result
// back from the store. TearDown checks that each queued answer was used and that no temporary file
// remains.
class MigrationFlowTest : public test::EngineFixture {
 protected:
  void SetUp() override {
    test::EngineFixture::SetUp();
    in_ = &makeInstallation();
    // The tests compare counts taken before and after a run, so they start from an engine that has
    // come to rest.
    ASSERT_TRUE(waitUntilIdle(*in_));
    store_ = in_->openStore();
    // What the runner reports through this callback becomes a test failure, with its message.
    runner_ = std::make_shared<ScriptedModalRunner>([](const QString& m) { ADD_FAILURE() << m.toStdString(); });
    scope_ = std::make_unique<ModalRunner::Scope>(runner_);
    tmp_ = std::make_unique<test::ScopedTemporaryFolder>();
  }
  void TearDown() override {
    // An answer left in the queue means that an expected prompt never came up, which the test body
    // itself might not notice.
    EXPECT_EQ(runner_->pendingAnswers(), 0);
    // Must be checked while the folder still exists, hence before the reset on the next line.
    EXPECT_EQ(tmp_->entries(), QStringList()) << "a temporary file was left behind";
    // Released in the reverse order of SetUp, ahead of the base fixture's own teardown. A test may
    // already have reset store_; resetting it again does nothing.
    tmp_.reset();
    scope_.reset();
    store_.reset();
    test::EngineFixture::TearDown();
  }

  QString zorvFolder() const { return dir_.filePath(QStringLiteral("zorv/Databases")); }

  // Scripts the tips, the instruction window (Proceed) and the folder; then the migration
  // window is handed to inWindow, which returns its stop code.
  void scriptUpToWindow(const QString& folder, std::function<int(MigrationViewController&)> inWindow,
                        bool openFails = false) {
    // Answers are queued here and used later, so this must be called before migrateAction, and the
    // order of the calls below is the order in which the prompts appear.
    runner_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("Migration Tips"));
    runner_->answerDialog([](QDialog& dialog) {
      saveScreenshot(dialog, QStringLiteral("migration-instructions"));
      auto* proceed = dialog.findChild<QPushButton*>(QStringLiteral("proceedButton"));
      EXPECT_NE(proceed, nullptr);
      // A missing button is recorded as a failure but not dereferenced, so the run continues and
      // the later checks still report.
      if (proceed) proceed->click();
      return dialog.result();
    });
    runner_->answerOpenPanel({folder});
    // inWindow is captured by value because the answer runs during migrateAction, when this
    // function has long returned. What inWindow itself refers to must live until then.
    runner_->answerDialog([inWindow](QDialog& dialog) {
      auto* window = qobject_cast<MigrationViewController*>(&dialog);
      EXPECT_NE(window, nullptr);
      if (!window) return 0;
      // The store is copied on another thread first; the window's loop runs meanwhile.
      EXPECT_TRUE(QTest::qWaitFor([&] { return !window->opening(); }, 60'000));
      // Reached once the copy attempt has ended, whether it succeeded or failed, so inWindow sees
      // the window in a settled state.
      return inWindow(*window);
    });
    // Opening fails once the copy was tried, while the window runs.
    if (openFails) runner_->answerAlert(kAlertFirstButtonReturn, false, QStringLiteral("could not be opened"));
  }

  // Presses Migrate, checks the window's end state, then presses Done.
  static int runAndClose(MigrationViewController& window, QString* log = nullptr, QString* status = nullptr) {
    // Valid only for a window whose store opened; the failing cases below press the button
    // themselves because their status text differs.
    EXPECT_EQ(window.statusText(), "Your database is ready to migrate. Press Migrate to proceed.");
    // The migration runs inside this click: when it returns, the log and the status are already
    // final and can be read directly.
    window.migrateButton()->click();
    if (log) *log = window.logText();
    saveScreenshot(window, QStringLiteral("migration-window-done"));
    if (status) *status = window.statusText();
    EXPECT_EQ(window.migrateButton()->text(), "Done");
    EXPECT_FALSE(window.cancelButton()->isEnabled());
    // The same button now closes the window, and the result goes from 0 to 1.
    window.migrateButton()->click();
    EXPECT_EQ(window.result(), 1);
    return window.result();
  }

  // Searches the whole store whatever the parent, so two imports of a folder "A" give two entries.
  std::vector<Folder> foldersNamed(const QString& name) {
    std::vector<Folder> out;
    for (const Folder& f : store_->allFolders())
      if (f.name == name) out.push_back(f);
    return out;
  }
  // Goes by the name's prefix alone; that such a folder has no parent is checked separately by the
  // test that cares.
  std::vector<Folder> topFolders() {
    std::vector<Folder> out;
    for (const Folder& f : store_->allFolders())
      if (f.name.startsWith("Zorv Notes ")) out.push_back(f);
    return out;
  }
  std::vector<Note> notesIn(const QString& folderIdentifier) {
    std::vector<Note> out;
    for (const Note& n : store_->allObjects<Note>())
      if (n.folderIdentifier == folderIdentifier) out.push_back(n);
    return out;
  }
  // Missing or unreadable content comes back as a marker text instead of stopping the test, so a
  // failed comparison shows which of the two happened.
  QString bodyOf(const Note& note) {
    const auto content = store_->contentDataForNote(note.identifier);
    if (!content) return QStringLiteral("<no content>");
    const auto text = attributedStringFromRtfdData(content->data);
    return text ? text->string() : QStringLiteral("<unreadable>");
  }
  // Sorted so that comparisons don't depend on the order of assignment. Duplicates are kept: a tag
  // assigned twice would show as two names, and an assignment without its tag as "?".
  QStringList tagNamesOf(const Note& note) {
    QStringList names;
    for (const TagAssignment& a : store_->tagAssignmentsForNote(note.identifier)) {
      const auto tag = store_->tagWithIdentifier(a.tagIdentifier);
      names.append(tag ? tag->name : QStringLiteral("?"));
    }
    names.sort();
    return names;
  }
  void addTag(const QString& name) {
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::addTag, Tag(newIdentifier(IdentifierPrefixes::tag), name)));
    // ASSERT leaves only this helper, not the calling test: after a failed save the test carries
    // on with the failure recorded.
    ASSERT_TRUE(store_->saveRequest(request));
  }

  // Points at the object makeInstallation returned by reference; the fixture never deletes it.
  test::Installation* in_ = nullptr;
  std::unique_ptr<NoteManager> store_;
  std::shared_ptr<ScriptedModalRunner> runner_;
  std::unique_ptr<ModalRunner::Scope> scope_;
  std::unique_ptr<test::ScopedTemporaryFolder> tmp_;
};

TEST_F(MigrationFlowTest, ImportsFoldersKeywordsAndNotesAndLogsEachItem) {
  // Lower case on purpose: the notes below spell the keyword both "Work" and "work", and both must
  // end up on this one tag.
  addTag("work");
  ZorvStore zorv;
  // B lies inside A here, which lets the test see that nesting is flattened on import.
  zorv.folders = {{"F-A", "A", std::nullopt}, {"F-B", "B", QStringLiteral("F-A")}};
  // Has no folder of its own. As other folders exist, it is expected in A and not in the new top
  // folder.
  ZorvNote loose;
  loose.title = "Loose";
  loose.keywords = "Work,Home";
  loose.body = rtf("loose text");
  loose.latitude = 46.5;
  loose.longitude = 7.25;
  ZorvNote inB;
  inB.title = "In B";
  // The same keyword in two spellings, to show that a note gets the tag once.
  inB.keywords = "work,Work";
  inB.folderUniqueID = "F-B";
  inB.body = rtf("b text");
  inB.created = std::nullopt;
  ZorvNote secret;
  secret.title = "Secret";
  secret.encrypted = true;
  secret.folderUniqueID = "F-A";
  secret.body = rtf("hidden");
  ZorvNote picture;
  picture.title = "Picture";
  picture.kind = HVImageWindowType;
  // The body can't be decoded as an image, so the note is expected to carry a text with this path
  // instead of an attachment. It still counts as imported: the log ends with 1 item not imported,
  // which is the encrypted note.
  picture.url = "/pics/garbage.png";
  picture.folderUniqueID = "F-A";
  picture.body = QByteArray("these bytes are no picture");
  zorv.notes = {loose, inB, secret, picture};
  ZorvStoreBuilder::write(zorvFolder(), zorv);

  // One entry for each store notification, holding whether the cloud was paused at that moment.
  std::vector<bool> pausedAtSaves;
  auto observer = NotificationCenter::defaultCenter().addObserver(QString(), [&](const Notification& n) {
    if (n.name.startsWith("NoteManager_")) pausedAtSaves.push_back(in_->cloud->isPaused());
  });
  // Counted after addTag, so "work" is already included and only "Home" may raise the number.
  const size_t tagsBefore = store_->allTags().size();
  QString log, status;
  scriptUpToWindow(zorvFolder(), [&](MigrationViewController& window) {
    // An open window alone doesn't pause the cloud. The pause must cover the saves and be lifted
    // again once migrateAction returns.
    EXPECT_FALSE(in_->cloud->isPaused());
    return runAndClose(window, &log, &status);
  });
  migrateAction(*store_, *in_->cloud);
  EXPECT_FALSE(in_->cloud->isPaused());
  // Without this the loop below would pass on an empty list, proving nothing.
  ASSERT_FALSE(pausedAtSaves.empty());
  for (bool paused : pausedAtSaves) EXPECT_TRUE(paused);

  const QString rule(63, QLatin1Char('-'));
  // Keywords are logged once for each exact spelling: "Work,Home" gives Work and Home, then
  // "work,Work" adds only work. That makes three lines although just two tags are involved. The
  // reason for a skipped note is indented under its title, and the last empty entry makes the
  // joined text end in a newline.
  const QStringList expected = {"MIGRATING FOLDERS", rule, "A", "B", "",
                                "MIGRATING KEYWORDS", rule, "Work", "Home", "work", "",
                                "MIGRATING NOTES", rule, "Loose", "In B", "Secret",
                                "  Not imported: the note is encrypted in Zorv Notes.", "Picture", "",
                                rule, "MIGRATION COMPLETE", rule, "NOT IMPORTED: 1", ""};
  EXPECT_EQ(log, expected.join('\n'));
  EXPECT_EQ(status, "Migration complete. 1 item could not be imported; see the log.");

  // The top folder, named with today's short date, holds A and B (flattened) and no note.
  const auto tops = topFolders();
  ASSERT_EQ(tops.size(), 1u);
  const QDate today = QDate::currentDate();
  // Month and day are unpadded and the year has two digits, so 5 March 2007 gives "Zorv Notes
  // 3/5/07".
  EXPECT_EQ(tops[0].name, QStringLiteral("Zorv Notes %1/%2/%3").arg(today.month()).arg(today.day())
                              .arg(today.year() % 100, 2, 10, QLatin1Char('0')));
  EXPECT_FALSE(tops[0].parentIdentifier.has_value());
  const auto a = foldersNamed("A"), b = foldersNamed("B");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].parentIdentifier, tops[0].identifier);
  EXPECT_EQ(b[0].parentIdentifier, tops[0].identifier);
  EXPECT_TRUE(notesIn(tops[0].identifier).empty());

  // Tags: "work" existed, so only Home is new; Work and work are that one tag.
  EXPECT_EQ(store_->allTags().size(), tagsBefore + 1);
  EXPECT_TRUE(tagWithNameIgnoringCase(*store_, "Home").has_value());

  const auto inA = notesIn(a[0].identifier);
  ASSERT_EQ(inA.size(), 2u);  // the loose note and the picture; not the encrypted one
  const Note* looseNote = nullptr;
  const Note* pictureNote = nullptr;
  // Sorts the two notes by their summary, since the order in which the store returns them isn't
  // relied on. The pointers lead into inA, which must stay unchanged while they are used.
  for (const Note& n : inA) (n.summary.startsWith("Loose") ? looseNote : pictureNote) = &n;
  ASSERT_NE(looseNote, nullptr);
  ASSERT_NE(pictureNote, nullptr);
  // The title comes first in the imported body, followed by an empty line and the text.
  EXPECT_EQ(bodyOf(*looseNote), "Loose\n\nloose text");
  EXPECT_EQ(tagNamesOf(*looseNote), QStringList({"Home", "work"}));
  // The test set neither date on this note, so these are the default values of the test store,
  // carried over unchanged.
  EXPECT_DOUBLE_EQ(looseNote->dateCreated, 600000000.0);
  EXPECT_DOUBLE_EQ(looseNote->dateEdited, 600000100.0);
  EXPECT_DOUBLE_EQ(looseNote->latitude, 46.5);
  EXPECT_DOUBLE_EQ(looseNote->longitude, 7.25);
  EXPECT_FALSE(looseNote->favorite);
  EXPECT_EQ(looseNote->timeZoneIdentifier, QString::fromUtf8(QTimeZone::systemTimeZoneId()));
  // The fallback for an undecodable picture: an explanation, then the path, and no attachment.
  EXPECT_TRUE(bodyOf(*pictureNote).contains("the image was LINKED to the note"));
  EXPECT_TRUE(bodyOf(*pictureNote).endsWith("/pics/garbage.png"));
  EXPECT_TRUE(store_->attachmentIdentifiersForNote(pictureNote->identifier).isEmpty());

  const auto inBNotes = notesIn(b[0].identifier);
  ASSERT_EQ(inBNotes.size(), 1u);
  EXPECT_EQ(tagNamesOf(inBNotes[0]), QStringList({"work"}));  // one entry for work and Work
  EXPECT_DOUBLE_EQ(inBNotes[0].dateCreated, 600000100.0);      // no creation date: the edit date

  // A second run makes a second top folder and reuses the tags.
  scriptUpToWindow(zorvFolder(), [&](MigrationViewController& window) { return runAndClose(window); });
  migrateAction(*store_, *in_->cloud);
  EXPECT_EQ(topFolders().size(), 2u);
  EXPECT_EQ(foldersNamed("A").size(), 2u);
  EXPECT_EQ(store_->allTags().size(), tagsBefore + 1);
}

TEST_F(MigrationFlowTest, WithoutEarlierFoldersTheNotesGoIntoTheTopFolder) {
  ZorvStore zorv;
  ZorvNote note;
  note.title = "Alone";
  note.body = rtf("alone text");
  ZorvNote untitled;
  // With no title, the body must be the text alone, without the empty line that otherwise follows
  // a title.
  untitled.body = rtf("no title");
  untitled.created = std::nullopt;
  untitled.modified = std::nullopt;
  zorv.notes = {note, untitled};
  ZorvStoreBuilder::write(zorvFolder(), zorv);
  QString log;
  // Taken before the run, so a note stamped with the import time can't have an earlier date.
  const double before = referenceTimeNow();
  scriptUpToWindow(zorvFolder(), [&](MigrationViewController& window) { return runAndClose(window, &log); });
  migrateAction(*store_, *in_->cloud);
  const QString rule(63, QLatin1Char('-'));
  // The untitled note still takes up a line of its own, an empty one, after "Alone"; the next
  // empty entry closes the section. With nothing left out there is no "NOT IMPORTED" line.
  EXPECT_EQ(log, QStringList({"MIGRATING FOLDERS", rule, "", "MIGRATING KEYWORDS", rule, "", "MIGRATING NOTES", rule,
                              "Alone", "", "", rule, "MIGRATION COMPLETE", rule, ""})
                     .join('\n'));
  const auto tops = topFolders();
  ASSERT_EQ(tops.size(), 1u);
  const auto notes = notesIn(tops[0].identifier);
  ASSERT_EQ(notes.size(), 2u);
  QStringList bodies;
  for (const Note& n : notes) bodies.append(bodyOf(n));
  // Sorted because the two notes may come back in either order.
  bodies.sort();
  EXPECT_EQ(bodies, QStringList({"Alone\n\nalone text", "no title"}));
  for (const Note& n : notes) {
    if (bodyOf(n) == "no title") { EXPECT_GE(n.dateCreated, before); }  // no dates: the import time
  }
}

// A missing store, and a FIFO named like the store, which must not be waited on.
TEST_F(MigrationFlowTest, AStoreThatDoesNotOpenArmsTheClosingPress) {
  const QString store = QDir(zorvFolder()).filePath("Personal.zorvdb");
  const QByteArray path = QFile::encodeName(store);
  const QString tooLarge = QStringLiteral(
      "The Zorv Notes database is larger than 4 GB. No Zorv Notes database is that large: this is not one, and it is "
      "not imported.");
  // Sparse files: their size costs no disk.
  auto sparse = [](const QString& file, qint64 size) {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_TRUE(f.resize(size));
  };
  // Each case makes its own obstacle through make and names the exact line expected both on
  // standard output and in the alert. The fifo flag tells the guard thread whether opening the
  // path could release a waiting reader.
  const struct {
    const char* name;
    std::function<void()> make;
    bool fifo;
    std::string line;
  } cases[] = {
      {"no store", [] {}, false, "The file \"Personal.zorvdb\" does not exist."},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.constData(), 0600), 0); }, true,
       "\"Personal.zorvdb\" is not a regular file (a link, a folder or a device): it is not a Zorv Notes database."},
      {"a store of 4 GB and a byte", [&] { sparse(store, ModelManager::kMaximumStoreSize + 1); }, false,
       tooLarge.toStdString()},
      {"a store of 3 GB with a write-ahead log of 1 GB and a byte",
       [&] {
         // Neither file is over the limit alone: 3221225472 + 1073741825 = 4294967297 bytes, one
         // more than 4 GB, so the case passes only if both sizes are added. The cast comes before
         // the shift because 3 << 30 doesn't fit a 32-bit int.
         sparse(store, qint64(3) << 30);
         sparse(store + "-wal", (qint64(1) << 30) + 1);
       },
       false, tooLarge.toStdString()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears away the previous case's FIFO or sparse files, so that each case starts with an empty
    // folder.
    QDir(zorvFolder()).removeRecursively();
    QDir().mkpath(zorvFolder());
    c.make();
    // A failure guard only: should the window ever wait on the FIFO, a writer opens it after a
    // long while, so that the test fails instead of hanging.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool guardOpened = false;
    std::thread guard([&] {
      std::unique_lock lock(mutex);
      // wait_for returns true as soon as done is set, and the thread ends quietly. After 30
      // seconds without it the thread goes on, but only in the FIFO case.
      if (finished.wait_for(lock, std::chrono::seconds(30), [&] { return done; }) || !c.fifo) return;
      guardOpened = true;
      // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody is reading, so the
      // guard can't hang itself. If a reader is waiting, the open succeeds and releases it.
      const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    });
    const size_t foldersBefore = store_->allFolders().size();
    scriptUpToWindow(zorvFolder(), [&](MigrationViewController& window) {
      EXPECT_EQ(window.statusText(), "Error opening database.");
      // The first press after a failed opening changes nothing visible and leaves the window
      // running; only the second one closes it.
      window.migrateButton()->click();
      EXPECT_EQ(window.result(), 0);  // still running
      EXPECT_EQ(window.logText(), "");
      EXPECT_EQ(window.statusText(), "Error opening database.");
      EXPECT_EQ(window.migrateButton()->text(), "Migrate");
      window.migrateButton()->click();
      return window.result();
    }, /*openFails=*/true);
    // The error line goes to standard output as well as to the alert, and both are compared with
    // the same text below.
    testing::internal::CaptureStdout();
    migrateAction(*store_, *in_->cloud);
    const std::string out = testing::internal::GetCapturedStdout();
    {
      std::lock_guard lock(mutex);
      // Set under the mutex so that the guard can't check the flag, miss the change and then sleep
      // through the notification.
      done = true;
    }
    finished.notify_all();
    // Joined before guardOpened is read, which therefore needs no lock, and before the first
    // ASSERT that could leave the loop: destroying a thread that is still joinable ends the
    // program.
    guard.join();
    EXPECT_FALSE(guardOpened) << c.name << ": the window waited on the FIFO";
    EXPECT_EQ(out, "Error adding persistent store: " + c.line + "\n") << c.name;
    ASSERT_FALSE(runner_->shownAlerts().empty());
    EXPECT_EQ(runner_->shownAlerts().back().informative.toStdString(), c.line);
    // A refused file must still be there afterwards, and a missing store must not have been
    // created by the attempt to open it.
    EXPECT_EQ(QFileInfo::exists(QString::fromLocal8Bit(path)), c.name != std::string("no store")) << c.name;
    EXPECT_EQ(store_->allFolders().size(), foldersBefore) << c.name;
  }
}

TEST_F(MigrationFlowTest, AStoreThatCannotBeReadIsAnErrorAndImportsNothing) {
  ZorvStore zorv;
  zorv.folders = {{"F-A", "A", std::nullopt}};
  // Enough rows to spread the note table over several pages, so that its root page is separate
  // from the data.
  for (int i = 0; i < 400; ++i) {
    ZorvNote note;
    note.title = QStringLiteral("Note %1 with a title long enough to fill several pages").arg(i);
    note.folderUniqueID = "F-A";
    zorv.notes.push_back(note);
  }
  const QString path = ZorvStoreBuilder::write(zorvFolder(), zorv);
  // The note table's first page is damaged; the schema and the folders are whole.
  int pageSize = 0;
  int root = 0;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    // SQLite records each table's first page in sqlite_master, which tells the code below where to
    // do the damage.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name = 'ZNOTE'", -1, &stmt, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    root = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  // Page 1 holds the file header and the schema. Overwriting it would make the opening fail,
  // whereas this test needs a store that opens and then fails on reading.
  ASSERT_GT(root, 1);
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    const QByteArray header = file.read(18);  // the page size: big-endian at offset 16
    // The two bytes are joined high byte first: 0x10 0x00 gives 4096.
    pageSize = (quint8(header[16]) << 8 | quint8(header[17]));
    // 65536 doesn't fit the 16-bit field, so the SQLite format stores it as 1.
    if (pageSize == 1) pageSize = 65536;
    // Pages are numbered from 1: with 4096-byte pages, root page 3 starts at byte 8192.
    ASSERT_TRUE(file.seek(qint64(root - 1) * pageSize));
    // 0xff is not a valid type byte for a b-tree page, so SQLite reports the file as malformed
    // when it reads the table.
    file.write(QByteArray(pageSize, '\xff'));
  }
  const size_t foldersBefore = store_->allFolders().size();
  const size_t notesBefore = store_->allObjects<Note>().size();
  scriptUpToWindow(zorvFolder(), [&](MigrationViewController& window) {
    EXPECT_EQ(window.statusText(), "Your database is ready to migrate. Press Migrate to proceed.");
    window.migrateButton()->click();
    // The folders could still be read, yet nothing may be written: the error has to surface before
    // the first save, as the unchanged counts below confirm.
    EXPECT_EQ(window.statusText(), "Error reading database. Nothing was imported.");
    EXPECT_TRUE(window.logText().startsWith("The Zorv Notes database could not be read: database disk image is malformed"))
        << window.logText().toStdString();
    EXPECT_FALSE(window.logText().contains("MIGRATION COMPLETE"));
    EXPECT_EQ(window.migrateButton()->text(), "Done");
    window.migrateButton()->click();
    return window.result();
  });
  migrateAction(*store_, *in_->cloud);
  EXPECT_TRUE(topFolders().empty());
  EXPECT_EQ(store_->allFolders().size(), foldersBefore);
  EXPECT_EQ(store_->allObjects<Note>().size(), notesBefore);
  // The pause must be lifted on the failing path too.
  EXPECT_FALSE(in_->cloud->isPaused());
}

TEST_F(MigrationFlowTest, TurningBackWritesNothing) {
  ZorvStore zorv;
  zorv.folders = {{"F-A", "A", std::nullopt}};
  ZorvStoreBuilder::write(zorvFolder(), zorv);
  const size_t foldersBefore = store_->allFolders().size();

  // Cancel in the instruction window: no panel.
  runner_->answerAlert(kAlertFirstButtonReturn);
  runner_->answerDialog([](QDialog& dialog) {
    dialog.findChild<QPushButton*>(QStringLiteral("cancelButton"))->click();
    return dialog.result();
  });
  migrateAction(*store_, *in_->cloud);
  // The panel's absence shows that cancelling the instructions ends the command there.
  EXPECT_TRUE(runner_->shownOpenPanels().empty());

  // Cancel in the folder panel: no window.
  runner_->answerAlert(kAlertFirstButtonReturn);
  runner_->answerDialog([](QDialog& dialog) {
    dialog.findChild<QPushButton*>(QStringLiteral("proceedButton"))->click();
    return dialog.result();
  });
  // An empty selection stands for Cancel in the panel.
  runner_->answerOpenPanel({});
  migrateAction(*store_, *in_->cloud);
  ASSERT_EQ(runner_->shownOpenPanels().size(), 1u);
  const OpenPanelRequest& panel = runner_->shownOpenPanels()[0];
  EXPECT_EQ(panel.prompt, "Choose");
  EXPECT_TRUE(panel.showsHiddenFiles);
  EXPECT_TRUE(panel.canChooseDirectories);
  EXPECT_FALSE(panel.canChooseFiles);
  // Both dialogs so far were instruction windows, one in each run; the migration window never came
  // up.
  EXPECT_EQ(runner_->dialogCount(), 2);

  // Cancel in the migration window.
  scriptUpToWindow(zorvFolder(), [](MigrationViewController& window) {
    window.cancelButton()->click();
    return window.result();
  });
  migrateAction(*store_, *in_->cloud);
  EXPECT_EQ(store_->allFolders().size(), foldersBefore);
  EXPECT_EQ(runner_->shownAlerts()[0].informative, migrationTips());
}

TEST_F(MigrationFlowTest, SavesThatFailAreCountedNotReportedAsDone) {
  ZorvStore zorv;
  zorv.folders = {{"F-A", "A", std::nullopt}};
  ZorvNote note;
  note.title = "Refused";
  note.body = rtf("refused text");
  note.folderUniqueID = "F-A";
  // The same note twice, so that the count shows each failure is recorded and the first one
  // doesn't end the run.
  zorv.notes = {note, note};
  ZorvStoreBuilder::write(zorvFolder(), zorv);
  // Without its blob password the store cannot seal note bodies: every note save fails.
  NoteManager::setCachedBlobPassword(store_->databaseBundleURL(), QString());
  QString log, status;
  scriptUpToWindow(zorvFolder(), [&](MigrationViewController& window) {
    const int code = runAndClose(window, &log, &status);
    // Read after the window's result is set but while the window still exists; it is gone once
    // migrateAction returns.
    EXPECT_EQ(window.notImportedCount(), 2);
    return code;
  });
  migrateAction(*store_, *in_->cloud);
  EXPECT_TRUE(log.contains("Refused\n  Not imported: the note could not be saved.\nRefused\n  Not imported"));
  EXPECT_TRUE(log.endsWith("NOT IMPORTED: 2\n"));
  EXPECT_EQ(status, "Migration complete. 2 items could not be imported; see the log.");
  // The folder is saved all the same, since the missing password affects only note bodies. It
  // stays behind empty.
  EXPECT_EQ(foldersNamed("A").size(), 1u);
  EXPECT_TRUE(notesIn(foldersNamed("A")[0].identifier).empty());
}

TEST_F(MigrationFlowTest, UnreadableBodiesAreImportedWithTheirTitleAndCounted) {
  ZorvStore zorv;
  ZorvNote note;
  note.title = "Broken";
  // The length is given because the literal starts with a zero byte, where a plain C string would
  // end. It is 3 control bytes and 17 characters, 20 in all.
  note.body = QByteArray("\x00\x01\x02 nothing readable", 20);
  zorv.notes = {note};
  ZorvStoreBuilder::write(zorvFolder(), zorv);
  QString log;
  scriptUpToWindow(zorvFolder(), [&](MigrationViewController& window) { return runAndClose(window, &log); });
  migrateAction(*store_, *in_->cloud);
  EXPECT_TRUE(log.contains("Broken\n  Only the title was imported: the note's text could not be read.\n"));
  const auto tops = topFolders();
  ASSERT_EQ(tops.size(), 1u);
  const auto notes = notesIn(tops[0].identifier);
  ASSERT_EQ(notes.size(), 1u);
  // The title and its empty line remain, with nothing after them.
  EXPECT_EQ(bodyOf(notes[0]), "Broken\n\n");
}

TEST_F(MigrationFlowTest, NoWordOfANoteLandsInAFileInTheClear) {
  const QByteArray canary = "quokkacanary";
  ZorvStore zorv;
  zorv.folders = {{"F-A", "A", std::nullopt}};
  ZorvNote note;
  note.title = "Canary";
  note.body = rtf(QString::fromLatin1(canary));
  note.folderUniqueID = "F-A";
  // Stored as a file rather than as text, so the scan below also covers the path that attachments
  // take.
  ZorvNote file;
  file.title = "File";
  file.kind = HVFileWindowType;
  file.url = "/f/notes.txt";
  file.body = canary + " in a file";
  zorv.notes = {note, file};
  ZorvStoreBuilder::write(zorvFolder(), zorv);
  scriptUpToWindow(zorvFolder(), [&](MigrationViewController& window) { return runAndClose(window); });
  migrateAction(*store_, *in_->cloud);
  // Shows that both notes really arrived; otherwise the scan would find nothing simply because
  // nothing was imported.
  ASSERT_EQ(notesIn(foldersNamed("A")[0].identifier).size(), 2u);

  // Gives up the fixture's store before its files are read.
  store_.reset();
  // Covers the installation's own files and whatever was left in the temporary folder, hidden
  // files and subfolders included.
  for (const QString& root : {in_->root, tmp_->path()}) {
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      if (path.startsWith(dir_.filePath("zorv"))) continue;  // the earlier store itself
      QFile f(path);
      if (!f.open(QIODevice::ReadOnly)) continue;
      EXPECT_FALSE(f.readAll().contains(canary)) << path.toStdString();
    }
  }
}

TEST_F(MigrationFlowTest, AShownWindowDrawsDuringTheRunButRunsNoOtherEvent) {
  ZorvStore zorv;
  for (int i = 0; i < 30; ++i) {
    ZorvNote note;
    note.title = QStringLiteral("Note %1").arg(i);
    note.body = rtf("text");
    zorv.notes.push_back(note);
  }
  // Built directly rather than through migrateAction, so the test itself has to call
  // viewWillAppear, which starts the copy.
  MigrationViewController window(*store_, *in_->cloud);
  window.specifyWithDatabaseUrl(ZorvStoreBuilder::write(zorvFolder(), zorv));
  window.viewWillAppear();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window.opening(); }, 60'000));
  window.show();
  // A window that isn't exposed gets no paint events, and the count below would stay at zero.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  int paints = 0;
  struct PaintCounter : QObject {
    int* count;
    explicit PaintCounter(int* c) : count(c) {}
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) ++*count;
      // Returning false passes the event on, so the log is still drawn while being counted.
      return false;
    }
  } counter(&paints);
  // A QPlainTextEdit draws its text in the viewport, so the filter belongs there and not on the
  // widget. The counter is declared after the window and goes first, which also removes the
  // filter.
  window.findChild<QPlainTextEdit*>("logView")->viewport()->installEventFilter(&counter);
  bool queuedRan = false;
  // Posted before the press, so it would run if the migration let the event loop handle more than
  // painting.
  QMetaObject::invokeMethod(&window, [&] { queuedRan = true; }, Qt::QueuedConnection);
  window.migrateButton()->click();
  EXPECT_FALSE(queuedRan) << "the run let queued events (and so user input) through";
  EXPECT_GE(paints, 1);
  EXPECT_EQ(window.statusText(), "Migration complete.");
  // The counter-check: the queued call does run once events are processed, so its absence during
  // the migration wasn't due to a lost call.
  QCoreApplication::processEvents();
  EXPECT_TRUE(queuedRan);
}

// The store is copied on another thread: the window comes back at once, saying so, with
// Migrate disabled and Cancel working; once the copy is made, it opens and Migrate is offered.
// Cancelled during the copy, the window closes and leaves no copy behind.
TEST_F(MigrationFlowTest, TheStoreIsCopiedWhileTheWindowStaysResponsive) {
  ZorvStore zorv;
  zorv.folders = {{"F-A", "A", std::nullopt}};
  const QString path = ZorvStoreBuilder::write(zorvFolder(), zorv);
  // The waiting round comes first and does the only import; the cancelled round then goes over the
  // same store.
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "waited for");
    MigrationViewController window(*store_, *in_->cloud);
    window.specifyWithDatabaseUrl(path);
    window.viewWillAppear();
    // Holds right after viewWillAppear, since no event has been processed in between that could
    // report the copy as finished.
    EXPECT_TRUE(window.opening());
    EXPECT_EQ(window.statusText(), QStringLiteral("Copying the Zorv Notes database…"));
    EXPECT_FALSE(window.migrateButton()->isEnabled());
    EXPECT_TRUE(window.cancelButton()->isEnabled());
    if (!cancel) saveScreenshot(window, QStringLiteral("migration-window-copying"));
    if (cancel) {
      window.cancelButton()->click();
      EXPECT_EQ(window.result(), 0);
      continue;  // the window goes with its copy (TearDown: no temporary file left)
    }
    window.migrateButton()->click();  // disabled: nothing happens, nothing is armed
    // The wait runs the event loop, which lets the window learn that the copy is ready.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.opening(); }, 60'000));
    EXPECT_TRUE(window.connected());
    EXPECT_TRUE(window.migrateButton()->isEnabled());
    EXPECT_EQ(window.statusText(), "Your database is ready to migrate. Press Migrate to proceed.");
    window.migrateButton()->click();
    EXPECT_EQ(window.migrateButton()->text(), "Done");
    // Exactly one "A" also shows that the press on the disabled button didn't start an import of
    // its own.
    EXPECT_EQ(foldersNamed("A").size(), 1u);
  }
}

}  // namespace
}  // namespace brimwald::migration
