// The XML property-list reader: every value type, nesting, and documents that must be refused
// whole.
#include <gtest/gtest.h>

#include "foundation/PropertyList.h"
#include "support/ChildProcessProbe.h"

#include <QDateTime>
#include <QTimeZone>
#include <QVariantList>
#include <QVariantMap>

namespace brimwald {
namespace {

// Feeds property-list text to PropertyList::read and compares the QVariant tree, or the refusal,
// that comes back. wrap puts a body behind an XML declaration and a plain external DOCTYPE, so the
// accepted documents, bar one bare string, also pass through the declaration that the last test
// refuses once it has an internal subset. A refusal is an empty optional, and the malformed cases
// must also fill the error string. The hostile declarations are read in a child process, where
// time and peak memory can be measured apart from the test run.
QByteArray wrap(const QByteArray& body) {
  return QByteArray(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n") +
         body + "\n</plist>\n";
}

TEST(PropertyListTest, ReadsEveryValueType) {
  // The comment, the line breaks between elements and the split base64 text sit where a reader
  // could mistake them for content.
  const QByteArray document = wrap(R"(
<dict>
  <!-- a comment -->
  <key>Brimwald</key>
  <dict>
    <key>2</key>
    <dict>
      <key>CurrentVersion</key><string>2.5 &amp; more</string>
      <key>Empty</key><string/>
      <key>Count</key><integer>-42</integer>
      <key>Hex</key><integer>0x1F</integer>
      <key>Big</key><integer>9223372036854775807</integer>
      <key>Price</key><real>19.5</real>
      <key>Yes</key><true/>
      <key>No</key><false/>
      <key>MinorReleaseDate</key><date>2018-03-07T12:30:05Z</date>
      <key>Blob</key><data>
        aGVs
        bG8=
      </data>
      <key>List</key><array><string>a</string><integer>1</integer><array/><dict/></array>
    </dict>
  </dict>
</dict>)");
  QString error;
  const auto value = PropertyList::read(document, &error);
  ASSERT_TRUE(value.has_value()) << error.toStdString();
  ASSERT_EQ(value->typeId(), QMetaType::QVariantMap);
  // A missing level yields an empty map here, so a wrong tree shows up as failed comparisons below
  // and not as a crash.
  const QVariantMap line = value->toMap()["Brimwald"].toMap()["2"].toMap();
  EXPECT_EQ(line["CurrentVersion"], QVariant(QStringLiteral("2.5 & more")));
  EXPECT_EQ(line["Empty"], QVariant(QString()));
  // The type is checked as well, so an empty element has to come back as a string.
  EXPECT_EQ(line["Empty"].typeId(), QMetaType::QString);
  EXPECT_EQ(line["Count"], QVariant(qlonglong(-42)));
  // Hexadecimal is accepted: 0x1F is 1 * 16 + 15 = 31.
  EXPECT_EQ(line["Hex"], QVariant(qlonglong(31)));
  // The largest signed 64-bit value. A reader that went through double would round it up by one.
  EXPECT_EQ(line["Big"], QVariant(qlonglong(9223372036854775807LL)));
  EXPECT_EQ(line["Price"], QVariant(19.5));
  EXPECT_EQ(line["Yes"], QVariant(true));
  EXPECT_EQ(line["No"], QVariant(false));
  EXPECT_EQ(line["MinorReleaseDate"].typeId(), QMetaType::QDateTime);
  // The trailing Z means UTC. Read as local time, the value would be off by the machine's offset.
  EXPECT_EQ(line["MinorReleaseDate"].toDateTime(), QDateTime(QDate(2018, 3, 7), QTime(12, 30, 5), QTimeZone::utc()));
  // The two lines join to aGVsbG8=, so white space inside the data element has to be dropped
  // before decoding.
  EXPECT_EQ(line["Blob"], QVariant(QByteArray("hello")));
  const QVariantList list = line["List"].toList();
  // Fatal, because the indexing below must not run past the end of a shorter list.
  ASSERT_EQ(list.size(), 4);
  EXPECT_EQ(list[0], QVariant(QStringLiteral("a")));
  EXPECT_EQ(list[1], QVariant(qlonglong(1)));
  // Empty containers keep their own types.
  EXPECT_EQ(list[2].typeId(), QMetaType::QVariantList);
  EXPECT_EQ(list[3].typeId(), QMetaType::QVariantMap);
}

TEST(PropertyListTest, TheWrapperIsOptionalAndTheRootMayBeAnyValue) {
  EXPECT_EQ(PropertyList::read("<string>bare</string>"), std::optional<QVariant>(QStringLiteral("bare")));
  EXPECT_EQ(PropertyList::read(wrap("<integer>7</integer>")), std::optional<QVariant>(qlonglong(7)));
  const auto array = PropertyList::read(wrap("<array><true/><false/></array>"));
  ASSERT_TRUE(array.has_value());
  // The extra parentheses keep the comma in the braced list from splitting the macro's arguments.
  EXPECT_EQ(array->toList(), (QVariantList{true, false}));
}

TEST(PropertyListTest, RefusesMalformedDocumentsWhole) {
  // Several cases hold a good value beside the bad part, such as the first of two root strings or
  // the string after stray text. A reader that returned what it could salvage would fail here.
  const char* cases[] = {
      "",
      "not xml at all",
      "<plist><dict><key>a</key><string>unclosed</dict></plist>",
      "<plist><dict><key>a</key></dict></plist>",                            // key without value
      "<plist><dict><string>no key</string></dict></plist>",                 // value without key
      "<plist><dict><key>a</key><unknown/></dict></plist>",                  // unknown element
      "<plist><integer>12abc</integer></plist>",
      "<plist><integer></integer></plist>",
      "<plist><integer>99999999999999999999999</integer></plist>",
      "<plist><real>fast</real></plist>",
      "<plist><date>yesterday</date></plist>",
      "<plist><date>2018-03-07T12:30:05</date></plist>",                     // no zone
      "<plist><data>!!!notbase64</data></plist>",
      "<plist><true>yes</true></plist>",
      "<plist><string>a<b/></string></plist>",
      "<plist><array>text between<string>a</string></array></plist>",
      "<plist><string>one</string><string>two</string></plist>",
      "<plist></plist>",
      "<plist><string>a</string></plist><string>after</string>",
      "<plist><string>&undeclared;</string></plist>",
  };
  for (const char* text : cases) {
    // A new string for each case, so a message left by an earlier one cannot satisfy the check.
    QString error;
    EXPECT_FALSE(PropertyList::read(QByteArray(text), &error).has_value()) << text;
    EXPECT_FALSE(error.isEmpty()) << text;
  }
}

TEST(PropertyListTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // The limit is inclusive: kMaximumDepth nested arrays still read and one more is refused. The
  // plist element around them does not use up a level.
  const int depth = PropertyList::kMaximumDepth + 1;
  QByteArray within = QByteArray("<array>").repeated(PropertyList::kMaximumDepth) + QByteArray("</array>").repeated(PropertyList::kMaximumDepth);
  EXPECT_TRUE(PropertyList::read(wrap(within)).has_value());
  QByteArray beyond = QByteArray("<array>").repeated(depth) + QByteArray("</array>").repeated(depth);
  EXPECT_FALSE(PropertyList::read(wrap(beyond)).has_value());
  // No array is closed here, so the document is unfinished as well as too deep. What matters is
  // that the call returns at all.
  QByteArray huge = QByteArray("<array>").repeated(100000);
  EXPECT_FALSE(PropertyList::read(wrap(huge)).has_value());
}

TEST(PropertyListTest, DeclarationsAreRefusedAtOnce) {
  // The update feed's bomb: 604 KB whose one 4,000-character entity is used 200,000 times (800
  // million characters once expanded).
  const QByteArray bomb = "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY a \"" + QByteArray(4000, 'a') +
                          "\">]>\n<plist><dict><key>Brimwald</key><string>" + QByteArray("&a;").repeated(200000) +
                          "</string></dict></plist>";
  QByteArray laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [\n<!ENTITY a0 \"aaaaaaaaaa\">\n";
  // Each entity is ten copies of the one before. a0 has 10 characters, a1 has 100, and a9 would
  // expand to 10 billion from a document of well under a kilobyte or two.
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY a" + QByteArray::number(i) + " \"" +
              QByteArray("&a" + QByteArray::number(i - 1) + ";").repeated(10) + "\">\n";
  }
  laughs += "]>\n<plist><string>&a9;</string></plist>";
  // The unused entity and the empty subset expand to nothing, so the refusal has to come from the
  // declaration itself and not from counting expansions.
  const struct {
    const char* name;
    QByteArray document;
  } cases[] = {
      {"an entity used 200,000 times", bomb},
      {"entities of entities", laughs},
      {"an unused entity", "<!DOCTYPE plist [<!ENTITY a \"x\">]><plist><string>s</string></plist>"},
      {"an empty internal subset", "<!DOCTYPE plist []><plist><string>s</string></plist>"},
      {"a notation", "<!DOCTYPE plist [<!NOTATION n SYSTEM \"n\">]><plist><string>s</string></plist>"},
      {"an external entity", "<!DOCTYPE plist [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><plist><string>&e;</string></plist>"},
  };
  for (const auto& c : cases) {
    // The child hands back the error text. A successful read returns a word without the expected
    // phrase, so it fails the check on the message below.
    const test::ChildRun run = test::runInChildProcess([&] {
      QString error;
      const auto value = PropertyList::read(c.document, &error);
      return value ? QByteArray("read") : error.toUtf8();
    });
    ASSERT_TRUE(run.finished) << c.name;
    EXPECT_TRUE(run.result.contains("document type declaration")) << c.name << ": " << run.result.constData();
    EXPECT_LT(run.cpuSeconds, 5.0) << c.name;  // a failure guard: each ends in microseconds
    EXPECT_LT(run.peakMiB, test::memoryBoundMiB(16)) << c.name;
  }
  // The plain declaration that property lists begin with still reads (as every document above).
  EXPECT_TRUE(PropertyList::read(wrap("<string>s</string>")).has_value());
}

}  // namespace
}  // namespace brimwald
