#include <gtest/gtest.h>

#include "store/StoreTestSupport.h"

#include <QFile>
#include <QRandomGenerator>
#include <sqlcipher/sqlite3.h>
#include <functional>
#include <map>
#include <thread>
#include <tuple>
#include <QTemporaryDir>

#include "foundation/MainQueue.h"
#include "foundation/ManualMainQueue.h"
#include "store/FetchedNotesController.h"
#include "store/NoteSearchIndex.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

// The signature may only ever rule out notes that do not contain the word: for every piece
// of a text, in any case, the text's signature must let it through.
TEST(NoteSearchSignature, NeverRulesOutAContainedWord) {
  const QStringList alphabet = {"a", "B", "z", QString::fromUtf8("ß"), QString::fromUtf8("ẞ"), QString::fromUtf8("K"),
                                "k", QString::fromUtf8("Σ"), QString::fromUtf8("ς"), QString::fromUtf8("σ"),
                                QString::fromUtf8("İ"), QString::fromUtf8("😀"), QString::fromUtf8("漢"),
                                QString::fromUtf8("é"), "e\u0301", " ", "\t", "\n", "-", "\"", "%"};
  QRandomGenerator random(7);
  for (int round = 0; round < 300; ++round) {
    QString text;
    const int length = 1 + int(random.bounded(400));
    for (int i = 0; i < length; ++i) text += alphabet.at(int(random.bounded(alphabet.size())));
    const QByteArray signature = search::signature(text);
    for (int probe = 0; probe < 20; ++probe) {
      const QStringList words = search::searchWords(text);
      if (words.isEmpty()) break;
      QString word = words.at(int(random.bounded(words.size())));
      const qsizetype from = random.bounded(word.size());
      word = word.mid(from, 1 + random.bounded(word.size() - from));
      word = random.bounded(2) ? word.toUpper() : word.toLower();
      if (!text.contains(word, Qt::CaseInsensitive)) continue;  // case mapping changed the length
      ASSERT_TRUE(search::signatureMatches(signature, search::searchKeys({word})))
          << qPrintable(text) << " / " << word.toUtf8().toHex().constData();
    }
  }
}

TEST(NoteSearchSignature, RulesOutMostOtherWords) {
  const QByteArray signature = search::signature("The quick brown fox jumps over the lazy dog");
  EXPECT_TRUE(search::signatureMatches(signature, search::searchKeys({"QUICK", "lazy"})));
  EXPECT_FALSE(search::signatureMatches(signature, search::searchKeys({"quick", "zebra"})));
  // Words never hold white space, so no trigram across it is kept.
  EXPECT_EQ(search::signature("quick brown"), search::signature("quick \t\n brown"));
  // Too short to have a trigram: nothing is ruled out.
  EXPECT_TRUE(search::searchKeys({"zq"}).isEmpty());
  EXPECT_TRUE(search::signatureMatches(signature, search::searchKeys({"zq"})));
}

TEST(NoteSearchWords, SplitAtAnyWhiteSpace) {
  EXPECT_EQ(search::searchWords(" red\t\napple  "), (QStringList{"red", "apple"}));
  EXPECT_EQ(search::searchWords(QString::fromUtf8("a\u00a0b\u3000c\u2028d")), (QStringList{"a", "b", "c", "d"}));
  EXPECT_EQ(search::searchWords("\"red apple\", x"), (QStringList{"\"red", "apple\",", "x"}));
  EXPECT_TRUE(search::searchWords(" \t\r\n").isEmpty());
}

class NoteSearchTables : public StoreFixture {};

// The fast match of the list search answers exactly what bw_contains answers, for one word
// and for several at once (every word must be held). Long texts go through the eight-byte
// ASCII folding; the letters next to 'A'..'Z' and 'a'..'z' must stay as they are.
TEST_F(NoteSearchTables, FoldedContainsMatchesContains) {
  auto store = createdStore();
  ASSERT_TRUE(store);
  const QStringList alphabet = {"a", "A", "s", QString::fromUtf8("ſ"), QString::fromUtf8("K"), "k",
                                QString::fromUtf8("Σ"), QString::fromUtf8("ς"), QString::fromUtf8("ß"),
                                QString::fromUtf8("ẞ"), QString::fromUtf8("😀"), QString::fromUtf8("é"), "e\u0301",
                                "%", "_", " ", "@", "[", "`", "{", "Z", "z", "\x7f", "Ab"};
  QRandomGenerator random(11);
  auto statement = store->connection()->prepare(
      "SELECT bw_contains(?1, ?2), bw_folded_contains(?1, ?2), bw_contains(?1, ?2) AND bw_contains(?1, ?3), "
      "bw_folded_contains(?1, ?2, ?3)");
  auto randomText = [&](int maximum) {
    QString out;
    for (int i = 0, n = int(random.bounded(maximum)); i < n; ++i) out += alphabet.at(int(random.bounded(alphabet.size())));
    return out;
  };
  for (int round = 0; round < 3000; ++round) {
    const QString text = randomText(round % 2 ? 12 : 60), word = randomText(3) + alphabet.at(int(random.bounded(alphabet.size())));
    const QString other = round % 3 ? text.mid(int(random.bounded(qMax(1, int(text.size())))), 3) : randomText(4) + "a";
    statement.reset();
    ASSERT_TRUE(statement.bind(1, text) && statement.bind(2, word) && statement.bind(3, other.isEmpty() ? QString("a") : other));
    ASSERT_EQ(statement.step(), db::Statement::Step::row);
    EXPECT_EQ(statement.int64(0), statement.int64(1)) << qPrintable(text) << " / " << qPrintable(word);
    EXPECT_EQ(statement.int64(2), statement.int64(3)) << qPrintable(text) << " / " << qPrintable(word) << " "
                                                      << qPrintable(other);
  }
  // Long texts: a word at either end or across every place of a sixteen-byte stretch, and runs
  // of one letter that match a word's first and last letter nearly everywhere.
  const QString run(5000, QChar('a'));
  struct LongCase {
    QString text;
    QString word;
  };
  std::vector<LongCase> cases = {
      {run + "b", QString(20, QChar('a')) + "b"},       {run + "b", "a" + QString(20, QChar('b'))},
      {run, QString(31, QChar('a')) + "ba"},            {run, QString(40, QChar('a'))},
      {run + "ab" + QString(10, QChar('a')), "ab" + QString(10, QChar('a'))},
      {run, "ab" + QString(10, QChar('a'))},
      {"b" + run, "ba"},                                {run + QString::fromUtf8("É"), QString::fromUtf8("aaé")},
      {QString(3000, QChar('x')) + "Needle", "needle"}, {"needle" + QString(3000, QChar('x')), "NEEDLE"},
  };
  for (int at = 0; at < 40; ++at) cases.push_back({QString(at, QChar('-')) + "qwerty" + QString(40, QChar('-')), "qwErty"});
  for (const auto& c : cases) {
    statement.reset();
    ASSERT_TRUE(statement.bind(1, c.text) && statement.bind(2, c.word) && statement.bind(3, QString("a")));
    ASSERT_EQ(statement.step(), db::Statement::Step::row);
    EXPECT_EQ(statement.int64(0), statement.int64(1)) << qPrintable(c.word) << " in a text of " << c.text.size();
  }
}

