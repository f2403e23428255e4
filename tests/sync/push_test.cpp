// The push of the upload queue against the embedded backend, with faults injected: batches,
// the records on the server, written-back change tags, conflicts, unknown items, retries,
// smaller batches, lost responses and edits made while an upload is in flight.
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <atomic>

#include "store/ObjectStore.h"
#include "store/UploadQueueReads.h"
#include "support/Seams.h"
#include "sync/CloudPushUpload.h"
#include "sync/PushTestSupport.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

using Kind = CloudCallKind;

// The tests compare three views of a sync: the local store, the embedded server's records, and the
// calls and log lines recorded on the way. The helpers below read each view afresh on every call,
// so they can be used before and after a run.
class PushTest : public EngineFixture {
 protected:
  // An installation whose first run set up the account (zone, blob password, subscription).
  // Its pull is left out (it goes straight on to the subscriptions), so that what the tests
  // see locally is the push's own doing.
  Installation& ready() {
    InstallationOptions options;
    options.pullStep = [](Cloud& cloud) { cloud.transition(CloudSycState::createSubscriptions); };
    Installation& in = makeInstallation(options);
    // An EXPECT, because ASSERT returns without a value and cannot be used in a function that
    // returns a reference.
    EXPECT_TRUE(runSync(in));
    // Drops the calls, log lines and notifications of the setup run, so that a test's counts start
    // from zero.
    in.faults->clearCalls();
    in.log.clear();
    in.recorder->clear();
    return in;
  }

  // The push's uploads (not the blob-password step's).
  QList<CloudCall> uploads(Installation& in) {
    QList<CloudCall> out;
    for (const CloudCall& call : in.faults->calls(Kind::modifyRecords)) {
      const QStringList purse{QString::fromLatin1(HardcodedPurseIdentifiers::blobPassword)};
      // Skips a call that deletes nothing and saves either nothing or the blob password's purse
      // alone. A call with deletions and no saves still counts as an upload.
      if ((call.recordNames.isEmpty() || call.recordNames == purse) && call.deletedRecordNames.isEmpty()) continue;
      out.append(call);
    }
    return out;
  }

  // (records saved, records deleted) of every upload.
  std::vector<std::pair<int, int>> uploadSizes(Installation& in) {
    std::vector<std::pair<int, int>> sizes;
    for (const CloudCall& call : uploads(in)) sizes.push_back({int(call.recordNames.size()), int(call.deletedRecordNames.size())});
    return sizes;
  }

  // The state entered right after the first push of the log.
  QString stateAfterFirstPush(Installation& in) {
    // Looks at the whole log, so a test that has run several syncs must clear the log first to ask
    // about the latest one. The result is empty if there was no push or nothing followed it. A
    // push that continues with another batch gives "PUSH", and one that is finished gives, for
    // example, "PULL".
    const QStringList states = in.stateLines();
    const qsizetype push = states.indexOf(QStringLiteral("SYNC > STATE > PUSH"));
    if (push < 0 || push + 1 >= states.size()) return {};
    return states[push + 1].mid(QStringLiteral("SYNC > STATE > ").size());
  }

  bool assetsFolderExists(Installation& in) { return QFileInfo::exists(in.cloud->temporaryPushAssetsURL()); }

  // A missing record and a record without a name both give an empty string, so comparing with an
  // expected name also checks that the record exists.
  QString serverName(const QString& tag) {
    const auto record = serverRecord(server(), tag);
    return record ? record->record.stringValue("name").value_or(QString()) : QString();
  }
  // Opens a new store for each call, so it reads what has been saved rather than what an older
  // connection still sees.
  QString localTagName(Installation& in, const QString& tag) {
    const auto row = in.openStore()->tagWithIdentifier(tag);
    return row ? row->name : QString();
  }
  std::optional<QString> serverChangeTag(const QString& name) {
    const auto record = serverRecord(server(), name);
    return record ? record->record.recordChangeTag() : std::nullopt;
  }

  // Changes a record on the server as another installation would (with its current tag).
  void changeOnServer(const QString& name, const char* key, const QString& value) {
    // Starts from the record as the server holds it, change tag included, so the server accepts
    // the change. The record gets a new tag by this, which makes the tag that an installation
    // remembers out of date. modifyServerRecords returns a value when it fails.
    auto record = serverRecord(server(), name);
    ASSERT_TRUE(record.has_value());
    CloudRecord changed = record->record;
    changed.setValue(QString::fromLatin1(key), value);
    ASSERT_FALSE(modifyServerRecords(server(), {changed}).has_value());
  }
};

// ---- the accepted batch ---------------------------------------------------------------------

