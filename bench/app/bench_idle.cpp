// The application at rest: how often it wakes and how much CPU it takes per second while
// nothing happens, how soon the first titles are painted after its window is mapped, and how
// long quitting takes; and, on a new store, the set-up window's "Save Password" to the first
// titles. Runs the application itself (ApplicationMain, in a child process of
// this program, on the offscreen platform unless another one is chosen) on a store of notes of
// about 5 KB of English-like text in a throw-away home folder with the embedded cloud account:
//
//   1. a first launch uploads every note (the local cloud copy then holds them all) and quits:
//      its CPU (user and system, every thread) from the start of the process until its first
//      sync has ended, and its peak memory (the process's largest resident set) by then;
//   2. a second launch, measured: the process's start to its window mapped, and window mapped
//      to first titles painted; once its first sync has ended and a few seconds more passed,
//      the wake-ups (context switches of all its threads) and CPU per second over the measured
//      span, with the threads that woke; then it types a search into the list's field and
//      quits (SIGTERM, as the session ending sends it): the time to the end of the process;
//   3. a third launch, which restores that search: its wake-ups at rest the same way.
//
//   bench_idle [notes] [seconds] [settle]   default: 10000 notes, 10 seconds measured after 35
//                                           seconds of settling (a smoke run: 100 notes, 1 second,
//                                           no settling)
//   bench_idle --titles-only [notes]        the first launch alone: window mapped to first titles
//                                           (its first sync starts uploading meanwhile), then the
//                                           quit while that sync runs (notes of about 1 KB)
//   bench_idle --first-launch [notes]       step 1 alone: the first launch's CPU and peak memory
//                                           until its first sync has ended
//   bench_idle --app                        (the application in this process; used by the above)
//
// Needs a Secret Service (scripts/bench runs it inside its own unlocked keyring).

#include "BenchSupport.h"
#include "BenchStoreNotes.h"
#include "app/ApplicationMain.h"
#include "foundation/MainQueue.h"
#include "foundation/NotificationCenter.h"
#include "keychain/KeychainPasswordItem.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "support/HomeEnvironment.h"
#include "sync/Cloud.h"
#include "sync/CloudNames.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <csignal>
#include <sqlcipher/sqlite3.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <ctime>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace brimwald;

namespace {

const QString kPassword = QStringLiteral("bench idle password");

// ---- the application (child) ---------------------------------------------------------------

QElapsedTimer& processClock() {
  static QElapsedTimer clock;
  return clock;
}

// Notes when the first viewer window is mapped and when the note list first paints rows after it.
// On a new store it also answers the set-up window (a password, "Save Password") and notes the
// time from that click to the first titles.
class FirstPaint : public QObject {
 public:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::Show && !answeredSetup_) {
      auto* window = qobject_cast<QWidget*>(object);
      auto* field = window && window->isWindow() ? window->findChild<QLineEdit*>(QStringLiteral("securePasswordField")) : nullptr;
      auto* save = window ? window->findChild<QPushButton*>(QStringLiteral("savePasswordButton")) : nullptr;
      if (field && save) {
        answeredSetup_ = true;
        QMetaObject::invokeMethod(
            window,
            [this, window, save] {
              // The secure field, or the plain one that shows instead.
              for (QLineEdit* entry : window->findChildren<QLineEdit*>()) entry->setText(QStringLiteral("bench idle password"));
              clickedMs_ = processClock().nsecsElapsed() / 1e6;
              save->click();
            },
            Qt::QueuedConnection);
      }
    }
    // Mapped: the first exposure of the viewer's window (on X11 it comes from the server, after
    // the show; offscreen with it).
    if (event->type() == QEvent::Expose && shownMs_ < 0) {
      auto* window = qobject_cast<QWindow*>(object);
      if (window && window->isExposed() && window->objectName().startsWith(QLatin1String("ViewerWindow:"))) {
        shownMs_ = processClock().nsecsElapsed() / 1e6;
        std::printf("mapped %.1f\n", shownMs_);
        std::fflush(stdout);
      }
    } else if (event->type() == QEvent::Paint && shownMs_ >= 0 && !painted_) {
      auto* widget = qobject_cast<QWidget*>(object);
      auto* view = widget ? qobject_cast<QAbstractItemView*>(widget->parentWidget()) : nullptr;
      if (view && view->objectName() == QLatin1String("noteListView") && view->model() &&
          view->model()->rowCount() > 0 && widget == view->viewport()) {
        painted_ = true;
        const double now = processClock().nsecsElapsed() / 1e6;
        std::printf("first-titles %.1f\n", now - shownMs_);
        if (clickedMs_ >= 0) std::printf("setup-to-titles %.1f\n", now - clickedMs_);
        std::fflush(stdout);
      }
    }
    return false;
  }

 private:
  double shownMs_ = -1;
  double clickedMs_ = -1;
  bool painted_ = false;
  bool answeredSetup_ = false;
};