TEST_F(NoteSearchTables, TheIndexFollowsEveryWriteAndOldStoresAreIndexedOnOpen) {
  auto store = createdStore();
  ASSERT_TRUE(store);
  auto revisionOf = [&](const QString& id) -> std::optional<std::pair<qint64, qint64>> {
    auto statement = store->connection()->prepare(
        "SELECT s.born, s.revision FROM NoteSearch s JOIN Note n ON n.rowid = s.note WHERE n.identifier = ?");
    if (!statement.bind(1, id) || statement.step() != db::Statement::Step::row) return std::nullopt;
    return std::make_pair(statement.int64(0), statement.int64(1));
  };
  Note a("Note-a", "", 0, 0, "", "F", "alpha", false, 0, 0);
  ASSERT_TRUE(store->write([&](db::Connection& c) { return objects::insert(c, a); }));
  const auto inserted = revisionOf("Note-a");
  ASSERT_TRUE(inserted);
  EXPECT_EQ(inserted->first, inserted->second);

  a.favorite = true;
  ASSERT_TRUE(store->write([&](db::Connection& c) { return objects::updateRow(c, a); }));
  const auto updated = revisionOf("Note-a");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->first, inserted->first);
  EXPECT_GT(updated->second, inserted->second);
  EXPECT_EQ(search::currentRevision(*store->connection()), updated->second);

  ASSERT_TRUE(store->write([&](db::Connection& c) { return objects::remove<Note>(c, db::Predicate::all()) == 1; }));
  auto count = store->connection()->prepare("SELECT count(*) FROM NoteSearch");
  ASSERT_EQ(count.step(), db::Statement::Step::row);
  EXPECT_EQ(count.int64(0), 0);
  count = db::Statement();

  // A store from before the index: its notes are indexed when it is next opened.
  Note b("Note-b", "", 0, 0, "", "F", "beta", false, 0, 0);
  ASSERT_TRUE(store->write([&](db::Connection& c) {
    return c.exec("DROP TRIGGER NoteSearch_insert") && c.exec("DROP TRIGGER NoteSearch_update") &&
           c.exec("DROP TRIGGER NoteSearch_delete") && c.exec("DROP TABLE NoteSearch") &&
           c.exec("DROP TABLE NoteSearchClock") && objects::insert(c, b);
  }));
  EXPECT_FALSE(search::schemaExists(*store->connection()));
  store.reset();
  store = manager();
  ASSERT_TRUE(store->connectToDatabase("correct horse"));
  EXPECT_TRUE(search::schemaExists(*store->connection()));
  EXPECT_TRUE(revisionOf("Note-b"));
}


// Every deletion moves the clock, also another program's through the trigger, so that a clock
// that did not move means that no note changed; a store whose delete trigger left the clock
// alone gets it made again when it opens.
TEST_F(NoteSearchTables, EveryDeletionMovesTheClockAlsoInOlderStores) {
  auto store = createdStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->write([&](db::Connection& c) {
    for (const char* id : {"Note-a", "Note-b", "Note-c"}) {
      Note n(id, "", 0, 0, "", "F", "text", false, 0, 0);
      if (!objects::insert(c, n)) return false;
    }
    return true;
  }));
  auto clock = [&] { return search::currentRevision(*store->connection()).value_or(-1); };
  auto deleteAsAnotherProgram = [&](const char* sql) {
    sqlite3* other = openAsAnotherProgram(*store);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close_v2(other);
  };
  qint64 before = clock();
  ASSERT_TRUE(store->write([&](db::Connection& c) {
    return objects::remove<Note>(c, db::Predicate::equal(RealmNoteKeys::identifier, "Note-a")) == 1;
  }));
  EXPECT_EQ(clock(), before + 1);
  before = clock();
  deleteAsAnotherProgram("DELETE FROM Note WHERE identifier = 'Note-b'");
  EXPECT_GT(clock(), before);

  // The trigger as it was made before.
  ASSERT_TRUE(store->write([&](db::Connection& c) {
    return c.exec("DROP TRIGGER NoteSearch_delete") &&
           c.exec("CREATE TRIGGER NoteSearch_delete AFTER DELETE ON Note BEGIN DELETE FROM NoteSearch WHERE note = "
                  "old.rowid; END");
  }));
  store.reset();
  store = manager();
  ASSERT_TRUE(store->connectToDatabase("correct horse"));
  before = clock();
  deleteAsAnotherProgram("DELETE FROM Note WHERE identifier = 'Note-c'");
  EXPECT_GT(clock(), before);
  auto entries = store->connection()->prepare("SELECT count(*) FROM NoteSearch");
  ASSERT_EQ(entries.step(), db::Statement::Step::row);
  EXPECT_EQ(entries.int64(0), 0);
}


