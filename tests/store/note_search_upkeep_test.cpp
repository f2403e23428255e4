// The word lists of the note search stay exact: whatever the store's own connections write
// (batches, single saves that wait for the next catch-up, edits, deletions, rowids taken
// again), once the lists have caught up every listed word holds exactly the notes whose text
// has it, no note is marked stale, and no word is kept that no note holds. The same holds for
// lists built again from the texts after damage.

#include <gtest/gtest.h>

#include "store/StoreTestSupport.h"

#include <QRandomGenerator>
#include <map>
#include <set>

#include "store/NoteSearchIndex.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

using Rows = std::set<qint64>;

// The lists as stored: every word's rows, and the special lists (0 long runs, -1 listed rows,
// -2 stale rows), decoded by the stored format (512 bytes a bit map, else 16-bit offsets).
struct Lists {
  std::map<QByteArray, Rows> words;
  Rows longRuns;
  Rows listed;
  Rows stale;
  std::set<QByteArray> emptyWords;  // words in NoteToken without a row (the last id may stay)
  bool operator==(const Lists&) const = default;
};

Rows decodeBlock(qint64 block, const QByteArray& postings) {
  Rows rows;
  const auto* p = reinterpret_cast<const unsigned char*>(postings.constData());
  if (postings.size() == 512) {
    for (int i = 0; i < 4096; ++i) {
      if (p[i / 8] & (1u << (i % 8))) rows.insert((block << 12) + i);
    }
  } else {
    for (qsizetype i = 0; i + 1 < postings.size(); i += 2) rows.insert((block << 12) + (p[i] | (p[i + 1] << 8)));
  }
  return rows;
}

Lists storedLists(db::Connection& connection) {
  Lists lists;
  std::map<qint64, QByteArray> wordOf;
  auto words = connection.prepare("SELECT id, token FROM NoteToken");
  while (words.step() == db::Statement::Step::row) wordOf[words.int64(0)] = words.blob(1);
  auto postings = connection.prepare(
      "SELECT token, block, postings FROM NoteTokenPosting UNION ALL "
      "SELECT token, block, postings FROM NoteTokenRecent ORDER BY 1, 2");
  std::set<qint64> used;
  while (postings.step() == db::Statement::Step::row) {
    const qint64 token = postings.int64(0);
    const Rows rows = decodeBlock(postings.int64(1), postings.blob(2));
    EXPECT_FALSE(rows.empty()) << "an empty block is stored for token " << token;
    Rows* target = token == 0    ? &lists.longRuns
                   : token == -1 ? &lists.listed
                   : token == -2 ? &lists.stale
                                 : nullptr;
    if (!target) {
      EXPECT_TRUE(wordOf.count(token)) << "postings of an unknown token " << token;
      target = &lists.words[wordOf[token]];
      used.insert(token);
    }
    target->insert(rows.begin(), rows.end());
  }
  for (const auto& [id, word] : wordOf) {
    if (!used.count(id) && id != wordOf.rbegin()->first) lists.emptyWords.insert(word);
  }
  return lists;
}

// The lists a build from the texts alone makes: every run between ASCII white space of the
// folded text, up to 64 bytes; rows with a longer run in the long-run list.
Lists expectedLists(db::Connection& connection) {
  Lists lists;
  auto notes = connection.prepare("SELECT rowid, searchable FROM Note");
  while (notes.step() == db::Statement::Step::row) {
    const qint64 row = notes.int64(0);
    lists.listed.insert(row);
    const QByteArray folded = search::fold(notes.text(1)).toUtf8();
    qsizetype start = 0;
    for (qsizetype i = 0; i <= folded.size(); ++i) {
      const bool space = i == folded.size() || folded[i] == ' ' || (folded[i] >= 0x09 && folded[i] <= 0x0d);
      if (!space) continue;
      if (i > start) {
        const QByteArray run = folded.mid(start, i - start);
        if (run.size() > 64) {
          lists.longRuns.insert(row);
        } else {
          lists.words[run].insert(row);
        }
      }
      start = i + 1;
    }
  }
  return lists;
}

std::string describe(const Lists& lists) {
  std::string out = "words " + std::to_string(lists.words.size()) + ", long " + std::to_string(lists.longRuns.size()) +
                    ", listed " + std::to_string(lists.listed.size()) + ", stale " + std::to_string(lists.stale.size()) +
                    ", empty words " + std::to_string(lists.emptyWords.size());
  return out;
}

