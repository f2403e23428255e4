// First sync of a large store from one installation to a fresh one through the embedded
// backend: installation A (notes with bodies, some with a large attachment) pushes
// everything, then installation B, new on the same account, pulls it all.
//
//   bench_sync [notes] [attachments] [body bytes] [attachment bytes]
//   default:    10000   500           5120         204800
//
// Runs the sync at the given number of notes, again at three times and at ten times as many
// (the same attachments), each in a process of its own so that no run's memory shows in
// another's. A shows its notes in a live note list on its main thread all the while, as the
// application's viewer does on the first launch. Prints per run the time of A's push (and of
// A's own first pull, which finds every record unchanged), of B's pull, records per second,
// the CPU time of A's whole sync, and the peak resident memory while filling A, during A's
// sync and during B's sync; then every figure next to its goal, the figure measured before the
// work it measures (the reference) and whether it is met, with the machine's load average.

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "BenchSyncSupport.h"
#include "clouddb/CloudContainer.h"
#include "foundation/ProcessMemory.h"
#include "foundation/ManualMainQueue.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "store/FetchedNotesController.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "sync/Cloud.h"
#include "viewer/NoteListModel.h"

using namespace brimwald;

namespace {

using namespace bench;

// Set in the environment of the child process that runs one size.
constexpr const char* kSingleRunVariable = "BRIMWALD_BENCH_SYNC_SINGLE";
// The line a run ends with, read by the parent: "FIGURES key=value ...".
constexpr const char* kFiguresPrefix = "FIGURES ";

// Goals, and the figures measured before the work on the sync's batches (10k notes, 500
// attachments of 200 KB).
constexpr double kFirstSyncGoalSeconds = 12.0;
constexpr double kPeakGoalMegabytes = 150.0;
constexpr double kFlatnessGoal = 0.10;
constexpr double kReferencePush = 13.0, kReferencePull = 10.6, kReferenceFirstSync = 23.7;
constexpr double kReferencePeakA = 272.0, kReferencePeakB = 389.0;
// A's first sync (the upload of every note, the list following it) at ten times the notes may
// take at most this many times the CPU; the first launch measured 14.9 (10k to 100k notes).
constexpr double kCpuGrowthGoal = 10.0, kReferenceCpuGrowth = 14.9;
// ... and at ten times the notes at most this many seconds of CPU (104.2 s measured before).
constexpr double kLargestCpuGoalSeconds = 40.0, kReferenceLargestCpuSeconds = 104.2;

// The viewer's list of all notes on A's main thread: the live query and the rows it keeps,
// applying every change report as the note list does.
struct LiveList final : FetchedNotesControllerDelegate {
  explicit LiveList(NoteManager& store) : controller(store), model(controller, store) {
    controller.setFilter(QString::fromLatin1(HardcodedFolderIdentifiers::all), QString(), false,
                         FetchedNotesController::TagFilter(), SortField::dateEdited, SortDirection::descending);
    controller.performFetch();
    model.reload();
    model.prefetchRows(0, kVisibleRows);
  }
  void fetchedNotesControllerDidChange(FetchedNotesController&, const std::vector<IndexPath>& deletions,
                                       const std::vector<IndexPath>& insertions,
                                       const std::vector<IndexPath>& modifications) override {
    model.applyChanges(deletions, insertions, modifications);
    model.prefetchRows(0, kVisibleRows);  // what a paint of the top of the list reads
    ++changes;
  }
  static constexpr int kVisibleRows = 12;
  FetchedNotesController controller;
  NoteListModel model;
  int changes = 0;
};

int countFiles(const QString& folder) {
  int n = 0;
  QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    it.next();
    ++n;
  }
  return n;
}

