// The upload queue: the merge table, pushes that lock and delete what they read, recovery of
// a lost push, and the full re-queue of a fresh start.
#include <gtest/gtest.h>

#include "store/SaveTestSupport.h"
#include "store/PagesRead.h"
#include "store/UploadQueueReads.h"
#include "support/ChildProcessProbe.h"

#include <algorithm>
#include <functional>

using namespace brimwald;
using namespace brimwald::test;

namespace {

using R = ChangeRecordType;
using C = ChangeType;

const QString kNote = "Note-CCCCCCCC-0000-0000-0000-000000000001";
const QString kOther = "Note-CCCCCCCC-0000-0000-0000-000000000002";

class UploadQueue : public SaveFixture {
 protected:
  void record(const QString& identifier, R kind, C type) {
    ASSERT_TRUE(store->write([&](db::Connection&) { return store->recordChange(identifier, kind, type); }));
  }
  std::vector<QueueRow> rowsOf(const QString& identifier) {
    std::vector<QueueRow> rows;
    for (const auto& row : queue()) {
      if (std::get<0>(row) == identifier) rows.push_back(row);
    }
    return rows;
  }
};

// Every cell: a pending row of one type, then a new change of another.
struct MergeCell {
  C pending;
  C next;
  std::vector<C> after;  // the object's pending rows afterwards, in queue order
};

TEST_F(UploadQueue, MergeTableHasOneOutcomePerCell) {
  const std::vector<MergeCell> cells{
      {C::added, C::added, {C::added}},       {C::added, C::updated, {C::added}},
      {C::added, C::deleted, {C::deleted}},   {C::updated, C::updated, {C::updated}},
      {C::updated, C::deleted, {C::deleted}}, {C::updated, C::added, {C::updated, C::added}},
      {C::deleted, C::deleted, {C::deleted}}, {C::deleted, C::added, {C::deleted, C::added}},
      {C::deleted, C::updated, {C::deleted, C::updated}},
  };
  int n = 0;
  for (const MergeCell& cell : cells) {
    const QString identifier = QString("Note-CCCCCCCC-0000-0000-0000-%1").arg(++n, 12, 10, QChar('0'));
    record(identifier, R::note, cell.pending);
    record(identifier, R::note, cell.next);
    std::vector<QueueRow> expected;
    for (C type : cell.after) expected.push_back(queueRow(identifier, R::note, type));
    EXPECT_EQ(rowsOf(identifier), expected) << "pending " << int(cell.pending) << ", then " << int(cell.next);
  }
}

// ---- welcome notes: every installation's own until the user changes one

const QString kWelcome = HardcodedNoteIdentifiers::welcome;
const QString kWelcomeBody = HardcodedContentIdentifiers::welcome;
const QString kBenefits = HardcodedNoteIdentifiers::welcomeBenefits;
using WelcomeState = NoteManager::WelcomeNoteState;

// A store with its default records: the special folders and both welcome notes.
class WelcomeQueue : public UploadQueue {
 public:
  using UploadQueue::record;
  void moveWelcomeTo(const QString& folder) {
    ASSERT_TRUE(save({SaveTransaction(SaveTransactionType::moveNotes, QStringList{kWelcome}, folder)}));
  }
  void emptyTrash() { ASSERT_TRUE(save({SaveTransaction(SaveTransactionType::emptyTrash)})); }

 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    store = createdStore(QStringLiteral("correct horse"), true);
    ASSERT_TRUE(store && store->isOpen());
    ASSERT_TRUE(store->noteWithIdentifier(kWelcome));
    ASSERT_TRUE(store->noteWithIdentifier(kBenefits));
    startRecording(store.get());
  }
  WelcomeState stateOf(const QString& note) {
    const StoreRead<WelcomeState> state = store->readWelcomeNoteState(note);
    EXPECT_TRUE(state.isFound());
    return state.isFound() ? *state : WelcomeState::untouched;
  }
};

struct WelcomeCase {
  const char* name;
  std::function<void(WelcomeQueue&)> change;
  std::vector<QueueRow> queued;
  WelcomeState welcomeAfter;
};

class WelcomeQueueCases : public WelcomeQueue, public ::testing::WithParamInterface<WelcomeCase> {};

TEST_P(WelcomeQueueCases, QueueTheWelcomeNoteOnlyOnceItIsTheUsers) {
  EXPECT_TRUE(queue().empty());  // made by the store: nothing to send
  GetParam().change(*this);
  EXPECT_EQ(queue(), GetParam().queued);
  EXPECT_EQ(stateOf(kWelcome), GetParam().welcomeAfter);
  EXPECT_EQ(stateOf(kBenefits), WelcomeState::untouched);
}

const QString kFolder = "Folder-CCCCCCCC-0000-0000-0000-000000000001";

