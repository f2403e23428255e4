// Times what a folder rename costs the saving (main) thread in a store of 500 folders, now
// that the share store's folder list is sealed and written by the background worker, next to
// one allFolders() read (which the rename must still do) and to the synchronous export the
// rename used to run. Also prints what the worker then spends and how many archives it seals.
// Goal: the rename's main-thread time is that of the save itself plus about one allFolders()
// read, whatever the number of folders (milliseconds, where the synchronous export took seconds).
//
//   bench_share_export [repetitions]     default: 15

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "BenchSupport.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "store/NoteManager.h"
#include "store/ShareStore.h"

using namespace brimwald;

namespace {

constexpr int kFolders = 500;

using bench::median;

double msSince(const QElapsedTimer& timer) { return double(timer.nsecsElapsed()) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int repetitions = argc > 1 ? std::max(3, std::atoi(argv[1])) : bench::normalOrSmoke(15, 3);
  setDefaultSecretBackend(std::make_shared<InMemorySecretBackend>());
  QTemporaryDir dir;
  NoteManager store(dir.path());
  if (!store.createDatabase("benchmark password")) {
    std::fprintf(stderr, "cannot create a store in %s\n", qPrintable(dir.path()));
    return 1;
  }

  // 500 folders, three levels deep, added in one save; its export seals every folder once.
  SaveRequest fill;
  for (int i = 0; i < kFolders; ++i) {
    // In each group of ten: one top-level folder, four below it, five below the first of those.
    std::optional<QString> parent;
    if (i % 10 >= 1 && i % 10 <= 4) parent = QString("Folder-bench-%1").arg(i - i % 10);
    if (i % 10 >= 5) parent = QString("Folder-bench-%1").arg(i - i % 10 + 1);
    fill.append(SaveTransaction(SaveTransactionType::addFolder,
                                Folder(QString("Folder-bench-%1").arg(i), QString("Folder %1").arg(i), parent,
                                       FolderType::regular)));
  }
  if (!store.saveRequest(fill)) return 1;
  QElapsedTimer firstTimer;
  firstTimer.start();
  ShareStore::flushFolderExports();
  const double firstExport = msSince(firstTimer);

  std::vector<double> reads, renames, background;
  const auto before = ShareStore::exportStatistics();
  for (int i = 0; i < repetitions; ++i) {
    QElapsedTimer timer;
    timer.start();
    const auto folders = store.allFolders();
    reads.push_back(msSince(timer));
    if (int(folders.size()) < kFolders) return 1;

    SaveRequest rename({SaveTransaction(SaveTransactionType::renameFolder, QString("Folder-bench-%1").arg(i * 7 % kFolders),
                                        QString("Renamed %1").arg(i))},
                       std::nullopt);
    timer.restart();
    if (!store.saveRequest(rename)) return 1;
    renames.push_back(msSince(timer));
    timer.restart();
    ShareStore::flushFolderExports();
    background.push_back(msSince(timer));
  }
  const auto after = ShareStore::exportStatistics();

  // The same rename with no export at all: the save's own cost.
  std::vector<double> bare;
  setFolderListExporter([](NoteManager&) {});
  for (int i = 0; i < repetitions; ++i) {
    SaveRequest rename({SaveTransaction(SaveTransactionType::renameFolder, QString("Folder-bench-%1").arg(i * 11 % kFolders),
                                        QString("Bare %1").arg(i))},
                       std::nullopt);
    QElapsedTimer timer;
    timer.start();
    if (!store.saveRequest(rename)) return 1;
    bare.push_back(msSince(timer));
  }
  setFolderListExporter(nullptr);

  QElapsedTimer syncTimer;
  syncTimer.start();
  if (!ShareStore::exportFolders(store)) return 1;
  const double synchronous = msSince(syncTimer);

  const double read = median(reads);
  const double rename = median(renames);
  std::printf("store of %d folders (+ the fixed ones); median of %d renames\n", kFolders, repetitions);
  std::printf("allFolders() read:                        %9.2f ms\n", read);
  std::printf("rename, main-thread time (saveRequest):   %9.2f ms  = %.2fx one allFolders() read\n", rename,
              rename / read);
  std::printf("rename without any export (the save alone): %8.2f ms\n", median(bare));
  std::printf("rename, then the worker's export:         %9.2f ms  (%.1f archives sealed per export)\n",
              median(background), double(after.archivesSealed - before.archivesSealed) / repetitions);
  std::printf("first export of every folder (worker):    %9.2f ms\n", firstExport);
  std::printf("synchronous export, as before (all folders sealed on the caller): %.2f ms\n", synchronous);
  return 0;
}
