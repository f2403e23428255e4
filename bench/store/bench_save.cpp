// Times one typical save (a 5 KB body, no attachment; and the same with one 1 MB image
// attachment and its two thumbnails) against the key derivations the save cannot avoid:
// every sealed blob file costs the container's two PBKDF2 derivations. Goal: a save costs at
// most 1.3 times its derivations.
//
// Then the bulk saves, one request each: 1000 new notes of 5 KB, 500 small notes as an
// import of 500 files makes them, and 100 notes with a 200 KB attachment each (four files a
// note). Each is printed next to what its files' derivations cost one after another, with the
// load average of the machine (the figures mean little on a busy machine). Last, re-keying the
// blob files of a store of 200 notes (four derivations per file: opened, then sealed anew).
//
// Last, a bulk save at scale, as an import or a migration makes it: notes of 5 KB of text of
// a realistic vocabulary (some twenty thousand words, a Zipf spread), each made into its
// stored form (noteTextSnapshot) and saved in requests of 500 into one store until it holds
// ten times the first size. At the first size, three times it and ten times it the CPU time
// per note of the saves (every thread of the process, from the call of saveRequest to its
// return; making the notes is the caller's and printed apart) is printed, over the requests
// just before that size and over the whole run so far, with what it costs above the note's
// two key derivations beside its goal (0.6 ms); last the cost per note at ten times the first
// size against the first beside its goal (1.1x: linear). The requests just before a size are
// a tenth of it, but at least 16 (8000 notes), the same number at the first two sizes. The
// costliest step of a save at scale is the move of the search lists' recent blocks (4096 notes
// each) to the lists by word: after four blocks, or half as many as the lists by word hold
// once that is more, but at most 16. At the default sizes the moves come at about 16,000,
// 33,000, 49,000 and 74,000 notes: the whole run's figures hold them, the last notes before
// each size none. The derivations are timed again at every size, as the machine's load
// changes their cost.
//
//   bench_save [repetitions] [bulk runs] [scale notes]     default: 30, 1 and 10000 (100 in
//   bench_save --scale [notes]                             the smoke run); the bulk save at
//                                                          scale alone


#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>
#include <unordered_set>
#include <vector>

#include "BenchSupport.h"
#include "BenchNoteSaves.h"
#include "EnglishLikeText.h"
#include "crypto/EncryptedContainer.h"
#include "crypto/Pbkdf2HmacSha1.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "richtext/AttributedString.h"
#include "store/NoteManager.h"
#include "store/NoteTextSnapshot.h"

using namespace brimwald;

