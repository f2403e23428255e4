// Throughput of the cloud backends: records pushed in 400-record modifications and fetched
// back with one zone-changes fetch, for 10,000 records with 5 KB fields and for 1,000
// records with a 1 MB asset each. The embedded backend runs in a temporary folder (or
// --dir <folder>) with an in-memory keyring; the PostgreSQL backend runs the same work next
// to it, on a fresh database of the server that BRIMWALD_TEST_PGHOST (and
// BRIMWALD_TEST_PGPORT, BRIMWALD_TEST_PGADMIN) name, as tests/clouddb/pg_test_cluster.sh
// prints them; without that server its rows are skipped.
//
//   bench_clouddb [--records N] [--assets N] [--dir <folder>]

#include "CloudTestSupport.h"
#include "PostgresTestSupport.h"
#include "clouddb/CloudContainer.h"
#include "clouddb/PostgresCloud.h"
#include "crypto/EncryptedContainer.h"
#include "keychain/KeychainPasswordItem.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <cstring>
#include <functional>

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

void report(const char* backend, qsizetype count, const Figures& f, const Figures* embedded) {
  std::printf("  %s\n", backend);
  const auto ratio = [](double mine, double base) {
    if (base <= 0) return QString();
    const double r = mine / base;
    return QStringLiteral("  %1x embedded (goal: within 2x, %2)").arg(r, 0, 'f', 2).arg(r <= 2.0 ? QStringLiteral("met") : QStringLiteral("NOT MET"));
  };
  std::printf("    modify (400-record batches): %8.2f s  %10.0f records/s%s\n", f.pushSeconds, count / f.pushSeconds,
              embedded ? qPrintable(ratio(f.pushSeconds, embedded->pushSeconds)) : "");
  std::printf("    change fetch:                %8.2f s  %10.0f records/s%s\n", f.fetchSeconds, count / f.fetchSeconds,
              embedded ? qPrintable(ratio(f.fetchSeconds, embedded->fetchSeconds)) : "");
  if (f.fetchedBytes > 0) std::printf("    asset bytes read back:       %8lld MB\n", f.fetchedBytes >> 20);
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
  int recordCount = 10000;
  int assetCount = 1000;
  QString base = QDir::tempPath();
  const QStringList args = app.arguments();
  for (int i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == QLatin1String("--records")) recordCount = args[i + 1].toInt();
    else if (args[i] == QLatin1String("--assets")) assetCount = args[i + 1].toInt();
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

  {
    const QByteArray fiveKB = EncryptedContainer::secureRandomBytes(3840).toBase64();  // 5,120 characters
    std::printf("%d records with 5 KB fields\n", recordCount);
    const Figures e = runFields(embedded, recordCount, fiveKB);
    report("embedded", recordCount, e, nullptr);
    if (withPostgres) report("postgresql", recordCount, runFields(postgres, recordCount, fiveKB), &e);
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
    std::printf("%d records with a 1 MB asset (the fetch reads every asset back)\n", assetCount);
    const Figures e = runAssets(embedded, assetCount, sources);
    report("embedded", assetCount, e, nullptr);
    if (withPostgres) report("postgresql", assetCount, runAssets(postgres, assetCount, sources), &e);
  }
  return 0;
}