// Whatever wrote the notes (this store's connections in transactions or outside one, a
// rolled-back transaction, another program through the triggers, an older store indexed on
// open), a search lists exactly the notes a plain scan of every text finds with the store's
// own match.
class SearchIndexAgreement : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    previousQueue_ = MainQueue::setInstance(queue_);
  }
  void TearDown() override {
    MainQueue::setInstance(previousQueue_);
    StoreFixture::TearDown();
  }

  QString randomText(int length) {
    static const QStringList pieces = {
        "a", "b", "c", "d", "e", "n", "o", "r", "s", "t", "A", "N", "T", " ", " ", "\n", "-",
        QString::fromUtf8("ß"), QString::fromUtf8("ẞ"), QString::fromUtf8("é"), "e\u0301", QString::fromUtf8("İ"),
        QString::fromUtf8("Σ"), QString::fromUtf8("σ"), QString::fromUtf8("ς"), QString::fromUtf8("Ж"),
        QString::fromUtf8("ж"), QString::fromUtf8("漢"), QString::fromUtf8("字"), QString::fromUtf8("😀"),
        QString::fromUtf8("ﬁ"), QString::fromUtf8("ا"), QString::fromUtf8("ب")};
    QString text;
    for (int i = 0; i < length; ++i) text += pieces.at(int(random_.bounded(pieces.size())));
    return text;
  }
  // Pieces of stored texts (some of one or two characters, some in another case) and words
  // found nowhere.
  QStringList probes(const std::vector<QString>& texts) {
    QStringList out{"zzz", QString::fromUtf8("漢字漢字漢"), "nqqqlong"};
    for (int i = 0; i < 24 && !texts.empty(); ++i) {
      const QStringList words = search::searchWords(texts[random_.bounded(quint32(texts.size()))]);
      if (words.isEmpty()) continue;
      QString word = words.at(int(random_.bounded(words.size())));
      const qsizetype from = random_.bounded(word.size());
      word = word.mid(from, 1 + random_.bounded(std::min<qsizetype>(6, word.size() - from)));
      if (random_.bounded(3) == 0) word = word.toUpper();
      out << word;
    }
    return out;
  }
  // The notes of Folder-1 holding every word, newest edit first, equal dates in the store's
  // order.
  QStringList scan(NoteManager& store, const QStringList& words) {
    QStringList out;
    std::string sql = "SELECT identifier FROM Note WHERE folderIdentifier = 'Folder-1' AND bw_folded_contains(searchable";
    for (qsizetype i = 0; i < words.size(); ++i) sql += ", ?";
    sql += ") ORDER BY dateEdited DESC, rowid ASC";
    auto statement = store.connection()->prepare(sql);
    EXPECT_TRUE(statement.valid());
    for (qsizetype i = 0; i < words.size(); ++i) statement.bind(int(i) + 1, words[i]);
    while (statement.step() == db::Statement::Step::row) out << statement.text(0);
    return out;
  }
  void expectAgreement(NoteManager& store, const char* phase) {
    std::vector<QString> texts;
    for (const Note& note : store.allObjects<Note>()) texts.push_back(note.searchable);
    const QStringList words = probes(texts);
    FetchedNotesController controller(store);
    for (int i = 0; i < words.size(); ++i) {
      // One word, and two words together.
      for (const QStringList& query : {QStringList{words[i]}, QStringList{words[i], words[(i + 1) % words.size()]}}) {
        controller.setFilter(QString("Folder-1"), query.join(' '), false, FetchedNotesController::TagFilter(),
                             SortField::dateEdited, SortDirection::descending);
        controller.performFetch();
        ASSERT_TRUE(controller.hasResult());
        ASSERT_EQ(listed(controller), scan(store, query)) << phase << ": " << qPrintable(query.join(" | "));
      }
    }
  }
  static QStringList listed(const FetchedNotesController& controller) {
    QStringList out;
    for (qint64 k = 0; k < controller.count(); ++k) out << controller.noteAtIndex(k).identifier;
    return out;
  }
  // Few distinct dates, so that most notes share theirs with others (some favourites, some
  // not: the sort-key index orders those differently from the store).
  Note newNote() {
    ++made_;
    Note note(QStringLiteral("Note-%1").arg(made_), "", 0, double(made_ % 5), "UTC", "Folder-1",
              randomText(1 + int(random_.bounded(120))), made_ % 3 == 0, 0, 0);
    return note;
  }
  // Writes Folder-1 with a note of each text, and 150 notes of `filler`'s texts in the same
  // write: enough notes in one write for the lists to take them all at once.
  bool writeNotesWithFiller(NoteManager& store, const QStringList& texts, const std::function<QString(int)>& filler) {
    return store.write([&](db::Connection& c) {
      Folder folder("Folder-1", "One", std::nullopt, FolderType::regular);
      if (!objects::insert(c, folder)) return false;
      for (const QString& text : texts) {
        Note note = newNote();
        note.searchable = text;
        if (!objects::insert(c, note)) return false;
      }
      for (int i = 0; i < 150; ++i) {
        Note note = newNote();
        note.searchable = filler(i);
        if (!objects::insert(c, note)) return false;
      }
      return true;
    });
  }
  // A new store with Folder-1 and that many random notes in it, written in one transaction;
  // null when it could not be made.
  std::unique_ptr<NoteManager> storeWithNotes(int count) {
    auto store = createdStore();
    if (!store || !store->write([&](db::Connection& c) {
          Folder folder("Folder-1", "One", std::nullopt, FolderType::regular);
          if (!objects::insert(c, folder)) return false;
          for (int i = 0; i < count; ++i) {
            Note note = newNote();
            if (!objects::insert(c, note)) return false;
          }
          return true;
        })) {
      return nullptr;
    }
    return store;
  }

  QRandomGenerator random_{11};
  int made_ = 0;
  std::shared_ptr<ManualMainQueue> queue_ = std::make_shared<ManualMainQueue>();
  std::shared_ptr<MainQueue> previousQueue_;
};

