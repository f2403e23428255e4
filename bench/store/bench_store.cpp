// Times the encrypted store against the same work on an unencrypted file opened through the
// same SQLCipher library (no key): open, inserting every note in one transaction (the median
// of several runs, encrypted and unkeyed taking turns), lookups by identifier, and the notes
// of one folder sorted by date edited. Prints one table per size, each figure next to its goal
// and its reference, with the machine's load when the size started. Then the peak memory of a
// process that writes 10,000 and 30,000 notes in batches (as a first sync does) and reads
// them back. Last, the disk: a store of notes of about 5 KB of text each, written as the
// editor saves them and uploaded once to a local cloud folder by the sync engine, then closed as
// the application quits: each file beside the notes' text, each table's share of the database,
// and the local cloud copy with what it holds.
//
//   bench_store [--insert-only] [sizes...]   default: 1000 10000 100000
//   bench_store --disk [notes]               the disk part alone (default: 10000 notes)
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
#include "BenchNoteSaves.h"
#include "../sync/BenchSyncSupport.h"
#include "clouddb/CloudContainer.h"
#include "clouddb/CloudSql.h"
#include "clouddb/EmbeddedBackend.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "richtext/AttributedString.h"
#include "store/Database.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "store/NoteTextSnapshot.h"
#include "store/ObjectStore.h"
#include "foundation/ManualMainQueue.h"

#include <QDir>
#include <QDirIterator>
#include <sqlcipher/sqlite3.h>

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
  if (!objects::count<Note>(*connection, Predicate::equal(RealmNoteKeys::identifier, notes.front().identifier)).isFound()) {
    std::exit(1);
  }
  figures.openMs = double(timer.nsecsElapsed()) / 1e6;

  // Warm the cache once, as a running application would have it.
  if (!objects::count<Note>(*connection, Predicate()).isFound()) std::exit(1);
  std::mt19937 random(7);
  const int lookups = 20000;
  timer.restart();
  for (int i = 0; i < lookups; ++i) {
    const auto& wanted = notes[random() % notes.size()].identifier;
    if (!objects::first<Note>(*connection, Predicate::equal(RealmNoteKeys::identifier, wanted)).isFound()) std::exit(1);
  }
  figures.lookupMicros = double(timer.nsecsElapsed()) / 1e3 / lookups;

  const int queries = 20;
  timer.restart();
  for (int i = 0; i < queries; ++i) {
    const auto rows = objects::fetch<Note>(*connection,
                                           Predicate::equal(RealmNoteKeys::folderIdentifier,
                                                            QStringLiteral("Folder-%1").arg(i % kFolders)),
                                           {{RealmNoteKeys::dateEdited, false}});
    if (!rows.isFound()) std::exit(1);
    figures.folderRows = qint64(rows->size());
  }
  figures.folderQueryMs = double(timer.nsecsElapsed()) / 1e6 / queries;
  return figures;
}

// Text in a made-up language with the word frequencies of a natural one (Zipf's law over a
// vocabulary of 30,000 words, letters by English frequency), in sentences and paragraphs, so
// that the search index meets about as many distinct words per note as real notes give it.
class TextMaker {
 public:
  TextMaker() {
    std::mt19937 random(11);
    const char* letters = "eeeeeeeeeeeetttttttttaaaaaaaaooooooooiiiiiiinnnnnnnssssssshhhhhhrrrrrrddddlllluuucccmmwwffggyyppbbvkjxqz";
    const int letterCount = int(std::strlen(letters));
    double total = 0;
    for (int i = 0; i < kVocabulary; ++i) {
      QString word;
      const int length = 2 + int(random() % 6) + int(random() % 5);
      for (int k = 0; k < length; ++k) word += QLatin1Char(letters[random() % unsigned(letterCount)]);
      words_.push_back(word);
      total += 1.0 / (i + 1);
      cumulative_.push_back(total);
    }
    for (double& c : cumulative_) c /= total;
  }

  QString text(int bytes, std::mt19937& random) const {
    std::uniform_real_distribution<double> uniform(0, 1);
    QString out;
    out.reserve(bytes + 64);
    int inSentence = 0;
    int sentences = 0;
    bool capital = true;
    while (out.size() < bytes) {
      const auto at = std::lower_bound(cumulative_.begin(), cumulative_.end(), uniform(random));
      QString word = words_[size_t(std::min<ptrdiff_t>(at - cumulative_.begin(), kVocabulary - 1))];
      if (capital) word[0] = word[0].toUpper();
      capital = false;
      out += word;
      if (++inSentence > 6 && random() % 6 == 0) {
        out += QLatin1Char('.');
        inSentence = 0;
        capital = true;
        out += ++sentences % 5 == 0 ? QStringLiteral("\n") : QStringLiteral(" ");
      } else {
        out += random() % 12 == 0 ? QStringLiteral(", ") : QStringLiteral(" ");
      }
    }
    return out;
  }