TEST_F(PushTest, AnAcceptedBatchPutsTheRecordsOnTheServerAndWritesTheirChangeTagsBack) {
  Installation& a = ready();
  // One note queues three records: the note, its content and its attachment. With the tag this
  // makes the four additions in the log below.
  const QString note = a.addNote(QStringLiteral("first"));
  const QString tag = addTags(a, 1).front();
  auto store = a.openStore();
  const QString content = store->contentForNote(note)->identifier;
  const QString attachment = store->attachmentIdentifiersForNote(note).front();

  ASSERT_TRUE(runSync(a));
  const auto onServer = serverRecords(server());
  for (const QString& name : {note, content, attachment, tag}) {
    SCOPED_TRACE(name.toStdString());
    ASSERT_TRUE(onServer.count(name));
    EXPECT_EQ(onServer.at(name).record.int64Value("version"), 1);
    EXPECT_TRUE(onServer.at(name).record.recordChangeTag().has_value());
    // The tag that the server gave the record must be stored locally, as the next upload of the
    // object is checked against it.
    EXPECT_EQ(localChangeTag(a, name), onServer.at(name).record.recordChangeTag());
  }
  EXPECT_EQ(onServer.at(note).record.stringValue("summary"), QStringLiteral("first"));
  // The assets hold the store's sealed files byte for byte.
  QFile body(*store->contentFilePath(content));
  ASSERT_TRUE(body.open(QIODevice::ReadOnly));
  EXPECT_EQ(onServer.at(content).assets.at("contentBlob"), body.readAll());
  EXPECT_EQ(onServer.at(attachment).assets.size(), 3u);

  EXPECT_TRUE(pendingNames(a).isEmpty());
  EXPECT_FALSE(assetsFolderExists(a));
  ASSERT_EQ(uploads(a).size(), 1);
  // Atomic means that the batch is saved as a whole or not at all. The save policy makes the
  // server refuse a record whose change tag is no longer the current one, which is what the
  // conflict tests rely on.
  EXPECT_TRUE(uploads(a).front().atomic);
  EXPECT_EQ(uploads(a).front().savePolicy, CloudSavePolicy::ifServerRecordUnchanged);
  // Two count lines for one upload: after the success the push is entered again, finds the queue
  // empty and ends without sending anything.
  const QStringList lines = a.log.linesStartingWith("SYNC > Push > ");
  EXPECT_EQ(lines, QStringList({"SYNC > Push > Logged Changes > Adds: 4, Deletes: 0, Updates: 0",
                                "SYNC > Push > Max Batch Size > 400",
                                "SYNC > Push > Actual > Save Count: 4, Delete Count: 0",
                                "SYNC > Push > Completion > Success",
                                "SYNC > Push > Logged Changes > Adds: 0, Deletes: 0, Updates: 0"}));
  EXPECT_EQ(a.cloud->modifyMaximumBatchSize(), Cloud::defaultMaximumBatchSize);

  // The next change of the object goes up on top of the written-back change tag.
  editNote(a, note, QStringLiteral("second"));
  // Read before the run, so that the comparison below shows that the server gave the record a new
  // tag. The absence of an error line shows that the edit was sent with the tag written back by
  // the first run, not refused as a conflict.
  const auto before = serverChangeTag(note);
  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(a.log.linesStartingWith("SYNC > Push > Completion > Error").size(), 0);
  EXPECT_EQ(serverRecord(server(), note)->record.stringValue("summary"), QStringLiteral("second"));
  EXPECT_NE(serverChangeTag(note), before);
  EXPECT_EQ(localChangeTag(a, note), serverChangeTag(note));
}