// One size, in this process. Prints its figures and the FIGURES line.
int runOne(const Options& o) {
  QTemporaryDir dir;
  if (!dir.isValid()) return 1;
  auto secrets = std::make_shared<InMemorySecretBackend>();
  setDefaultSecretBackend(secrets);
  auto queue = std::make_shared<ManualMainQueue>();
  MainQueue::setInstance(queue);
  EmbeddedCloudOptions cloudOptions;
  cloudOptions.secretBackend = secrets;
  cloudOptions.folder = dir.path() + QStringLiteral("/cloud");

  Installation a, b;
  a.root = dir.path() + QStringLiteral("/A");
  a.password = QStringLiteral("password of A");
  b.root = dir.path() + QStringLiteral("/B");
  b.password = QStringLiteral("password of B");
  for (Installation* in : {&a, &b}) {
    NoteManager creator(in->root);
    if (!creator.createDatabase(in->password)) {
      std::fprintf(stderr, "cannot create a store\n");
      return 1;
    }
  }

  resetPeakMemory();
  QElapsedTimer timer;
  timer.start();
  fill(a.root, a.password, o);
  const double fillSeconds = double(timer.elapsed()) / 1000.0;
  const qint64 records = countRows<Change>(*a.openStore());
  std::printf("store A: %d notes with %d-byte bodies, %d attachments of %d bytes, %lld records queued (filled in %.1f s)\n",
              o.notes, o.bodyBytes, o.attachments, o.attachmentBytes, records, fillSeconds);
  std::fflush(stdout);
  const double peakFill = phasePeakMegabytes();

  resetPeakMemory();
  const std::string loadA = loadAverage();
  // A's main thread: its store (refreshed by the engine as the application's is) and the list.
  NoteManager mainStoreA(a.root);
  if (!mainStoreA.connectToDatabase(a.password)) {
    std::fprintf(stderr, "cannot open store A on the main thread\n");
    return 1;
  }
  auto list = std::make_shared<LiveList>(mainStoreA);
  list->controller.setDelegate(list);
  startEngine(a, makeEmbeddedCloudContainer(cloudOptions), queue, [&mainStoreA] { mainStoreA.refresh(); });
  const double cpuBeforeA = bench::processCpuSeconds();
  timer.restart();
  runSync(a, *queue);
  const double syncA = double(timer.elapsed()) / 1000.0;
  const double cpuA = bench::processCpuSeconds() - cpuBeforeA;
  const double peakA = phasePeakMegabytes();
  const double push = double(a.between("PUSH", "PULL")) / 1000.0;
  const double pullA = double(a.between("PULL", "SUBSCRIPTIONS")) / 1000.0;
  const qint64 left = countRows<Change>(*a.openStore());
  const qint64 listed = list->controller.count();
  const int listChanges = list->changes;
  const qint64 cachedRows = list->model.cachedRowCount();
  a.cloud.reset();
  list.reset();
  // A line of its own as soon as A is done, so that a profiler watching the output can stop
  // at the end of A's sync.
  std::printf("A's sync done: %.2f s, CPU %.2f s; B's sync starts\n", syncA, cpuA);
  std::fflush(stdout);

  resetPeakMemory();
  const std::string loadB = loadAverage();
  startEngine(b, makeEmbeddedCloudContainer(cloudOptions), queue);
  timer.restart();
  runSync(b, *queue);
  const double syncB = double(timer.elapsed()) / 1000.0;
  const double peakB = phasePeakMegabytes();
  const double pullB = double(b.between("PULL", "SUBSCRIPTIONS")) / 1000.0;
  b.cloud.reset();
  const std::unique_ptr<NoteManager> storeB = b.openStore();
  const qint64 notesB = countRows<Note>(*storeB);
  const qint64 attachmentsB = countRows<Attachment>(*storeB);

  std::printf("A push:            %7.2f s  %8.0f records/s  (%lld left in the queue; load %s)\n", push,
              double(records) / push, left, loadA.c_str());
  std::printf("A first pull:      %7.2f s  (its own records, all unchanged)\n", pullA);
  std::printf("A whole sync:      %7.2f s  CPU %.2f s  (the live list took %d changes, lists %lld notes, holds %lld rows' texts)\n",
              syncA, cpuA, listChanges, listed, cachedRows);
  std::printf("B pull:            %7.2f s  %8.0f records/s  (%lld notes, %lld attachments, %d blob files; load %s)\n", pullB,
              double(records) / pullB, notesB, attachmentsB,
              countFiles(b.root + QStringLiteral("/Library/Application Support/Brimwald")), loadB.c_str());
  std::printf("B whole sync:      %7.2f s\n", syncB);
  std::printf("A push + B pull:   %7.2f s\n", push + pullB);
  std::printf("peak memory:       %.0f MB filling A, %.0f MB during A's sync, %.0f MB during B's sync%s\n", peakFill, peakA,
              peakB, peakResettable() ? "" : " (peaks of the process so far)");
  const bool ok = left == 0 && notesB >= o.notes && listed >= o.notes;
  std::printf("%snotes=%d push=%.3f pullB=%.3f peakA=%.1f peakB=%.1f cpuA=%.3f ok=%d\n", kFiguresPrefix, o.notes, push,
              pullB, peakA, peakB, cpuA, ok ? 1 : 0);
  std::fflush(stdout);
  return ok ? 0 : 1;
}

struct Run {
  int notes = 0;
  double push = 0, pullB = 0, peakA = 0, peakB = 0, cpuA = 0;
  bool ok = false;
};

