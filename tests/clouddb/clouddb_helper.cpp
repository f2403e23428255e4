// A second installation in a process of its own, for the tests that share one backend
// folder across processes. It uses the default keyring (the Secret Service).
//
//   clouddb_helper save <folder> <record name> <text>
//       saves a note record in "NoteZone" and prints "saved"
//   clouddb_helper wait-push <folder> <record name>
//       prints "ready", waits for a silent push, fetches "NoteZone" from its beginning and
//       prints "seen <name>" per record; exits 0 when the named record was among them
//   clouddb_helper fetch <folder> <record name>
//       fetches the record by identifier, prints "fetching" while its asset files are handed
//       over and then waits for ever (the test kills it)

#include <QCoreApplication>
#include "CloudTestSupport.h"

#include <cstdio>
#include <future>

using namespace brimwald;
using namespace brimwald::test;

int main(int argc, char** argv) {
  if (argc < 4) return 64;
  // The container watches for other processes' commits on a thread with a Qt event loop.
  QCoreApplication application(argc, argv);
  const QString mode = QString::fromLocal8Bit(argv[1]);
  EmbeddedCloudOptions options;
  options.folder = QString::fromLocal8Bit(argv[2]);
  const QString recordName = QString::fromLocal8Bit(argv[3]);
  auto container = makeEmbeddedCloudContainer(options);
  CloudDatabase& db = container->privateDatabase();
  const CloudZoneID zone(QStringLiteral("NoteZone"));

  if (mode == QLatin1String("save") && argc == 5) {
    if (modifyZones(db, {zone.zoneName})) return 1;
    const auto result = modifyRecords(db, {makeNote(recordName, zone, QString::fromLocal8Bit(argv[4]))});
    if (!result.finished || result.error) return 1;
    std::printf("saved\n");
    return 0;
  }
  if (mode == QLatin1String("wait-push")) {
    auto pushed = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    container->addRemoteNotificationObserver([pushed, once](const CloudNotification& n) {
      if (n.subscriptionID == QLatin1String("PrivateDatabase")) std::call_once(*once, [&] { pushed->set_value(); });
    });
    std::printf("ready\n");
    std::fflush(stdout);
    if (pushed->get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) return 3;
    const auto changes = fetchZoneChanges(db, zone);
    bool seen = false;
    for (const QString& name : changes.changedNames()) {
      std::printf("seen %s\n", qPrintable(name));
      seen = seen || name == recordName;
    }
    return seen ? 0 : 2;
  }
  if (mode == QLatin1String("fetch")) {
    CloudFetchRecordsOperation fetch;
    fetch.recordIDs = {CloudRecordID(recordName, zone)};
    fetch.fetchRecordsCompleted = [](const QMap<CloudRecordID, CloudRecord>&, const std::optional<CloudError>&) {
      std::printf("fetching\n");
      std::fflush(stdout);
      std::promise<void> never;
      never.get_future().wait();
    };
    db.add(std::move(fetch));
    std::promise<void> never;
    never.get_future().wait();
  }
  return 64;
}
