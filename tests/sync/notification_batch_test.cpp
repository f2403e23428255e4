/*
 * Checks how sets of changed identifiers are gathered into one batch and then announced as
 * notifications. The plain tests merge batches, directly and from several threads through the
 * pending holder, and compare the resulting sets. The fixture tests hand a batch to the broadcast,
 * which leaves its posts waiting on a manually driven main queue; a test must run that queue
 * before it reads the recorder. What they compare is the order of the posts, their payloads, the
 * single log line and the refresh that comes ahead of the posts.
 */
#include <gtest/gtest.h>

#include <QStringList>
#include <algorithm>
#include <thread>
#include <vector>

#include "sync/NotificationBatch.h"
#include "sync/SyncLog.h"
#include "sync/SyncTestSupport.h"
#include "foundation/ManualMainQueue.h"

using namespace brimwald;
using brimwald::test::NotificationRecorder;
using brimwald::test::ScopedManualMainQueue;

namespace {

const int kCloud = 0;  // stands for the engine: only its address is used

// The log, the recorder and the broadcast are all given the address of kCloud, so they agree on
// one sender without an engine being built.
class BroadcastTest : public ::testing::Test {
 protected:
  BroadcastTest()
      : log(&kCloud, main.clock(), [this](const QString& line) { lines.push_back(line); }), recorder(&kCloud) {
    log.setLogMode(SyncLog::LogMode::concise);
  }

  // The callback notes whether the recorder is still empty when the refresh runs, which is how a
  // test learns that the refresh preceded the posts. The flag is overwritten on each refresh, so
  // it is read together with a refresh count of 1.
  void broadcast(const NotificationBatch& batch, BroadcastSource source = BroadcastSource::pull) {
    broadcastNotificationBatch(batch, source, &kCloud, log, [this] { refreshedBeforePost = recorder.entries().empty(); ++refreshes; });
  }

  // Declaration order matters: members are constructed from top to bottom, and the log takes its
  // clock from this queue and writes its lines into the vector below, so both must stand before
  // it.
  ScopedManualMainQueue main;
  std::vector<QString> lines;
  SyncLog log;
  NotificationRecorder recorder;
  int refreshes = 0;
  bool refreshedBeforePost = false;
};

TEST(NotificationBatch, MergeUnitesEachSetWithItsNamesake) {
  NotificationBatch pending;
  NotificationBatch first;
  first.addedFolderIdentifiers = {"Folder-1"};
  first.updatedNoteIdentifiers = {"Note-1", "Note-2"};
  NotificationBatch second;
  second.updatedNoteIdentifiers = {"Note-2", "Note-3"};
  second.deletedTagIdentifiers = {"Tag-1"};

  pending.merge(first);
  pending.merge(second);
  // Merging the same batch twice must change nothing, since the sets drop duplicates.
  pending.merge(second);
  NotificationBatch expected;
  expected.addedFolderIdentifiers = {"Folder-1"};
  expected.updatedNoteIdentifiers = {"Note-1", "Note-2", "Note-3"};
  expected.deletedTagIdentifiers = {"Tag-1"};
  EXPECT_EQ(pending, expected);
  // The count adds up the sizes of the sets: 1 added folder, 3 updated notes and 1 deleted tag
  // make 5. Note-2 came from both batches and counts once.
  EXPECT_EQ(pending.count(), 5);

  pending.reset();
  EXPECT_TRUE(pending.isEmpty());
  EXPECT_EQ(pending, NotificationBatch{});
}

// Each thread merges 200 identifiers of its own and one tag common to all. A merge lost to a race
// would leave fewer than 4 * 200 = 800 notes, while the shared tag must stay a single entry.
TEST(NotificationBatch, PendingBatchMergesAtomicallyAcrossThreads) {
  PendingNotificationBatch pending;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pending, t] {
      for (int i = 0; i < 200; ++i) {
        NotificationBatch batch;
        batch.updatedNoteIdentifiers = {QString("Note-%1-%2").arg(t).arg(i)};
        batch.addedTagIdentifiers = {"Tag-shared"};
        pending.merge(batch);
      }
    });
  }
  // All threads must have ended before the copy is taken, or it could miss merges still to come.
  for (auto& thread : threads) {
    thread.join();
  }
  const NotificationBatch copy = pending.copy();
  EXPECT_EQ(copy.updatedNoteIdentifiers.size(), 800);
  EXPECT_EQ(copy.addedTagIdentifiers.size(), 1);
  pending.reset();
  EXPECT_TRUE(pending.copy().isEmpty());
}

TEST_F(BroadcastTest, DeletedThenAddedFolderAnnouncesTheFolderListChangeOnce) {
  NotificationBatch batch;
  batch.deletedFolderIdentifiers = {"Folder-old"};
  batch.addedFolderIdentifiers = {"Folder-new"};
  broadcast(batch);
  EXPECT_TRUE(recorder.entries().empty());  // nothing before the main queue runs
  main.queue().runPending();

  // Deletions are posted ahead of additions, and the folder list change comes once, right after
  // the first folder post, although two folder sets are filled.
  ASSERT_EQ(recorder.names(),
            (std::vector<QString>{"NoteManager_FolderDeleted", "NoteManager_FoldersChanged", "NoteManager_FolderAdded"}));
  EXPECT_EQ(recorder.entries()[0].userInfo, (QVariantMap{{"FolderIdentifier", "Folder-old"}}));
  EXPECT_TRUE(recorder.entries()[1].userInfo.isEmpty());
  EXPECT_EQ(recorder.entries()[2].userInfo, (QVariantMap{{"FolderIdentifier", "Folder-new"}}));
  EXPECT_EQ(refreshes, 1);
  EXPECT_TRUE(refreshedBeforePost);
  EXPECT_EQ(lines, (std::vector<QString>{"SYNC > Pull > Record Zone Changes > Completion > Broadcast Notifications"}));
}

