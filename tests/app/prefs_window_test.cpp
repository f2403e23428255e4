// The preferences window: the pane-height rule, centring on the first load only, the selected
// tab in step with its field and kept for the next launch, selecting tabs by identifier.
#include "app/PrefsTestSupport.h"

#include "app/GeneralPrefsViewController.h"
#include "app/RatingPrefsViewController.h"
#include "app/SoundsPrefsViewController.h"
#include "app/SyncPrefsViewController.h"
#include "app/TextPrefsViewController.h"
#include "kit/RestorationStore.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QTabBar>

namespace brimwald::test {
namespace {

TEST(PaneWindowFrame, KeepsTheTopAndWidthAndStaysAboveItsScreensBottom) {
  struct Case {
    const char* name;
    QRect frame;
    int content;
    int titlebar;
    std::optional<QRect> screen;
    QRect expected;
  };
  const QRect screen(0, 0, 1600, 1000);
  // A second screen below and left of the first: its area starts at y 1000 and ends at 1900.
  const QRect lowerScreen(-1200, 1000, 1200, 900);
  const Case cases[] = {
      {"grows downwards", QRect(100, 100, 600, 300), 400, 28, screen, QRect(100, 100, 600, 428)},
      {"shrinks from the bottom", QRect(100, 100, 600, 500), 200, 28, screen, QRect(100, 100, 600, 228)},
      {"no title bar (offscreen)", QRect(100, 100, 600, 300), 350, 0, screen, QRect(100, 100, 600, 350)},
      {"near the bottom: grows upwards", QRect(50, 800, 600, 100), 400, 20, screen, QRect(50, 568, 600, 420)},
      {"exactly at the floor", QRect(50, 568, 600, 100), 400, 20, screen, QRect(50, 568, 600, 420)},
      {"taller than the screen: title bar stays on it", QRect(0, 300, 600, 100), 1200, 20, screen,
       QRect(0, 0, 600, 1220)},
      {"second screen lower down", QRect(-900, 1500, 600, 200), 500, 20, lowerScreen, QRect(-900, 1368, 600, 520)},
      {"second screen, room enough", QRect(-900, 1100, 600, 200), 500, 20, lowerScreen, QRect(-900, 1100, 600, 520)},
      {"no screen: top kept", QRect(100, 900, 600, 100), 400, 20, std::nullopt, QRect(100, 900, 600, 420)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(paneWindowFrame(c.frame, c.content, c.titlebar, c.screen), c.expected);
  }
}

using PrefsWindowTest = PrefsFixture;

TEST_F(PrefsWindowTest, TheFirstWindowOfTheProcessIsCentredLaterOnesAndReopeningsAreNot) {
  PrefsWindowController::setFirstWindowLoad(true);
  PrefsWindowController first(dependencies());
  EXPECT_FALSE(PrefsWindowController::isFirstWindowLoad());
  QScreen* screen = first.screen() ? first.screen() : QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  EXPECT_LE((first.geometry().center() - screen->availableGeometry().center()).manhattanLength(), 2);

  // The user moves it, closes it and opens it again: it stays where it was put.
  first.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&first));
  first.move(40, 30);
  const QPoint moved = first.pos();
  first.close();
  first.show();
  EXPECT_EQ(first.pos(), moved);

