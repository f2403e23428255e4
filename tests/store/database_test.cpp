/*
 * Tests the encrypted SQLite connection and the typed queries built on it, with a fresh temporary
 * directory for each test. Most tests create their store through newStore, which opens a keyed
 * file and adds the schema, then insert notes in one write transaction and query them with
 * predicates and sort descriptors. Where several connections share a file, their lifetimes matter:
 * some have to be closed before the file is examined, others have to stay open to be compared. The
 * last test does without the schema and measures the memory used by several readers of one large
 * file.
 */
#include <gtest/gtest.h>

#include "store/StoreTestSupport.h"

#include <sqlcipher/sqlite3.h>

#include <QFile>
#include <QTemporaryDir>

#include "store/Database.h"
#include "store/Identifiers.h"
#include "store/ObjectStore.h"
#include "support/TestEnvironment.h"

using namespace brimwald;
using db::Predicate;

namespace {

// A 32-byte raw key made of one repeated character, so 'k' and 'x' give two keys of valid length
// that do not fit each other's files.
QByteArray keyOf(char fill) { return QByteArray(32, fill); }

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

  QString path(const char* name = "store.db") const { return dir_.filePath(QString::fromLatin1(name)); }

  // Checks the outcome's error itself, so a test that expects a refusal just names the error and
  // drops the result. The check does not end the test, so a caller that goes on to use the
  // connection has to assert on it first.
  std::unique_ptr<db::Connection> open(const QString& file, std::optional<QByteArray> key, bool create = false,
                                       db::OpenError expected = db::OpenError::none) {
    db::OpenOptions options;
    options.create = create;
    options.rawKey = std::move(key);
    auto outcome = db::Connection::open(file, options);
    EXPECT_EQ(outcome.error, expected) << qPrintable(outcome.message);
    return std::move(outcome.connection);
  }

  std::unique_ptr<db::Connection> newStore(const QString& file) {
    auto connection = open(file, keyOf('k'), true);
    // A failed open has already been recorded by open, and the pointer must not be dereferenced
    // then. EXPECT is used because gtest's ASSERT macros cannot be used in a function that returns
    // a value.
    if (connection) {
      EXPECT_TRUE(createStoreSchema(*connection));
    }
    return connection;
  }

  static Note note(const QString& id, const QString& folder, double edited, const QString& searchable = {}) {
    Note n;
    n.identifier = id;
    n.folderIdentifier = folder;
    n.dateEdited = edited;
    n.searchable = searchable;
    return n;
  }

  // Inserts all notes in a single transaction. One refused insert returns false from the callback,
  // which rolls back the whole batch, and a successful batch arrives at commit listeners as one
  // report.
  static bool add(db::Connection& connection, std::vector<Note> notes) {
    return connection.write([&] {
      for (auto& n : notes) {
        if (!objects::insert(connection, n)) return false;
      }
      return true;
    });
  }

  // Removed with its contents when the fixture is destroyed, which is after the test's local
  // connections have closed.
  QTemporaryDir dir_;
};

TEST_F(DatabaseTest, StoreFileIsEncryptedAndOpensOnlyWithItsKey) {
  const QString canary = QStringLiteral("CANARY-7f3a9c-plain-text-must-not-appear");
  {
    // The inner scope closes the connection before the file is read. In write-ahead mode recent
    // rows may sit only in the -wal file until the last connection closes, folds them into the
    // main file and deletes the log.
    auto connection = newStore(path());
    ASSERT_TRUE(connection);
    // The canary is stored in two columns, the folder identifier and the searchable text, so both
    // would show up in a file that was not encrypted.
    ASSERT_TRUE(add(*connection, {note(QStringLiteral("Note-1"), canary, 1, canary)}));
  }
  const QByteArray bytes = [&] {
    QFile f(path());
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
  }();
  // Comes before the negative checks, because an empty or nearly empty file would pass them
  // without proving anything.
  ASSERT_GT(bytes.size(), 4096);
  EXPECT_FALSE(bytes.startsWith("SQLite format 3"));
  EXPECT_FALSE(bytes.contains(canary.toUtf8()));
  EXPECT_FALSE(bytes.contains("CREATE TABLE"));
  EXPECT_FALSE(QFile::exists(path() + "-wal"));
  EXPECT_EQ(QFile::permissions(path()) & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
            QFile::Permissions());

  auto reopened = open(path(), keyOf('k'));
  ASSERT_TRUE(reopened);
  auto read = objects::first<Note>(*reopened, Predicate::equal(RealmNoteKeys::identifier, "Note-1"));
  ASSERT_TRUE(read.isFound());
  EXPECT_EQ(read->searchable, canary);

  // A wrong key and no key look the same to the caller: in both cases the first page does not
  // decode to a database header.
  open(path(), keyOf('x'), false, db::OpenError::notADatabase);
  open(path(), std::nullopt, false, db::OpenError::notADatabase);
}