INSTANTIATE_TEST_SUITE_P(
    Changes, WelcomeQueueCases,
    ::testing::Values(
        WelcomeCase{"Untouched", [](WelcomeQueue&) {}, {}, WelcomeState::untouched},
        WelcomeCase{"SpecialFoldersNever",
                    [](WelcomeQueue& t) {
                      t.record(HardcodedFolderIdentifiers::trash, R::folder, C::updated);
                      t.record(HardcodedFolderIdentifiers::unfiled, R::folder, C::deleted);
                      t.record(HardcodedFolderIdentifiers::all, R::note, C::updated);
                    },
                    {},
                    WelcomeState::untouched},
        WelcomeCase{"DeletedUntouched",
                    [](WelcomeQueue& t) {
                      t.record(kWelcomeBody, R::content, C::deleted);
                      t.record(kWelcome, R::note, C::deleted);
                    },
                    {},
                    WelcomeState::deleted},
        WelcomeCase{"TextSaved",
                    [](WelcomeQueue& t) {
                      t.record(kWelcomeBody, R::content, C::updated);
                      t.record(kWelcome, R::note, C::updated);
                    },
                    {queueRow(kWelcomeBody, R::content, C::updated), queueRow(kWelcome, R::note, C::updated)},
                    WelcomeState::kept},
        WelcomeCase{"BodyAloneTakesItsNote",
                    [](WelcomeQueue& t) { t.record(kWelcomeBody, R::content, C::updated); },
                    {queueRow(kWelcomeBody, R::content, C::updated), queueRow(kWelcome, R::note, C::updated)},
                    WelcomeState::kept},
        WelcomeCase{"MovedToAFolderTakesItsBody", [](WelcomeQueue& t) { t.moveWelcomeTo(kFolder); },
                    {queueRow(kWelcomeBody, R::content, C::updated), queueRow(kWelcome, R::note, C::updated)},
                    WelcomeState::kept},
        WelcomeCase{"TrashedAndEmptied",
                    [](WelcomeQueue& t) {
                      t.moveWelcomeTo(HardcodedFolderIdentifiers::trash);
                      t.emptyTrash();
                    },
                    {queueRow(kWelcomeBody, R::content, C::deleted), queueRow(kWelcome, R::note, C::deleted)},
                    WelcomeState::deletedAfterChange},
        WelcomeCase{"ThePurseAlways",
                    [](WelcomeQueue& t) { t.record(HardcodedPurseIdentifiers::blobPassword, R::purse, C::updated); },
                    {queueRow(HardcodedPurseIdentifiers::blobPassword, R::purse, C::updated)},
                    WelcomeState::untouched}),
    [](const auto& info) { return std::string(info.param.name); });

// A lost push gives the rows back and replays what was recorded meanwhile: the deletion of a
// welcome note that was the user's stays queued.
TEST_F(WelcomeQueue, TheDeletionOfAWelcomeNoteThatWasTheUsersSurvivesALostPush) {
  moveWelcomeTo(HardcodedFolderIdentifiers::trash);
  ASSERT_EQ(store->lockChanges(store->allChanges()).size(), 2u);
  emptyTrash();
  ASSERT_TRUE(store->recoverInterruptedUpload());
  EXPECT_EQ(queue(), (std::vector<QueueRow>{queueRow(kWelcomeBody, R::content, C::deleted),
                                            queueRow(kWelcome, R::note, C::deleted)}));
}

// A fresh start queues the welcome notes that are the user's, with their bodies, and no
// other.
TEST_F(WelcomeQueue, AFreshStartQueuesOnlyTheWelcomeNotesThatAreTheUsers) {
  record(kWelcome, R::note, C::updated);
  ASSERT_TRUE(store->queueAllRecordsAsAdded());
  EXPECT_EQ(queue(), (std::vector<QueueRow>{queueRow(kWelcomeBody, R::content, C::added),
                                            queueRow(kWelcome, R::note, C::added)}));
}

// A welcome note that the server brings (another installation changed it) is the user's: its
// deletion here goes up. Its body alone does not bring back a note deleted here.
TEST_F(WelcomeQueue, AWelcomeNoteFromTheServerIsTheUsers) {
  std::optional<Note> server = store->noteWithIdentifier(kBenefits);
  ASSERT_TRUE(server);
  server->summary = QStringLiteral("Benefits, as edited elsewhere");
  CloudSaveRequest request;
  request._transactions.push_back(CloudSaveTransaction(CloudSaveTransactionType::updateNote, *server));
  ASSERT_TRUE(store->saveCloudRequest(request));
  EXPECT_EQ(stateOf(kBenefits), WelcomeState::kept);
  EXPECT_TRUE(queue().empty());
  record(HardcodedContentIdentifiers::welcomeBenefits, R::content, C::deleted);
  record(kBenefits, R::note, C::deleted);
  EXPECT_EQ(queue(), (std::vector<QueueRow>{queueRow(HardcodedContentIdentifiers::welcomeBenefits, R::content, C::deleted),
                                            queueRow(kBenefits, R::note, C::deleted)}));

  record(kWelcomeBody, R::content, C::deleted);
  record(kWelcome, R::note, C::deleted);
  ASSERT_EQ(stateOf(kWelcome), WelcomeState::deleted);
  Content body(kWelcomeBody, kWelcome);
  body.cloudBlob = QByteArray("sealed elsewhere");
  CloudSaveRequest bodyAlone;
  bodyAlone._transactions.push_back(CloudSaveTransaction(CloudSaveTransactionType::addContent, body));
  ASSERT_TRUE(store->saveCloudRequest(bodyAlone));
  EXPECT_EQ(stateOf(kWelcome), WelcomeState::deleted);
}

