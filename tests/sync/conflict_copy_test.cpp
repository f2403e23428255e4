// Text typed on an installation that was offline survives a conflict with another
// installation's change of the same note, here on the embedded backend (on PostgreSQL in
// postgres_sync_test.cpp): the note takes the server's version and the local text becomes a
// conflict copy beside it, made once, however the uploads around it are retried.
#include "crypto/EncryptedContainer.h"
#include "store/FetchedNotesController.h"
#include "sync/ConflictCopyScenario.h"
#include "sync/PushTestSupport.h"
#include "sync/ServerTestSupport.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

class ConflictCopyTest : public EngineFixture {
 protected:
  ConflictCopyScenario scenario() {
    Installation& a = makeInstallation();
    Installation& b = makeInstallation();
    auto side = [this](Installation& in) {
      return ConflictCopyScenario::Side{in, [this, &in] { ASSERT_TRUE(runSync(in)); }};
    };
    return {side(a), side(b)};
  }
};

TEST_F(ConflictCopyTest, AnOfflineEditOfANoteChangedElsewhereBecomesACopyBesideIt) {
  ConflictCopyScenario s = scenario();
  s.runEditedOnBoth();
  // Nothing is left to send, and a further round changes nothing.
  EXPECT_TRUE(pendingNames(s.a.installation).isEmpty());
  EXPECT_TRUE(pendingNames(s.b.installation).isEmpty());
  const QStringList settled = canonicalDump(*s.a.installation.openStore());
  s.b.sync();
  s.a.sync();
  EXPECT_EQ(canonicalDump(*s.a.installation.openStore()), settled);
  EXPECT_EQ(canonicalDump(*s.b.installation.openStore()), settled);
  EXPECT_EQ(ConflictCopyScenario::copyReports(s.b.installation).size(), 1u);
}

TEST_F(ConflictCopyTest, ACopyIsFoundBySearchingConflictCopyAndItsListTitleCarriesTheSuffix) {
  ConflictCopyScenario s = scenario();
  s.runEditedOnBoth();
  for (const ConflictCopyScenario::Side* side : {&s.a, &s.b}) {
    SCOPED_TRACE(side == &s.a ? "on A" : "on B");
    auto store = side->installation.openStore();
    const QStringList copies =
        ConflictCopyScenario::notesWithBody(*store, ConflictCopyScenario::body(QStringLiteral("Shopping\nLine A\nLine D")));
    ASSERT_EQ(copies.size(), 1);
    // The list's title is the summary's first line; the search reads the searchable text.
    const StoreRead<Note> copy = store->lookUp<Note>(copies.front());
    ASSERT_TRUE(copy.isFound());
    EXPECT_EQ(copy->summary.section(QLatin1Char('\n'), 0, 0), QStringLiteral("Shopping (conflict copy)"));
    EXPECT_EQ(copy->searchable, QStringLiteral("Shopping (conflict copy)\nLine A\nLine D"));

    FetchedNotesController list(*store);
    const auto search = [&](const QString& text) {
      list.setFilter(QString::fromLatin1(HardcodedFolderIdentifiers::all), text, false, FetchedNotesController::TagFilter(),
                     SortField::dateEdited, SortDirection::descending);
      list.performFetch();
      QStringList found;
      for (qint64 i = 0; i < list.count(); ++i) found.append(list.noteAtIndex(i).identifier);
      return found;
    };
    EXPECT_EQ(search(QStringLiteral("conflict copy")), copies);
    EXPECT_EQ(search(QStringLiteral("Shopping")).size(), 2);
  }
}

TEST_F(ConflictCopyTest, AnOfflineEditOfANoteDeletedElsewhereBecomesANewNote) {
  ConflictCopyScenario s = scenario();
  s.runDeletedWhileEdited();
  EXPECT_TRUE(pendingNames(s.a.installation).isEmpty());
  EXPECT_TRUE(pendingNames(s.b.installation).isEmpty());
}

TEST_F(ConflictCopyTest, APictureLeftOnTheServerByANotesDeletionGoesWithTheNoteEverywhere) {
  ConflictCopyScenario s = scenario();
  s.runDeletedLeavingAPictureBehind([&](const QStringList& names) {
    QList<CloudRecordID> ids;
    for (const QString& name : names) ids.append(CloudRecordID(name, CloudZoneID(QString::fromLatin1(kNoteZoneName))));
    ASSERT_FALSE(saveOnServer(server(), {}, ids));
  });
  EXPECT_TRUE(pendingNames(s.a.installation).isEmpty());
  EXPECT_TRUE(pendingNames(s.b.installation).isEmpty());
}