TEST_F(SearchIndexAgreement, EverySearchListsWhatAPlainScanFinds) {
  auto store = createdStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->write([&](db::Connection& c) {
    Folder folder("Folder-1", "One", std::nullopt, FolderType::regular);
    return objects::insert(c, folder);
  }));
  auto rowsOf = [&] { return store->allObjects<Note>(); };

  // Several rounds of adds, edits and deletions, each in one transaction with savepoints,
  // some rolled back.
  for (int round = 0; round < 6; ++round) {
    ASSERT_TRUE(store->write([&](db::Connection& c) {
      for (int i = 0; i < 30; ++i) {
        Note note = newNote();
        if (!objects::insert(c, note)) return false;
      }
      auto notes = objects::fetch<Note>(c, db::Predicate::all(), {}).orEmpty();
      for (Note& note : notes) {
        const auto dice = random_.bounded(6);
        if (dice == 0) {
          note.searchable = randomText(1 + int(random_.bounded(120)));
          if (!objects::updateRow(c, note)) return false;
        } else if (dice == 1) {
          note.favorite = !note.favorite;  // the text stays
          if (!objects::updateRow(c, note)) return false;
        } else if (dice == 2 && random_.bounded(3) == 0) {
          if (objects::remove<Note>(c, db::Predicate::equal(RealmNoteKeys::identifier, note.identifier)) != 1) return false;
        }
      }
      // A nested level that is undone: its writes must leave no trace in the index.
      c.write([&] {
        Note note = newNote();
        note.searchable = QStringLiteral("qqqxyz rolledback");
        return objects::insert(c, note) && false;
      });
      return true;
    }));
  }
  // A whole transaction rolled back.
  EXPECT_FALSE(store->write([&](db::Connection& c) {
    auto notes = rowsOf();
    if (notes.empty()) return false;
    notes.front().searchable = QStringLiteral("qqqxyz");
    return objects::updateRow(c, notes.front()) && false;
  }));
  expectAgreement(*store, "after transactions");

  // Writes outside a transaction, and a deleted row whose rowid is taken again.
  {
    auto notes = rowsOf();
    ASSERT_GE(notes.size(), 2u);
    auto update = store->connection()->prepare("UPDATE Note SET searchable = ? WHERE rowid = ?");
    ASSERT_TRUE(update.bind(1, QStringLiteral("outside qqqxyz")) && update.bind(2, notes[0].rowId));
    ASSERT_EQ(update.step(), db::Statement::Step::done);
    update = db::Statement();
    const qint64 last = notes.back().rowId;
    ASSERT_TRUE(store->write([&](db::Connection& c) {
      Note again = newNote();
      again.searchable = QStringLiteral("reused qqqxyz");
      return objects::remove<Note>(c, db::Predicate::equal(RealmNoteKeys::identifier, notes.back().identifier)) == 1 &&
             objects::insert(c, again) && again.rowId == last;
    }));
  }
  expectAgreement(*store, "after writes outside a transaction");

  // Another program writes through the triggers.
  {
    sqlite3* other = openAsAnotherProgram(*store);
    ASSERT_NE(other, nullptr);
    const std::string edits =
        "BEGIN; UPDATE Note SET searchable = 'other program qqqxyz ' || searchable WHERE rowid % 3 = 0; "
        "DELETE FROM Note WHERE rowid % 7 = 0; "
        "INSERT INTO Note (identifier, folderIdentifier, summary, searchable, dateCreated, dateEdited, "
        "timeZoneIdentifier, favorite, latitude, longitude) VALUES ('Note-other', 'Folder-1', '', 'other qqqxyz', 0, 1, "
        "'', 0, 0, 0); COMMIT;";
    ASSERT_EQ(sqlite3_exec(other, edits.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close_v2(other);
  }
  expectAgreement(*store, "after another program's writes");

  // A store whose index is gone (as one made before it) is indexed again when opened.
  ASSERT_TRUE(store->write([&](db::Connection& c) {
    Note note = newNote();
    return c.exec("DROP TABLE NoteSearch") && c.exec("DROP TABLE NoteSearchClock") && objects::insert(c, note);
  }));
  store.reset();
  store = manager();
  ASSERT_TRUE(store->connectToDatabase("correct horse"));
  EXPECT_EQ(search::postingCoverage(*store->connection()), -1) << "the posting lists wait to be built";
  expectAgreement(*store, "after reopening");

  // A background fetch builds them; meanwhile and afterwards every search agrees.
  auto buildInBackground = [&] {
    FetchedNotesController controller(*store);
    controller.setFilter(QString("Folder-1"), "a", false, FetchedNotesController::TagFilter(), SortField::dateEdited,
                         SortDirection::descending);
    bool done = false;
    controller.performFetchInBackground([&] { done = true; });
    ASSERT_TRUE(store->write([&](db::Connection& c) {
      Note note = newNote();
      return objects::insert(c, note);
    }));
    while (!done || controller.isFetching()) {
      queue_->waitForTask(20);
      queue_->runPending();
    }
    const auto coverage = search::postingCoverage(*store->connection());
    ASSERT_TRUE(coverage);
    EXPECT_GE(*coverage, 0);
  };
  buildInBackground();
  expectAgreement(*store, "after the background build");

  // A store of the previous version: trigram lists and no word lists. It opens at once, the
  // search answers without lists until the background has built them, and the old tables go.
  ASSERT_TRUE(store->write([&](db::Connection& c) {
    Note note = newNote();
    // A run too long to be listed: the note is a candidate for every word.
    note.searchable = QStringLiteral("x ") + QString(150, QChar('n')) + QStringLiteral("qqqlong y");
    for (const char* sql : {"DROP TABLE NoteToken", "DROP TABLE NoteTokenPosting", "DROP TABLE NoteTokenState",
                            "CREATE TABLE NoteGram (block INTEGER NOT NULL, gram INTEGER NOT NULL, postings BLOB NOT "
                            "NULL, PRIMARY KEY (block, gram)) WITHOUT ROWID",
                            "INSERT INTO NoteGram VALUES (0, 7, x'0100'), (0, 8, x'0200'), (1, 7, x'0300')",
                            "CREATE TABLE NoteGramState (id INTEGER PRIMARY KEY CHECK (id = 0), revision INTEGER NOT NULL)",
                            "INSERT INTO NoteGramState VALUES (0, 3)"}) {
      if (!c.exec(sql)) {
        ADD_FAILURE() << sql << ": " << qPrintable(c.lastError());
        return false;
      }
    }
    return objects::insert(c, note);
  }));
  store.reset();
  store = manager();
  ASSERT_TRUE(store->connectToDatabase("correct horse"));
  EXPECT_EQ(search::postingCoverage(*store->connection()), -1) << "the word lists wait to be built";
  expectAgreement(*store, "a previous version's store, before its lists are built");
  buildInBackground();
  {
    auto old = store->connection()->prepare(
        "SELECT count(*) FROM sqlite_master WHERE name IN ('NoteGram', 'NoteGramState')");
    ASSERT_EQ(old.step(), db::Statement::Step::row);
    EXPECT_EQ(old.int64(0), 0) << "the trigram tables are gone";
  }
  expectAgreement(*store, "a previous version's store, after its lists are built");
  // The lists answer now (the agreement above is theirs): a note whose run is too long to list
  // is a candidate for every word, other notes only for the words they hold.
  auto rowidsWhere = [&](const char* where) {
    std::vector<qint64> out;
    auto statement = store->connection()->prepare(std::string("SELECT rowid FROM Note WHERE ") + where + " ORDER BY rowid");
    while (statement.step() == db::Statement::Step::row) out.push_back(statement.int64(0));
    return out;
  };
  const std::vector<qint64> longNote = rowidsWhere("searchable LIKE '%nqqqlong%'");
  ASSERT_EQ(longNote.size(), 1u);
  std::vector<qint64> rows;
  ASSERT_EQ(search::candidateRows(*store->connection(), {"NQQQLONG"}, rows), search::PostingLookup::candidates);
  EXPECT_TRUE(std::binary_search(rows.begin(), rows.end(), longNote.front()));
  ASSERT_EQ(search::candidateRows(*store->connection(), {"zzz"}, rows), search::PostingLookup::candidates);
  EXPECT_TRUE(std::binary_search(rows.begin(), rows.end(), longNote.front()));
  EXPECT_LT(rows.size(), rowidsWhere("1").size() / 2);
}


// Whether a search walks the sort-key index (many matches), reads the few matching rows, or
// there is none, with folders, favourites and tags: every sort field and direction lists the
// notes in the order of a plain query, equal keys in the store's order.
TEST_F(SearchIndexAgreement, EveryFilterAndSortListsInThePlainQuerysOrder) {
  auto store = createdStore();
  ASSERT_TRUE(store);
  const QString trash = QString::fromLatin1(HardcodedFolderIdentifiers::trash);
  const QString all = QString::fromLatin1(HardcodedFolderIdentifiers::all);
  ASSERT_TRUE(store->write([&](db::Connection& c) {
    Folder allNotes(all, "All Notes", std::nullopt, FolderType::all);
    Folder one("Folder-1", "One", std::nullopt, FolderType::regular);
    Folder two("Folder-2", "Two", std::nullopt, FolderType::regular);
    if (!objects::addOrUpdate(c, allNotes) || !objects::insert(c, one) || !objects::insert(c, two)) return false;
    const QStringList summaries = {"b", "a", "", "B", "ab", QString::fromUtf8("é")};
    for (int i = 0; i < 400; ++i) {
      // Made in an order other than their identifiers'; the text's words: "common" in most
      // notes, "rare" in a few.
      const int n = (i * 37) % 400;
      QString text = QStringLiteral("note %1").arg(n);
      if (n % 5 != 0) text += QStringLiteral(" Common");
      if (n % 50 == 0) text += QStringLiteral(" rare");
      const QString folder = n % 11 == 0 ? trash : n % 3 == 0 ? QStringLiteral("Folder-2") : QStringLiteral("Folder-1");
      Note note(QStringLiteral("Note-%1").arg(n, 3, 10, QChar('0')), summaries.at(n % summaries.size()),
                double((n * 7) % 5), double(n % 6), "UTC", folder, text, n % 4 == 0, 0, 0);
      if (!objects::insert(c, note)) return false;
      TagAssignment tag(QStringLiteral("TagAssignment-%1").arg(n), "Tag-1", note.identifier);
      if (n % 3 == 1 && !objects::insert(c, tag)) return false;
    }
    return true;
  }));
  FetchedNotesController controller(*store);
  const std::pair<SortField, const char*> fields[] = {
      {SortField::dateEdited, "dateEdited"}, {SortField::dateCreated, "dateCreated"}, {SortField::summary, "summary"}};
  for (const QString& folder : {all, QStringLiteral("Folder-1")}) {
    for (const QString& search : {QString(), QStringLiteral("common"), QStringLiteral("RARE"),
                                  QStringLiteral("common rare"), QStringLiteral("zzz")}) {
      for (int filter = 0; filter < 3; ++filter) {
        const bool favorites = filter == 1;
        const QStringList tags = filter == 2 ? QStringList{"Tag-1"} : QStringList();
        for (const auto& [field, column] : fields) {
          for (const SortDirection direction : {SortDirection::ascending, SortDirection::descending}) {
            controller.setFilter(folder, search, favorites, [tags] { return tags; }, field, direction);
            controller.performFetch();
            std::string sql = folder == all ? "SELECT identifier FROM Note WHERE folderIdentifier <> ?"
                                            : "SELECT identifier FROM Note WHERE folderIdentifier = ?";
            std::vector<db::Value> values{folder == all ? trash : folder};
            for (const QString& word : search::searchWords(search)) {
              sql += " AND bw_folded_contains(searchable, ?)";
              values.emplace_back(word);
            }
            if (favorites) sql += " AND favorite = 1";
            if (!tags.isEmpty()) sql += " AND identifier IN (SELECT noteIdentifier FROM TagAssignment WHERE tagIdentifier = 'Tag-1')";
            sql += std::string(" ORDER BY ") + column + (direction == SortDirection::ascending ? " ASC" : " DESC") +
                   ", rowid ASC";
            auto statement = store->connection()->prepare(sql);
            ASSERT_TRUE(statement.valid() && statement.bindAll(values));
            QStringList expected;
            while (statement.step() == db::Statement::Step::row) expected << statement.text(0);
            ASSERT_EQ(listed(controller), expected)
                << qPrintable(folder) << " / " << qPrintable(search) << " / filter " << filter << " / " << column
                << (direction == SortDirection::ascending ? " up" : " down");
          }
        }
      }
    }
  }
}

// When the lists hold every note's words, a note whose lists hold a word containing every
// search word is listed without its text being read. The lists are of whole runs of the
// folded text, so a word that is a note's whole run, a part of a longer run of another, in
// another case or with other marks is found exactly as the text match finds it.
TEST_F(SearchIndexAgreement, WordsFoundByTheListsAloneAreThoseTheTextMatchFinds) {
  auto store = createdStore();
  ASSERT_TRUE(store);
  const QStringList texts = {"cat",
                             "concatenate",
                             "CAT. dog",
                             "Cat-walk",
                             QString::fromUtf8("café"),
                             "cafe\u0301",
                             QString::fromUtf8("CAFÉ au lait"),
                             QString::fromUtf8("straße"),
                             "STRASSE",
                             QString::fromUtf8("ẞ"),
                             QString::fromUtf8("ΣΊΣΥΦΟΣ"),
                             QString::fromUtf8("σίσυφος"),
                             QString::fromUtf8("漢字 かな"),
                             QString::fromUtf8("İstanbul"),
                             QString::fromUtf8("😀smile")};
  ASSERT_TRUE(writeNotesWithFiller(*store, texts, [](int i) { return QStringLiteral("filler %1").arg(i); }));
  const QStringList words = {"cat",     "CAT",      "cat.",     "catenate", "concatenate", "-walk",
                             "at",      QString::fromUtf8("café"), QString::fromUtf8("CAFÉ"), "cafe",
                             "e\u0301", QString::fromUtf8("é"),    QString::fromUtf8("ß"),    QString::fromUtf8("ẞ"),
                             "ss",      "STRASSE",  QString::fromUtf8("σ"),  QString::fromUtf8("ς"),
                             QString::fromUtf8("ΣΊΣΥΦΟς"), QString::fromUtf8("字"), QString::fromUtf8("漢字"),
                             QString::fromUtf8("i̇stanbul"), "istanbul",  QString::fromUtf8("😀s"), "smile"};
  FetchedNotesController controller(*store);
  for (const QString& word : words) {
    for (const QStringList& query : {QStringList{word}, QStringList{word, "cat"}}) {
      controller.setFilter(QString("Folder-1"), query.join(' '), false, FetchedNotesController::TagFilter(),
                           SortField::dateEdited, SortDirection::descending);
      controller.performFetch();
      EXPECT_EQ(listed(controller), scan(*store, query)) << qPrintable(query.join(" | "));
    }
  }
  // The lists alone decide these: no note's text is read.
  for (const QString& word : {QStringLiteral("cat"), QString::fromUtf8("CAFÉ"), QStringLiteral("STRASSE"),
                              QString::fromUtf8("ΣΊΣΥΦΟς")}) {
    std::vector<qint64> rows, unconfirmed;
    ASSERT_EQ(search::candidateRows(*store->connection(), {word}, rows, &unconfirmed),
              search::PostingLookup::candidates)
        << qPrintable(word);
    EXPECT_FALSE(rows.empty()) << qPrintable(word);
    EXPECT_TRUE(unconfirmed.empty()) << qPrintable(word);
  }
}
}  // namespace

