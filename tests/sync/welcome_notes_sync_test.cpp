// A note edited on one installation after another deleted it is kept on both, welcome notes
// included, and the user is told once; installations end with the same notes. Two
// installations over one embedded cloud, with real stores.
#include "sync/ConflictCopyScenario.h"
#include "sync/PushTestSupport.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

const QString kWelcome = QString::fromLatin1(HardcodedNoteIdentifiers::welcome);
const QString kBenefits = QString::fromLatin1(HardcodedNoteIdentifiers::welcomeBenefits);
const QString kTrash = QString::fromLatin1(HardcodedFolderIdentifiers::trash);

class WelcomeNotesSyncTest : public EngineFixture {
 protected:
  void sync(Installation& in) { ASSERT_TRUE(runSync(in)); }

  // Deletes the note as the user does: to the Trash, then the Trash emptied (with a sync in
  // between when asked).
  void deleteForGood(Installation& in, const QString& note, bool syncInBetween) {
    {
      SaveRequest toTrash;
      toTrash.append(SaveTransaction(SaveTransactionType::moveNotes, QStringList{note}, kTrash));
      ASSERT_TRUE(in.openStore()->saveRequest(toTrash));
    }
    if (syncInBetween) sync(in);
    SaveRequest empty;
    empty.append(SaveTransaction(SaveTransactionType::emptyTrash));
    ASSERT_TRUE(in.openStore()->saveRequest(empty));
  }

  static QStringList noteIdentifiers(const Installation& in) {
    QStringList out;
    for (const Note& note : in.openStore()->allObjects<Note>()) out.append(note.identifier);
    out.sort();
    return out;
  }

  static std::vector<QStringList> keptReports(const Installation& in) {
    std::vector<QStringList> out;
    for (const auto& e : in.recorder->entries())
      if (e.name == QLatin1String(CloudNotificationNames::deletedNotesKept))
        out.push_back(e.userInfo.value(QString::fromLatin1(CloudUserInfoKeys::keptNoteTitles)).toStringList());
    return out;
  }

  static QByteArray bodyOf(const Installation& in, const QString& note) {
    const auto content = in.openStore()->contentDataForNote(note);
    return content ? content->data : QByteArray();
  }
};

// A deletes the welcome note (and empties the Trash), B edits it while offline, then both
// sync a few rounds: both hold B's edit in the welcome note, A was told once, naming it, and
// both list the same notes. With and without a sync on A while the note sat in the Trash.
class DeletedOnAEditedOnB : public WelcomeNotesSyncTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DeletedOnAEditedOnB, BothKeepTheEditAndATellsOnce) {
  Installation& a = makeInstallation();
  Installation& b = makeInstallation();
  ASSERT_TRUE(a.openStore()->noteWithIdentifier(kWelcome));
  ASSERT_TRUE(b.openStore()->noteWithIdentifier(kWelcome));
  sync(a);
  sync(b);
  const QString folder = b.openStore()->noteWithIdentifier(kWelcome)->folderIdentifier;

  deleteForGood(a, kWelcome, GetParam());
  sync(a);
  ASSERT_FALSE(a.openStore()->noteWithIdentifier(kWelcome));
  // B was offline: its note is as it was, wherever A's moves went.
  ConflictCopyScenario::edit(b, kWelcome, QStringLiteral("What Brimwald does for you\nmy own notes on it"));

  sync(b);
  sync(a);
  sync(b);
  sync(a);

  const QByteArray edited = ConflictCopyScenario::body(QStringLiteral("What Brimwald does for you\nmy own notes on it"));
  for (const Installation* in : {&a, &b}) {
    SCOPED_TRACE(in == &a ? "on A" : "on B");
    const std::optional<Note> note = in->openStore()->noteWithIdentifier(kWelcome);
    ASSERT_TRUE(note);
    EXPECT_EQ(bodyOf(*in, kWelcome), edited);
    EXPECT_EQ(note->folderIdentifier, folder);
    EXPECT_TRUE(pendingNames(*in).isEmpty());
    EXPECT_TRUE(ConflictCopyScenario::copyReports(*in).empty());
  }
  EXPECT_EQ(noteIdentifiers(a), noteIdentifiers(b));
  EXPECT_EQ(noteIdentifiers(a), (QStringList{kWelcome, kBenefits}));
  EXPECT_EQ(keptReports(a), std::vector<QStringList>{QStringList{QStringLiteral("What Brimwald does for you")}});
  EXPECT_TRUE(keptReports(b).empty());

  // Settled: further rounds change nothing and tell nothing.
  const QStringList settled = canonicalDump(*a.openStore());
  sync(b);
  sync(a);
  EXPECT_EQ(canonicalDump(*a.openStore()), settled);
  EXPECT_EQ(canonicalDump(*b.openStore()), settled);
  EXPECT_EQ(keptReports(a).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Trash, DeletedOnAEditedOnB, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "SyncedWhileInTrash" : "EmptiedAtOnce"); });