// Each row's NoteSearch.words names exactly the lists that hold the row.
void expectRowWordsMatchLists(db::Connection& connection, const Lists& lists) {
  std::map<QByteArray, qint64> idOf;
  auto words = connection.prepare("SELECT id, token FROM NoteToken");
  while (words.step() == db::Statement::Step::row) idOf[words.blob(1)] = words.int64(0);
  std::map<qint64, std::set<qint64>> expected;  // row -> ids
  for (const auto& [word, rows] : lists.words) {
    for (qint64 row : rows) expected[row].insert(idOf[word]);
  }
  for (qint64 row : lists.longRuns) expected[row].insert(0);
  auto rows = connection.prepare("SELECT note, words FROM NoteSearch");
  int checked = 0;
  while (rows.step() == db::Statement::Step::row) {
    const qint64 row = rows.int64(0);
    const QByteArray encoded = rows.blob(1);
    std::set<qint64> ids;
    qint64 previous = 0;
    for (qsizetype i = 0; i < encoded.size();) {
      quint64 delta = 0;
      int shift = 0;
      unsigned char byte = 0;
      do {
        byte = static_cast<unsigned char>(encoded[i++]);
        delta |= quint64(byte & 0x7f) << shift;
        shift += 7;
      } while ((byte & 0x80) && i < encoded.size());
      previous += qint64(delta);
      ids.insert(previous);
    }
    EXPECT_EQ(ids, expected[row]) << "row " << row;
    ++checked;
  }
  EXPECT_EQ(checked, int(lists.listed.size()));
}

class NoteSearchUpkeep : public StoreFixture {
 protected:
  QString randomText(int words) {
    static const QStringList pieces = {
        "apple", "Apple", "pear", "plum", "fig", "a", "to", "the", "of", "Straße", "STRASSE", "ǅemal", "σοφία",
        "ΣΟΦΊΑ", "漢字", "字", "😀x", "naïve", "naı̈ve", "e\u0301t\u00e9", "İstanbul", "-", "\"quoted\"", "x1",
        "y2", "z3"};
    static const QStringList spaces = {" ", " ", "\n", "\t", "  ", QString::fromUtf8("\u00a0"), "\r\n"};
    QString text;
    for (int i = 0; i < words; ++i) {
      if (i) text += spaces.at(int(random_.bounded(spaces.size())));
      text += pieces.at(int(random_.bounded(pieces.size())));
      if (random_.bounded(4) == 0) text += QString::number(random_.bounded(30));  // words met once or twice
    }
    if (random_.bounded(15) == 0) text += QStringLiteral(" ") + QString(70 + int(random_.bounded(20)), QChar('w'));
    return text;
  }
  Note newNote() {
    ++made_;
    return Note(QStringLiteral("Note-%1").arg(made_), "", 0, double(made_), "UTC", "Folder-1",
                randomText(int(random_.bounded(40))), false, 0, 0);
  }
  // Many rows in one transaction: the lists catch up with every row written since.
  void touchAll(NoteManager& store) {
    ASSERT_TRUE(store.write([&](db::Connection& c) {
      auto notes = objects::fetch<Note>(c, db::Predicate::all(), {}).orEmpty();
      for (Note& note : notes) {
        note.favorite = !note.favorite;
        if (!objects::updateRow(c, note)) return false;
      }
      for (int i = 0; i < 130; ++i) {
        Note note = newNote();
        if (!objects::insert(c, note)) return false;
      }
      return true;
    }));
  }
  void expectExact(NoteManager& store, const char* phase) {
    auto& connection = *store.connection();
    ASSERT_GE(search::postingCoverage(connection).value_or(-1), 0) << phase;
    const Lists stored = storedLists(connection);
    const Lists expected = expectedLists(connection);
    EXPECT_TRUE(stored.stale.empty()) << phase;
    EXPECT_TRUE(stored.emptyWords.empty()) << phase << ": " << stored.emptyWords.size() << " words no note holds";
    EXPECT_EQ(stored.listed, expected.listed) << phase;
    EXPECT_EQ(stored.longRuns, expected.longRuns) << phase;
    EXPECT_TRUE(stored.words == expected.words) << phase << ": stored " << describe(stored) << "; from the texts "
                                                << describe(expected);
    for (const auto& [word, rows] : expected.words) {
      const auto it = stored.words.find(word);
      if (it == stored.words.end() || it->second != rows) {
        ADD_FAILURE() << phase << ": first differing word " << word.toHex().constData();
        break;
      }
    }
    expectRowWordsMatchLists(connection, stored);
  }

