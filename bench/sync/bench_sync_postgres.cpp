// First sync of a large store from one installation to a fresh one, on the embedded backend
// and on the PostgreSQL backend in the same run: installation A (notes with bodies, some
// with a large attachment) pushes everything, then installation B, new on the same account,
// pulls it all. The PostgreSQL server is the one BRIMWALD_TEST_PGHOST (and
// BRIMWALD_TEST_PGPORT, BRIMWALD_TEST_PGADMIN) name, as tests/clouddb/pg_test_cluster.sh
// prints them (scripts/bench starts one); without it only the embedded figures are printed.
//
//   bench_sync_postgres [notes] [attachments] [body bytes] [attachment bytes]
//   default:             10000   500           5120         204800
//
// Peak memory is that of the whole process, so the PostgreSQL rows include the embedded run's peak.

#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "BenchSyncSupport.h"
#include "PostgresTestSupport.h"
#include "clouddb/CloudContainer.h"
#include "foundation/ProcessMemory.h"
#include "clouddb/PostgresCloud.h"
#include "crypto/EncryptedContainer.h"
#include "foundation/MainQueue.h"
#include "foundation/NotificationCenter.h"
#include "foundation/ManualMainQueue.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "store/NoteManager.h"
#include "sync/Cloud.h"
#include "sync/CloudNames.h"

using namespace brimwald;

