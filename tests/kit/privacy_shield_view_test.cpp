// The password overlay: submitting, the invalid-password tip, the controls and the clicks it
// keeps from what lies behind it.
#include "kit/PrivacyShieldView.h"

#include "KitWidgetSupport.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace brimwald::test {
namespace {

// Lays a real PrivacyShieldView over a shown window and drives it with synthetic keys and clicks.
// The first test gives the view one callback that records and judges each password and one that
// counts unlocks, so it can tell how often each runs. The second puts a button under the view and
// reads back its clicks, the hidden state of the controls and a rendered pixel. Both size the view
// by hand from the window's rectangle and wait for exposure before sending input.
const QString kInvalid = QStringLiteral("The password you entered was invalid. Please try again.");

TEST(PrivacyShieldViewTest, ReturnChecksThePasswordOnceAndUnlocksOnlyWithTheRightOne) {
  QWidget window;
  window.resize(400, 300);
  auto* view = new PrivacyShieldView(&window);
  view->setGeometry(window.rect());
  QStringList checked;
  int unlocked = 0;
  view->setVerifyPassword([&](const QString& password) {
    checked << password;
    return password == QStringLiteral("right one");
  });
  view->setUnlocked([&] { ++unlocked; });
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const QString tip = view->tipTextField()->text();

  // Empty: nothing at all.
  QTest::keyClick(view->passwordTextField(), Qt::Key_Return);
  EXPECT_TRUE(checked.isEmpty());
  EXPECT_EQ(view->tipTextField()->text(), tip);

  // Typing checks nothing; a wrong password is checked once and told.
  QTest::keyClicks(view->passwordTextField(), QStringLiteral("wrong"));
  EXPECT_TRUE(checked.isEmpty());
  QTest::keyClick(view->passwordTextField(), Qt::Key_Return);
  EXPECT_EQ(checked, QStringList{QStringLiteral("wrong")});
  EXPECT_EQ(view->tipTextField()->text(), kInvalid);
  EXPECT_EQ(unlocked, 0);

  // setText() replaces the field's whole content, so the rejected "wrong" cannot end up in front
  // of the next attempt.
  view->passwordTextField()->setText(QStringLiteral("right one"));
  QTest::keyClick(view->passwordTextField(), Qt::Key_Return);
  EXPECT_EQ(checked.size(), 2);
  EXPECT_EQ(unlocked, 1);
  EXPECT_EQ(view->passwordTextField()->echoMode(), QLineEdit::Password);
  saveScreenshot(window, QStringLiteral("privacy-shield-view"));
}

TEST(PrivacyShieldViewTest, ControlsHideAndShowAndClicksStopAtTheView) {
  QWidget window;
  window.resize(400, 300);
  auto* behind = new QPushButton(QStringLiteral("Behind"), &window);
  behind->setGeometry(10, 10, 120, 30);
  auto* view = new PrivacyShieldView(&window);
  view->setGeometry(window.rect());
  view->raise();
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  QSignalSpy clicked(behind, &QPushButton::clicked);
  // The button's centre is (69, 24). The view starts at the window's origin, so that one point
  // serves in both coordinate systems.
  QTest::mouseClick(&window, Qt::LeftButton, {}, behind->geometry().center());
  QTest::mouseClick(view, Qt::LeftButton, {}, behind->geometry().center());
  EXPECT_EQ(clicked.count(), 0);

  view->hideControls();
  // isHidden() reads the widget's own flag, so the answer does not depend on the window being on
  // screen.
  EXPECT_TRUE(view->tipTextField()->isHidden());
  EXPECT_TRUE(view->passwordTextField()->isHidden());
  EXPECT_FALSE(view->imageView()->pixmap().isNull());
  // The ground is light grey (0.9 white) where nothing else is drawn.
  const QImage image = rendered(*view);
  EXPECT_EQ(image.pixel(2, 2), QColor::fromRgbF(0.9, 0.9, 0.9).rgb());

  view->showControls();
  EXPECT_FALSE(view->tipTextField()->isHidden());
  EXPECT_FALSE(view->passwordTextField()->isHidden());
  // Keyboard focus needs an active window, and activation arrives later from the window system,
  // hence the wait.
  window.activateWindow();
  EXPECT_TRUE(QTest::qWaitFor([&] { return view->passwordTextField()->hasFocus(); }, 2000));
}

}  // namespace
}  // namespace brimwald::test
