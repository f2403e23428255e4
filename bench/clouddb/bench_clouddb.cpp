// Throughput of the embedded cloud backend: records pushed in 400-record modifications and
// fetched back with one zone-changes fetch, for 10,000 records with 5 KB fields and for
// 1,000 records with a 1 MB asset each. Runs in a temporary folder (or --dir <folder>)
// with an in-memory keyring.
//
//   bench_clouddb [--records N] [--assets N] [--dir <folder>]

#include "CloudTestSupport.h"
#include "clouddb/CloudContainer.h"
#include "crypto/EncryptedContainer.h"
#include "keychain/KeychainPasswordItem.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <cstring>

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
    std::fprintf(stderr, "fetch failed (%lld of %lld records)\n", f.fetched, qint64(records.size()));
    std::exit(1);
  }
  return f;
}

void report(const char* what, qsizetype count, const Figures& f) {
  std::printf("%s\n", what);
  std::printf("  modify (400-record batches): %8.2f s  %10.0f records/s\n", f.pushSeconds, count / f.pushSeconds);
  std::printf("  change fetch:                %8.2f s  %10.0f records/s\n", f.fetchSeconds, count / f.fetchSeconds);
  std::printf("  pushed and fetched back:     %8.2f s\n", f.pushSeconds + f.fetchSeconds);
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

  EmbeddedCloudOptions options;
  options.secretBackend = makeInMemorySecretBackend();
  const QByteArray fiveKB = EncryptedContainer::secureRandomBytes(3840).toBase64();  // 5,120 characters

  {
    options.folder = dir.path() + QStringLiteral("/fields");
    auto container = makeEmbeddedCloudContainer(options);
    if (modifyZones(container->privateDatabase(), {kZone.zoneName})) return 1;
    QList<CloudRecord> records;
    for (int i = 0; i < recordCount; ++i) {
      CloudRecord r = makeNote(QStringLiteral("Note-%1").arg(i, 8, 10, QLatin1Char('0')), kZone, QString::fromLatin1(fiveKB));
      r.setValue(QStringLiteral("summary"), QStringLiteral("Summary of note %1").arg(i));
      r.setValue(QStringLiteral("dateEdited"), QDateTime::currentDateTimeUtc());
      r.setValue(QStringLiteral("latitude"), 52.5 + i * 1e-6);
      records.append(r);
    }
    const auto f = pushAndFetch(container->privateDatabase(), records, false);
    report(qPrintable(QStringLiteral("%1 records with 5 KB fields").arg(recordCount)), records.size(), f);
  }

  {
    options.folder = dir.path() + QStringLiteral("/assets");
    auto container = makeEmbeddedCloudContainer(options);
    if (modifyZones(container->privateDatabase(), {kZone.zoneName})) return 1;
    QDir().mkpath(dir.path() + QStringLiteral("/sources"));
    const QByteArray oneMB = EncryptedContainer::secureRandomBytes(1 << 20);
    QList<CloudRecord> records;
    for (int i = 0; i < assetCount; ++i) {
      const QString path = dir.path() + QStringLiteral("/sources/%1").arg(i);
      QFile file(path);
      if (!file.open(QIODevice::WriteOnly)) return 1;
      QByteArray bytes = oneMB;
      std::memcpy(bytes.data(), &i, sizeof i);  // every file different
      file.write(bytes);
      file.close();
      CloudRecord r(QStringLiteral("content"), CloudRecordID(QStringLiteral("Content-%1").arg(i), kZone));
      r.setValue(QStringLiteral("noteIdentifier"), QStringLiteral("Note-%1").arg(i));
      r.setValue(QStringLiteral("contentBlob"), CloudAsset{path});
      records.append(r);
    }
    const auto f = pushAndFetch(container->privateDatabase(), records, true);
    report(qPrintable(QStringLiteral("%1 records with a 1 MB asset (fetch reads every asset: %2 MB)")
                          .arg(assetCount)
                          .arg(f.fetchedBytes >> 20)),
           records.size(), f);
  }
  return 0;
}
