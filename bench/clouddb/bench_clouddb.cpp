// Throughput of the cloud backends: records pushed in 400-record modifications and fetched
// back with one zone-changes fetch, for 10,000 records with 5 KB fields and for 1,000
// records with a 1 MB asset each. The embedded backend runs in a temporary folder (or
// --dir <folder>) with an in-memory keyring; the PostgreSQL backend runs the same work next
// to it, on a fresh database of the server that BRIMWALD_TEST_PGHOST (and
// BRIMWALD_TEST_PGPORT, BRIMWALD_TEST_PGADMIN) name, as tests/clouddb/pg_test_cluster.sh
// prints them; without that server its rows are skipped. Each workload runs --runs times,
// the backends taking turns, on fresh containers; the figures are the medians (the machine
// may be shared: the load average is printed beside them). The asset fetch is set beside the
// raw throughput of a Unix socket between two processes, written 8 KB at a time as the
// server writes its socket.
//
//   bench_clouddb [--records N] [--assets N] [--runs N] [--dir <folder>]

#include "BenchSupport.h"
#include "CloudTestSupport.h"
#include "PostgresTestSupport.h"
#include "clouddb/CloudContainer.h"
#include "clouddb/PostgresCloud.h"
#include "crypto/EncryptedContainer.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace brimwald;
using namespace brimwald::test;

namespace {

const CloudZoneID kZone(QStringLiteral("NoteZone"));
constexpr int kBatch = 400;

struct Figures {
  double pushSeconds = 0;
  double fetchSeconds = 0;
  qint64 fetched = 0;
  qint64 fetchedBytes = 0;
};

Figures pushAndFetch(CloudDatabase& db, const QList<CloudRecord>& records, bool readAssets) {
  Figures f;
  QElapsedTimer timer;
  timer.start();
  for (qsizetype i = 0; i < records.size(); i += kBatch) {
    const auto result = modifyRecords(db, records.mid(i, kBatch));
    if (!result.finished || result.error) {
      std::fprintf(stderr, "modify failed: %s\n", result.error ? qPrintable(result.error->fullDescription()) : "timeout");
      std::exit(1);
    }
  }
  f.pushSeconds = timer.nsecsElapsed() / 1e9;

  timer.restart();
  ZoneFetchRequest request;
  request.zones = {kZone};
  request.onRecord = [&](const CloudRecord& r) {
    ++f.fetched;
    if (!readAssets) return;
    for (const auto& [key, value] : r.fields())
      if (const auto* a = std::get_if<CloudAsset>(&value)) f.fetchedBytes += readFile(a->filePath).size();
  };
  const auto outcome = fetchZoneChanges(db, request);
  f.fetchSeconds = timer.nsecsElapsed() / 1e9;
  if (!outcome.finished || outcome.error || f.fetched != records.size()) {
    std::fprintf(stderr, "fetch failed (%lld of %lld records)%s%s\n", f.fetched, qint64(records.size()),
                 outcome.error ? ": " : "", outcome.error ? qPrintable(outcome.error->fullDescription()) : "");
    std::exit(1);
  }
  return f;
}

// The medians of several runs' figures.
Figures medianOf(const std::vector<Figures>& runs) {
  std::vector<double> push, fetch;
  for (const Figures& f : runs) push.push_back(f.pushSeconds), fetch.push_back(f.fetchSeconds);
  Figures m = runs.front();
  m.pushSeconds = bench::median(push);
  m.fetchSeconds = bench::median(fetch);
  return m;
}

// Bytes per second through a Unix socket from one process to another, written 8 KB at a time
// and read 64 KB at a time.
double socketBytesPerSecond(qint64 total) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[1]);
    std::vector<char> block(8192, 'x');
    for (qint64 sent = 0; sent < total;) {
      const ssize_t n = ::write(fds[0], block.data(), block.size());
      if (n <= 0) ::_exit(1);
      sent += n;
    }
    ::_exit(0);
  }
  ::close(fds[0]);
  QElapsedTimer timer;
  timer.start();
  std::vector<char> buffer(65536);
  qint64 got = 0;
  for (ssize_t n; (n = ::read(fds[1], buffer.data(), buffer.size())) > 0;) got += n;
  const double seconds = timer.nsecsElapsed() / 1e9;
  ::close(fds[1]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  return got == total && seconds > 0 ? double(got) / seconds : 0;
}

