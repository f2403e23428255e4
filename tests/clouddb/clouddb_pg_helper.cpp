// An installation of a PostgreSQL cloud account in a process of its own. The server password
// and the account passphrase come on standard input (one line each), never on the command line.
//
//   clouddb_pg_helper wait-push <conninfo> <record name> <downloads folder>
//       prints "ready", then at each silent push fetches "NoteZone" from its beginning and
//       prints "seen <name>" per record; exits 0 once the named record was among them (the
//       test ends it otherwise)
//   clouddb_pg_helper upload <conninfo> <asset file> <count> <downloads folder>
//       saves <count> records with the asset in one atomic modification, printing "uploading"
//       when the first asset went up (the test kills it then)
//   clouddb_pg_helper fetch <conninfo> <downloads folder>
//       fetches "NoteZone" from its beginning, prints "fetching" when the first record with
//       an asset was handed over and then waits for ever (the test kills it)

#include "CloudTestSupport.h"
#include "clouddb/PostgresCloud.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"

#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <iostream>
#include <string>

using namespace brimwald;
using namespace brimwald::test;

int main(int argc, char** argv) {
  if (argc < 4) return 64;
  const QString mode = QString::fromLocal8Bit(argv[1]);
  std::string password, passphrase;
  std::getline(std::cin, password);
  std::getline(std::cin, passphrase);
  PostgresCloudOptions options;
  options.conninfo = QString::fromLocal8Bit(argv[2]);
  options.serverPassword = QString::fromStdString(password);
  options.accountPassphrase = QString::fromStdString(passphrase);
  options.secretBackend = makeInMemorySecretBackend();
  options.downloadsFolder = QString::fromLocal8Bit(argv[argc - 1]);
  options.ignoreAccountFile = true;
  auto container = makePostgresCloudContainer(options);
  CloudDatabase& db = container->privateDatabase();
  const CloudZoneID zone(QStringLiteral("NoteZone"));

  if (mode == QLatin1String("wait-push") && argc == 5) {
    const QString recordName = QString::fromLocal8Bit(argv[3]);
    auto mutex = std::make_shared<std::mutex>();
    auto heard = std::make_shared<std::condition_variable>();
    auto pushes = std::make_shared<int>(0);
    container->addRemoteNotificationObserver([mutex, heard, pushes](const CloudNotification& n) {
      if (n.subscriptionID != QLatin1String("PrivateDatabase")) return;
      std::lock_guard lock(*mutex);
      ++*pushes;
      heard->notify_all();
    });
    // The listening connection may still be on its way (a slow machine): a change made before
    // it listens goes unheard, so the test goes on changing until one is heard.
    std::printf("ready\n");
    std::fflush(stdout);
    for (int handled = 0;;) {
      {
        std::unique_lock lock(*mutex);
        heard->wait(lock, [&] { return *pushes > handled; });
        handled = *pushes;
      }
      const auto changes = fetchZoneChanges(db, zone);
      bool seen = false;
      for (const QString& name : changes.changedNames()) {
        std::printf("seen %s\n", qPrintable(name));
        seen = seen || name == recordName;
      }
      std::fflush(stdout);
      if (seen) return 0;
    }
  }
  if (mode == QLatin1String("upload") && argc == 6) {
    QList<CloudRecord> records;
    for (int i = 0; i < QString::fromLocal8Bit(argv[4]).toInt(); ++i) {
      CloudRecord r = makeNote(QStringLiteral("Note-Upload-%1").arg(i), zone, QStringLiteral("x"));
      r.setValue(QStringLiteral("blob"), CloudAsset{QString::fromLocal8Bit(argv[3])});
      records.append(r);
    }
    CloudModifyRecordsOperation op;
    op.recordsToSave = records;
    auto announced = std::make_shared<std::once_flag>();
    op.perRecordProgress = [announced](const CloudRecord&, double) {
      std::call_once(*announced, [] {
        std::printf("uploading\n");
        std::fflush(stdout);
      });
    };
    auto done = std::make_shared<std::promise<bool>>();
    op.modifyRecordsCompleted = [done](const auto&, const auto&, const std::optional<CloudError>& e) { done->set_value(!e); };
    db.add(std::move(op));
    return done->get_future().get() ? 0 : 1;
  }
  if (mode == QLatin1String("fetch") && argc == 4) {
    ZoneFetchRequest request;
    request.zones = {zone};
    request.onRecord = [](const CloudRecord& r) {
      if (!r.assetValue(QStringLiteral("blob"))) return;
      std::printf("fetching\n");
      std::fflush(stdout);
      std::promise<void> never;
      never.get_future().wait();
    };
    return fetchZoneChanges(db, request).error ? 1 : 0;
  }
  return 64;
}