TEST_F(PushTest, BatchesTakeAddsThenUpdatesThenDeletesUpToTheLimit) {
  // The limit of 400 covers saves and deletions together. In the second case the first upload
  // takes the 300 additions and 100 of the 200 updates; the second takes the other 100 updates
  // and, with room left, the 50 deletions. In the first case 400 additions go first, then 50 with
  // the 10 deletions.
  struct Case {
    int adds, updates, deletes;
    std::vector<std::pair<int, int>> expected;  // (saves, deletes) per upload
  } cases[] = {
      {450, 0, 10, {{400, 0}, {50, 10}}},
      {300, 200, 50, {{400, 0}, {100, 50}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.adds << "/" << c.updates << "/" << c.deletes);
    Installation& a = ready();
    const QStringList existing = addTags(a, c.updates + c.deletes, QStringLiteral("old"));
    // The old tags must be on the server before they are renamed and deleted, so that these edits
    // go up as updates and deletions of known records.
    ASSERT_TRUE(runSync(a));
    renameTags(a, existing.mid(0, c.updates), QStringLiteral("renamed"));
    deleteTags(a, existing.mid(c.updates));
    const QStringList added = addTags(a, c.adds, QStringLiteral("new"));
    // uploadSizes reads all recorded calls, so the upload of the old tags is removed from them
    // first.
    a.faults->clearCalls();
    ASSERT_TRUE(runSync(a));
    EXPECT_EQ(uploadSizes(a), c.expected);
    EXPECT_TRUE(pendingNames(a).isEmpty());
    const auto onServer = serverRecords(server());
    for (const QString& tag : existing.mid(0, c.updates)) EXPECT_EQ(onServer.at(tag).record.stringValue("name"), "renamed");
    for (const QString& tag : existing.mid(c.updates)) EXPECT_FALSE(onServer.count(tag));
    for (const QString& tag : added) EXPECT_TRUE(onServer.count(tag));
  }
}

TEST_F(PushTest, ABatchWhoseObjectsAreAllGoneLeavesTheQueueWithoutAnUpload) {
  Installation& a = ready();
  const QStringList tags = addTags(a, 3);
  auto store = a.openStore();
  // Removes the objects straight from the table instead of through a delete transaction, so the
  // queue keeps three additions that point at nothing. The write fails unless exactly three rows
  // went.
  ASSERT_TRUE(store->write([&](db::Connection& c) {
    return objects::remove<Tag>(c, db::Predicate::in(RealmTagKeys::identifier, tags)).value_or(0) == 3;
  }));
  ASSERT_TRUE(runSync(a));
  // No record can be built for these rows, so there is nothing to send. The rows still have to
  // leave the queue, or each later push would meet them again.
  EXPECT_TRUE(uploads(a).isEmpty());
  EXPECT_TRUE(pendingNames(a).isEmpty());
  EXPECT_EQ(stateAfterFirstPush(a), QStringLiteral("PULL"));
}

TEST_F(PushTest, AnObjectDeletedAndMadeAgainIsSavedNotDeleted) {
  Installation& a = ready();
  const QString tag = addTags(a, 1).front();
  ASSERT_TRUE(runSync(a));
  deleteTags(a, {tag});
  SaveRequest again;
  again.append(SaveTransaction(SaveTransactionType::addTag, Tag(tag, QStringLiteral("back again"))));
  ASSERT_TRUE(save(a, again));
  // Both rows carry the same identifier. If the deletion took effect after the save, the server
  // would lose the tag and serverName below would be empty.
  ASSERT_EQ(queueRows(a).size(), 2u);  // the deletion and the later add

  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(serverName(tag), QStringLiteral("back again"));
  EXPECT_EQ(localTagName(a, tag), QStringLiteral("back again"));
  EXPECT_TRUE(pendingNames(a).isEmpty());
}

// ---- edits while an upload is in flight -------------------------------------------------------

TEST_F(PushTest, AnEditMadeWhileTheUploadIsInFlightGoesUpWithTheNextBatch) {
  Installation& a = ready();
  const QString note = a.addNote(QStringLiteral("v0"));
  ASSERT_TRUE(runSync(a));
  editNote(a, note, QStringLiteral("v1"));

  // The gate is closed before the sync starts, so the upload cannot slip through. Once the held
  // call is seen, its records with v1 are already built, and the v2 edit can reach the server in a
  // later upload alone.
  a.gate->hold(Kind::modifyRecords);
  a.cloud->sync(CloudSyncPurpose::userInitiated);
  ASSERT_TRUE(waitForHeldCall(a, Kind::modifyRecords));
  editNote(a, note, QStringLiteral("v2"));
  a.gate->release(Kind::modifyRecords);
  ASSERT_TRUE(waitUntilIdle(a));

  // The answer to the v1 upload may remove the row that was sent, but not the one queued
  // meanwhile, or v2 would stay on this side. v2 then goes up on the change tag that came back for
  // v1, which is why no conflict appears in the log.
  EXPECT_EQ(serverRecord(server(), note)->record.stringValue("summary"), QStringLiteral("v2"));
  EXPECT_EQ(a.openStore()->noteWithIdentifier(note)->summary, QStringLiteral("v2"));
  EXPECT_EQ(localChangeTag(a, note), serverChangeTag(note));
  EXPECT_TRUE(pendingNames(a).isEmpty());
  EXPECT_EQ(a.log.linesStartingWith("SYNC > Push > Completion > Error").size(), 0);
}

// The log line before each batch gives the queue's rows of each type. The push counts the
// queue once and carries the counts from batch to batch; edits saved between two batches
// (another connection's writes) still show in the next line. Every line says what the queue
// holds at that moment, and a batch that follows one without edits walks no queue to say it.
TEST_F(PushTest, TheLoggedQueueCountsFollowEditsMadeBetweenBatchesWithoutCountingEveryBatch) {
  Installation& a = ready();
  const QStringList tags = addTags(a, 1300);
  const QString prefix = QStringLiteral("SYNC > Push > Logged Changes > ");
  std::atomic<bool> observing{false};
  std::atomic<int> countsRead{0};
  // Counts the engine's count queries on the Change table. Those made by the log observer itself
  // are left out through observing, and the nullopt returned each time means that the seam decides
  // nothing about the read.
  seams::Installed counted(seams::Point::storeRead, [&](std::string_view sql) -> std::optional<bool> {
    if (!observing && sql.starts_with("SELECT count(*) FROM \"Change\"")) ++countsRead;
    return std::nullopt;
  });
  struct Logged {
    QString line, actual;
    int countsRead;
  };
  std::vector<Logged> logged;
  int successes = 0;
  a.log.setObserver([&](const QString& line) {
    if (line.startsWith(prefix)) {
      // The observer runs while the log line is being written, so a new store opened here sees the
      // queue as it is at that moment.
      observing = true;
      auto store = a.openStore();
      const qint64 adds = changeCountOfType(*store, ChangeType::added).orNothing().value_or(-1);
      const qint64 deletes = changeCountOfType(*store, ChangeType::deleted).orNothing().value_or(-1);
      const qint64 updates = changeCountOfType(*store, ChangeType::updated).orNothing().value_or(-1);
      observing = false;
      // exchange(0) takes the number of count queries since the previous line and starts again
      // from zero, so each entry holds the cost of its own batch.
      logged.push_back({line, prefix + QStringLiteral("Adds: %1, Deletes: %2, Updates: %3").arg(adds).arg(deletes).arg(updates),
                        countsRead.exchange(0)});
    } else if (line == QLatin1String("SYNC > Push > Completion > Success") && ++successes == 1) {
      // Between the first two batches: a tag of the first batch renamed, one still queued
      // deleted, two new ones.
      renameTags(a, {tags.front()}, QStringLiteral("renamed"));
      deleteTags(a, {tags.back()});
      addTags(a, 2, QStringLiteral("during"));
    }
  });
  ASSERT_TRUE(runSync(a));
  // The observer refers to local variables of this test, so it is detached as soon as the run is
  // over.
  a.log.setObserver(nullptr);

  // After the first 400 go up, 900 additions are left. Deleting the last tag replaces its addition
  // with a deletion and two new tags join: 900 - 1 + 2 = 901, with one deletion and one update.
  // The next two batches take 400 additions each, leaving 501 and then 101; the last 103 rows fit
  // in one batch.
  const QStringList expected{prefix + "Adds: 1300, Deletes: 0, Updates: 0", prefix + "Adds: 901, Deletes: 1, Updates: 1",
                             prefix + "Adds: 501, Deletes: 1, Updates: 1", prefix + "Adds: 101, Deletes: 1, Updates: 1",
                             prefix + "Adds: 0, Deletes: 0, Updates: 0"};
  // (A run that follows finds the queue empty.)
  ASSERT_GE(logged.size(), size_t(expected.size()));
  for (size_t i = 0; i < logged.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "batch " << i + 1);
    EXPECT_EQ(logged[i].line, logged[i].actual);
    // Any further lines come from pushes that found nothing to send, so they are compared with the
    // last expected entry, the empty queue.
    EXPECT_EQ(logged[i].line, expected[std::min(qsizetype(i), expected.size() - 1)]);
  }
  EXPECT_GT(logged[0].countsRead, 0) << "the first batch counts";
  EXPECT_GT(logged[1].countsRead, 0) << "the edits have the next batch count again";
  EXPECT_EQ(logged[2].countsRead, 0) << "a batch after one without edits carries the counts";
  EXPECT_EQ(logged[3].countsRead, 0) << "a queue that fits in the batch is not counted";
  EXPECT_TRUE(pendingNames(a).isEmpty());
  EXPECT_EQ(serverName(tags.front()), QStringLiteral("renamed"));
  EXPECT_FALSE(serverRecord(server(), tags.back()).has_value());
}