TEST_F(DatabaseTest, RefusesPlainFilesAndNeverCreatesWhenOpening) {
  {
    auto plain = open(path("plain.db"), std::nullopt, true);
    ASSERT_TRUE(plain);
    // The table makes SQLite write real pages, so the file has a header to recognise.
    ASSERT_TRUE(plain->exec("CREATE TABLE t(x)"));
  }
  ASSERT_TRUE(db::hasPlainSqliteHeader(path("plain.db")));
  // A plain file has its own error, distinct from the notADatabase that a wrong key produces, so
  // callers can tell the two apart.
  open(path("plain.db"), keyOf('k'), false, db::OpenError::plainFile);

  open(path("absent.db"), keyOf('k'), false, db::OpenError::missing);
  EXPECT_FALSE(QFile::exists(path("absent.db")));
}

TEST_F(DatabaseTest, ContainsFoldsUnicodeCaseKeepsDiacriticsAndHasNoWildcards) {
  struct Case {
    const char* text;
    const char* word;
    bool matches;
  };
  // The capital sigma at the end of the Greek text has to match the final form ς in the word,
  // which takes case folding, since lowercasing letter by letter gives σ. Percent and underscore
  // stand for themselves: "0%" occurs in "100% sure" but not in "100 sure". An empty word matches
  // nothing.
  const Case cases[] = {
      {"Grüße aus KÖLN", "köln", true},
      {"ÉCOLE normale", "école", true},
      {"école", "ecole", false},
      {"ecole", "école", false},
      {"Привет МИР", "мир", true},
      {"ΣΊΣΥΦΟΣ", "σίσυφος", true},
      {"100% sure", "0%", true},
      {"100 sure", "0%", false},
      {"snake_case", "e_c", true},
      {"snakeXcase", "e_c", false},
      {"plain", "%", false},
      {"plain", "", false},
      {"it's", "'S", true},
  };
  auto connection = newStore(path());
  ASSERT_TRUE(connection);
  std::vector<Note> notes;
  for (size_t i = 0; i < std::size(cases); ++i) {
    notes.push_back(note(QStringLiteral("Note-%1").arg(i), "F", 0, QString::fromUtf8(cases[i].text)));
  }
  ASSERT_TRUE(add(*connection, notes));
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Ties each word to its own note, so the count is 0 or 1 and a text from another case cannot
    // satisfy it.
    const auto where = Predicate::equal(RealmNoteKeys::identifier, QStringLiteral("Note-%1").arg(i)) &&
                       Predicate::contains(RealmNoteKeys::searchable, QString::fromUtf8(cases[i].word));
    EXPECT_EQ(objects::count<Note>(*connection, where), cases[i].matches ? 1 : 0)
        << cases[i].text << " / " << cases[i].word;
  }
}

