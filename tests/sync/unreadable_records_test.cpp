// A record on the server that cannot be read is set aside instead of stopping the account's
// sync: here on the embedded backend, whose copies the fault injector damages (the PostgreSQL
// backend's own copy is damaged in postgres_sync_test.cpp); and the list that keeps such
// records in the store.
#include <atomic>
#include <random>

#include "sync/UnreadableRecordScenario.h"
#include "sync/UnreadableRecords.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

class UnreadableRecordsTest : public EngineFixture {
 protected:
  struct Member {
    Installation* installation = nullptr;
    std::unique_ptr<NoteManager> store;
    std::unique_ptr<UserOperations> operations;
  };
  Member member(const QString& name) {
    Member m;
    m.installation = &makeInstallation();
    m.store = m.installation->openStore();
    m.operations = std::make_unique<UserOperations>(*m.store, random_, log_, name);
    return m;
  }
  UnreadableRecordScenario::Side side(Member& m) {
    return {*m.installation, *m.store, *m.operations, [this, &m] { ASSERT_TRUE(runSync(*m.installation)); }};
  }
  std::mt19937 random_{7};
  OperationLog log_;
};

TEST_F(UnreadableRecordsTest, ADamagedRecordIsSetAsideAndEverythingElseStillSyncs) {
  Member a = member(QStringLiteral("A"));
  Member b = member(QStringLiteral("B"));
  // The server's copy as both installations meet it.
  auto onServer = [&](const QString& name, bool damaged) {
    for (Member* m : {&a, &b}) {
      if (damaged) m->installation->faults->damageRecords({name});
      else m->installation->faults->repairRecords({name});
    }
  };
  UnreadableRecordScenario scenario{side(a), side(b), [&](const QString& name) { onServer(name, true); },
                                    [&](const QString& name) { onServer(name, false); },
                                    [this](qint64 ms) { mainQueue_.queue().advance(ms); }};
  scenario.run();
}

// Many damaged attachments (each with its files) come back once the server reads them again;
// they are read by name a few at a time, so the download folder never holds the files of more
// than one of them, and none after.
TEST_F(UnreadableRecordsTest, RecordsReadAgainByNameKeepAboutOneRecordsFilesInTheDownloadFolder) {
  Member a = member(QStringLiteral("A"));
  Member b = member(QStringLiteral("B"));
  constexpr int kNotes = 12;
  for (int i = 0; i < kNotes; ++i) a.installation->addNote(QStringLiteral("scan %1").arg(i));
  ASSERT_TRUE(runSync(*a.installation));
  QStringList attachments;
  for (const Attachment& attachment : a.store->allAttachments()) attachments.append(attachment.identifier);
  ASSERT_EQ(attachments.size(), kNotes);

  b.installation->faults->damageRecords(attachments);
  ASSERT_TRUE(runSync(*b.installation));
  EXPECT_TRUE(b.store->allAttachments().empty());
  EXPECT_EQ(UnreadableRecords::load(*b.store).names().size(), kNotes);

  // Each attachment record carries its file and two thumbnails (the same two for all).
  const QString downloads = dir_.path() + QStringLiteral("/cloud/Downloads");
  std::atomic<int> peak{0};
  std::atomic<int> readAgain{0};
  b.installation->log.setObserver([&](const QString& line) {
    if (!line.startsWith(QStringLiteral("SYNC > Pull > Record Zone Changes > Record Readable Again: "))) return;
    ++readAgain;
    peak = std::max(peak.load(), filesUnder(downloads));
  });
  b.installation->faults->repairRecords(attachments);
  mainQueue_.queue().advance(Cloud::kUnreadableRecordsRetryIntervalMs);
  ASSERT_TRUE(runSync(*b.installation));
  b.installation->log.setObserver(nullptr);

  EXPECT_EQ(readAgain.load(), kNotes);
  EXPECT_GT(peak.load(), 0);
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(filesUnder(downloads), 0);
  EXPECT_TRUE(UnreadableRecords::load(*b.store).isEmpty());
  const QStringList dumpA = canonicalDump(*a.store), dumpB = canonicalDump(*b.store);
  EXPECT_TRUE(dumpA == dumpB) << dumpDifference(dumpA, dumpB, QStringLiteral("A"), QStringLiteral("B")).toStdString();
}

// The list in the store: only names that are safe identifiers, tags kept short and free of
// separators, each version told once; an earlier store without the setting holds none.
TEST_F(UnreadableRecordsTest, TheListKeepsSafeNamesAndTellsEachVersionOnce) {
  Installation& in = makeInstallation();
  auto store = in.openStore();
  UnreadableRecords list = UnreadableRecords::load(*store);
  EXPECT_TRUE(list.isEmpty());
  const QString note = newIdentifier(IdentifierPrefixes::note);
  const QString content = newIdentifier(IdentifierPrefixes::content);
  struct Case {
    QString name;
    QString tag;
    bool told;
  } cases[] = {
      {note, QStringLiteral("tag-1"), true},
      {note, QStringLiteral("tag-1"), false},                         // the same version again
      {note, QStringLiteral("tag-2"), true},                          // another damaged version
      {content, QStringLiteral("a\ttag\nwith separators"), true},
      {QStringLiteral("../../etc/passwd"), QStringLiteral("t"), false},  // no identifier: not kept
      {QStringLiteral("Note-\n") + note, QStringLiteral("t"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(list.add(c.name, c.tag), c.told) << c.name.toStdString();
  ASSERT_TRUE(list.save(*store));

  UnreadableRecords again = UnreadableRecords::load(*in.openStore());
  EXPECT_EQ(again.names(), (QStringList{content, note}));
  EXPECT_FALSE(again.add(note, QStringLiteral("tag-2")));
  EXPECT_FALSE(again.add(content, QStringLiteral("atagwith separators")));
  again.remove(note);
  ASSERT_TRUE(again.save(*store));
  EXPECT_EQ(UnreadableRecords::load(*in.openStore()).names(), QStringList{content});
}

}  // namespace
