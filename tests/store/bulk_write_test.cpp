// A bulk write (an import's one long transaction on an instance of its own) and the main
// thread: its writes give way to the bulk write instead of waiting for its end, and its end is
// posted. The instance that writes it is opened with the open store's key, without any password.
#include "SaveTestSupport.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <future>
#include <thread>

#include "foundation/NotificationCenter.h"

namespace brimwald {
namespace {

class BulkWriteTest : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    store_ = createdStore();
    ASSERT_TRUE(store_ && store_->isOpen());
  }

  static SaveRequest newNoteRequest(const QString& identifier) {
    return SaveRequest({SaveTransaction(SaveTransactionType::addNotePackage,
                                        test::makePackage(test::makeNote(identifier, test::kUnfiled), "body"))});
  }

  std::unique_ptr<NoteManager> store_;
};

// Runs a bulk write on a thread of its own: it holds the store from holding() until finish().
class HeldBulkWrite {
 public:
  explicit HeldBulkWrite(std::function<std::unique_ptr<NoteManager>()> open) {
    thread_ = std::thread([this, open = std::move(open)] {
      const std::unique_ptr<NoteManager> writer = open();
      if (!writer) {
        holding_.set_value(false);
        return;
      }
      const NoteManager::BulkWrite bulk(*writer);
      committed_ = writer->write([&](db::Connection& connection) {
        holding_.set_value(true);
        release_.get_future().wait();
        Setting setting(QStringLiteral("bulk"), QStringLiteral("done"));
        return objects::insert(connection, setting);
      });
    });
  }
  ~HeldBulkWrite() { finish(); }
  bool holding() { return holding_.get_future().get(); }
  // Lets it commit; whether it did.
  bool finish() {
    if (!released_) {
      release_.set_value();
      released_ = true;
    }
    if (thread_.joinable()) thread_.join();
    return committed_;
  }

 private:
  std::promise<bool> holding_;
  std::promise<void> release_;
  bool released_ = false;
  bool committed_ = false;
  std::thread thread_;
};

TEST_F(BulkWriteTest, TheMainThreadGivesWayAtOnceAndWritesOnceTheEndIsPosted) {
  // The key comes from the open store: the keychain holds no password.
  keyring_->memory.remove(kKeychainService, kKeychainAccount, std::nullopt);
  ASSERT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
  std::atomic<int> ends{0};
  const ObserverToken observer = NotificationCenter::defaultCenter().addObserver(
      NoteManagerNotifications::bulkWriteEnded, [&](const Notification&) { ++ends; });

  HeldBulkWrite bulk(store_->instanceOpener());
  ASSERT_TRUE(bulk.holding());

  // The main thread: refused at once, marked as having given way, nothing written.
  SaveRequest mainRequest = newNoteRequest("Note-main");
  mainRequest.mayGiveWay = true;
  EXPECT_FALSE(store_->saveRequest(mainRequest));
  EXPECT_TRUE(mainRequest.gaveWay);
  EXPECT_TRUE(store_->writeGaveWay());
  EXPECT_FALSE(store_->noteWithIdentifier("Note-main").has_value());

  EXPECT_EQ(ends.load(), 0);
  EXPECT_TRUE(bulk.finish());
  EXPECT_EQ(ends.load(), 1);
  NoteManager::waitForBulkWrites();  // none left: returns at once

  // Once it has ended the main thread's request goes through.
  EXPECT_TRUE(store_->saveRequest(mainRequest));
  EXPECT_FALSE(mainRequest.gaveWay);
  EXPECT_FALSE(store_->writeGaveWay());
  EXPECT_TRUE(store_->noteWithIdentifier("Note-main").has_value());
  EXPECT_EQ(store_->settingValueForKey("bulk"), QStringLiteral("done"));
}

TEST_F(BulkWriteTest, TheKeyOpenerIsEmptyWhileTheStoreIsClosedAndItsInstancesNeedNoPassword) {
  keyring_->memory.remove(kKeychainService, kKeychainAccount, std::nullopt);
  EXPECT_EQ(NoteManager::initOpeningExistingStore(root()), nullptr);
  const auto opener = store_->instanceOpener();
  ASSERT_TRUE(bool(opener));
  const std::unique_ptr<NoteManager> instance = opener();
  ASSERT_NE(instance, nullptr);
  EXPECT_TRUE(instance->isOpen());
  EXPECT_FALSE(instance->isReadOnly());
  SaveRequest request = newNoteRequest("Note-second");
  EXPECT_TRUE(instance->saveRequest(request));
  EXPECT_TRUE(store_->noteWithIdentifier("Note-second").has_value());
  // Opening again with the password still works: the instance changed nothing of the key file.
  EXPECT_EQ(manager()->openDatabase(QStringLiteral("correct horse")), OpenResult::ok);

  store_->close();
  EXPECT_FALSE(bool(store_->instanceOpener()));
  EXPECT_FALSE(bool(NoteManager(root()).instanceOpener()));
}

}  // namespace
// A request of many notes may use a larger page cache for its write; afterwards, whether it was
// kept or not, the connection is back at its own cap, so that memory does not keep what one
// large request needed.
TEST_F(BulkWriteTest, ARequestOfManyNotesLeavesThePageCacheAtItsOwnSize) {
  auto cacheSize = [&] {
    auto pragma = store_->connection()->prepare("PRAGMA cache_size");
    return pragma.step() == db::Statement::Step::row ? pragma.int64(0) : 0;
  };
  const qint64 own = cacheSize();
  ASSERT_LT(own, 0);  // a size in KiB
  for (const bool fails : {false, true}) {
    std::vector<SaveTransaction> transactions;
    for (int i = 0; i < 600; ++i) {
      transactions.emplace_back(SaveTransactionType::addNotePackage,
                                test::makePackage(test::makeNote(newIdentifier(IdentifierPrefixes::note), test::kUnfiled),
                                                  "body"));
    }
    // The same note twice: its second row is refused and the request keeps nothing.
    if (fails) transactions.push_back(transactions.front());
    SaveRequest request(std::move(transactions));
    EXPECT_EQ(store_->saveRequest(request), !fails);
    EXPECT_EQ(cacheSize(), own) << (fails ? "after a refused request" : "after a kept request");
  }
  EXPECT_EQ(store_->allContents().size(), 600u);
}

}  // namespace brimwald