TEST_F(UploadQueue, AChangeToALockedObjectGetsAPendingRowThatSurvivesThePush) {
  record(kNote, R::note, C::updated);
  const auto locked = store->lockChanges(store->allChanges());
  ASSERT_EQ(locked.size(), 1u);
  record(kNote, R::note, C::updated);
  EXPECT_EQ(queue(), (std::vector<QueueRow>{queueRow(kNote, R::note, C::updated, true), queueRow(kNote, R::note, C::updated)}));
  ASSERT_TRUE(store->deleteLockedChanges({kNote}));
  EXPECT_EQ(queue(), (std::vector<QueueRow>{queueRow(kNote, R::note, C::updated)}));
}

TEST_F(UploadQueue, AnEditBetweenAPushsReadAndItsLockSurvivesThePush) {
  record(kNote, R::note, C::updated);
  record(kOther, R::note, C::added);
  const auto read = store->allChanges();  // the push reads its batch ...
  record(kNote, R::note, C::updated);     // ... the user edits the note ...
  const auto locked = store->lockChanges(read);  // ... and the push locks what it read.
  ASSERT_EQ(locked.size(), 1u);
  EXPECT_EQ(locked[0].identifier, kOther);
  ASSERT_TRUE(store->deleteLockedChanges({kNote, kOther}));
  EXPECT_EQ(queue(), (std::vector<QueueRow>{queueRow(kNote, R::note, C::updated)}));

  // A deletion made meanwhile is not mistaken for the update that was read.
  const auto secondRead = store->allChanges();
  record(kNote, R::note, C::deleted);
  EXPECT_TRUE(store->lockChanges(secondRead).empty());
  EXPECT_EQ(queue(), (std::vector<QueueRow>{queueRow(kNote, R::note, C::deleted)}));
  EXPECT_TRUE(store->lockChanges({}).empty());
}

TEST_F(UploadQueue, RecoveryMergesWhatWasRecordedDuringTheLostPush) {
  const QString deletedMeanwhile = "Note-CCCCCCCC-0000-0000-0000-000000000003";
  record(kNote, R::note, C::added);
  record(deletedMeanwhile, R::note, C::added);
  ASSERT_EQ(store->lockChanges(store->allChanges()).size(), 2u);
  record(kNote, R::note, C::updated);
  record(deletedMeanwhile, R::note, C::deleted);
  record(kOther, R::note, C::updated);

  ASSERT_TRUE(store->recoverInterruptedUpload());
  // The lost push may have added the object on the server: its deletion must still go up. The
  // row of an object the push did not hold keeps its place.
  EXPECT_EQ(queue(), (std::vector<QueueRow>{queueRow(kOther, R::note, C::updated), queueRow(kNote, R::note, C::added),
                                           queueRow(deletedMeanwhile, R::note, C::deleted)}));

  // Without locked rows nothing changes.
  const auto before = store->allChanges();
  ASSERT_TRUE(store->recoverInterruptedUpload());
  EXPECT_EQ(store->allChanges(), before);
}

// Recovery runs before and after every upload batch: it reads the locked rows (a batch at
// most) and what was recorded for their objects, not the whole queue. The pages it reads with
// ten locked rows, and with none, stay close whether 200 or 6,000 other rows wait.
TEST_F(UploadQueue, RecoveryReadsTheLockedRowsNotTheWholeQueue) {
  int made = 0;
  auto queueNotes = [&](int count) {
    ASSERT_TRUE(store->write([&](db::Connection&) {
      for (int i = 0; i < count; ++i, ++made) {
        if (!store->recordChange(QString("Note-CCCCCCCC-0000-0000-0001-%1").arg(made, 12, 10, QChar('0')), R::note,
                                 C::added)) {
          return false;
        }
      }
      return true;
    }));
  };
  auto pagesOfRecoveries = [&](std::vector<qint64>& pages) {
    // A push locks its batch, the user edits two of its objects, the push is lost.
    std::vector<Change> batch = changesOfType(*store, C::added, 10).orEmpty();
    ASSERT_EQ(store->lockChanges(batch).size(), 10u);
    record(batch[0].identifier, R::note, C::updated);
    record(batch[1].identifier, R::note, C::deleted);
    qint64 before = pagesRead(*store->connection());
    ASSERT_TRUE(store->recoverInterruptedUpload());
    pages.push_back(pagesRead(*store->connection()) - before);
    for (const auto& row : queue()) EXPECT_FALSE(std::get<3>(row));
    EXPECT_EQ(rowsOf(batch[0].identifier), (std::vector<QueueRow>{queueRow(batch[0].identifier, R::note, C::added)}));
    EXPECT_EQ(rowsOf(batch[1].identifier), (std::vector<QueueRow>{queueRow(batch[1].identifier, R::note, C::deleted)}));
    before = pagesRead(*store->connection());
    ASSERT_TRUE(store->recoverInterruptedUpload());
    pages.push_back(pagesRead(*store->connection()) - before);
  };
  std::vector<qint64> small, large;
  queueNotes(200);
  pagesOfRecoveries(small);
  queueNotes(5800);
  pagesOfRecoveries(large);
  ASSERT_EQ(small.size(), 2u);
  ASSERT_EQ(large.size(), 2u);
  EXPECT_LT(large[0], small[0] * 2) << "with ten locked rows: " << small[0] << " pages among 200, " << large[0]
                                    << " among 6000";
  EXPECT_LT(large[1], small[1] * 2 + 4) << "with none: " << small[1] << " pages among 200, " << large[1]
                                        << " among 6000";
}

