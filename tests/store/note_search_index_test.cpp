#include <gtest/gtest.h>

#include "store/StoreTestSupport.h"

#include <QRandomGenerator>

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
}

TEST_F(NoteSearchTables, TriggersFollowEveryWriteAndOldStoresAreIndexedOnOpen) {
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

}  // namespace