 private:
  static constexpr int kVocabulary = 30000;
  std::vector<QString> words_;
  std::vector<double> cumulative_;
};

// One memory run: notes written in batches of 500 through two connections (a writer and a
// reader, as the application and a background task have them), every note read back by
// identifier, and every folder's list read. Prints the process's peak resident size.
int memoryRun(int count, bool encrypted) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/memory.db";
  auto writer = openConnection(path, encrypted, true);
  if (!createStoreSchema(*writer)) return 1;
  auto reader = openConnection(path, encrypted, false);
  const TextMaker maker;
  std::mt19937 random(3);
  constexpr int kBatch = 500;
  for (int first = 0; first < count; first += kBatch) {
    auto notes = makeNotes(std::min(kBatch, count - first), first + 1);
    // Longer texts, as synced notes have them (about 5 KB), that pack as real ones do.
    for (auto& note : notes) note.searchable = maker.text(5000, random);
    const bool ok = writer->write([&] {
      for (auto& note : notes) {
        if (!objects::insert(*writer, note)) return false;
      }
      return true;
    });
    if (!ok) return 1;
    for (const auto& note : notes) {
      if (!objects::first<Note>(*reader, Predicate::equal(RealmNoteKeys::identifier, note.identifier)).isFound()) return 1;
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

// ---- the disk

constexpr double kStoreToTextGoal = 3.0;   // database, log and bodies after a quit, against the text
constexpr double kIndexToTextGoal = 0.6;   // the search index against the text
constexpr int kNoteTextBytes = 5 * 1024;

qint64 fileSize(const QString& path) { return QFileInfo(path).size(); }

struct FolderContents {
  qint64 bytes = 0;
  qint64 files = 0;
};

FolderContents folderContents(const QString& path) {
  FolderContents contents;
  QDirIterator it(path, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    contents.bytes += it.fileInfo().size();
    ++contents.files;
  }
  return contents;
}

double mb(qint64 bytes) { return double(bytes) / 1e6; }

// The bytes a table takes, alone and with its indexes: the rows copied into a new, unencrypted,
// unfragmented file (the database has no page-level statistics compiled in).
struct TableSize {
  QString name;
  qint64 rows = 0;
  qint64 tableBytes = 0;
  qint64 indexBytes = 0;
};

qint64 pagesBytes(db::Connection& connection, const char* schema) {
  auto pages = connection.prepare(std::string("PRAGMA ") + schema + ".page_count");
  auto size = connection.prepare(std::string("PRAGMA ") + schema + ".page_size");
  if (pages.step() != db::Statement::Step::row || size.step() != db::Statement::Step::row) return -1;
  return pages.int64(0) * size.int64(0);
}

// The CREATE statement with the object's name moved into the schema "probe".
std::string intoProbe(const QString& sql, const QString& kind, const QString& name) {
  const QString head = QStringLiteral("CREATE ") + kind + QLatin1Char(' ');
  const qsizetype at = sql.indexOf(name, head.size() - 1);
  if (!sql.startsWith(head, Qt::CaseInsensitive) || at < 0) return {};
  qsizetype end = at + name.size();
  qsizetype begin = at;
  if (begin > 0 && (sql[begin - 1] == QLatin1Char('"') || sql[begin - 1] == QLatin1Char('`'))) --begin, ++end;
  return (sql.left(begin) + QStringLiteral("probe.\"") + name + QLatin1Char('"') + sql.mid(end)).toStdString();
}

std::vector<TableSize> tableSizes(db::Connection& connection, const QString& scratch) {
  std::vector<std::pair<QString, QString>> tables;
  std::multimap<QString, std::pair<QString, QString>> indexes;  // table -> (name, sql)
  {
    auto schema = connection.prepare("SELECT type, name, tbl_name, sql FROM sqlite_master WHERE sql IS NOT NULL "
                                     "AND name NOT LIKE 'sqlite_%' ORDER BY name");
    while (schema.step() == db::Statement::Step::row) {
      if (schema.text(0) == QLatin1String("table")) tables.emplace_back(schema.text(1), schema.text(3));
      else if (schema.text(0) == QLatin1String("index")) indexes.emplace(schema.text(2), std::pair(schema.text(1), schema.text(3)));
    }
  }
  std::vector<TableSize> sizes;
  for (const auto& [name, sql] : tables) {
    QFile::remove(scratch);
    QFile(scratch).open(QIODevice::WriteOnly);  // the connections open files without creating them
    auto attach = connection.prepare("ATTACH DATABASE ?1 AS probe KEY ''");
    if (!attach.bind(1, scratch) || !attach.run()) {
      std::fprintf(stderr, "cannot attach the scratch file: %s\n", qPrintable(connection.lastError()));
      std::exit(1);
    }
    TableSize size;
    size.name = name;
    const std::string quoted = "\"" + name.toStdString() + "\"";
    const bool ok = connection.exec(intoProbe(sql, QStringLiteral("TABLE"), name)) &&
                    connection.exec("INSERT INTO probe." + quoted + " SELECT * FROM main." + quoted);
    const qint64 empty = 2 * 4096;  // the schema page and the table's root
    size.tableBytes = ok ? pagesBytes(connection, "probe") - empty : -1;
    for (auto [it, end] = indexes.equal_range(name); it != end; ++it)
      connection.exec(intoProbe(it->second.second, it->second.second.startsWith(QLatin1String("CREATE UNIQUE"))
                                                       ? QStringLiteral("UNIQUE INDEX")
                                                       : QStringLiteral("INDEX"),
                                it->second.first));
    size.indexBytes = ok ? pagesBytes(connection, "probe") - empty - size.tableBytes : -1;
    auto count = connection.prepare("SELECT count(*) FROM main." + quoted);
    size.rows = count.step() == db::Statement::Step::row ? count.int64(0) : -1;
    connection.exec("DETACH DATABASE probe");
    sizes.push_back(size);
  }
  QFile::remove(scratch);
  return sizes;
}

bool isSearchIndexTable(const QString& name) {
  return name.startsWith(QLatin1String("NoteSearch")) || name.startsWith(QLatin1String("NoteToken")) ||
         name.startsWith(QLatin1String("NoteGram"));
}

// Notes saved as the editor saves them (body, search text, preview), in requests of 500.
bool fillWithText(NoteManager& store, int count, qint64& textBytes) {
  TextMaker maker;
  std::mt19937 random(5);
  constexpr int kBatch = 500;
  for (int first = 0; first < count; first += kBatch) {
    SaveRequest request;
    for (int i = first; i < std::min(count, first + kBatch); ++i) {
      auto save = bench::textNoteSave(maker.text(kNoteTextBytes, random));
      if (!save) return false;
      textBytes += utf8Length(save->searchable);
      request.append(std::move(save->transaction));
    }
    if (!store.saveRequest(request)) return false;
  }
  return true;
}

void printCloudCopy(const QString& folder, const std::shared_ptr<SecretBackend>& secrets, qint64 textBytes) {
  const FolderContents all = folderContents(folder);
  const FolderContents assets = folderContents(folder + QStringLiteral("/Assets"));
  const qint64 database = fileSize(folder + QStringLiteral("/CloudDatabase.sqlite"));
  const qint64 log = fileSize(folder + QStringLiteral("/CloudDatabase.sqlite-wal"));
  std::printf("  local cloud copy                   %8.1f MB  %5.2fx the text (not part of the store; reference: 153 MB at 10k notes before)\n",
              mb(all.bytes), double(all.bytes) / double(textBytes));
  std::printf("    database                         %8.1f MB\n", mb(database));
  std::printf("    its write-ahead log              %8.1f MB\n", mb(log));
  std::printf("    asset files                      %8.1f MB  (%lld files: the sealed bodies and attachments)\n",
              mb(assets.bytes), static_cast<long long>(assets.files));
  auto opened = clouddb::EmbeddedBackend::open(folder, secrets);
  auto* backend = std::get_if<std::shared_ptr<clouddb::EmbeddedBackend>>(&opened);
  if (!backend) return;
  QString why;
  auto connection = (*backend)->openConnection(&why);
  if (!connection) return;
  clouddb::SqlStatement records(connection->handle(),
                                "SELECT type, count(*), sum(length(fields)), sum(deleted) FROM records GROUP BY type ORDER BY type");
  while (records.step() == SQLITE_ROW) {
    std::printf("    %-14s records %8lld  %8.1f MB of fields%s\n", qPrintable(records.text(0)),
                static_cast<long long>(records.int64(1)), mb(records.int64(2)),
                records.int64(3) ? qPrintable(QStringLiteral(" (%1 deleted)").arg(records.int64(3))) : "");
  }
}

int diskRun(int count) {
  QTemporaryDir dir;
  const QString root = dir.path() + QStringLiteral("/root");
  const QString cloudFolder = dir.path() + QStringLiteral("/cloud");
  const QString password = QStringLiteral("bench password");
  const std::string load = bench::loadAverage();
  qint64 textBytes = 0;
  {
    NoteManager store(root);
    if (!store.createDatabase(password) || !fillWithText(store, count, textBytes)) {
      std::fprintf(stderr, "cannot fill the store\n");
      return 1;
    }
  }
  // The first sync uploads every note to a local cloud folder.
  auto secrets = makeInMemorySecretBackend();
  {
    auto queue = std::make_shared<ManualMainQueue>();
    bench::Installation installation;
    installation.root = root;
    installation.password = password;
    EmbeddedCloudOptions options;
    options.secretBackend = secrets;
    options.folder = cloudFolder;
    bench::startEngine(installation, makeEmbeddedCloudContainer(options), queue);
    bench::runSync(installation, *queue);
    installation.cloud.reset();
  }
  const QString bundle = NoteManager(root).databaseBundleURL();
  const QString database = NoteManager(root).realmStoreURL();
  qint64 openLog = 0;
  std::vector<TableSize> tables;
  qint64 databaseBytes = 0;
  qint64 freeBytes = 0;
  {
    // The application's session: open, a look at every table, then the quit.
    NoteManager store(root);
    if (!store.connectToDatabase(password)) return 1;
    openLog = fileSize(database + QStringLiteral("-wal"));
    tables = tableSizes(*store.connection(), dir.path() + QStringLiteral("/scratch.db"));
    auto freePages = store.connection()->prepare("PRAGMA freelist_count");
    if (freePages.step() == db::Statement::Step::row) freeBytes = freePages.int64(0) * 4096;
  }
  databaseBytes = fileSize(database);
  const qint64 log = fileSize(database + QStringLiteral("-wal"));
  const FolderContents bodies = folderContents(bundle + QStringLiteral("/Content"));
  const qint64 storeBytes = databaseBytes + log + fileSize(database + QStringLiteral("-shm")) + bodies.bytes;
  qint64 indexBytes = 0;
  for (const TableSize& t : tables)
    if (isSearchIndexTable(t.name)) indexBytes += t.tableBytes + t.indexBytes;

  std::printf("\nThe store on disk after a quit: %d notes of about %d KB of text, uploaded once (load average %s)\n",
              count, kNoteTextBytes / 1024, load.c_str());
  std::printf("  notes' text                        %8.1f MB\n", mb(textBytes));
  std::printf("  store                              %8.1f MB  %5.2fx the text   goal <= %.1fx (%s); reference 5.6x before\n",
              mb(storeBytes), double(storeBytes) / double(textBytes), kStoreToTextGoal,
              met(double(storeBytes) <= kStoreToTextGoal * double(textBytes)));
  std::printf("    database                         %8.1f MB  %5.2fx  (%.1f MB of it free pages)\n", mb(databaseBytes),
              double(databaseBytes) / double(textBytes), mb(freeBytes));
  std::printf("    write-ahead log                  %8.1f MB  %5.2fx  (%.1f MB while the store was open)\n", mb(log),
              double(log) / double(textBytes), mb(openLog));
  std::printf("    bodies (%lld files)             %8.1f MB  %5.2fx\n", static_cast<long long>(bodies.files),
              mb(bodies.bytes), double(bodies.bytes) / double(textBytes));
  std::printf("  search index                       %8.1f MB  %5.2fx the text   goal <= %.1fx (%s)\n", mb(indexBytes),
              double(indexBytes) / double(textBytes), kIndexToTextGoal,
              met(double(indexBytes) <= kIndexToTextGoal * double(textBytes)));
  std::printf("  tables (each copied alone into a new file)    rows       table    its indexes   share of the text\n");
  for (const TableSize& t : tables) {
    if (t.tableBytes + t.indexBytes < 64 * 1024) continue;
    std::printf("    %-28s %10lld %9.1f MB %9.1f MB %9.2fx%s\n", qPrintable(t.name), static_cast<long long>(t.rows),
                mb(t.tableBytes), mb(t.indexBytes), double(t.tableBytes + t.indexBytes) / double(textBytes),
                isSearchIndexTable(t.name) ? "  (search index)" : "");
  }
  printCloudCopy(cloudFolder, secrets, textBytes);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc == 4 && std::strcmp(argv[1], "--memory-run") == 0) return memoryRun(std::atoi(argv[2]), std::atoi(argv[3]) != 0);
  if (argc >= 2 && std::strcmp(argv[1], "--disk") == 0) return diskRun(argc > 2 ? std::atoi(argv[2]) : 10000);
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
    const double load = std::atof(bench::loadAverage().c_str());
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
  std::printf("connection, then reading them back (load average %s)\n", bench::loadAverage().c_str());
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
  return diskRun(bench::normalOrSmoke(10000, 200));
}
