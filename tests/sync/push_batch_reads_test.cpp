// How a push batch reads the store: objects of many queued changes read together give the
// same records as reading each on its own, the upload queue read a batch at a time gives the
// rows the whole queue would, and an upload's asset files keep the bytes they had when the
// record was built, whatever the store does to its blob files afterwards.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

#include "store/ObjectsByIdentifier.h"
#include "store/PagesRead.h"
#include "store/UploadQueueReads.h"
#include "sync/PushTestSupport.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

// A file that cannot be opened gives a marker text instead of an empty array, so a missing asset
// file does not compare equal to an empty one and shows up as a plain mismatch against real bytes.
QByteArray fileBytes(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QByteArray("<unreadable>");
  return file.readAll();
}

// Two records are the same upload: type, name, zone, change tag, and every field, assets by
// the bytes of their files.
void expectSameRecord(const CloudRecord& actual, const CloudRecord& expected) {
  // An ASSERT in here returns from this helper alone, so a caller that loops over records goes on
  // with the next pair. The trace therefore names the record, and the inner one the field, that a
  // failure belongs to.
  SCOPED_TRACE(expected.recordID().recordName.toStdString());
  EXPECT_EQ(actual.recordType(), expected.recordType());
  EXPECT_EQ(actual.recordID().recordName, expected.recordID().recordName);
  EXPECT_TRUE(actual.recordID().zoneID == expected.recordID().zoneID);
  EXPECT_EQ(actual.recordChangeTag(), expected.recordChangeTag());
  // The key lists must match before the loop starts, because the loop takes its keys from the
  // expected record and dereferences actual.value(key); a key missing on the other side ends the
  // comparison here.
  ASSERT_EQ(actual.allKeys(), expected.allKeys());
  for (const QString& key : expected.allKeys()) {
    SCOPED_TRACE(key.toStdString());
    const auto expectedAsset = expected.assetValue(key);
    if (expectedAsset) {
      const auto actualAsset = actual.assetValue(key);
      ASSERT_TRUE(actualAsset.has_value());
      // The paths differ when two builders write to separate folders, so the files are compared by
      // content.
      EXPECT_EQ(fileBytes(actualAsset->filePath), fileBytes(expectedAsset->filePath));
    } else {
      EXPECT_TRUE(*actual.value(key) == *expected.value(key));
    }
  }
}

// The tests work with two connections to the same installation: store_, opened here to fill the
// queue and read it directly, and the store that in_->cloud uses itself. Rows written through
// store_ reach the engine through the database, not through shared objects.
class PushBatchReadsTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    in_ = &makeInstallation();
    store_ = in_->openStore();
  }

  // Each folder name gives a builder its own directory for asset files below dir_, so two builders
  // in one test cannot overwrite each other's files.
  CloudRecordBuilder builder(const QString& folder) {
    return CloudRecordBuilder(*store_, noteZone(), dir_.path() + QLatin1Char('/') + folder);
  }

  Installation* in_ = nullptr;
  std::unique_ptr<NoteManager> store_;
};

