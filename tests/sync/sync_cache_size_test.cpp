// The page caches of the connections that the sync opens: the store instances of a run and
// the embedded backend's connections keep small caps, while a store opened by the
// application keeps its own (larger) default.
#include <thread>

#include "clouddb/CloudSql.h"
#include "store/Database.h"
#include "sync/EngineTestSupport.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

std::optional<qint64> cacheSizeOf(db::Connection& connection) {
  db::Statement statement = connection.prepare("PRAGMA cache_size");
  if (!statement.valid() || statement.step() != db::Statement::Step::row) return std::nullopt;
  return statement.int64(0);
}

class SyncCacheSizeTest : public EngineFixture {};

TEST_F(SyncCacheSizeTest, EveryStoreInstanceOfARunHasTheSmallCacheAndTheApplicationsKeepsItsOwn) {
  Installation& a = makeInstallation();
  const std::shared_ptr<NoteManager> engineThread = a.cloud->store();
  std::shared_ptr<NoteManager> otherThread;
  std::thread([&] { otherThread = a.cloud->store(); }).join();
  ASSERT_TRUE(engineThread && otherThread);
  ASSERT_NE(engineThread, otherThread);

  // Negative: KiB, as SQLite reads it.
  const qint64 syncCap = -qint64(Cloud::kStoreCacheKiB);
  EXPECT_EQ(cacheSizeOf(*engineThread->connection()), syncCap);
  EXPECT_EQ(cacheSizeOf(*otherThread->connection()), syncCap);

  NoteManager application(a.root);
  ASSERT_TRUE(application.connectToDatabase(a.databasePassword));
  EXPECT_EQ(cacheSizeOf(*application.connection()), -qint64(db::OpenOptions{}.cacheSizeKiB));
  EXPECT_LT(Cloud::kStoreCacheKiB, db::OpenOptions{}.cacheSizeKiB);

  // The instances of the next run are capped too.
  ASSERT_TRUE(runSync(a));
  const std::shared_ptr<NoteManager> nextRun = a.cloud->store();
  ASSERT_TRUE(nextRun);
  EXPECT_NE(nextRun, engineThread);
  EXPECT_EQ(cacheSizeOf(*nextRun->connection()), syncCap);
}

TEST(EmbeddedBackendCacheSize, ItsConnectionsHaveTheSmallCache) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QByteArray key(64, 'a');
  QString why;
  const std::unique_ptr<clouddb::SqlConnection> created =
      clouddb::SqlConnection::open(dir.filePath(QStringLiteral("cloud.sqlite")), key, true, &why);
  ASSERT_TRUE(created) << why.toStdString();
  EXPECT_EQ(created->queryInt("PRAGMA cache_size"), -qint64(clouddb::kSqlConnectionCacheKiB));

  const std::unique_ptr<clouddb::SqlConnection> reopened =
      clouddb::SqlConnection::open(dir.filePath(QStringLiteral("cloud.sqlite")), key, false, &why);
  ASSERT_TRUE(reopened) << why.toStdString();
  EXPECT_EQ(reopened->queryInt("PRAGMA cache_size"), -qint64(clouddb::kSqlConnectionCacheKiB));
}

}  // namespace