namespace {

// A word inside too many listed words narrows nothing and is left to the text, also for the
// notes whose lists hold exactly their words.
TEST_F(SearchIndexAgreement, AWordTooCommonToLookUpIsStillRequired) {
  auto store = createdStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->write([&](db::Connection& c) {
    Folder folder("Folder-1", "One", std::nullopt, FolderType::regular);
    if (!objects::insert(c, folder)) return false;
    for (int i = 0; i < 200; ++i) {
      Note note = newNote();
      note.searchable.clear();
      for (int j = 0; j < 10; ++j) note.searchable += QStringLiteral("q%1x%2 ").arg(i).arg(j);
      if (i == 0) note.searchable += QStringLiteral("zebra");
      if (i == 1) note.searchable = QStringLiteral("zebra only");
      if (!objects::insert(c, note)) return false;
    }
    return true;
  }));
  std::vector<qint64> rows;
  std::vector<qint64> unconfirmed;
  ASSERT_EQ(search::candidateRows(*store->connection(), {"zebra", "q"}, rows, &unconfirmed),
            search::PostingLookup::candidates);
  EXPECT_EQ(rows.size(), 2u) << "zebra narrows";
  EXPECT_EQ(unconfirmed, rows) << "q is in 2000 listed words: the text decides";
  expectAgreement(*store, "a common word");
  for (const char* search : {"zebra q", "q zebra", "ZEBRA Q1x", "only q"}) {
    FetchedNotesController controller(*store);
    controller.setFilter(QString("Folder-1"), search, false, FetchedNotesController::TagFilter(), SortField::dateEdited,
                         SortDirection::descending);
    controller.performFetch();
    EXPECT_EQ(listed(controller), scan(*store, search::searchWords(search))) << search;
  }
}