// The rows of answered uploads leave the queue at once and the table later, many at a time:
// meanwhile no read of the queue finds them, a new change of their object is queued as for an
// object with no row, and recovering a lost push leaves them where they are.
TEST_F(UploadQueue, RowsTakenOffTheQueueAreFoundByNoReadAndLeaveTheTableInBulk) {
  const QString content = "Content-CCCCCCCC-0000-0000-0000-000000000001";
  const QString gone = "Note-CCCCCCCC-0000-0000-0000-000000000003";
  record(kNote, R::note, C::added);
  record(content, R::content, C::added);
  record(gone, R::note, C::deleted);
  const std::vector<Change> locked = store->lockChanges(store->allChanges());
  ASSERT_EQ(locked.size(), 3u);
  std::vector<qint64> answered;
  for (const Change& row : locked)
    if (row.identifier != gone) answered.push_back(row.rowId);
  ASSERT_TRUE(store->deleteLockedChangeRows(answered));
  auto rowsInTable = [&] {
    auto count = store->connection()->prepare("SELECT count(*) FROM \"Change\"");
    return count.step() == db::Statement::Step::row ? count.int64(0) : -1;
  };

  const std::vector<QueueRow> left{queueRow(gone, R::note, C::deleted, true)};
  EXPECT_EQ(queue(), left);
  const StoreRead<std::vector<Change>> added = changesOfType(*store, C::added);
  EXPECT_TRUE(added.isFound() && added->empty());
  EXPECT_EQ(changeCountOfType(*store, C::added), qint64(0));
  const StoreRead<std::vector<Change>> addedFor = changesOfTypeFor(*store, C::added, {kNote, content});
  EXPECT_TRUE(addedFor.isFound() && addedFor->empty());
  EXPECT_EQ(changesOfTypeFor(*store, C::deleted, {kNote, gone}).orEmpty().size(), 1u);

  record(kNote, R::note, C::updated);
  ASSERT_TRUE(store->recoverInterruptedUpload());
  EXPECT_EQ(queue(), (std::vector<QueueRow>{queueRow(gone, R::note, C::deleted), queueRow(kNote, R::note, C::updated)}));
  EXPECT_EQ(rowsInTable(), 4);

  ASSERT_TRUE(store->purgeRetiredChanges());
  EXPECT_EQ(rowsInTable(), 2);
  EXPECT_EQ(queue(), (std::vector<QueueRow>{queueRow(gone, R::note, C::deleted), queueRow(kNote, R::note, C::updated)}));
  const qint64 version = store->connection()->dataVersion();
  ASSERT_TRUE(store->purgeRetiredChanges());  // none left: nothing written
  EXPECT_EQ(store->connection()->dataVersion(), version);
}

// Taking a batch off a long queue writes the pages of the batch's rows, not a page of the
// identifier index for nearly every row: the rows were queued in another order than their
// identifiers', as the objects of a store are made.
TEST_F(UploadQueue, TakingABatchOffALongQueueWritesPagesOfTheBatchNotOfTheWholeIdentifierIndex) {
  constexpr int kRows = 12000;
  constexpr int kBatch = 400;
  ASSERT_TRUE(store->write([&](db::Connection&) {
    for (int i = 0; i < kRows; ++i) {
      const int scattered = int((qint64(i) * 7919) % kRows);
      if (!store->recordChange(QString("Note-CCCCCCCC-0000-0000-0001-%1").arg(scattered, 12, 10, QChar('0')), R::note,
                               C::added)) {
        return false;
      }
    }
    return true;
  }));
  const std::vector<Change> batch = store->lockChanges(changesOfType(*store, C::added, kBatch).orEmpty());
  ASSERT_EQ(batch.size(), size_t(kBatch));
  std::vector<qint64> rowIds;
  for (const Change& row : batch) rowIds.push_back(row.rowId);
  const qint64 before = pagesWritten(*store->connection());
  ASSERT_TRUE(store->write([&](db::Connection& c) { return NoteManager::deleteLockedChangeRows(c, rowIds); }));
  const qint64 written = pagesWritten(*store->connection()) - before;
  // The batch's rows fill some ten pages of the table and as many of the index by type; their
  // identifiers lie on a hundred and more of the identifier index's pages.
  EXPECT_LT(written, 60) << written << " pages written for " << kBatch << " rows";
  EXPECT_EQ(changeCountOfType(*store, C::added), qint64(kRows - kBatch));
  ASSERT_TRUE(store->purgeRetiredChanges());
  EXPECT_EQ(changeCountOfType(*store, C::added), qint64(kRows - kBatch));
}