// A welcome note edited on both installations meets as any edited note does: the later one's
// text is kept as a conflict copy beside the earlier one's, and that installation is told.
TEST_F(WelcomeNotesSyncTest, AWelcomeNoteEditedOnBothKeepsBothTexts) {
  Installation& a = makeInstallation();
  Installation& b = makeInstallation();
  sync(a);
  sync(b);
  ConflictCopyScenario::edit(a, kBenefits, QStringLiteral("Benefits\nby A"));
  sync(a);
  ConflictCopyScenario::edit(b, kBenefits, QStringLiteral("Benefits\nby B"));
  sync(b);
  sync(b);
  sync(a);
  for (const Installation* in : {&a, &b}) {
    SCOPED_TRACE(in == &a ? "on A" : "on B");
    auto store = in->openStore();
    EXPECT_EQ(ConflictCopyScenario::notesWithBody(*store, ConflictCopyScenario::body(QStringLiteral("Benefits\nby A"))),
              QStringList{kBenefits});
    const QStringList copies =
        ConflictCopyScenario::notesWithBody(*store, ConflictCopyScenario::body(QStringLiteral("Benefits\nby B")));
    ASSERT_EQ(copies.size(), 1);
    EXPECT_NE(copies.front(), kBenefits);
  }
  EXPECT_EQ(noteIdentifiers(a), noteIdentifiers(b));
  EXPECT_EQ(ConflictCopyScenario::copyReports(b), std::vector<QStringList>{QStringList{QStringLiteral("Benefits")}});
  EXPECT_TRUE(ConflictCopyScenario::copyReports(a).empty());
  EXPECT_TRUE(keptReports(a).empty());
  EXPECT_TRUE(keptReports(b).empty());
}

// An untouched welcome note never leaves its installation: one made later does not bring back
// on A the welcome note that A deleted, and A's deletion takes none from the later one.
TEST_F(WelcomeNotesSyncTest, UntouchedWelcomeNotesStayWhereTheyWereMade) {
  Installation& a = makeInstallation();
  sync(a);
  {
    // Deleted without a change before (as a note that reached the Trash untouched).
    auto store = a.openStore();
    ASSERT_TRUE(store->write([&](db::Connection& c) {
      return objects::setFields<Note>(c, db::Predicate::equal(RealmNoteKeys::identifier, kWelcome),
                                      {{RealmNoteKeys::folderIdentifier, kTrash}})
          .has_value();
    }));
    SaveRequest empty;
    empty.append(SaveTransaction(SaveTransactionType::emptyTrash));
    ASSERT_TRUE(store->saveRequest(empty));
  }
  EXPECT_TRUE(pendingNames(a).isEmpty());
  sync(a);
  Installation& c = makeInstallation();
  sync(c);
  sync(a);
  EXPECT_EQ(noteIdentifiers(a), QStringList{kBenefits});
  EXPECT_EQ(noteIdentifiers(c), (QStringList{kWelcome, kBenefits}));
  EXPECT_TRUE(keptReports(a).empty());
}

// An ordinary note deleted on A and edited on B: B's text is kept on both in a new note and B
// is told once, whether B's edit meets the deletion in its upload or, its upload having
// failed, in the pull that follows.
class OrdinaryNoteDeletedOnAEditedOnB : public WelcomeNotesSyncTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OrdinaryNoteDeletedOnAEditedOnB, BothKeepTheEditAndBTellsOnce) {
  Installation& a = makeInstallation();
  Installation& b = makeInstallation();
  const QString note = a.addNote(QStringLiteral("Roses"));
  sync(a);
  sync(b);
  ASSERT_TRUE(b.openStore()->noteWithIdentifier(note));
  deleteForGood(a, note, false);
  sync(a);
  ConflictCopyScenario::edit(b, note, QStringLiteral("Roses\nprune in March"));
  if (GetParam()) b.faults->failCalls(CloudCallKind::modifyRecords, CloudErrorCode::internalError);
  sync(b);
  sync(b);
  sync(a);
  for (const Installation* in : {&a, &b}) {
    SCOPED_TRACE(in == &a ? "on A" : "on B");
    auto store = in->openStore();
    EXPECT_FALSE(store->noteWithIdentifier(note));
    EXPECT_EQ(ConflictCopyScenario::notesWithBody(*store, ConflictCopyScenario::body(QStringLiteral("Roses\nprune in March"))).size(), 1);
    EXPECT_TRUE(pendingNames(*in).isEmpty());
  }
  EXPECT_EQ(noteIdentifiers(a), noteIdentifiers(b));
  EXPECT_EQ(ConflictCopyScenario::copyReports(b), std::vector<QStringList>{QStringList{QStringLiteral("Roses")}});
  EXPECT_TRUE(ConflictCopyScenario::copyReports(a).empty());
}

