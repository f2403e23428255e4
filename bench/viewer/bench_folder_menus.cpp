// Times the folder menus on a real store of folders six levels deep: the nested menu (Note >
// Move to and Copy to) and the indented list (the note info popover's pop-up), each next to
// one allFolders() read (the ratio says what the menu adds to the store read it starts with).
//
//   bench_folder_menus [folders]     default: 5000

#include <QApplication>
#include <QMenu>
#include <QTemporaryDir>
#include <cstdio>
#include <vector>

#include "BenchSupport.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "kit/UserDefaults.h"
#include "store/NoteManager.h"
#include "store/ObjectStore.h"
#include "viewer/FolderMenus.h"

using namespace brimwald;

namespace {

// Regular folders in six levels: each level's folders spread over the folders of the level above.
std::vector<Folder> sixDeep(int count) {
  std::vector<Folder> folders;
  const int perLevel = std::max(1, count / 6);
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

int countItems(const QMenu* menu) {
  int n = 0;
  for (const QAction* item : menu->actions()) n += 1 + (item->menu() ? countItems(item->menu()) : 0);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int count = argc > 1 ? std::atoi(argv[1]) : bench::normalOrSmoke(5000, 200);

  QTemporaryDir dir;
  setDefaultSecretBackend(std::make_shared<InMemorySecretBackend>());
  UserDefaults::setStandard(std::make_shared<UserDefaults>(dir.path() + "/Brimwald.conf"));
  NoteManager store(dir.path());
  if (!store.createDatabase("bench")) {
    std::printf("could not create a store\n");
    return 1;
  }
  std::vector<Folder> folders = sixDeep(count);
  const bool written = store.write([&](db::Connection& c) {
    for (Folder& f : folders) {
      if (!objects::addOrUpdate<Folder>(c, f)) return false;
    }
    return true;
  });
  if (!written) {
    std::printf("could not write the folders\n");
    return 1;
  }

  const MenuBuilderManager builder(store);
  QMenu nested;
  QMenu indented;
  const double read = bench::secondsPerRun([&] { (void)store.allFolders(); });
  const double nestedSeconds = bench::secondsPerRun([&] { builder.buildNestedFolderMenu(&nested); });
  const double indentedSeconds = bench::secondsPerRun([&] { builder.buildIndentedFolderMenu(&indented); });

  std::printf("Folder menus, %zu folders of the store six deep\n", store.allFolders().size());
  std::printf("  %-40s %10.2f ms\n", "allFolders() read", read * 1e3);
  std::printf("  %-40s %10.2f ms   %6.1fx the read   (%d items)\n", "nested menu (Move to, Copy to)",
              nestedSeconds * 1e3, read > 0 ? nestedSeconds / read : 0.0, countItems(&nested));
  std::printf("  %-40s %10.2f ms   %6.1fx the read   (%d items)\n", "indented list (note info pop-up)",
              indentedSeconds * 1e3, read > 0 ? indentedSeconds / read : 0.0, countItems(&indented));
  return 0;
}