TEST_F(UploadQueue, FreshStartQueuesEveryObjectAsAddedAndKeepsDeletions) {
  put(Folder("Folder-CCCCCCCC-0000-0000-0000-000000000001", "F", std::nullopt, FolderType::regular));
  put(Folder(HardcodedFolderIdentifiers::trash, "Trash", std::nullopt, FolderType::trash));
  put(makeNote(kNote, kUnfiled));
  put(makeNote(HardcodedNoteIdentifiers::welcome, kUnfiled));
  put(Content("Content-CCCCCCCC-0000-0000-0000-000000000001", kNote));
  put(Content(HardcodedContentIdentifiers::welcome, HardcodedNoteIdentifiers::welcome));
  put(Attachment("Attachment-CCCCCCCC-0000-0000-0000-000000000001", kNote, "a", "public.png"));
  put(Tag("Tag-CCCCCCCC-0000-0000-0000-000000000001", "t"));
  put(TagAssignment("TagAssignment-CCCCCCCC-0000-0000-0000-000000000001", "Tag-CCCCCCCC-0000-0000-0000-000000000001", kNote));
  put(Purse(HardcodedPurseIdentifiers::blobPassword, "pw"));
  record(kOther, R::note, C::deleted);
  record(kNote, R::note, C::updated);
  ASSERT_EQ(store->lockChanges(store->allChanges()).size(), 2u);

  ASSERT_TRUE(store->queueAllRecordsAsAdded());
  EXPECT_EQ(queue(), (std::vector<QueueRow>{
                         queueRow("Content-CCCCCCCC-0000-0000-0000-000000000001", R::content, C::added),
                         queueRow("Attachment-CCCCCCCC-0000-0000-0000-000000000001", R::attachment, C::added),
                         queueRow("TagAssignment-CCCCCCCC-0000-0000-0000-000000000001", R::tagAssignment, C::added),
                         queueRow("Tag-CCCCCCCC-0000-0000-0000-000000000001", R::tag, C::added),
                         queueRow(kOther, R::note, C::deleted),
                         queueRow(kNote, R::note, C::added),
                         queueRow("Folder-CCCCCCCC-0000-0000-0000-000000000001", R::folder, C::added),
                     }));
}

// Rows without metadata are not written at all: they are no change for the search index or
// the note lists.
TEST_F(UploadQueue, ClearingCloudMetadataSparesPursesAndWritesOnlyRowsThatHaveSome) {
  put(Note(kNote, "", 0, 0, "", kUnfiled, "", false, 0, 0, QByteArray("n")));
  put(Note(kOther, "", 0, 0, "", kUnfiled, "", false, 0, 0, std::nullopt));
  put(Tag("Tag-CCCCCCCC-0000-0000-0000-000000000001", "t", QByteArray("t")));
  put(Tag("Tag-CCCCCCCC-0000-0000-0000-000000000002", "u", std::nullopt));
  put(Purse(HardcodedPurseIdentifiers::blobPassword, "pw", QByteArray("p")));
  std::vector<db::RowChange> written;
  const int token = db::Connection::addFileCommitListener(store->realmStoreURL(), [&](const db::CommitReport& report) {
    written.insert(written.end(), report.changes.begin(), report.changes.end());
  });
  const bool cleared = store->clearAllCloudMetadata();
  db::Connection::removeFileCommitListener(token);
  ASSERT_TRUE(cleared);
  const std::vector<db::RowChange> expected{
      {QStringLiteral("Note"), store->noteWithIdentifier(kNote)->rowId, db::RowChange::Operation::update, true, true},
      {QStringLiteral("Tag"), store->tagWithIdentifier("Tag-CCCCCCCC-0000-0000-0000-000000000001")->rowId,
       db::RowChange::Operation::update, false}};
  EXPECT_EQ(written, expected);
  EXPECT_FALSE(store->noteWithIdentifier(kNote)->cloudMetadata);
  EXPECT_FALSE(store->noteWithIdentifier(kOther)->cloudMetadata);
  EXPECT_FALSE(store->tagWithIdentifier("Tag-CCCCCCCC-0000-0000-0000-000000000001")->cloudMetadata);
  EXPECT_EQ(store->purseWithIdentifier(HardcodedPurseIdentifiers::blobPassword)->cloudMetadata, QByteArray("p"));
}

// A fresh start over a queue that holds every object as added already (the first sync after
// an import that queued them) leaves its rows as they are: nothing is written or reported.
TEST_F(UploadQueue, QueueingEveryObjectAgainWritesNothing) {
  put(Note(kNote, "", 0, 0, "", kUnfiled, "", false, 0, 0));
  put(Content("Content-CCCCCCCC-0000-0000-0000-000000000001", kNote));
  record(kOther, R::note, C::deleted);
  ASSERT_TRUE(store->queueAllRecordsAsAdded());
  const std::vector<QueueRow> queued = queue();
  ASSERT_EQ(queued.size(), 3u);  // the deletion, the content and the note
  std::vector<db::RowChange> written;
  const int token = store->connection()->addCommitListener([&](const db::CommitReport& report) {
    written.insert(written.end(), report.changes.begin(), report.changes.end());
  });
  ASSERT_TRUE(store->queueAllRecordsAsAdded());
  store->connection()->removeCommitListener(token);
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(queue(), queued);
}