TEST_F(PushBatchReadsTest, PreloadedObjectsGiveTheSameRecordsAsSingleReads) {
  for (int i = 0; i < 3; ++i) in_->addNote(QStringLiteral("note %1").arg(i));
  addTags(*in_, 2, QStringLiteral("tag"));
  Folder folder(newIdentifier(IdentifierPrefixes::folder), QStringLiteral("Folder"), std::nullopt, FolderType::regular);
  SaveRequest request;
  request.append(SaveTransaction(SaveTransactionType::addFolder, folder));
  request.append(SaveTransaction(SaveTransactionType::putPurse, Purse(QStringLiteral("Purse-Extra"), QStringLiteral("v"))));
  ASSERT_TRUE(store_->saveRequest(request));
  // Queues every stored object as an addition, so that the changes read next cover the kinds made
  // above without naming each row.
  ASSERT_TRUE(store_->queueAllRecordsAsAdded());

  std::vector<Change> changes = store_->allChanges();
  // A purse, an object that is gone, and a code of no kind ride along.
  changes.push_back(Change(QStringLiteral("Purse-Extra"), ChangeRecordType::purse, ChangeType::updated, false));
  changes.push_back(Change(QStringLiteral("Note-GONE"), ChangeRecordType::note, ChangeType::updated, false));
  changes.push_back(Change(QStringLiteral("Tag-GONE"), ChangeRecordType(999), ChangeType::added, false));
  // Guards against an empty comparison: if the queue lacked a kind, the two builders would agree
  // on it without having read anything. tagAssignment is in the list but is not demanded.
  std::map<ChangeRecordType, int> kinds;
  for (const Change& change : changes) ++kinds[ChangeRecordType(change.recordType)];
  for (ChangeRecordType kind : {ChangeRecordType::attachment, ChangeRecordType::content, ChangeRecordType::folder,
                                ChangeRecordType::note, ChangeRecordType::purse, ChangeRecordType::tag,
                                ChangeRecordType::tagAssignment}) {
    if (kind != ChangeRecordType::tagAssignment) { EXPECT_GT(kinds[kind], 0) << int(kind); }
  }

  // The reference result: this builder gets no preload, so it has to read each object by itself.
  // Both builders see the same change list, and their records are compared by position, so a
  // preload that changed the order would fail as well.
  const std::vector<CloudRecord> single = builder("single").recordsForChanges(changes);
  CloudRecordBuilder preloading = builder("preloaded");
  preloading.preload(changes);
  const std::vector<CloudRecord> preloaded = preloading.recordsForChanges(changes);
  ASSERT_EQ(preloaded.size(), single.size());
  // Of the three rows added by hand, the purse exists and gives a record. Note-GONE has no object
  // and the row with code 999 has no known kind, so these two give none, which makes the result
  // two shorter than the list.
  ASSERT_EQ(single.size(), changes.size() - 2);
  for (size_t i = 0; i < single.size(); ++i) expectSameRecord(preloaded[i], single[i]);

  // A change that the preload did not cover still reads its own object.
  const QString later = addTags(*in_, 1, QStringLiteral("later")).front();
  // This tag was saved after preload() ran, so the preloaded objects cannot hold it. Treating a
  // miss there as "object gone" would drop the record; the builder has to fall back to the store.
  const auto record = preloading.recordForChange(Change(later, ChangeRecordType::tag, ChangeType::added, false));
  ASSERT_TRUE(record.isFound());
  EXPECT_EQ(record->stringValue(QStringLiteral("name")), QStringLiteral("later0"));
}

TEST_F(PushBatchReadsTest, ManyIdentifiersAreReadInPartsAndAClosedStoreAnswersNothing) {
  // Twenty identifiers more than one lookup takes, so the answer has to be put together from at
  // least two lookups. With a count at or below the constant, a mistake in joining the parts would
  // go unnoticed.
  const QStringList tags = addTags(*in_, int(kIdentifiersPerLookup) + 20, QStringLiteral("many"));
  QStringList asked = tags;
  asked.append(QStringLiteral("Tag-NOT-THERE"));
  const auto found = objectsWithIdentifiers<Tag>(*store_, asked);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->size(), tags.size());
  // Checks that each object sits under its own identifier. The size check above also shows that
  // the unknown identifier added no empty entry to the result.
  for (const QString& tag : tags) EXPECT_EQ(found->value(tag).identifier, tag);
  EXPECT_FALSE(found->contains(QStringLiteral("Tag-NOT-THERE")));

  // This manager is constructed on the same root but not opened. The reads have to report a
  // failure rather than an empty result, since an empty result would look like a queue with
  // nothing to send.
  NoteManager closed(in_->root);
  EXPECT_FALSE(objectsWithIdentifiers<Tag>(closed, tags).has_value());
  EXPECT_TRUE(changesOfType(closed, ChangeType::added).isFailed());
  EXPECT_TRUE(changeCountOfType(closed, ChangeType::added).isFailed());
}