  QRandomGenerator random_{23};
  int made_ = 0;
};

TEST_F(NoteSearchUpkeep, ListsHoldExactlyEachNotesWordsAfterEditsAndDeletions) {
  auto store = createdStore();
  ASSERT_TRUE(store);
  // A first batch listed at once.
  ASSERT_TRUE(store->write([&](db::Connection& c) {
    for (int i = 0; i < 400; ++i) {
      Note note = newNote();
      if (!objects::insert(c, note)) return false;
    }
    return true;
  }));
  expectExact(*store, "after the first batch");

  for (int round = 0; round < 8; ++round) {
    // Single saves (listed later, with the next batch) and batches of edits, deletions,
    // new notes and rowids taken again, some of it rolled back.
    const bool batch = round % 2 == 1;
    for (int save = 0; save < (batch ? 1 : 25); ++save) {
      ASSERT_TRUE(store->write([&](db::Connection& c) {
        auto notes = objects::fetch<Note>(c, db::Predicate::all(), {}).orEmpty();
        const int changes = batch ? 200 : 2;
        for (int k = 0; k < changes && !notes.empty(); ++k) {
          Note& note = notes[random_.bounded(quint32(notes.size()))];
          switch (random_.bounded(5)) {
            case 0:
            case 1:
              note.searchable = randomText(int(random_.bounded(40)));
              if (!objects::updateRow(c, note)) return false;
              break;
            case 2:
              note.searchable += QStringLiteral(" appended");
              if (!objects::updateRow(c, note)) return false;
              break;
            case 3: {
              const qint64 rowId = note.rowId;
              if (objects::remove<Note>(c, db::Predicate::equal(RealmNoteKeys::identifier, note.identifier)) != 1) {
                return false;
              }
              if (random_.bounded(2) == 0) {
                // The same rowid again, for another note.
                Note again = newNote();
                again.rowId = rowId;
                auto insert = c.prepare(
                    "INSERT INTO Note (rowid, identifier, folderIdentifier, summary, searchable, dateCreated, "
                    "dateEdited, timeZoneIdentifier, favorite, latitude, longitude) VALUES (?, ?, 'Folder-1', '', ?, "
                    "0, 0, '', 0, 0, 0)");
                if (!insert.bind(1, rowId) || !insert.bind(2, again.identifier) || !insert.bind(3, again.searchable) ||
                    !insert.run()) {
                  return false;
                }
              }
              note.rowId = 0;
              note.identifier.clear();
              break;
            }
            default: {
              Note fresh = newNote();
              if (!objects::insert(c, fresh)) return false;
            }
          }
          if (note.identifier.isEmpty()) {
            std::erase_if(notes, [](const Note& n) { return n.identifier.isEmpty(); });
          }
        }
        c.write([&] {
          Note undone = newNote();
          undone.searchable = QStringLiteral("rolledback words");
          return objects::insert(c, undone) && false;
        });
        return true;
      }));
    }
    touchAll(*store);
    expectExact(*store, batch ? "after a batch" : "after single saves");
  }

  // Every note deleted: no word is left but the last one made.
  ASSERT_TRUE(store->write([&](db::Connection& c) { return objects::remove<Note>(c, db::Predicate::all()).has_value(); }));
  {
    const Lists stored = storedLists(*store->connection());
    EXPECT_TRUE(stored.words.empty());
    EXPECT_TRUE(stored.listed.empty());
    EXPECT_TRUE(stored.longRuns.empty());
    EXPECT_TRUE(stored.emptyWords.empty());
    auto count = store->connection()->prepare("SELECT count(*) FROM NoteToken");
    ASSERT_EQ(count.step(), db::Statement::Step::row);
    EXPECT_LE(count.int64(0), 1);
  }
}

