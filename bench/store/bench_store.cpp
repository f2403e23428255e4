// Times the encrypted store against the same work on an unencrypted file opened through the
// same SQLCipher library (no key): open, inserting every note in one transaction (the median
// of several runs, encrypted and unkeyed taking turns), lookups by identifier, and the notes
// of one folder sorted by date edited. Prints one table per size, each figure next to its goal
// and its reference, with the machine's load when the size started. Then the peak memory of a
// process that writes 10,000 and 30,000 notes in batches (as a first sync does) and reads
// them back.
//
//   bench_store [--insert-only] [sizes...]   default: 1000 10000 100000
//   bench_store --memory-run <notes> <encrypted 0|1>   (one memory run; used by the above)

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "BenchSupport.h"
#include "../BenchSupport.h"
#include "store/Database.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "store/ObjectStore.h"

using namespace brimwald;
using db::Predicate;

namespace {

constexpr int kFolders = 20;
constexpr int kInsertRuns = 5;
constexpr double kInsertGoal = 30000;      // notes per second, encrypted
constexpr double kInsertRatioGoal = 1.3;   // unkeyed / encrypted
constexpr double kMemoryGoalMiB = 150;     // peak, either size
constexpr double kMemoryGrowthGoal = 0.10;  // 30k against 10k

struct Figures {
  double openMs = 0;
  double lookupMicros = 0;
  double folderQueryMs = 0;
  qint64 folderRows = 0;
};

double loadAverage() {
  QFile file(QStringLiteral("/proc/loadavg"));
  if (!file.open(QIODevice::ReadOnly)) return -1;
  return file.readLine().split(' ').value(0).toDouble();
}

std::unique_ptr<db::Connection> openConnection(const QString& path, bool encrypted, bool create) {
  db::OpenOptions options;
  options.create = create;
  if (encrypted) options.rawKey = sqlcipherRawKey(QByteArray(64, '\x5a'));
  auto outcome = db::Connection::open(path, options);
  if (!outcome.connection) {
    std::fprintf(stderr, "cannot open %s: %s\n", qPrintable(path), qPrintable(outcome.message));
    std::exit(1);
  }
  return std::move(outcome.connection);
}

std::vector<Note> makeNotes(int count, int seed = 42) {
  std::mt19937 random(seed);
  std::vector<Note> notes;
  notes.reserve(size_t(count));
  const QString words = QStringLiteral("lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod ");
  for (int i = 0; i < count; ++i) {
    Note note;
    note.identifier = newIdentifier(IdentifierPrefixes::note);
    note.folderIdentifier = QStringLiteral("Folder-%1").arg(i % kFolders);
    note.summary = words.left(int(random() % 60) + 20);
    note.searchable = words.repeated(int(random() % 12) + 4);
    note.dateCreated = 600000000.0 + double(random() % 100000000);
    note.dateEdited = note.dateCreated + double(random() % 1000000);
    note.timeZoneIdentifier = QStringLiteral("Europe/Berlin");
    notes.push_back(std::move(note));
  }
  return notes;
}

struct InsertRun {
  double notesPerSecond = 0;
  double walPagesPerNote = 0;  // pages the commit wrote to the write-ahead log
};

// A new store, every note inserted in one transaction (commit included).
InsertRun insertAll(const QString& path, bool encrypted, std::vector<Note> notes) {
  QFile::remove(path);
  QFile::remove(path + "-wal");
  QFile::remove(path + "-shm");
  auto connection = openConnection(path, encrypted, true);
  if (!createStoreSchema(*connection)) std::exit(1);
  // As the application has it: the log is folded into the file off the writer's thread.
  db::BackgroundCheckpointer checkpointer(path, [path, encrypted] { return openConnection(path, encrypted, false); });
  const qint64 walBefore = QFileInfo(path + "-wal").size();
  QElapsedTimer timer;
  timer.start();
  const bool ok = connection->write([&] {
    for (auto& note : notes) {
      if (!objects::insert(*connection, note)) return false;
    }
    return true;
  });
  if (!ok) std::exit(1);
  InsertRun run;
  run.notesPerSecond = double(notes.size()) / (double(timer.nsecsElapsed()) / 1e9);
  const qint64 frames = (QFileInfo(path + "-wal").size() - walBefore) / (4096 + 24);
  run.walPagesPerNote = double(frames) / double(notes.size());
  return run;
}

Figures readFigures(const QString& path, bool encrypted, const std::vector<Note>& notes) {
  Figures figures;
  QElapsedTimer timer;
  timer.start();
  auto connection = openConnection(path, encrypted, false);
  if (!objects::count<Note>(*connection, Predicate::equal(RealmNoteKeys::identifier, notes.front().identifier))) {
    std::exit(1);
  }
  figures.openMs = double(timer.nsecsElapsed()) / 1e6;

  // Warm the cache once, as a running application would have it.
  objects::count<Note>(*connection, Predicate());
  std::mt19937 random(7);
  const int lookups = 20000;
  timer.restart();
  for (int i = 0; i < lookups; ++i) {
    const auto& wanted = notes[random() % notes.size()].identifier;
    if (!objects::first<Note>(*connection, Predicate::equal(RealmNoteKeys::identifier, wanted))) std::exit(1);
  }
  figures.lookupMicros = double(timer.nsecsElapsed()) / 1e3 / lookups;

  const int queries = 20;
  timer.restart();
  for (int i = 0; i < queries; ++i) {
    const auto rows = objects::fetch<Note>(*connection,
                                           Predicate::equal(RealmNoteKeys::folderIdentifier,
                                                            QStringLiteral("Folder-%1").arg(i % kFolders)),
                                           {{RealmNoteKeys::dateEdited, false}});
    if (!rows) std::exit(1);
    figures.folderRows = qint64(rows->size());
  }
  figures.folderQueryMs = double(timer.nsecsElapsed()) / 1e6 / queries;
  return figures;
}

// One memory run: notes written in batches of 500 through two connections (a writer and a
// reader, as the application and a background task have them), every note read back by
// identifier, and every folder's list read. Prints the process's peak resident size.
int memoryRun(int count, bool encrypted) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/memory.db";
  auto writer = openConnection(path, encrypted, true);
  if (!createStoreSchema(*writer)) return 1;
  auto reader = openConnection(path, encrypted, false);
  constexpr int kBatch = 500;
  for (int first = 0; first < count; first += kBatch) {
    auto notes = makeNotes(std::min(kBatch, count - first), first + 1);
    // Longer texts, as synced notes have them (about 5 KB).
    for (auto& note : notes) note.searchable = note.searchable.repeated(6).left(5000);
    const bool ok = writer->write([&] {
      for (auto& note : notes) {
        if (!objects::insert(*writer, note)) return false;
      }
      return true;
    });
    if (!ok) return 1;
    for (const auto& note : notes) {
      if (!objects::first<Note>(*reader, Predicate::equal(RealmNoteKeys::identifier, note.identifier))) return 1;
    }
  }
  // Each folder's list as the note list reads it (identifiers in order, streamed).
  for (int i = 0; i < kFolders; ++i) {
    auto list = reader->prepare("SELECT identifier FROM Note WHERE folderIdentifier = ? ORDER BY dateEdited DESC");
    if (!list.valid() || !list.bind(1, QStringLiteral("Folder-%1").arg(i))) return 1;
    while (list.step() == db::Statement::Step::row) {
    }
  }
  // The high-water mark of this process's memory (getrusage would include its parent's size
  // at the fork).
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmHWM:")) std::printf("peak_kib %lld\n", line.mid(6).trimmed().split(' ').value(0).toLongLong());
  }
  return 0;
}