// The most memory the allocator had handed out (in use, not counting what it keeps free), as
// seen four times a second on the main thread: with the peak resident size beside it, it tells
// memory in use from memory freed but kept.
double& peakHeapInUseMB() {
  static double peak = 0;
  return peak;
}

// Runs until the first sync has ended (it would count among the wake-ups measured at rest).
QPointer<QTimer>& heapWatch() {
  static QPointer<QTimer> timer;
  return timer;
}

double heapInUseMB() {
  const struct mallinfo2 heap = ::mallinfo2();
  return double(heap.uordblks + heap.hblkhd) / (1024.0 * 1024.0);
}

void installFirstPaint() {
  QCoreApplication::instance()->installEventFilter(new FirstPaint);
  heapWatch() = new QTimer(QCoreApplication::instance());
  QObject::connect(heapWatch(), &QTimer::timeout, [] { peakHeapInUseMB() = std::max(peakHeapInUseMB(), heapInUseMB()); });
  heapWatch()->start(250);
}

int runApplicationHere(char* program) {
  processClock().start();
  qAddPreRoutine(installFirstPaint);
  // "idle" once the first sync has ended with nothing following it.
  const ObserverToken finished = NotificationCenter::defaultCenter().addObserver(
      QString::fromLatin1(CloudNotificationNames::syncFinished), [](const Notification&) {
        MainQueue::post([] {
          static bool told = false;
          if (told || Cloud::shared().isSyncing()) return;
          told = true;
          // Asked for: a search typed into the viewer's field, which the next launch restores.
          const QString search = qEnvironmentVariable("BRIMWALD_BENCH_SEARCH");
          for (QWidget* window : search.isEmpty() ? QWidgetList() : QApplication::topLevelWidgets()) {
            auto* field = window->isVisible() ? window->findChild<QLineEdit*>(QStringLiteral("searchField")) : nullptr;
            if (!field) continue;
            field->setFocus();
            field->setText(search);
            emit field->textEdited(search);
          }
          // What the process took until now, every thread counted (those ended too).
          rusage usage{};
          ::getrusage(RUSAGE_SELF, &usage);
          const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                             double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
          timespec mainThread{};
          ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &mainThread);  // this runs on the main thread
          const struct mallinfo2 heap = ::mallinfo2();
          if (heapWatch()) heapWatch()->stop();
          const double inUse = heapInUseMB();
          peakHeapInUseMB() = std::max(peakHeapInUseMB(), inUse);
          sqlite3_int64 sqliteNow = 0, sqlitePeak = 0;
          sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &sqliteNow, &sqlitePeak, 0);
          std::printf("first-sync %.3f %.1f %.3f %.3f %.1f %.1f %.1f %.1f\n", cpu, double(usage.ru_maxrss) / 1024.0,
                      processClock().nsecsElapsed() / 1e9, double(mainThread.tv_sec) + double(mainThread.tv_nsec) / 1e9,
                      inUse, double(heap.arena + heap.hblkhd) / (1024.0 * 1024.0), peakHeapInUseMB(),
                      double(sqlitePeak) / (1024.0 * 1024.0));
          std::printf("idle\n");
          std::fflush(stdout);
        });
      });
  char* arguments[] = {program, nullptr};
  int count = 1;
  return runApplication(count, arguments);
}

