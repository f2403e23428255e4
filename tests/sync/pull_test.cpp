// The pull: server changes into the store, the change tokens, the broadcast, and what each
// kind of error does to the run and to the tokens.
#include <QDir>
#include <QFile>
#include <atomic>

#include "crypto/EncryptedContainer.h"
#include "foundation/ReferenceDate.h"
#include "support/Seams.h"
#include "sync/EngineTestSupport.h"
#include "sync/ServerTestSupport.h"

using namespace brimwald;
using namespace brimwald::test;
using namespace std::chrono_literals;

namespace {

// The helper records below are built in this zone. OnlyNoteZoneIsApplied makes its own second zone
// to show what happens to records outside it.
const CloudZoneID kZone(QString::fromLatin1(kNoteZoneName));

// Pads the number to eight digits, so id("Note-", 1) gives "Note-00000001". The fixed width also
// makes sorted identifiers follow their numbers, which the comparisons with posted() rely on.
QString id(const char* prefix, int n) { return QStringLiteral("%1%2").arg(QLatin1String(prefix)).arg(n, 8, 10, QLatin1Char('0')); }

class PullTest : public EngineFixture {
 protected:
  // An installation whose push only moves on, so that a run pulls what is on the server.
  Installation& makePullingInstallation(Cloud::LogMode mode = Cloud::LogMode::concise) {
    // With this push step a run uploads nothing: it goes on to the pull when the required status
    // is there and to idle when it is not. What the server holds in NoteZone is then what the test
    // put there, so record counts in the log can be exact.
    InstallationOptions options;
    options.logMode = mode;
    options.pushStep = [](Cloud& cloud) {
      cloud.transition(cloud.hasRequiredStatus() ? CloudSycState::pullCloudChanges : CloudSycState::idle);
    };
    Installation& in = makeInstallation(options);
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions return without a value and
    // cannot be used in a function that returns a reference.
    EXPECT_TRUE(runSync(in));  // sets up the zone and the blob password
    // The log, the recorded posts and the recorded calls of the set-up run are dropped, so that
    // later counts begin at zero. The settings stay, and tests read the change tokens from them as
    // the state to compare with.
    in.log.clear();
    in.recorder->clear();
    in.faults->clearCalls();
    return in;
  }

  QString assetFile(const QByteArray& bytes) {
    // The counter gives upload1, upload2 and so on, so two content records saved in one call do
    // not overwrite each other's file.
    return writeAssetFile(dir_.path() + QStringLiteral("/upload%1").arg(++assets_), bytes);
  }
  // Builds the record only; nothing reaches the server until a test passes it to saveOnServer. The
  // record has no body: that is a content record of its own, and a note pulled without one is
  // stored but not announced. The folder need not be on the server yet.
  CloudRecord note(const QString& name, const QString& text, const QString& folder = HardcodedFolderIdentifiers::unfiled) {
    CloudRecord r(QStringLiteral("note"), CloudRecordID(name, kZone));
    r.setValue("version", qint64(1));
    r.setValue("folderIdentifier", folder);
    r.setValue("summary", text);
    r.setValue("searchable", text);
    r.setValue("dateCreated", dateFromSecondsSinceReferenceDate(700000000));
    r.setValue("dateEdited", dateFromSecondsSinceReferenceDate(700000000));
    r.setValue("timeZoneIdentifier", QStringLiteral("UTC"));
    r.setValue("favorite", qint64(0));
    r.setValue("latitude", 0.0);
    r.setValue("longitude", 0.0);
    return r;
  }
  // The body is encrypted, written to a file of its own and attached as an asset. The password has
  // to be the blob password of the installation that will pull the record, or its store cannot
  // give the body back. Using the name of an existing content record makes a newer version of it.
  CloudRecord content(const QString& name, const QString& noteName, const QByteArray& body, const QString& password) {
    CloudRecord r(QStringLiteral("content"), CloudRecordID(name, kZone));
    r.setValue("noteIdentifier", noteName);
    r.setValue("contentBlob", CloudAsset{assetFile(EncryptedContainer::encrypt(body, password))});
    return r;
  }
  // A folder at the top level: the parent is set to an empty string, not left out of the record.
  CloudRecord folder(const QString& name, const QString& title) {
    CloudRecord r(QStringLiteral("folder"), CloudRecordID(name, kZone));
    r.setValue("name", title);
    r.setValue("parentIdentifier", QString());
    r.setValue("type", qint64(300));
    return r;
  }
  // Saving a tag again under the same name with another title is how the tests rename one.
  CloudRecord tag(const QString& name, const QString& title) {
    CloudRecord r(QStringLiteral("tag"), CloudRecordID(name, kZone));
    r.setValue("name", title);
    return r;
  }
  // Posts of one name, with their identifiers.
  QStringList posted(const Installation& in, const char* name, const char* key) const {
    QStringList out;
    for (const auto& e : in.recorder->entries()) {
      // The identifiers of matching posts are gathered into one list, whether a post carries a
      // string list or a single string. A post that lacks the key adds an empty string, so it
      // shows up as a mismatch instead of disappearing.
      if (e.name != QLatin1String(name)) continue;
      const QVariant value = e.userInfo.value(QString::fromLatin1(key));
      out += value.typeId() == QMetaType::QStringList ? value.toStringList() : QStringList{value.toString()};
    }
    // Sorting takes the order of the posts out of the comparison. Duplicates stay in, so an
    // identifier announced twice makes the comparison fail.
    out.sort();
    return out;
  }
  // Cuts the state lines at the first pull, so tests need not repeat the steps before it. A run
  // that pulls twice keeps both: PULL, PULL, SUBSCRIPTIONS, IDLE. A run that did not pull gives an
  // empty list. Clear the log before a second run, or the cut is made at the pull of the run
  // before.
  QStringList afterPull(const Installation& in) const {
    const QStringList states = in.stateLines();
    const qsizetype at = states.indexOf(QStringLiteral("SYNC > STATE > PULL"));
    return at < 0 ? QStringList() : states.mid(at);
  }

