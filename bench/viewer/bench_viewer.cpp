// Times the sidebar's folder-change pass on a tree of folders six levels deep: one rename, and
// one move of 500 folders to another parent, each beside building the model afresh from the
// same rows (and the ratio to it). Then, on a real store, the whole save request of a folder
// rename (the store write, its notifications and the sidebar's pass) beside one allFolders()
// read.
//
//   bench_viewer [folders] [storeFolders]     default: 5000 300

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>
#include <vector>

#include "BenchSupport.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "kit/UserDefaults.h"
#include "store/NoteManager.h"
#include "store/ObjectStore.h"
#include "viewer/SourceOutlineModel.h"
#include "viewer/SourceViewController.h"

using namespace brimwald;

namespace {

// Folders in six levels: each level's folders spread over the folders of the level above.
std::vector<Folder> sixDeep(int count) {
  std::vector<Folder> folders;
  folders.emplace_back(HardcodedFolderIdentifiers::all, "All Notes", std::nullopt, FolderType::all);
  folders.emplace_back(HardcodedFolderIdentifiers::unfiled, "Unfiled", std::nullopt, FolderType::unfiled);
  folders.emplace_back(HardcodedFolderIdentifiers::trash, "Trash", std::nullopt, FolderType::trash);
  const int perLevel = count / 6;
  std::vector<QString> previous;
  for (int level = 0; level < 6; ++level) {
    std::vector<QString> current;
    for (int i = 0; i < perLevel; ++i) {
      const QString id = QString("Folder-%1-%2").arg(level).arg(i);
      std::optional<QString> parent;
      if (!previous.empty()) parent = previous[size_t(i) % previous.size()];
      folders.emplace_back(id, QString("Folder %1").arg((i * 7919) % perLevel), parent, FolderType::regular);
      current.push_back(id);
    }
    previous = current;
  }
  return folders;
}

double msSince(const QElapsedTimer& timer) { return double(timer.nsecsElapsed()) / 1e6; }

double freshBuild(const std::vector<Folder>& folders) {
  SourceOutlineModel model;
  QElapsedTimer timer;
  timer.start();
  model.resetFolders(folders);
  return msSince(timer);
}

void row(const char* what, double ms, double reference) {
  std::printf("  %-44s %10.2f ms   %6.2fx fresh build\n", what, ms, reference > 0 ? ms / reference : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int count = argc > 1 ? std::atoi(argv[1]) : bench::normalOrSmoke(5000, 200);
  const int storeCount = argc > 2 ? std::atoi(argv[2]) : bench::normalOrSmoke(300, 50);

  std::printf("Sidebar pass, %d folders six deep\n", count);
  std::vector<Folder> folders = sixDeep(count);
  const double fresh = freshBuild(folders);
  std::printf("  %-44s %10.2f ms\n", "fresh build", fresh);
  {
    SourceOutlineModel model;
    model.resetFolders(folders);
    std::vector<Folder> renamed = folders;
    renamed[size_t(folders.size() / 2)].name = "Renamed folder";
    QElapsedTimer timer;
    timer.start();
    const auto result = model.applyFolders(renamed);
    row(qPrintable(QString("one rename (%1 rows out, %2 in)").arg(result.removedRows).arg(result.insertedRows)),
        msSince(timer), fresh);
  }
  {
    SourceOutlineModel model;
    model.resetFolders(folders);
    std::vector<Folder> moved = folders;
    int movedCount = 0;
    for (Folder& f : moved) {
      if (movedCount == 500) break;
      if (f.identifier.startsWith("Folder-5-")) {
        f.parentIdentifier = QString("Folder-0-0");
        ++movedCount;
      }
    }
    QElapsedTimer timer;
    timer.start();
    const auto result = model.applyFolders(moved);
    row(qPrintable(QString("move of %1 folders (%2 out, %3 in)").arg(movedCount).arg(result.removedRows).arg(result.insertedRows)),
        msSince(timer), fresh);
  }

  // The whole request of a rename on a real store, with a sidebar following it.
  QTemporaryDir dir;
  setDefaultSecretBackend(std::make_shared<InMemorySecretBackend>());
  UserDefaults::setStandard(std::make_shared<UserDefaults>(dir.path() + "/Brimwald.conf"));
  NoteManager store(dir.path());
  if (!store.createDatabase("bench")) {
    std::printf("could not create a store\n");
    return 1;
  }
  std::vector<Folder> storeFolders = sixDeep(storeCount);
  store.write([&](db::Connection& c) {
    for (Folder& f : storeFolders) {
      if (!objects::addOrUpdate<Folder>(c, f)) return false;
    }
    return true;
  });
  SourceViewController sidebar(store);
  QElapsedTimer read;
  read.start();
  const auto all = store.allFolders();
  const double readMs = msSince(read);
  SaveRequest request({SaveTransaction(SaveTransactionType::renameFolder, QString("Folder-2-1"), QString("Renamed"))});
  QElapsedTimer save;
  save.start();
  const bool ok = store.saveRequest(request);
  const double saveMs = msSince(save);
  std::printf("Folder rename on a store of %zu folders (%s)\n", all.size(), ok ? "saved" : "FAILED");
  std::printf("  %-44s %10.2f ms\n", "allFolders() read", readMs);
  std::printf("  %-44s %10.2f ms   %6.1fx the read\n", "whole saveRequest (main thread)", saveMs,
              readMs > 0 ? saveMs / readMs : 0.0);
  return 0;
}