TEST_F(PushTest, AnObjectDeletedWhileInFlightDoesNotKeepTheOthersFromTheirChangeTags) {
  Installation& a = ready();
  const QStringList tags = addTags(a, 3);
  a.gate->hold(Kind::modifyRecords);
  a.cloud->sync(CloudSyncPurpose::userInitiated);
  ASSERT_TRUE(waitForHeldCall(a, Kind::modifyRecords));
  // The tag is already part of the held upload, so the server will save it although its local row
  // is gone. Writing the change tags back has to pass over the missing object and still reach the
  // other two.
  deleteTags(a, {tags[0]});
  a.gate->release(Kind::modifyRecords);
  ASSERT_TRUE(waitUntilIdle(a));

  for (const QString& tag : tags.mid(1)) EXPECT_EQ(localChangeTag(a, tag), serverChangeTag(tag));
  EXPECT_FALSE(serverRecord(server(), tags[0]).has_value());  // deleted by the next batch
  EXPECT_TRUE(pendingNames(a).isEmpty());
}

// ---- conflicts --------------------------------------------------------------------------------

TEST_F(PushTest, AConflictWithTheServersRecordAppliesItLocallyAndDropsTheRow) {
  Installation& a = ready();
  const QString tag = addTags(a, 1).front();
  ASSERT_TRUE(runSync(a));
  // The server's record changes first, so the rename below goes up with a change tag that is out
  // of date and is refused.
  changeOnServer(tag, "name", QStringLiteral("server name"));
  renameTags(a, {tag}, QStringLiteral("local name"));
  // Cleared after the local rename, so that the single tagUpdated counted below comes from
  // applying the server's record and not from the rename.
  a.recorder->clear();
  a.faults->clearCalls();

  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(localTagName(a, tag), QStringLiteral("server name"));
  EXPECT_EQ(serverName(tag), QStringLiteral("server name"));
  EXPECT_EQ(localChangeTag(a, tag), serverChangeTag(tag));
  EXPECT_TRUE(pendingNames(a).isEmpty());
  EXPECT_EQ(a.log.linesStartingWith("SYNC > Push > Completion > Error > Process Partials > Resolve Conflict > Server Wins > Record ID: " + tag).size(), 1);
  EXPECT_EQ(a.count(NoteManagerNotifications::tagUpdated), 1);
  EXPECT_EQ(a.cloud->modifyMaximumBatchSize(), Cloud::defaultMaximumBatchSize);
  // The conflict cost one refused upload; nothing was sent again for the tag.
  EXPECT_EQ(uploads(a).size(), 1);
}