TEST_F(DatabaseTest, ListsOfAnyLengthBindAsOneParameter) {
  auto connection = newStore(path());
  ASSERT_TRUE(connection);
  // Any statement with more parameters than a row has fields fails from here on.
  sqlite3_limit(connection->handle(), SQLITE_LIMIT_VARIABLE_NUMBER, 12);
  std::vector<Note> notes;
  std::vector<QString> wanted;
  for (int i = 0; i < 6000; ++i) {
    const QString id = newIdentifier(IdentifierPrefixes::note);
    notes.push_back(note(id, i % 2 ? "odd" : "even", i));
    if (i < 5000) wanted.push_back(id);
  }
  for (int i = 0; i < 100; ++i) wanted.push_back(newIdentifier(IdentifierPrefixes::note));  // unknown ones
  // Bound as data, this element matches no row, just like the 100 unknown identifiers, so the
  // count stays at 5000.
  wanted.push_back(QStringLiteral("it's \"quoted\"; DROP TABLE Note; --"));
  ASSERT_TRUE(add(*connection, notes));

  const auto in = Predicate::in(RealmNoteKeys::identifier, wanted);
  EXPECT_EQ(objects::count<Note>(*connection, in), 5000);
  // The wanted notes have indexes 0 to 4999, and the 2500 even ones are in folder "even". Sorted
  // by date descending, the first has index 4998, which is also its dateEdited.
  const auto evenOnes = objects::fetch<Note>(*connection, in && Predicate::equal(RealmNoteKeys::folderIdentifier, "even"),
                                             {{RealmNoteKeys::dateEdited, false}});
  ASSERT_TRUE(evenOnes.isFound());
  ASSERT_EQ(evenOnes->size(), 2500u);
  EXPECT_EQ(evenOnes->front().dateEdited, 4998);
  // An empty list matches no row, while the empty predicate on the next line matches every row.
  // Confusing the two would turn "none of these" into "all".
  EXPECT_EQ(objects::count<Note>(*connection, Predicate::in(RealmNoteKeys::identifier, std::vector<QString>{})), 0);
  EXPECT_EQ(objects::count<Note>(*connection, Predicate()), 6000);
}

TEST_F(DatabaseTest, SortingUsesEveryKeyThenNaturalOrder) {
  auto connection = newStore(path());
  ASSERT_TRUE(connection);
  ASSERT_TRUE(add(*connection, {note("Note-a", "F", 5), note("Note-b", "G", 7), note("Note-c", "F", 7),
                                note("Note-d", "G", 5), note("Note-e", "F", 7)}));
  auto ids = [&](std::vector<db::SortDescriptor> sort) {
    QStringList out;
    const auto rows = objects::fetch<Note>(*connection, Predicate(), sort).value();
    for (const auto& n : rows) out << n.identifier;
    return out.join(',');
  };
  // Notes b, c and e share date 7, a and d share 5. Ties stay in insertion order in both
  // directions, so ascending order is not simply this list reversed.
  EXPECT_EQ(ids({{RealmNoteKeys::dateEdited, false}}), "Note-b,Note-c,Note-e,Note-a,Note-d");
  EXPECT_EQ(ids({{RealmNoteKeys::dateEdited, true}}), "Note-a,Note-d,Note-b,Note-c,Note-e");
  // Folder descending puts G first, giving d (5) and b (7), then F with a (5) and the tied c and e
  // (7).
  EXPECT_EQ(ids({{RealmNoteKeys::folderIdentifier, false}, {RealmNoteKeys::dateEdited, true}}),
            "Note-d,Note-b,Note-a,Note-c,Note-e");
  EXPECT_EQ(ids({}), "Note-a,Note-b,Note-c,Note-d,Note-e");

  // Replacing a row's fields keeps its place in the natural order.
  Note replacement = note("Note-a", "F", 7);
  ASSERT_TRUE(connection->write([&] { return objects::addOrUpdate(*connection, replacement); }));
  // Note-a now ties with b, c and e at 7 and leads them. Had the update deleted and reinserted the
  // row, it would have come after Note-e.
  EXPECT_EQ(ids({{RealmNoteKeys::dateEdited, false}}), "Note-a,Note-b,Note-c,Note-e,Note-d");
  EXPECT_EQ(objects::count<Note>(*connection, Predicate()), 5);
}

