// The password field with its show/hide switch, the password prompt and the set-up window.
#include "AppTestSupport.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>

namespace brimwald::test {
namespace {

// Drives the grapheme cluster count, the password field with its switch, the password prompt and
// the set-up window through their real widgets. The stored SecurePasswordEntry key links the
// widget tests: a toggle writes it, a new prompt opens in the mode it gives, and the set-up window
// opens plain and leaves it false whatever it held. The six-cluster rule is checked in the plain
// function, in the enabled state of the buttons and on the Return key, which must not get past a
// disabled button. A result() of 1 means accepted; 0 covers both a cancelled and a still open
// window.
class PasswordTest : public AppFixture {};

TEST_F(PasswordTest, GraphemeClustersCount) {
  struct Case {
    QString text;
    int clusters;
  };
  // Texts of 5 and 6 clusters lie on either side of the limit. The UTF-16 length would give other
  // answers: a thumb with its skin tone is 4 units, so five of them are 20 units but 5 clusters,
  // and the family is 11 units but counts once, 1 + 4 = 5.
  const std::vector<Case> cases = {
      {QString(), 0},
      {QStringLiteral("abcde"), 5},
      {QStringLiteral("abcdef"), 6},
      {QString::fromUtf8("👍🏽👍🏽👍🏽👍🏽👍🏽"), 5},                 // skin tone modifiers join
      {QString::fromUtf8("👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽"), 6},
      {QString::fromUtf8("e\u0301e\u0301e\u0301e\u0301e\u0301"), 5},  // combining accents
      {QString::fromUtf8("👨‍👩‍👧‍👦abcd"), 5},                        // one family emoji
  };
  for (const Case& c : cases) {
    EXPECT_EQ(graphemeClusterCount(c.text), c.clusters) << c.text.toStdString();
    EXPECT_EQ(isLongEnoughPassword(c.text), c.clusters >= 6) << c.text.toStdString();
  }
}

TEST_F(PasswordTest, ToggleKeepsTheTextAndStoresTheMode) {
  PasswordEntry entry(nullptr, defaults_.get());
  entry.show();
  // The text goes in while the plain field does not exist yet, so the first toggle has to carry it
  // over to the field it makes.
  entry.secureField()->setText(QStringLiteral("hunter22"));
  EXPECT_FALSE(entry.isShowingPlainText());
  EXPECT_EQ(entry.plainField(), nullptr);  // made on the first switch

  entry.toggle();
  ASSERT_NE(entry.plainField(), nullptr);
  EXPECT_TRUE(entry.isShowingPlainText());
  EXPECT_TRUE(entry.secureField()->isHidden());
  EXPECT_EQ(entry.plainField()->text(), QStringLiteral("hunter22"));
  EXPECT_EQ(entry.showPasswordButton()->text(), QStringLiteral("Hide Password"));
  // A false reading alone could also come from a key nobody wrote, so the next check asks for a
  // stored value too.
  EXPECT_FALSE(defaults_->boolValue(UserDefaultsKeys::SecurePasswordEntry));
  EXPECT_TRUE(defaults_->hasStoredValue(UserDefaultsKeys::SecurePasswordEntry));

  // Edited while plain, then hidden: the secure field takes the edited text.
  entry.plainField()->setText(QStringLiteral("hunter23"));
  entry.toggle();
  EXPECT_FALSE(entry.isShowingPlainText());
  EXPECT_EQ(entry.secureField()->text(), QStringLiteral("hunter23"));
  EXPECT_EQ(entry.password(), QStringLiteral("hunter23"));
  EXPECT_EQ(entry.showPasswordButton()->text(), QStringLiteral("Show Password"));
  EXPECT_TRUE(defaults_->boolValue(UserDefaultsKeys::SecurePasswordEntry));
}

// The text goes from 5 clusters to 6, back to 5, and to 6 again by a key press, so the OK button
// has to follow both setText() and typing, in both directions.
TEST_F(PasswordTest, PromptOkNeedsSixClustersAndReturnOnlyWhileEnabled) {
  PasswordPrompt prompt(nullptr, defaults_.get());
  prompt.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&prompt));
  EXPECT_FALSE(prompt.okButton()->isEnabled());
  // The mode the prompt opens in depends on the stored default, so the test asks for the visible
  // field instead of naming one.
  QLineEdit* field = prompt.passwordEntry()->visibleField();
  field->setFocus();
  field->setText(QString::fromUtf8("👍🏽👍🏽👍🏽👍🏽👍🏽"));
  EXPECT_FALSE(prompt.okButton()->isEnabled());
  QTest::keyClick(field, Qt::Key_Return);
  // The result is 0 for a closed prompt as well, so only the visibility check after it shows that
  // Return was ignored.
  EXPECT_EQ(prompt.result(), 0);
  EXPECT_TRUE(prompt.isVisible());

  field->setText(QString::fromUtf8("👍🏽👍🏽👍🏽👍🏽👍🏽👍🏽"));
  EXPECT_TRUE(prompt.okButton()->isEnabled());
  saveScreenshot(&prompt, QStringLiteral("password-prompt"));
  field->setText(QStringLiteral("abcde"));
  EXPECT_FALSE(prompt.okButton()->isEnabled());
  // setText() leaves the cursor at the end, so the typed letter makes "abcdef", six clusters.
  QTest::keyClicks(field, QStringLiteral("f"));
  EXPECT_TRUE(prompt.okButton()->isEnabled());
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ(prompt.result(), 1);
  EXPECT_EQ(prompt.password(), field->text());
}