TEST_F(PushTest, AConflictWithANewerLocalChangeTakesTheServersTagAndSendsTheNewerChange) {
  Installation& a = ready();
  const QString tag = addTags(a, 1).front();
  ASSERT_TRUE(runSync(a));
  renameTags(a, {tag}, QStringLiteral("first"));

  a.gate->hold(Kind::modifyRecords);
  a.cloud->sync(CloudSyncPurpose::userInitiated);
  ASSERT_TRUE(waitForHeldCall(a, Kind::modifyRecords));
  // The held upload carries "first" with the old tag, so this change on the server makes it fail.
  // "second" is queued while the upload waits and is therefore newer than the row that was
  // refused.
  changeOnServer(tag, "name", QStringLiteral("other installation"));
  renameTags(a, {tag}, QStringLiteral("second"));
  a.gate->release(Kind::modifyRecords);
  ASSERT_TRUE(waitUntilIdle(a));

  // Here the server's value must not overwrite the local one. The server's change tag is taken
  // over and "second" is sent on top of it, so "other installation" is replaced in the end.
  EXPECT_EQ(serverName(tag), QStringLiteral("second"));
  EXPECT_EQ(localTagName(a, tag), QStringLiteral("second"));
  EXPECT_EQ(localChangeTag(a, tag), serverChangeTag(tag));
  EXPECT_TRUE(pendingNames(a).isEmpty());
}

TEST_F(PushTest, AConflictWithoutTheServersRecordNeverDeletesAndEndsWithBothSidesEqual) {
  Installation& a = ready();
  const QString known = addTags(a, 1, QStringLiteral("known")).front();
  ASSERT_TRUE(runSync(a));
  renameTags(a, {known}, QStringLiteral("renamed"));
  const QString fresh = addTags(a, 1, QStringLiteral("fresh")).front();

  // The known tag (sent with its change tag) is sent again as a fresh record, which the
  // server answers with its version; the fresh one (no change tag to forget) waits.
  a.faults->failItems({known}, CloudErrorCode::serverRecordChanged);
  ASSERT_TRUE(runSync(a));
  // The rename is lost on purpose. The injected refusal brings no server record, so the change tag
  // is forgotten and the tag goes up as new. The server already has it and refuses with its own
  // record, and that record, still named known0, wins.
  EXPECT_EQ(localTagName(a, known), QStringLiteral("known0"));
  EXPECT_EQ(serverName(known), QStringLiteral("known0"));
  EXPECT_EQ(localChangeTag(a, known), serverChangeTag(known));
  EXPECT_TRUE(serverRecord(server(), fresh).has_value());
  EXPECT_TRUE(pendingNames(a).isEmpty());
  EXPECT_EQ(a.log.linesStartingWith("SYNC > Push > Completion > Error > Process Partials > Resolve Conflict > Delete").size(), 0);

  const QString other = addTags(a, 1, QStringLiteral("other")).front();
  a.faults->failItems({other}, CloudErrorCode::serverRecordChanged);
  a.log.clear();
  ASSERT_TRUE(runSync(a));
  // This tag has not been on the server, so there is no change tag to drop and sending it again at
  // once would be the same request. It stays queued, the run goes on to the pull, and the next run
  // sends it.
  EXPECT_EQ(pendingNames(a), QStringList({other}));
  EXPECT_EQ(localTagName(a, other), QStringLiteral("other0"));
  EXPECT_EQ(stateAfterFirstPush(a), QStringLiteral("PULL"));
  ASSERT_TRUE(runSync(a));
  EXPECT_EQ(serverName(other), QStringLiteral("other0"));
  EXPECT_TRUE(pendingNames(a).isEmpty());
}

// ---- unknown items ----------------------------------------------------------------------------

TEST_F(PushTest, EditingAnObjectThatAnotherInstallationDeletedAppliesTheDeletion) {
  Installation& a = ready();
  const QString note = a.addNote(QStringLiteral("doomed"));
  auto store = a.openStore();
  const QString content = store->contentForNote(note)->identifier;
  ASSERT_TRUE(runSync(a));
  // Deletes the records behind this installation's back. Since ready() leaves the pull's work out,
  // the local deletion checked below can come from the push's answer alone.
  ASSERT_FALSE(modifyServerRecords(server(), {}, {CloudRecordID(note, noteZone()), CloudRecordID(content, noteZone())}));
  editNote(a, note, QStringLiteral("edited meanwhile"));
  a.recorder->clear();

  ASSERT_TRUE(runSync(a));
  EXPECT_FALSE(a.openStore()->noteWithIdentifier(note).has_value());
  EXPECT_FALSE(a.openStore()->contentWithIdentifier(content).has_value());
  EXPECT_TRUE(pendingNames(a).isEmpty());
  // The edit must not bring the note back: sending it again as a new record would undo the other
  // installation's deletion.
  EXPECT_FALSE(serverRecord(server(), note).has_value());
  EXPECT_EQ(a.count(NoteManagerNotifications::notesDeleted), 1);
  // The pull of the same run still ran.
  EXPECT_TRUE(a.stateLines().contains("SYNC > STATE > PULL"));
}

