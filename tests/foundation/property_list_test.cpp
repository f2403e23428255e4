// The XML property-list reader: every value type, nesting, and documents that must be refused
// whole.
#include <gtest/gtest.h>

#include "foundation/PropertyList.h"

#include <QDateTime>
#include <QTimeZone>
#include <QVariantList>
#include <QVariantMap>

namespace brimwald {
namespace {

QByteArray wrap(const QByteArray& body) {
  return QByteArray(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n") +
         body + "\n</plist>\n";
}

TEST(PropertyListTest, ReadsEveryValueType) {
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
  const QVariantMap line = value->toMap()["Brimwald"].toMap()["2"].toMap();
  EXPECT_EQ(line["CurrentVersion"], QVariant(QStringLiteral("2.5 & more")));
  EXPECT_EQ(line["Empty"], QVariant(QString()));
  EXPECT_EQ(line["Empty"].typeId(), QMetaType::QString);
  EXPECT_EQ(line["Count"], QVariant(qlonglong(-42)));
  EXPECT_EQ(line["Hex"], QVariant(qlonglong(31)));
  EXPECT_EQ(line["Big"], QVariant(qlonglong(9223372036854775807LL)));
  EXPECT_EQ(line["Price"], QVariant(19.5));
  EXPECT_EQ(line["Yes"], QVariant(true));
  EXPECT_EQ(line["No"], QVariant(false));
  EXPECT_EQ(line["MinorReleaseDate"].typeId(), QMetaType::QDateTime);
  EXPECT_EQ(line["MinorReleaseDate"].toDateTime(), QDateTime(QDate(2018, 3, 7), QTime(12, 30, 5), QTimeZone::utc()));
  EXPECT_EQ(line["Blob"], QVariant(QByteArray("hello")));
  const QVariantList list = line["List"].toList();
  ASSERT_EQ(list.size(), 4);
  EXPECT_EQ(list[0], QVariant(QStringLiteral("a")));
  EXPECT_EQ(list[1], QVariant(qlonglong(1)));
  EXPECT_EQ(list[2].typeId(), QMetaType::QVariantList);
  EXPECT_EQ(list[3].typeId(), QMetaType::QVariantMap);
}

TEST(PropertyListTest, TheWrapperIsOptionalAndTheRootMayBeAnyValue) {
  EXPECT_EQ(PropertyList::read("<string>bare</string>"), std::optional<QVariant>(QStringLiteral("bare")));
  EXPECT_EQ(PropertyList::read(wrap("<integer>7</integer>")), std::optional<QVariant>(qlonglong(7)));
  const auto array = PropertyList::read(wrap("<array><true/><false/></array>"));
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->toList(), (QVariantList{true, false}));
}

TEST(PropertyListTest, RefusesMalformedDocumentsWhole) {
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
    QString error;
    EXPECT_FALSE(PropertyList::read(QByteArray(text), &error).has_value()) << text;
    EXPECT_FALSE(error.isEmpty()) << text;
  }
}

TEST(PropertyListTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  const int depth = PropertyList::kMaximumDepth + 1;
  QByteArray within = QByteArray("<array>").repeated(PropertyList::kMaximumDepth) + QByteArray("</array>").repeated(PropertyList::kMaximumDepth);
  EXPECT_TRUE(PropertyList::read(wrap(within)).has_value());
  QByteArray beyond = QByteArray("<array>").repeated(depth) + QByteArray("</array>").repeated(depth);
  EXPECT_FALSE(PropertyList::read(wrap(beyond)).has_value());
  QByteArray huge = QByteArray("<array>").repeated(100000);
  EXPECT_FALSE(PropertyList::read(wrap(huge)).has_value());
}

TEST(PropertyListTest, EntitiesDoNotExpandWithoutBound) {
  // A "billion laughs" document: refused or bounded, never blown up.
  QByteArray document =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [\n<!ENTITY a \"aaaaaaaaaa\">\n"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">\n"
      "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">\n<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">\n"
      "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">\n<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">\n]>\n"
      "<plist><string>&g;</string></plist>";
  const auto value = PropertyList::read(document);
  if (value) EXPECT_LE(value->toString().size(), 100000);
}

}  // namespace
}  // namespace brimwald
