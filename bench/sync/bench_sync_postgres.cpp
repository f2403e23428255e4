// First sync of a large store from one installation to a fresh one, on the embedded backend
// and on the PostgreSQL backend in the same run: installation A (notes with bodies, some
// with a large attachment) pushes everything, then installation B, new on the same account,
// pulls it all. Two stores: the first sync of a large store (goal: under 45 s on the
// PostgreSQL server), and a store of attachments, 200 notes with one of 1 MB each (goal: A's
// push within 2x of the embedded backend). Every PostgreSQL line compares with the embedded
// one (goal: within 2x). The PostgreSQL server is the one BRIMWALD_TEST_PGHOST (and
// BRIMWALD_TEST_PGPORT, BRIMWALD_TEST_PGADMIN) name, as tests/clouddb/pg_test_cluster.sh
// prints them (scripts/bench starts one, which writes as a real server does: fsync on);
// without it only the embedded figures are printed. The server's fsync and
// synchronous_commit and the machine's load average are printed with the figures. Each
// installation's sync starts on a settled disk (the server's checkpoint, then everything the
// file system holds written out): the embedded backend flushes the whole file system when it
// stores assets, and would otherwise wait for what the run before it left unwritten.
//
//   bench_sync_postgres [notes] [attachments] [body bytes] [attachment bytes]
//   default:             10000   500           5120         204800   (the first store)
//
// Peak memory is that of the whole process, so the PostgreSQL rows include the embedded run's peak.

#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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

constexpr double kWithinEmbedded = 2.0;
constexpr double kFirstSyncGoalSeconds = 45.0;

QString verdict(bool met) { return met ? QStringLiteral("met") : QStringLiteral("NOT MET"); }

// The goal and verdict of a PostgreSQL figure against the embedded one.
QString ratio(double mine, double base) {
  if (base <= 0) return QStringLiteral("  (no embedded figure to compare with)");
  const double r = mine / base;
  return QStringLiteral("  %1x embedded (goal: within %2x, %3)")
      .arg(r, 0, 'f', 2)
      .arg(kWithinEmbedded, 0, 'f', 0)
      .arg(verdict(r <= kWithinEmbedded));
}