  // GoogleTest makes a new fixture object for each test, so the numbering starts again at one.
  int assets_ = 0;
};

// ---- changes into the store ---------------------------------------------------------------

TEST_F(PullTest, ServerChangesAreAppliedAnnouncedOnceAndNotFetchedAgain) {
  Installation& a = makePullingInstallation();
  const QString n1 = id("Note-", 1), n2 = id("Note-", 2), c1 = id("Content-", 1), c2 = id("Content-", 2);
  const QString f1 = id("Folder-", 1), t1 = id("Tag-", 1);
  // The first note names a folder that stands after it in the list, and both must still end up in
  // the store. The result converts to true on an error, hence ASSERT_FALSE for a save that has to
  // succeed.
  ASSERT_FALSE(saveOnServer(server(), {note(n1, "first", f1), content(c1, n1, "body one", a.blobPassword()), note(n2, "second"),
                                       content(c2, n2, "body two", a.blobPassword()), folder(f1, "Folder"), tag(t1, "tag")}));

  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(a.stateLines(), fullRunStateLines());
  {
    auto store = a.openStore();
    EXPECT_EQ(store->noteWithIdentifier(n1)->summary, "first");
    EXPECT_EQ(store->folderWithIdentifier(f1)->name, "Folder");
    EXPECT_EQ(store->tagWithIdentifier(t1)->name, "tag");
    EXPECT_EQ(store->contentDataForNote(n2)->data, QByteArray("body two"));
    // Applying records from the server must leave no local changes behind.
    EXPECT_TRUE(store->allChanges().empty());
  }
  EXPECT_NE(a.setting(CloudTokenKeys::privateDatabase), QString());
  EXPECT_NE(a.setting(CloudTokenKeys::noteZone), QString());
  EXPECT_EQ(posted(a, "NoteManager_NotesAdded", "NoteIdentifiers"), QStringList({n1, n2}));
  EXPECT_EQ(posted(a, "NoteManager_FolderAdded", "FolderIdentifier"), QStringList{f1});
  EXPECT_EQ(posted(a, "NoteManager_TagAdded", "TagIdentifier"), QStringList{t1});
  EXPECT_EQ(a.count("NoteManager_FoldersChanged"), 1);
  for (const auto& e : a.recorder->entries()) EXPECT_TRUE(e.onMainThread);
  // Six records changed: two notes, two contents, one folder and one tag. The next check expects a
  // single broadcast for all of them.
  EXPECT_EQ(a.log.linesStartingWith("SYNC > Pull > Record Zone Changes > Record Changed ID: ").size(), 6);
  EXPECT_EQ(a.log.linesStartingWith("SYNC > Pull > Record Zone Changes > Completion > Broadcast Notifications").size(), 1);
  EXPECT_TRUE(a.log.lines().contains("SYNC > Pull > Record Zone Changes > Completion > Success"));

  // Nothing changed: the database reports no zone and no token is written.
  const QString databaseToken = a.setting(CloudTokenKeys::privateDatabase);
  a.faults->clearCalls();
  a.recorder->clear();
  // The second run starts from the stored tokens. With no zone reported as changed, the zone fetch
  // must not be called at all.
  ASSERT_TRUE(runSync(a));
  EXPECT_TRUE(a.faults->calls(CloudCallKind::fetchRecordZoneChanges).isEmpty());
  EXPECT_EQ(a.setting(CloudTokenKeys::privateDatabase), databaseToken);
  EXPECT_EQ(a.count("NoteManager_NotesAdded"), 0);

  // A deletion and a rename.
  ASSERT_FALSE(saveOnServer(server(), {tag(t1, "renamed")}, {CloudRecordID(n1, kZone)}));
  // Only the log is cleared here. The recorder was emptied before the second run, so the posts
  // read below come from the second and third runs together.
  a.log.clear();
  ASSERT_TRUE(runSync(a));
  EXPECT_FALSE(a.openStore()->noteWithIdentifier(n1));
  EXPECT_EQ(a.openStore()->tagWithIdentifier(t1)->name, "renamed");
  EXPECT_EQ(posted(a, "NoteManager_NotesDeleted", "NoteIdentifiers"), QStringList{n1});
  EXPECT_EQ(posted(a, "NoteManager_TagUpdated", "TagIdentifier"), QStringList{t1});
  EXPECT_TRUE(a.log.lines().contains("SYNC > Pull > Record Zone Changes > Record ID Deleted (Exists): " + n1));
  EXPECT_NE(a.setting(CloudTokenKeys::privateDatabase), databaseToken);
}

// The records a push put on the server come back in the next pull: as the store holds them at
// their change tags already, their files do not come down again. A version another
// installation saved over one of them comes with its files and is applied.
TEST_F(PullTest, OwnUploadsComeBackWithoutTheirFilesAndAnotherInstallationsVersionWithThem) {
  // No options here, so the push is the engine's own and really uploads the notes added below.
  Installation& a = makeInstallation();
  ASSERT_TRUE(runSync(a));
  const QString first = a.addNote(QStringLiteral("first")), second = a.addNote(QStringLiteral("second"));
  a.faults->clearCalls();
  a.log.clear();
  ASSERT_TRUE(runSync(a));  // pushes the notes, then pulls them back
  const QStringList same = a.log.linesStartingWith("SYNC > Pull > Record Zone Changes > Record Changed (Same) ID: ");
  EXPECT_EQ(same.size(), 6) << a.log.lines().join(QChar(10)).toStdString();
  EXPECT_TRUE(a.log.linesStartingWith("SYNC > Pull > Record Zone Changes > Record Changed ID: ").isEmpty());
  // This is the check that matters for the transfer: no record was handed over together with its
  // files, although the records themselves were reported again.
  EXPECT_TRUE(a.faults->recordsHandedWithFiles().isEmpty()) << a.faults->recordsHandedWithFiles().join(' ').toStdString();
  EXPECT_TRUE(a.log.lines().contains("SYNC > Pull > Record Zone Changes > Completion > Success"));
  // addNote gives back the note's identifier only. The content's identifier is looked up so that
  // the server record can be overwritten under the same name.
  const QString firstContent = a.openStore()->contentForNote(first)->identifier;
  EXPECT_EQ(a.openStore()->contentDataForNote(second)->data, QByteArray("body: second"));

  // Another installation's body for the first note.
  ASSERT_FALSE(saveOnServer(server(), {content(firstContent, first, "from elsewhere", a.blobPassword())}));
  a.faults->clearCalls();
  a.log.clear();
  ASSERT_TRUE(runSync(a));
  // Only the overwritten content comes with its file; the records left alone are not handed over
  // again.
  EXPECT_EQ(a.faults->recordsHandedWithFiles(), QStringList{firstContent});
  EXPECT_EQ(a.openStore()->contentDataForNote(first)->data, QByteArray("from elsewhere"));
  EXPECT_EQ(a.log.linesStartingWith("SYNC > Pull > Record Zone Changes > Record Changed ID: "),
            QStringList{"SYNC > Pull > Record Zone Changes > Record Changed ID: " + firstContent});
}

// The versions a run's push wrote back are known to the pull of the same run: it meets them
// without reading their rows. The next run knows nothing of them and looks a record up again.
TEST_F(PullTest, TheUploadsOfARunAreMetAgainWithoutReadingTheirRows) {
  Installation& a = makeInstallation();
  ASSERT_TRUE(runSync(a));
  const QString first = a.addNote(QStringLiteral("first"));
  a.addNote(QStringLiteral("second"));
  // Atomics keep the flag and the counter well defined if the store hook and the log observer are
  // called on different threads.
  std::atomic<bool> pulling{false};
  std::atomic<int> rowsLookedUp{0};
  // The hook sees the text of each store read and counts those that begin by selecting
  // cloudMetadata, once the pull has started. Returning nullopt leaves the outcome of the read
  // alone, so the hook only watches.
  seams::Installed counted(seams::Point::storeRead, [&](std::string_view sql) -> std::optional<bool> {
    if (pulling && sql.starts_with("SELECT \"cloudMetadata\"")) ++rowsLookedUp;
    return std::nullopt;
  });
  a.log.setObserver([&](const QString& line) {
    if (line == QLatin1String("SYNC > STATE > PULL")) pulling = true;
  });
  a.log.clear();
  ASSERT_TRUE(runSync(a));
  EXPECT_TRUE(pulling);
  EXPECT_EQ(a.log.linesStartingWith("SYNC > Pull > Record Zone Changes > Record Changed (Same) ID: ").size(), 6);
  EXPECT_EQ(rowsLookedUp, 0);

  const QString firstContent = a.openStore()->contentForNote(first)->identifier;
  ASSERT_FALSE(saveOnServer(server(), {content(firstContent, first, "from elsewhere", a.blobPassword())}));
  // The flag is still up from the first run. Lowering it keeps reads made before the second run's
  // pull out of the count.
  pulling = false;
  ASSERT_TRUE(runSync(a));
  // The observer holds references to local variables, while the installation belongs to the
  // fixture and outlives this function, so it is taken off before they go.
  a.log.setObserver(nullptr);
  // The counter was not reset: zero from the first run plus one for the overwritten content. This
  // also shows that the hook matches the statement; if the query text changed, the zero above
  // would pass without proving anything, but this check would fail.
  EXPECT_EQ(rowsLookedUp, 1);
  EXPECT_EQ(a.openStore()->contentDataForNote(first)->data, QByteArray("from elsewhere"));
}

// A note deleted for good once the push of a run is over, before its pull meets the note's
// upload again: the upload is this installation's own, so the deletion stands and goes up.
TEST_F(PullTest, ANoteDeletedBetweenItsUploadAndThePullStaysDeleted) {
  Installation& a = makeInstallation();
  ASSERT_TRUE(runSync(a));
  const QString note = a.addNote(QStringLiteral("short-lived"));
  bool deleted = false;
  a.log.setObserver([&](const QString& line) {
    // The log line for the pull state marks the moment between the finished push and the fetch.
    // The flag limits the deletion to the first such line, even if a run should enter the pull
    // more than once.
    if (deleted || line != QLatin1String("SYNC > STATE > PULL")) return;
    deleted = true;
    // Both steps go into one request, and their order matters: emptying the trash removes the note
    // only once it has been moved there.
    SaveRequest gone;
    gone.append(SaveTransaction(SaveTransactionType::moveNotes, QStringList{note},
                                QString::fromLatin1(HardcodedFolderIdentifiers::trash)));
    gone.append(SaveTransaction(SaveTransactionType::emptyTrash));
    EXPECT_TRUE(a.openStore()->saveRequest(gone));
  });
  ASSERT_TRUE(runSync(a));
  a.log.setObserver(nullptr);
  // Without this check the test could pass or fail for the wrong reason if the observer's line was
  // not logged and the deletion did not happen.
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(a.openStore()->noteWithIdentifier(note));
  // The first run had already uploaded the note, so the server still holds it. The second run's
  // push sends the deletion, and the pull after it must not bring the note back.
  ASSERT_TRUE(runSync(a));
  EXPECT_FALSE(a.openStore()->noteWithIdentifier(note));
  EXPECT_TRUE(fetchFromServer(server(), {CloudRecordID(note, kZone)}).isEmpty());
}

TEST_F(PullTest, AnUnsafeRecordIsLoggedAndSkippedAndTheTokensMovePastIt) {
  Installation& a = makePullingInstallation();
  const QString good = id("Note-", 1);
  // Two records that must be refused stand around a good one: the first for its name, the last
  // because its type is note while its name begins like a tag's. A refusal concerns that record
  // alone and does not count as a failed pull.
  ASSERT_FALSE(saveOnServer(server(), {note(QStringLiteral("Note-bad_name"), "x"), note(good, "good"),
                                       note(QStringLiteral("Tag-") + "1", "a note under a tag's name")}));
  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(afterPull(a), stateLines({"PULL", "SUBSCRIPTIONS", "IDLE"}));
  EXPECT_TRUE(a.log.lines().contains("SYNC > Pull > Record Zone Changes > Record Rejected: Note-bad_name"));
  EXPECT_TRUE(a.log.lines().contains("SYNC > Pull > Record Zone Changes > Record Rejected: Tag-1"));
  auto store = a.openStore();
  EXPECT_TRUE(store->noteWithIdentifier(good));
  EXPECT_EQ(store->allObjects<Note>().size(), 3u);  // the two welcome notes and the good one
  EXPECT_NE(a.setting(CloudTokenKeys::noteZone), QString());

  // Since the tokens moved on, the next run reports no records, not even the rejected ones. Had
  // the tokens stayed, the same two would be fetched and refused in each run.
  a.log.clear();
  ASSERT_TRUE(runSync(a));
  EXPECT_TRUE(a.log.linesStartingWith("SYNC > Pull > Record Zone Changes > Record").isEmpty());
}

TEST_F(PullTest, ARecordThatCannotBeAppliedKeepsTheTokensAndIsFetchedAgain) {
  Installation& a = makePullingInstallation();
  const QString n1 = id("Note-", 1), c1 = id("Content-", 1), n2 = id("Note-", 2);
  ASSERT_FALSE(saveOnServer(server(), {note(n1, "one"), content(c1, n1, "body", a.blobPassword()), note(n2, "two")}));
  // The tokens left by the set-up run. They are older than the three records just saved, so
  // keeping them means that all three are fetched again.
  const QString zoneToken = a.setting(CloudTokenKeys::noteZone);
  const QString databaseToken = a.setting(CloudTokenKeys::privateDatabase);

  // Without a blob password no blob file can be written.
  const QString password = a.blobPassword();
  // The password is held in the setting and in NoteManager's cache, so both are emptied here and
  // both are put back below.
  a.putSetting(Settings::blobPassword, QString());
  NoteManager::setCachedBlobPassword(QString());
  // runSync gives true although this pull fails: it tells that the run came to its end, not that
  // all went well. The outcome is read from the states, the log and the tokens.
  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(afterPull(a), stateLines({"PULL", "IDLE"}));
  EXPECT_TRUE(a.log.lines().contains("SYNC > Pull > Record Zone Changes > Record Not Applied: " + c1));
  EXPECT_TRUE(a.log.lines().contains("SYNC > Pull > Record Zone Changes > Completion > Error > Fail"));
  EXPECT_EQ(a.setting(CloudTokenKeys::noteZone), zoneToken);
  EXPECT_EQ(a.setting(CloudTokenKeys::privateDatabase), databaseToken);
  // The other records are there; without its content no note is announced.
  EXPECT_TRUE(a.openStore()->noteWithIdentifier(n1));
  EXPECT_TRUE(a.openStore()->noteWithIdentifier(n2));
  EXPECT_FALSE(a.openStore()->contentWithIdentifier(c1));
  EXPECT_EQ(a.count("NoteManager_NotesAdded"), 0);

  a.putSetting(Settings::blobPassword, password);
  NoteManager::setCachedBlobPassword(password);
  a.log.clear();
  a.recorder->clear();
  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(afterPull(a), stateLines({"PULL", "SUBSCRIPTIONS", "IDLE"}));
  EXPECT_EQ(a.openStore()->contentDataForNote(n1)->data, QByteArray("body"));
  // Only the first note is announced, now that its content has arrived. The second has no content
  // record on the server and stays unannounced.
  EXPECT_EQ(posted(a, "NoteManager_NotesAdded", "NoteIdentifiers"), QStringList{n1});
  // All three records come again. The two notes are already stored at the same version and count
  // as the same; the content is the one that gets applied.
  EXPECT_EQ(a.log.linesStartingWith("SYNC > Pull > Record Zone Changes > Record Changed (Same) ID: ").size(), 2);
  EXPECT_NE(a.setting(CloudTokenKeys::noteZone), zoneToken);
}

TEST_F(PullTest, AFetchCutOffAfterSomeRecordsAnnouncesThemAndTheNextRunValidatesThem) {
  Installation& a = makePullingInstallation();
  QList<CloudRecord> records;
  for (int i = 1; i <= 5; ++i) records << note(id("Note-", i), QStringLiteral("note %1").arg(i));
  ASSERT_FALSE(saveOnServer(server(), records));
  const QString zoneToken = a.setting(CloudTokenKeys::noteZone);
  // The server holds five notes and the connection is cut after three. Those three stay in the
  // store, next to the two notes that were there before.
  a.faults->cutZoneFetchAfter(3);
  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(afterPull(a), stateLines({"PULL", "IDLE"}));
  EXPECT_TRUE(a.log.lines().contains("SYNC > Pull > Record Zone Changes > Completion > Error > Abort No Internet"));
  EXPECT_EQ(a.openStore()->allObjects<Note>().size(), 2u + 3u);
  EXPECT_EQ(a.count("NoteManager_NotesUpdated") + a.count("NoteManager_NotesAdded"), 0);  // notes without content
  EXPECT_EQ(a.setting(CloudTokenKeys::noteZone), zoneToken);  // no newer token came

  a.log.clear();
  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(a.openStore()->allObjects<Note>().size(), 2u + 5u);
  // The unchanged token brings all five notes again: three are met as the same and two are new.
  // Keeping the token costs a repeated fetch but loses no record.
  EXPECT_EQ(a.log.linesStartingWith("SYNC > Pull > Record Zone Changes > Record Changed (Same) ID: ").size(), 3);
  EXPECT_EQ(a.log.linesStartingWith("SYNC > Pull > Record Zone Changes > Record Changed ID: ").size(), 2);
}

TEST_F(PullTest, OnlyNoteZoneIsApplied) {
  Installation& a = makePullingInstallation();
  const CloudZoneID stray(QStringLiteral("Stray"));
  CloudRecord elsewhere(QStringLiteral("note"), CloudRecordID(id("Note-", 9), stray));
  elsewhere.setValue("summary", QStringLiteral("x"));
  // The arguments are zones to save, zones to delete and records to save, so the zone and its
  // record are created in one call.
  ASSERT_FALSE(modifyServer(server(), {CloudRecordZone{stray}}, {}, {elsewhere}));
  const QString zoneToken = a.setting(CloudTokenKeys::noteZone);
  const QString databaseToken = a.setting(CloudTokenKeys::privateDatabase);
  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(afterPull(a), stateLines({"PULL", "SUBSCRIPTIONS", "IDLE"}));
  EXPECT_FALSE(a.openStore()->noteWithIdentifier(id("Note-", 9)));
  // Nothing changed in NoteZone, so its own token has no reason to move.
  EXPECT_EQ(a.setting(CloudTokenKeys::noteZone), zoneToken);
  // Nothing of "NoteZone" waits behind the database token, so it moves on.
  EXPECT_NE(a.setting(CloudTokenKeys::privateDatabase), databaseToken);
}

// ---- errors -------------------------------------------------------------------------------

struct ZoneErrorCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores, and it
  // must be unique in the table.
  const char* label;
  CloudErrorCode code;
  // Three cases differ: no value means the server named no delay, zero is logged as a delay of 0
  // seconds, and a positive delay makes the pull wait. The table covers the first two;
  // ARetryDelayKeepsThePullWaitingAndPullsAgainAfterIt covers the third.
  std::optional<double> retryAfter;
  // Begins with the failed pull. Exactly two entries, PULL and IDLE, mean that the run stopped at
  // the error, and the test uses that length to decide whether to compare the tokens.
  QStringList statesAfterPull;
  const char* actionLine;  // after "SYNC > Pull > Record Zone Changes > Completion > Error > "
  const char* errorNotification;  // posted at the end of the run, or null
};

