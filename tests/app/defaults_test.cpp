// User defaults of the application and the default attributes of new note text.
#include "app/DefaultEntryAttributes.h"
#include "app/UserDefaultsKeys.h"
#include "foundation/NotificationCenter.h"
#include "kit/UserDefaults.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

namespace brimwald {
namespace {

// Checks the application's default settings and the text attributes of new notes, which are read
// from and stored in those same settings. Each test starts from a settings file of its own in a
// temporary folder. SetUp opens the file and then registers the initial values, so a read answers
// what was stored, or else the registered value. The later tests go both ways through one store:
// defaultEntryTextAttributes builds attributes from the settings, and
// setDefaultEntryTextAttributesFromText writes the settings from a text and posts a notification.
class DefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    defaults_ = std::make_shared<UserDefaults>(dir_.path() + QStringLiteral("/Brimwald.conf"));
    setupDefaults(*defaults_);
  }
  // Declared before defaults_, so it is destroyed after it: the fixture lets go of the store
  // before the folder is removed.
  QTemporaryDir dir_;
  std::shared_ptr<UserDefaults> defaults_;
};

TEST_F(DefaultsTest, KeysAndRegisteredValues) {
  EXPECT_EQ(allUserDefaultsKeys().size(), 35);
  QStringList keys = allUserDefaultsKeys();
  // removeDuplicates edits the list in place and returns how many entries it took out, hence the
  // copy and the expected 0.
  EXPECT_EQ(keys.removeDuplicates(), 0);
  const QVariantMap registered = userDefaultsRegistrationDictionary();
  // Six fewer than the 35 keys: the ones listed below have no registered value. A new key with a
  // registered value raises both counts, one without raises only the first.
  EXPECT_EQ(registered.size(), 29);
  for (const QString& key : registered.keys()) EXPECT_TRUE(allUserDefaultsKeys().contains(key)) << key.toStdString();
  using K = UserDefaultsKeys;
  for (const QString& key : {K::DefaultEntryFontName, K::DefaultEntryTextColor, K::DefaultEntryParagraphStyle,
                             K::SelectedCalendarIdentifiers, K::LastAssignedTagName, K::LatestAppVersionNumber}) {
    EXPECT_FALSE(registered.contains(key)) << key.toStdString();
  }
  EXPECT_FALSE(registered.contains(QStringLiteral("NSQuitAlwaysKeepsWindows")));
}

TEST_F(DefaultsTest, FreshValues) {
  using K = UserDefaultsKeys;
  // Nothing has been stored yet, so each true here comes from the registration.
  for (const QString& key : {K::ShowNoteDeletionConfirmation, K::ShowPhotoDeletionConfirmation,
                             K::ShowEmptyTrashConfirmation, K::ShowLargeAttachmentConfirmation,
                             K::ShowQuitWhileSyncingConfirmation, K::CreateNotesInViewerWindow, K::UseDarkUITheme,
                             K::AskToEnableHelperApplicationLoginItem, K::AskToDisableHelperApplicationLoginItem}) {
    EXPECT_TRUE(defaults_->boolValue(key)) << key.toStdString();
  }
  for (const QString& key : {K::DebugLoggingEnabled, K::SecurePasswordEntry, K::UnboldFirstLineOfText,
                             K::SyncBarDisabled, K::UsePhotoWindowAutoSaveName, K::UpdaterAskedForPermission,
                             K::DefaultEntryUnderline, K::DefaultEntryStrikethrough,
                             K::EnableHelperApplicationLoginItem}) {
    EXPECT_FALSE(defaults_->boolValue(key)) << key.toStdString();
  }
  EXPECT_EQ(defaults_->integer(K::UpdaterFrequency), 7);
  EXPECT_EQ(defaults_->integer(K::UITextSize), 1);
  EXPECT_EQ(defaults_->integer(K::EntryFontSizeConstant), 5);
  EXPECT_EQ(defaults_->doubleValue(K::LastCloudKitSyncStatus), 0.0);
  EXPECT_EQ(defaults_->doubleValue(K::UpdaterLastChecked), 0.0);
  // An empty optional never equals a plain value, so this key must answer a text, unlike the two
  // keys below, which answer nothing.
  EXPECT_EQ(defaults_->string(K::UpdaterIgnoreMinorVersion), QString());
  EXPECT_FALSE(defaults_->string(K::DefaultEntryFontName).has_value());
  EXPECT_FALSE(defaults_->string(K::LastAssignedTagName).has_value());
  // Registered as the integer 0, read as a float.
  EXPECT_EQ(defaults_->object(K::DefaultEntryFontSize).typeId(), QMetaType::Int);
  // A size of 0 means that none was chosen: defaultEntryTextAttributes turns it into 12 points, as
  // the table further down checks.
  EXPECT_EQ(defaults_->floatValue(K::DefaultEntryFontSize), 0.0f);
  // Registered values are never written to the file.
  defaults_->synchronize();
  EXPECT_FALSE(defaults_->hasStoredValue(K::UITextSize));
}