// A thread's first search starts from the words another thread loaded from the same store
// (the list's worker loads them at launch; a search fetched at once on the main thread then
// reads none of them again), and still finds the words written after them. Another store's
// words (their ids name other words) are never taken for it.
TEST_F(SearchIndexAgreement, AThreadStartsFromTheWordsAnotherLoadedOfTheSameStoreOnly) {
  const auto fill = [&](NoteManager& store, const QStringList& texts) {
    return writeNotesWithFiller(store, texts, [](int i) { return QStringLiteral("filler %1 w%1").arg(i); });
  };
  auto store = createdStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(fill(*store, {"alpha one", "beta two", "alpha beta"}));
  // Another store, elsewhere, whose words come in another order (other ids).
  QTemporaryDir elsewhere;
  NoteManager other(elsewhere.path());
  ASSERT_TRUE(other.createDatabase("correct horse"));
  ASSERT_TRUE(removeDefaultRecords(other));
  ASSERT_TRUE(fill(other, {"beta gamma", "omega", "gamma alpha"}));

  // The rows of NoteToken read on a connection.
  struct WordReads {
    static int traced(unsigned, void* self, void* statement, void*) {
      if (QByteArray(sqlite3_sql(static_cast<sqlite3_stmt*>(statement))).contains("FROM NoteToken WHERE id >")) {
        ++*static_cast<int*>(self);
      }
      return 0;
    }
  };
  const auto loadOnAnotherThread = [](NoteManager& from) {
    bool loaded = false;
    std::thread([&] {
      const std::unique_ptr<db::Connection> connection = from.connectionOpener(1024)();
      loaded = connection && search::prepareCandidateLookup(*connection);
    }).join();
    return loaded;
  };
  ASSERT_TRUE(loadOnAnotherThread(*store));
  int reads = 0;
  sqlite3_trace_v2(store->connection()->handle(), SQLITE_TRACE_ROW, &WordReads::traced, &reads);
  std::vector<qint64> rows;
  ASSERT_EQ(search::candidateRows(*store->connection(), {"alpha"}, rows), search::PostingLookup::candidates);
  EXPECT_EQ(reads, 0) << "the words were read again";
  expectAgreement(*store, "from the words another thread loaded");

  // Words written since: read here, after those taken.
  ASSERT_TRUE(store->write([&](db::Connection& c) {
    Note note = newNote();
    note.searchable = "zeta alpha";
    return objects::insert(c, note);
  }));
  for (const char* search : {"zeta", "alpha", "alpha beta", "zet"}) {
    FetchedNotesController controller(*store);
    controller.setFilter(QString("Folder-1"), search, false, FetchedNotesController::TagFilter(), SortField::dateEdited,
                         SortDirection::descending);
    controller.performFetch();
    EXPECT_EQ(listed(controller), scan(*store, search::searchWords(search))) << search;
  }
  sqlite3_trace_v2(store->connection()->handle(), 0, nullptr, nullptr);

  // The other store's words were loaded last on a thread; the first store's then.
  ASSERT_TRUE(loadOnAnotherThread(other));
  for (NoteManager* searched : {&other, store.get()}) {
    for (const char* search : {"alpha", "gamma", "omega", "beta", "zeta"}) {
      FetchedNotesController controller(*searched);
      controller.setFilter(QString("Folder-1"), search, false, FetchedNotesController::TagFilter(),
                           SortField::dateEdited, SortDirection::descending);
      controller.performFetch();
      EXPECT_EQ(listed(controller), scan(*searched, search::searchWords(search))) << search;
    }
  }
}

}  // namespace