// Fills a fresh A, syncs it, then syncs a fresh B of the same account; makeContainer gives
// each installation its own container (its own connections) on one account. settle runs
// before each installation's sync.
Figures runFirstSync(const QString& folder, const Options& o, const std::function<std::shared_ptr<CloudContainer>()>& makeContainer,
                     std::shared_ptr<ManualMainQueue> queue, const std::function<void()>& settle) {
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

  settle();
  startEngine(a, makeContainer(), queue);
  timer.restart();
  runSync(a, *queue);
  f.syncA = double(timer.elapsed()) / 1000.0;
  f.push = double(a.between("PUSH", "PULL")) / 1000.0;
  f.pullA = double(a.between("PULL", "SUBSCRIPTIONS")) / 1000.0;
  f.left = countRows<Change>(*a.openStore());
  f.afterPush = peakMegabytes();

  settle();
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

// e: the embedded figures of the same store (for the PostgreSQL rows), or none (the embedded
// rows themselves, the baseline). firstSyncGoal: the store whose first sync has the 45 s goal.
void report(const Figures& f, const Figures* e, bool firstSyncGoal) {
  const auto r = [&](double mine, double base) { return e ? ratio(mine, base) : QStringLiteral("  (baseline)"); };
  std::printf("    A push:            %7.2f s  %8.0f records/s  (%lld left in the queue)%s\n", f.push, double(f.records) / f.push,
              f.left, qPrintable(r(f.push, e ? e->push : 0)));
  std::printf("    A first pull:      %7.2f s  (its own records, all unchanged)%s\n", f.pullA, qPrintable(r(f.pullA, e ? e->pullA : 0)));
  std::printf("    A whole sync:      %7.2f s%s\n", f.syncA, qPrintable(r(f.syncA, e ? e->syncA : 0)));
  std::printf("    B pull:            %7.2f s  %8.0f records/s  (%lld notes, %lld attachments)%s\n", f.pullB,
              double(f.records) / f.pullB, f.notesB, f.attachmentsB, qPrintable(r(f.pullB, e ? e->pullB : 0)));
  std::printf("    B whole sync:      %7.2f s%s\n", f.syncB, qPrintable(r(f.syncB, e ? e->syncB : 0)));
  std::printf("    A push + B pull:   %7.2f s%s\n", f.push + f.pullB, qPrintable(r(f.push + f.pullB, e ? e->push + e->pullB : 0)));
  // The first sync of a fresh B: A's whole sync that fills the server, then B's whole sync.
  const double first = f.syncA + f.syncB;
  if (e && firstSyncGoal)
    std::printf("    first sync A to B: %7.2f s  (A's and B's whole syncs; goal: under %.0f s, %s)%s\n", first,
                kFirstSyncGoalSeconds, qPrintable(verdict(first < kFirstSyncGoalSeconds)), qPrintable(r(first, e->syncA + e->syncB)));
  else
    std::printf("    first sync A to B: %7.2f s  (A's and B's whole syncs)%s\n", first, qPrintable(r(first, e ? e->syncA + e->syncB : 0)));
  std::printf("    peak memory:       %.0f MB after filling, %.0f MB after A's sync, %.0f MB after B's sync  "
              "(no goal: the whole process's)\n",
              f.afterFill, f.afterPush, f.afterPull);
  std::printf("    all synced:        %s  (goal: A's queue empty, every note on B, %s)\n", f.ok ? "yes" : "no", qPrintable(verdict(f.ok)));
  std::fflush(stdout);
}

// The second store: attachments only, 200 notes with one of 1 MB each (a smoke run: 10 of 100 KB).
Options attachmentStore() {
  Options o;
  o.notes = normalOrSmoke(200, 10);
  o.attachments = o.notes;
  o.bodyBytes = 1024;
  o.attachmentBytes = normalOrSmoke(1024 * 1024, 100 * 1024);
  return o;
}

QString serverSetting(clouddb::PgConnection& c, const char* name) {
  clouddb::PgResult r = c.exec("SELECT pg_catalog.current_setting($1)", {QString::fromLatin1(name)});
  return r.ok() && r.rows() == 1 ? r.text(0, 0) : QStringLiteral("unknown");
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

  struct Store {
    const char* name;
    Options options;
    bool firstSyncGoal;
  };
  const Store stores[] = {{"first sync of a large store", o, true}, {"attachments", attachmentStore(), false}};

  std::optional<test::PostgresTestDatabase> pg;
  if (test::postgresTestServerAvailable()) {
    pg.emplace();
    if (!pg->ok()) {
      std::fprintf(stderr, "PostgreSQL server at %s not usable: %s\n", qPrintable(test::pgEnv("BRIMWALD_TEST_PGHOST")),
                   qPrintable(pg->error()));
      return 1;
    }
    std::printf("postgresql server on %s, database %s: fsync %s, synchronous_commit %s\n",
                qPrintable(test::pgEnv("BRIMWALD_TEST_PGHOST")), qPrintable(pg->name()),
                qPrintable(serverSetting(pg->admin(), "fsync")), qPrintable(serverSetting(pg->admin(), "synchronous_commit")));
  } else {
    std::printf("postgresql backend: skipped (no server: set BRIMWALD_TEST_PGHOST, or run scripts/bench, which starts one)\n");
  }
  std::printf("load average at the start: %s\n", bench::loadAverage().c_str());
  std::fflush(stdout);

  const auto settle = [&] {
    if (pg) pg->admin().run("CHECKPOINT");
    ::sync();
  };
  bool ok = true;
  int installation = 0;
  for (const Store& store : stores) {
    const QString folder = dir.path() + QStringLiteral("/") + QString::number(++installation);
    std::printf("%s, embedded backend\n", store.name);
    std::fflush(stdout);
    EmbeddedCloudOptions cloudOptions;
    cloudOptions.secretBackend = secrets;
    cloudOptions.folder = folder + QStringLiteral("/embedded/cloud");
    const Figures e = runFirstSync(folder + QStringLiteral("/embedded"), store.options,
                                   [&] { return makeEmbeddedCloudContainer(cloudOptions); }, queue, settle);
    report(e, nullptr, store.firstSyncGoal);
    ok = ok && e.ok;
    if (!pg) continue;

    std::printf("%s, postgresql backend\n", store.name);
    std::fflush(stdout);
    const QString account = QStringLiteral("bench%1").arg(installation);
    int member = 0;
    const Figures p = runFirstSync(folder + QStringLiteral("/postgresql"), store.options, [&] {
      PostgresCloudOptions options =
          pg->options(account, secrets, folder + QStringLiteral("/postgresql/downloads-%1").arg(++member));
      options.ignoreAccountFile = true;
      return makePostgresCloudContainer(options);
    }, queue, settle);
    report(p, &e, store.firstSyncGoal);
    ok = ok && p.ok;
  }
  std::printf("load average at the end: %s\n", bench::loadAverage().c_str());
  return ok ? 0 : 1;
}