TEST_F(DefaultsTest, SetThenRemoveAnswersTheRegisteredValueAgain) {
  using K = UserDefaultsKeys;
  // Both stored values differ from the registered ones (30 against 7, false against true), so each
  // read shows which of the two answered.
  defaults_->set(K::UpdaterFrequency, 30);
  defaults_->set(K::ShowEmptyTrashConfirmation, false);
  EXPECT_EQ(defaults_->integer(K::UpdaterFrequency), 30);
  EXPECT_FALSE(defaults_->boolValue(K::ShowEmptyTrashConfirmation));
  // Removing drops only the stored value. The registration stays in the store, so no second
  // setupDefaults is needed.
  defaults_->remove(K::UpdaterFrequency);
  defaults_->remove(K::ShowEmptyTrashConfirmation);
  EXPECT_EQ(defaults_->integer(K::UpdaterFrequency), 7);
  EXPECT_TRUE(defaults_->boolValue(K::ShowEmptyTrashConfirmation));
}

TEST_F(DefaultsTest, RevertKeepsTheUnregisteredKeys) {
  using K = UserDefaultsKeys;
  defaults_->set(K::ShowNoteDeletionConfirmation, false);
  defaults_->set(K::UITextSize, 2);
  defaults_->set(K::DefaultEntryFontName, QStringLiteral("DejaVuSans"));
  defaults_->set(K::LastAssignedTagName, QStringLiteral("travel"));
  // Only keys with a registered value go back: UITextSize falls from 2 to 1, while the font name
  // and the tag name, which have no initial value to return to, keep what was stored.
  defaults_->revertToInitialValues();
  EXPECT_TRUE(defaults_->boolValue(K::ShowNoteDeletionConfirmation));
  EXPECT_EQ(defaults_->integer(K::UITextSize), 1);
  EXPECT_EQ(defaults_->string(K::DefaultEntryFontName), QStringLiteral("DejaVuSans"));
  EXPECT_EQ(defaults_->string(K::LastAssignedTagName), QStringLiteral("travel"));
}

// ---- default entry attributes

TEST_F(DefaultsTest, EntryAttributesTable) {
  using K = UserDefaultsKeys;
  struct Case {
    const char* name;
    // Stores the case's setting after the registration; the first case stores nothing and so shows
    // the plain defaults.
    std::function<void(UserDefaults&)> store;
    double size;
    UnderlineStyle underline;
  };
  // Sizes of 0 and below both give 12 points, while 9.5 is taken as it is, without rounding. The
  // size does not affect the underline, nor the underline the size.
  const std::vector<Case> cases = {
      {"nothing stored", [](UserDefaults&) {}, 12.0, UnderlineStyle::None},
      {"size 0", [](UserDefaults& d) { d.set(K::DefaultEntryFontSize, 0.0); }, 12.0, UnderlineStyle::None},
      {"size below 0", [](UserDefaults& d) { d.set(K::DefaultEntryFontSize, -3.0); }, 12.0, UnderlineStyle::None},
      {"size 9.5", [](UserDefaults& d) { d.set(K::DefaultEntryFontSize, 9.5); }, 9.5, UnderlineStyle::None},
      {"underline", [](UserDefaults& d) { d.set(K::DefaultEntryUnderline, true); }, 12.0, UnderlineStyle::Single},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a file named after it, so a size or underline stored by one case cannot show
    // up in the next.
    UserDefaults defaults(dir_.path() + QStringLiteral("/") + QString::fromLatin1(c.name) + QStringLiteral(".conf"));
    setupDefaults(defaults);
    c.store(defaults);
    const Attributes attributes = defaultEntryTextAttributes(&defaults);
    ASSERT_TRUE(attributes.font.has_value());
    EXPECT_DOUBLE_EQ(attributes.font->pointSize, c.size);
    // The text colour has no registered value, so opaque black is what the function itself falls
    // back to. The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(attributes.foregroundColor, (RgbaColor{0, 0, 0, 255}));
    EXPECT_EQ(attributes.paragraphStyle, ParagraphStyle{});
    EXPECT_EQ(attributes.underline, c.underline);
    EXPECT_EQ(attributes.strikethrough, StrikethroughStyle::None);
    EXPECT_TRUE(attributes.link.isEmpty());
  }
}