// A queue recorded as saves record it, each note beside its content (types interleaved), holds
// every object as added already: a fresh start keeps every row and writes nothing.
TEST_F(UploadQueue, QueueingEveryObjectAgainKeepsAQueueOfInterleavedTypes) {
  for (int i = 1; i <= 40; ++i) {
    const QString note = QStringLiteral("Note-CCCCCCCC-0000-0000-0000-%1").arg(i, 12, 10, QLatin1Char('0'));
    const QString content = QStringLiteral("Content-CCCCCCCC-0000-0000-0000-%1").arg(i, 12, 10, QLatin1Char('0'));
    put(makeNote(note, kUnfiled));
    put(Content(content, note));
    record(content, R::content, C::added);
    record(note, R::note, C::added);
  }
  const std::vector<QueueRow> queued = queue();
  ASSERT_EQ(queued.size(), 80u);
  std::vector<db::RowChange> written;
  const int token = store->connection()->addCommitListener([&](const db::CommitReport& report) {
    written.insert(written.end(), report.changes.begin(), report.changes.end());
  });
  ASSERT_TRUE(store->queueAllRecordsAsAdded());
  store->connection()->removeCommitListener(token);
  EXPECT_TRUE(written.empty()) << written.size() << " rows written";
  EXPECT_EQ(queue(), queued);
}

// Whatever the queue held before, a fresh start leaves it as one queued from empty: per record
// type the deletions first, then every object as added, in the order of the store; nothing
// locked. Each case starts from the same objects and a queue of its own.
TEST_F(UploadQueue, AFreshStartEndsAsTheQueueOfAnEmptyStartWhateverItHeld) {
  std::vector<QString> notes;
  std::vector<QString> contents;
  for (int i = 1; i <= 6; ++i) {
    notes.push_back(QStringLiteral("Note-CCCCCCCC-0000-0000-0000-%1").arg(i, 12, 10, QLatin1Char('0')));
    contents.push_back(QStringLiteral("Content-CCCCCCCC-0000-0000-0000-%1").arg(i, 12, 10, QLatin1Char('0')));
    put(makeNote(notes.back(), kUnfiled));
    put(Content(contents.back(), notes.back()));
  }
  const QString kTag = "Tag-CCCCCCCC-0000-0000-0000-000000000001";
  put(Tag(kTag, "t"));
  const QString kGoneNote = "Note-CCCCCCCC-0000-0000-0000-000000000099";
  const QString kGoneTag = "Tag-CCCCCCCC-0000-0000-0000-000000000099";

  struct Entry {
    QString identifier;
    R kind;
    C type;
    bool locked = false;
  };
  struct Case {
    const char* name;
    std::vector<Entry> before;
  };
  const std::vector<Case> cases{
      {"empty", {}},
      {"in the store's order",
       {{contents[0], R::content, C::added}, {contents[1], R::content, C::added}, {notes[0], R::note, C::added}}},
      {"reversed",
       {{notes[5], R::note, C::added}, {notes[4], R::note, C::added}, {notes[3], R::note, C::added},
        {contents[5], R::content, C::added}, {contents[0], R::content, C::added}}},
      {"one out of place", {{notes[2], R::note, C::added}, {notes[0], R::note, C::added}, {notes[1], R::note, C::added}}},
      {"a deletion after the additions of its type",
       {{notes[0], R::note, C::added}, {notes[1], R::note, C::added}, {kGoneNote, R::note, C::deleted}}},
      {"deletions first", {{kGoneTag, R::tag, C::deleted}, {kGoneNote, R::note, C::deleted}, {notes[0], R::note, C::added}}},
      {"updates and locked rows",
       {{notes[0], R::note, C::updated}, {notes[1], R::note, C::added, true}, {contents[2], R::content, C::updated, true},
        {kTag, R::tag, C::added}, {notes[2], R::note, C::added}}},
      {"the same deletion twice and a purse",
       {{kGoneNote, R::note, C::deleted}, {HardcodedPurseIdentifiers::blobPassword, R::purse, C::updated},
        {kGoneNote, R::note, C::deleted, true}}},
  };
  auto fill = [&](const std::vector<Entry>& entries) {
    clearQueue();
    ASSERT_TRUE(store->write([&](db::Connection& c) {
      for (const Entry& entry : entries) {
        Change row(entry.identifier, entry.kind, entry.type, entry.locked);
        if (!objects::insert(c, row)) return false;
      }
      return true;
    }));
  };
  // The deletions a fresh start keeps: those of every case, queued from empty in their order.
  for (const Case& c : cases) {
    std::vector<Entry> deletions;
    for (const Entry& entry : c.before) {
      if (entry.type == C::deleted) deletions.push_back({entry.identifier, entry.kind, entry.type});
    }
    fill(deletions);
    ASSERT_TRUE(store->queueAllRecordsAsAdded());
    const std::vector<QueueRow> expected = queue();
    fill(c.before);
    ASSERT_TRUE(store->queueAllRecordsAsAdded()) << c.name;
    EXPECT_EQ(queue(), expected) << c.name;
    // Asked again, it stays as it is.
    ASSERT_TRUE(store->queueAllRecordsAsAdded()) << c.name;
    EXPECT_EQ(queue(), expected) << c.name;
  }
}