TEST_F(PushTest, ADeletionAnsweredUnknownItemIsDone) {
  Installation& a = ready();
  const QString tag = addTags(a, 1).front();
  ASSERT_TRUE(runSync(a));
  deleteTags(a, {tag});
  a.faults->clearCalls();
  // The server says that it does not know the record, which is the state a deletion wants to
  // reach. The row is dropped and no second upload is made.
  a.faults->failItems({tag}, CloudErrorCode::unknownItem);
  ASSERT_TRUE(runSync(a));
  EXPECT_TRUE(pendingNames(a).isEmpty());
  EXPECT_EQ(uploads(a).size(), 1);
  EXPECT_EQ(stateAfterFirstPush(a), QStringLiteral("PUSH"));
}

// ---- whole-upload errors and partial failures ------------------------------------------------------

TEST_F(PushTest, EachUploadErrorLeavesTheBatchPendingAndMovesOnAsClassified) {
  // Each case fails one push in a new installation, either as a whole or through one item. The
  // expected state shows whether the run stops, goes on to the pull or starts its checks again,
  // and the alert is what the user is told at the end, if anything.
  struct Case {
    const char* name;
    CloudErrorCode code;
    bool itemFault;        // one item fails with the code (the others: batch request failed)
    const char* next;      // the state after the failed push
    const char* alert;     // the error notification at the end of the run, if any
    const char* line;      // the push's response line
  } cases[] = {
      {"network failure", CloudErrorCode::networkFailure, false, "IDLE", nullptr, "Abort No Internet"},
      {"network unavailable", CloudErrorCode::networkUnavailable, false, "IDLE", nullptr, "Abort No Internet"},
      {"service unavailable", CloudErrorCode::serviceUnavailable, false, "PULL", CloudNotificationNames::errorServiceUnavailable, "Retry"},
      {"response lost", CloudErrorCode::serverResponseLost, false, "PULL", nullptr, "Retry"},
      {"quota", CloudErrorCode::quotaExceeded, false, "PULL", CloudNotificationNames::errorQuotaExceeded, "Fail"},
      {"unknown item", CloudErrorCode::unknownItem, false, "PULL", nullptr, "Ignore"},
      {"internal error", CloudErrorCode::internalError, false, "PULL", nullptr, "Fail"},
      {"quota of one item", CloudErrorCode::quotaExceeded, true, "PULL", nullptr, "Process Partials > Unknown Error (MAJOR)"},
      {"network failure of one item", CloudErrorCode::networkFailure, true, "IDLE", nullptr, "Abort No Internet"},
      // Starting from scratch forgets the codes remembered so far; the account check that
      // follows reports its own problem when the account is really gone.
      {"not authenticated", CloudErrorCode::notAuthenticated, false, "ACCOUNT STATUS", nullptr, "Re-authenticate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation& a = ready();
    const QStringList tags = addTags(a, 3);
    // With an item fault the middle tag fails with the code and takes the atomic batch down with
    // it. The code still matters: a network failure of one item stops the run just like one of the
    // whole call, while a quota error of one item raises no alert.
    if (c.itemFault) a.faults->failItems({tags[1]}, c.code);
    else a.faults->failCalls(Kind::modifyRecords, c.code);
    ASSERT_TRUE(runSync(a));

    EXPECT_EQ(stateAfterFirstPush(a), QLatin1String(c.next));
    EXPECT_EQ(a.log.linesStartingWith(QStringLiteral("SYNC > Push > Completion > Error > ") + c.line).size(), 1);
    const char* alerts[] = {CloudNotificationNames::errorServiceUnavailable, CloudNotificationNames::errorQuotaExceeded,
                            CloudNotificationNames::errorNotAuthenticated};
    // All three alerts are checked in every case, so an alert that does not belong to the error
    // fails the test too. c.alert is tested for null before it is compared.
    for (const char* alert : alerts) EXPECT_EQ(a.count(alert), c.alert && QLatin1String(alert) == QLatin1String(c.alert) ? 1 : 0) << alert;
    EXPECT_FALSE(assetsFolderExists(a));
    if (QLatin1String(c.next) == QLatin1String("ACCOUNT STATUS")) {
      // The checks start again and the batch goes up in the same run.
      EXPECT_TRUE(pendingNames(a).isEmpty());
      EXPECT_EQ(uploads(a).size(), 2);
    } else {
      // pendingNames is compared with a sorted copy, since the tags are in the order they were
      // made.
      QStringList sorted = tags;
      sorted.sort();
      EXPECT_EQ(pendingNames(a), sorted);
      EXPECT_EQ(uploads(a).size(), 1);
      EXPECT_EQ(a.cloud->modifyActualBatchSize(), 0);
    }
  }
}

TEST_F(PushTest, ARetryDelayKeepsThePushWaitingOnTheMainQueue) {
  Installation& a = ready();
  addTags(a, 2);
  a.faults->failCalls(Kind::modifyRecords, CloudErrorCode::requestRateLimited, 30.0);
  a.cloud->sync(CloudSyncPurpose::userInitiated);
  // runSync is not used here, because the run cannot finish until the test's clock moves. Waiting
  // for the operation queue to empty shows that the delay keeps no operation busy while the state
  // stays at the push.
  ASSERT_TRUE(pumpUntil([&] { return a.log.linesStartingWith("SYNC > Push > Completion > Error > Retry Delay").size() == 1; }));
  ASSERT_TRUE(pumpUntil([&] { return a.cloud->operationQueue().isEmpty(); }));
  EXPECT_EQ(a.log.linesStartingWith("SYNC > Push > Completion > Error > Retry Delay"),
            QStringList({"SYNC > Push > Completion > Error > Retry Delay: 30 seconds"}));
  EXPECT_EQ(a.cloud->syncState(), CloudSycState::pushLocalChangesToCloud);
  EXPECT_EQ(a.cloud->log().logLastProgressMessage(), QStringLiteral("Sending delayed"));
  EXPECT_EQ(pendingNames(a).size(), 2);

  // The clock is moved in milliseconds: after 29,000 the second upload has not been made, and the
  // last 1,000 complete the 30 seconds asked for by the error.
  mainQueue_.queue().advance(29'000);
  EXPECT_EQ(uploads(a).size(), 1);
  mainQueue_.queue().advance(1'000);
  ASSERT_TRUE(waitUntilIdle(a));
  EXPECT_EQ(uploads(a).size(), 2);
  EXPECT_TRUE(pendingNames(a).isEmpty());
}

TEST_F(PushTest, ALimitErrorHalvesTheBatchButNeverBelowOne) {
  Installation& a = ready();
  const QStringList tags = addTags(a, 250);
  CloudLimits limits;
  // The 250 tags fit in the default batch, so the first upload has 250 records and is refused.
  // Half of it, 125, is refused too, and the next has 62 by integer division and fits. This is why
  // at least two refusals are expected.
  limits.maxItemsPerRequest = 100;
  a.faults->setLimits(limits);
  ASSERT_TRUE(runSync(a));
  const auto sizes = uploadSizes(a);
  int refused = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i].first > 100) {
      ++refused;
      // A refused upload must be followed by another one, which also keeps the index below within
      // the vector.
      ASSERT_LT(i + 1, sizes.size());
      EXPECT_EQ(sizes[i + 1].first, sizes[i].first / 2);
    }
  }
  EXPECT_GE(refused, 2);
  EXPECT_EQ(a.log.linesStartingWith("SYNC > Push > Completion > Error > Decrease Batch Size").size(), size_t(refused));
  EXPECT_TRUE(pendingNames(a).isEmpty());
  // The 250 tags and one record from the account setup, the blob password's purse.
  EXPECT_EQ(serverRecords(server()).size(), size_t(251));

  // A record that is too large even on its own stays pending; the run goes on to the pull.
  const QStringList big = addTags(a, 3, QString(2000, QLatin1Char('x')));
  limits.maxRequestBytes = 1000;
  a.faults->setLimits(limits);
  a.faults->clearCalls();
  a.log.clear();
  ASSERT_TRUE(runSync(a));
  // Three records are refused and 3 / 2 gives one, which is refused as well. Halving again would
  // give a batch of none, so the push gives up here instead of trying forever, and all three tags
  // stay queued.
  EXPECT_EQ(uploadSizes(a), (std::vector<std::pair<int, int>>{{3, 0}, {1, 0}}));
  EXPECT_EQ(pendingNames(a).size(), 3);
  EXPECT_TRUE(a.stateLines().contains("SYNC > STATE > PULL"));
}

