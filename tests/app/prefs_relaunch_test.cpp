// The preferences window across a quit and a relaunch of the whole application: it comes back
// on the tab it was left on, where the user put it, and is made once per run.
#include "app/AppTestSupport.h"

#include "app/PrefsViewController.h"
#include "app/PrefsWindowController.h"

namespace brimwald::test {
namespace {

using PrefsRelaunchTest = AppFixture;

TEST_F(PrefsRelaunchTest, TheWindowComesBackOnTheTabItWasLeftOn) {
  makeExistingStore(QString::fromLatin1(kPassword), QString::fromLatin1(kPassword));
  QPoint placed;
  {
    AppDelegate& app = launch();
    app.openPreferencesWindowAction();
    auto* prefs = qobject_cast<PrefsWindowController*>(app.preferencesWindow());
    ASSERT_NE(prefs, nullptr);
    EXPECT_TRUE(prefs->isVisible());
    EXPECT_EQ(registry_.identifier(prefs), QStringLiteral("PreferencesWindow:"));
    // The third tab.
    prefs->selectTabWithIdentifier(QStringLiteral("text"));
    EXPECT_EQ(prefs->prefsViewController()->selectedTabIndex(), 2);
    prefs->move(60, 50);
    placed = prefs->pos();
    // Closing keeps the window; opening again shows the same one.
    prefs->close();
    app.openPreferencesWindowAction();
    EXPECT_EQ(app.preferencesWindow(), prefs);
    EXPECT_TRUE(waitForIdle());
    quitAndForget();
  }
  AppDelegate& app = launch();
  auto* prefs = qobject_cast<PrefsWindowController*>(app.preferencesWindow());
  ASSERT_NE(prefs, nullptr);
  EXPECT_TRUE(prefs->isVisible());
  EXPECT_EQ(prefs->prefsViewController()->currentIndex(), 2);
  EXPECT_EQ(prefs->prefsViewController()->selectedTabIndex(), 2);
  EXPECT_EQ(prefs->pos(), placed);
  EXPECT_TRUE(modal_->shownAlerts().empty());
  EXPECT_TRUE(waitForIdle());
}

}  // namespace
}  // namespace brimwald::test
