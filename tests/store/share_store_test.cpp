/*
 * Checks the folder list that a store exports, sealed, into a separate share file. Folders reach
 * that file in three ways: a direct export, a scheduled export written in the background, and a
 * save that changes folders. The tests read the file back through a ShareStore of their own and
 * compare what the password opens. Scheduled exports and their statistics are reached through
 * static functions, so tests flush the queue before reading and compare differences between
 * counters, not totals.
 */
#include <gtest/gtest.h>

#include "store/StoreTestSupport.h"

#include <QFile>
#include <atomic>
#include <set>
#include <thread>

#include "store/Identifiers.h"
#include "store/SaveRequest.h"
#include "store/ShareStore.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

const QString kPassword = QStringLiteral("correct horse");

// Gives each test a new store under kPassword with no export of its own still waiting.
class ShareStoreTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    store_ = createdStore(kPassword);
    ASSERT_TRUE(store_);
    // Without this flush the store's first list could be written in the middle of a test, changing
    // the file or the counters.
    ShareStore::flushFolderExports();  // the list the new store's fixed folders queued
  }
  // Inserts the rows directly in one write and schedules nothing itself, so a test decides when
  // the export happens. Returning false on a failed insert makes write fail, and with it the
  // ASSERT.
  void putFolders(std::vector<Folder> folders) {
    ASSERT_TRUE(store_->write([&](db::Connection& c) {
      for (auto& f : folders) {
        if (!objects::insert(c, f)) return false;
      }
      return true;
    }));
  }
  // What a reader sees: every archive opened with the password.
  std::vector<QMap<QString, QString>> exported(const QString& password = kPassword) {
    // Opens the file anew on each call, so the result comes from disk and not from the exporting
    // side. An archive that does not open is reported and left out, which makes the returned list
    // shorter.
    ShareStore reader(store_->shareStoreURL(), password);
    EXPECT_TRUE(reader.open());
    std::vector<QMap<QString, QString>> out;
    for (const QByteArray& sealed : reader.folderArchives().value_or(std::vector<QByteArray>())) {
      auto entries = ShareStore::openFolderArchive(sealed, password);
      EXPECT_TRUE(entries);
      if (entries) out.push_back(*entries);
    }
    return out;
  }
  std::unique_ptr<NoteManager> store_;
};

TEST_F(ShareStoreTest, ExportsEveryFolderAsFourKeysUnderTheDatabasePassword) {
  putFolders({Folder(HardcodedFolderIdentifiers::all, "All Notes", std::nullopt, FolderType::all),
              Folder(HardcodedFolderIdentifiers::unfiled, "Notes", std::nullopt, FolderType::unfiled),
              Folder(HardcodedFolderIdentifiers::trash, "Trash", std::nullopt, FolderType::trash),
              Folder("Folder-1", QString::fromUtf8("Réunions 😀"), std::nullopt, FolderType::regular),
              Folder("Folder-2", "Child", QString("Folder-1"), FolderType::regular)});
  ASSERT_TRUE(ShareStore::exportFolders(*store_));
  ASSERT_TRUE(ShareStore::exportFolders(*store_));  // again: still one row per folder

  const auto rows = exported();
  ASSERT_EQ(rows.size(), 5u);
  std::map<QString, QMap<QString, QString>> byIdentifier;
  for (const auto& row : rows) {
    // QMap keeps its keys sorted, so the expected list is alphabetical whatever the order in the
    // archive.
    EXPECT_EQ(row.keys(), (QStringList{"identifier", "name", "parentIdentifier", "type"}));
    byIdentifier[row.value("identifier")] = row;
  }
  EXPECT_EQ(byIdentifier[HardcodedFolderIdentifiers::all].value("type"), "0");
  EXPECT_EQ(byIdentifier[HardcodedFolderIdentifiers::unfiled].value("type"), "100");
  EXPECT_EQ(byIdentifier[HardcodedFolderIdentifiers::trash].value("type"), "400");
  EXPECT_EQ(byIdentifier["Folder-1"].value("name"), QString::fromUtf8("Réunions 😀"));
  // A folder without a parent still has the key, with an empty value.
  EXPECT_EQ(byIdentifier["Folder-1"].value("parentIdentifier"), "");
  EXPECT_EQ(byIdentifier["Folder-1"].value("type"), "300");
  EXPECT_EQ(byIdentifier["Folder-2"].value("parentIdentifier"), "Folder-1");

  // The file itself is not encrypted; the archives are, and only the password opens them.
  EXPECT_TRUE(db::hasPlainSqliteHeader(store_->shareStoreURL()));
  ShareStore reader(store_->shareStoreURL(), kPassword);
  ASSERT_TRUE(reader.open());
  const auto sealed = reader.folderArchives();
  ASSERT_TRUE(sealed && !sealed->empty());
  EXPECT_FALSE(ShareStore::openFolderArchive(sealed->front(), "wrong password"));
  // The key name occurs in the entries opened above, so finding it in the sealed bytes would mean
  // that the archive was stored readable.
  EXPECT_FALSE(sealed->front().contains("identifier"));
}