// Runs one size in a child process, passing its output through; its figures.
std::optional<Run> runChild(const QString& program, const Options& o) {
  QProcess child;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QString::fromLatin1(kSingleRunVariable), QStringLiteral("1"));
  child.setProcessEnvironment(environment);
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  child.start(program, {QString::number(o.notes), QString::number(o.attachments), QString::number(o.bodyBytes),
                        QString::number(o.attachmentBytes)});
  if (!child.waitForStarted()) return std::nullopt;
  std::optional<Run> run;
  QByteArray pending;
  auto take = [&](bool all) {
    pending += child.readAllStandardOutput();
    qsizetype end;
    while ((end = pending.indexOf('\n')) >= 0 || (all && !pending.isEmpty())) {
      const QByteArray line = end >= 0 ? pending.left(end) : pending;
      pending = end >= 0 ? pending.mid(end + 1) : QByteArray();
      if (!line.startsWith(kFiguresPrefix)) {
        std::printf("  %s\n", line.constData());
        std::fflush(stdout);
        continue;
      }
      std::map<QByteArray, double> values;
      for (const QByteArray& pair : line.mid(qsizetype(qstrlen(kFiguresPrefix))).split(' ')) {
        const qsizetype at = pair.indexOf('=');
        if (at > 0) values[pair.left(at)] = pair.mid(at + 1).toDouble();
      }
      run = Run{int(values["notes"]), values["push"],  values["pullB"], values["peakA"],
                values["peakB"],      values["cpuA"], values["ok"] == 1};
    }
  };
  while (!child.waitForFinished(1000)) take(false);
  take(true);
  if (child.exitStatus() != QProcess::NormalExit) return std::nullopt;
  return run;
}

const char* verdict(bool met) { return met ? "met" : "NOT MET"; }

}  // namespace

int main(int argc, char** argv) {
  configureAllocator();  // as the application does
  QCoreApplication app(argc, argv);
  const Options o = Options::fromArguments(argc, argv);
  if (qEnvironmentVariableIsSet(kSingleRunVariable)) return runOne(o);

  Options large = o;
  large.notes = o.notes * 3;
  Options largest = o;
  largest.notes = o.notes * 10;
  std::vector<Run> runs;
  for (const Options& size : {o, large, largest}) {
    std::printf("== %d notes (load %s)\n", size.notes, bench::loadAverage().c_str());
    std::fflush(stdout);
    const std::optional<Run> run = runChild(QCoreApplication::applicationFilePath(), size);
    if (!run) {
      std::printf("  the run of %d notes failed\n", size.notes);
      return 1;
    }
    runs.push_back(*run);
  }

  const Run& small = runs[0];
  const Run& big = runs[1];
  const Run& biggest = runs[2];
  const double first = small.push + small.pullB;
  const double peakSmall = std::max(small.peakA, small.peakB);
  std::printf("== goals (load %s; reference: the figures before the sync's batching work, 10k notes)\n",
              bench::loadAverage().c_str());
  std::printf("  first sync, A push + B pull, %d notes: %6.2f s  goal under %.0f s, reference %.1f s   %s\n", small.notes,
              first, kFirstSyncGoalSeconds, kReferenceFirstSync, verdict(first < kFirstSyncGoalSeconds));
  std::printf("    A push %.2f s (reference %.1f s), B pull %.2f s (reference %.1f s)\n", small.push, kReferencePush,
              small.pullB, kReferencePull);
  std::printf("  peak memory, %d notes:               %6.0f MB  goal under %.0f MB, reference %.0f MB after A, %.0f MB after B   %s\n",
              small.notes, peakSmall, kPeakGoalMegabytes, kReferencePeakA, kReferencePeakB,
              verdict(peakSmall < kPeakGoalMegabytes));
  // The peak of a larger run and its growth from the first size's.
  for (const Run* run : {&big, &biggest}) {
    const double peak = std::max(run->peakA, run->peakB);
    const double growth = peakSmall > 0 ? peak / peakSmall - 1.0 : 0;
    const std::string size = std::to_string(run->notes) + " notes:";
    const std::string sizes = std::to_string(small.notes) + " -> " + size;
    std::printf("  peak memory, %-27s %6.0f MB  goal under %.0f MB   %s\n", size.c_str(), peak, kPeakGoalMegabytes,
                verdict(peak < kPeakGoalMegabytes));
    std::printf("  peak memory growth %-23s %+5.1f %%  goal within %.0f %%   %s\n", sizes.c_str(), growth * 100.0,
                kFlatnessGoal * 100.0, verdict(std::abs(growth) <= kFlatnessGoal));
  }
  const double cpuGrowth = small.cpuA > 0 ? biggest.cpuA / small.cpuA : 0;
  std::printf("  A's first sync CPU %d -> %d notes:   %.2f s -> %.2f s, %.1fx  goal within %.0fx, reference %.1fx   %s\n",
              small.notes, biggest.notes, small.cpuA, biggest.cpuA, cpuGrowth, kCpuGrowthGoal, kReferenceCpuGrowth,
              verdict(cpuGrowth <= kCpuGrowthGoal));
  std::printf("  A's first sync CPU, %d notes:       %6.2f s  goal under %.0f s, reference %.1f s   %s\n", biggest.notes,
              biggest.cpuA, kLargestCpuGoalSeconds, kReferenceLargestCpuSeconds,
              verdict(biggest.cpuA < kLargestCpuGoalSeconds));
  std::fflush(stdout);
  return small.ok && big.ok && biggest.ok ? 0 : 1;
}