TEST_F(PushBatchReadsTest, TheQueueReadByTypeAndLimitIsThePrefixOfTheWholeQueue) {
  // Rows of every type, of several record types, in an order that differs from the sort.
  ASSERT_TRUE(store_->write([&](db::Connection&) {
    // Each round writes two additions, two updates and one deletion, so six rounds give 12, 12 and
    // 6 rows. Once a recordChange fails, ok stays false, the later calls are skipped and the write
    // returns false.
    bool ok = true;
    for (int i = 0; i < 6; ++i) {
      ok = ok && store_->recordChange(QStringLiteral("Tag-A%1").arg(i), ChangeRecordType::tag, ChangeType::added);
      ok = ok && store_->recordChange(QStringLiteral("Note-U%1").arg(i), ChangeRecordType::note, ChangeType::updated);
      ok = ok && store_->recordChange(QStringLiteral("Folder-A%1").arg(i), ChangeRecordType::folder, ChangeType::added);
      ok = ok && store_->recordChange(QStringLiteral("Tag-D%1").arg(i), ChangeRecordType::tag, ChangeType::deleted);
      ok = ok && store_->recordChange(QStringLiteral("Content-U%1").arg(i), ChangeRecordType::content, ChangeType::updated);
    }
    return ok;
  }));
  const std::vector<Change> all = store_->allChanges();
  auto names = [](const std::vector<Change>& rows) {
    QStringList out;
    for (const Change& row : rows) out.append(row.identifier);
    return out;
  };
  for (ChangeType type : {ChangeType::added, ChangeType::updated, ChangeType::deleted}) {
    std::vector<Change> whole;
    // copy_if keeps the order of allChanges(), so whole is this type's part of the queue in queue
    // order, and a limited read has to return its first rows.
    std::copy_if(all.begin(), all.end(), std::back_inserter(whole), [&](const Change& row) { return row.type == qint64(type); });
    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(changeCountOfType(*store_, type), qint64(whole.size()));
    // No limit, a single row, a cut in the middle and a limit beyond the end. Seven cuts the 12
    // additions and the 12 updates short but exceeds the 6 deletions, which then come back
    // complete.
    for (std::optional<qint64> limit : {std::optional<qint64>(), std::optional<qint64>(1), std::optional<qint64>(7),
                                        std::optional<qint64>(1000)}) {
      SCOPED_TRACE(testing::Message() << "type " << qint64(type) << " limit " << limit.value_or(-1));
      const auto rows = changesOfType(*store_, type, limit);
      ASSERT_TRUE(rows.isFound());
      // The minimum keeps the end iterator below within whole: with limit 1000 and 6 deletions,
      // expected is 6.
      const size_t expected = limit ? std::min(whole.size(), size_t(*limit)) : whole.size();
      EXPECT_EQ(names(*rows), names(std::vector<Change>(whole.begin(), whole.begin() + qsizetype(expected))));
    }
  }
}