// A fresh start reads each kind's identifiers one at a time as it queues them: the requeue of a
// large store holds no list of its identifiers. Its contents here have identifiers of 4,000
// characters, 32 MB once all of them are held as strings.
TEST_F(UploadQueue, QueueingEveryObjectHoldsNoListOfTheirIdentifiers) {
  constexpr int kContents = 4000;
  ASSERT_TRUE(store->write([&](db::Connection& c) {
    return c.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                  std::to_string(kContents) +
                  ") INSERT INTO Content (identifier, noteIdentifier) "
                  "SELECT 'Content-' || i || '-' || hex(zeroblob(2000)), 'Note-' || i FROM n");
  }));
  stopRecording();
  store.reset();  // the child opens the store of its own
  const ChildRun run = runInChildProcess([&] {
    NoteManager child(root());
    // A small page cache, so that what the child holds besides it shows.
    if (!child.connectToDatabase(QStringLiteral("correct horse")) || !child.connection()->exec("PRAGMA cache_size = -1024"))
      return QByteArray("not opened");
    if (!child.queueAllRecordsAsAdded()) return QByteArray("not queued");
    const StoreRead<qint64> queued = changeCountOfType(child, ChangeType::added);
    return queued.isFound() ? QByteArray::number(*queued) : QByteArray("not counted");
  });
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.result, QByteArray::number(kContents));
  // What was held at once; under AddressSanitizer the peak follows what was allocated in all.
  if (test::kApplicationAllocator) {
    EXPECT_LT(run.peakMiB, 16);
  }
}

// An answered upload writes its change tags back and clears its rows by the row handles the
// batch was read under. A handle that no longer holds the object (the object was removed and
// added again meanwhile) or none at all finds it by identifier; an object that is gone is
// skipped; rows recorded meanwhile stay.
TEST_F(UploadQueue, AnsweredBatchIsWrittenBackByRowHandle) {
  const QString kTag = "Tag-CCCCCCCC-0000-0000-0000-000000000001";
  const QString kGone = "Note-CCCCCCCC-0000-0000-0000-000000000003";
  put(Note(kNote, "", 0, 0, "", kUnfiled, "", false, 0, 0, QByteArray("n0")));
  put(Note(kOther, "", 0, 0, "", kUnfiled, "", false, 0, 0, QByteArray("o0")));
  put(Note("Note-CCCCCCCC-0000-0000-0000-000000000004", "", 0, 0, "", kUnfiled, "", false, 0, 0, std::nullopt));
  put(Tag(kTag, "t", QByteArray("t0")));
  const qint64 noteRow = store->noteWithIdentifier(kNote)->rowId;
  const qint64 otherRow = store->noteWithIdentifier(kOther)->rowId;
  // kOther moves to another row: its old handle now holds nothing of it.
  ASSERT_TRUE(store->write([&](db::Connection& connection) {
    return objects::remove<Note>(connection, db::Predicate::equal("identifier", kOther)).value_or(0) == 1;
  }));
  put(Note(kOther, "", 0, 0, "", kUnfiled, "", false, 0, 0, QByteArray("o0")));
  ASSERT_NE(store->noteWithIdentifier(kOther)->rowId, otherRow);

  struct Case {
    QString name;
    qint64 rowId;
    std::optional<QByteArray> metadata;
  };
  const std::vector<Case> cases{
      {kNote, noteRow, QByteArray("n1")},   // by its handle
      {kOther, otherRow, QByteArray("o1")}, // a stale handle: by identifier
      {kTag, 0, std::nullopt},              // no handle: by identifier, cleared
      {kGone, noteRow, QByteArray("g1")},   // gone: skipped, kNote's row untouched by it
  };
  std::vector<NoteManager::CloudMetadataUpdate> updates;
  for (const Case& c : cases) updates.push_back({c.name, c.rowId, c.metadata});
  ASSERT_TRUE(store->write([&](db::Connection&) { return store->updateCloudMetadata(updates); }));
  EXPECT_EQ(store->noteWithIdentifier(kNote)->cloudMetadata, QByteArray("n1"));
  EXPECT_EQ(store->noteWithIdentifier(kOther)->cloudMetadata, QByteArray("o1"));
  EXPECT_FALSE(store->tagWithIdentifier(kTag)->cloudMetadata);
  EXPECT_FALSE(store->noteWithIdentifier(kGone));
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(updates[i].written, cases[i].name != kGone) << cases[i].name.toStdString();

  record(kNote, R::note, C::updated);
  record(kOther, R::note, C::added);
  const std::vector<Change> locked = store->lockChanges(store->allChanges());
  ASSERT_EQ(locked.size(), 2u);
  record(kNote, R::note, C::updated);  // recorded while the upload was on its way
  std::vector<qint64> answered;
  for (const Change& row : locked)
    if (row.identifier == kNote) answered.push_back(row.rowId);
  answered.push_back(answered.front());
  ASSERT_TRUE(store->deleteLockedChangeRows(answered));
  EXPECT_EQ(queue(), (std::vector<QueueRow>{queueRow(kOther, R::note, C::added, true), queueRow(kNote, R::note, C::updated)}));
}