// The lists of the newest blocks are kept by block and move to the lists by word once a block
// far enough after them has rows: across the move, and for a store whose lists came before that split, the
// lists stay exact and a search finds every note whose words hold what it looks for.
TEST_F(NoteSearchUpkeep, ListsStayExactAcrossTheMoveOfRecentBlocks) {
  auto store = createdStore();
  ASSERT_TRUE(store);
  // Notes at chosen rowids: a batch of each is listed at once.
  auto insertAt = [&](std::initializer_list<qint64> blocks, int perBlock, int offset) {
    ASSERT_TRUE(store->write([&](db::Connection& c) {
      auto insert = c.prepare(
          "INSERT INTO Note (rowid, identifier, folderIdentifier, summary, searchable, dateCreated, dateEdited, "
          "timeZoneIdentifier, favorite, latitude, longitude) VALUES (?, ?, 'Folder-1', '', ?, 0, 0, '', 0, 0, 0)");
      for (qint64 block : blocks) {
        for (int k = 0; k < perBlock; ++k) {
          Note note = newNote();
          insert.reset();
          if (!insert.bind(1, (block << 12) + 7 * k + offset) || !insert.bind(2, note.identifier) ||
              !insert.bind(3, note.searchable) || !insert.run()) {
            return false;
          }
        }
      }
      return true;
    }));
  };
  // Edits, deletions and new notes all over, in one batch.
  auto editAll = [&] {
    ASSERT_TRUE(store->write([&](db::Connection& c) {
      auto notes = objects::fetch<Note>(c, db::Predicate::all(), {}).orEmpty();
      for (size_t k = 0; k < notes.size(); ++k) {
        Note& note = notes[k];
        if (k % 5 == 0) {
          if (objects::remove<Note>(c, db::Predicate::equal(RealmNoteKeys::identifier, note.identifier)) != 1) return false;
          continue;
        }
        note.searchable = k % 2 ? randomText(int(random_.bounded(40))) : note.searchable + QStringLiteral(" appended");
        if (!objects::updateRow(c, note)) return false;
      }
      return true;
    }));
  };
  auto recentBlocks = [&] {
    std::pair<qint64, std::set<qint64>> recent;
    auto start = store->connection()->prepare("SELECT block FROM NoteTokenRecentStart");
    EXPECT_EQ(start.step(), db::Statement::Step::row);
    recent.first = start.int64(0);
    auto blocks = store->connection()->prepare("SELECT DISTINCT block FROM NoteTokenRecent");
    while (blocks.step() == db::Statement::Step::row) recent.second.insert(blocks.int64(0));
    return recent;
  };
  // Every word piece a search may type finds the rows whose words hold it.
  auto expectSearchesFindEveryHolder = [&](const char* phase) {
    const Lists expected = expectedLists(*store->connection());
    for (const QString& piece : {QStringLiteral("apple"), QStringLiteral("pl"), QStringLiteral("σοφ"),
                                 QStringLiteral("appended"), QStringLiteral("STRASSE")}) {
      const QByteArray folded = search::fold(piece).toUtf8();
      Rows holders = expected.longRuns;
      for (const auto& [word, rows] : expected.words) {
        if (word.contains(folded)) holders.insert(rows.begin(), rows.end());
      }
      std::vector<qint64> rows;
      ASSERT_EQ(search::candidateRows(*store->connection(), {piece}, rows), search::PostingLookup::candidates)
          << phase << ": " << qPrintable(piece);
      EXPECT_EQ(Rows(rows.begin(), rows.end()), holders) << phase << ": " << qPrintable(piece);
    }
  };

  using Recent = std::pair<qint64, std::set<qint64>>;
  const qint64 k = search::kRecentBlocks;
  insertAt({0}, 150, 1);
  EXPECT_EQ(recentBlocks(), (Recent{0, {0}}));
  insertAt({1}, 150, 1);
  EXPECT_EQ(recentBlocks(), (Recent{0, {0, 1}})) << "no block moves before one far enough after the start";
  expectExact(*store, "with two recent blocks");
  insertAt({k}, 150, 1);
  EXPECT_EQ(recentBlocks(), (Recent{k, {k}})) << "blocks 0 and 1 moved";
  expectExact(*store, "after blocks 0 and 1 moved");
  expectSearchesFindEveryHolder("after blocks 0 and 1 moved");
  editAll();
  expectExact(*store, "after edits in moved and recent blocks");
  expectSearchesFindEveryHolder("after edits in moved and recent blocks");

  // A store whose lists came before the recent ones: every list is by word, and the recent
  // ones begin after the last block listed.
  ASSERT_TRUE(store->write([&](db::Connection& c) {
    return c.exec("INSERT INTO NoteTokenPosting (token, block, postings) SELECT token, block, postings FROM "
                  "NoteTokenRecent") &&
           c.exec("DROP TABLE NoteTokenRecent") && c.exec("DROP TABLE NoteTokenRecentStart");
  }));
  store.reset();
  store = manager();
  ASSERT_TRUE(store->connectToDatabase("correct horse"));
  EXPECT_EQ(recentBlocks(), (Recent{k + 1, {}}));
  expectExact(*store, "after the upgrade");
  insertAt({k - 1, k + 1, k + 2}, 150, 3);
  editAll();
  EXPECT_EQ(recentBlocks(), (Recent{k + 1, {k + 1, k + 2}}));
  expectExact(*store, "after edits since the upgrade");
  expectSearchesFindEveryHolder("after edits since the upgrade");

  // A file whose lists by word already hold lists of a recent block (written otherwise): when
  // the block moves, its recent lists replace those.
  ASSERT_TRUE(store->write([&](db::Connection& c) {
    return c.exec("INSERT INTO NoteTokenPosting (token, block, postings) SELECT token, block, X'A10F' FROM "
                  "NoteTokenRecent WHERE token % 3 = 0");
  }));
  insertAt({2 * k + 1}, 150, 1);
  EXPECT_EQ(recentBlocks(), (Recent{2 * k + 1, {2 * k + 1}})) << "the two recent blocks moved";
  expectExact(*store, "after blocks the lists by word held moved");
  expectSearchesFindEveryHolder("after blocks the lists by word held moved");

  // Further along, the recent lists keep more blocks before they move: half as many as the
  // lists by word hold.
  const qint64 start = 3 * k + 1;
  insertAt({start}, 150, 1);
  ASSERT_EQ(recentBlocks(), (Recent{start, {start}}));
  const qint64 wanted = search::recentBlocksBeforeMove(start);
  ASSERT_GT(wanted, k);
  insertAt({start + k}, 150, 1);
  EXPECT_EQ(recentBlocks(), (Recent{start, {start, start + k}})) << "a block kRecentBlocks after the start moved nothing";
  insertAt({start + wanted - 1}, 150, 1);
  EXPECT_EQ(recentBlocks(), (Recent{start, {start, start + k, start + wanted - 1}}));
  expectExact(*store, "with recent blocks kept longer");
  insertAt({start + wanted}, 150, 1);
  EXPECT_EQ(recentBlocks(), (Recent{start + wanted, {start + wanted}})) << "the recent blocks moved";
  expectExact(*store, "after the recent blocks kept longer moved");
  expectSearchesFindEveryHolder("after the recent blocks kept longer moved");

  // Far along, no more than kMostRecentBlocks: a search reads each of them apart.
  const qint64 far = 200;
  insertAt({far}, 150, 1);
  ASSERT_EQ(recentBlocks(), (Recent{far, {far}}));
  insertAt({far + search::kMostRecentBlocks - 1}, 150, 1);
  EXPECT_EQ(recentBlocks(), (Recent{far, {far, far + search::kMostRecentBlocks - 1}}));
  insertAt({far + search::kMostRecentBlocks}, 150, 1);
  EXPECT_EQ(recentBlocks(), (Recent{far + search::kMostRecentBlocks, {far + search::kMostRecentBlocks}}));
  expectExact(*store, "far along");
  expectSearchesFindEveryHolder("far along");
}