// The first export succeeds, then the password is removed and a second folder added. The next
// export must fail and leave the earlier list alone: still one row, neither two nor none.
TEST_F(ShareStoreTest, WithoutAKeychainPasswordNothingIsWritten) {
  putFolders({Folder("Folder-1", "One", std::nullopt, FolderType::regular)});
  ASSERT_TRUE(ShareStore::exportFolders(*store_));
  ASSERT_FALSE(keyring_->memory.remove(kKeychainService, kKeychainAccount, std::nullopt));
  putFolders({Folder("Folder-2", "Two", std::nullopt, FolderType::regular)});
  EXPECT_FALSE(ShareStore::exportFolders(*store_));
  EXPECT_EQ(exported().size(), 1u);
}

TEST(FolderArchive, RejectsWhatIsNotAnArchive) {
  const QByteArray good = ShareStore::encodeFolderArchive(Folder("Folder-1", "x", std::nullopt, FolderType::regular));
  ASSERT_TRUE(ShareStore::decodeFolderArchive(good));
  EXPECT_FALSE(ShareStore::decodeFolderArchive(QByteArray()));
  // One byte short and one byte too many must both be refused, so the decoder has to account for
  // the exact length and not just read what it needs.
  EXPECT_FALSE(ShareStore::decodeFolderArchive(good.left(good.size() - 1)));
  EXPECT_FALSE(ShareStore::decodeFolderArchive(good + "x"));
  QByteArray otherVersion = good;
  // Changes a single byte at offset 4 and keeps the length, so only the value of that byte can be
  // the cause of the refusal.
  otherVersion[4] = 2;
  EXPECT_FALSE(ShareStore::decodeFolderArchive(otherVersion));
}

// One thread rewrites the list while another counts its rows. The lists have 3 and 12 folders, so
// a count of 0, or any other number, would reveal a reader that got in between removing the old
// rows and adding the new ones.
TEST_F(ShareStoreTest, AReaderNeverSeesAPartialList) {
  std::vector<Folder> small, large;
  for (int i = 0; i < 3; ++i) small.emplace_back(QString("Folder-S%1").arg(i), "s", std::nullopt, FolderType::regular);
  for (int i = 0; i < 12; ++i) large.emplace_back(QString("Folder-L%1").arg(i), "l", std::nullopt, FolderType::regular);
  ShareStore writer(store_->shareStoreURL(), kPassword);
  ASSERT_TRUE(writer.open());
  ASSERT_TRUE(writer.exportFolders(small));

  // Atomic because the main thread sets it while the reader polls it.
  std::atomic<bool> done{false};
  std::set<size_t> seen;
  std::thread reader([&] {
    // The reader uses its own ShareStore, so it meets the writer only through the file.
    ShareStore share(store_->shareStoreURL(), kPassword);
    ASSERT_TRUE(share.open());
    while (!done) {
      const auto rows = share.folderArchives();
      ASSERT_TRUE(rows);
      seen.insert(rows->size());
    }
  });
  // Even rounds write the large list and odd ones the small, so each write changes the row count.
  for (int round = 0; round < 6; ++round) ASSERT_TRUE(writer.exportFolders(round % 2 ? small : large));
  done = true;
  reader.join();
  // The set is read only after join, so it needs no lock.
  for (size_t count : seen) EXPECT_TRUE(count == small.size() || count == large.size()) << count;
}

}  // namespace

