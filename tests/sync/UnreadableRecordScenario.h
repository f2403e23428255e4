#pragma once
// One scenario for every backend: a record on the server that cannot be read (its stored data
// damaged, or sealed with another key) between two installations A and B of one account. The
// backend's test says how the server's copy is damaged and restored; the scenario checks that
// the damaged record holds nothing else up, is told once, keeps A's change of it queued, and
// comes back once the server's copy is readable again.

#include <functional>

#include "sync/ConvergenceSupport.h"
#include "sync/EngineTestSupport.h"

namespace brimwald::test {

struct UnreadableRecordScenario {
  struct Side {
    Installation& installation;
    NoteManager& store;  // the test's own instance of the installation's store
    UserOperations& operations;
    std::function<void()> sync;  // one sync, to its end
  };
  Side a;
  Side b;
  std::function<void(const QString& recordName)> damage;
  std::function<void(const QString& recordName)> restore;
  std::function<void(qint64 ms)> advanceClock;

  static int skippedReports(const Side& side) { return side.installation.count(CloudNotificationNames::errorRecordSkipped); }
  static qsizetype setAsideLines(const Side& side) {
    return side.installation.log.linesStartingWith(QStringLiteral("SYNC > Pull > Record Zone Changes > Record Unreadable (Set Aside): ")).size();
  }

  void run() {
    const QString before = a.installation.addNote(QStringLiteral("written before the damage"));
    const QString victim = a.installation.addNote(QStringLiteral("the note whose copy gets damaged"));
    a.sync();
    damage(victim);
    const QString after = a.installation.addNote(QStringLiteral("written after the damage"));
    a.sync();

    // B gets every other change, before and after the damaged record, and is told once.
    b.sync();
    EXPECT_TRUE(b.store.noteWithIdentifier(before));
    EXPECT_TRUE(b.store.noteWithIdentifier(after));
    EXPECT_FALSE(b.store.noteWithIdentifier(victim));
    EXPECT_EQ(skippedReports(b), 1);
    EXPECT_EQ(setAsideLines(b), 1);
    b.sync();  // the change token moved past it: it is neither fetched nor told again
    EXPECT_EQ(skippedReports(b), 1);
    EXPECT_EQ(setAsideLines(b), 1);

    // A's change of the damaged note waits in the queue; everything else still goes up.
    a.operations.editNote(victim, QStringLiteral("edited while the server's copy is damaged"));
    const QString later = a.installation.addNote(QStringLiteral("written while the edit waits"));
    a.sync();
    EXPECT_EQ(skippedReports(a), 1);
    const std::vector<Change> waiting = a.store.allChanges();
    ASSERT_FALSE(waiting.empty());
    for (const Change& row : waiting) EXPECT_EQ(row.identifier, victim);
    b.sync();
    EXPECT_TRUE(b.store.noteWithIdentifier(later));

    // Once the server's copy reads again, B gets it (it is tried again now and then)...
    restore(victim);
    advanceClock(Cloud::kUnreadableRecordsRetryIntervalMs);
    b.sync();
    const auto restored = b.store.noteWithIdentifier(victim);
    ASSERT_TRUE(restored) << b.installation.log.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(restored->searchable, QStringLiteral("the note whose copy gets damaged"));
    // ... and A's waiting change goes up on top of it.
    a.sync();
    a.sync();
    EXPECT_TRUE(a.store.allChanges().empty());
    b.sync();
    EXPECT_EQ(b.store.noteWithIdentifier(victim)->searchable, QStringLiteral("edited while the server's copy is damaged"));
    const QStringList dumpA = canonicalDump(a.store), dumpB = canonicalDump(b.store);
    EXPECT_TRUE(dumpA == dumpB) << dumpDifference(dumpA, dumpB, QStringLiteral("A"), QStringLiteral("B")).toStdString();
    EXPECT_EQ(skippedReports(a), 1);
    EXPECT_EQ(skippedReports(b), 1);
  }
};

}  // namespace brimwald::test
