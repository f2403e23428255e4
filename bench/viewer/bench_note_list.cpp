// Times the note list on a real store: fetch to first paint, painting every row while scrolling,
// a two-word search keystroke (refetch and paint), typing a 12-letter search one letter at a
// time as the field does it (the fetch on the live query's worker: the longest the main thread
// was busy at a stretch, next to the 16 ms of one frame), how soon after the pause in typing the
// rows show a search's hits at their place, 500 live changes applied as row operations
// beside a reset of the same result (and the ratio), and an import of 500 small files split
// into conversion and the store write.
//
// First of all, the list opening as at launch (the first rows, then the whole list from the
// worker), the first search after it and the end of that search.
//
//   bench_note_list [notes]     default: 10000 (try 100000)
//   bench_note_list --search <notes>   (only the opening and the searches: scrolling through
//                                       every row takes about a minute at 100,000 notes)
//   bench_note_list --row-memory <notes>   (the row cache's run; made by the above)
//
// Then, in a process of its own, the memory of a list of as many notes of a realistic size
// (summaries of about a kilobyte, as notes of a few kilobytes have) at its first paint and
// after paging through every row: the rows keep the texts of a screenful and a margin.
//
// Last, in a process of its own, Page Down held in the list of a viewer window (the real list
// and editor, offscreen) over as many notes of about 5 KB of English-like text, saved as the
// editor saves them: the process's CPU (every thread: the list, the editor, the key
// derivations of each body file shown, in a new session) per row passed, the keys coming at a
// key repeat's pace and the editor showing the note selected last once the key is let go.
//
//   bench_note_list --page-down <notes>   (that run; made by the first)
//
// The notes of the setup are written as Note and Content rows straight into the store (as the
// live query's bench does), a thousand to a write: the list reads nothing else of them, and
// writing each body file through a save request took minutes at 100,000 notes.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QStyleHints>
#include <QEventLoop>
#include <QKeyEvent>
#include <QTimer>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>

#include "BenchSupport.h"
#include "EnglishLikeText.h"
#include "crypto/EncryptedContainer.h"
#include "editor/NoteEditorPane.h"
#include "foundation/MainQueue.h"
#include "foundation/ProcessMemory.h"
#include "keychain/InMemorySecretBackend.h"
#include "keychain/KeychainPasswordItem.h"
#include "kit/Commands.h"
#include "kit/UserDefaults.h"
#include "richtext/AttributedString.h"
#include "store/Identifiers.h"
#include "store/NoteManager.h"
#include "store/ObjectStore.h"
#include "store/NoteTextSnapshot.h"
#include "store/SaveRequest.h"
#include "viewer/NoteImportExport.h"
#include "viewer/NoteListModel.h"
#include "viewer/NoteListViewController.h"
#include "viewer/WindowController.h"

using namespace brimwald;