TEST_F(ConflictCopyTest, ManyNotesWithAttachmentsChangedOnBothAreSettledOneNotesFilesAtATime) {
  ConflictCopyScenario s = scenario();
  s.runManyEditedOnBoth(dir_.path() + QStringLiteral("/cloud/Downloads"));
  EXPECT_TRUE(pendingNames(s.a.installation).isEmpty());
  EXPECT_TRUE(pendingNames(s.b.installation).isEmpty());
}

// The body a note's edit meets on the server went up without the note: the note's own upload
// is refused only because its batch is, or the pull brings the body alone. The note still
// takes the server's version whole.
class BodyChangedAloneOnServer : public ConflictCopyTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BodyChangedAloneOnServer, TheNoteTakesTheServersVersionWholeAndTheEditIsACopy) {
  ConflictCopyScenario s = scenario();
  const QString password = s.a.installation.blobPassword();
  s.runBodyChangedAloneOnServer(GetParam(), [&](const QString& name, const QByteArray& body) {
    const CloudRecordID id(name, CloudZoneID(QString::fromLatin1(kNoteZoneName)));
    QMap<CloudRecordID, CloudRecord> held = fetchFromServer(server(), {id});
    ASSERT_TRUE(held.contains(id));
    CloudRecord record = held.value(id);
    record.setValue("contentBlob", CloudAsset{writeAssetFile(dir_.path() + QStringLiteral("/replaced-body"),
                                                             EncryptedContainer::encrypt(body, password))});
    ASSERT_FALSE(saveOnServer(server(), {record}));
  });
  EXPECT_TRUE(pendingNames(s.a.installation).isEmpty());
  EXPECT_TRUE(pendingNames(s.b.installation).isEmpty());
  if (HasFailure()) std::cerr << s.a.installation.log.lines().join('\n').toStdString() << "\n";
}

INSTANTIATE_TEST_SUITE_P(Moments, BodyChangedAloneOnServer, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "EditedWhilePulling" : "EditedOffline"); });

TEST_F(ConflictCopyTest, ANoteMovedWhileItsTextWasEditedElsewhereKeepsBothAndTheTitleOfTheText) {
  ConflictCopyScenario s = scenario();
  s.runMovedWhileEdited();
  EXPECT_TRUE(pendingNames(s.a.installation).isEmpty());
  EXPECT_TRUE(pendingNames(s.b.installation).isEmpty());
}

// B's user types again while B's conflicting upload is on its way: at the moment it is sent,
// and at the moment the server's refusal is on its way back.
class EditedWhileUploading : public ConflictCopyTest, public ::testing::WithParamInterface<GatedCloudContainer::InFlight> {};

TEST_P(EditedWhileUploading, TheNewestTextIsKeptInTheCopyAndTheServersVersionStays) {
  ConflictCopyScenario s = scenario();
  s.runEditedAgainWhileUploading(GetParam());
  EXPECT_TRUE(pendingNames(s.a.installation).isEmpty());
  EXPECT_TRUE(pendingNames(s.b.installation).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Moments, EditedWhileUploading,
                         ::testing::Values(GatedCloudContainer::InFlight::sent, GatedCloudContainer::InFlight::answered),
                         [](const auto& info) {
                           return std::string(info.param == GatedCloudContainer::InFlight::sent ? "WhenSent" : "WhenAnswered");
                         });

// B's uploads lose their answers when it comes back: the conflicting upload's (the pull then
// meets A's version while B's edit still waits), and then also the upload of the copy (which
// B sends again and the server already holds). Each way there is one copy.
class RetriedUploads : public ConflictCopyTest, public ::testing::WithParamInterface<int> {};

TEST_P(RetriedUploads, MakeNoSecondCopy) {
  ConflictCopyScenario s = scenario();
  s.runEditedOnBoth([&] { s.b.installation.faults->loseResponses(CloudCallKind::modifyRecords, GetParam()); });
  // The copy's upload that B never heard of goes up again, on top of the server's.
  s.b.sync();
  s.a.sync();
  EXPECT_TRUE(pendingNames(s.b.installation).isEmpty());
  for (const ConflictCopyScenario::Side* side : {&s.a, &s.b}) {
    auto store = side->installation.openStore();
    EXPECT_EQ(ConflictCopyScenario::notesWithBody(*store, ConflictCopyScenario::body(QStringLiteral("Shopping\nLine A\nLine D"))).size(), 1);
  }
  EXPECT_EQ(canonicalDump(*s.a.installation.openStore()), canonicalDump(*s.b.installation.openStore()));
}

INSTANTIATE_TEST_SUITE_P(LostAnswers, RetriedUploads, ::testing::Values(1, 2));

}  // namespace