namespace {

using bench::median;
using bench::noteText;
using bench::Vocabulary;

// Milliseconds of the container's two derivations (fresh salts, so never cached).
double twoDerivationsMs(int repetitions) {
  std::vector<double> times;
  for (int i = 0; i < repetitions; ++i) {
    const QByteArray salt1 = EncryptedContainer::secureRandomBytes(8);
    const QByteArray salt2 = EncryptedContainer::secureRandomBytes(8);
    QElapsedTimer timer;
    timer.start();
    EncryptedContainer::deriveKey("a blob password of forty-four characters....", salt1);
    EncryptedContainer::deriveKey("a blob password of forty-four characters....", salt2);
    times.push_back(double(timer.nsecsElapsed()) / 1e6);
  }
  return median(times);
}

// The two keys of `pairs` containers, each pair derived together as the sealing threads of a
// bulk save derive them (fresh salts).
void bulkKeyPairs(int pairs) {
  const QByteArray password("a blob password of forty-four characters....");
  for (int i = 0; i < pairs; ++i) {
    const QByteArray salt1 = EncryptedContainer::secureRandomBytes(EncryptedContainer::kSaltSize);
    const QByteArray salt2 = EncryptedContainer::secureRandomBytes(EncryptedContainer::kSaltSize);
    const unsigned char* const salts[] = {reinterpret_cast<const unsigned char*>(salt1.constData()),
                                          reinterpret_cast<const unsigned char*>(salt2.constData())};
    unsigned char keys[2][EncryptedContainer::kKeySize];
    unsigned char* const outs[] = {keys[0], keys[1]};
    pbkdf2HmacSha1(reinterpret_cast<const unsigned char*>(password.constData()), size_t(password.size()), salts,
                   size_t(EncryptedContainer::kSaltSize), 2, EncryptedContainer::kIterations, outs,
                   size_t(EncryptedContainer::kKeySize));
  }
}

// One request of `notes` new notes with bodies of bodyBytes, each with an attachment of
// attachmentBytes (none when 0); the milliseconds of the save (median of runs).
double bulkSaveMs(NoteManager& store, int notes, int bodyBytes, int attachmentBytes, int runs) {
  QByteArray body;
  while (body.size() < bodyBytes) body += "{\\rtf1 a typical note body with some words in it } ";
  body.truncate(bodyBytes);
  const QByteArray attachment(attachmentBytes, '\x5a');
  const QByteArray thumb(8 * 1024, 't');
  const QByteArray thumbLarge(32 * 1024, 'T');
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    SaveRequest request;
    for (int i = 0; i < notes; ++i) {
      Note note(newIdentifier(IdentifierPrefixes::note), "summary", i, i, "UTC", HardcodedFolderIdentifiers::unfiled,
                "searchable text", false, 0, 0);
      auto clips = std::make_shared<Paperclips>();
      if (attachmentBytes > 0) {
        clips->append(Paperclip(newIdentifier(IdentifierPrefixes::attachment), "photo.jpg", "public.jpeg", attachment,
                                thumb, thumbLarge, PaperclipStatus::new_));
      }
      request.append(SaveTransaction(SaveTransactionType::addNotePackage,
                                     std::make_shared<NotePackage>(note, std::nullopt, body, clips,
                                                                   std::make_shared<TagAssignmentLog>())));
    }
    QElapsedTimer timer;
    timer.start();
    if (!store.saveRequest(request)) {
      std::fprintf(stderr, "a bulk save failed\n");
      std::exit(1);
    }
    times.push_back(double(timer.nsecsElapsed()) / 1e6);
  }
  return median(times);
}

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Goals of the bulk save at scale: the CPU of a note above its content file's two key
// derivations, and the CPU per note at ten times the first size against the first size.
constexpr double kScaleGoalMsAboveDerivations = 0.6;
constexpr double kScaleGrowthGoal = 1.1;
constexpr int kScaleRequestNotes = 500;
// The fewest notes over which the cost at a size is taken (see above).
constexpr int kScaleWindowNotes = 16 * kScaleRequestNotes;

const char* verdict(bool met) { return met ? "met" : "NOT MET"; }

// Milliseconds of CPU of the two key derivations of one content file, as a bulk save's sealing
// threads run them (pairs of fresh salts).
double scaleDerivationsMs() {
  const int pairs = bench::normalOrSmoke(40, 4);
  const double before = threadCpuSeconds();
  bulkKeyPairs(pairs);
  return 1000.0 * (threadCpuSeconds() - before) / pairs;
}

