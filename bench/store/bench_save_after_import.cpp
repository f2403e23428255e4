// The save of the window right after an import's write commits. The import writes its small
// notes on a worker, in one bulk write of its own store instance, as the window's import does;
// the moment its COMMIT returns, the main thread saves the note it shows (its body file sealed
// anew). Printed: how long that save takes against the same save with the store idle (the
// difference is what it waited for the import), and how long the import's write went on after
// its COMMIT (its files put in place). Goal: the save waits at most 50 ms.
//
//   bench_save_after_import [imported notes] [rounds]     default: 10000 and 3

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "store/Database.h"
#include "store/NoteManager.h"

using namespace brimwald;

namespace {

using bench::median;

constexpr double kGoalWaitMs = 50;

QByteArray body(const char* words, int bytes) {
  QByteArray data;
  while (data.size() < bytes) data += words;
  data.truncate(bytes);
  return data;
}

SaveTransaction noteTransaction(SaveTransactionType type, const QString& identifier,
                                const std::optional<QString>& contentIdentifier, const QByteArray& data) {
  Note note(identifier, "summary", 0, 0, "UTC", HardcodedFolderIdentifiers::unfiled, "searchable text", false, 0, 0);
  return SaveTransaction(type, std::make_shared<NotePackage>(note, contentIdentifier, data, std::make_shared<Paperclips>(),
                                                             std::make_shared<TagAssignmentLog>()));
}

// One import of `notes` small notes on a worker; the milliseconds of the main thread's save
// made as soon as its COMMIT returned, and those from that COMMIT to the end of its write.
struct Round {
  double saveMs = 0;
  double afterCommitMs = 0;
};

std::optional<Round> saveAfterImport(NoteManager& store, const QString& noteId, const QString& contentId, int notes,
                                     int round) {
  SaveRequest import;
  const QByteArray small = body("{\\rtf1 an imported text file } ", 400);
  for (int i = 0; i < notes; ++i) {
    import.append(noteTransaction(SaveTransactionType::addNotePackage, newIdentifier(IdentifierPrefixes::note),
                                  std::nullopt, small));
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool committed = false;
  QElapsedTimer sinceCommit;
  const QThread* main = QThread::currentThread();
  const int listener = db::Connection::addFileCommitListener(store.connection()->path(), [&](const db::CommitReport& report) {
    if (QThread::currentThread() == main || report.changes.size() < size_t(notes)) return;
    {
      std::lock_guard lock(mutex);
      if (committed) return;
      committed = true;
      sinceCommit.start();
    }
    changed.notify_all();
  });
  std::atomic<bool> importOk{false};
  double afterCommitMs = 0;
  std::thread worker([&, opener = store.instanceOpener()] {
    const std::unique_ptr<NoteManager> writer = opener ? opener() : nullptr;
    if (!writer) return;
    const NoteManager::BulkWrite bulk(*writer);
    importOk = writer->saveRequest(import);
    std::lock_guard lock(mutex);
    if (committed) afterCommitMs = double(sinceCommit.nsecsElapsed()) / 1e6;
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return committed; });
  }
  SaveRequest save({noteTransaction(SaveTransactionType::updateNotePackage, noteId, contentId,
                                    body("{\\rtf1 the note being typed, round } ", 2048 + round))});
  QElapsedTimer timer;
  timer.start();
  const bool saved = store.saveRequest(save);
  const double saveMs = double(timer.nsecsElapsed()) / 1e6;
  worker.join();
  db::Connection::removeFileCommitListener(listener);
  if (!saved || !importOk) return std::nullopt;
  return Round{saveMs, afterCommitMs};
}

// The note the window shows: made in the new store, with its body file.
struct ShownNote {
  QString note;
  QString content;
};
std::optional<ShownNote> addShownNote(NoteManager& store) {
  const QString note = newIdentifier(IdentifierPrefixes::note);
  SaveRequest first({noteTransaction(SaveTransactionType::addNotePackage, note, std::nullopt, body("x ", 2048))});
  if (!store.saveRequest(first)) return std::nullopt;
  const auto content = store.contentForNote(note);
  if (!content) return std::nullopt;
  return ShownNote{note, content->identifier};
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  setDefaultSecretBackend(std::make_shared<InMemorySecretBackend>());
  const int notes = argc > 1 ? std::max(1, std::atoi(argv[1])) : bench::normalOrSmoke(10000, 200);
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : bench::normalOrSmoke(3, 1);
  QTemporaryDir dir;
  NoteManager store(dir.path());
  const std::optional<ShownNote> shown =
      store.createDatabase("benchmark password") ? addShownNote(store) : std::nullopt;
  if (!shown) {
    std::fprintf(stderr, "no store with a note could be made in %s\n", qPrintable(dir.path()));
    return 1;
  }
  const QString& noteId = shown->note;
  const QString& contentId = shown->content;

  std::vector<double> idle;
  for (int i = 0; i < 9; ++i) {
    SaveRequest save({noteTransaction(SaveTransactionType::updateNotePackage, noteId, contentId,
                                      body("{\\rtf1 the note, idle store } ", 2000 + i))});
    QElapsedTimer timer;
    timer.start();
    if (!store.saveRequest(save)) return 1;
    idle.push_back(double(timer.nsecsElapsed()) / 1e6);
  }
  const double idleMs = median(idle);
  std::printf("the window's save right after an import of %d small notes commits (load %s)\n", notes,
              bench::loadAverage().c_str());
  std::printf("  the same save, store idle: %.1f ms (median of %zu)\n", idleMs, idle.size());
  std::vector<double> waits;
  for (int round = 0; round < rounds; ++round) {
    const std::optional<Round> result = saveAfterImport(store, noteId, contentId, notes, round);
    if (!result) {
      std::fprintf(stderr, "a save failed\n");
      return 1;
    }
    const double waited = std::max(0.0, result->saveMs - idleMs);
    waits.push_back(waited);
    std::printf("  round %d: save %.1f ms (waited about %.1f ms); the import's write went on %.1f ms after its "
                "COMMIT\n",
                round + 1, result->saveMs, waited, result->afterCommitMs);
    std::fflush(stdout);
  }
  const double worst = *std::max_element(waits.begin(), waits.end());
  std::printf("  longest wait: %.1f ms, goal at most %.0f ms: %s (load %s)\n", worst, kGoalWaitMs,
              worst <= kGoalWaitMs ? "met" : "NOT MET", bench::loadAverage().c_str());
  return 0;
}
