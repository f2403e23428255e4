#pragma once
// How long the main thread's event loop stops while a view shows something: the benchmarks'
// measure of a window that keeps working.

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>

#include <algorithm>

namespace brimwald::bench {

struct Pauses {
  double firstDrawn = 0;  // seconds from the start until the view was first drawn afterwards
  double longest = 0;     // the longest time the event loop did not turn
  double total = 0;       // seconds until done() held
};

// Runs start, then the event loop until done(the figures so far) holds, timing the turns of the
// loop (a timer of no interval fires once a turn) and the first drawing of view.
template <class Start, class Done>
Pauses measurePauses(QAbstractScrollArea& view, Start start, Done done) {
  Pauses pauses;
  QElapsedTimer all;
  QElapsedTimer gap;
  QTimer tick;
  tick.setInterval(0);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    pauses.longest = std::max(pauses.longest, gap.nsecsElapsed() / 1e9);
    gap.restart();
  });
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
  tick.start();
  start();
  view.viewport()->update();
  view.viewport()->installEventFilter(&watch);
  while (!done(pauses)) QCoreApplication::processEvents(QEventLoop::AllEvents);
  pauses.longest = std::max(pauses.longest, gap.nsecsElapsed() / 1e9);
  pauses.total = all.nsecsElapsed() / 1e9;
  view.viewport()->removeEventFilter(&watch);
  return pauses;
}

}  // namespace brimwald::bench
