// The launch steps wait for the first window's first frame (runAfterFirstFrame): real widgets
// on the offscreen platform, whose exposure comes from the event loop after the show, as an X
// server's does.
#include "app/ApplicationStart.h"

#include <QPointer>
#include <QStringList>
#include <QTest>
#include <QWidget>
#include <QWindow>
#include <gtest/gtest.h>

#include <memory>

namespace brimwald::test {
namespace {

constexpr int kNeverMs = 600'000;  // a time limit no test reaches

// A window that notes each of its paints.
class PaintLog final : public QWidget {
 public:
  explicit PaintLog(QStringList* events) : events_(events) { resize(320, 240); }

 protected:
  void paintEvent(QPaintEvent*) override { *events_ << QStringLiteral("paint"); }

 private:
  QStringList* events_;
};

TEST(FirstFrameTest, TheStepRunsOnceAfterTheFirstPaintOfAWindowShownButNotYetOnScreen) {
  QStringList events;
  PaintLog window(&events);
  window.show();
  ASSERT_NE(window.windowHandle(), nullptr);
  ASSERT_FALSE(window.windowHandle()->isExposed());
  runAfterFirstFrame(&window, [&] { events << QStringLiteral("step"); }, kNeverMs);
  ASSERT_TRUE(QTest::qWaitFor([&] { return events.contains(QStringLiteral("step")); }, 20000));
  ASSERT_FALSE(events.isEmpty());
  EXPECT_EQ(events.front(), QStringLiteral("paint")) << events.join(QStringLiteral(", ")).toStdString();
  EXPECT_EQ(events.count(QStringLiteral("step")), 1);

  // Later frames and exposures run nothing more.
  window.hide();
  events.clear();
  window.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return events.contains(QStringLiteral("paint")); }, 20000));
  window.update();
  ASSERT_TRUE(QTest::qWaitFor([&] { return events.count(QStringLiteral("paint")) >= 2; }, 20000));
  EXPECT_FALSE(events.contains(QStringLiteral("step"))) << events.join(QStringLiteral(", ")).toStdString();
}

// No frame to wait for: the step comes from the queue at once, never inside the call.
TEST(FirstFrameTest, WithoutAWindowToWaitForTheStepRunsFromTheQueue) {
  enum class Window { none, neverShown, alreadyOnScreen };
  for (const Window kind : {Window::none, Window::neverShown, Window::alreadyOnScreen}) {
    SCOPED_TRACE(int(kind));
    QStringList events;
    PaintLog window(&events);
    if (kind == Window::alreadyOnScreen) {
      window.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 20000));
    }
    int runs = 0;
    runAfterFirstFrame(kind == Window::none ? nullptr : &window, [&] { ++runs; }, kNeverMs);
    EXPECT_EQ(runs, 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return runs > 0; }, 20000));
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 1);
  }
}

// A window that is never put on the screen (kept off it, or closed before it got there) holds
// the step up only until the time given.
TEST(FirstFrameTest, AWindowThatNeverReachesTheScreenHoldsTheStepOnlyUntilItsLatest) {
  enum class Window { keptOffScreen, deletedBeforeItsFrame };
  for (const Window kind : {Window::keptOffScreen, Window::deletedBeforeItsFrame}) {
    SCOPED_TRACE(int(kind));
    QStringList events;
    auto window = std::make_unique<PaintLog>(&events);
    if (kind == Window::keptOffScreen) window->setAttribute(Qt::WA_DontShowOnScreen);
    window->show();
    ASSERT_TRUE(window->isVisible());
    ASSERT_NE(window->windowHandle(), nullptr);
    ASSERT_FALSE(window->windowHandle()->isExposed());
    int runs = 0;
    runAfterFirstFrame(window.get(), [&] { ++runs; }, 100);
    if (kind == Window::deletedBeforeItsFrame) window.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return runs > 0; }, 20000));
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 1);
    if (window) {
      EXPECT_FALSE(window->windowHandle()->isExposed());
    }
  }
}

}  // namespace
}  // namespace brimwald::test