namespace {

using namespace bench;

struct Figures {
  bool ok = false;
  double push = 0, pullA = 0, syncA = 0, pullB = 0, syncB = 0;
  double afterFill = 0, afterPush = 0, afterPull = 0;
  qint64 records = 0, left = 0, notesB = 0, attachmentsB = 0;
};

QString ratio(double mine, double base) {
  return base > 0 ? QStringLiteral("  %1x embedded").arg(mine / base, 0, 'f', 2) : QString();
}

// Fills a fresh A, syncs it, then syncs a fresh B of the same account; makeContainer gives
// each installation its own container (its own connections) on one account.
Figures runFirstSync(const QString& folder, const Options& o, const std::function<std::shared_ptr<CloudContainer>()>& makeContainer,
                     std::shared_ptr<ManualMainQueue> queue) {
  Figures f;
  Installation a, b;
  a.root = folder + QStringLiteral("/A");
  a.password = QStringLiteral("password of A");
  b.root = folder + QStringLiteral("/B");
  b.password = QStringLiteral("password of B");
  for (Installation* in : {&a, &b}) {
    NoteManager creator(in->root);
    if (!creator.createDatabase(in->password)) {
      std::fprintf(stderr, "cannot create a store\n");
      return f;
    }
  }

  QElapsedTimer timer;
  timer.start();
  fill(a.root, a.password, o);
  const double fillSeconds = double(timer.elapsed()) / 1000.0;
  f.records = countRows<Change>(*a.openStore());
  std::printf("    store A: %d notes with %d-byte bodies, %d attachments of %d bytes, %lld records queued (filled in %.1f s)\n",
              o.notes, o.bodyBytes, o.attachments, o.attachmentBytes, f.records, fillSeconds);
  std::fflush(stdout);
  f.afterFill = peakMegabytes();

  startEngine(a, makeContainer(), queue);
  timer.restart();
  runSync(a, *queue);
  f.syncA = double(timer.elapsed()) / 1000.0;
  f.push = double(a.between("PUSH", "PULL")) / 1000.0;
  f.pullA = double(a.between("PULL", "SUBSCRIPTIONS")) / 1000.0;
  f.left = countRows<Change>(*a.openStore());
  f.afterPush = peakMegabytes();

  startEngine(b, makeContainer(), queue);
  timer.restart();
  runSync(b, *queue);
  f.syncB = double(timer.elapsed()) / 1000.0;
  f.pullB = double(b.between("PULL", "SUBSCRIPTIONS")) / 1000.0;
  // Counted in the store: loading every note here would show in the peak memory.
  f.notesB = countRows<Note>(*b.openStore());
  f.attachmentsB = countRows<Attachment>(*b.openStore());
  f.afterPull = peakMegabytes();
  a.cloud.reset();
  b.cloud.reset();
  f.ok = f.left == 0 && f.notesB >= o.notes;
  return f;
}

void report(const Figures& f, const Figures* e) {
  const auto r = [&](double mine, double base) { return e ? ratio(mine, base) : QString(); };
  std::printf("    A push:            %7.2f s  %8.0f records/s  (%lld left in the queue)%s\n", f.push, double(f.records) / f.push,
              f.left, qPrintable(r(f.push, e ? e->push : 0)));
  std::printf("    A first pull:      %7.2f s  (its own records, all unchanged)%s\n", f.pullA, qPrintable(r(f.pullA, e ? e->pullA : 0)));
  std::printf("    A whole sync:      %7.2f s%s\n", f.syncA, qPrintable(r(f.syncA, e ? e->syncA : 0)));
  std::printf("    B pull:            %7.2f s  %8.0f records/s  (%lld notes, %lld attachments)%s\n", f.pullB,
              double(f.records) / f.pullB, f.notesB, f.attachmentsB, qPrintable(r(f.pullB, e ? e->pullB : 0)));
  std::printf("    B whole sync:      %7.2f s%s\n", f.syncB, qPrintable(r(f.syncB, e ? e->syncB : 0)));
  std::printf("    A push + B pull:   %7.2f s%s\n", f.push + f.pullB, qPrintable(r(f.push + f.pullB, e ? e->push + e->pullB : 0)));
  if (e) {
    // The first sync of a fresh B: A's whole sync that fills the server, then B's whole sync.
    const double first = f.syncA + f.syncB;
    std::printf("    first sync A to B: %7.2f s  (A's and B's whole syncs; goal: under 45 s, %s)%s\n", first,
                first < 45.0 ? "met" : "NOT MET", qPrintable(r(first, e->syncA + e->syncB)));
  }
  std::printf("    peak memory:       %.0f MB after filling, %.0f MB after A's sync, %.0f MB after B's sync\n", f.afterFill,
              f.afterPush, f.afterPull);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  configureAllocator();  // as the application does
  QCoreApplication app(argc, argv);
  const Options o = Options::fromArguments(argc, argv);

  QTemporaryDir dir;
  if (!dir.isValid()) return 1;
  auto secrets = std::make_shared<InMemorySecretBackend>();
  setDefaultSecretBackend(secrets);
  auto queue = std::make_shared<ManualMainQueue>();
  MainQueue::setInstance(queue);

  std::printf("embedded backend\n");
  std::fflush(stdout);
  EmbeddedCloudOptions cloudOptions;
  cloudOptions.secretBackend = secrets;
  cloudOptions.folder = dir.path() + QStringLiteral("/embedded/cloud");
  const Figures e = runFirstSync(dir.path() + QStringLiteral("/embedded"), o,
                                 [&] { return makeEmbeddedCloudContainer(cloudOptions); }, queue);
  report(e, nullptr);

  if (!test::postgresTestServerAvailable()) {
    std::printf("postgresql backend: skipped (no server: set BRIMWALD_TEST_PGHOST, or run scripts/bench, which starts one)\n");
    return e.ok ? 0 : 1;
  }
  test::PostgresTestDatabase pg;
  if (!pg.ok()) {
    std::fprintf(stderr, "PostgreSQL server at %s not usable: %s\n", qPrintable(test::pgEnv("BRIMWALD_TEST_PGHOST")),
                 qPrintable(pg.error()));
    return 1;
  }
  std::printf("postgresql backend (server on %s, database %s)\n", qPrintable(test::pgEnv("BRIMWALD_TEST_PGHOST")),
              qPrintable(pg.name()));
  std::fflush(stdout);
  int installation = 0;
  const Figures p = runFirstSync(dir.path() + QStringLiteral("/postgresql"), o, [&] {
    PostgresCloudOptions options =
        pg.options(QStringLiteral("bench"), secrets, dir.path() + QStringLiteral("/postgresql/downloads-%1").arg(++installation));
    options.ignoreAccountFile = true;
    return makePostgresCloudContainer(options);
  }, queue);
  report(p, &e);
  return e.ok && p.ok ? 0 : 1;
}
