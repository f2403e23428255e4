// The values the engine decides its writes from (the account the store belongs to, the blob
// password, the change tokens, the upload queue, the records set aside as unreadable): a read
// of one of them that fails is not an empty value. The run ends there, with the store's reason
// in the log and nothing written: no account adopted, no token moved or cleared, no server
// change applied, no queued change sent or dropped. The next run, with the store readable
// again, does what it would have done.
//
// The reads of one table fail from the moment the engine writes a given log line, through the
// store's test hook (every SELECT of the table but the counts that writes make is refused, on
// every connection, as a read meeting an I/O error would be); the store, the engine and the
// embedded cloud are the real ones.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "sync/EngineTestSupport.h"
#include "sync/PushTestSupport.h"
#include "sync/ServerTestSupport.h"
#include "support/Seams.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

const CloudZoneID kZone(QString::fromLatin1(kNoteZoneName));

CloudRecord tagRecord(const QString& name, const QString& text) {
  CloudRecord r(QStringLiteral("tag"), CloudRecordID(name, kZone));
  r.setValue("version", qint64(1));
  r.setValue("name", text);
  return r;
}

// One read the engine decides from.
struct DecisionRead {
  const char* description;
  // The table whose reads fail, and the log line from which on they do.
  const char* table;
  const char* armedBy;
  // The engine starts anew before the run (as at a launch), so that the run checks the
  // account and the blob password again.
  bool freshEngine;
  // The store holds another account's identity (its data must not be taken for this one's).
  bool anotherAccount;
  // The failure comes before the push: the local change must still be queued afterwards.
  bool beforePush;
};

class DecisionReadFailureTest : public EngineFixture {
 protected:
  void TearDown() override {
    seams::failWhen(seams::Point::storeRead, nullptr);
    EngineFixture::TearDown();
  }
};

TEST_F(DecisionReadFailureTest, AReadThatFailsEndsTheRunWithoutWritingAndTheNextRunDoesTheRightThing) {
  const std::vector<DecisionRead> reads = {
      {"account identity", "Setting", "SYNC > STATE > USER", true, true, true},
      {"blob password before the purse fetch", "Setting", "SYNC > STATE > RECORD ZONES", true, false, true},
      {"blob password compared with the server's", "Setting",
       "SYNC > Record Zones > Fetch Purse > Completion > Success", true, false, true},
      {"records set aside as unreadable, read by the push", "Setting", "SYNC > STATE > PUSH", false, false, true},
      {"upload queue", "Change", "SYNC > STATE > PUSH", false, false, true},
      {"database change token", "Setting", "SYNC > STATE > PULL", false, false, false},
      {"zone change token", "Setting", "SYNC > Pull > Database Changes > Completion > Success", false, false, false},
  };
  int round = 0;
  for (const DecisionRead& read : reads) {
    SCOPED_TRACE(read.description);
    ++round;
    Installation& in = makeInstallation();
    ASSERT_TRUE(runSync(in));
    const QString account = in.setting(Settings::cloudCurrentUserID);
    ASSERT_FALSE(account.isEmpty());

    // A change made elsewhere waits on the server, one made here in the queue.
    const QString serverTag = QStringLiteral("Tag-%1").arg(900 + round, 8, 10, QLatin1Char('0'));
    ASSERT_FALSE(saveOnServer(server(), {tagRecord(serverTag, QStringLiteral("from elsewhere"))}));
    const QString localTag = addTags(in, 1, QStringLiteral("typed here"))[0];
    ASSERT_TRUE(pendingNames(in).contains(localTag));
    if (read.anotherAccount) in.putSetting(Settings::cloudCurrentUserID, QStringLiteral("_anotherAccount"));
    if (read.freshEngine) startEngine(in);

    const QString zoneToken = in.setting(CloudTokenKeys::noteZone);
    const QString databaseToken = in.setting(CloudTokenKeys::privateDatabase);
    const QString storedAccount = in.setting(Settings::cloudCurrentUserID);
    const QString blobPassword = in.blobPassword();
    ASSERT_FALSE(zoneToken.isEmpty());
    ASSERT_FALSE(databaseToken.isEmpty());

    // From the line on, the table cannot be read.
    const std::string from = std::string("FROM \"") + read.table + "\"";
    const QString armedBy = QString::fromLatin1(read.armedBy);
    std::atomic<bool> armed{false};
    QStringList linesAfter;
    std::mutex linesMutex;
    in.log.clear();
    in.log.setObserver([&](const QString& line) {
      if (armed.load()) {
        std::lock_guard lock(linesMutex);
        linesAfter.append(line);
        return;
      }
      if (!line.startsWith(armedBy)) return;
      armed = true;
      seams::failWhen(seams::Point::storeRead, [from](std::string_view sql) {
        return sql.find(from) != std::string_view::npos && !sql.starts_with("SELECT count(*)");
      });
    });
    ASSERT_TRUE(runSync(in));
    in.log.setObserver(nullptr);
    seams::failWhen(seams::Point::storeRead, nullptr);
    ASSERT_TRUE(armed.load()) << in.log.lines().join('\n').toStdString();

    const QStringList log = in.log.lines();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                            [](const QString& line) { return line.contains(QLatin1String("The note store could not be read")); }))
        << log.join('\n').toStdString();
    // Nothing decided: no account adopted, no token moved or cleared, no password changed.
    EXPECT_EQ(in.setting(Settings::cloudCurrentUserID), storedAccount);
    EXPECT_EQ(in.setting(CloudTokenKeys::noteZone), zoneToken);
    EXPECT_EQ(in.setting(CloudTokenKeys::privateDatabase), databaseToken);
    EXPECT_EQ(in.blobPassword(), blobPassword);
    EXPECT_TRUE(in.openStore()->lookUp<Tag>(serverTag).isNotFound());
    if (read.beforePush) {
      EXPECT_TRUE(pendingNames(in).contains(localTag)) << pendingNames(in).join(' ').toStdString();
      EXPECT_FALSE(serverRecord(server(), localTag).has_value());
      EXPECT_FALSE(linesAfter.contains(QStringLiteral("SYNC > STATE > PULL"))) << linesAfter.join('\n').toStdString();
    }

    // The store reads again: the next run does what this one would have done.
    in.log.clear();
    ASSERT_TRUE(runSync(in));
    EXPECT_EQ(in.setting(Settings::cloudCurrentUserID), account);
    EXPECT_NE(in.setting(CloudTokenKeys::noteZone), zoneToken);
    const StoreRead<Tag> arrived = in.openStore()->lookUp<Tag>(serverTag);
    ASSERT_TRUE(arrived.isFound()) << in.log.lines().join('\n').toStdString();
    EXPECT_EQ(arrived->name, QStringLiteral("from elsewhere"));
    EXPECT_FALSE(pendingNames(in).contains(localTag));
    const auto sent = serverRecord(server(), localTag);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->record.stringValue(QStringLiteral("name")), QStringLiteral("typed here0"));
    in.cloud.reset();
  }
}

}  // namespace