// Lists found damaged are built again from the texts in the background; the build ends with
// every note listed exactly by its words (none stale) and the old lists gone.
TEST_F(NoteSearchUpkeep, ListsBuiltAgainAfterDamageAreExact) {
  auto store = createdStore();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->write([&](db::Connection& c) {
    for (int i = 0; i < 300; ++i) {
      Note note = newNote();
      if (!objects::insert(c, note)) return false;
    }
    return true;
  }));
  for (const char* damage : {"UPDATE NoteTokenState SET revision = revision + 1000000", "DROP TABLE NoteTokenState",
                             "DROP TABLE NoteTokenPosting", "ALTER TABLE NoteSearch RENAME TO NoteSearchGone"}) {
    SCOPED_TRACE(damage);
    ASSERT_TRUE(store->write([&](db::Connection& c) {
      Note note = newNote();
      if (std::string(damage).find("RENAME") != std::string::npos) {
        // A store of the version without words kept per note: NoteSearch has no words column.
        return c.exec("CREATE TABLE NoteSearchOld AS SELECT note, born, revision, signature FROM NoteSearch") &&
               c.exec("DROP TABLE NoteSearch") && c.exec("ALTER TABLE NoteSearchOld RENAME TO NoteSearch") &&
               c.exec("CREATE INDEX NoteSearch_revision ON NoteSearch (revision)") && objects::insert(c, note);
      }
      return c.exec(damage) && objects::insert(c, note);
    }));
    store.reset();
    store = manager();
    ASSERT_TRUE(store->connectToDatabase("correct horse"));
    ASSERT_EQ(search::postingCoverage(*store->connection()), -1) << "the lists wait to be built";
    // A save and a deletion while the lists are being built.
    ASSERT_TRUE(store->write([&](db::Connection& c) {
      Note note = newNote();
      return objects::insert(c, note) &&
             objects::remove<Note>(c, db::Predicate::equal(RealmNoteKeys::identifier, QStringLiteral("Note-3"))).has_value();
    }));
    // Stopped part way (as a newer search stops it), then finished by the next call.
    int checks = 0;
    search::buildPostings(*store->connection(), [&] { return ++checks > 2; });
    ASSERT_TRUE(search::buildPostings(*store->connection(), nullptr));
    auto retired = store->connection()->prepare(
        "SELECT count(*) FROM sqlite_master WHERE name IN ('NoteTokenRetired', 'NoteTokenPostingRetired')");
    ASSERT_EQ(retired.step(), db::Statement::Step::row);
    EXPECT_EQ(retired.int64(0), 0);
    retired = db::Statement();
    touchAll(*store);
    expectExact(*store, damage);
  }
}

}  // namespace

