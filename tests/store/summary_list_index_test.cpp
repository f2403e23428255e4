// The note lists' index by summary holds the summaries' beginnings: its entries fit its pages
// (an entry of a whole summary took a page of its own), a list sorted by summary keeps the
// order of whole summaries, and a store made with the index of whole summaries gets the new
// one when it opens.
#include <gtest/gtest.h>

#include "store/StoreTestSupport.h"

#include "store/FetchedNotesController.h"
#include "store/ObjectStore.h"

namespace brimwald::test {
namespace {

class SummaryListIndexTest : public StoreFixture {
 protected:
  static Note note(const QString& id, const QString& summary, double edited) {
    return Note(id, summary, 0, edited, QStringLiteral("UTC"), QStringLiteral("Folder-1"), summary, false, 0, 0);
  }
  QStringList sorted(NoteManager& store, SortDirection direction) {
    FetchedNotesController controller(store);
    controller.setFilter(std::nullopt, QString(), false, FetchedNotesController::TagFilter(), SortField::summary,
                         direction);
    controller.performFetch();
    QStringList out;
    for (qint64 i = 0; i < controller.count(); ++i) out << controller.noteAtIndex(i).identifier;
    return out;
  }
  static QString indexSql(sqlite3* db) {
    QString sql;
    sqlite3_exec(
        db, "SELECT sql FROM sqlite_master WHERE name = 'NoteList_summary'",
        [](void* out, int, char** values, char**) {
          *static_cast<QString*>(out) = QString::fromUtf8(values[0] ? values[0] : "");
          return 0;
        },
        &sql, nullptr);
    return sql;
  }
};

TEST_F(SummaryListIndexTest, AnEarlierStoreGetsTheIndexOfBeginningsAndListsKeepTheOrderOfWholeSummaries) {
  // Summaries as long as they get, several alike in their first 64 characters and more.
  const QString shared = QString(70, QLatin1Char('m'));
  const std::vector<Note> notes = {
      note(QStringLiteral("Note-B"), shared + QStringLiteral("b") + QString(900, QLatin1Char('x')), 1),
      note(QStringLiteral("Note-A"), shared + QStringLiteral("a") + QString(900, QLatin1Char('x')), 2),
      note(QStringLiteral("Note-Short"), shared.left(40), 3),
      note(QStringLiteral("Note-Z"), QStringLiteral("zebra"), 4),
      note(QStringLiteral("Note-First"), QStringLiteral("apple"), 5),
      note(QStringLiteral("Note-Umlaut"), QStringLiteral("\u00e4pfel") + QString(1000, QLatin1Char('y')), 6),
      note(QStringLiteral("Note-Prefix"), shared, 7),
  };
  const QStringList ascending = {"Note-First", "Note-Short", "Note-Prefix", "Note-A", "Note-B", "Note-Z", "Note-Umlaut"};
  {
    auto store = createdStore();
    ASSERT_TRUE(store->write([&](db::Connection& c) {
      for (Note n : notes) {
        if (!objects::insert(c, n)) return false;
      }
      return true;
    }));
    // The layout before: the index of whole summaries.
    sqlite3* other = openAsAnotherProgram(*store);
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(indexSql(other).contains(QStringLiteral("substr(")));
    ASSERT_EQ(sqlite3_exec(other,
                           "DROP INDEX NoteList_summary; "
                           "CREATE INDEX NoteList_summary ON Note (summary, folderIdentifier, favorite)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close_v2(other);
  }

  auto store = manager();
  ASSERT_TRUE(store->connectToDatabase(QStringLiteral("correct horse")));
  sqlite3* other = openAsAnotherProgram(*store);
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(indexSql(other).contains(QStringLiteral("substr(summary, 1, 64)"))) << indexSql(other).toStdString();
  // The list's query walks it.
  QString plan;
  sqlite3_exec(
      other,
      "EXPLAIN QUERY PLAN SELECT n.rowid, n.\"summary\" FROM Note AS n WHERE 1 AND n.\"folderIdentifier\" <> 'T' "
      "ORDER BY substr(n.\"summary\", 1, 64) DESC, n.\"summary\" DESC",
      [](void* out, int count, char** values, char**) {
        *static_cast<QString*>(out) += QString::fromUtf8(values[count - 1]) + QLatin1Char('\n');
        return 0;
      },
      &plan, nullptr);
  sqlite3_close_v2(other);
  EXPECT_TRUE(plan.contains(QStringLiteral("NoteList_summary"))) << plan.toStdString();

  EXPECT_EQ(sorted(*store, SortDirection::ascending), ascending);
  QStringList descending = ascending;
  std::reverse(descending.begin(), descending.end());
  EXPECT_EQ(sorted(*store, SortDirection::descending), descending);
}

}  // namespace
}  // namespace brimwald::test
