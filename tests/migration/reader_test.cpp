// The earlier store's reader on stores written by the fixture builder: fetch order and values,
// keywords, a store of another layout, a missing file, rows only in the WAL.
#include "migration/MigrationTestSupport.h"
#include "migration/ModelManager.h"
#include "migration/ZorvStoreBuilder.h"
#include "kit/ModalRunner.h"
#include "support/ChildProcessProbe.h"
#include "support/TestEnvironment.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <unistd.h>

namespace brimwald::migration {
namespace {

using test::ZorvFolder;
using test::ZorvNote;
using test::ZorvStore;
using test::ZorvStoreBuilder;

// A file that cannot be opened gives an empty array. No SHA-256 digest equals that (a digest has
// 32 bytes), so a file that vanishes between two calls shows up as a difference.
QByteArray fileHash(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// Installs a scripted alert runner for the whole test, and what its callback reports becomes a
// test failure. The order of the members matters: alerts_ must be built before scope_, which takes
// it, and is destroyed after it.
class ReaderTest : public ::testing::Test {
 protected:
  ReaderTest() : alerts_(std::make_shared<ScriptedModalRunner>([](const QString& m) { ADD_FAILURE() << m.toStdString(); })),
                 scope_(alerts_) {}
  QTemporaryDir dir_;
  std::shared_ptr<ScriptedModalRunner> alerts_;
  ModalRunner::Scope scope_;
};

TEST_F(ReaderTest, ReadsFoldersAndNotesInRowOrderWithEmptyStringsForNull) {
  ZorvStore store;
  // Only the parent is stored: F-B names F-A, and F-A says nothing about F-B. The
  // childrenIdentifiers expected below must therefore be worked out by the reader from the other
  // rows.
  store.folders = {{"F-A", "A", std::nullopt}, {"F-B", "B", QStringLiteral("F-A")}};
  ZorvNote first;
  first.title = "First";
  first.body = QByteArray("{\\rtf1 hello}");
  first.folderUniqueID = "F-B";
  first.latitude = 47.5;
  first.longitude = -8.25;
  first.url = "x-halvanefile:///tmp/a.png";
  first.kind = 4;
  // Title, body and folder are left unset here and the date is removed on purpose, so this row
  // shows what the reader makes of absent values.
  ZorvNote second;
  second.encrypted = true;
  second.created = std::nullopt;
  store.notes = {first, second};
  ModelManager model;
  model.setDatabaseUrl(ZorvStoreBuilder::write(dir_.path(), store));

  ASSERT_NE(model.managedObjectContext(), nullptr);
  // A failed fetch becomes an empty list, so the size assertion reports it and no empty optional
  // is dereferenced. The fetch of the notes below does the same.
  const auto folders = model.fetchFolders().value_or(std::vector<ManagedFolder>{});
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].name, "A");
  EXPECT_FALSE(folders[0].parentIdentifier.has_value());
  EXPECT_EQ(folders[0].childrenIdentifiers, QSet<QString>{"F-B"});
  EXPECT_EQ(folders[1].parentIdentifier, QString("F-A"));
  EXPECT_TRUE(folders[1].childrenIdentifiers.isEmpty());

  const auto notes = model.fetchNotes().value_or(std::vector<ManagedNote>{});
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].title, "First");
  EXPECT_EQ(notes[0].windowType, 4);
  EXPECT_EQ(notes[0].folderIdentifier, QString("F-B"));
  EXPECT_DOUBLE_EQ(notes[0].latitude, 47.5);
  EXPECT_DOUBLE_EQ(notes[0].longitude, -8.25);
  // The test does not set this date: it is what the fixture fills in for a note by default.
  EXPECT_EQ(notes[0].created, 600000000.0);
  EXPECT_EQ(model.contents(notes[0]), QByteArray("{\\rtf1 hello}"));
  EXPECT_EQ(notes[1].title, "");
  EXPECT_TRUE(notes[1].title.isEmpty());
  EXPECT_TRUE(notes[1].isEncrypted);
  EXPECT_FALSE(notes[1].created.has_value());
  EXPECT_FALSE(notes[1].folderIdentifier.has_value());
  // A missing body is reported as no value, not as empty bytes, unlike the missing title above,
  // which reads as an empty string.
  EXPECT_FALSE(model.contents(notes[1]).has_value());
  EXPECT_TRUE(alerts_->shownAlerts().empty());
}