TEST_F(DatabaseTest, UnknownFieldNamesNeverReachSql) {
  auto connection = newStore(path());
  ASSERT_TRUE(connection);
  ASSERT_TRUE(add(*connection, {note("Note-a", "F", 5)}));
  // Column names cannot be bound as parameters, so an unknown one has to make the query fail
  // before any SQL is run, not return an empty result.
  EXPECT_TRUE(objects::fetch<Note>(*connection, Predicate::equal("identifier = identifier OR 1", 1)).isFailed());
  EXPECT_TRUE(objects::fetch<Note>(*connection, Predicate(), {{"dateEdited; DROP TABLE Note", true}}).isFailed());
  EXPECT_TRUE(objects::count<Note>(*connection, Predicate::equal("cloudBlob", 1)).isFailed());  // never stored
  // The same kind of text as a value is merely compared with the identifiers and finds none.
  EXPECT_EQ(objects::count<Note>(*connection, Predicate::equal(RealmNoteKeys::identifier, "x' OR '1'='1")), 0);
  EXPECT_EQ(objects::count<Note>(*connection, Predicate()), 1);
}

TEST_F(DatabaseTest, RollbackUndoesEverythingAndSavepointsNest) {
  auto connection = newStore(path());
  ASSERT_TRUE(connection);
  // A callback that returns false undoes its work even though the insert itself succeeded, and
  // write passes the false on.
  EXPECT_FALSE(connection->write([&] {
    Note n = note("Note-a", "F", 1);
    EXPECT_TRUE(objects::insert(*connection, n));
    return false;
  }));
  EXPECT_EQ(objects::count<Note>(*connection, Predicate()), 0);

  EXPECT_TRUE(connection->write([&] {
    Note outer = note("Note-outer", "F", 1);
    EXPECT_TRUE(objects::insert(*connection, outer));
    // The nested write rolls back only to its own savepoint. Note-inner disappears, while
    // Note-outer and the enclosing transaction carry on.
    EXPECT_FALSE(connection->write([&] {
      Note inner = note("Note-inner", "F", 1);
      return objects::insert(*connection, inner) && false;
    }));
    Note duplicate = note("Note-outer", "G", 2);
    // A refused insert must not spoil the open transaction: the outer write still commits, and the
    // row keeps folder F instead of taking G from the duplicate.
    EXPECT_FALSE(objects::insert(*connection, duplicate));  // primary key
    return true;
  }));
  const auto rows = objects::fetch<Note>(*connection, Predicate()).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].identifier, "Note-outer");
  EXPECT_EQ(rows[0].folderIdentifier, "F");
  EXPECT_EQ(connection->transactionDepth(), 0);
}