TEST_F(ShareStoreTest, ASaveThatChangesFoldersRefreshesTheExportedList) {
  SaveRequest request({SaveTransaction(SaveTransactionType::addFolder,
                                       Folder("Folder-9", "Saved", std::nullopt, FolderType::regular))},
                      std::nullopt);
  ASSERT_TRUE(store_->saveRequest(request));
  ShareStore::flushFolderExports();
  bool found = false;
  for (const auto& row : exported()) found = found || row.value("identifier") == "Folder-9";
  EXPECT_TRUE(found);
}

namespace {

// Every third folder is at the top level and the two after it are its children: 0 has no parent, 1
// and 2 have Folder-0, 3 has none, 4 and 5 have Folder-3.
std::vector<Folder> regularFolders(int count, const QString& prefix = QStringLiteral("name")) {
  std::vector<Folder> out;
  for (int i = 0; i < count; ++i) {
    out.emplace_back(QString("Folder-%1").arg(i), QString("%1 %2").arg(prefix).arg(i),
                     i % 3 ? std::optional<QString>(QString("Folder-%1").arg(i - i % 3)) : std::nullopt,
                     FolderType::regular);
  }
  return out;
}

SaveRequest renameRequest(const QString& identifier, const QString& name) {
  return SaveRequest({SaveTransaction(SaveTransactionType::renameFolder, identifier, name)}, std::nullopt);
}

}  // namespace

TEST_F(ShareStoreTest, TheBackgroundExportWritesWhatTheSynchronousOneWrote) {
  putFolders({Folder(HardcodedFolderIdentifiers::all, "All Notes", std::nullopt, FolderType::all),
              Folder("Folder-1", QString::fromUtf8("Réunions 😀"), std::nullopt, FolderType::regular),
              Folder("Folder-2", "Child", QString("Folder-1"), FolderType::regular),
              Folder("Folder-3", "", QString(""), FolderType::regular)});
  ASSERT_TRUE(ShareStore::exportFolders(*store_));
  const auto synchronous = exported();
  ASSERT_EQ(synchronous.size(), 4u);

  // With the file gone, the rows read next can come only from the background export.
  QFile::remove(store_->shareStoreURL());
  ASSERT_TRUE(ShareStore::scheduleFolderExport(*store_));
  ShareStore::flushFolderExports();
  // Compares entries and row order. The sealed bytes are not compared, only what they open to.
  EXPECT_EQ(exported(), synchronous);

  // Through a save: the rename is in the list once the export is flushed.
  auto request = renameRequest("Folder-2", "Renamed");
  ASSERT_TRUE(store_->saveRequest(request));
  ShareStore::flushFolderExports();
  const auto rows = exported();
  // The direct export runs after the rows were read, and serves as the reference for what the save
  // had exported.
  ASSERT_TRUE(ShareStore::exportFolders(*store_));
  EXPECT_EQ(rows, exported());
  bool renamed = false;
  for (const auto& row : rows) renamed = renamed || (row.value("identifier") == "Folder-2" && row.value("name") == "Renamed");
  EXPECT_TRUE(renamed);
}