TEST_F(ReaderTest, KeywordsAreSplitUntrimmedAndKeptOnceInFirstOrder) {
  struct Case {
    const char* name;
    QStringList keywords;
    QStringList expected;
  };
  // The two spellings look the same but differ as strings: the first ends in the single character
  // U+00E9, the second in a plain e followed by the combining accent U+0301.
  const QString composed = QString::fromUtf8("caf\u00e9");
  const QString decomposed = QString::fromUtf8("cafe\u0301");
  // Pieces are compared across all notes of a case. "a,,b," splits into "a", "", "b", "" and ","
  // into two more empty pieces, yet one "" is listed, at its first place. A note whose whole
  // keyword string is empty adds nothing, as the first case shows: its result has no "".
  const std::vector<Case> cases = {
      {"three notes", {"a,b", "b,c", ""}, {"a", "b", "c"}},
      {"space after comma", {"a, b"}, {"a", " b"}},
      {"case and spaces count", {"Work,work, work"}, {"Work", "work", " work"}},
      {"empty pieces count once", {"a,,b,", ","}, {"a", "", "b"}},
      {"normalisation forms are one", {composed, decomposed + ",x"}, {composed, "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZorvStore store;
    // One note for each string, in order, so that a repeated keyword has to be recognised across
    // rows and not just within one string.
    for (const QString& keywords : c.keywords) {
      ZorvNote note;
      note.keywords = keywords;
      store.notes.push_back(note);
    }
    // Each case gets a folder of its own, so no store is written over that of the case before.
    QTemporaryDir dir;
    ModelManager model;
    model.setDatabaseUrl(ZorvStoreBuilder::write(dir.path(), store));
    // A failed fetch holds no value and so never equals the expected list; no separate check is
    // needed.
    EXPECT_EQ(model.fetchKeywords(), c.expected);
  }
}

TEST_F(ReaderTest, WrongSchemaPrintsOneLineAndOneAlertAndNeverRetries) {
  ModelManager model;
  model.setDatabaseUrl(ZorvStoreBuilder::writeWrongSchema(dir_.path()));
  // The answer has to be queued before the store is first opened, because the alert comes up
  // during that call.
  alerts_->answerAlert(kAlertFirstButtonReturn, false, "could not be opened");
  // The capture spans the opening and the three fetches after it. As the whole output is compared,
  // a second attempt to open the store would show up as a repeated line.
  testing::internal::CaptureStdout();
  EXPECT_EQ(model.managedObjectContext(), nullptr);
  EXPECT_FALSE(model.fetchFolders().has_value());
  EXPECT_FALSE(model.fetchNotes().has_value());
  EXPECT_FALSE(model.fetchKeywords().has_value());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Error adding persistent store: The table ZNOTE has no column ZUNIQUEID: it is not a Zorv Notes "
                 "9.3.7 database.\n");
  EXPECT_EQ(alerts_->shownAlerts().size(), 1u);
}

TEST_F(ReaderTest, MissingFileOpensNothingAndCreatesNothing) {
  ModelManager model;
  // Nothing is written at this path; the temporary folder is still empty when the reader is asked
  // to open it.
  const QString path = dir_.filePath("Personal.zorvdb");
  model.setDatabaseUrl(path);
  alerts_->answerAlert(kAlertFirstButtonReturn);
  testing::internal::CaptureStdout();
  EXPECT_EQ(model.managedObjectContext(), nullptr);
  EXPECT_FALSE(model.fetchNotes().has_value());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error adding persistent store: The file \"Personal.zorvdb\" does not exist.\n");
  EXPECT_FALSE(QFile::exists(path));
  // SQLite creates a missing database by default, so the absence of the main file is not enough: a
  // journal or another side file would count too. Hidden entries are listed for that reason, and
  // "." and ".." are left out because they are always there.
  EXPECT_TRUE(QDir(dir_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

TEST_F(ReaderTest, RowsOnlyInTheWalAreReadAndTheOriginalsStayAsTheyWere) {
  ZorvStore store;
  store.folders = {{"F-1", "Only in the WAL", std::nullopt}};
  ZorvNote note;
  note.title = "WAL note";
  note.body = QByteArray("{\\rtf1 walword}");
  store.notes = {note};
  const QString path = ZorvStoreBuilder::write(dir_.path(), store, /*walOnly=*/true);
  // Preconditions of the test: without a WAL that holds something, reading the note would prove
  // nothing about the WAL.
  ASSERT_TRUE(QFile::exists(path + "-wal"));
  ASSERT_GT(QFileInfo(path + "-wal").size(), 0);
  // The main file holds no row yet.
  {
    QFile main(path);
    ASSERT_TRUE(main.open(QIODevice::ReadOnly));
    EXPECT_FALSE(main.readAll().contains("walword"));
  }
  // All three files are watched because an ordinary SQLite connection may change each of them: the
  // last one to close normally copies the WAL into the main file and deletes it, and the -shm
  // index is rewritten during use.
  const QStringList files = {path, path + "-wal", path + "-shm"};
  std::vector<QByteArray> before;
  std::vector<QDateTime> times;
  for (const QString& file : files) {
    before.push_back(fileHash(file));
    times.push_back(QFileInfo(file).lastModified());
  }
  // Declared before the reader and outside its block, so that it catches the reader's copy and is
  // still there to be inspected once the reader is gone.
  test::ScopedTemporaryFolder tmp;
  {
    ModelManager model;
    model.setDatabaseUrl(path);
    const auto notes = model.fetchNotes().value_or(std::vector<ManagedNote>{});
    // The copy lies in a private folder while the reader lives.
    ASSERT_EQ(tmp.entries().size(), 1);
    // Qt keeps file permissions as one hex digit for each class of user, with group and other in
    // the two lowest. A folder open to its owner alone gives 0x7700, and masked with 0x0077 that
    // is 0.
    EXPECT_EQ(QFileInfo(tmp.path() + "/" + tmp.entries()[0]).permissions() & 0x0077, 0);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].title, "WAL note");
    EXPECT_EQ(model.contents(notes[0]), QByteArray("{\\rtf1 walword}"));
    ASSERT_EQ(model.fetchFolders().value_or(std::vector<ManagedFolder>{}).size(), 1u);
  }
  EXPECT_EQ(tmp.entries(), QStringList()) << "the copy of the store was left behind";
  for (qsizetype i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].toStdString());
    EXPECT_EQ(fileHash(files[i]), before[i]);
    EXPECT_EQ(QFileInfo(files[i]).lastModified(), times[i]);
  }
  // The main file, -wal and -shm: nothing was added beside the originals and none of them was
  // removed.
  EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden).size(), 3);
}

