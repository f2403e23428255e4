// The Rate preferences pane's turning globe: the CPU the process spends and the frames drawn
// while the banner shows (goal: at most about 30 frames a second), and while another tab shows
// (goal: no frames, next to no CPU), each over 3 seconds of the event loop. Runs offscreen
// with the real preferences window and a window of the same size showing nothing, as the
// baseline of an idle event loop.

#include "BenchSupport.h"
#include "app/PrefsViewController.h"
#include "app/PrefsWindowController.h"
#include "app/RatingPrefsViewController.h"
#include "app/UserDefaultsKeys.h"
#include "kit/AnimatedWorldView.h"
#include "kit/UserDefaults.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QTemporaryDir>
#include <QTest>


#include <cstdio>
#include <memory>

using namespace brimwald;

namespace {

struct Figures {
  double cpuPerSecond = 0;
  double framesPerSecond = 0;
};

// Runs the event loop for the given time; CPU seconds per second and frames per second.
Figures measure(double seconds, const AnimatedWorldView* banner) {
  const int framesBefore = banner ? banner->animationFrameCount() : 0;
  const double cpuBefore = bench::processCpuSeconds();
  QElapsedTimer wall;
  wall.start();
  QEventLoop loop;
  QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
  const double elapsed = wall.elapsed() / 1000.0;
  Figures figures;
  figures.cpuPerSecond = (bench::processCpuSeconds() - cpuBefore) / elapsed;
  figures.framesPerSecond = banner ? (banner->animationFrameCount() - framesBefore) / elapsed : 0;
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir dir;
  QApplication application(argc, argv);
  auto defaults = std::make_shared<UserDefaults>(dir.path() + QStringLiteral("/Brimwald.conf"));
  setupDefaults(*defaults);
  UserDefaults::setStandard(defaults);
  const double seconds = bench::normalOrSmoke(3.0, 0.2);

  {
    QWidget idle;
    idle.resize(600, 400);
    idle.show();
    if (!QTest::qWaitForWindowExposed(&idle)) std::fprintf(stderr, "the idle window was never shown\n");
    const Figures baseline = measure(seconds, nullptr);
    std::printf("idle window (baseline):      CPU %.4f s/s\n", baseline.cpuPerSecond);
  }

  PrefsDependencies dependencies;
  dependencies.defaults = defaults.get();
  PrefsWindowController window(dependencies);
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) std::fprintf(stderr, "the preferences window was never shown\n");
  window.selectTabWithIdentifier(QStringLiteral("rate"));
  QCoreApplication::processEvents();
  const AnimatedWorldView* banner = window.prefsViewController()->ratingPane()->animatedView();
  if (!banner) {
    std::printf("no banner was made\n");
    return 1;
  }
  const Figures shown = measure(seconds, banner);
  std::printf("globe shown (Rate tab):      CPU %.4f s/s, %.1f frames/s (goal: at most ~30)\n", shown.cpuPerSecond,
              shown.framesPerSecond);

  window.selectTabWithIdentifier(QStringLiteral("general"));
  QCoreApplication::processEvents();
  const Figures hidden = measure(seconds, banner);
  std::printf("globe hidden (General tab):  CPU %.4f s/s, %.1f frames/s (goal: 0), rotation %s\n",
              hidden.cpuPerSecond, hidden.framesPerSecond, banner->animationRunning() ? "running" : "stopped");
  return 0;
}
