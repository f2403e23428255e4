#pragma once
// How long the main thread's event loop stops while a view shows something: the benchmarks'
// measure of a window that keeps working.

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>

#include <algorithm>
#include <ctime>

namespace brimwald::bench {

struct Pauses {
  double firstDrawn = 0;  // seconds from the start until the view was first drawn afterwards
  double longest = 0;     // the longest time the event loop did not turn
  double longestWork = 0;  // the most processor time the main thread spent in one such time
  double total = 0;       // seconds until done() held
};

// The processor time of the calling thread, in seconds: unlike the time on the clock, what a
// busy machine's other processes take from it does not count.
inline double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Runs start, then the event loop until done(the figures so far) holds, timing the turns of the
// loop (a timer of no interval fires once a turn) and the first drawing of view.
template <class Start, class Done>
Pauses measurePauses(QAbstractScrollArea& view, Start start, Done done) {
  Pauses pauses;
  QElapsedTimer all;
  QElapsedTimer gap;
  double gapWork = threadSeconds();
  auto endGap = [&] {
    pauses.longest = std::max(pauses.longest, gap.nsecsElapsed() / 1e9);
    const double work = threadSeconds();
    pauses.longestWork = std::max(pauses.longestWork, work - gapWork);
    gapWork = work;
    gap.restart();
  };
  QTimer tick;
  tick.setInterval(0);
  QObject::connect(&tick, &QTimer::timeout, endGap);
  struct DrawWatch : QObject {
    QElapsedTimer* clock;
    double* drawn;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint && *drawn == 0) *drawn = clock->nsecsElapsed() / 1e9;
      return false;
    }
  } watch;
  watch.clock = &all;
  watch.drawn = &pauses.firstDrawn;
  all.start();
  gap.start();
  gapWork = threadSeconds();
  tick.start();
  start();
  view.viewport()->update();
  view.viewport()->installEventFilter(&watch);
  while (!done(pauses)) QCoreApplication::processEvents(QEventLoop::AllEvents);
  endGap();
  pauses.total = all.nsecsElapsed() / 1e9;
  view.viewport()->removeEventFilter(&watch);
  return pauses;
}

}  // namespace brimwald::bench