TEST_F(PushTest, AnItemLimitErrorInAPartialFailureHalvesTheBatch) {
  Installation& a = ready();
  const QStringList tags = addTags(a, 4);
  // The limit error sits on one item inside a partial failure, not on the call. It is treated the
  // same way: the batch goes from 4 to 2.
  a.faults->failItems({tags[2]}, CloudErrorCode::limitExceeded);
  ASSERT_TRUE(runSync(a));
  const auto sizes = uploadSizes(a);
  ASSERT_GE(sizes.size(), 2u);
  EXPECT_EQ(sizes[0].first, 4);
  EXPECT_EQ(sizes[1].first, 2);
  EXPECT_TRUE(pendingNames(a).isEmpty());
}

TEST_F(PushTest, ALostResponseIsResolvedByTheNextRunWithoutLosingOrDuplicatingAnything) {
  Installation& a = ready();
  const QString note = a.addNote(QStringLiteral("kept"));
  const QString tag = addTags(a, 1).front();
  a.faults->loseResponses(Kind::modifyRecords);
  ASSERT_TRUE(runSync(a));
  // The server committed, but this side never heard of it: the next upload is refused as a
  // conflict, whose server records are the ones sent.
  EXPECT_TRUE(serverRecord(server(), note).has_value());
  // Without the response there is no change tag to store and no row may be dropped, so all four
  // records stay queued: the note, its content, its attachment and the tag.
  EXPECT_FALSE(localChangeTag(a, note).has_value());
  EXPECT_EQ(pendingNames(a).size(), 4);

  ASSERT_TRUE(runSync(a));
  EXPECT_TRUE(pendingNames(a).isEmpty());
  // The server's records equal the ones that were sent, so letting them win changes no value and
  // supplies the missing change tags.
  for (const QString& name : {note, tag}) EXPECT_EQ(localChangeTag(a, name), serverChangeTag(name));
  EXPECT_EQ(a.openStore()->noteWithIdentifier(note)->summary, QStringLiteral("kept"));
  EXPECT_EQ(serverRecord(server(), note)->record.stringValue("summary"), QStringLiteral("kept"));

  a.faults->clearCalls();
  ASSERT_TRUE(runSync(a));
  // A third run has nothing to send, so the conflict was settled for good.
  EXPECT_TRUE(uploads(a).isEmpty());
}