TEST_F(PasswordTest, PromptOpensInTheStoredModeAndClosingCancels) {
  defaults_->set(UserDefaultsKeys::SecurePasswordEntry, true);
  {
    // The mode is checked before any show(), so it must already be set by the constructor. The
    // inner scope ends this prompt before the default changes for the second one.
    PasswordPrompt prompt(nullptr, defaults_.get());
    EXPECT_FALSE(prompt.passwordEntry()->isShowingPlainText());
  }
  defaults_->set(UserDefaultsKeys::SecurePasswordEntry, false);
  PasswordPrompt prompt(nullptr, defaults_.get());
  EXPECT_TRUE(prompt.passwordEntry()->isShowingPlainText());
  prompt.show();
  prompt.close();
  EXPECT_EQ(prompt.result(), 0);
}

TEST_F(PasswordTest, SetupOpensPlainEvenAfterSecureWasStored) {
  // The secure mode is stored first, so the plain field and the false value below can only come
  // from the set-up window overriding it.
  defaults_->set(UserDefaultsKeys::SecurePasswordEntry, true);
  EncryptionSetup setup(nullptr, defaults_.get());
  setup.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&setup));
  EXPECT_TRUE(setup.passwordEntry()->isShowingPlainText());
  EXPECT_EQ(setup.passwordEntry()->showPasswordButton()->text(), QStringLiteral("Hide Password"));
  EXPECT_FALSE(defaults_->boolValue(UserDefaultsKeys::SecurePasswordEntry));
  EXPECT_FALSE(setup.savePasswordButton()->isEnabled());
  EXPECT_EQ(setup.pages()->currentIndex(), 0);
  saveScreenshot(&setup, QStringLiteral("setup-page1"));
}

TEST_F(PasswordTest, SetupPagesAndTheSixCharacterRuleOnEveryPath) {
  EncryptionSetup setup(nullptr, defaults_.get());
  setup.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&setup));
  setup.nextPage();
  EXPECT_EQ(setup.pages()->currentIndex(), 1);
  saveScreenshot(&setup, QStringLiteral("setup-page2"));
  setup.previousPage();
  EXPECT_EQ(setup.pages()->currentIndex(), 0);
  setup.nextPage();
  // Two steps from page 0 lead to the password page.
  setup.nextPage();
  EXPECT_TRUE(setup.isOnPasswordPage());
  QLineEdit* plain = setup.passwordEntry()->plainField();
  ASSERT_NE(plain, nullptr);
  // Focus can arrive some event loop turns after the page change, hence a wait and not a direct
  // check.
  EXPECT_TRUE(QTest::qWaitFor([&] { return plain->hasFocus(); }, 2000));

  QTest::keyClicks(plain, QStringLiteral("abcde"));
  EXPECT_FALSE(setup.savePasswordButton()->isEnabled());
  // click() does nothing on a disabled button, so with five characters the window must stay open
  // with result 0.
  setup.savePasswordButton()->click();
  QTest::keyClick(plain, Qt::Key_Return);  // Return must not skip the rule
  EXPECT_TRUE(setup.isVisible());
  EXPECT_EQ(setup.result(), 0);

  QTest::keyClicks(plain, QStringLiteral("f"));
  EXPECT_TRUE(setup.savePasswordButton()->isEnabled());
  saveScreenshot(&setup, QStringLiteral("setup-password"));
  // Hidden and edited: the secure text is the password.
  setup.passwordEntry()->toggle();
  // The plain field still holds "abcdef", so the seven letters here tell which of the two fields
  // password() reads.
  setup.passwordEntry()->secureField()->setText(QStringLiteral("abcdefg"));
  EXPECT_EQ(setup.password(), QStringLiteral("abcdefg"));
  QTest::keyClick(setup.passwordEntry()->secureField(), Qt::Key_Return);
  EXPECT_EQ(setup.result(), 1);
}

// The keyboard alone walks the set-up pages: Return presses Continue, and after Space on
// Continue the focus is on the next page's Continue (never on Previous).
TEST_F(PasswordTest, ReturnAndSpaceGoForwardThroughTheSetupPages) {
  struct Case {
    const char* name;
    std::vector<Qt::Key> keys;
    int page;
  };
  const std::vector<Case> cases = {
      {"Return", {Qt::Key_Return}, 1},
      {"Return twice", {Qt::Key_Return, Qt::Key_Return}, 2},
      {"Enter on the keypad", {Qt::Key_Enter}, 1},
      {"Space", {Qt::Key_Space}, 1},
      {"Space twice", {Qt::Key_Space, Qt::Key_Space}, 2},
      {"Space then Return", {Qt::Key_Space, Qt::Key_Return}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new window for each case starts again at page 0, so the expected page equals the number of
    // keys pressed.
    EncryptionSetup setup(nullptr, defaults_.get());
    setup.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&setup));
    setup.activateWindow();
    // Without an active window QApplication::focusWidget() is null, and the loop below would have
    // nothing to send keys to.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&setup));
    for (const Qt::Key key : c.keys) {
      // Read again for each key, because a page change moves the focus; a key sent to the earlier
      // widget would not test where the focus went.
      QWidget* focus = QApplication::focusWidget();
      ASSERT_NE(focus, nullptr);
      EXPECT_EQ(focus->window(), &setup);
      QTest::keyClick(focus, key);
      // Lets queued focus changes land before the next key is aimed.
      QCoreApplication::processEvents();
    }
    EXPECT_EQ(setup.pages()->currentIndex(), c.page);
    EXPECT_TRUE(setup.isVisible());
    if (setup.isOnPasswordPage()) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return setup.passwordEntry()->plainField()->hasFocus(); }, 5000));
    }
  }
}

}  // namespace
}  // namespace brimwald::test