TEST_F(BroadcastTest, EveryKindPostsInTheFixedOrder) {
  NotificationBatch batch;
  batch.addedFolderIdentifiers = {"Folder-A"};
  batch.updatedFolderIdentifiers = {"Folder-U"};
  batch.deletedFolderIdentifiers = {"Folder-D"};
  batch.addedNoteIdentifiers = {"Note-A1", "Note-A2"};
  batch.updatedNoteIdentifiers = {"Note-U"};
  batch.deletedNoteIdentifiers = {"Note-D"};
  batch.addedPurseIdentifiers = {"Purse-A"};
  batch.updatedPurseIdentifiers = {"Purse-U"};
  batch.deletedPurseIdentifiers = {"Purse-D"};
  batch.addedTagIdentifiers = {"Tag-A"};
  batch.updatedTagIdentifiers = {"Tag-U"};
  batch.deletedTagIdentifiers = {"Tag-D"};

  // Broadcast from another thread: the posts still arrive on the main queue's thread.
  std::thread([&] { broadcast(batch, BroadcastSource::push); }).join();
  main.queue().runPending();

  // A null key marks a post that must carry no payload.
  struct Expected {
    const char* name;
    const char* key;
    QVariant value;
  };
  // Twelve sets with at least one identifier give 13 posts, the extra one being the folder list
  // change. Within each kind the order is deleted, added, updated. Folder, purse and tag posts
  // carry one identifier as a string, note posts a list.
  const std::vector<Expected> expected{
      {"NoteManager_FolderDeleted", "FolderIdentifier", "Folder-D"},
      {"NoteManager_FoldersChanged", nullptr, {}},
      {"NoteManager_FolderAdded", "FolderIdentifier", "Folder-A"},
      {"NoteManager_FolderUpdated", "FolderIdentifier", "Folder-U"},
      {"NoteManager_NotesDeleted", "NoteIdentifiers", QStringList{"Note-D"}},
      {"NoteManager_NotesAdded", "NoteIdentifiers", QStringList{}},  // two identifiers, order open
      {"NoteManager_NotesUpdated", "NoteIdentifiers", QStringList{"Note-U"}},
      {"NoteManager_PurseDeleted", "PurseIdentifier", "Purse-D"},
      {"NoteManager_PurseAdded", "PurseIdentifier", "Purse-A"},
      {"NoteManager_PurseUpdated", "PurseIdentifier", "Purse-U"},
      {"NoteManager_TagDeleted", "TagIdentifier", "Tag-D"},
      {"NoteManager_TagAdded", "TagIdentifier", "Tag-A"},
      {"NoteManager_TagUpdated", "TagIdentifier", "Tag-U"},
  };
  const auto& entries = recorder.entries();
  // Fatal on purpose: the loop below indexes both lists with the same i.
  ASSERT_EQ(entries.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(entries[i].name, expected[i].name);
    EXPECT_TRUE(entries[i].onMainThread);
    EXPECT_FALSE(entries[i].userInfo.contains("ContextIdentifier"));
    if (!expected[i].key) {
      EXPECT_TRUE(entries[i].userInfo.isEmpty());
    } else if (entries[i].name == "NoteManager_NotesAdded") {
      QStringList ids = entries[i].userInfo.value("NoteIdentifiers").toStringList();
      ids.sort();
      EXPECT_EQ(ids, (QStringList{"Note-A1", "Note-A2"}));
    } else {
      EXPECT_EQ(entries[i].userInfo, (QVariantMap{{expected[i].key, expected[i].value}}));
    }
  }
  EXPECT_EQ(refreshes, 1);
  EXPECT_TRUE(refreshedBeforePost);
  EXPECT_EQ(lines, (std::vector<QString>{"SYNC > Push > Completion > Process Partials > BroadcastNotifications"}));
}

// With only updates present, the list change still follows the first folder post: three folders
// give update, list change, update, update. The two notes share one post.
TEST_F(BroadcastTest, FolderListChangeFollowsTheFirstFolderPostWhateverItsSet) {
  NotificationBatch batch;
  batch.updatedFolderIdentifiers = {"Folder-1", "Folder-2", "Folder-3"};
  batch.updatedNoteIdentifiers = {"Note-1", "Note-2"};
  broadcast(batch);
  main.queue().runPending();
  EXPECT_EQ(recorder.names(),
            (std::vector<QString>{"NoteManager_FolderUpdated", "NoteManager_FoldersChanged", "NoteManager_FolderUpdated",
                                  "NoteManager_FolderUpdated", "NoteManager_NotesUpdated"}));
  QStringList notes = recorder.entries().back().userInfo.value("NoteIdentifiers").toStringList();
  notes.sort();
  EXPECT_EQ(notes, (QStringList{"Note-1", "Note-2"}));
}

TEST_F(BroadcastTest, EmptySetsPostNothing) {
  broadcast(NotificationBatch{});
  main.queue().runPending();
  EXPECT_TRUE(recorder.entries().empty());
  EXPECT_EQ(lines.size(), 1u);  // only the log line

  NotificationBatch notesOnly;
  notesOnly.updatedNoteIdentifiers = {"Note-1"};
  broadcast(notesOnly);
  main.queue().runPending();
  // The recorder keeps entries across broadcasts, so this exact list also relies on the empty
  // batch above having posted nothing.
  EXPECT_EQ(recorder.names(), (std::vector<QString>{"NoteManager_NotesUpdated"}));  // no FoldersChanged
}

}  // namespace