// Joins the pull fixture with the table's rows, so each row runs as a test of its own with a fresh
// fixture.
class PullZoneErrors : public PullTest, public ::testing::WithParamInterface<ZoneErrorCase> {};

TEST_P(PullZoneErrors, ActOnTheErrorAndKeepTheStoredZoneToken) {
  const ZoneErrorCase& c = GetParam();
  Installation& a = makePullingInstallation();
  ASSERT_FALSE(saveOnServer(server(), {note(id("Note-", 1), "one")}));
  const QString zoneToken = a.setting(CloudTokenKeys::noteZone);
  const QString databaseToken = a.setting(CloudTokenKeys::privateDatabase);
  // The fault hits the first zone fetch only: in the rows that start over, the second pull goes
  // through and reaches the subscriptions.
  a.faults->failCalls(CloudCallKind::fetchRecordZoneChanges, c.code, c.retryAfter);
  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(afterPull(a), c.statesAfterPull);
  EXPECT_TRUE(a.log.lines().contains(QStringLiteral("SYNC > Pull > Record Zone Changes > Completion > Error > ") +
                                     QLatin1String(c.actionLine)))
      << a.log.lines().join('\n').toStdString();
  // A null entry means that notifications are not checked for this row, not that none may be
  // posted.
  if (c.errorNotification) {
    EXPECT_EQ(a.count(c.errorNotification), 1);
  }
  // Rows with more states pull a second time with success, and that pull may store newer tokens,
  // so they are left out of this comparison.
  if (c.statesAfterPull.size() == 2) {  // the run ended at the error
    EXPECT_EQ(a.setting(CloudTokenKeys::noteZone), zoneToken);
    EXPECT_EQ(a.setting(CloudTokenKeys::privateDatabase), databaseToken);
  }
}