TEST_F(PushBatchReadsTest, TheEnginesQueueReadForABatchCountsEveryRowButHoldsOnlyWhatTheBatchTakes) {
  ASSERT_TRUE(store_->write([&](db::Connection&) {
    bool ok = true;
    for (int i = 0; i < 4; ++i)
      ok = ok && store_->recordChange(QStringLiteral("Content-D%1").arg(i), ChangeRecordType::content, ChangeType::deleted);
    // Deleted and made again: its deletion, behind the contents' in the queue, must go up
    // before its save, which is the first one.
    ok = ok && store_->recordChange(QStringLiteral("Tag-X"), ChangeRecordType::tag, ChangeType::deleted);
    ok = ok && store_->recordChange(QStringLiteral("Tag-X"), ChangeRecordType::tag, ChangeType::added);
    for (int i = 0; i < 4; ++i)
      ok = ok && store_->recordChange(QStringLiteral("Tag-A%1").arg(i), ChangeRecordType::tag, ChangeType::added);
    for (int i = 0; i < 3; ++i)
      ok = ok && store_->recordChange(QStringLiteral("Note-U%1").arg(i), ChangeRecordType::note, ChangeType::updated);
    return ok;
  }));
  // A limit caps each type on its own, and 0 means no limit. Deletions can exceed the limit: those
  // of objects whose save is among the held additions are added. With limit 2 the deletions are
  // Content-D0 and Content-D1, plus Tag-X, because Tag-X is the first addition. With limit 5 Tag-X
  // is already within the first five and is not listed twice.
  struct Case {
    int limit;
    size_t added, updated;  // rows held
    QStringList deleted;
  } cases[] = {
      {0, 5, 3, {"Content-D0", "Content-D1", "Content-D2", "Content-D3", "Tag-X"}},
      {2, 2, 2, {"Content-D0", "Content-D1", "Tag-X"}},
      {3, 3, 3, {"Content-D0", "Content-D1", "Content-D2", "Tag-X"}},
      {5, 5, 3, {"Content-D0", "Content-D1", "Content-D2", "Content-D3", "Tag-X"}},
      {50, 5, 3, {"Content-D0", "Content-D1", "Content-D2", "Content-D3", "Tag-X"}},
  };
  auto names = [](const std::vector<Change>& rows) {
    QStringList out;
    for (const Change& row : rows) out.append(row.identifier);
    return out;
  };
  for (const Cloud::LogMode mode : {Cloud::LogMode::concise, Cloud::LogMode::none}) {
    in_->cloud->setLogMode(mode);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", log mode " << int(mode));
      const StoreRead<LoggedChanges> read = in_->cloud->loggedChanges(c.limit);
      ASSERT_TRUE(read.isFound()) << read.message().toStdString();
      const LoggedChanges& queue = *read;
      EXPECT_EQ(queue.added.size(), c.added);
      EXPECT_EQ(queue.updated.size(), c.updated);
      EXPECT_EQ(names(queue.deleted), c.deleted);
      // Counted for the log line; without it a list's length stands for its count.
      const bool counted = mode != Cloud::LogMode::none;
      // With limit 2 and the concise log, added holds 2 rows while addedCount is 5. With the log
      // off both are 2, and deletedCount is 3 because Tag-X is in the list.
      EXPECT_EQ(queue.addedCount, counted ? 5 : qint64(c.added));
      EXPECT_EQ(queue.updatedCount, counted ? 3 : qint64(c.updated));
      EXPECT_EQ(queue.deletedCount, counted ? 5 : qint64(c.deleted.size()));
    }
  }
}

// A batch reads what it takes, not the queue: with the log off, the pages read for a batch of
// ten stay close whether 200 or 6,000 rows of each kind wait.
TEST_F(PushBatchReadsTest, TheQueueReadForABatchDoesNotGrowWithTheQueue) {
  in_->cloud->setLogMode(Cloud::LogMode::none);
  const std::shared_ptr<NoteManager> engineStore = in_->cloud->store();
  ASSERT_TRUE(engineStore);
  int made = 0;
  // made runs on across calls, so the second call starts at 200 and the names do not repeat.
  // Reused identifiers could meet rows already in the queue, and the row counts would no longer be
  // what the test assumes.
  auto queueRows = [&](int count) {
    ASSERT_TRUE(store_->write([&](db::Connection&) {
      bool ok = true;
      for (int i = 0; i < count; ++i, ++made) {
        ok = ok && store_->recordChange(QStringLiteral("Tag-A%1").arg(made), ChangeRecordType::tag, ChangeType::added);
        ok = ok && store_->recordChange(QStringLiteral("Note-U%1").arg(made), ChangeRecordType::note, ChangeType::updated);
        ok = ok && store_->recordChange(QStringLiteral("Tag-D%1").arg(made), ChangeRecordType::tag, ChangeType::deleted);
      }
      return ok;
    }));
  };
  auto pagesOfARead = [&] {
    // The rows were written through store_, another connection, so the engine's store is brought
    // up to date before measuring. The page count is taken as a difference around the second read.
    engineStore->refresh();
    EXPECT_TRUE(in_->cloud->loggedChanges(10).isFound());  // the statements are made once
    const qint64 before = pagesRead(*engineStore->connection());
    const LoggedChanges queue = in_->cloud->loggedChanges(10).orEmpty();
    // No Tag-D name matches a Tag-A name, so no extra deletion joins the batch and both lists have
    // exactly the ten rows asked for.
    EXPECT_EQ(queue.added.size(), 10u);
    EXPECT_EQ(queue.deleted.size(), 10u);
    return pagesRead(*engineStore->connection()) - before;
  };
  queueRows(200);
  const qint64 small = pagesOfARead();
  queueRows(5800);
  const qint64 large = pagesOfARead();
  // The queue grows thirtyfold, from 200 to 6,000 rows of each kind, so a read that walked it
  // would cost far more than twice the pages. The factor of two leaves room for a deeper index.
  EXPECT_LT(large, small * 2) << small << " pages among 200 rows of each kind, " << large << " among 6000";
}

