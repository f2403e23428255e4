// The General, Text and Rate preferences panes and the rating prompt, in a shown preferences
// window on their own user defaults.
#include "app/PrefsTestSupport.h"

#include "app/DefaultEntryAttributes.h"
#include "app/GeneralPrefsViewController.h"
#include "app/RatingPrefsViewController.h"
#include "app/RatingPromptViewController.h"
#include "app/TextPrefsViewController.h"
#include "editor/ContentTextView.h"
#include "editor/EntryTextMetrics.h"
#include "editor/FontViewController.h"
#include "kit/AnimatedWorldView.h"
#include "kit/Popover.h"
#include "kit/RoundedRectButton.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVariantAnimation>

#include <cmath>
#include <numbers>

namespace brimwald::test {
namespace {

using K = UserDefaultsKeys;

// ---- General ------------------------------------------------------------------------------

using GeneralPrefsTest = PrefsFixture;

// Every key is false before the click, so each true afterwards comes from the reset. Unlike the
// factory reset, this one must not post a text scale change.
TEST_F(GeneralPrefsTest, TheConfirmationResetAsksEveryQuestionAgain) {
  showOn("general");
  const QStringList keys = {K::ShowNoteDeletionConfirmation, K::ShowPhotoDeletionConfirmation,
                            K::ShowEmptyTrashConfirmation, K::ShowLargeAttachmentConfirmation,
                            K::ShowQuitWhileSyncingConfirmation};
  // The user ticked "Do not ask again" on emptying the Trash, and the others elsewhere.
  ScriptedModalRunner& alerts = *modal_;
  // The scripted answer has to be queued before runAlert() asks for it.
  alerts.answerAlert(kAlertFirstButtonReturn, true);
  Alert emptyTrash{QStringLiteral("Empty the Trash?"), {}, {QStringLiteral("Empty"), QStringLiteral("Cancel")},
                   K::ShowEmptyTrashConfirmation};
  alerts.runAlert(emptyTrash);
  // All five keys are set to false directly, the Trash one included, so the checks below do not
  // depend on what the alert stored.
  for (const QString& key : keys) defaults_->set(key, false);

  PostCounter scale(kEntryTextScaleChangedNotification);
  tabs().generalPane()->confirmationResetButton()->click();
  for (const QString& key : keys) EXPECT_TRUE(defaults_->boolValue(key)) << key.toStdString();
  EXPECT_EQ(scale.count, 0);
  // The bound box shows it at once.
  auto* box = window_->findChild<QCheckBox*>(QStringLiteral("confirmEmptyTrashCheckbox"));
  // The box is found by its object name, so a renamed box stops the test here and not on a null
  // pointer.
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->isChecked());
}

TEST_F(GeneralPrefsTest, TheFactoryResetRestoresRegisteredKeysKeepsTheOthersAndPostsOnce) {
  showOn("general");
  const RgbaColor red{200, 10, 10, 255};
  ParagraphStyle centred;
  centred.alignment = TextAlignment::Center;
  // Twelve values away from their defaults: the first seven, down to DefaultEntryUnderline, are
  // expected to be reset, and the five from DefaultEntryFontName on to survive.
  defaults_->set(K::EntryFontSizeConstant, 8);
  defaults_->set(K::UseDarkUITheme, false);
  defaults_->set(K::SyncBarDisabled, true);
  defaults_->set(K::LastCloudKitSyncStatus, 1'765'000'000.0);
  defaults_->set(K::UnboldFirstLineOfText, true);
  defaults_->set(K::DefaultEntryFontSize, 18.0);
  defaults_->set(K::DefaultEntryUnderline, true);
  defaults_->set(K::DefaultEntryFontName, QStringLiteral("DejaVuSans-Bold"));
  defaults_->setColor(K::DefaultEntryTextColor, red);
  defaults_->setParagraphStyle(K::DefaultEntryParagraphStyle, centred);
  defaults_->set(K::LastAssignedTagName, QStringLiteral("work"));
  defaults_->set(K::LatestAppVersionNumber, QStringLiteral("1.2.3"));

  PostCounter scale(kEntryTextScaleChangedNotification);
  PostCounter font(kDefaultEntryFontChangedNotification);
  tabs().generalPane()->factoryResetButton()->click();

  // One post stands for the whole reset, however many keys change, with the General pane as its
  // sender. No font change is posted, although the default font size goes from 18 back to 12.
  EXPECT_EQ(scale.count, 1);
  EXPECT_EQ(scale.lastObject, tabs().generalPane());
  EXPECT_EQ(font.count, 0);
  const QVariantMap registered = userDefaultsRegistrationDictionary();
  for (auto it = registered.begin(); it != registered.end(); ++it) {
    // The reset has to remove stored values, not write the defaults over them. Reads then fall
    // through to the registered dictionary, which is why the entry font size step below goes from
    // 8 to 5 with nothing stored.
    EXPECT_FALSE(defaults_->hasStoredValue(it.key())) << it.key().toStdString();
  }
  EXPECT_EQ(defaults_->integer(K::EntryFontSizeConstant), 5);
  EXPECT_TRUE(defaults_->boolValue(K::UseDarkUITheme));
  EXPECT_FALSE(defaults_->boolValue(K::SyncBarDisabled));
  EXPECT_EQ(defaults_->doubleValue(K::LastCloudKitSyncStatus), 0.0);
  // Size and underline are reset while the font name, colour and paragraph style stay, so the
  // default attributes end up as a mix: the kept bold font at 12 points.
  EXPECT_EQ(defaultEntryTextAttributes(defaults_.get()).font->pointSize, 12.0);
  EXPECT_EQ(defaultEntryTextAttributes(defaults_.get()).underline, UnderlineStyle::None);
  // Outside the registered dictionary: kept.
  EXPECT_EQ(defaults_->string(K::DefaultEntryFontName), QStringLiteral("DejaVuSans-Bold"));
  EXPECT_EQ(defaults_->color(K::DefaultEntryTextColor), red);
  EXPECT_EQ(defaults_->paragraphStyle(K::DefaultEntryParagraphStyle), centred);
  EXPECT_EQ(defaults_->string(K::LastAssignedTagName), QStringLiteral("work"));
  EXPECT_EQ(defaults_->string(K::LatestAppVersionNumber), QStringLiteral("1.2.3"));

  // The Text tab shows the restored values the next time it appears.
  showOn("text");
  // The pane must read the defaults again when it appears, since they changed while another tab
  // was showing.
  EXPECT_EQ(tabs().textPane()->entryFontSizeSlider()->value(), 5);
  EXPECT_TRUE(tabs().textPane()->boldFirstLineButton()->isChecked());
}

// ---- Text ---------------------------------------------------------------------------------

using TextPrefsTest = PrefsFixture;

TEST_F(TextPrefsTest, TheSliderStoresTheStepAndPostsTheScaleChange) {
  showOn("text");
  TextPrefsViewController* pane = tabs().textPane();
  PostCounter scale(kEntryTextScaleChangedNotification);
  // setValue() emits the slider's signal before it returns, so the stored step and the post can be
  // checked at once.
  pane->entryFontSizeSlider()->setValue(7);
  EXPECT_EQ(defaults_->integer(K::EntryFontSizeConstant), 7);
  EXPECT_EQ(scale.count, 1);
  EXPECT_EQ(scale.lastObject, pane);
  // The sample follows the scale of step 7, as open note texts do.
  EXPECT_NEAR(pane->defaultFontTextView()->currentTextScaleFactor(), entryTextScale(7).scale(), 1e-9);
  // Guards the check above: if steps 5 and 7 had the same scale, a sample that never followed the
  // slider could still pass.
  EXPECT_NE(entryTextScale(7).scale(), entryTextScale(5).scale());
  // With steps from 1 to 9, a stored 0 or negative number is never a slider position, which leaves
  // such values free to mean the middle step, 5.
  EXPECT_EQ(pane->entryFontSizeSlider()->minimum(), 1);
  EXPECT_EQ(pane->entryFontSizeSlider()->maximum(), 9);
}

TEST_F(TextPrefsTest, AStoredStepOfZeroOrLessShowsFiveAndShowingPostsNothing) {
  struct Case {
    QVariant stored;
    int shown;
  };
  // Zero, a negative number and an invalid QVariant all fall back to 5, while 3 and the top step 9
  // are shown as stored.
  for (const Case& c : {Case{0, 5}, Case{-3, 5}, Case{QVariant(), 5}, Case{3, 3}, Case{9, 9}}) {
    SCOPED_TRACE(c.stored.toString().toStdString());
    defaults_->set(K::EntryFontSizeConstant, c.stored);
    // Counting starts before the pane appears, because loading the stored step can move the
    // slider, and that must not be taken for a change by the user.
    PostCounter scale(kEntryTextScaleChangedNotification);
    // Going by way of another tab makes the Text pane appear anew in each round, so it has to load
    // the value just stored.
    showOn("sync");
    showOn("text");
    EXPECT_EQ(tabs().textPane()->entryFontSizeSlider()->value(), c.shown);
    EXPECT_EQ(scale.count, 0);
  }
}

// The key says "unbold" and the box says "bold": a stored true shows an unticked box, the first
// click ticks it and stores false, and the second stores true again. Code that touches either side
// has to keep the inversion.
TEST_F(TextPrefsTest, TheBoldBoxIsTheInverseOfUnboldFirstLineAndPostsNothing) {
  defaults_->set(K::UnboldFirstLineOfText, true);
  showOn("text");
  QCheckBox* bold = tabs().textPane()->boldFirstLineButton();
  EXPECT_FALSE(bold->isChecked());
  PostCounter scale(kEntryTextScaleChangedNotification);
  PostCounter font(kDefaultEntryFontChangedNotification);
  bold->click();
  EXPECT_FALSE(defaults_->boolValue(K::UnboldFirstLineOfText));
  bold->click();
  EXPECT_TRUE(defaults_->boolValue(K::UnboldFirstLineOfText));
  EXPECT_EQ(scale.count + font.count, 0);
}

TEST_F(TextPrefsTest, TheSampleShowsTheDefaultEntryAttributesAndRestoreStoresTwelvePointBlack) {
  // Blue at 20 points differs from the restored style in both colour and size, so the restore
  // button has something visible to undo.
  defaults_->set(K::DefaultEntryFontSize, 20.0);
  defaults_->setColor(K::DefaultEntryTextColor, RgbaColor{0, 0, 200, 255});
  showOn("text");
  TextPrefsViewController* pane = tabs().textPane();
  ContentTextView* sample = pane->defaultFontTextView();
  // attributesAt(0) needs a first character, so an empty sample stops the test here.
  ASSERT_FALSE(sample->textStorage().isEmpty());
  EXPECT_TRUE(sample->forPreferences());
  EXPECT_EQ(sample->textStorage().attributesAt(0), defaultEntryTextAttributes(defaults_.get()));
  savePrefsScreenshot(window_.get(), QStringLiteral("prefs_text_blue"));

  PostCounter font(kDefaultEntryFontChangedNotification);
  pane->restoreDefaultFontButton()->click();
  // Restoring writes several keys but must post the font change just once.
  EXPECT_EQ(font.count, 1);
  EXPECT_EQ(defaults_->string(K::DefaultEntryFontName), QString::fromLatin1(kDefaultEntryFontName));
  EXPECT_EQ(defaults_->doubleValue(K::DefaultEntryFontSize), 12.0);
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(defaults_->color(K::DefaultEntryTextColor), (RgbaColor{0, 0, 0, 255}));
  EXPECT_EQ(defaults_->paragraphStyle(K::DefaultEntryParagraphStyle), ParagraphStyle{});
  EXPECT_FALSE(defaults_->boolValue(K::DefaultEntryUnderline));
  EXPECT_FALSE(defaults_->boolValue(K::DefaultEntryStrikethrough));
  // The last character is read this time, at length() - 1, to show that the restored style reaches
  // the end of the sample.
  const Attributes shown = sample->textStorage().attributesAt(sample->textStorage().length() - 1);
  EXPECT_EQ(shown, defaultEntryTextAttributes(defaults_.get()));
  EXPECT_EQ(shown.font->pointSize, 12.0);
}

TEST_F(TextPrefsTest, TheFontPopoverRestylesTheWholeSampleAndStoresItAtOnce) {
  showOn("text");
  TextPrefsViewController* pane = tabs().textPane();
  PostCounter font(kDefaultEntryFontChangedNotification);
  pane->changeFontButton()->click();
  ASSERT_NE(pane->fontPopover(), nullptr);
  // qobject_cast gives null for any other widget class, so the assertion after it also checks what
  // kind of content the popover holds.
  auto* controller = qobject_cast<FontViewController*>(pane->fontPopover()->contentWidget());
  ASSERT_NE(controller, nullptr);
  EXPECT_TRUE(controller->forPreferences());
  EXPECT_EQ(controller->textView(), pane->defaultFontTextView());
  // Only the point size is passed; the two empty optionals leave the other arguments unset. The
  // test makes no selection first, yet the change must cover the whole sample.
  controller->applyFont(std::nullopt, std::nullopt, 18.0);
  // The test fixes that the change is posted, not how many posts one font change makes.
  EXPECT_GE(font.count, 1);
  EXPECT_EQ(defaults_->doubleValue(K::DefaultEntryFontSize), 18.0);
  const AttributedString& sample = pane->defaultFontTextView()->textStorage();
  // Checking both the first and the last character catches a change that stops partway through the
  // text.
  EXPECT_EQ(sample.attributesAt(0).font->pointSize, 18.0);
  EXPECT_EQ(sample.attributesAt(sample.length() - 1).font->pointSize, 18.0);
  pane->fontPopover()->performClose();
}

// ---- Rate ---------------------------------------------------------------------------------

using RatePrefsTest = PrefsFixture;

TEST_F(RatePrefsTest, TwoVisitsMakeOneBannerAndTheGlobeResumesWhereItStopped) {
  // The window is made and the tab selected step by step, so the state between the selection and
  // the next queue turn can be seen.
  makeWindow();
  window_->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
  RatingPrefsViewController* pane = tabs().ratingPane();
  window_->selectTabWithIdentifier(QStringLiteral("rate"));
  // The content shows only on the next turn of the main queue, after the resize.
  EXPECT_TRUE(pane->contentView()->isHidden());
  // Queued work runs only when the test asks for it, which makes the hidden state before this call
  // and the shown state after it repeatable.
  queue_->runPending();
  EXPECT_FALSE(pane->contentView()->isHidden());

  AnimatedWorldView* banner = pane->animatedView();
  ASSERT_NE(banner, nullptr);
  EXPECT_FALSE(banner->isDay());
  EXPECT_DOUBLE_EQ(banner->cornerRadius(), 0.0);
  EXPECT_EQ(banner->titleText(), QStringLiteral("Rate Brimwald"));
  EXPECT_EQ(banner->height(), 180);
  EXPECT_EQ(banner->width(), pane->contentView()->width());
  // Together with the width check this puts the banner flush against the top left corner and
  // across the full content width.
  EXPECT_EQ(banner->mapTo(pane->contentView(), QPoint(0, 0)), QPoint(0, 0));
  ASSERT_TRUE(banner->animationRunning());
  savePrefsScreenshot(window_.get(), QStringLiteral("prefs_rate_with_store"));

  // Ten seconds in, the angle is pi / 2, so at a steady speed a full turn takes 40 seconds.
  banner->animation()->setCurrentTime(10000);  // a quarter turn
  showOn("general");
  // Leaving the tab must stop the animation but keep the angle it had reached.
  EXPECT_FALSE(banner->animationRunning());
  EXPECT_NEAR(banner->currentRadians(), std::numbers::pi / 2, 1e-9);

  showOn("rate");
  // The second visit has to reuse the banner. The pointer check and the count of one rule out both
  // a replacement and a second banner on top of the first.
  EXPECT_EQ(pane->animatedView(), banner);
  EXPECT_EQ(pane->findChildren<AnimatedWorldView*>().size(), 1);
  ASSERT_TRUE(banner->animationRunning());
  // The restarted animation begins at the kept angle; a start value of 0 would make the globe jump
  // back.
  EXPECT_NEAR(banner->animation()->startValue().toDouble(), std::numbers::pi / 2, 1e-9);
}

TEST_F(RatePrefsTest, TheButtonsSendFeedbackAndOpenTheStorePage) {
  showOn("rate");
  RatingPrefsViewController* pane = tabs().ratingPane();
  EXPECT_DOUBLE_EQ(pane->feedbackButton()->heightAdjustment(), 3.0);
  EXPECT_DOUBLE_EQ(pane->rateButton()->heightAdjustment(), 3.0);
  EXPECT_EQ(pane->feedbackButton()->color(), QColor::fromRgbF(0.7f, 0.7f, 0.7f));
  EXPECT_EQ(pane->feedbackButton()->highlightColor(), QColor::fromRgbF(0.55f, 0.55f, 0.55f));
  // The title stands out from the fill as an enabled button's does (contrast of at least 4.5,
  // the measure of the relative luminances).
  const auto luminance = [](const QColor& c) {
    // Turns a stored colour channel into linear light, with a straight line near black and a power
    // curve above it. For the grey fill, 0.7 gives about 0.448, and as the weights below add up to
    // 1, that is also its luminance.
    const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double fill = luminance(pane->feedbackButton()->color());
  const double title = luminance(pane->feedbackButton()->textColor());
  // Taking the larger luminance on top makes the ratio the same whichever colour is lighter, and
  // the 0.05 keeps a black title from dividing by zero. On this fill, white text would reach only
  // 1.05 / 0.498, about 2.1, while black reaches almost 10.
  EXPECT_GE((std::max(fill, title) + 0.05) / (std::min(fill, title) + 0.05), 4.5);
  EXPECT_TRUE(pane->feedbackButton()->ourIsEnabled());

  pane->feedbackButton()->click();
  // Asserted, not just expected, because the next lines index the first e-mail.
  ASSERT_EQ(desktop_->emails.size(), 1u);
  EXPECT_EQ(desktop_->emails[0].subject, QString::fromLatin1(kFeedbackSubject));
  EXPECT_FALSE(desktop_->emails[0].attachmentPath.has_value());
  // Feedback has to go out as an e-mail and must not open a page as well.
  EXPECT_TRUE(desktop_->openedUrls.empty());

  ASSERT_TRUE(pane->rateButton()->isVisible());
  pane->rateButton()->click();
  ASSERT_EQ(desktop_->openedUrls.size(), 1u);
  EXPECT_EQ(desktop_->openedUrls[0], QUrl(QStringLiteral("https://store.example.org/review/brimwald")));
  // Another sender does nothing.
  pane->buttonAction(pane);
  // The action picks its work by the sender, so the pane itself, being neither button, must leave
  // both counts at one.
  EXPECT_EQ(desktop_->openedUrls.size(), 1u);
  EXPECT_EQ(desktop_->emails.size(), 1u);
}

TEST_F(RatePrefsTest, WithoutAnHttpsStorePageTheRateButtonIsHidden) {
  // The scheme alone does not decide: http and a store scheme are refused, and so is an https
  // address that has no host.
  for (const QString& address : {QString(), QStringLiteral("http://store.example.org/review"),
                                 QStringLiteral("macappstore://store/review"), QStringLiteral("https://")}) {
    SCOPED_TRACE(address.toStdString());
    storeReviewAddress_ = address;
    // The old window goes after the address is changed, so that showOn() builds a new one that
    // sees the new address.
    window_.reset();
    showOn("rate");
    RatingPrefsViewController* pane = tabs().ratingPane();
    EXPECT_FALSE(pane->rateButton()->isVisible());
    EXPECT_TRUE(pane->feedbackButton()->isVisible());
    // Calls the action directly with the hidden button as sender, so hiding the button is not
    // enough: the action itself must open nothing for such an address.
    pane->buttonAction(pane->rateButton());
    EXPECT_TRUE(desktop_->openedUrls.empty());
  }
  savePrefsScreenshot(window_.get(), QStringLiteral("prefs_rate_feedback_only"));
}

TEST(RatingPrompt, CancelEndsWithZeroAndContinueWithOne) {
  struct Case {
    bool proceed;
    int code;
  };
  for (const Case& c : {Case{false, 0}, Case{true, 1}}) {
    // Each round uses a new prompt, so the code of the first cannot carry over to the second.
    RatingPromptViewController prompt;
    EXPECT_EQ(prompt.cancelButton()->color(), QColor(Qt::white));
    EXPECT_DOUBLE_EQ(prompt.continueButton()->heightAdjustment(), 4.0);
    prompt.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&prompt));
    savePrefsScreenshot(&prompt, QStringLiteral("rating_prompt"));
    (c.proceed ? prompt.continueButton() : prompt.cancelButton())->click();
    // A click has to do both things, set the code and close the prompt, for Cancel as well as for
    // Continue.
    EXPECT_EQ(prompt.result(), c.code);
    EXPECT_FALSE(prompt.isVisible());
  }
}

}  // namespace
}  // namespace brimwald::test