// The peak memory of a memory run in its own process, in MiB (negative on failure).
double peakMiB(const QString& program, int count, bool encrypted) {
  QProcess process;
  process.start(program, {QStringLiteral("--memory-run"), QString::number(count), QString::number(encrypted ? 1 : 0)});
  if (!process.waitForFinished(30 * 60 * 1000) || process.exitCode() != 0) return -1;
  for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
    if (line.startsWith("peak_kib ")) return line.mid(9).toDouble() / 1024.0;
  }
  return -1;
}

const char* met(bool ok) { return ok ? "met" : "NOT met"; }

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc == 4 && std::strcmp(argv[1], "--memory-run") == 0) return memoryRun(std::atoi(argv[2]), std::atoi(argv[3]) != 0);
  bool insertOnly = false;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--insert-only") == 0) {
      insertOnly = true;
    } else {
      sizes.push_back(std::atoi(argv[i]));
    }
  }
  if (sizes.empty()) sizes = bench::normalOrSmoke<std::vector<int>>({1000, 10000, 100000}, {300});

  std::printf("Encrypted store (SQLCipher, raw key, 4 KiB pages) against the same library without a key (reference).\n");
  std::printf("Ratio = encrypted / plain for times, plain / encrypted for throughput (1.0 = as fast).\n\n");
  for (int size : sizes) {
    QTemporaryDir dir;
    const auto notes = makeNotes(size);
    const double load = loadAverage();
    std::vector<double> encryptedRates;
    std::vector<double> plainRates;
    double walPages = 0;
    for (int run = 0; run < kInsertRuns; ++run) {
      // Taking turns, so that neither side always runs on a warmer machine.
      for (bool encrypted : run % 2 == 0 ? std::vector<bool>{true, false} : std::vector<bool>{false, true}) {
        const InsertRun result = insertAll(dir.path() + (encrypted ? "/encrypted.db" : "/plain.db"), encrypted, notes);
        (encrypted ? encryptedRates : plainRates).push_back(result.notesPerSecond);
        if (encrypted) walPages = result.walPagesPerNote;
      }
    }
    const double encryptedRate = bench::median(encryptedRates);
    const double plainRate = bench::median(plainRates);
    std::printf("%d notes (load average %.2f at the start)\n", size, load);
    std::printf("  %-34s %12s %12s %7s\n", "", "encrypted", "plain", "ratio");
    std::printf("  %-34s %8.0f n/s %8.0f n/s %7.2f   goal >= %.0f n/s encrypted (%s), ratio <= %.1f (%s); median of %d\n",
                "insert, one transaction", encryptedRate, plainRate, plainRate / encryptedRate, kInsertGoal,
                met(encryptedRate >= kInsertGoal), kInsertRatioGoal, met(plainRate / encryptedRate <= kInsertRatioGoal),
                kInsertRuns);
    std::printf("  %-34s %12.2f\n", "  log pages written per note", walPages);
    if (!insertOnly) {
      const Figures plain = readFigures(dir.path() + "/plain.db", false, notes);
      const Figures encrypted = readFigures(dir.path() + "/encrypted.db", true, notes);
      std::printf("  %-34s %10.2f ms %9.2f ms %7.2f\n", "open (with key check)", encrypted.openMs, plain.openMs,
                  encrypted.openMs / plain.openMs);
      std::printf("  %-34s %10.2f us %9.2f us %7.2f\n", "lookup by identifier", encrypted.lookupMicros,
                  plain.lookupMicros, encrypted.lookupMicros / plain.lookupMicros);
      std::printf("  %-34s %10.2f ms %9.2f ms %7.2f   (%lld notes per folder)\n", "notes in folder by dateEdited",
                  encrypted.folderQueryMs, plain.folderQueryMs, encrypted.folderQueryMs / plain.folderQueryMs,
                  static_cast<long long>(encrypted.folderRows));
    }
    std::fflush(stdout);
  }
  if (insertOnly) return 0;

  std::printf("\nPeak memory of one process writing notes of 5 KB in batches of 500 through a writer and a reader\n");
  std::printf("connection, then reading them back (load average %.2f)\n", loadAverage());
  std::printf("  %-34s %12s %12s\n", "", "encrypted", "plain");
  const QString self = QCoreApplication::applicationFilePath();
  const int smallRun = bench::normalOrSmoke(10000, 300);
  const double small = peakMiB(self, smallRun, true);
  const double large = peakMiB(self, 3 * smallRun, true);
  const double smallPlain = peakMiB(self, smallRun, false);
  const double largePlain = peakMiB(self, 3 * smallRun, false);
  std::printf("  %-34s %9.1f MiB %8.1f MiB\n", "10,000 notes", small, smallPlain);
  std::printf("  %-34s %9.1f MiB %8.1f MiB   goal < %.0f MiB (%s), within %.0f%% of 10,000 (%+.1f%%: %s)\n",
              "30,000 notes", large, largePlain, kMemoryGoalMiB, met(small > 0 && large > 0 && large < kMemoryGoalMiB),
              kMemoryGrowthGoal * 100, (large / small - 1) * 100, met(small > 0 && large <= small * (1 + kMemoryGrowthGoal)));
  return 0;
}
