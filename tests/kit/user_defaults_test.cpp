// User defaults: registered values, coercions, the file, colours and paragraph styles, bindings.
#include "kit/UserDefaults.h"

#include "support/TestEnvironment.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace brimwald {
namespace {

// Gives each test a private folder. GoogleTest builds a fresh fixture object for every TEST_F, so
// the settings file that one test writes cannot be read by the next.
class UserDefaultsTest : public ::testing::Test {
 protected:
  QString path() const { return dir_.path() + "/Brimwald.conf"; }
  // Reads what is on disk, so a test calls synchronize() first. A file that cannot be opened gives
  // an empty array, which means a check that some text is absent would also pass when nothing was
  // written at all.
  QByteArray fileBytes() const {
    QFile file(path());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  // Mixes booleans, integers, a double and a text, and includes zeros, so a registered 0 is
  // covered as well as values that differ from the fallback of an unregistered key.
  QVariantMap registered() const {
    return {{"ShowNoteDeletionConfirmation", true}, {"UITextSize", 1},      {"EntryFontSizeConstant", 5},
            {"UpdaterFrequency", 7},               {"LastCloudKitSyncStatus", 0.0}, {"UpdaterIgnoreMinorVersion", ""},
            {"DefaultEntryFontSize", 0}};
  }

  // Removes the folder and its contents when the fixture is destroyed. A UserDefaults local to a
  // test body is gone by then.
  QTemporaryDir dir_;
};

TEST_F(UserDefaultsTest, RegisteredValuesAnswerAndNeverReachTheFile) {
  UserDefaults defaults(path());
  defaults.registerDefaults(registered());
  EXPECT_TRUE(defaults.boolValue("ShowNoteDeletionConfirmation"));
  EXPECT_EQ(defaults.integer("UpdaterFrequency"), 7);
  EXPECT_EQ(defaults.integer("UITextSize"), 1);
  EXPECT_EQ(defaults.doubleValue("DefaultEntryFontSize"), 0.0);  // an integer read as a double
  EXPECT_EQ(defaults.string("UpdaterIgnoreMinorVersion"), QString(""));
  // Unregistered keys answer nothing, 0 and false.
  EXPECT_FALSE(defaults.string("DefaultEntryFontName").has_value());
  EXPECT_FALSE(defaults.boolValue("SyncBarDisabled"));
  EXPECT_EQ(defaults.integer("Missing"), 0);
  EXPECT_FALSE(defaults.color("DefaultEntryTextColor").has_value());

  // One real write is needed so that there is a file to inspect. Its key is not among the
  // registered ones.
  defaults.set("LatestAppVersionNumber", "1.0");
  defaults.synchronize();
  const QByteArray bytes = fileBytes();
  // Guards the loop after it: this fails if the file is missing or empty, a state in which every
  // absence check would pass.
  EXPECT_TRUE(bytes.contains("LatestAppVersionNumber"));
  for (const QString& key : registered().keys()) EXPECT_FALSE(bytes.contains(key.toUtf8())) << key.toStdString();
}

// Registered values act as a layer beneath the stored ones. Removing a stored value uncovers the
// registered one, and reverting does the same for the registered keys while a stored key without a
// registered value stays.
TEST_F(UserDefaultsTest, SetThenRemoveRestoresTheRegisteredValueAndRevertKeepsOtherKeys) {
  UserDefaults defaults(path());
  defaults.registerDefaults(registered());
  QSignalSpy changed(&defaults, &UserDefaults::changed);

  defaults.set("ShowNoteDeletionConfirmation", false);
  EXPECT_FALSE(defaults.boolValue("ShowNoteDeletionConfirmation"));
  defaults.remove("ShowNoteDeletionConfirmation");
  EXPECT_TRUE(defaults.boolValue("ShowNoteDeletionConfirmation"));

  defaults.set("ShowNoteDeletionConfirmation", false);
  defaults.set("UpdaterFrequency", 0);
  // Has no registered value, so the revert has nothing to return it to and must leave "Work" in
  // place.
  defaults.set("LastAssignedTagName", "Work");
  defaults.revertToInitialValues();
  EXPECT_TRUE(defaults.boolValue("ShowNoteDeletionConfirmation"));
  EXPECT_EQ(defaults.integer("UpdaterFrequency"), 7);
  EXPECT_EQ(defaults.string("LastAssignedTagName"), QString("Work"));
  // Six calls have altered the defaults by now: four sets besides one remove and one revert would
  // be seven, so count them as set, remove, set, set, set, revert. The check is a lower bound and
  // does not fix how many signals a revert sends.
  EXPECT_GE(changed.count(), 5);

  // The reverted key must be gone from the file, not written there with its initial value.
  // Otherwise a later change of the registered value would stay hidden behind the stored copy.
  defaults.synchronize();
  EXPECT_FALSE(fileBytes().contains("ShowNoteDeletionConfirmation"));
  EXPECT_TRUE(fileBytes().contains("LastAssignedTagName"));
}

// In a text file the types are lost, so what comes back depends on the getters' coercions. The
// inner scope destroys the writing object before the file is copied.
TEST_F(UserDefaultsTest, ValuesSurviveAReopenWithTheirCoercions) {
  {
    UserDefaults defaults(path());
    defaults.set("aBool", true);
    defaults.set("anInt", 42);
    defaults.set("aDouble", 1765000000.25);
    // The comma matters because a comma also separates list items in the settings text. Without
    // quoting, this value would come back as a list of two.
    defaults.set("aString", "text, with comma");
    defaults.set("aList", QStringList{"a", "b"});
    // A list of one looks like a plain text once written, so stringList() has to turn a single
    // text back into a list with one item.
    defaults.set("oneItemList", QStringList{"only"});
    defaults.synchronize();
  }
  // Another process reads the file as text: make QSettings forget its cache.
  QFile file(path());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();
  file.close();
  // QSettings objects in one process share their data per file path. A copy under a new name has
  // no shared data yet, so its values must be parsed from the bytes.
  const QString copy = dir_.path() + "/Copy.conf";
  QFile out(copy);
  ASSERT_TRUE(out.open(QIODevice::WriteOnly));
  out.write(bytes);
  out.close();

  UserDefaults reopened(copy);
  EXPECT_TRUE(reopened.boolValue("aBool"));
  EXPECT_EQ(reopened.integer("aBool"), 1);
  EXPECT_EQ(reopened.integer("anInt"), 42);
  EXPECT_EQ(reopened.doubleValue("anInt"), 42.0);
  EXPECT_EQ(reopened.doubleValue("aDouble"), 1765000000.25);
  // The fraction is dropped: 1765000000.25 reads as 1765000000.
  EXPECT_EQ(reopened.integer("aDouble"), 1765000000);
  EXPECT_EQ(reopened.string("aString"), QString("text, with comma"));
  EXPECT_EQ(reopened.stringList("aList"), (QStringList{"a", "b"}));
  EXPECT_EQ(reopened.stringList("oneItemList"), QStringList{"only"});
  // A list is not joined or cut down to its first item when a single text is asked for. It reads
  // as no value.
  EXPECT_FALSE(reopened.string("aList").has_value());
}

// Pins the three static coercions without any file. Each row holds one value and what it must give
// as a boolean, an integer and a double.
TEST(UserDefaultsCoercion, TextAndNumbersAsThePlatformRead) {
  struct Case {
    QVariant value;
    bool asBool;
    qint64 asInteger;
    double asDouble;
  };
  // Text is read from its leading number: "3.7" gives 3 and 3.7, and "  -0.5x" skips the spaces,
  // ignores the x and gives 0 and -0.5. Words such as "YES" and "true" count as 1, while "word"
  // counts as 0. Numbers are cut towards zero, so 2.9 becomes 2, yet any of the non-zero numeric
  // variants here is true.
  const Case cases[] = {
      {QVariant(), false, 0, 0},          {QVariant("true"), true, 1, 1},  {QVariant("false"), false, 0, 0},
      {QVariant("YES"), true, 1, 1},      {QVariant("3.7"), true, 3, 3.7}, {QVariant("  -0.5x"), false, 0, -0.5},
      {QVariant("007"), true, 7, 7},      {QVariant("word"), false, 0, 0}, {QVariant(2.9), true, 2, 2.9},
      {QVariant(qint64(-4)), true, -4, -4}, {QVariant(false), false, 0, 0},
  };
  for (const Case& c : cases) {
    // Names the value in a failure message, since the checks themselves are the same for every
    // row.
    SCOPED_TRACE(c.value.toString().toStdString());
    EXPECT_EQ(UserDefaults::toBool(c.value), c.asBool);
    EXPECT_EQ(UserDefaults::toInteger(c.value), c.asInteger);
    EXPECT_DOUBLE_EQ(UserDefaults::toDouble(c.value), c.asDouble);
  }
}

// Covers both directions of the stored forms: what the setters write must read back equal, and
// text or other types that do not fit the form must give no value instead of a partly filled one.
TEST_F(UserDefaultsTest, ColoursAndParagraphStylesRoundTripAndDamagedDataReadsAsNothing) {
  UserDefaults defaults(path());
  defaults.setColor("DefaultEntryTextColor", RgbaColor{237, 94, 27, 128});
  EXPECT_EQ(defaults.color("DefaultEntryTextColor"), (RgbaColor{237, 94, 27, 128}));
  ParagraphStyle style;
  style.alignment = TextAlignment::Justified;
  style.baseWritingDirection = WritingDirection::RightToLeft;
  style.firstLineHeadIndent = 12.5;
  style.paragraphSpacing = 4;
  style.tabStops = {{36, TabAlignment::Right}, {72, TabAlignment::Decimal}};
  defaults.setParagraphStyle("DefaultEntryParagraphStyle", style);
  EXPECT_EQ(defaults.paragraphStyle("DefaultEntryParagraphStyle"), style);
  defaults.setParagraphStyle("Plain", ParagraphStyle());
  EXPECT_EQ(defaults.paragraphStyle("Plain"), ParagraphStyle());
  // Setting no colour removes the key, so nothing remains stored under it.
  defaults.setColor("DefaultEntryTextColor", std::nullopt);
  EXPECT_FALSE(defaults.hasStoredValue("DefaultEntryTextColor"));

  // Each entry breaks the form in one way, among them a component missing, 256 above the 8-bit
  // range, the prefix without its "a", a negative number and a trailing space. The parser must
  // match the whole text.
  const char* damagedColours[] = {"rgba(1,2,3)", "rgba(1,2,3,256)", "rgb(1,2,3,4)", "", "rgba(-1,2,3,4)",
                                  "rgba(1,2,3,4) "};
  for (const char* text : damagedColours) {
    defaults.set("DefaultEntryTextColor", QString(text));
    EXPECT_FALSE(defaults.color("DefaultEntryTextColor").has_value()) << text;
  }
  // The length is given because the first byte is zero and would otherwise end the data at once.
  defaults.set("DefaultEntryTextColor", QByteArray("\x00\x01binary", 8));
  EXPECT_FALSE(defaults.color("DefaultEntryTextColor").has_value());
  defaults.set("DefaultEntryTextColor", 12);
  EXPECT_FALSE(defaults.color("DefaultEntryTextColor").has_value());

  // Covers a missing or cut-off body, an array where an object belongs, another or no prefix,
  // unknown words, a quoted number and a tab stop with just one element. One bad field rejects the
  // whole style.
  const char* damagedStyles[] = {"ps1:", "ps1:{", "ps1:[]", "ps2:{}", "{}", "ps1:{\"align\":\"middle\"}",
                                 "ps1:{\"head\":\"5\"}", "ps1:{\"tabs\":[[1]]}", "ps1:{\"tabs\":[[1,\"up\"]]}"};
  for (const char* text : damagedStyles) {
    defaults.set("DefaultEntryParagraphStyle", QString(text));
    EXPECT_FALSE(defaults.paragraphStyle("DefaultEntryParagraphStyle").has_value()) << text;
  }
}

TEST_F(UserDefaultsTest, BindingsShowAndWriteTheirKeys) {
  // Declared before the widgets, so it is destroyed after them and outlives everything bound to
  // it.
  UserDefaults defaults(path());
  defaults.registerDefaults({{"UseDarkUITheme", true}, {"UITextSize", 1}, {"EntryFontSizeConstant", 5},
                             {"SyncBarDisabled", false}});
  QCheckBox dark;
  QCheckBox syncBar;  // shows the negation: "Show sync bar"
  QComboBox size;
  // The items have to exist before the binding shows the stored index, because an empty combo box
  // has no index 1 to select.
  size.addItems({"Small", "Medium", "Large"});
  QSlider slider;
  slider.setRange(1, 9);
  QLabel label;
  // Turns the stored number into the text to show, so 5 becomes "10". The label binding finds it
  // by this name.
  UserDefaults::registerValueTransformer("Doubled", {[](const QVariant& v) {
                                                       return QVariant(QString::number(UserDefaults::toInteger(v) * 2));
                                                     },
                                                     {}});
  bindCheckBox(&dark, "UseDarkUITheme", false, &defaults);
  // The third argument turns on the negation: a stored false shows as checked, and a click that
  // clears the box stores true.
  bindCheckBox(&syncBar, "SyncBarDisabled", true, &defaults);
  bindComboBox(&size, "UITextSize", &defaults);
  bindSlider(&slider, "EntryFontSizeConstant", &defaults);
  bindLabel(&label, "EntryFontSizeConstant", "Doubled", &defaults);

  EXPECT_TRUE(dark.isChecked());
  EXPECT_TRUE(syncBar.isChecked());
  EXPECT_EQ(size.currentIndex(), 1);
  EXPECT_EQ(slider.value(), 5);
  EXPECT_EQ(label.text(), "10");

  syncBar.click();
  EXPECT_TRUE(defaults.boolValue("SyncBarDisabled"));
  size.setCurrentIndex(2);
  EXPECT_EQ(defaults.integer("UITextSize"), 2);
  // One move tests the whole loop: the slider writes 8, the change reaches the label bound to the
  // same key, and the transformer makes it "16".
  slider.setValue(8);
  EXPECT_EQ(defaults.integer("EntryFontSizeConstant"), 8);
  EXPECT_EQ(label.text(), "16");

  // From here the changes go the other way, from the defaults to the widgets. The revert must
  // refresh every bound control whose key it restores.
  defaults.set("UseDarkUITheme", false);
  EXPECT_FALSE(dark.isChecked());
  defaults.revertToInitialValues();
  EXPECT_TRUE(dark.isChecked());
  EXPECT_EQ(size.currentIndex(), 1);
  EXPECT_EQ(slider.value(), 5);
}

TEST(UserDefaultsStandard, LivesInTheConfigurationFolder) {
  test::ScopedXdgEnvironment environment;
  // Takes the shared instance out so that standard() is set up anew against the temporary
  // configuration folder. The previous one is kept and put back in the last line, which is reached
  // even after a failed check because EXPECT does not leave the test.
  auto previous = UserDefaults::setStandard(nullptr);
  EXPECT_EQ(UserDefaults::defaultFilePath(), environment.configHome() + "/Brimwald/Brimwald.conf");
  UserDefaults::standard().set("LatestAppVersionNumber", "2.0");
  UserDefaults::standard().synchronize();
  EXPECT_TRUE(QFile::exists(environment.configHome() + "/Brimwald/Brimwald.conf"));
  // The sync engine writes through the same settings object.
  UserDefaults::standard().settings()->setValue("LastCloudKitSyncStatus", 1765000000.5);
  // The value was written past UserDefaults, so reading it back shows that the getter looks at the
  // live settings and not at a copy of its own.
  EXPECT_EQ(UserDefaults::standard().doubleValue("LastCloudKitSyncStatus"), 1765000000.5);
  UserDefaults::setStandard(previous);
}

}  // namespace
}  // namespace brimwald