// ---- the benchmark (parent) ----------------------------------------------------------------

struct Sample {
  qint64 ticks = 0;
  std::map<QString, qint64> byThread;  // thread name -> context switches
};

QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

Sample sample(qint64 pid) {
  Sample s;
  const QString base = QStringLiteral("/proc/%1").arg(pid);
  const QList<QByteArray> stat = readAll(base + QStringLiteral("/stat")).split(')').value(1).trimmed().split(' ');
  // Fields after the name: state is 0; utime and stime are 11 and 12.
  s.ticks = stat.value(11).toLongLong() + stat.value(12).toLongLong();
  for (const QString& task : QDir(base + QStringLiteral("/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    const QString folder = base + QStringLiteral("/task/") + task;
    qint64 switches = 0;
    for (const QByteArray& line : readAll(folder + QStringLiteral("/status")).split('\n')) {
      if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
        switches += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
    }
    s.byThread[QString::fromUtf8(readAll(folder + QStringLiteral("/comm")).trimmed()) + QLatin1Char('/') + task] += switches;
  }
  return s;
}

// The context switches between two samples: of each thread, those since the first sample (all
// of them for a thread begun since); a thread that ended meanwhile is not counted.
std::map<QString, qint64> switchesBetween(const Sample& before, const Sample& after) {
  std::map<QString, qint64> out;
  for (const auto& [thread, switches] : after.byThread) {
    const auto it = before.byThread.find(thread);
    const qint64 delta = switches - (it == before.byThread.end() ? 0 : it->second);
    if (delta > 0) out[thread] = delta;
  }
  return out;
}

// The application in a child process with the throw-away home.
struct Launch {
  QProcess process;
  QByteArray output;

  void start(const QProcessEnvironment& environment) {
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--app")});
    if (!process.waitForStarted(60000)) {
      std::fprintf(stderr, "cannot start the application\n");
      std::exit(1);
    }
  }
  // Waits for a line that begins with prefix; its rest.
  QByteArray waitFor(const QByteArray& prefix, int timeoutMs) {
    QElapsedTimer timer;
    timer.start();
    for (;;) {
      while (process.canReadLine() || output.contains('\n')) {
        output += process.readAll();
        const qsizetype end = output.indexOf('\n');
        if (end < 0) break;
        const QByteArray line = output.left(end);
        output.remove(0, end + 1);
        if (line.startsWith(prefix)) return line.mid(prefix.size()).trimmed() + ' ';
      }
      if (timer.elapsed() > timeoutMs || process.state() == QProcess::NotRunning) return {};
      process.waitForReadyRead(1000);
    }
  }
  // SIGTERM to the end of the process, in ms (negative when it did not end normally).
  double quit() {
    QElapsedTimer timer;
    timer.start();
    ::kill(pid_t(process.processId()), SIGTERM);
    if (!process.waitForFinished(60000)) return -1;
    const double ms = timer.nsecsElapsed() / 1e6;
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 ? ms : -ms;
  }
};

constexpr double kWakeupGoal = 0;         // per second, with nothing to do
constexpr double kFirstTitlesGoalMs = 50;
constexpr double kQuitGoalMs = 300;
constexpr int kDefaultSettleSeconds = 35;
constexpr double kSetupGoalMs = 1000;
constexpr double kFirstLaunchCpuGoalSeconds = 60;  // at 100,000 notes
constexpr double kFirstLaunchMemoryGoalMB = 150;   // at 100,000 notes
constexpr int kFirstLaunchBodyBytes = 5 * 1024;

// The first launch: starts the application on the filled store, waits until its first sync has
// ended and prints what it took; false when it never got there.
bool measureFirstLaunch(const QProcessEnvironment& environment, int notes) {
  std::printf("first launch: uploading every note (load average %s)...\n", bench::loadAverage().c_str());
  std::fflush(stdout);
  Launch first;
  first.start(environment);
  const QList<QByteArray> figures = first.waitFor("first-sync", 60 * 60 * 1000).trimmed().split(' ');
  if (figures.size() < 8 || first.waitFor("idle", 60000).isEmpty()) {
    std::fprintf(stderr, "the first launch never became idle\n");
    return false;
  }
  first.quit();
  const double cpu = figures[0].toDouble();
  const double peakMB = figures[1].toDouble();
  const double wall = figures[2].toDouble();
  const double mainThread = figures[3].toDouble();
  const double endHeapMB = figures[4].toDouble();
  const double heapHeldMB = figures[5].toDouble();
  const double peakHeapMB = figures[6].toDouble();
  const double peakSqliteMB = figures[7].toDouble();
  std::printf("  %-44s %8.1f s    goal < %.0f s at 100,000 notes (%s); %.2f ms a note; %.1f s in wall time\n",
              "first launch: CPU until its first sync ended", cpu, kFirstLaunchCpuGoalSeconds,
              cpu < kFirstLaunchCpuGoalSeconds ? "met" : "NOT met", 1000.0 * cpu / std::max(notes, 1), wall);
  std::printf("  %-44s %8.1f s    (%.0f%% of it; the window, the list and the store's notices)\n",
              "  of which the main thread", mainThread, cpu > 0 ? 100.0 * mainThread / cpu : 0.0);
  std::printf("  %-44s %8.1f MB   goal < %.0f MB at 100,000 notes (%s)\n", "first launch: peak memory (max RSS)",
              peakMB, kFirstLaunchMemoryGoalMB, peakMB < kFirstLaunchMemoryGoalMB ? "met" : "NOT met");
  std::printf("  %-44s %8.1f MB   (sampled four times a second)\n", "  the most heap in use", peakHeapMB);
  std::printf("  %-44s %8.1f MB   (page caches and statements of every connection)\n", "  of which SQLite at most",
              peakSqliteMB);
  std::printf("  %-44s %8.1f MB   (%.1f MB held from the system by malloc)\n", "  the heap in use when the sync ended",
              endHeapMB, heapHeldMB);
  std::printf("  (%d notes of about %d bytes; load average %s at the end)\n", notes, kFirstLaunchBodyBytes,
              bench::loadAverage().c_str());
  std::fflush(stdout);
  return true;
}

int runBenchmark(int notes, int seconds, int settleSeconds, bool titlesOnly, bool firstLaunchOnly) {
  QTemporaryDir dir;
  const QString home = dir.path() + QStringLiteral("/home");
  const QProcessEnvironment environment = test::homeEnvironment(dir.path());

  // A new store: "Save Password" in the set-up window to the first titles of the viewer.
  double setupMs = -1;
  if (!titlesOnly && !firstLaunchOnly) {
    QTemporaryDir fresh;
    const QProcessEnvironment newcomer = test::homeEnvironment(fresh.path());
    Launch setup;
    setup.start(newcomer);
    const QByteArray measured = setup.waitFor("setup-to-titles", 120000);
    setupMs = measured.isEmpty() ? -1 : measured.trimmed().toDouble();
    setup.quit();
  }

  std::printf("%d notes: filling the store...\n", notes);
  std::fflush(stdout);
  QElapsedTimer filling;
  filling.start();
  if (!bench::fillStoreWithNotes(home + QStringLiteral("/.local/share/Brimwald"), notes, kPassword,
                                 titlesOnly ? 0 : kFirstLaunchBodyBytes) ||
      KeychainPasswordItem::databasePassword().savePassword(kPassword)) {
    std::fprintf(stderr, "cannot fill the store or reach the keyring\n");
    return 1;
  }
  std::printf("  (filled in %.1f s)\n", filling.elapsed() / 1000.0);
  std::fflush(stdout);

  if (titlesOnly) {
    std::printf("first launch (load average %s)\n", bench::loadAverage().c_str());
    std::fflush(stdout);
    Launch first;
    first.start(environment);
    const QByteArray mapped = first.waitFor("mapped", 10 * 60 * 1000);
    const QByteArray titles = first.waitFor("first-titles", 10 * 60 * 1000);
    const double mappedMs = mapped.isEmpty() ? -1 : mapped.trimmed().toDouble();
    const double titlesMs = titles.isEmpty() ? -1 : titles.trimmed().toDouble();
    const double quitMs = first.quit();
    std::printf("  %-44s %8.1f ms   (start of the process to the viewer window mapped, %d notes)\n",
                "window mapped", mappedMs, notes);
    std::printf("  %-44s %8.1f ms   goal <= %.0f ms (%s); reference Gnote 53 ms at 10k, before 2.8 s at 100k\n",
                "window mapped to first titles painted", titlesMs, kFirstTitlesGoalMs,
                titlesMs >= 0 && titlesMs <= kFirstTitlesGoalMs ? "met" : "NOT met");
    std::printf("  %-44s %8.1f ms   (the first sync uploading; %s)\n", "quit (SIGTERM to the end of the process)",
                std::abs(quitMs), quitMs >= 0 ? "normal end" : "abnormal end");
    std::printf("  (load average %s at the end)\n", bench::loadAverage().c_str());
    return 0;
  }

  if (!measureFirstLaunch(environment, notes)) return 1;
  if (firstLaunchOnly) return 0;

  // A launch measured at rest: once its first sync ended and what that leaves passed (the sync
  // bar hiding, the last looks at the files, the idle threads of Qt's thread pool ending 30 s
  // after their last task), the wake-ups and CPU over `seconds`.
  struct Rest {
    double wakeups = 0, cpuMs = 0, elapsed = 0;
    std::map<QString, qint64> woke;
  };
  const auto measureRest = [&](Launch& launch, const char* which) -> std::optional<Rest> {
    if (launch.waitFor("idle", 10 * 60 * 1000).isEmpty()) {
      std::fprintf(stderr, "the %s launch never became idle\n", which);
      return std::nullopt;
    }
    std::printf("idle; settling for %d s\n", settleSeconds);
    std::fflush(stdout);
    QThread::sleep(settleSeconds);
    const qint64 pid = launch.process.processId();
    const Sample before = sample(pid);
    QElapsedTimer span;
    span.start();
    QThread::sleep(seconds);
    const Sample after = sample(pid);
    Rest rest;
    rest.elapsed = span.nsecsElapsed() / 1e9;
    rest.woke = switchesBetween(before, after);
    qint64 switches = 0;
    for (const auto& [thread, count] : rest.woke) switches += count;
    rest.wakeups = double(switches) / rest.elapsed;
    rest.cpuMs = double(after.ticks - before.ticks) * 1000.0 / double(::sysconf(_SC_CLK_TCK)) / rest.elapsed;
    return rest;
  };

  std::printf("second launch: measuring (load average %s)\n", bench::loadAverage().c_str());
  std::fflush(stdout);
  Launch second;
  // At rest it types a search, which the third launch restores.
  QProcessEnvironment searching = environment;
  searching.insert(QStringLiteral("BRIMWALD_BENCH_SEARCH"), QStringLiteral("quick"));
  second.start(searching);
  const QByteArray mapped = second.waitFor("mapped", 120000);
  const QByteArray titles = second.waitFor("first-titles", 120000);
  const std::optional<Rest> rested = measureRest(second, "second");
  if (!rested) return 1;
  const double wakeups = rested->wakeups;
  const double cpuMs = rested->cpuMs;
  const double elapsed = rested->elapsed;
  const std::map<QString, qint64>& woke = rested->woke;
  const double quitMs = second.quit();

  std::printf("third launch: a search restored (load average %s)\n", bench::loadAverage().c_str());
  std::fflush(stdout);
  Launch third;
  third.start(environment);
  const std::optional<Rest> searched = measureRest(third, "third");
  if (!searched) return 1;
  third.quit();

  const double mappedMs = mapped.isEmpty() ? -1 : mapped.trimmed().toDouble();
  const double titlesMs = titles.isEmpty() ? -1 : titles.trimmed().toDouble();
  std::printf("  %-44s %8.1f ms   goal < %.0f ms (%s); reference before 4.3 s (loaded machine)\n",
              "new store: \"Save Password\" to first titles", setupMs, kSetupGoalMs,
              setupMs >= 0 && setupMs < kSetupGoalMs ? "met" : "NOT met");
  std::printf("  %-44s %8.1f ms   (start of the process to the viewer window mapped, %d notes)\n",
              "window mapped", mappedMs, notes);
  std::printf("  %-44s %8.1f ms   goal <= %.0f ms (%s); reference Gnote 53 ms, before 343 ms at 10k\n",
              "window mapped to first titles painted", titlesMs, kFirstTitlesGoalMs,
              titlesMs >= 0 && titlesMs <= kFirstTitlesGoalMs ? "met" : "NOT met");
  std::printf("  %-44s %8.2f /s   goal %.0f (%s); reference Gnote 0, before 2-3 /s\n", "idle wake-ups (all threads)",
              wakeups, kWakeupGoal, wakeups <= kWakeupGoal + 0.05 ? "met" : "NOT met");
  std::printf("  %-44s %8.3f ms/s reference Gnote 0, before 1-6 ms/s\n", "idle CPU", cpuMs);
  for (const auto& [thread, count] : woke)
    std::printf("    woke: %-30s %8.2f /s (%lld times)\n", qPrintable(thread), double(count) / elapsed, static_cast<long long>(count));
  std::printf("  %-44s %8.2f /s   goal %.0f (%s); reference before 7.3-7.7 /s (the caret blinking)\n",
              "idle wake-ups, a search restored", searched->wakeups, kWakeupGoal,
              searched->wakeups <= kWakeupGoal + 0.05 ? "met" : "NOT met");
  for (const auto& [thread, count] : searched->woke)
    std::printf("    woke: %-30s %8.2f /s (%lld times)\n", qPrintable(thread), double(count) / searched->elapsed,
                static_cast<long long>(count));
  std::printf("  %-44s %8.1f ms   goal < %.0f ms (%s); reference before about 2 s\n",
              "quit (SIGTERM to the end of the process)", std::abs(quitMs), kQuitGoalMs,
              quitMs >= 0 && quitMs < kQuitGoalMs ? "met" : quitMs < 0 ? "NOT met: abnormal end" : "NOT met");
  std::printf("  (measured over %.1f s; load average %s at the end)\n", elapsed, bench::loadAverage().c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--app") == 0) return runApplicationHere(argv[0]);
  QCoreApplication application(argc, argv);
  const bool titlesOnly = argc >= 2 && std::strcmp(argv[1], "--titles-only") == 0;
  const bool firstLaunchOnly = argc >= 2 && std::strcmp(argv[1], "--first-launch") == 0;
  const int first = titlesOnly || firstLaunchOnly ? 2 : 1;
  const int notes = argc > first ? std::atoi(argv[first]) : bench::normalOrSmoke(10000, 100);
  const int seconds = argc > first + 1 ? std::atoi(argv[first + 1]) : bench::normalOrSmoke(10, 1);
  const int settle = argc > first + 2 ? std::atoi(argv[first + 2]) : bench::normalOrSmoke(kDefaultSettleSeconds, 0);
  return runBenchmark(notes, seconds, settle, titlesOnly, firstLaunchOnly);
}