namespace {

// Copies a folder with everything in it (a store's files as a crash would leave them).
bool copyFolder(const QString& from, const QString& to) {
  QDir source(from);
  if (!QDir().mkpath(to)) return false;
  for (const QFileInfo& entry : source.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
    const QString target = to + "/" + entry.fileName();
    if (entry.isDir() ? !copyFolder(entry.filePath(), target) : !QFile::copy(entry.filePath(), target)) return false;
  }
  return true;
}

// Single saves leave the word lists to catch up later (edited and new notes found by their
// revision, deleted ones waiting to leave the lists). A crash in that state (the files as
// they are after the last commit) and a later catch-up both leave every search as a plain
// scan has it.
TEST_F(SearchIndexAgreement, ACrashBeforeTheListsCatchUpLeavesEverySearchRight) {
  auto store = storeWithNotes(300);
  ASSERT_TRUE(store);
  for (int save = 0; save < 60; ++save) {
    ASSERT_TRUE(store->write([&](db::Connection& c) {
      auto notes = objects::fetch<Note>(c, db::Predicate::all(), {}).orEmpty();
      if (notes.empty()) return false;
      Note& note = notes[random_.bounded(quint32(notes.size()))];
      switch (random_.bounded(4)) {
        case 0: {
          note.searchable = randomText(1 + int(random_.bounded(120)));
          return objects::updateRow(c, note);
        }
        case 1: {
          // Deleted, and its rowid taken by a note with other words.
          const Note last = *std::max_element(notes.begin(), notes.end(),
                                              [](const Note& a, const Note& b) { return a.rowId < b.rowId; });
          const qint64 rowId = last.rowId;
          if (objects::remove<Note>(c, db::Predicate::equal(RealmNoteKeys::identifier, last.identifier)) != 1) return false;
          Note again = newNote();
          return objects::insert(c, again) && again.rowId == rowId;
        }
        case 2:
          return objects::remove<Note>(c, db::Predicate::equal(RealmNoteKeys::identifier, note.identifier)) == 1;
        default: {
          Note fresh = newNote();
          return objects::insert(c, fresh);
        }
      }
    }));
  }
  expectAgreement(*store, "before the lists catch up");

  // The files as a crash now would leave them, opened by another store.
  QTemporaryDir crashed;
  ASSERT_TRUE(copyFolder(root(), crashed.path() + "/store"));
  auto copy = std::make_unique<NoteManager>(crashed.path() + "/store");
  ASSERT_TRUE(copy->connectToDatabase("correct horse"));
  expectAgreement(*copy, "after a crash before the lists caught up");

  // A batch catches the lists up.
  ASSERT_TRUE(copy->write([&](db::Connection& c) {
    for (int i = 0; i < 130; ++i) {
      Note note = newNote();
      if (!objects::insert(c, note)) return false;
    }
    return true;
  }));
  auto gone = copy->connection()->prepare("SELECT count(*) FROM NoteTokenGone");
  ASSERT_EQ(gone.step(), db::Statement::Step::row);
  EXPECT_EQ(gone.int64(0), 0) << "every deleted note left the lists";
  gone = db::Statement();
  expectAgreement(*copy, "after the lists caught up");
}

// The index entries of the notes, by rowid: born, revision, signature, words.
std::map<qint64, std::tuple<qint64, qint64, QByteArray, QByteArray>> indexEntries(db::Connection& connection) {
  std::map<qint64, std::tuple<qint64, qint64, QByteArray, QByteArray>> out;
  auto statement = connection.prepare("SELECT note, born, revision, signature, words FROM NoteSearch");
  while (statement.step() == db::Statement::Step::row) {
    out[statement.int64(0)] = {statement.int64(1), statement.int64(2), statement.blob(3),
                               statement.optionalBlob(4).value_or(QByteArray("NULL"))};
  }
  return out;
}

// The Note changes of every commit made to the store's file.
class ReportedChanges {
 public:
  explicit ReportedChanges(const QString& path)
      : token_(db::Connection::addFileCommitListener(path, [this](const db::CommitReport& report) {
          for (const db::RowChange& change : report.changes) {
            if (change.table == QLatin1String("Note")) changes.push_back(change);
          }
          ++commits;
        })) {}
  ~ReportedChanges() { db::Connection::removeFileCommitListener(token_); }
  std::vector<db::RowChange> changes;
  int commits = 0;

