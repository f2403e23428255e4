// Times the launch up to the first viewer window shown, with the keyring unlocked: keyring
// read, key-file derivation, SQLCipher open, restoring three windows (two viewers and a note
// window; the first viewer with every note selected, as a quit after Select All leaves it),
// the first note-list fetch and the total. The first sync and the update check are not on
// this path (they run after the first window is up). Prints one table per size, and with
// 10000 and 100000 among the sizes the ratio of their totals.
//
//   bench_launch [sizes...]     default: 1000 10000 (try 10000 100000)
//
// Needs a Secret Service (scripts/bench runs it inside its own unlocked keyring). Runs on the
// offscreen platform unless another one is chosen.

#include "BenchSupport.h"
#include "app/AppDelegate.h"
#include "app/UserDefaultsKeys.h"
#include "keychain/KeychainPasswordItem.h"
#include "kit/RestorationStore.h"
#include "viewer/ViewerRestorableState.h"
#include "kit/UserDefaults.h"
#include "kit/WindowHelpers.h"
#include "kit/WindowRegistry.h"
#include "store/FetchedNotesController.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "store/Paperclips.h"
#include "store/TagAssignmentLog.h"
#include "richtext/Rtfd.h"
#include "sync/Cloud.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>


#include <cstdio>
#include <cstdlib>
#include <map>

using namespace brimwald;

