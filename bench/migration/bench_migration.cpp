// The import of an earlier database of 2,000 notes (100 pictures, 20 PDFs, 5 movies, the rest
// rich text) next to the same 2,000 notes saved directly with addNotePackage:
// - seconds per note of the whole import, and without the thumbnails (made the same way by
//   the attachment makers, timed on their own); goal: at most 1.5x the direct saves;
// - peak resident memory before and after (goal: flat, the bodies are read one at a time);
// - the key-derivation floor of the sealed files (two derivations per file).
// Runs offscreen on real stores in a temporary folder.

#include "BenchSupport.h"
#include "clouddb/CloudContainer.h"
#include "crypto/EncryptedContainer.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "kit/KitFixtures.h"
#include "migration/AttachmentConversion.h"
#include "migration/MigrationViewController.h"
#include "migration/NoteBodyConversion.h"
#include "migration/ZorvStoreBuilder.h"
#include "richtext/Rtf.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "store/NoteTextSnapshot.h"
#include "store/SaveRequest.h"
#include "sync/Cloud.h"

#include <algorithm>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <sys/resource.h>

using namespace brimwald;
using namespace brimwald::migration;

namespace {

using WallClock = std::chrono::steady_clock;
double since(WallClock::time_point start) { return std::chrono::duration<double>(WallClock::now() - start).count(); }

// ru_maxrss is a high-water mark, in kilobytes on Linux. It never falls, so a later reading
// includes every earlier peak, and a stage shows up only if it goes beyond what came before.
double peakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

// The same seed gives the same text, so runs are comparable. The loop may overshoot by part of a
// word, and truncate then cuts to exactly length characters. About one separator in twelve is a
// line break.
QString words(qsizetype length, quint32 seed) {
  static const QStringList pool = {"note", "garden", "river", "quiet", "morning", "letter", "window", "harbour"};
  QString text;
  QRandomGenerator random(seed);
  while (text.size() < length) {
    text += pool[random.bounded(int(pool.size()))];
    text += random.bounded(12) == 0 ? u'\n' : u' ';
  }
  text.truncate(length);
  return text;
}

test::ZorvStore makeEarlierStore() {
  test::ZorvStore store;
  for (int f = 0; f < 10; ++f) store.folders.push_back({QStringLiteral("F-%1").arg(f), QStringLiteral("Folder %1").arg(f), {}});
  const QByteArray picture = test::encodedPicture(test::orientationPicture(QSize(800, 600)), "png");
  const QByteArray pdf = test::pdfDocument(1);
  QByteArray movie;
  {
    // The movie is made as a file and read back into memory, and the folder goes away at the end
    // of this block. If the file cannot be opened, movie stays empty.
    QTemporaryDir dir;
    const QString path = dir.filePath("m.mp4");
    test::writeMovie(path, QSize(320, 240), 10);
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) movie = file.readAll();
  }
  // Of 2000 notes, 100 pictures, 20 PDF documents and 5 movies; a smoke run keeps a few of each.
  const int notes = bench::normalOrSmoke(2000, 40);
  // These are running upper bounds on the note index, not separate counts. For 2000 notes they are
  // 100, 120 and 125, so notes 0 to 99 are pictures, 100 to 119 PDFs, 120 to 124 movies and the
  // rest text. For 40 notes they are 2, 3 and 4, because max keeps at least one of each kind.
  const int pictures = std::max(1, notes / 20);
  const int documents = pictures + std::max(1, notes / 100);
  const int movies = documents + std::max(1, notes / 400);
  for (int i = 0; i < notes; ++i) {
    test::ZorvNote note;
    note.title = QStringLiteral("Note %1").arg(i);
    note.folderUniqueID = QStringLiteral("F-%1").arg(i % 10);
    // Each note carries one of 50 rotating keywords and one that all notes share, so the import
    // meets both rare and common keywords.
    note.keywords = QStringLiteral("kw%1,common").arg(i % 50);
    if (i < pictures) {
      note.kind = HVImageWindowType;
      note.url = QStringLiteral("/pictures/p%1.png").arg(i);
      note.body = picture;
    } else if (i < documents) {
      note.kind = HVPDFWindowType;
      note.url = QStringLiteral("/docs/d%1.pdf").arg(i);
      note.body = pdf;
    } else if (i < movies) {
      note.kind = HVMovieWindowType;
      note.url = QStringLiteral("/movies/m%1.mp4").arg(i);
      note.body = movie;
    } else {
      // The index as seed gives each text note its own body, whereas attachments of one kind all
      // share the same bytes.
      note.body = rtfData(AttributedString(words(1500, quint32(i))));
    }
    store.notes.push_back(std::move(note));
  }
  return store;
}

}  // namespace