// The rows fall into three groups. Network, quota, internal and undelayed retry errors end the
// run. An expired token and a missing zone go through RESET FETCHING and then start over from the
// account status. A lost sign-in starts over as well, but without the reset. When adding a row,
// keep the state list complete up to IDLE.
INSTANTIATE_TEST_SUITE_P(
    Table, PullZoneErrors,
    ::testing::Values(
        ZoneErrorCase{"networkUnavailable", CloudErrorCode::networkUnavailable, {}, stateLines({"PULL", "IDLE"}), "Abort No Internet", nullptr},
        ZoneErrorCase{"networkFailure", CloudErrorCode::networkFailure, {}, stateLines({"PULL", "IDLE"}), "Abort No Internet", nullptr},
        ZoneErrorCase{"quotaExceeded", CloudErrorCode::quotaExceeded, {}, stateLines({"PULL", "IDLE"}), "Fail", "Cloud_Error_QuotaExceeded"},
        ZoneErrorCase{"internalError", CloudErrorCode::internalError, {}, stateLines({"PULL", "IDLE"}), "Fail", nullptr},
        ZoneErrorCase{"serviceUnavailableWithoutDelay", CloudErrorCode::serviceUnavailable, {}, stateLines({"PULL", "IDLE"}), "Retry",
                      "Cloud_Error_ServiceUnavailable"},
        ZoneErrorCase{"rateLimitedWithZeroDelay", CloudErrorCode::requestRateLimited, 0.0, stateLines({"PULL", "IDLE"}),
                      "Retry Delay: 0 seconds", nullptr},
        ZoneErrorCase{"changeTokenExpired", CloudErrorCode::changeTokenExpired, {},
                      stateLines({"PULL", "RESET FETCHING", "ACCOUNT STATUS", "USER", "RECORD ZONES", "PUSH", "PULL", "SUBSCRIPTIONS", "IDLE"}),
                      "Resync From Scratch", nullptr},
        ZoneErrorCase{"notAuthenticated", CloudErrorCode::notAuthenticated, {},
                      stateLines({"PULL", "ACCOUNT STATUS", "USER", "RECORD ZONES", "PUSH", "PULL", "SUBSCRIPTIONS", "IDLE"}),
                      "Re-authenticate", nullptr},
        ZoneErrorCase{"zoneNotFound", CloudErrorCode::zoneNotFound, {},
                      stateLines({"PULL", "RESET FETCHING", "ACCOUNT STATUS", "USER", "RECORD ZONES", "PUSH", "PULL", "SUBSCRIPTIONS", "IDLE"}),
                      "Resync From Scratch", nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(PullTest, ARetryDelayKeepsThePullWaitingAndPullsAgainAfterIt) {
  Installation& a = makePullingInstallation();
  ASSERT_FALSE(saveOnServer(server(), {note(id("Note-", 1), "one")}));
  a.faults->failCalls(CloudCallKind::fetchRecordZoneChanges, CloudErrorCode::requestRateLimited, 30.0);
  // The sync is started directly because the run cannot reach idle until the test moves the clock
  // on.
  a.cloud->sync(CloudSyncPurpose::userInitiated);
  // Waits for both the log line and an empty operation queue, so that the failed fetch is finished
  // before the state is read and the clock is moved.
  ASSERT_TRUE(pumpUntil([&] {
    return a.log.lines().contains("SYNC > Pull > Record Zone Changes > Completion > Error > Retry Delay: 30 seconds") &&
           a.cloud->operationQueue().isEmpty();
  }));
  EXPECT_EQ(a.cloud->syncState(), CloudSycState::pullCloudChanges);
  EXPECT_FALSE(a.openStore()->noteWithIdentifier(id("Note-", 1)));
  // The delay is given in seconds and the test clock in milliseconds, so 30.0 becomes 30'000. No
  // real time passes.
  mainQueue_.queue().advance(30'000);
  ASSERT_TRUE(waitUntilIdle(a));
  // The first PULL is the failed attempt and the second the repeat after the delay. The run does
  // not go back to the account status in between.
  EXPECT_EQ(afterPull(a), stateLines({"PULL", "PULL", "SUBSCRIPTIONS", "IDLE"}));
  EXPECT_TRUE(a.openStore()->noteWithIdentifier(id("Note-", 1)));
}

TEST_F(PullTest, DatabaseFetchErrorsResetOnAnExpiredTokenAndOtherwiseGoOnToTheSubscriptions) {
  Installation& a = makePullingInstallation();
  // The same code from the zone fetch sends the run back to the account status. From the database
  // fetch it is logged and posted, and the run goes on to the subscriptions.
  a.faults->failCalls(CloudCallKind::fetchDatabaseChanges, CloudErrorCode::notAuthenticated);
  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(afterPull(a), stateLines({"PULL", "SUBSCRIPTIONS", "IDLE"}));
  EXPECT_EQ(a.count("Cloud_Error_NotAuthenticated"), 1);
  EXPECT_EQ(a.log.linesStartingWith("SYNC > Pull > Database Changes > Completion > Error: ").size(), 1);

  // Without this, afterPull would cut at the pull of the first run and return the states of both
  // runs.
  a.log.clear();
  a.faults->forceChangeTokenExpired(CloudCallKind::fetchDatabaseChanges);
  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(afterPull(a), stateLines({"PULL", "RESET FETCHING", "ACCOUNT STATUS", "USER", "RECORD ZONES", "PUSH", "PULL",
                                      "SUBSCRIPTIONS", "IDLE"}));
}

TEST_F(PullTest, ANoteZoneDeletedOnTheServerIsCreatedAgain) {
  Installation& a = makePullingInstallation();
  // The first list, zones to save, is empty; the second deletes NoteZone with whatever it holds.
  ASSERT_FALSE(modifyServer(server(), {}, {kZone}));
  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(afterPull(a), stateLines({"PULL", "RESET FETCHING", "ACCOUNT STATUS", "USER", "RECORD ZONES", "PUSH", "PULL",
                                      "SUBSCRIPTIONS", "IDLE"}));
  EXPECT_TRUE(a.cloud->status().hasRequiredRecordZones);
  // The calls of the set-up run were cleared, so the one call counted here is the one that creates
  // the zone again.
  EXPECT_EQ(a.faults->calls(CloudCallKind::modifyRecordZones).size(), 1);
}

}  // namespace