TEST_F(ShareStoreTest, QueuedExportsCoalesceAndOnlyChangedFoldersAreSealedAgain) {
  const QString path = store_->shareStoreURL();
  // Holds the worker back so that both lists are queued before either is written; otherwise the
  // first might already be on disk and the count below would be 2.
  ShareStore::holdFolderExports();
  ShareStore::scheduleFolderExport(path, kPassword, regularFolders(3, "first"));
  ShareStore::scheduleFolderExport(path, kPassword, regularFolders(8, "second"));
  const auto before = ShareStore::exportStatistics();
  ShareStore::flushFolderExports();
  auto after = ShareStore::exportStatistics();
  EXPECT_EQ(after.exportsWritten - before.exportsWritten, 1u);  // the first list was never written
  // Eight and not eleven: the three folders of the replaced list were not even sealed.
  EXPECT_EQ(after.archivesSealed - before.archivesSealed, 8u);
  auto rows = exported();
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[7].value("name"), "second 7");

  ShareStore reader(path, kPassword);
  ASSERT_TRUE(reader.open());
  const auto sealedBefore = reader.folderArchives().value();

  // One folder renamed, one gone: only the renamed one is sealed again, in one write.
  auto folders = regularFolders(8, "second");
  // Index 4 is changed and index 7 removed, so of the seven folders left six are the same as
  // before.
  folders[4].name = "renamed";
  folders.pop_back();
  ShareStore::scheduleFolderExport(path, kPassword, folders);
  ShareStore::flushFolderExports();
  const auto last = ShareStore::exportStatistics();
  EXPECT_EQ(last.exportsWritten - after.exportsWritten, 1u);
  EXPECT_EQ(last.archivesSealed - after.archivesSealed, 1u);
  const auto sealedAfter = reader.folderArchives().value();
  ASSERT_EQ(sealedAfter.size(), 7u);
  // Rows 0 to 3, 5 and 6 must be byte for byte the old archives, and row 4 must differ. This shows
  // reuse directly, where the counter only reports it.
  for (size_t i = 0; i < sealedAfter.size(); ++i) EXPECT_EQ(sealedAfter[i] == sealedBefore[i], i != 4) << i;
  rows = exported();
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[4].value("name"), "renamed");

  // A new password seals everything again; the old one no longer opens the rows.
  ShareStore::scheduleFolderExport(path, "another password", folders);
  ShareStore::flushFolderExports();
  // The folders have not changed, so the new password alone must cause all seven to be sealed
  // again.
  EXPECT_EQ(ShareStore::exportStatistics().archivesSealed - last.archivesSealed, 7u);
  EXPECT_EQ(exported("another password").size(), 7u);
}

TEST_F(ShareStoreTest, ClosingTheStoreWritesItsQueuedListAndNothingAfterwards) {
  putFolders(regularFolders(5));
  const QString path = store_->shareStoreURL();
  // Keeps the export of the rename below waiting, so that closing the store is what has to get it
  // written.
  ShareStore::holdFolderExports();
  auto request = renameRequest("Folder-0", "Last name");
  ASSERT_TRUE(store_->saveRequest(request));
  // Taken after the save but before closing, so the difference of one belongs to the close.
  const auto before = ShareStore::exportStatistics();
  store_.reset();  // waits for the queued export
  const auto closed = ShareStore::exportStatistics();
  EXPECT_EQ(closed.exportsWritten - before.exportsWritten, 1u);

  ShareStore reader(path, kPassword);
  ASSERT_TRUE(reader.open());
  // The store is gone, so the file is read through the saved path; exported() would dereference
  // the empty store_.
  const auto sealed = reader.folderArchives().value();
  bool renamed = false;
  for (const auto& bytes : sealed) {
    const auto entries = ShareStore::openFolderArchive(bytes, kPassword);
    renamed = renamed || (entries && entries->value("name") == "Last name");
  }
  EXPECT_TRUE(renamed);

  ASSERT_TRUE(QFile::remove(path));
  // The file was just removed. A list still queued for the closed store would be written now and
  // bring the file back; both the path and the counter show that none was.
  ShareStore::flushFolderExports();
  EXPECT_FALSE(QFile::exists(path));
  EXPECT_EQ(ShareStore::exportStatistics().exportsWritten, closed.exportsWritten);
}

// Does not hold the worker, so exports may run between the saves or be merged. How many are
// written is left open; only the final list counts.
TEST_F(ShareStoreTest, SavesWhileTheWorkerWritesEndWithTheLastList) {
  putFolders(regularFolders(6));
  for (int round = 0; round < 20; ++round) {
    // Goes round the six folders, so each is renamed several times. At the end Folder-1 has "round
    // 19", Folder-0 "round 18" and Folder-2 "round 14"; an older list written last would show an
    // earlier number.
    auto request = renameRequest(QString("Folder-%1").arg(round % 6), QString("round %1").arg(round));
    ASSERT_TRUE(store_->saveRequest(request));
  }
  ShareStore::flushFolderExports();
  const auto rows = exported();
  const auto folders = store_->allFolders();
  ASSERT_EQ(rows.size(), folders.size());
  // Compares by position, so the export must also keep the order of allFolders().
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].value("identifier"), folders[i].identifier);
    EXPECT_EQ(rows[i].value("name"), folders[i].name);
  }
}
