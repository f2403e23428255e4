// Load on one PostgreSQL cloud server: many users, two installations each, all syncing at
// once for a bounded time. Each installation (a container with its own connections) saves
// small batches of notes, now and then deletes one of its own, and fetches the zone's changes
// since its last token after every modification. At the end every installation fetches once
// more; then the figures: modifications and records per second, modify latency (median and
// 99th percentile), whether both installations of every user hold exactly what that user
// saved, and whether any user saw another's rows (in its fetches) or reached the tables with
// hand-written SQL as its own role. The server is the one BRIMWALD_TEST_PGHOST (and BRIMWALD_TEST_PGPORT,
// BRIMWALD_TEST_PGADMIN) name, as tests/clouddb/pg_test_cluster.sh prints them (scripts/bench
// starts one); without it the benchmark says so and stops.
//
//   bench_clouddb_load [--users N] [--seconds S] [--batch N] [--body BYTES]
//   default:            50         20            5          2048

#include "BenchSupport.h"
#include "CloudTestSupport.h"
#include "PostgresTestSupport.h"
#include "clouddb/CloudContainer.h"
#include "clouddb/PostgresCloud.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace brimwald;
using namespace brimwald::test;

namespace {

const CloudZoneID kZone(QStringLiteral("NoteZone"));

// One installation: what it saved and deleted itself, and what its fetches told it.
struct Installation {
  QString prefix;  // every record it saves is named prefix + number
  std::shared_ptr<CloudContainer> container;
  std::optional<CloudServerChangeToken> token;
  std::map<QString, QString> known;  // record name -> change tag, as fetched
  std::map<QString, QString> mine;   // record name -> change tag, as saved (deleted ones removed)
  std::vector<double> latencies;     // seconds per modification
  qint64 savedRecords = 0;
  qint64 modifications = 0;
  qint64 failures = 0;
  qint64 foreignRows = 0;  // fetched records of another user
  QString firstFailure;
};

// Fetches the zone's changes since the installation's token and applies them.
bool catchUp(Installation& inst, const QString& userPrefix) {
  const auto outcome = fetchZoneChanges(inst.container->privateDatabase(), kZone, inst.token);
  if (!outcome.finished || outcome.error) {
    if (inst.firstFailure.isEmpty())
      inst.firstFailure = outcome.error ? outcome.error->fullDescription() : QStringLiteral("fetch timed out");
    ++inst.failures;
    return false;
  }
  for (const auto& e : outcome.events) {
    if ((e.kind == ZoneEvent::changed || e.kind == ZoneEvent::deleted) && !e.recordName.startsWith(userPrefix)) ++inst.foreignRows;
    if (e.kind == ZoneEvent::changed) inst.known[e.recordName] = e.record.recordChangeTag().value_or(QString());
    else if (e.kind == ZoneEvent::deleted) inst.known.erase(e.recordName);
    else if (e.kind == ZoneEvent::zoneCompleted && e.token) inst.token = e.token;
  }
  return true;
}

void run(Installation& inst, const QString& userPrefix, std::chrono::steady_clock::time_point deadline, int batch,
         const QString& body, unsigned seed) {
  std::mt19937 random(seed);
  int next = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    QList<CloudRecord> save;
    QList<CloudRecordID> remove;
    for (int i = 0; i < batch; ++i) {
      // Mostly new notes, some edits of its own earlier ones.
      QString name;
      if (!inst.mine.empty() && random() % 4 == 0) {
        auto it = inst.mine.begin();
        std::advance(it, random() % inst.mine.size());
        name = it->first;
      } else {
        name = inst.prefix + QString::number(next++);
      }
      if (std::any_of(save.begin(), save.end(), [&](const CloudRecord& r) { return r.recordID().recordName == name; })) continue;
      CloudRecord r = makeNote(name, kZone, body);
      r.setValue(QStringLiteral("summary"), QStringLiteral("%1 edited at %2").arg(name).arg(random()));
      save.append(r);
    }
    if (inst.mine.size() > 4 && random() % 8 == 0) {
      auto it = inst.mine.begin();
      std::advance(it, random() % inst.mine.size());
      if (std::none_of(save.begin(), save.end(), [&](const CloudRecord& r) { return r.recordID().recordName == it->first; }))
        remove.append(CloudRecordID(it->first, kZone));
    }
    QElapsedTimer timer;
    timer.start();
    const auto result = modifyRecords(inst.container->privateDatabase(), save, remove, true, CloudSavePolicy::allKeys);
    const double seconds = timer.nsecsElapsed() / 1e9;
    if (!result.finished || result.error) {
      if (inst.firstFailure.isEmpty())
        inst.firstFailure = result.error ? result.error->fullDescription() : QStringLiteral("modification timed out");
      ++inst.failures;
      continue;
    }
    inst.latencies.push_back(seconds);
    ++inst.modifications;
    inst.savedRecords += result.saved.size();
    for (const CloudRecord& r : result.saved) inst.mine[r.recordID().recordName] = r.recordChangeTag().value_or(QString());
    for (const CloudRecordID& id : result.deleted) inst.mine.erase(id.recordName);
    catchUp(inst, userPrefix);
  }
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int users = bench::normalOrSmoke(50, 2);
  int seconds = bench::normalOrSmoke(20, 1);
  int batch = 5;
  int bodyBytes = 2048;
  const QStringList args = app.arguments();
  for (int i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == QLatin1String("--users")) users = std::max(1, args[i + 1].toInt());
    else if (args[i] == QLatin1String("--seconds")) seconds = std::max(1, args[i + 1].toInt());
    else if (args[i] == QLatin1String("--batch")) batch = std::max(1, args[i + 1].toInt());
    else if (args[i] == QLatin1String("--body")) bodyBytes = std::max(1, args[i + 1].toInt());
  }
  if (!postgresTestServerAvailable()) {
    std::printf("PostgreSQL load run: skipped (no server: set BRIMWALD_TEST_PGHOST, or run scripts/bench, which starts one)\n");
    return 0;
  }
  QTemporaryDir dir;
  if (!dir.isValid()) return 1;
  PostgresTestDatabase pg;
  if (!pg.ok()) {
    std::fprintf(stderr, "PostgreSQL server at %s not usable: %s\n", qPrintable(pgEnv("BRIMWALD_TEST_PGHOST")),
                 qPrintable(pg.error()));
    return 1;
  }
  std::printf("PostgreSQL load run: %d users, two installations each, %d s, %d-record modifications with %d-byte bodies\n",
              users, seconds, batch, bodyBytes);
  std::printf("  server on %s (database %s)\n", qPrintable(pgEnv("BRIMWALD_TEST_PGHOST")), qPrintable(pg.name()));
  std::fflush(stdout);

  // Every installation made, signed in and caught up before the clock starts.
  const auto secrets = makeInMemorySecretBackend();
  std::vector<Installation> installations(size_t(users) * 2);
  std::vector<QString> userPrefixes(users);
  for (int u = 0; u < users; ++u) {
    userPrefixes[u] = QStringLiteral("U%1-").arg(u);
    for (int k = 0; k < 2; ++k) {
      Installation& inst = installations[size_t(u) * 2 + k];
      inst.prefix = userPrefixes[u] + QStringLiteral("I%1-").arg(k);
      PostgresCloudOptions options =
          pg.options(QStringLiteral("user-%1").arg(u), secrets, dir.path() + QStringLiteral("/downloads-%1-%2").arg(u).arg(k));
      options.ignoreAccountFile = true;
      inst.container = makePostgresCloudContainer(options);
    }
  }
  {
    std::vector<std::thread> setup;
    std::atomic<int> setupFailures{0};
    for (int u = 0; u < users; ++u)
      setup.emplace_back([&, u] {
        auto& first = installations[size_t(u) * 2];
        if (auto e = modifyZones(first.container->privateDatabase(), {kZone.zoneName})) {
          std::fprintf(stderr, "zone creation for user %d failed: %s\n", u, qPrintable(e->fullDescription()));
          ++setupFailures;
          return;
        }
        if (!catchUp(first, userPrefixes[u]) || !catchUp(installations[size_t(u) * 2 + 1], userPrefixes[u])) ++setupFailures;
      });
    for (auto& t : setup) t.join();
    if (setupFailures > 0) return 1;
  }

  const QString body = QString(bodyBytes, QLatin1Char('n'));
  QElapsedTimer wall;
  wall.start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < installations.size(); ++i)
      threads.emplace_back([&, i] { run(installations[i], userPrefixes[i / 2], deadline, batch, body, unsigned(i * 7919 + 1)); });
    for (auto& t : threads) t.join();
  }
  const double elapsed = wall.nsecsElapsed() / 1e9;

  // The last fetch of every installation, then the checks.
  for (size_t i = 0; i < installations.size(); ++i) catchUp(installations[i], userPrefixes[i / 2]);
  std::vector<double> latencies;
  qint64 modifications = 0, records = 0, failures = 0, foreign = 0;
  int converged = 0;
  QString firstFailure;
  for (int u = 0; u < users; ++u) {
    Installation& a = installations[size_t(u) * 2];
    Installation& b = installations[size_t(u) * 2 + 1];
    std::map<QString, QString> expected = a.mine;
    expected.insert(b.mine.begin(), b.mine.end());
    if (a.known == expected && b.known == expected) ++converged;
    else if (firstFailure.isEmpty())
      firstFailure = QStringLiteral("user %1: installations hold %2 and %3 records, %4 were saved")
                         .arg(u)
                         .arg(a.known.size())
                         .arg(b.known.size())
                         .arg(expected.size());
    for (Installation* inst : {&a, &b}) {
      latencies.insert(latencies.end(), inst->latencies.begin(), inst->latencies.end());
      modifications += inst->modifications;
      records += inst->savedRecords;
      failures += inst->failures;
      foreign += inst->foreignRows;
      if (firstFailure.isEmpty() && !inst->firstFailure.isEmpty()) firstFailure = inst->firstFailure;
    }
  }

  // Hand-written SQL as one user's role: the tables refuse it, and the other users' rows stay.
  const auto role0 = pg.account(QStringLiteral("user-0"));
  auto admin = pgConnect(pg.name(), pgEnv("BRIMWALD_TEST_PGADMIN"));
  const auto othersIntact = [&]() -> qint64 {
    auto r = admin ? admin->exec("SELECT count(*) FROM brimwald.records WHERE owner <> brimwald.account_of($1) AND tag <> 'taken'", {role0.role})
                   : clouddb::PgResult();
    return r.ok() ? r.int64(0, 0) : -1;
  };
  const qint64 othersBefore = othersIntact();
  // -1: the check could not run; 0: every statement on the tables was refused.
  qint64 sqlForeign = -1;
  if (users > 1) {
    auto sql = pgConnect(pg.name(), role0.role, role0.password);
    if (sql) {
      sqlForeign = 0;
      for (const char* statement : {"SELECT count(*) FROM brimwald.records", "SELECT count(*) FROM brimwald.zones",
                                    "SELECT count(*) FROM brimwald.accounts",
                                    "UPDATE brimwald.records SET tag = 'taken' WHERE owner <> 0",
                                    "DELETE FROM brimwald.records WHERE owner <> 0"}) {
        auto r = sql->exec(statement);
        if (r.ok() || r.sqlState() != QLatin1String("42501")) ++sqlForeign;
      }
    }
  }
  const qint64 othersAfter = othersIntact();

  std::printf("  modifications:               %8lld in %.1f s  %8.1f per second\n", modifications, elapsed, modifications / elapsed);
  std::printf("  records saved:               %8lld            %8.1f per second\n", records, records / elapsed);
  std::printf("  modify latency:              median %.1f ms, 99th percentile %.1f ms, slowest %.1f ms\n",
              percentile(latencies, 0.5) * 1e3, percentile(latencies, 0.99) * 1e3, percentile(latencies, 1.0) * 1e3);
  std::printf("  failed operations:           %8lld%s%s\n", failures, firstFailure.isEmpty() ? "" : "  first: ",
              qPrintable(firstFailure));
  std::printf("  users converged:             %d of %d (goal: all)  %s\n", converged, users, converged == users ? "met" : "NOT MET");
  std::printf("  another user's rows fetched: %lld (goal: none)  %s\n", foreign, foreign == 0 ? "met" : "NOT MET");
  if (users > 1) {
    const bool apart = sqlForeign == 0 && othersBefore > 0 && othersAfter == othersBefore;
    std::printf("  another user's rows by SQL:  %s (goal: tables refused, none changed)  %s\n",
                sqlForeign < 0 ? "check failed" : (apart ? "tables refused, none changed" : "TABLES REACHED OR ROWS CHANGED"),
                apart ? "met" : "NOT MET");
  }
  std::fflush(stdout);
  return converged == users && foreign == 0 ? 0 : 1;
}