// Stores whose tables are not what they claim: each is refused when it is opened, in moments,
// instead of a fetch that never ends (a view of itself or of an endless recursion) or grows with
// the square of the rows (a key that is not the table's own). In a child process.
TEST_F(ReaderTest, StoresThatAreNotWhatTheyClaimAreRefusedAtOpen) {
  // The 16 names must match the 16 values of the SELECT below in number and order. With the
  // columns all present, the view cannot be refused merely for lacking one.
  const char* kNoteColumns =
      "Z_PK, Z_ENT, Z_OPT, ZISENCRYPTED, ZWINDOWTYPE, ZCONTENTSLINK, ZFOLDER, ZFORM, ZCREATED, ZMODIFIED, ZLATITUDE, "
      "ZLONGITUDE, ZKEYWORDS, ZTITLE, ZUNIQUEID, ZURL";
  // The recursion has no LIMIT, so reading the view would never end. Creating it does end, because
  // SQLite stores the text of a view without running it.
  const std::string endless = std::string("DROP TABLE ZNOTE; CREATE VIEW ZNOTE (") + kNoteColumns +
                              ") AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) "
                              "SELECT n, 1, 1, 0, 0, NULL, NULL, NULL, 0, 0, 0, 0, '', 'endless', 'U', '' FROM r;";
  // In the last case 3000 folder rows share the key 1 and 3000 notes point at folder 1, so joining
  // them by key would give 3000 x 3000 = 9,000,000 rows. The field why is a piece of the expected
  // refusal.
  const struct {
    const char* name;
    std::string sql;
    const char* why;
  } cases[] = {
      {"a view of itself", "DROP TABLE ZNOTE; CREATE VIEW ZNOTE AS SELECT * FROM ZNOTE;", "ZNOTE is a view"},
      {"a view of an endless recursion", endless, "ZNOTE is a view"},
      {"a virtual table", "DROP TABLE ZNOTECONTENTS; CREATE VIRTUAL TABLE ZNOTECONTENTS USING fts4(Z_PK, Z_ENT, Z_OPT, ZCONTENTS);",
       "ZNOTECONTENTS is a virtual table"},
      {"a key that is not the table's own",
       "DROP TABLE ZFOLDER; CREATE TABLE ZFOLDER (Z_PK INTEGER, Z_ENT INTEGER, Z_OPT INTEGER, ZFOLDERTYPE INTEGER, "
       "ZPARENT INTEGER, ZNAME VARCHAR, ZUNIQUEID VARCHAR);"
       "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r LIMIT 3000) "
       "INSERT INTO ZFOLDER SELECT 1, 2, 1, 0, 1, 'F', 'F-1' FROM r;"
       "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r LIMIT 3000) "
       "INSERT INTO ZNOTE (Z_PK, Z_ENT, Z_OPT, ZFOLDER, ZTITLE) SELECT n, 1, 1, 1, 'n' FROM r;",
       "Z_PK is not the primary key of the table ZFOLDER"},
  };
  for (const auto& c : cases) {
    QTemporaryDir dir;
    // The store is built out here, so the time and memory measured for the child are those of
    // opening it and not of writing it.
    const QString path = ZorvStoreBuilder::writeAltered(dir.path(), c.sql.c_str());
    const test::ChildRun run = test::runInChildProcess([&] {
      auto alerts = std::make_shared<ScriptedModalRunner>([](const QString&) {});
      alerts->answerAlert(kAlertFirstButtonReturn, false, "could not be opened");
      ModalRunner::Scope scope(alerts);
      ModelManager model;
      model.setDatabaseUrl(path);
      // The verdict travels back as text. If the store is opened after all, both fetches are run
      // too, so that their cost appears in the child's figures and the reply cannot start with
      // "refused: ".
      if (!model.managedObjectContext()) return ("refused: " + model.openError()).toUtf8();
      const auto folders = model.fetchFolders();
      const auto notes = model.fetchNotes();
      return QByteArray("opened, fetched ") + QByteArray::number(qint64(folders ? folders->size() : 0)) + " folders, " +
             QByteArray::number(qint64(notes ? notes->size() : 0)) + " notes";
    }, 20);
    // Checked first because the result means something only if the child came to its end. A
    // failure here stops the whole test, the remaining cases included.
    ASSERT_TRUE(run.finished) << c.name;
    EXPECT_TRUE(run.result.startsWith("refused: ") && run.result.contains(c.why)) << c.name << ": " << run.result.constData();
    EXPECT_LT(run.cpuSeconds, 5.0) << c.name;  // a failure guard: each is refused in milliseconds
    EXPECT_LT(run.peakMiB, test::memoryBoundMiB(64)) << c.name;
  }
}