void report(const char* backend, qsizetype count, const Figures& f, const Figures* embedded) {
  std::printf("  %s (median of runs)\n", backend);
  const auto ratio = [](double mine, double base) {
    if (base <= 0) return QString();
    const double r = mine / base;
    return QStringLiteral("  %1x embedded (goal: within 2x, %2)").arg(r, 0, 'f', 2).arg(r <= 2.0 ? QStringLiteral("met") : QStringLiteral("NOT MET"));
  };
  std::printf("    modify (400-record batches): %8.2f s  %10.0f records/s%s\n", f.pushSeconds, count / f.pushSeconds,
              embedded ? qPrintable(ratio(f.pushSeconds, embedded->pushSeconds)) : "");
  std::printf("    change fetch:                %8.2f s  %10.0f records/s%s\n", f.fetchSeconds, count / f.fetchSeconds,
              embedded ? qPrintable(ratio(f.fetchSeconds, embedded->fetchSeconds)) : "");
  if (f.fetchedBytes > 0)
    std::printf("    asset bytes read back:       %8lld MB  %10.0f MB/s\n", f.fetchedBytes >> 20,
                double(f.fetchedBytes) / 1048576.0 / f.fetchSeconds);
  std::printf("    pushed and fetched back:     %8.2f s%s\n", f.pushSeconds + f.fetchSeconds,
              embedded ? qPrintable(ratio(f.pushSeconds + f.fetchSeconds, embedded->pushSeconds + embedded->fetchSeconds)) : "");
  std::fflush(stdout);
}

// Makes a fresh, empty container for one workload (the name keeps workloads apart).
using ContainerFactory = std::function<std::shared_ptr<CloudContainer>(const QString& name)>;

Figures runFields(const ContainerFactory& make, int recordCount, const QByteArray& fiveKB) {
  auto container = make(QStringLiteral("fields"));
  if (auto e = modifyZones(container->privateDatabase(), {kZone.zoneName})) {
    std::fprintf(stderr, "zone creation failed: %s\n", qPrintable(e->fullDescription()));
    std::exit(1);
  }
  QList<CloudRecord> records;
  for (int i = 0; i < recordCount; ++i) {
    CloudRecord r = makeNote(QStringLiteral("Note-%1").arg(i, 8, 10, QLatin1Char('0')), kZone, QString::fromLatin1(fiveKB));
    r.setValue(QStringLiteral("summary"), QStringLiteral("Summary of note %1").arg(i));
    r.setValue(QStringLiteral("dateEdited"), QDateTime::currentDateTimeUtc());
    r.setValue(QStringLiteral("latitude"), 52.5 + i * 1e-6);
    records.append(r);
  }
  return pushAndFetch(container->privateDatabase(), records, false);
}