// ---- with the pull ------------------------------------------------------------------------------

TEST_F(PushTest, TwoInstallationsEditingTheSameObjectsConvergeOnTheFirstUpload) {
  // makeInstallation is used instead of ready(), because this test needs the real pull: B gets the
  // objects through it, and A later gets B's edit.
  Installation& a = makeInstallation();
  Installation& b = makeInstallation();
  const QString note = a.addNote(QStringLiteral("shared"));
  const QString tag = addTags(a, 1).front();
  ASSERT_TRUE(runSync(a));
  ASSERT_TRUE(runSync(b));
  ASSERT_EQ(localTagName(b, tag), QStringLiteral("tag0"));

  renameTags(a, {tag}, QStringLiteral("from A"));
  renameTags(b, {tag}, QStringLiteral("from B"));
  editNote(b, note, QStringLiteral("edited on B"));
  // Both renames start from the same change tag. A uploads first and the server gives the tag a
  // new one, so B's rename is refused and "from A" replaces "from B" there. B's note edit does not
  // conflict and must go up although it shared the run with a refused record.
  ASSERT_TRUE(runSync(a));
  ASSERT_TRUE(runSync(b));  // the tag conflicts (A was first), the note goes up
  // A runs once more to pull the note edited on B; without it, A would still have the old summary.
  ASSERT_TRUE(runSync(a));

  for (Installation* in : {&a, &b}) {
    EXPECT_EQ(localTagName(*in, tag), QStringLiteral("from A"));
    EXPECT_EQ(in->openStore()->noteWithIdentifier(note)->summary, QStringLiteral("edited on B"));
    EXPECT_EQ(localChangeTag(*in, tag), serverChangeTag(tag));
    EXPECT_EQ(localChangeTag(*in, note), serverChangeTag(note));
    EXPECT_TRUE(pendingNames(*in).isEmpty());
  }
}

// ---- per-record progress ------------------------------------------------------------------------

TEST_F(PushTest, RecordProgressShowsEachRecordOnceAtItsEnd) {
  Installation& a = makeInstallation();
  a.cloud->log().startSession();
  const CloudRecord first(QStringLiteral("tag"), CloudRecordID(QStringLiteral("Tag-1"), noteZone()));
  const CloudRecord second(QStringLiteral("tag"), CloudRecordID(QStringLiteral("Tag-2"), noteZone()));
  // The upload object is driven by hand: it has no store and no queue rows, and it is not started,
  // as recordProgress needs just the records and the log.
  auto upload = std::make_shared<PushUpload>(*a.cloud, nullptr, std::vector<CloudRecord>{first, second}, QList<CloudRecordID>{},
                                             PushUpload::StoreRows{});

  upload->recordProgress(first, 0.005);
  // Half a percent is too little to show, so the message is still empty.
  EXPECT_EQ(a.cloud->log().logLastProgressMessage(), QString());
  upload->recordProgress(first, 0.42);
  EXPECT_EQ(a.cloud->log().logLastProgressMessage(), QStringLiteral("Sending change 1\u201442%"));
  upload->recordProgress(first, 0.995);
  // 99.5 percent is shown as 100%, although the record's final call is still to come.
  EXPECT_EQ(a.cloud->log().logLastProgressMessage(), QStringLiteral("Sending change 1\u2014100%"));
  upload->recordProgress(first, 1.0);
  // The count holds the number shown for the next change. It was 1 while the first record was
  // under way and is 2 after its end; the calls with 0.995 and 1.0 together moved it by one, not
  // by two.
  EXPECT_EQ(a.cloud->log().logPushCount(), 2);
  upload->recordProgress(second, 1.0);
  EXPECT_EQ(a.cloud->log().logLastProgressMessage(), QStringLiteral("Sending change 2\u2014100%"));
  EXPECT_EQ(a.cloud->log().logPushCount(), 3);
}

}  // namespace