// Only a regular file is opened: a link (even to a good store), a folder or a device at the
// store's path, or at its "-wal", is refused without being read.
TEST_F(ReaderTest, OnlyRegularFilesAreOpened) {
  ZorvStore store;
  ZorvNote note;
  note.title = "Good";
  store.notes = {note};
  const QString good = ZorvStoreBuilder::write(dir_.filePath("good"), store);
  // Takes the target first and the place of the link second, like symlink itself. The target is
  // not looked at, and an entry already at the place makes the call fail.
  auto link = [](const QString& target, const QString& at) {
    QDir().mkpath(QFileInfo(at).path());
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()) == 0;
  };
  const QString linked = dir_.filePath("linked/Personal.zorvdb");
  ASSERT_TRUE(link(good, linked));
  const QString device = dir_.filePath("device/Personal.zorvdb");
  ASSERT_TRUE(link("/dev/null", device));
  const QString folder = dir_.filePath("folder/Personal.zorvdb");
  ASSERT_TRUE(QDir().mkpath(folder));
  // Here the main file is regular and good and only its neighbour is a link, so the expected
  // message has to name the "-wal" file.
  const QString walLinked = ZorvStoreBuilder::write(dir_.filePath("wal"), store);
  ASSERT_TRUE(link("/dev/null", walLinked + "-wal"));
  const struct {
    const char* name;
    QString path;
    std::string line;
  } cases[] = {
      {"a link to a good store", linked, "\"Personal.zorvdb\" is not a regular file"},
      {"a link to a device", device, "\"Personal.zorvdb\" is not a regular file"},
      {"a folder", folder, "\"Personal.zorvdb\" is not a regular file"},
      {"a link beside a good store", walLinked, "\"Personal.zorvdb-wal\" is not a regular file"},
  };
  for (const auto& c : cases) {
    ModelManager model;
    model.setDatabaseUrl(c.path);
    alerts_->answerAlert(kAlertFirstButtonReturn, false, "could not be opened");
    testing::internal::CaptureStdout();
    EXPECT_EQ(model.managedObjectContext(), nullptr) << c.name;
    EXPECT_FALSE(model.fetchNotes().has_value()) << c.name;
    const std::string out = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and leaves the rest of the line open.
    EXPECT_EQ(out.rfind("Error adding persistent store: " + c.line, 0), 0u) << c.name << ": " << out;
  }
  // One alert for each case, although each case asks the reader twice: the fetch after the failed
  // opening must not raise another.
  EXPECT_EQ(alerts_->shownAlerts().size(), std::size(cases));
  // The good store itself opens.
  ModelManager model;
  model.setDatabaseUrl(good);
  ASSERT_TRUE(model.fetchNotes().has_value());
  EXPECT_EQ(model.fetchNotes()->size(), 1u);
}

}  // namespace
}  // namespace brimwald::migration