TEST_F(PushBatchReadsTest, AnUploadsAssetsKeepTheirBytesWhenTheStoreReplacesOrRemovesItsFiles) {
  struct Case {
    const char* name;
    bool attachment;
    bool remove;
  } cases[] = {
      {"content replaced", false, false},
      {"content removed", false, true},
      {"attachment replaced", true, false},
      {"attachment removed", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString note = in_->addNote(QString::fromLatin1(c.name));
    const QString content = store_->contentForNote(note)->identifier;
    const QString attachment = store_->attachmentIdentifiersForNote(note).front();
    const QString folder = dir_.path() + QStringLiteral("/assets");
    const CloudRecordBuilder b(*store_, noteZone(), folder);
    const auto record = c.attachment ? b.attachmentRecord(attachment) : b.contentRecord(content);
    ASSERT_TRUE(record.isFound());
    // Keyed by path, so the count below also shows that each asset has a file of its own. The
    // bytes are read before the store is touched and serve as the reference afterwards.
    std::map<QString, QByteArray> before;  // asset path -> bytes at the build
    for (const QString& key : record->allKeys())
      if (const auto asset = record->assetValue(key)) before[asset->filePath] = fileBytes(asset->filePath);
    ASSERT_EQ(before.size(), c.attachment ? 3u : 1u);
    const QString storeFile = c.attachment ? *store_->attachmentFilePath(attachment) : *store_->contentFilePath(content);
    const QByteArray storeBytes = fileBytes(storeFile);
    // At least one asset must equal the store's file as it is now; otherwise the final loop would
    // show that some files stayed unchanged, but not that they held the upload's data.
    EXPECT_TRUE(std::any_of(before.begin(), before.end(), [&](const auto& asset) { return asset.second == storeBytes; }));

    ASSERT_TRUE(store_->write([&](db::Connection&) {
      if (c.remove) return c.attachment ? store_->deleteAttachmentFiles(attachment) : store_->deleteContentFileOfContent(content);
      return c.attachment ? store_->writeAttachmentFiles("new picture", "new thumb", "new large", attachment, false)
                          : store_->writeContentFile("new body", content, false);
    }));
    // Makes sure the store really replaced or removed its file; without that, unchanged assets
    // would prove nothing.
    if (c.remove) { EXPECT_FALSE(QFileInfo::exists(storeFile)); }
    else EXPECT_NE(fileBytes(storeFile), storeBytes);

    // An asset that disappeared fails here too, because fileBytes then returns its marker text.
    for (const auto& [path, bytes] : before) EXPECT_EQ(fileBytes(path), bytes) << path.toStdString();
    // All four cases build into the same folder, so it is emptied before the next one.
    clearTemporaryPushAssets(folder);
  }
}

}  // namespace