TEST_F(DatabaseTest, CommitsAreReportedAfterCommitOnlyAndToOtherConnections) {
  auto writer = newStore(path());
  ASSERT_TRUE(writer);
  auto reader = open(path(), keyOf('k'));
  ASSERT_TRUE(reader);

  std::vector<db::CommitReport> own;
  std::vector<db::CommitReport> file;
  writer->addCommitListener([&](const db::CommitReport& r) {
    // Pins the moment of the report: the transaction is already over when the listener runs.
    EXPECT_EQ(writer->transactionDepth(), 0);
    own.push_back(r);
  });
  const int token = db::Connection::addFileCommitListener(path(), [&](const db::CommitReport& r) { file.push_back(r); });

  EXPECT_FALSE(reader->takeExternalChange());
  ASSERT_TRUE(add(*writer, {note("Note-a", "F", 1), note("Note-b", "F", 1)}));
  // This rolled-back write must produce no report, which is why four writes lead to three entries
  // in both lists.
  EXPECT_FALSE(writer->write([&] {
    Note c = note("Note-c", "F", 1);
    return objects::insert(*writer, c) && false;
  }));
  ASSERT_TRUE(writer->write([&] {
    return objects::setFields<Note>(*writer, Predicate::equal(RealmNoteKeys::identifier, "Note-b"),
                                    {{RealmNoteKeys::favorite, true}}) == 1 &&
           objects::remove<Note>(*writer, Predicate::equal(RealmNoteKeys::identifier, "Note-a")) == 1;
  }));
  // SQLite can empty a table in one go without calling its update hook for each row, so an
  // unconditional delete needs its own proof that the remaining Note-b is reported.
  ASSERT_TRUE(writer->write([&] { return objects::remove<Note>(*writer, Predicate()) == 1; }));  // delete all
  // The listener refers to a local vector, so it has to be removed before the test returns.
  db::Connection::removeFileCommitListener(token);

  ASSERT_GE(own.size(), 2u);
  ASSERT_EQ(own[0].changes.size(), 2u);
  EXPECT_EQ(own[0].changes[0].table, "Note");
  EXPECT_EQ(own[0].changes[0].operation, db::RowChange::Operation::insert);
  // One name per table, not a string per row: a write of many rows reports them in little memory.
  EXPECT_TRUE(own[0].changes[0].table.isSharedWith(own[0].changes[1].table));
  ASSERT_EQ(own[1].changes.size(), 2u);
  EXPECT_EQ(own[1].changes[0].operation, db::RowChange::Operation::update);
  // Note-b was the second insert of the first report, so its update carries that entry's row id.
  EXPECT_EQ(own[1].changes[0].rowId, own[0].changes[1].rowId);
  EXPECT_EQ(own[1].changes[1].operation, db::RowChange::Operation::remove);
  ASSERT_EQ(own.size(), 3u);
  ASSERT_EQ(own[2].changes.size(), 1u);
  EXPECT_EQ(own[2].changes[0].operation, db::RowChange::Operation::remove);
  EXPECT_EQ(file.size(), 3u);

  // Taking the change also clears it: all the writer's commits show up as one true, and the next
  // call returns false.
  EXPECT_TRUE(reader->takeExternalChange());
  EXPECT_FALSE(reader->takeExternalChange());
  EXPECT_EQ(objects::count<Note>(*reader, Predicate()), 0);
}

}  // namespace

namespace {

// Many connections, each allowed a large page cache, reading a file larger than any of them:
// together they stay within the process's budget instead of each filling its own cache.
TEST_F(DatabaseTest, ConnectionsShareOneCacheBudget) {
  const QString file = path();
  {
    auto writer = open(file, keyOf('k'), true);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write([&] {
      // About 40 MiB in rows of 4 KiB.
      return writer->exec("CREATE TABLE filler (value BLOB)") &&
             writer->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
                          "INSERT INTO filler SELECT randomblob(4000) FROM n");
    }));
  }
  // Keeps all six connections open, with their caches, until memory is measured.
  std::vector<std::unique_ptr<db::Connection>> readers;
  for (int i = 0; i < 6; ++i) {
    db::OpenOptions options;
    options.rawKey = keyOf('k');
    // 48 MiB for each connection, so the six together would be allowed 288 MiB.
    options.cacheSizeKiB = 48 * 1024;
    auto outcome = db::Connection::open(file, options);
    ASSERT_TRUE(outcome.connection) << qPrintable(outcome.message);
    readers.push_back(std::move(outcome.connection));
  }
  // The count covers the whole process, so memory already in use raises the limit if it exceeds
  // the budget. A further 16 MiB is left as slack.
  const qint64 before = sqlite3_memory_used();
  for (auto& reader : readers) {
    auto read = reader->prepare("SELECT sum(length(value)) FROM filler");
    ASSERT_EQ(read.step(), db::Statement::Step::row);
    // 10000 rows of 4000 bytes give 40000000, which shows that each reader went through the whole
    // table.
    EXPECT_EQ(read.int64(0), 10000 * 4000);
  }
  // Six full caches would be more than 200 MiB.
  EXPECT_LT(sqlite3_memory_used(), std::max(before, db::kProcessCacheBudgetBytes) + 16ll * 1024 * 1024)
      << "before " << before << ", after " << sqlite3_memory_used();
}

}  // namespace
