// The cloud folder that an installation synced with goes away (moved aside, or left empty as
// the mount point of a disk that is not mounted), before a launch or during a session: sync
// pauses with the reason and one alert, nothing is made in the folder's place and the keyring
// keeps the folder's key. Once the folder is back, the next try syncs every note, and another
// installation of the account gets them all.
#include <QDir>
#include <QFileInfo>

#include "sync/ConvergenceSupport.h"
#include "sync/PushTestSupport.h"

using namespace brimwald;
using namespace brimwald::test;

namespace {

enum class Gone { movedAside, emptied };
struct GoneCase {
  Gone gone;
  bool atLaunch;  // the application starts while the folder is gone (else it goes during a session)
};

class CloudFolderGoneTest : public EngineFixture, public ::testing::WithParamInterface<GoneCase> {
 protected:
  QString folder() const { return dir_.path() + QStringLiteral("/cloud"); }
  QString aside() const { return dir_.path() + QStringLiteral("/cloud (moved)"); }

  SecretLookup folderKey() {
    return keyring_->read(QStringLiteral("Brimwald Cloud"), QFileInfo(folder()).canonicalFilePath(), std::nullopt);
  }

  static std::vector<QString> alerts(const Installation& in) {
    std::vector<QString> reasons;
    for (const auto& e : in.recorder->entries())
      if (e.name == QLatin1String(CloudNotificationNames::errorAccountUnavailable))
        reasons.push_back(e.userInfo.value(QString::fromLatin1(CloudUserInfoKeys::accountTrouble)).toString());
    return reasons;
  }

  // A new launch of the installation: a cloud container and an engine of its own.
  void relaunch(Installation& in) {
    EmbeddedCloudOptions options;
    options.secretBackend = keyring_;
    options.folder = folder();
    in.faults = std::make_shared<FaultInjectingCloudContainer>(makeEmbeddedCloudContainer(options));
    in.gate = std::make_shared<GatedCloudContainer>(in.faults);
    startEngine(in);
  }

  // One sync run to its end while sync is paused: the next try waits on the main queue.
  bool runPausedSync(Installation& in) {
    const size_t finished = in.finishedFlags().size();
    in.cloud->sync(CloudSyncPurpose::userInitiated);
    return pumpUntil([&] {
      const auto flags = in.finishedFlags();
      return flags.size() > finished && !flags.back() && in.cloud->syncState() == CloudSycState::idle &&
             in.cloud->operationQueue().isEmpty();
    });
  }

  // Folder entries, hidden ones included.
  static QStringList entries(const QString& path) {
    return QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  }
};

TEST_P(CloudFolderGoneTest, SyncPausesWithItsReasonAndEveryNoteSyncsOnceItIsBack) {
  Installation& a = makeInstallation();
  const QString before = a.addNote(QStringLiteral("written before"));
  ASSERT_TRUE(runSync(a));
  const SecretLookup key = folderKey();
  ASSERT_EQ(key.status, SecretLookup::Status::found);

  ASSERT_TRUE(QDir().rename(folder(), aside()));
  if (GetParam().gone == Gone::emptied) {
    ASSERT_TRUE(QDir().mkdir(folder()));
  }
  const QString during = a.addNote(QStringLiteral("written while it is gone"));
  if (GetParam().atLaunch) relaunch(a);
  ASSERT_TRUE(runPausedSync(a));

  const QString trouble = a.cloud->accountTrouble();
  EXPECT_TRUE(trouble.startsWith(QStringLiteral("The cloud folder \"%1\" is not there").arg(folder()))) << trouble.toStdString();
  EXPECT_EQ(alerts(a), std::vector<QString>{trouble});
  EXPECT_FALSE(a.cloud->isSyncing()) << "paused for the account, not busy";
  // Asked again (a save, Sync Now): still paused, no second alert.
  const QString later = a.addNote(QStringLiteral("written later"));
  ASSERT_TRUE(runPausedSync(a));
  EXPECT_EQ(a.cloud->accountTrouble(), trouble);
  EXPECT_EQ(alerts(a).size(), 1u);

  // Nothing was made in its place, and the keyring keeps the folder's key.
  if (GetParam().gone == Gone::emptied) {
    EXPECT_EQ(entries(folder()), QStringList());
    ASSERT_TRUE(QDir().rmdir(folder()));
  } else {
    EXPECT_FALSE(QFileInfo::exists(folder()));
  }
  EXPECT_EQ(keyring_->read(QStringLiteral("Brimwald Cloud"), folder(), std::nullopt).data, key.data);
  const QStringList pending = pendingNames(a);
  EXPECT_TRUE(pending.contains(during) && pending.contains(later)) << pending.join(QLatin1Char(' ')).toStdString();

  // Back where it was: the next try goes through, and no further try is planned.
  ASSERT_TRUE(QDir().rename(aside(), folder()));
  const size_t runs = a.finishedFlags().size();
  mainQueue_.queue().advance(qint64(Cloud::kAccountRetryLongestSeconds * 1000));
  ASSERT_TRUE(pumpUntil([&] {
    return a.finishedFlags().size() > runs && a.cloud->syncState() == CloudSycState::idle &&
           a.cloud->operationQueue().isEmpty() && mainQueue_.queue().pendingCount() == 0;
  }));
  EXPECT_EQ(a.cloud->accountTrouble(), QString());
  EXPECT_EQ(pendingNames(a), QStringList());
  EXPECT_EQ(folderKey().data, key.data);
  EXPECT_EQ(alerts(a).size(), 1u);

  // Every note is in the one cloud: a new installation gets them all.
  Installation& b = makeInstallation();
  ASSERT_TRUE(runSync(b));
  auto store = b.openStore();
  for (const QString& note : {before, during, later}) EXPECT_TRUE(store->noteWithIdentifier(note)) << note.toStdString();
  EXPECT_EQ(canonicalDump(*store), canonicalDump(*a.openStore()));
}

INSTANTIATE_TEST_SUITE_P(Ways, CloudFolderGoneTest,
                         ::testing::Values(GoneCase{Gone::movedAside, true}, GoneCase{Gone::movedAside, false},
                                           GoneCase{Gone::emptied, true}, GoneCase{Gone::emptied, false}),
                         [](const auto& info) {
                           return std::string(info.param.gone == Gone::movedAside ? "MovedAside" : "Emptied") +
                                  (info.param.atLaunch ? "AtLaunch" : "DuringASession");
                         });

}  // namespace