namespace {

double msSince(const QElapsedTimer& timer) { return double(timer.nsecsElapsed()) / 1e6; }

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

// The processor time of the calling thread, in ms.
double threadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

SaveTransaction addNote(const QString& id, const QString& text, double edited) {
  const std::optional<NoteTextSnapshot> s = noteTextSnapshot(AttributedString(text));
  Note note(id, s->summary, edited, edited, "UTC", HardcodedFolderIdentifiers::unfiled, s->searchable, false, 0, 0);
  return SaveTransaction(SaveTransactionType::addNotePackage,
                         std::make_shared<NotePackage>(note, std::nullopt, s->rtfdData, std::make_shared<Paperclips>(),
                                                       std::make_shared<TagAssignmentLog>()));
}

const char* kWords[] = {"budget", "garden", "travel", "meeting", "recipe", "lentil", "river", "planet", "copper", "violet"};

// Writes the notes "Note-B-<i>" (text textOf(i)) and their Content rows straight into the
// store, a thousand to a write, edited in the order of i.
bool writeNotes(NoteManager& store, int count, const std::function<QString(int)>& textOf) {
  for (int start = 0; start < count; start += 1000) {
    const bool written = store.write([&](db::Connection& c) {
      for (int i = start; i < std::min(count, start + 1000); ++i) {
        const std::optional<NoteTextSnapshot> s = noteTextSnapshot(AttributedString(textOf(i)));
        const QString id = QStringLiteral("Note-B-%1").arg(i);
        Note note(id, s->summary, 1000 + i, 1000 + i, "UTC", HardcodedFolderIdentifiers::unfiled, s->searchable, false,
                  0, 0);
        Content content(newIdentifier(IdentifierPrefixes::content), id);
        if (!objects::insert(c, content) || !objects::insert(c, note)) return false;
      }
      return true;
    });
    if (!written) return false;
  }
  return true;
}

// A note list in a window on screen (offscreen), 360 by 900 points.
struct ShownList {
  explicit ShownList(NoteManager& store) : list(store) {
    window.resize(360, 900);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(list.widget());
    window.show();
    QCoreApplication::processEvents();
  }
  QWidget window;
  NoteListViewController list;
};

// Runs the event loop until done() holds, waiting for events between them as the
// application's loop does (a loop that spins would take a processor from the worker it waits
// for, and count as the main thread's work); a timer wakes it to look at the limit. Returns the
// longest stretch of main-thread processor time that one turn of the loop took, in ms.
double pumpUntil(const std::function<bool()>& done, qint64 limitMs, int wakeMs = 50) {
  QElapsedTimer clock;
  clock.start();
  QTimer wake;
  wake.start(wakeMs);
  double longest = 0;
  while (!done() && clock.elapsed() < limitMs) {
    const double before = threadCpuMs();
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    longest = std::max(longest, threadCpuMs() - before);
  }
  return longest;
}

void printLoad(const char* what, int count) {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = -1;
  std::printf("%s, %d notes (load average %.2f %.2f %.2f)\n", what, count, load[0], load[1], load[2]);
}

// The row cache's run: a list of notes of about 5 KB (summaries near their 1 KB limit),
// shown, then paged through to the end; the resident memory at the first paint and after.
int rowMemoryRun(int count) {
  QTemporaryDir dir;
  setDefaultSecretBackend(std::make_shared<InMemorySecretBackend>());
  UserDefaults::setStandard(std::make_shared<UserDefaults>(dir.path() + "/Brimwald.conf"));
  NoteManager store(dir.path());
  if (!store.createDatabase("bench")) return 1;
  printLoad("row cache", count);
  QString paragraph;
  for (int w = 0; paragraph.size() < 1000; ++w) paragraph += QString::fromLatin1(kWords[(w * 7) % 10]) + QLatin1Char(' ');
  if (!writeNotes(store, count, [&](int i) { return QStringLiteral("Note %1\n").arg(i) + paragraph; })) return 1;
  ShownList shown(store);
  NoteListViewController& list = shown.list;
  list.setRepresentedFolderIdentifier(QString::fromLatin1(HardcodedFolderIdentifiers::all));
  list.updateFilterPredicateWithClearSearchField(true);
  pumpUntil([&] { return !list.isShowingFirstRows(); }, 600'000);
  list.listView()->viewport()->repaint();
  QCoreApplication::processEvents();
  releaseFreeMemory();
  const double launched = bench::residentMegabytes();
  QScrollBar* bar = list.listView()->verticalScrollBar();
  for (int value = 0; value <= bar->maximum(); value += std::max(1, bar->pageStep())) {
    bar->setValue(value);
    list.listView()->viewport()->repaint();
  }
  QCoreApplication::processEvents();
  releaseFreeMemory();
  const double paged = bench::residentMegabytes();
  const double ratio = launched > 0 ? paged / launched : 0;
  std::printf("  %-44s %10.1f MB   no goal (the base of the next line)\n", "memory at the first paint", launched);
  std::printf("  %-44s %10.1f MB   %.2fx, goal within 1.5x (%s), reference 356 MB after 433 MB at launch (%lld rows' texts held)\n",
              "memory after paging through every row", paged, ratio, verdict(ratio <= 1.5),
              static_cast<long long>(list.model().cachedRowCount()));
  std::fflush(stdout);
  return 0;
}

// The Page Down run: a viewer window of 1100 by 800 points over `count` notes of about 5 KB,
// the first note selected and shown, then Page Down held in the list (the first press, then
// key repeats at the keyboard's repeat rate): after the first key the event loop runs until the
// editor shows the note selected; after each key it waits as the application's does, running
// whatever falls due, until the next key. After the last one the key is let go and the loop
// runs until the editor shows the note selected then. Prints the process's CPU per row passed.
int pageDownRun(int count) {
  QTemporaryDir dir;
  setDefaultSecretBackend(std::make_shared<InMemorySecretBackend>());
  UserDefaults::setStandard(std::make_shared<UserDefaults>(dir.path() + "/Brimwald.conf"));
  NoteManager store(dir.path());
  if (!store.createDatabase("bench")) return 1;
  printLoad("Page Down", count);
  std::mt19937 random(17);
  QElapsedTimer timer;
  timer.start();
  constexpr int kRequestNotes = 500;
  for (int start = 0; start < count; start += kRequestNotes) {
    SaveRequest request;
    for (int i = start; i < std::min(count, start + kRequestNotes); ++i) {
      request.append(addNote(QStringLiteral("Note-P-%1").arg(i), bench::noteText(5 * 1024, random), 1000 + i));
    }
    if (!store.saveRequest(request)) {
      std::printf("could not save the notes\n");
      return 1;
    }
  }
  std::printf("  %-44s %10.2f ms   no goal (setup)\n", "saving the notes (setup)", msSince(timer));
  // A new session: no body file's keys are at hand (sealing them kept them here).
  EncryptedContainer::clearKeyCache();

  ViewerPanes panes;
  auto pane = std::make_unique<NoteEditorPane>(store, SystemClock::shared());
  NoteEditorPane& editor = *pane;
  panes.editor = std::move(pane);
  WindowController window(store, nullptr, std::move(panes));
  window.resize(1100, 800);
  window.selectFolderWithIdentifier(HardcodedFolderIdentifiers::all);
  window.show();
  auto* listPane = dynamic_cast<NoteListViewController*>(&window.listPane());
  if (!listPane) return 1;
  NoteListViewController& list = *listPane;
  pumpUntil([&] { return !list.isShowingFirstRows(); }, 600'000);
  const auto showsSelection = [&] {
    const QStringList selected = list.selectedNoteIdentifiers();
    return selected.size() == 1 && editor.editor().representedNoteIdentifier() == selected.first() &&
           editor.representedNoteIdentifier() == selected.first();
  };
  list.selectNotesWithIdentifiers({list.model().noteIdentifierAt(0)}, true);
  list.focus();
  pumpUntil(showsSelection, 60'000);
  QCoreApplication::processEvents();

  const int keys = bench::normalOrSmoke(300, 5);
  const int firstRow = list.selectedRows().value(0);
  const double processBefore = bench::processCpuSeconds();
  const double mainBefore = threadCpuMs();
  timer.restart();
  // Keys at the pace of the keyboard's repeat; between them the event loop waits as the
  // application's does, and runs whatever is due meanwhile.
  const int repeatMs = std::max(1, 1000 / std::max(1, QGuiApplication::styleHints()->keyboardAutoRepeatRate()));
  int pressed = 0;
  for (; pressed < keys && list.selectedRows().value(0) < list.model().rowCount() - 1; ++pressed) {
    QElapsedTimer key;
    key.start();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_PageDown, Qt::NoModifier, QString(), pressed > 0);
    QCoreApplication::sendEvent(list.listView(), &press);
    if (!press.isAutoRepeat()) pumpUntil(showsSelection, 60'000);
    const int rest = repeatMs - int(key.elapsed());
    if (rest > 0) pumpUntil([&] { return key.elapsed() >= repeatMs; }, rest, rest);
  }
  QKeyEvent release(QEvent::KeyRelease, Qt::Key_PageDown, Qt::NoModifier);
  QCoreApplication::sendEvent(list.listView(), &release);
  pumpUntil(showsSelection, 60'000);
  QCoreApplication::processEvents();
  const double wall = msSince(timer);
  const double processMs = (bench::processCpuSeconds() - processBefore) * 1e3;
  const double mainMs = threadCpuMs() - mainBefore;
  const int rows = std::max(1, list.selectedRows().value(0) - firstRow);
  const double perRow = processMs / rows;
  const bool shown = showsSelection();
  std::printf("  %-44s %10.3f ms   goal < 0.5 ms (%s; process CPU, every thread; %d keys, %d rows passed, %.3f ms a row "
              "on the main thread, a key every %d ms, %.1f ms wall a key), reference 1.66 ms through the window before\n",
              "Page Down through the list: CPU per row", perRow, verdict(perRow < 0.5), pressed, rows, mainMs / rows,
              repeatMs, pressed ? wall / pressed : 0.0);
  if (!shown) std::printf("  the editor did not show the selected note at the end\n");
  std::fflush(stdout);
  return shown ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  const bool rowMemory = argc == 3 && std::strcmp(argv[1], "--row-memory") == 0;
  const bool pageDown = argc == 3 && std::strcmp(argv[1], "--page-down") == 0;
  const bool searchOnly = argc == 3 && std::strcmp(argv[1], "--search") == 0;
  if (rowMemory) configureAllocator();  // its memory as the application's would be
  QApplication app(argc, argv);
  if (rowMemory) return rowMemoryRun(std::atoi(argv[2]));
  if (pageDown) return pageDownRun(std::atoi(argv[2]));
  const int count = searchOnly ? std::atoi(argv[2]) : argc > 1 ? std::atoi(argv[1]) : bench::normalOrSmoke(10000, 300);

  QTemporaryDir dir;
  setDefaultSecretBackend(std::make_shared<InMemorySecretBackend>());
  UserDefaults::setStandard(std::make_shared<UserDefaults>(dir.path() + "/Brimwald.conf"));
  NoteManager store(dir.path());
  if (!store.createDatabase("bench")) {
    std::printf("could not create a store\n");
    return 1;
  }
  printLoad("note list", count);
  QElapsedTimer timer;
  timer.start();
  if (!writeNotes(store, count, [](int i) {
        return QStringLiteral("Note %1 %2\nabout %3 and %4, with a few more words.")
            .arg(i)
            .arg(kWords[i % 10])
            .arg(kWords[(i / 10) % 10])
            .arg(kWords[(i / 100) % 10]);
      })) {
    std::printf("could not write the notes\n");
    return 1;
  }
  std::printf("  %-44s %10.2f ms   no goal (setup)\n", "writing the notes (setup)", msSince(timer));

  ShownList shown(store);
  NoteListViewController& list = shown.list;

  // The list opening as the window does at launch: on the main thread until its first paint
  // (in a long store the first rows only), then the rest from the worker to the paint of the
  // whole list. Then the first search after that, as at launch: typed at once, the time from
  // the end of the pause to the reload of the rows with its hits (the worker's kept rows and
  // count were made by the list's own fetch).
  timer.restart();
  const double openCpu = threadCpuMs();
  list.setRepresentedFolderIdentifier(QString::fromLatin1(HardcodedFolderIdentifiers::all));
  list.updateFilterPredicateWithClearSearchField(true);
  list.listView()->viewport()->repaint();
  const double firstPaint = msSince(timer);
  std::printf("  %-44s %10.2f ms   goal < 33 ms, two frames (%s; %lld rows%s)\n", "fetch to first paint", firstPaint,
              verdict(firstPaint < 33), static_cast<long long>(list.model().rowCount()),
              list.isShowingFirstRows() ? ", the first rows" : "");
  const double longestTurn = pumpUntil([&] { return !list.isShowingFirstRows(); }, 600'000);
  list.listView()->viewport()->repaint();
  std::printf("  %-44s %10.2f ms   no goal (%lld rows; %.2f ms of it on the main thread)\n", "to the whole list painted",
              msSince(timer), static_cast<long long>(list.model().rowCount()), threadCpuMs() - openCpu);
  std::printf("  %-44s %10.2f ms   goal < 16 ms (%s; the longest turn of the event loop while the rest came)\n",
              "whole list: longest main-thread stall", longestTurn, verdict(longestTurn < 16));
  {
    const int reloads = list.model().reloadCount();
    list.setSearchText(QStringLiteral("copper"));
    QElapsedTimer typed;
    typed.start();
    pumpUntil([&] { return list.model().reloadCount() != reloads; }, 60'000);
    list.listView()->viewport()->repaint();
    const double shown = msSince(typed) - double(NoteListViewController::kSearchPauseMs);
    std::printf("  %-44s %10.2f ms   goal within 30 ms of the pause (%s; %lld hits), reference 102 ms at 100k before\n",
                "first search after the list opened", shown, verdict(shown < 30),
                static_cast<long long>(list.fetchedNotesController().count()));
    // Ending that search: the whole list back on screen, on the main thread.
    const double clearCpu = threadCpuMs();
    list.updateFilterPredicateWithClearSearchField(true);
    list.listView()->viewport()->repaint();
    std::printf("  %-44s %10.2f ms   no goal (main-thread CPU to the whole list painted, %lld rows), reference 73-88 ms at 100k before\n",
                "clearing the search", threadCpuMs() - clearCpu, static_cast<long long>(list.model().rowCount()));
  }

  if (!searchOnly) {
    timer.restart();
    QScrollBar* bar = list.listView()->verticalScrollBar();
    int pages = 0;
    for (int value = 0; value <= bar->maximum(); value += std::max(1, bar->pageStep())) {
      bar->setValue(value);
      list.listView()->viewport()->repaint();
      ++pages;
    }
    const double scrolled = msSince(timer);
    std::printf("  %-44s %10.2f ms   no goal (%d pages, %.3f ms a page)\n", "scrolling through every row", scrolled, pages,
                pages ? scrolled / pages : 0.0);
    bar->setValue(0);

    // Select All (Ctrl+A to the list, the shared command) with the first note selected, then the
    // menus validated as each focus change and shortcut does: the main thread's CPU time. Then the
    // CPU the main thread takes while the window idles with every note selected, and what quitting
    // adds with them selected (the identifiers written for the next launch, the list torn down).
    {
      Commands::setResponder(list.widget(), list.commandResponder());  // as the window attaches it
      list.selectNotesWithIdentifiers({list.model().noteIdentifierAt(0)}, false);
      list.focus();
      // The header still shrinks from the search cleared before the scrolling (an animation starts
      // when the event loop first runs): it ends before the idle below is measured.
      QCoreApplication::processEvents();
      pumpUntil([&] { return !list.isHeaderAnimating(); }, 10'000);
      const double before = threadCpuMs();
      QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::ControlModifier);
      QCoreApplication::sendEvent(list.listView(), &press);
      for (int i = 0; i < 20; ++i) Commands::of(list.listView()).validateAll();
      QCoreApplication::processEvents();  // the repaint of the selected rows
      const double selectAll = threadCpuMs() - before;
      std::printf("  %-44s %10.2f ms   goal < 50 ms at 100k (%s; %d selected; with 20 validations of every command)\n",
                  "Select All: main-thread CPU", selectAll, verdict(selectAll < 50), list.numberOfSelectedNotes());
      const double idleSeconds = bench::normalOrSmoke(2, 0) + 0.2;
      // Every event the main thread handles meanwhile is counted (the timer that ends the wait
      // is one).
      struct EventCount final : QObject {
        int events = 0;
        bool eventFilter(QObject*, QEvent*) override {
          ++events;
          return false;
        }
      } handled;
      const double idleBefore = threadCpuMs();
      QEventLoop idle;  // the event loop waits as the application's does
      QTimer::singleShot(int(idleSeconds * 1000), &idle, &QEventLoop::quit);
      QCoreApplication::instance()->installEventFilter(&handled);
      idle.exec();
      QCoreApplication::instance()->removeEventFilter(&handled);
      const double idleCpu = (threadCpuMs() - idleBefore) / idleSeconds;
      std::printf("  %-44s %10.2f ms/s goal 0, under 1 ms/s (%s; over %.1f s; %d events handled)\n",
                  "after Select All: main-thread CPU", idleCpu, verdict(idleCpu < 1), idleSeconds, handled.events);
      const double quitBefore = threadCpuMs();
      const qsizetype written = list.selectedNoteRanges().size();
      list.setDelegate(nullptr);
      list.selectNotesWithIdentifiers({}, false);
      const double quit = threadCpuMs() - quitBefore;
      std::printf("  %-44s %10.2f ms   goal < 300 ms (%s; %lld identifiers written for the next launch)\n",
                  "quit with all selected: the list's part", quit, verdict(quit < 300), static_cast<long long>(written));
    }
  }

  timer.restart();
  list.searchField()->setText("budget garden");
  list.updateFilterAction();
  list.listView()->viewport()->repaint();
  std::printf("  %-44s %10.2f ms   no goal (fetched at once; %lld notes)\n", "two-word search keystroke", msSince(timer),
              static_cast<long long>(list.fetchedNotesController().count()));
  list.updateFilterPredicateWithClearSearchField(true);
  list.listView()->viewport()->repaint();

  // Typing "budget garde" one letter at a time, each letter after the field's pause: the field
  // starts the fetch on the worker and the list reloads when the result is there. Every stretch
  // of main-thread work (the keystroke, the pause's task, the result's arrival, the paint) is
  // timed; the longest of them is what the user would feel as a stutter. Timed as the main
  // thread's processor time (on a loaded machine the wall time of a turn is mostly other
  // processes' turns), its wall time beside it.
  {
    const QString word = QStringLiteral("budget garde");
    double longest = 0;
    double longestWall = 0;
    double slowestResult = 0;
    QString longestAt;
    qint64 listedAtLongest = 0;
    for (qsizetype n = 1; n <= word.size(); ++n) {
      const QString typed = word.left(n);
      const int reloads = list.model().reloadCount();
      QElapsedTimer keystroke;
      keystroke.start();
      timer.restart();
      double cpu = threadCpuMs();
      list.setSearchText(typed);
      double worst = threadCpuMs() - cpu;
      double worstWall = msSince(timer);
      const auto turn = [&] {
        timer.restart();
        cpu = threadCpuMs();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        worst = std::max(worst, threadCpuMs() - cpu);
        worstWall = std::max(worstWall, msSince(timer));
      };
      // The pause, then the worker's result (the rows reload), then its paint.
      while (list.model().reloadCount() == reloads && keystroke.elapsed() < 60'000) turn();
      slowestResult = std::max(slowestResult, msSince(keystroke) - double(NoteListViewController::kSearchPauseMs));
      turn();
      longestWall = std::max(longestWall, worstWall);
      if (worst > longest) {
        longest = worst;
        longestAt = typed;
        listedAtLongest = list.fetchedNotesController().count();
      }
    }
    std::printf("  %-44s %10.2f ms   goal < 16 ms (%s; at \"%s\", %lld notes listed; processor time, %.2f ms wall)\n",
                "typing 12 letters: longest main-thread busy", longest, verdict(longest < 16), longestAt.toUtf8().constData(),
                static_cast<long long>(listedAtLongest), longestWall);
    std::printf("  %-44s %10.2f ms   goal within 30 ms of the pause (%s)\n", "typing 12 letters: slowest result shown",
                slowestResult, verdict(slowestResult < 30));
    timer.restart();
    list.updateFilterAction();
    std::printf("  %-44s %10.2f ms   no goal (the same search fetched at once, for reference)\n",
                "typing 12 letters: synchronous refetch", msSince(timer));
    list.updateFilterPredicateWithClearSearchField(true);
  }

  // Search hits after the pause in typing: a word typed at once (its letters in one turn of
  // the event loop), then the time from the end of the pause (the last letter plus
  // kSearchPauseMs) to the first paint of the list showing the result's rows ("drawn"), and
  // to the first such paint with the header at its final height, the rows at their final
  // place ("settled"). Several words, the search cleared between them.
  {
    struct PaintWatch final : QObject {
      QElapsedTimer clock;
      std::vector<std::pair<double, int>> paints;  // time, the header's height then
      QWidget* header = nullptr;
      bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) paints.emplace_back(double(clock.nsecsElapsed()) / 1e6, header->height());
        return false;
      }
    } watch;
    watch.header = list.header();
    list.listView()->viewport()->installEventFilter(&watch);
    std::vector<double> drawn, settled;
    for (const char* word : {"garden", "violet", "copper", "lentil", "river"}) {
      list.updateFilterPredicateWithClearSearchField(true);
      QElapsedTimer guard;
      guard.start();
      while ((list.isHeaderAnimating() || list.header()->height() != NoteListViewController::kHeaderHeight) &&
             guard.elapsed() < 10'000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      }
      const QString typed = QString::fromLatin1(word);
      for (qsizetype n = 1; n <= typed.size(); ++n) list.setSearchText(typed.left(n));
      watch.clock.start();
      watch.paints.clear();
      // The result's reload, then its paint, then the header's arrival at its height.
      double reloadedAt = -1;
      const QMetaObject::Connection reset =
          QObject::connect(&list.model(), &QAbstractItemModel::modelReset, &list.model(), [&] {
            if (reloadedAt < 0) reloadedAt = double(watch.clock.nsecsElapsed()) / 1e6;
          });
      std::vector<std::pair<double, int>> after;  // the paints after the reload
      while (guard.elapsed() < 60'000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (reloadedAt < 0) continue;
        after.clear();
        for (const auto& paint : watch.paints) {
          if (paint.first >= reloadedAt) after.push_back(paint);
        }
        if (!after.empty() && !list.isHeaderAnimating() && after.back().second == list.headerHeight()) break;
      }
      QObject::disconnect(reset);
      const double pause = double(NoteListViewController::kSearchPauseMs);
      if (after.empty()) continue;
      drawn.push_back(after.front().first - pause);
      for (const auto& [at, height] : after) {
        if (height == NoteListViewController::kFilteredHeaderHeight) {
          settled.push_back(at - pause);
          break;
        }
      }
    }
    list.listView()->viewport()->removeEventFilter(&watch);
    list.updateFilterPredicateWithClearSearchField(true);
    if (!drawn.empty() && !settled.empty()) {
      std::printf("  %-44s %10.2f ms   goal < 30 ms (%s), reference 270 ms (rows at their place; median of %zu words, slowest %.2f ms)\n",
                  "search hits shown after the pause", bench::median(settled), verdict(bench::median(settled) < 30), settled.size(),
                  *std::max_element(settled.begin(), settled.end()));
      std::printf("  %-44s %10.2f ms   no goal (the first paint of the result's rows, median; slowest %.2f ms)\n",
                  "search hits first painted after the pause", bench::median(drawn),
                  *std::max_element(drawn.begin(), drawn.end()));
    }
  }

  if (searchOnly) {
    std::fflush(stdout);
    return 0;
  }

  // 500 new notes in one write: one change report.
  {
    SaveRequest request;
    for (int i = 0; i < 500; ++i) request.append(addNote(QStringLiteral("Note-L-%1").arg(i), "live change", 500 + i * 7.0));
    store.saveRequest(request);
    list.fetchedNotesController().refresh();
    timer.restart();
    QCoreApplication::processEvents();  // the change report arrives through the main queue
    const double rowOperations = msSince(timer);
    timer.restart();
    list.model().reload();
    const double reset = msSince(timer);
    std::printf("  %-44s %10.2f ms   no goal (the next line is its base)\n", "500 insertions as row operations", rowOperations);
    std::printf("  %-44s %10.2f ms   no goal (row operations / reset %.2f)\n", "the same result as a reset", reset,
                reset > 0 ? rowOperations / reset : 0.0);
  }

  // Import of 500 small files (a smoke run: 20).
  {
    const int fileCount = bench::normalOrSmoke(500, 20);
    QTemporaryDir files;
    QStringList paths;
    for (int i = 0; i < fileCount; ++i) {
      const QString path = files.filePath(QStringLiteral("file-%1.txt").arg(i));
      QFile file(path);
      file.open(QIODevice::WriteOnly);
      file.write(QStringLiteral("Imported %1\nsmall body %2").arg(i).arg(kWords[i % 10]).toUtf8());
      paths << path;
    }
    SaveRequest request;
    QStringList appended, unreadable;
    timer.restart();
    appendImportTransactions(paths, QString::fromLatin1(HardcodedFolderIdentifiers::unfiled), Attributes(), request,
                             appended, unreadable);
    const double conversion = msSince(timer);
    timer.restart();
    const bool ok = store.saveRequest(request);
    const double write = msSince(timer);
    const QString what = QStringLiteral("import of %1 files: ").arg(fileCount);
    std::printf("  %-44s %10.2f ms   no goal\n", qPrintable(what + "conversion"), conversion);
    std::printf("  %-44s %10.2f ms   no goal%s\n", qPrintable(what + "store write"), write, ok ? "" : " (failed)");
  }
  std::fflush(stdout);

  // The row cache and Page Down, each in a process of its own (its memory and CPU are not this
  // run's).
  for (const char* run : {"--row-memory", "--page-down"}) {
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(run), QString::number(count)});
    if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
      std::printf("the %s run failed\n", run + 2);
      return 1;
    }
  }
  return 0;
}