INSTANTIATE_TEST_SUITE_P(Paths, OrdinaryNoteDeletedOnAEditedOnB, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "MetInThePull" : "MetInTheUpload"); });

// A deletes an ordinary note while offline (its deletion queued); B edits the note and its
// edit reaches the server first. A's next sync finds B's version: A keeps it with its
// picture, drops its queued deletion and is told once; both end with the same notes.
TEST_F(WelcomeNotesSyncTest, AnEditThatReachesTheServerBeforeAnOfflineDeletionIsKeptOnBoth) {
  Installation& a = makeInstallation();
  Installation& b = makeInstallation();
  const QString note = a.addNote(QStringLiteral("Roses"));
  sync(a);
  sync(b);
  ASSERT_TRUE(b.openStore()->noteWithIdentifier(note));
  deleteForGood(a, note, false);
  ASSERT_FALSE(pendingNames(a).isEmpty());
  ConflictCopyScenario::edit(b, note, QStringLiteral("Roses\nprune in March"));
  sync(b);
  sync(a);
  sync(b);
  sync(a);
  sync(b);

  const QByteArray edited = ConflictCopyScenario::body(QStringLiteral("Roses\nprune in March"));
  for (const Installation* in : {&a, &b}) {
    SCOPED_TRACE(in == &a ? "on A" : "on B");
    const std::optional<Note> kept = in->openStore()->noteWithIdentifier(note);
    ASSERT_TRUE(kept);
    EXPECT_NE(kept->folderIdentifier, kTrash);
    EXPECT_EQ(bodyOf(*in, note), edited);
    EXPECT_TRUE(pendingNames(*in).isEmpty());
    EXPECT_TRUE(ConflictCopyScenario::copyReports(*in).empty());
  }
  EXPECT_EQ(noteIdentifiers(a), noteIdentifiers(b));
  EXPECT_EQ(keptReports(a), std::vector<QStringList>{QStringList{QStringLiteral("Roses")}});
  EXPECT_TRUE(keptReports(b).empty());

  const QStringList settled = canonicalDump(*a.openStore());
  sync(a);
  sync(b);
  EXPECT_EQ(canonicalDump(*a.openStore()), settled);
  EXPECT_EQ(canonicalDump(*b.openStore()), settled);
  EXPECT_EQ(keptReports(a).size(), 1u);
}

// B deletes the welcome note for good before its first sync, while A's edit of it is on the
// server already: the edit is kept on both (B's deletion, of the welcome note as every
// installation makes it, never takes it from the server) and B is told once.
TEST_F(WelcomeNotesSyncTest, AWelcomeNoteDeletedBeforeTheFirstSyncLeavesAnEditMadeElsewhere) {
  Installation& a = makeInstallation();
  Installation& b = makeInstallation();
  sync(a);
  const QString text = QStringLiteral("What Brimwald does for you\nmy own notes on it");
  ConflictCopyScenario::edit(a, kWelcome, text);
  sync(a);
  deleteForGood(b, kWelcome, false);
  ASSERT_FALSE(b.openStore()->noteWithIdentifier(kWelcome));
  sync(b);
  sync(a);
  sync(b);

  for (const Installation* in : {&a, &b}) {
    SCOPED_TRACE(in == &a ? "on A" : "on B");
    ASSERT_TRUE(in->openStore()->noteWithIdentifier(kWelcome));
    EXPECT_EQ(bodyOf(*in, kWelcome), ConflictCopyScenario::body(text));
    EXPECT_TRUE(pendingNames(*in).isEmpty());
  }
  EXPECT_EQ(noteIdentifiers(a), noteIdentifiers(b));
  EXPECT_EQ(keptReports(b), std::vector<QStringList>{QStringList{QStringLiteral("What Brimwald does for you")}});
  EXPECT_TRUE(keptReports(a).empty());
}

// A deletion made offline of a note no one changed since still goes up: the note is gone on
// both, and nobody is told anything.
TEST_F(WelcomeNotesSyncTest, AnOfflineDeletionOfAnUnchangedNoteStillDeletesItOnBoth) {
  Installation& a = makeInstallation();
  Installation& b = makeInstallation();
  const QString note = a.addNote(QStringLiteral("Roses"));
  sync(a);
  sync(b);
  deleteForGood(a, note, false);
  sync(b);
  sync(a);
  sync(b);
  for (const Installation* in : {&a, &b}) {
    SCOPED_TRACE(in == &a ? "on A" : "on B");
    EXPECT_FALSE(in->openStore()->noteWithIdentifier(note));
    EXPECT_TRUE(pendingNames(*in).isEmpty());
    EXPECT_TRUE(keptReports(*in).empty());
  }
  EXPECT_EQ(noteIdentifiers(a), noteIdentifiers(b));
}

}  // namespace