namespace {

// A reader keeps the store's words in memory and loads only those with higher ids later: a
// word that leaves the lists must never hand its id to a new word.
TEST_F(NoteSearchUpkeep, AWordThatLeavesNeverGivesItsIdToANewWord) {
  auto store = createdStore();
  ASSERT_TRUE(store);
  auto& connection = *store->connection();
  auto writeNotes = [&](const QString& text) {
    ASSERT_TRUE(store->write([&](db::Connection& c) {
      for (int i = 0; i < 130; ++i) {  // enough to be listed at once
        Note note = newNote();
        note.searchable = text;
        if (!objects::insert(c, note)) return false;
      }
      return true;
    }));
  };
  writeNotes("common words");
  writeNotes("qqqlast");  // the word with the highest id
  std::vector<qint64> rows;
  ASSERT_EQ(search::candidateRows(connection, {"qqqlast"}, rows), search::PostingLookup::candidates);
  EXPECT_EQ(rows.size(), 130u);

  ASSERT_TRUE(store->write([&](db::Connection& c) {
    return objects::remove<Note>(c, db::Predicate::equal(RealmNoteKeys::searchable, QStringLiteral("qqqlast"))) == 130;
  }));
  writeNotes("qqqnext");
  ASSERT_EQ(search::candidateRows(connection, {"qqqnext"}, rows), search::PostingLookup::candidates);
  EXPECT_EQ(rows.size(), 130u);
  ASSERT_EQ(search::candidateRows(connection, {"qqqlast"}, rows), search::PostingLookup::candidates);
  EXPECT_TRUE(rows.empty());
}

// Words that share their first bytes, differ only at their end, or only in their length, and
// more distinct words in one batch than the upkeep first makes room for: each keeps its own
// list, in the batch that lists them and in the next, which meets them again.
TEST_F(NoteSearchUpkeep, WordsThatShareTheirFirstBytesKeepListsOfTheirOwn) {
  auto store = createdStore();
  ASSERT_TRUE(store);
  const QString head = QStringLiteral("internationalisa");  // 16 bytes
  QStringList words = {head, head + "t", head + "tion", head + "tions", head.left(15), head.left(15) + "b",
                       QString(64, QChar('q')), QString(63, QChar('q')) + "r", QString(65, QChar('q'))};
  for (int i = 0; i < 1500; ++i) words << head + QString::number(i) << QStringLiteral("w%1").arg(i);
  for (int batch = 0; batch < 2; ++batch) {
    ASSERT_TRUE(store->write([&](db::Connection& c) {
      for (int i = 0; i < 150; ++i) {
        Note note = newNote();
        QStringList text;
        for (int k = 0; k < 40; ++k) text << words.at(int(random_.bounded(words.size())));
        text << words.at((batch * 150 + i) % words.size());
        note.searchable = text.join(QLatin1Char(' '));
        if (!objects::insert(c, note)) return false;
      }
      return true;
    }));
    expectExact(*store, batch == 0 ? "after the first batch" : "after the second batch");
  }
  std::vector<qint64> rows;
  ASSERT_EQ(search::candidateRows(*store->connection(), {head + "tions"}, rows), search::PostingLookup::candidates);
  const Lists expected = expectedLists(*store->connection());
  const auto it = expected.words.find((head + "tions").toUtf8());
  ASSERT_NE(it, expected.words.end());
  Rows candidates = it->second;  // and the notes with a run too long to be listed
  candidates.insert(expected.longRuns.begin(), expected.longRuns.end());
  EXPECT_EQ(Rows(rows.begin(), rows.end()), candidates);
}

// One catch-up that takes deleted notes of two blocks out of a word's lists and lists that
// word for new notes of the first block, whose lists change for so many words that they are
// read whole before any is written: the deleted notes leave the lists and the new ones join
// them, whatever order the batch made its changes in.
TEST_F(NoteSearchUpkeep, ACatchUpThatDeletesInTwoBlocksAndListsInOneStaysExact) {
  auto store = createdStore();
  ASSERT_TRUE(store);
  int unique = 0;
  // Words of their own, so that a block's lists change for hundreds of words in one batch.
  auto manyWords = [&](int count) {
    QStringList text;
    for (int k = 0; k < count; ++k) text << QStringLiteral("only%1").arg(unique++);
    return text.join(QLatin1Char(' '));
  };
  auto insertAt = [&](db::Connection& c, qint64 rowId, const QString& text) {
    Note note = newNote();
    auto insert = c.prepare(
        "INSERT INTO Note (rowid, identifier, folderIdentifier, summary, searchable, dateCreated, dateEdited, "
        "timeZoneIdentifier, favorite, latitude, longitude) VALUES (?, ?, 'Folder-1', '', ?, 0, 0, '', 0, 0, 0)");
    return insert.bind(1, rowId) && insert.bind(2, note.identifier) && insert.bind(3, text) && insert.run();
  };
  constexpr qint64 kLater = qint64(1) << 12;  // the first row of block 1
  ASSERT_TRUE(store->write([&](db::Connection& c) {
    for (int k = 1; k <= 150; ++k) {
      if (!insertAt(c, k, QStringLiteral("zebra ") + manyWords(3)) ||
          !insertAt(c, kLater + k, QStringLiteral("zebra ") + manyWords(3))) {
        return false;
      }
    }
    return true;
  }));
  expectExact(*store, "after the first batch");

  ASSERT_TRUE(store->write([&](db::Connection& c) {
    auto remove = c.prepare("DELETE FROM Note WHERE rowid BETWEEN ? AND ?");
    if (!remove.bind(1, 100) || !remove.bind(2, 150) || !remove.run()) return false;
    remove.reset();
    if (!remove.bind(1, kLater + 100) || !remove.bind(2, kLater + 150) || !remove.run()) return false;
    for (int k = 200; k < 260; ++k) {
      if (!insertAt(c, k, QStringLiteral("zebra ") + manyWords(80))) return false;
    }
    return true;
  }));
  expectExact(*store, "after the catch-up");
  std::vector<qint64> rows;
  ASSERT_EQ(search::candidateRows(*store->connection(), {"zebra"}, rows), search::PostingLookup::candidates);
  const Lists expected = expectedLists(*store->connection());
  Rows holders = expected.words.at("zebra");
  holders.insert(expected.longRuns.begin(), expected.longRuns.end());
  EXPECT_EQ(Rows(rows.begin(), rows.end()), holders);
}

}  // namespace