Figures runAssets(const ContainerFactory& make, int assetCount, const QString& sources) {
  auto container = make(QStringLiteral("assets"));
  if (auto e = modifyZones(container->privateDatabase(), {kZone.zoneName})) {
    std::fprintf(stderr, "zone creation failed: %s\n", qPrintable(e->fullDescription()));
    std::exit(1);
  }
  QList<CloudRecord> records;
  for (int i = 0; i < assetCount; ++i) {
    CloudRecord r(QStringLiteral("content"), CloudRecordID(QStringLiteral("Content-%1").arg(i), kZone));
    r.setValue(QStringLiteral("noteIdentifier"), QStringLiteral("Note-%1").arg(i));
    r.setValue(QStringLiteral("contentBlob"), CloudAsset{sources + QStringLiteral("/%1").arg(i)});
    records.append(r);
  }
  return pushAndFetch(container->privateDatabase(), records, true);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int recordCount = bench::normalOrSmoke(10000, 200);
  int assetCount = bench::normalOrSmoke(1000, 20);
  int runs = bench::normalOrSmoke(3, 1);
  QString base = QDir::tempPath();
  const QStringList args = app.arguments();
  for (int i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == QLatin1String("--records")) recordCount = args[i + 1].toInt();
    else if (args[i] == QLatin1String("--assets")) assetCount = args[i + 1].toInt();
    else if (args[i] == QLatin1String("--runs")) runs = std::max(1, args[i + 1].toInt());
    else if (args[i] == QLatin1String("--dir")) base = args[i + 1];
  }
  QTemporaryDir dir(base + QStringLiteral("/bench_clouddb-XXXXXX"));
  if (!dir.isValid()) return 1;

  const auto secrets = makeInMemorySecretBackend();
  const ContainerFactory embedded = [&](const QString& name) {
    EmbeddedCloudOptions options;
    options.secretBackend = secrets;
    options.folder = dir.path() + QStringLiteral("/embedded-") + name;
    return makeEmbeddedCloudContainer(options);
  };

  // The PostgreSQL side: one fresh database on the configured server, an account per workload.
  const bool withPostgres = postgresTestServerAvailable();
  std::unique_ptr<PostgresTestDatabase> pg;
  if (withPostgres) {
    pg = std::make_unique<PostgresTestDatabase>();
    if (!pg->ok()) {
      std::fprintf(stderr, "PostgreSQL server at %s not usable: %s\n", qPrintable(pgEnv("BRIMWALD_TEST_PGHOST")),
                   qPrintable(pg->error()));
      return 1;
    }
  }
  const ContainerFactory postgres = [&](const QString& name) {
    PostgresCloudOptions options = pg->options(name, secrets, dir.path() + QStringLiteral("/pg-downloads-") + name);
    options.ignoreAccountFile = true;
    return makePostgresCloudContainer(options);
  };
  if (withPostgres)
    std::printf("PostgreSQL backend: server on %s (database %s)\n", qPrintable(pgEnv("BRIMWALD_TEST_PGHOST")),
                qPrintable(pg->name()));
  else
    std::printf("PostgreSQL backend: skipped (no server: set BRIMWALD_TEST_PGHOST, or run scripts/bench, which starts one)\n");

  std::printf("load average at the start: %s\n", bench::loadAverage().c_str());
  // Each run of a workload on fresh containers, the backends taking turns.
  const auto runBoth = [&](const char* what, qsizetype count, const std::function<Figures(const ContainerFactory&, int run)>& work) {
    std::vector<Figures> e, p;
    for (int run = 0; run < runs; ++run) {
      e.push_back(work(embedded, run));
      if (withPostgres) p.push_back(work(postgres, run));
    }
    std::printf("%s (%d runs; load average now %s)\n", what, runs, bench::loadAverage().c_str());
    const Figures em = medianOf(e);
    report("embedded", count, em, nullptr);
    if (withPostgres) report("postgresql", count, medianOf(p), &em);
  };
  const auto named = [](const ContainerFactory& make, const QString& prefix, int run) {
    return ContainerFactory([make, prefix, run](const QString& name) { return make(prefix + name + QString::number(run)); });
  };

  {
    const QByteArray fiveKB = EncryptedContainer::secureRandomBytes(3840).toBase64();  // 5,120 characters
    runBoth(qPrintable(QStringLiteral("%1 records with 5 KB fields").arg(recordCount)), recordCount,
            [&](const ContainerFactory& make, int run) { return runFields(named(make, QString(), run), recordCount, fiveKB); });
  }

  {
    const QString sources = dir.path() + QStringLiteral("/sources");
    QDir().mkpath(sources);
    const QByteArray oneMB = EncryptedContainer::secureRandomBytes(1 << 20);
    for (int i = 0; i < assetCount; ++i) {
      QFile file(sources + QStringLiteral("/%1").arg(i));
      if (!file.open(QIODevice::WriteOnly)) return 1;
      QByteArray bytes = oneMB;
      std::memcpy(bytes.data(), &i, sizeof i);  // every file different
      file.write(bytes);
      file.close();
    }
    runBoth(qPrintable(QStringLiteral("%1 records with a 1 MB asset (the fetch reads every asset back)").arg(assetCount)),
            assetCount, [&](const ContainerFactory& make, int run) { return runAssets(named(make, QString(), run), assetCount, sources); });
    // What the asset fetch goes through: the embedded backend hands out its own files, the
    // PostgreSQL one copies every byte through the server's socket into the download folder.
    std::vector<double> rates;
    for (int run = 0; run < runs; ++run) rates.push_back(socketBytesPerSecond(qint64(1) << 30));
    std::printf("  reference: Unix socket between two processes, 8 KB writes: %.0f MB/s (median of %d runs of 1 GB)\n",
                bench::median(rates) / 1048576.0, runs);
  }
  return 0;
}