namespace {

const QString kPassword = QStringLiteral("bench password");

double ms(const QElapsedTimer& timer) { return double(timer.nsecsElapsed()) / 1e6; }

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

bool fillStore(const QString& root, int count) {
  NoteManager store(root);
  if (!store.createDatabase(kPassword)) return false;
  const int batch = 500;
  for (int done = 0; done < count;) {
    SaveRequest request;
    for (int i = 0; i < batch && done < count; ++i, ++done) {
      Note note;
      note.identifier = newIdentifier(IdentifierPrefixes::note);
      note.folderIdentifier = QString::fromLatin1(HardcodedFolderIdentifiers::unfiled);
      note.summary = QStringLiteral("Note %1\nSome text of the note").arg(done);
      note.searchable = note.summary;
      const AttributedString text(note.summary);
      request.append(SaveTransaction(SaveTransactionType::addNotePackage,
                                     std::make_shared<NotePackage>(note, std::nullopt, rtfdData(text),
                                                                   std::make_shared<Paperclips>(),
                                                                   std::make_shared<TagAssignmentLog>())));
    }
    if (!store.saveRequest(request)) return false;
  }
  store.close();  // as the application's quit leaves it
  return true;
}

// The total to the first window, in ms.
double run(int count) {
  QTemporaryDir dir;
  const QString root = dir.path() + QStringLiteral("/root");
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = -1;
  std::printf("notes %d (load average %.2f %.2f %.2f): filling the store...\n", count, load[0], load[1], load[2]);
  std::fflush(stdout);
  if (!fillStore(root, count)) {
    std::fprintf(stderr, "cannot fill the store\n");
    std::exit(1);
  }
  if (KeychainPasswordItem::databasePassword().savePassword(kPassword)) {
    std::fprintf(stderr, "cannot reach the keyring\n");
    std::exit(1);
  }
  // The parts on their own.
  QElapsedTimer timer;
  timer.start();
  const auto read = KeychainPasswordItem::databasePassword().readPassword();
  const double keyringMs = ms(timer);
  NoteManager probe(root);
  timer.restart();
  NoteManager::readEncryptionKeyFile(probe.encryptionKeyFileURL(), kPassword);
  const double derivationMs = ms(timer);
  timer.restart();
  probe.openDatabase(kPassword);
  const double openMs = ms(timer) - derivationMs;
  double fetchMs = 0;
  qint64 listed = 0;
  // The first viewer shows every note selected: its list's first and last note.
  QVariantMap everyNote;
  {
    timer.restart();
    FetchedNotesController fetched(probe);
    fetched.setFilter(QString::fromLatin1(HardcodedFolderIdentifiers::all), QString(), false,
                      FetchedNotesController::TagFilter(), SortField::dateEdited, SortDirection::descending);
    fetched.performFetch();
    fetchMs = ms(timer);
    listed = fetched.count();
    everyNote.insert(ViewerRestorationKeys::selectedFolderIdentifier, QString::fromLatin1(HardcodedFolderIdentifiers::all));
    everyNote.insert(ViewerRestorationKeys::selectedNoteRanges,
                     QStringList{fetched.noteAtIndex(0).identifier, fetched.noteAtIndex(listed - 1).identifier});
  }
  // The launch below is the store's first open in the process, as at a real start.
  probe.close();
  (void)read;
  const QString restorationFile = dir.path() + QStringLiteral("/WindowRestoration.json");
  RestorationStore(restorationFile)
      .save({WindowRestoration{QStringLiteral("ViewerWindow:0F1C2B3A-0000-4000-8000-000000000001"), {}, everyNote},
             WindowRestoration{QStringLiteral("ViewerWindow:0F1C2B3A-0000-4000-8000-000000000002"), {}, {}},
             WindowRestoration{noteWindowIdentifierPrefix + QString::fromLatin1(HardcodedNoteIdentifiers::welcome), {}, {}}});

  // The launch path as main runs it, up to the first window shown.
  UserDefaults defaults(dir.path() + QStringLiteral("/Brimwald.conf"));
  setupDefaults(defaults);
  NoteManager store(root);
  WindowRegistry registry;
  Commands commands;
  AppDependencies deps;
  deps.store = &store;
  deps.defaults = &defaults;
  deps.registry = &registry;
  deps.commands = &commands;
  deps.restoration = RestorationStore(restorationFile);
  deps.engine = []() -> Cloud& {
    std::fprintf(stderr, "the sync engine was reached before the first window\n");
    std::exit(1);
  };
  QElapsedTimer total;
  total.start();
  AppDelegate app(deps);
  timer.restart();
  app.connectBeforeRunLoop();
  const double unlockMs = ms(timer);
  timer.restart();
  const int restored = app.restoreWindows();
  const double restoreMs = ms(timer);
  app.openUntitledWindowIfNeeded();
  QWidget* front = registry.frontWindow();
  if (front) QCoreApplication::processEvents();
  const double totalMs = ms(total);

  std::printf("  keyring read          %8.1f ms   no goal\n", keyringMs);
  std::printf("  key-file derivation   %8.1f ms   no goal\n", derivationMs);
  std::printf("  SQLCipher open        %8.1f ms   no goal (with the keyring check of the open)\n", openMs);
  std::printf("  first list fetch      %8.1f ms   no goal (%lld notes, the whole list at once)\n", fetchMs,
              static_cast<long long>(listed));
  std::printf("  silent unlock         %8.1f ms   no goal (the store opened, its leftovers looked for)\n", unlockMs);
  std::printf("  restoring %d windows   %8.1f ms   no goal (every note selected in the first)\n", restored, restoreMs);
  if (count == 10000) {
    std::printf("  total to first window %8.1f ms   goal under 1000 ms at 10k notes (%s)\n", totalMs, verdict(totalMs < 1000));
  } else {
    std::printf("  total to first window %8.1f ms   no goal at this size (under 1000 ms at 10k notes)\n", totalMs);
  }
  std::fflush(stdout);
  return totalMs;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  std::map<int, double> totals;
  for (int size : bench::sizesFromArguments(argc, argv, {1000, 10000}, {200})) totals[size] = run(size);
  if (totals.count(10000) && totals.count(100000)) {
    const double ratio = totals[100000] / totals[10000];
    std::printf("total to first window, 100k / 10k %6.2fx      goal <= 1.2x (%s)\n", ratio, verdict(ratio <= 1.2));
  }
  std::fflush(nullptr);
  // See main.cpp: the store's process-wide tables do not outlive the shared instances.
  std::_Exit(0);
}