 private:
  int token_;
};

// Which updates leave a note's text as it is, as the statement says: those that set none of
// the columns its index entry is made of. Either way the note's entry and every search follow.
// The report also tells an update that set the cloud metadata alone (what the note lists show
// stayed) from any other.
TEST_F(SearchIndexAgreement, OnlyUpdatesThatSetNoTextColumnKeepTheEntrysWords) {
  auto store = storeWithNotes(40);
  ASSERT_TRUE(store);
  struct Case {
    const char* sql;
    bool kept;
    const char* newWord;  // a word only the new text holds
    bool cloudMetadataOnly;
  };
  const Case cases[] = {
      {"UPDATE Note SET cloudMetadata = x'0102' WHERE rowid = ?", true, nullptr, true},
      {"update note set CLOUDMETADATA = NULL where rowid = ?", true, nullptr, true},
      {"UPDATE Note SET cloudMetadata = x'03', dateEdited = 9 WHERE rowid = ?", true, nullptr, false},
      {"UPDATE Note SET favorite = NOT favorite, summary = 'changed', dateEdited = 9 WHERE rowid = ?", true, nullptr,
       false},
      {"UPDATE Note SET searchable = searchable || ' qqqappended' WHERE rowid = ?", false, "qqqappended", false},
      {"update note set SEARCHABLE = 'qqqlower case' where rowid = ?", false, "qqqlower", false},
      {"UPDATE Note SET summary = 'both', searchable = 'qqqboth' WHERE rowid = ?", false, "qqqboth", false},
  };
  const QString path = store->realmStoreURL();
  for (const Case& c : cases) {
    const qint64 row = store->allObjects<Note>().at(size_t(&c - cases)).rowId;
    const auto before = indexEntries(*store->connection());
    ReportedChanges reported(path);
    // In a write, and outside one (a statement in a transaction of its own).
    for (const bool inWrite : {true, false}) {
      auto statement = store->connection()->prepare(c.sql);
      ASSERT_TRUE(statement.valid()) << c.sql;
      ASSERT_TRUE(statement.bind(1, row));
      if (inWrite) {
        ASSERT_TRUE(store->write([&](db::Connection&) { return statement.run(); }));
      } else {
        ASSERT_TRUE(statement.run()) << c.sql;
      }
    }
    ASSERT_EQ(reported.changes.size(), 2u) << c.sql;
    for (const db::RowChange& change : reported.changes) {
      EXPECT_EQ(change.rowId, row);
      EXPECT_EQ(change.operation, db::RowChange::Operation::update);
      EXPECT_EQ(change.searchTextKept, c.kept) << c.sql;
      EXPECT_EQ(change.cloudMetadataOnly, c.cloudMetadataOnly) << c.sql;
    }
    const auto after = indexEntries(*store->connection());
    ASSERT_TRUE(after.count(row) && before.count(row));
    EXPECT_EQ(std::get<0>(after.at(row)), std::get<0>(before.at(row))) << "born stays: " << c.sql;
    EXPECT_GT(std::get<1>(after.at(row)), std::get<1>(before.at(row))) << "a new revision: " << c.sql;
    if (c.kept) {
      EXPECT_EQ(after.at(row), std::make_tuple(std::get<0>(before.at(row)), std::get<1>(after.at(row)),
                                               std::get<2>(before.at(row)), std::get<3>(before.at(row))));
    }
    if (c.newWord) {
      FetchedNotesController controller(*store);
      controller.setFilter(QString("Folder-1"), QString::fromLatin1(c.newWord), false,
                           FetchedNotesController::TagFilter(), SortField::dateEdited, SortDirection::descending);
      controller.performFetch();
      ASSERT_EQ(listed(controller), scan(*store, {QString::fromLatin1(c.newWord)})) << c.sql;
      EXPECT_EQ(controller.count(), 1) << c.sql;
    }
  }
  expectAgreement(*store, "after the updates");

  // A delete of the whole table takes every entry with it.
  ASSERT_TRUE(store->write([&](db::Connection& c) { return c.exec("DELETE FROM Note"); }));
  auto entries = store->connection()->prepare("SELECT count(*) FROM NoteSearch");
  ASSERT_EQ(entries.step(), db::Statement::Step::row);
  EXPECT_EQ(entries.int64(0), 0);
}

class RecordingListDelegate : public FetchedNotesControllerDelegate {
 public:
  void fetchedNotesControllerDidChange(FetchedNotesController& controller, const std::vector<IndexPath>& deletions,
                                       const std::vector<IndexPath>& insertions,
                                       const std::vector<IndexPath>& modifications) override {
    ++calls;
    deleted += qint64(deletions.size());
    inserted += qint64(insertions.size());
    for (const IndexPath& path : modifications) modified << controller.noteAtIndex(path.item).identifier;
  }
  int calls = 0;
  qint64 deleted = 0;
  qint64 inserted = 0;
  QStringList modified;
};

// The sync writes the server's change tags back into every note it pushed: a write that leaves
// the texts as they are. The notes' entries keep their words and signatures, every search still
// lists what a plain scan finds, and the live query, which shows nothing of the change tags,
// tells its list nothing.
TEST_F(SearchIndexAgreement, AChangeTagWriteBackKeepsTheWordsAndLeavesTheLiveQueryAsItWas) {
  auto store = storeWithNotes(300);
  ASSERT_TRUE(store);
  // A few single saves wait for the next catch-up of the lists.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store->write([&](db::Connection& c) {
      Note note = newNote();
      return objects::insert(c, note);
    }));
  }
  const std::vector<Note> notes = store->allObjects<Note>();
  auto delegate = std::make_shared<RecordingListDelegate>();
  FetchedNotesController controller(*store);
  controller.setDelegate(delegate);
  controller.setFilter(QString("Folder-1"), QString(), false, FetchedNotesController::TagFilter(),
                       SortField::dateEdited, SortDirection::descending);
  controller.performFetch();
  ASSERT_EQ(controller.count(), qint64(notes.size()));
  queue_->runPending();
  delegate = std::make_shared<RecordingListDelegate>();
  controller.setDelegate(delegate);

  const auto before = indexEntries(*store->connection());
  // More notes than wait for a catch-up (so this write catches the lists up), among them the
  // single saves; and then a write-back of a few.
  for (const size_t count : {size_t(200), size_t(3)}) {
    ReportedChanges reported(store->realmStoreURL());
    ASSERT_TRUE(store->write([&](db::Connection&) {
      for (size_t i = notes.size() - count; i < notes.size(); ++i) {
        if (!store->updateCloudMetadata(notes[i].identifier, QByteArray("tag-") + QByteArray::number(qint64(i)))) {
          return false;
        }
      }
      return true;
    }));
    ASSERT_EQ(reported.changes.size(), count);
    EXPECT_TRUE(std::all_of(reported.changes.begin(), reported.changes.end(),
                            [](const db::RowChange& change) { return change.searchTextKept; }));
    expectAgreement(*store, count > 100 ? "after a large write-back" : "after a small write-back");
    queue_->runPending();
    EXPECT_EQ(delegate->calls, 0);
    EXPECT_EQ(controller.count(), qint64(notes.size()));
    *delegate = RecordingListDelegate();
  }
  const auto after = indexEntries(*store->connection());
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [row, entry] : before) {
    ASSERT_TRUE(after.count(row));
    EXPECT_EQ(std::get<0>(after.at(row)), std::get<0>(entry));
    EXPECT_EQ(std::get<2>(after.at(row)), std::get<2>(entry)) << "the signature stays";
  }
  EXPECT_GE(search::postingCoverage(*store->connection()).value_or(-1), std::get<1>(before.rbegin()->second))
      << "the large write-back caught the lists up";
}

// A statement that writes a Note row outside a write transaction runs in one of its own with
// the upkeep of the row's index entry: when the entry cannot be kept the row is not written
// either. The statement's own results (rows changed, the new rowid) are what it answers.
TEST_F(SearchIndexAgreement, ANoteWrittenOutsideATransactionCommitsTogetherWithItsEntry) {
  auto store = storeWithNotes(20);
  ASSERT_TRUE(store);
  db::Connection& connection = *store->connection();
  {
    ReportedChanges reported(store->realmStoreURL());
    auto insert = connection.prepare(
        "INSERT INTO Note (identifier, folderIdentifier, summary, searchable, dateCreated, dateEdited, "
        "timeZoneIdentifier, favorite, latitude, longitude) VALUES ('Note-outside', 'Folder-1', '', 'qqqoutside words', "
        "0, 3, '', 0, 0, 0)");
    ASSERT_EQ(insert.step(), db::Statement::Step::done);
    EXPECT_EQ(connection.changes(), 1);
    auto row = connection.prepare("SELECT rowid FROM Note WHERE identifier = 'Note-outside'");
    ASSERT_EQ(row.step(), db::Statement::Step::row);
    EXPECT_EQ(connection.lastInsertRowId(), row.int64(0));
    EXPECT_EQ(connection.transactionDepth(), 0);
    EXPECT_EQ(reported.commits, 1) << "one commit, reported like any other";
    ASSERT_EQ(reported.changes.size(), 1u);
    EXPECT_TRUE(connection.exec("UPDATE Note SET searchable = 'qqqexec ' || searchable WHERE rowid % 3 = 0"));
    EXPECT_EQ(connection.changes(), 7);
    EXPECT_TRUE(connection.exec("DELETE FROM Note WHERE rowid % 5 = 0"));
    EXPECT_EQ(reported.commits, 3);
  }
  expectAgreement(*store, "after writes outside a transaction");

  // The entries cannot be written: the row stays as it was.
  ASSERT_TRUE(store->write([&](db::Connection& c) { return c.exec("DROP TABLE NoteSearch"); }));
  const QString id = store->allObjects<Note>().front().identifier;
  auto update = connection.prepare("UPDATE Note SET searchable = 'qqqlost' WHERE identifier = ?");
  ASSERT_TRUE(update.bind(1, id));
  EXPECT_EQ(update.step(), db::Statement::Step::error);
  EXPECT_EQ(connection.transactionDepth(), 0);
  update = db::Statement();
  EXPECT_FALSE(connection.exec("DELETE FROM Note"));
  auto unchanged = connection.prepare("SELECT count(*), sum(searchable = 'qqqlost') FROM Note");
  ASSERT_EQ(unchanged.step(), db::Statement::Step::row);
  EXPECT_GT(unchanged.int64(0), 0);
  EXPECT_EQ(unchanged.int64(1), 0);
}

}  // namespace