// Saves notes in requests of 500 until the store holds ten times `first`; prints the CPU per
// note at first, three times and ten times it. False when a save failed.
bool bulkSaveAtScale(int first) {
  // The part no save can avoid: every note's content file is a new container, with fresh salts
  // and so two key derivations of its own, which a bulk save's sealing threads run together.
  double derivations = scaleDerivationsMs();

  QTemporaryDir dir;
  NoteManager store(dir.path());
  if (!store.createDatabase("benchmark password")) return false;
  std::mt19937 random(11);
  const int milestones[] = {first, 3 * first, 10 * first};
  std::printf("\nbulk save at scale: notes of 5 KB text of a vocabulary of %d words (Zipf), made with "
              "noteTextSnapshot, requests of %d (load %s)\n",
              Vocabulary::kWords, kScaleRequestNotes, bench::loadAverage().c_str());
  std::printf("  the two key derivations of each note's content file: %.3f ms of CPU (%d SHA-1 compressions)\n",
              derivations, 2 * 2 * 2 * EncryptedContainer::kIterations);
  std::printf("  %8s  %22s  %20s  %12s  %18s\n", "notes", "CPU/note, last notes", "CPU/note, whole run",
              "derivations", "above derivations");
  std::fflush(stdout);
  double firstRecent = 0;
  double lastRecent = 0;
  double saveCpu = 0;     // seconds in saveRequest
  double makingCpu = 0;   // seconds making the notes' stored forms
  int saved = 0;
  std::vector<std::pair<int, double>> cpuAt;  // notes saved -> CPU seconds of the saves then
  cpuAt.emplace_back(0, 0.0);
  for (const int milestone : milestones) {
    while (saved < milestone) {
      const int count = std::min(kScaleRequestNotes, milestone - saved);
      const double makingStart = bench::processCpuSeconds();
      SaveRequest request;
      for (int i = 0; i < count; ++i) {
        auto save = bench::textNoteSave(noteText(5 * 1024, random));
        if (!save) return false;
        request.append(std::move(save->transaction));
      }
      const double saveStart = bench::processCpuSeconds();
      makingCpu += saveStart - makingStart;
      if (!store.saveRequest(request)) {
        std::fprintf(stderr, "a bulk save failed at %d notes\n", saved);
        return false;
      }
      saveCpu += bench::processCpuSeconds() - saveStart;
      saved += count;
      cpuAt.emplace_back(saved, saveCpu);
    }
    derivations = scaleDerivationsMs();
    const int window = std::max(kScaleWindowNotes, milestone / 10);
    auto since = std::find_if(cpuAt.begin(), cpuAt.end(), [&](const auto& at) { return at.first >= saved - window; });
    const double recent = 1000.0 * (cpuAt.back().second - since->second) / double(saved - since->first);
    const double whole = 1000.0 * cpuAt.back().second / double(saved);
    if (milestone == first) firstRecent = recent;
    lastRecent = recent;
    std::printf("  %8d  %9.3f ms (last %5d)  %17.3f ms  %9.3f ms  %12.3f ms  goal at most %.2f ms   %s\n", saved, recent,
                saved - since->first, whole, derivations, recent - derivations, kScaleGoalMsAboveDerivations,
                verdict(recent - derivations <= kScaleGoalMsAboveDerivations));
    std::fflush(stdout);
  }
  std::printf("  making the notes (text and noteTextSnapshot, not counted above): %.3f ms of CPU a note\n",
              1000.0 * makingCpu / double(saved));
  const double growth = firstRecent > 0 ? lastRecent / firstRecent : 0.0;
  std::printf("  CPU per note at %d against %d notes: %.2fx  goal at most %.1fx   %s  (load %s)\n", 10 * first, first,
              growth, kScaleGrowthGoal, verdict(growth <= kScaleGrowthGoal), bench::loadAverage().c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc > 1 && std::strcmp(argv[1], "--scale") == 0) {
    setDefaultSecretBackend(std::make_shared<InMemorySecretBackend>());
    return bulkSaveAtScale(argc > 2 ? std::max(1, std::atoi(argv[2])) : bench::normalOrSmoke(10000, 100)) ? 0 : 1;
  }
  const int repetitions = argc > 1 ? std::max(3, std::atoi(argv[1])) : bench::normalOrSmoke(30, 3);
  const int bulkRuns = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  setDefaultSecretBackend(std::make_shared<InMemorySecretBackend>());
  QTemporaryDir dir;
  NoteManager store(dir.path());
  if (!store.createDatabase("benchmark password")) {
    std::fprintf(stderr, "cannot create a store in %s\n", qPrintable(dir.path()));
    return 1;
  }

  const QString noteId = newIdentifier(IdentifierPrefixes::note);
  QByteArray body;
  while (body.size() < 5 * 1024) body += "{\\rtf1 a typical note body with some words in it } ";
  const QByteArray image(1024 * 1024, '\x5a');
  const QByteArray thumb(16 * 1024, 't');
  const QByteArray thumbLarge(64 * 1024, 'T');
  auto makeRequest = [&](bool add, const std::optional<QString>& contentId, bool withImage) {
    Note note(noteId, "summary", 0, 0, "UTC", HardcodedFolderIdentifiers::unfiled, "searchable text", false, 0, 0);
    auto clips = std::make_shared<Paperclips>();
    if (withImage) {
      clips->append(Paperclip(newIdentifier(IdentifierPrefixes::attachment), "photo.jpg", "public.jpeg", image, thumb,
                              thumbLarge, PaperclipStatus::new_));
    }
    SaveRequest request;
    request.append(SaveTransaction(add ? SaveTransactionType::addNotePackage : SaveTransactionType::updateNotePackage,
                                   std::make_shared<NotePackage>(note, contentId, body, clips,
                                                                 std::make_shared<TagAssignmentLog>())));
    return request;
  };
  SaveRequest first = makeRequest(true, std::nullopt, false);
  if (!store.saveRequest(first)) return 1;
  const QString contentId = store.contentForNote(noteId)->identifier;

  auto timeSaves = [&](bool withImage) {
    std::vector<double> times;
    for (int i = 0; i < repetitions; ++i) {
      SaveRequest request = makeRequest(false, contentId, withImage);
      QElapsedTimer timer;
      timer.start();
      if (!store.saveRequest(request)) std::exit(1);
      times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    return median(times);
  };
  const double derivations = twoDerivationsMs(repetitions);
  const double plain = timeSaves(false);
  const double withImage = timeSaves(true);

  std::printf("two key derivations (one sealed file): %8.2f ms\n", derivations);
  std::printf("save, 5 KB body, no attachment:        %8.2f ms  = %.2fx its 2 derivations\n", plain,
              plain / derivations);
  std::printf("save, 5 KB body + 1 MB image:          %8.2f ms  = %.2fx its 8 derivations\n", withImage,
              withImage / (4 * derivations));
  std::printf("(median of %d saves each; goal: at most 1.3x)\n", repetitions);

  std::printf("\nbulk saves, one request each (load average before: %s, %u hardware threads)\n",
              bench::loadAverage().c_str(), std::thread::hardware_concurrency());
  struct Bulk {
    const char* name;
    int notes, bodyBytes, attachmentBytes, filesPerNote;
  };
  const Bulk bulks[] = {
      {"1000 new notes of 5 KB", 1000, 5 * 1024, 0, 1},
      {"500 imported files (small notes)", 500, 400, 0, 1},
      {"100 notes with a 200 KB attachment", 100, 5 * 1024, 200 * 1024, 4},
  };
  for (Bulk bulk : bulks) {
    bulk.notes = bench::normalOrSmoke(bulk.notes, bulk.notes / 20);
    const double ms = bulkSaveMs(store, bulk.notes, bulk.bodyBytes, bulk.attachmentBytes, bulkRuns);
    const double sequential = bulk.notes * bulk.filesPerNote * derivations;
    std::printf("  %-36s %9.0f ms  (its %d files' derivations one after another: %.0f ms, %.2fx)\n", bulk.name,
                ms, bulk.notes * bulk.filesPerNote, sequential, ms / sequential);
  }
  std::printf("(median of %d runs each; load average after: %s)\n", bulkRuns, bench::loadAverage().c_str());

  {
    QTemporaryDir rekeyDir;
    NoteManager rekeyed(rekeyDir.path());
    if (!rekeyed.createDatabase("benchmark password")) return 1;
    bulkSaveMs(rekeyed, bench::normalOrSmoke(200, 10), 5 * 1024, 0, 1);
    const int files = int(rekeyed.allContents().size() + 3 * rekeyed.allAttachments().size());
    QElapsedTimer timer;
    timer.start();
    if (!rekeyed.reencryptFiles("a new blob password of forty-four characters")) return 1;
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    std::printf("  %-36s %9.0f ms  (%d files, their derivations one after another: %.0f ms, %.2fx; load %s)\n",
                "re-keying the blob files", ms, files, 2 * files * derivations, ms / (2 * files * derivations),
                bench::loadAverage().c_str());
  }
  const int scaleNotes = argc > 3 ? std::max(1, std::atoi(argv[3])) : bench::normalOrSmoke(10000, 100);
  return bulkSaveAtScale(scaleNotes) ? 0 : 1;
}