// Upload markers outlive what happens to the queue (a lost push, its recovery, a fresh start):
// only an answered upload forgets them.
TEST_F(UploadQueue, UploadMarkersAreKeptPerObjectUntilForgotten) {
  record(kNote, R::note, C::updated);
  ASSERT_EQ(store->lockChanges(store->allChanges()).size(), 1u);
  ASSERT_TRUE(store->recordUploadMarker({kNote, kOther, kNote}, "m1"));
  ASSERT_TRUE(store->recoverInterruptedUpload());
  ASSERT_TRUE(store->queueAllRecordsAsAdded());
  ASSERT_TRUE(store->recordUploadMarker({kNote}, "m2"));
  EXPECT_EQ(store->uploadMarkers(kNote), (QStringList{"m1", "m2"}));
  EXPECT_EQ(store->uploadMarkers(kOther), (QStringList{"m1"}));

  ASSERT_TRUE(store->forgetUploadMarkers({kNote}));
  EXPECT_TRUE(store->uploadMarkers(kNote).isEmpty());
  EXPECT_EQ(store->uploadMarkers(kOther), (QStringList{"m1"}));

  // The newest ones are kept; a marker that could not be told apart when read is refused.
  for (int i = 0; i < NoteManager::kUploadMarkersKept + 5; ++i)
    ASSERT_TRUE(store->recordUploadMarker({kNote}, QStringLiteral("n%1").arg(i)));
  const QStringList kept = store->uploadMarkers(kNote);
  ASSERT_EQ(kept.size(), NoteManager::kUploadMarkersKept);
  EXPECT_EQ(kept.first(), QStringLiteral("n5"));
  EXPECT_EQ(kept.last(), QStringLiteral("n%1").arg(NoteManager::kUploadMarkersKept + 4));
  EXPECT_FALSE(store->recordUploadMarker({kNote}, "two words"));
  EXPECT_FALSE(store->recordUploadMarker({kNote}, ""));
}

// The sync reads the queue by type a batch at a time; a store made without the index on type
// gets it when it opens, and the reads give the same rows in the same order with it.
TEST_F(UploadQueue, QueueReadsByTypeUseTheTypeIndexAlsoInOlderStores) {
  const R kinds[] = {R::note, R::content, R::folder, R::attachment};
  for (int i = 0; i < 24; ++i) {
    record(QStringLiteral("Object-%1").arg(i, 2, 10, QLatin1Char('0')), kinds[(i * 7) % 4], i % 3 == 0 ? C::deleted : C::added);
  }
  auto read = [&](C type, std::optional<qint64> limit) {
    std::vector<QueueRow> rows;
    const auto changes = changesOfType(*store, type, limit);
    EXPECT_TRUE(changes.isFound());
    for (const Change& change : changes.orEmpty())
      rows.emplace_back(change.identifier, change.recordType, change.type, change.locked);
    return rows;
  };
  // What the queue holds, by type: record type first, then the order recorded.
  auto expected = [&](C type, size_t limit) {
    std::vector<QueueRow> rows;
    for (const auto& row : queue()) {
      if (std::get<2>(row) == qint64(type)) rows.push_back(row);
    }
    std::stable_sort(rows.begin(), rows.end(), [](const QueueRow& a, const QueueRow& b) { return std::get<1>(a) < std::get<1>(b); });
    if (rows.size() > limit) rows.resize(limit);
    return rows;
  };
  int plans = 0;
  auto indexed = [&] {
    // A new text each time: the connection keeps prepared statements, and a plan is made once.
    auto plan = store->connection()->prepare("EXPLAIN QUERY PLAN SELECT rowid FROM \"Change\" WHERE \"type\" = ? ORDER BY \"recordType\", rowid -- " + std::to_string(++plans));
    std::string details;
    while (plan.step() == db::Statement::Step::row) details += plan.text(3).toStdString() + ";";
    return details;
  };
  auto checkReads = [&] {
    EXPECT_EQ(read(C::added, 5), expected(C::added, 5));
    EXPECT_EQ(read(C::added, std::nullopt), expected(C::added, 100));
    EXPECT_EQ(read(C::deleted, std::nullopt), expected(C::deleted, 100));
    EXPECT_EQ(changeCountOfType(*store, C::deleted), qint64(expected(C::deleted, 100).size()));
    const std::string plan = indexed();
    EXPECT_NE(plan.find("Change_type_recordType"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  };
  checkReads();

  ASSERT_TRUE(store->write([](db::Connection& c) { return c.exec("DROP INDEX \"Change_type_recordType\""); }));
  EXPECT_EQ(indexed().find("Change_type_recordType"), std::string::npos);
  stopRecording();
  store.reset();
  store = manager();
  ASSERT_TRUE(store->connectToDatabase(QStringLiteral("correct horse")));
  startRecording(store.get());
  checkReads();
}

TEST_F(UploadQueue, EveryOperationIsHarmlessWithoutAStore) {
  auto closed = manager();
  EXPECT_FALSE(closed->recordChange(kNote, R::note, C::added));
  EXPECT_TRUE(closed->allChanges().empty());
  EXPECT_TRUE(closed->lockChanges({Change(kNote, R::note, C::added, false)}).empty());
  EXPECT_FALSE(closed->deleteLockedChanges({kNote}));
  EXPECT_FALSE(closed->recoverInterruptedUpload());
  EXPECT_FALSE(closed->queueAllRecordsAsAdded());
  EXPECT_FALSE(closed->clearAllCloudMetadata());
  EXPECT_FALSE(closed->recordUploadMarker({kNote}, "m"));
  EXPECT_TRUE(closed->uploadMarkers(kNote).isEmpty());
  EXPECT_FALSE(closed->forgetUploadMarkers({kNote}));
}

}  // namespace
