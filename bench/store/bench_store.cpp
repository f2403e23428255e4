// Times the encrypted store against the same work on an unencrypted file opened through the
// same SQLCipher library (no key): open, inserting every note in one transaction, lookups by
// identifier, and the notes of one folder sorted by date edited. Prints one table per size.
//
//   bench_store [sizes...]     default: 1000 10000 100000

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>
#include <random>
#include <vector>

#include "store/Database.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "store/ObjectStore.h"

using namespace brimwald;
using db::Predicate;

namespace {

constexpr int kFolders = 20;

struct Figures {
  double openMs = 0;
  double insertPerSecond = 0;
  double lookupMicros = 0;
  double folderQueryMs = 0;
  qint64 folderRows = 0;
};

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

std::vector<Note> makeNotes(int count) {
  std::mt19937 random(42);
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

Figures run(const QString& folder, bool encrypted, std::vector<Note> notes) {
  Figures figures;
  const QString path = folder + (encrypted ? "/encrypted.db" : "/plain.db");
  {
    auto connection = openConnection(path, encrypted, true);
    if (!createStoreSchema(*connection)) std::exit(1);
    QElapsedTimer timer;
    timer.start();
    const bool ok = connection->write([&] {
      for (auto& note : notes) {
        if (!objects::insert(*connection, note)) return false;
      }
      return true;
    });
    if (!ok) std::exit(1);
    figures.insertPerSecond = double(notes.size()) / (double(timer.nsecsElapsed()) / 1e9);
  }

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

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1000, 10000, 100000};

  std::printf("Encrypted store (SQLCipher, raw key, 4 KiB pages, 64 MiB cache) against the same library without a key.\n");
  std::printf("Ratio = encrypted / plain for times, plain / encrypted for throughput (1.0 = as fast).\n\n");
  for (int size : sizes) {
    QTemporaryDir dir;
    const auto notes = makeNotes(size);
    const Figures plain = run(dir.path(), false, notes);
    const Figures encrypted = run(dir.path(), true, notes);
    std::printf("%d notes (%lld per folder)\n", size, static_cast<long long>(encrypted.folderRows));
    std::printf("  %-34s %12s %12s %7s\n", "", "encrypted", "plain", "ratio");
    std::printf("  %-34s %10.2f ms %9.2f ms %7.2f\n", "open (with key check)", encrypted.openMs, plain.openMs,
                encrypted.openMs / plain.openMs);
    std::printf("  %-34s %8.0f n/s %8.0f n/s %7.2f   goal >= 30000 n/s encrypted, ratio <= 1.3\n",
                "insert, one transaction", encrypted.insertPerSecond, plain.insertPerSecond,
                plain.insertPerSecond / encrypted.insertPerSecond);
    std::printf("  %-34s %10.2f us %9.2f us %7.2f\n", "lookup by identifier", encrypted.lookupMicros,
                plain.lookupMicros, encrypted.lookupMicros / plain.lookupMicros);
    std::printf("  %-34s %10.2f ms %9.2f ms %7.2f\n", "notes in folder by dateEdited", encrypted.folderQueryMs,
                plain.folderQueryMs, encrypted.folderQueryMs / plain.folderQueryMs);
    std::fflush(stdout);
  }

  return 0;
}