int main(int argc, char** argv) {
  // The platform plugin is chosen when QApplication is constructed, so this has to come first. A
  // value already set in the environment is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QTemporaryDir dir;
  setDefaultSecretBackend(std::make_shared<InMemorySecretBackend>());

  const test::ZorvStore earlier = makeEarlierStore();
  const QString earlierPath = test::ZorvStoreBuilder::write(dir.filePath("zorv"), earlier);
  // Read after the fixtures are built and written, so their memory is already part of the
  // baseline.
  const double memoryBefore = peakMegabytes();

  // ---- the import
  NoteManager migrated(dir.filePath("migrated"));
  if (!migrated.createDatabase("bench password")) {
    std::fprintf(stderr, "cannot create the store\n");
    return 1;
  }
  EmbeddedCloudOptions cloudOptions;
  cloudOptions.folder = dir.filePath("cloud");
  cloudOptions.secretBackend = std::make_shared<InMemorySecretBackend>();
  CloudDependencies dependencies;
  dependencies.container = makeEmbeddedCloudContainer(cloudOptions);
  // The cloud side is given the same folder and password as the migrated store above; these must
  // stay in step with the constructor and createDatabase.
  dependencies.store.rootFolder = dir.filePath("migrated");
  dependencies.store.databasePassword = [] { return std::optional<QString>(QStringLiteral("bench password")); };
  Cloud cloud(dependencies);

  double importSeconds = 0;
  {
    MigrationViewController window(migrated, cloud);
    window.specifyWithDatabaseUrl(earlierPath);
    window.viewWillAppear();
    // The clock starts after the window has been set up and stops when migrateAction returns, so
    // only the work done inside that call is counted.
    const auto start = WallClock::now();
    window.migrateAction();
    importSeconds = since(start);
    if (window.notImportedCount() != 0) std::printf("warning: %d items not imported\n", window.notImportedCount());
  }
  const double memoryAfterImport = peakMegabytes();

  // The thumbnails alone, made the same way.
  double thumbnailSeconds = 0;
  {
    ModelManager model;
    model.setDatabaseUrl(earlierPath);
    const auto notes = model.fetchNotes();
    // A failed fetch gives an empty list here, which leaves thumbnailSeconds at zero.
    for (const ManagedNote& note : notes.value_or(std::vector<ManagedNote>{})) {
      if (!kindHasAttachment(note.windowType)) continue;
      const auto contents = model.contents(note);
      // Started after the contents have been read, so loading the body stays out of the thumbnail
      // time.
      const auto start = WallClock::now();
      paperclipForNote(note, contents);
      thumbnailSeconds += since(start);
    }
  }

  // ---- the same notes saved directly
  NoteManager direct(dir.filePath("direct"));
  if (!direct.createDatabase("bench password")) return 1;
  // All packages are built before the direct timer starts, so converting bodies and making
  // thumbnails do not count towards the saves. They are also all held in memory at once, which can
  // raise the peak printed at the end but not the one taken after the import.
  std::vector<std::shared_ptr<NotePackage>> packages;
  {
    ModelManager model;
    model.setDatabaseUrl(earlierPath);
    for (const ManagedNote& earlierNote : model.fetchNotes().value_or(std::vector<ManagedNote>{})) {
      const auto contents = model.contents(earlierNote);
      auto clip = paperclipForNote(earlierNote, contents);
      const auto snapshot = noteTextSnapshot(noteBody(earlierNote, contents, false).text);
      // Every direct note goes to the unfiled folder with an empty tag log, so the folders and
      // keywords of the earlier store play no part in these saves.
      Note note(newIdentifier(IdentifierPrefixes::note), snapshot->summary, *earlierNote.created, *earlierNote.modified,
                "UTC", QString::fromLatin1(HardcodedFolderIdentifiers::unfiled), snapshot->searchable, false, 0, 0);
      auto clips = std::make_shared<Paperclips>();
      if (clip) clips->append(*clip);
      packages.push_back(std::make_shared<NotePackage>(note, std::nullopt, snapshot->rtfdData, clips,
                                                       std::make_shared<TagAssignmentLog>()));
    }
  }
  const auto directStart = WallClock::now();
  // One request with a single transaction per note, so the figure is the cost of separate saves,
  // not of a batch.
  for (const auto& package : packages) {
    SaveRequest request;
    request.append(SaveTransaction(SaveTransactionType::addNotePackage, package));
    direct.saveRequest(request);
  }
  const double directSeconds = since(directStart);

  // ---- the key-derivation floor: two derivations per sealed file
  const int attachments = int(std::count_if(earlier.notes.begin(), earlier.notes.end(),
                                             [](const test::ZorvNote& note) { return kindHasAttachment(note.kind); }));
  // Counts one sealed file per note and three more per attachment: 2000 notes with 125 attachments
  // give 2000 + 375 = 2375 files.
  const int sealedFiles = int(earlier.notes.size()) + attachments * 3;
  const auto kdfStart = WallClock::now();
  // A fresh random salt each time, and the mean of 20 derivations as the cost of one.
  for (int i = 0; i < 20; ++i) EncryptedContainer::deriveKey(QStringLiteral("bench"), EncryptedContainer::secureRandomBytes(8));
  const double perDerivation = since(kdfStart) / 20;

  const double n = double(earlier.notes.size());
  std::printf("import, whole:               %.3f ms/note (%.1f s)\n", importSeconds / n * 1000, importSeconds);
  std::printf("  of which thumbnails:       %.1f s (%d attachments)\n", thumbnailSeconds, attachments);
  std::printf("import without thumbnails:   %.3f ms/note\n", (importSeconds - thumbnailSeconds) / n * 1000);
  std::printf("direct addNotePackage saves: %.3f ms/note (%.1f s)\n", directSeconds / n * 1000, directSeconds);
  // Both times cover the same number of notes, so the totals can be divided directly. Thumbnails
  // are taken out of the import because the direct saves were timed without them.
  std::printf("ratio (goal <= 1.5):         %.2f\n", (importSeconds - thumbnailSeconds) / directSeconds);
  // With 2375 files this is 4750 derivations, so at 1 ms each the floor would be 4.75 s, or about
  // 2.4 ms per note.
  std::printf("key-derivation floor:        %.3f ms/derivation, %d sealed files x 2 = %.1f s (%.3f ms/note)\n",
              perDerivation * 1000, sealedFiles, perDerivation * 2 * sealedFiles, perDerivation * 2 * sealedFiles / n * 1000);
  std::printf("peak memory:                 %.0f MB before, %.0f MB after the import, %.0f MB at the end\n",
              memoryBefore, memoryAfterImport, peakMegabytes());
  return 0;
}