TEST_F(DefaultsTest, UnknownFontNameGivesTheApplicationFontAndStaysStored) {
  using K = UserDefaultsKeys;
  defaults_->set(K::DefaultEntryFontName, QStringLiteral("NoSuchFont-Regular"));
  defaults_->set(K::DefaultEntryFontSize, 14.0);
  const Attributes attributes = defaultEntryTextAttributes(defaults_.get());
  // Only the font is replaced: the stored 14 points still apply, not the 12 used when no size is
  // stored.
  EXPECT_EQ(*attributes.font, applicationFontOfSize(14.0));
  // Reading the attributes must not write the replacement font back over the stored name.
  EXPECT_EQ(defaults_->string(K::DefaultEntryFontName), QStringLiteral("NoSuchFont-Regular"));
}

TEST_F(DefaultsTest, StoringFromTextReadsBackAndPostsOnce) {
  using K = UserDefaultsKeys;
  int posts = 0;
  // Bound to the sender that the attribute code posts with. The handler counts into posts by
  // reference, so posts is declared first and outlives the token.
  auto token = NotificationCenter::defaultCenter().addObserver(
      QString::fromLatin1(kDefaultEntryFontChangedNotification), defaultEntryAttributesSender(),
      [&](const Notification&) { ++posts; });
  QSignalSpy changed(defaults_.get(), &UserDefaults::changed);

  Attributes attributes;
  Font font;
  font.family = QStringLiteral("DejaVu Sans");
  font.face = QStringLiteral("DejaVuSans-Bold");
  font.weight = 700;
  font.pointSize = 15.5;
  attributes.font = font;
  attributes.foregroundColor = RgbaColor{10, 20, 30, 255};
  attributes.paragraphStyle.alignment = TextAlignment::Center;
  attributes.underline = UnderlineStyle::Double;
  attributes.strikethrough = StrikethroughStyle::Single;
  setDefaultEntryTextAttributesFromText(AttributedString(QStringLiteral("Sample"), attributes), defaults_.get());
  EXPECT_EQ(posts, 1);
  // One call writes several keys, so the number of change signals is left open, while the
  // notification above must come exactly once per call.
  EXPECT_GT(changed.count(), 0);
  // The face name is stored, not the family "DejaVu Sans", so the bold face is part of the name.
  EXPECT_EQ(defaults_->string(K::DefaultEntryFontName), QStringLiteral("DejaVuSans-Bold"));
  EXPECT_FLOAT_EQ(defaults_->floatValue(K::DefaultEntryFontSize), 15.5f);
  // A double underline is stored as true and read back as a single one.
  EXPECT_TRUE(defaults_->boolValue(K::DefaultEntryUnderline));
  const Attributes read = defaultEntryTextAttributes(defaults_.get());
  EXPECT_EQ(read.underline, UnderlineStyle::Single);
  EXPECT_EQ(read.strikethrough, StrikethroughStyle::Single);
  EXPECT_EQ(read.foregroundColor, (RgbaColor{10, 20, 30, 255}));
  EXPECT_EQ(read.paragraphStyle.alignment, TextAlignment::Center);
  // 15.5 has an exact binary form, so the strict comparison holds even if the size passes through
  // a float; a size such as 15.3 would not allow that.
  EXPECT_DOUBLE_EQ(read.font->pointSize, 15.5);

  // A first character without font or colour keeps name, size and colour, and resets the
  // underline and strikethrough.
  setDefaultEntryTextAttributesFromText(AttributedString(QStringLiteral(" ")), defaults_.get());
  // The second call posts again, although the font settings stay the same.
  EXPECT_EQ(posts, 2);
  EXPECT_EQ(defaults_->string(K::DefaultEntryFontName), QStringLiteral("DejaVuSans-Bold"));
  EXPECT_FLOAT_EQ(defaults_->floatValue(K::DefaultEntryFontSize), 15.5f);
  EXPECT_EQ(defaults_->color(K::DefaultEntryTextColor), (RgbaColor{10, 20, 30, 255}));
  EXPECT_FALSE(defaults_->boolValue(K::DefaultEntryUnderline));
  EXPECT_FALSE(defaults_->boolValue(K::DefaultEntryStrikethrough));
}

}  // namespace
}  // namespace brimwald