  // A later window of the same process is not centred.
  PrefsWindowController second(dependencies());
  EXPECT_GT((second.geometry().center() - screen->availableGeometry().center()).manhattanLength(), 2);
}

TEST_F(PrefsWindowTest, TheSelectedTabAndItsFieldStayInStepWithoutLoops) {
  makeWindow();
  PrefsViewController& prefs = tabs();
  EXPECT_EQ(prefs.count(), 5);
  EXPECT_EQ(prefs.currentIndex(), 0);
  EXPECT_EQ(prefs.selectedTabIndex(), 0);
  QSignalSpy changes(&prefs, &PrefsViewController::selectedTabIndexChanged);

  // The user picks a tab: the field follows, once.
  prefs.tabBar()->setCurrentIndex(3);
  EXPECT_EQ(prefs.selectedTabIndex(), 3);
  EXPECT_EQ(changes.count(), 1);
  // The field is set from outside: the tab follows, once.
  prefs.setSelectedTabIndex(2);
  EXPECT_EQ(prefs.currentIndex(), 2);
  EXPECT_EQ(changes.count(), 2);
  // Out of range: nothing changes, neither tab nor field.
  for (int index : {-1, 5, 99}) {
    prefs.setSelectedTabIndex(index);
    EXPECT_EQ(prefs.currentIndex(), 2);
    EXPECT_EQ(prefs.selectedTabIndex(), 2);
  }
  EXPECT_EQ(changes.count(), 2);
}

TEST_F(PrefsWindowTest, SelectTabWithIdentifierMatchesExactlyAndTheLastDuplicateWins) {
  makeWindow();
  PrefsViewController& prefs = tabs();
  window_->selectTabWithIdentifier(QStringLiteral("sync"));
  EXPECT_EQ(prefs.currentIndex(), 3);
  for (const QString& unknown : {QStringLiteral("Sync"), QStringLiteral("syn"), QStringLiteral("sync "), QString()}) {
    window_->selectTabWithIdentifier(unknown);
    EXPECT_EQ(prefs.currentIndex(), 3) << unknown.toStdString();
  }
  // Duplicates: the last wins. A non-string identifier never matches.
  prefs.setTabIdentifier(0, QStringLiteral("text"));
  prefs.setTabIdentifier(4, QStringLiteral("text"));
  prefs.setTabIdentifier(1, QVariant(7));
  window_->selectTabWithIdentifier(QStringLiteral("text"));
  EXPECT_EQ(prefs.currentIndex(), 4);
  window_->selectTabWithIdentifier(QStringLiteral("7"));
  EXPECT_EQ(prefs.currentIndex(), 4);
  EXPECT_EQ(prefs.selectedTabIndex(), 4);
}

TEST_F(PrefsWindowTest, TheSelectedTabComesBackAfterARelaunch) {
  const RestorationStore file(dir_.path() + QStringLiteral("/WindowRestoration.json"));
  {
    makeWindow();
    tabs().tabBar()->setCurrentIndex(3);
    WindowRestoration entry;
    entry.identifier = QStringLiteral("PreferencesWindow:");
    entry.state = window_->restorationState();
    ASSERT_TRUE(file.save({entry}));
    window_.reset();
  }
  const auto saved = file.load();
  ASSERT_EQ(saved.size(), 1u);
  makeWindow();
  window_->restoreState(saved.front().state);
  EXPECT_EQ(tabs().currentIndex(), 3);
  EXPECT_EQ(tabs().selectedTabIndex(), 3);

  // What cannot be a tab is ignored.
  for (const QVariant& value : {QVariant(QStringLiteral("2")), QVariant(9), QVariant(-1), QVariant(2.0), QVariant()}) {
    window_->restoreState({{QStringLiteral("selectedTabIndex"), value}});
    EXPECT_EQ(tabs().currentIndex(), 3) << value.toString().toStdString();
  }
}

TEST_F(PrefsWindowTest, EachPaneSizesTheWindowToItsHeightAndSoundsLeavesIt) {
  screenArea_ = QRect(0, 0, 1600, 1000);
  makeWindow();
  window_->move(200, 100);
  showOn("general");
  const int chrome = tabs().chromeHeight();
  auto heightFor = [&](PrefsPane* pane) { return pane->initialViewHeight() + chrome; };
  const int width = window_->width();
  EXPECT_EQ(window_->height(), heightFor(tabs().generalPane()));

  struct Step {
    const char* identifier;
    PrefsPane* pane;  // null: the size stays
  };
  const Step steps[] = {
      {"text", tabs().textPane()}, {"sounds", nullptr},        {"sync", tabs().syncPane()},
      {"rate", tabs().ratingPane()}, {"general", tabs().generalPane()},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.identifier);
    const QRect before = window_->geometry();
    showOn(step.identifier);
    const QRect after = window_->geometry();
    EXPECT_EQ(after.width(), width);
    EXPECT_EQ(after.top(), before.top());
    if (step.pane) {
      EXPECT_EQ(after.height(), heightFor(step.pane));
    } else {
      EXPECT_EQ(after.size(), before.size());
    }
    // Nothing of the pane is cut off.
    QWidget* page = tabs().currentWidget();
    EXPECT_GE(page->height(), page->minimumSizeHint().height());
    savePrefsScreenshot(window_.get(), QStringLiteral("prefs_") + QLatin1String(step.identifier));
  }

  // Near the bottom of its screen the window grows upwards and stops 12 points above it.
  showOn("sounds");
  window_->move(200, 900);
  const int soundsTop = window_->frameGeometry().top();
  showOn("text");
  EXPECT_EQ(window_->frameGeometry().bottom() + 1, 1000 - 12);
  EXPECT_LT(window_->frameGeometry().top(), soundsTop);
  EXPECT_EQ(window_->height(), heightFor(tabs().textPane()));
}

}  // namespace
}  // namespace brimwald::test
