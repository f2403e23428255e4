// Round trips through every stored form: RTF, the RTFD package and flat RTFD data must give back
// the same characters, attributes and attachments, and writing twice must give the same bytes.

#include "richtext/Rtf.h"
#include "richtext/Rtfd.h"

#include "richtext/RichTextSamples.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace brimwald {
namespace {

// Writes rich text in each storage form and checks what the matching reader makes of it. The table
// from forms() pairs, for each form, a function that gives the written bytes with one that writes
// and reads back. The first four tests run their samples through that table, so a form added there
// is covered by them at once. The remaining tests call the RTF, flat and package functions
// directly, to pin down stored file names and exact RTF output.
struct Form {
  const char* name;
  std::function<QByteArray(const AttributedString&)> write;  // bytes, for the determinism check
  std::function<std::optional<AttributedString>(const AttributedString&)> roundTrip;
};

std::vector<Form> forms() {
  return {
      {"rtf", rtfData, [](const AttributedString& s) { return attributedStringFromRtf(rtfData(s)); }},
      {"flat-rtfd", rtfdData, [](const AttributedString& s) { return attributedStringFromRtfdData(rtfdData(s)); }},
      {"rtfd-package",
       [](const AttributedString& s) {
         // The package's bytes: every file's name and contents, in directory order.
         QTemporaryDir dir;
         // The target must not exist yet, because the writer refuses an existing one, so each call
         // gets a fresh temporary folder.
         const QString path = dir.filePath(QStringLiteral("Note.rtfd"));
         if (!writeRtfdPackage(path, s)) return QByteArray("failed");
         QByteArray all;
         // Sorting by name keeps the joined bytes independent of the order in which the file
         // system lists entries.
         for (const QString& name : QDir(path).entryList(QDir::Files, QDir::Name)) {
           QFile f(path + QLatin1Char('/') + name);
           f.open(QIODevice::ReadOnly);
           // The zero byte marks where a name ends. Without it, a file "a" holding "bc" and a file
           // "ab" holding "c" would give the same bytes.
           all += name.toUtf8() + '\0' + f.readAll();
         }
         return all;
       },
       [](const AttributedString& s) -> std::optional<AttributedString> {
         QTemporaryDir dir;
         const QString path = dir.filePath(QStringLiteral("Note.rtfd"));
         if (!writeRtfdPackage(path, s)) return std::nullopt;
         // The package is read before dir goes out of scope and deletes it, so the returned text
         // must hold the attachment bytes itself.
         return readRtfdPackage(path);
       }},
  };
}

void expectSame(const AttributedString& expected, const std::optional<AttributedString>& actual, const char* form) {
  // A failed ASSERT leaves only this helper, not the calling test. It protects the dereferences
  // below, and the caller carries on with the next form.
  ASSERT_TRUE(actual.has_value()) << form;
  EXPECT_EQ(actual->string(), expected.string()) << form;
  EXPECT_TRUE(*actual == expected) << form << "\nexpected:\n"
                                   << expected.debugDescription().toStdString() << "actual:\n"
                                   << actual->debugDescription().toStdString();
}

TEST(RtfRoundTripTest, EveryAttributeAndAttachmentSurvivesEveryForm) {
  const AttributedString sample = test::richSample();
  for (const Form& form : forms()) expectSame(sample, form.roundTrip(sample), form.name);
}

TEST(RtfRoundTripTest, RandomTextsSurviveEveryForm) {
  // The seeds are fixed, so the seed named in a failure's trace builds the same sample again.
  for (quint32 seed = 1; seed <= 150; ++seed) {
    const AttributedString sample = test::randomSample(seed);
    for (const Form& form : forms()) {
      SCOPED_TRACE(testing::Message() << "seed " << seed);
      expectSame(sample, form.roundTrip(sample), form.name);
      // Stops at the first bad seed, since up to 450 round trips could otherwise each print two
      // full dumps.
      if (testing::Test::HasFailure()) return;
    }
  }
}

TEST(RtfRoundTripTest, EmptyAndTinyTextsSurvive) {
  const AttributedString samples[] = {
      AttributedString(),
      AttributedString(QStringLiteral("\n")),
      AttributedString(QStringLiteral("x")),
      AttributedString::fromAttachment(test::makeAttachment(QString(), QByteArray())),
  };
  for (const AttributedString& sample : samples) {
    for (const Form& form : forms()) {
      const auto back = form.roundTrip(sample);
      // For the empty text this tells a successful read of no characters, which is a value, from a
      // failed read, which is nullopt.
      ASSERT_TRUE(back.has_value()) << form.name;
      // An attachment without a name is stored under a made-up one; everything else is kept.
      EXPECT_EQ(back->string(), sample.string()) << form.name;
      EXPECT_EQ(back->attachments().size(), sample.attachments().size()) << form.name;
    }
  }
}

TEST(RtfRoundTripTest, WritingTwiceGivesTheSameBytes) {
  const AttributedString samples[] = {test::richSample(), test::randomSample(7), test::randomSample(99)};
  for (const AttributedString& sample : samples) {
    for (const Form& form : forms()) {
      const QByteArray first = form.write(sample);
      EXPECT_EQ(first, form.write(sample)) << form.name;
      // A copy built separately (other attribute objects, same values) writes the same bytes too.
      AttributedString copy;
      // Appends the sample run by run, in text order, so the copy ends up with the same characters
      // and attributes.
      for (const auto& run : sample.runs()) copy.append(sample.substring(run.range));
      EXPECT_EQ(first, form.write(copy)) << form.name;
      // And what was read back writes the same bytes again.
      const auto back = form.roundTrip(sample);
      ASSERT_TRUE(back.has_value());
      // This also requires attachment names chosen by the first write to stay unchanged when they
      // are written again.
      EXPECT_EQ(first, form.write(*back)) << form.name;
    }
  }
}

TEST(RtfRoundTripTest, RepeatedAttachmentNamesAreNumberedAndEqualFilesShared) {
  AttributedString s;
  // Only the last path component may survive, so this is stored as "image.png" inside the package.
  const auto a = test::makeAttachment(QStringLiteral("../../etc/image.png"), test::tinyPng());
  // Differs from the first name only in case, yet has to be numbered: names count as taken without
  // regard to case.
  const auto b = test::makeAttachment(QStringLiteral("IMAGE.png"), QByteArray("other"));
  // TXT.rtf is the package's own text file, so an attachment of that name has to become "TXT
  // 2.rtf".
  const auto c = test::makeAttachment(QStringLiteral("TXT.rtf"), QByteArray("not the text"));
  const auto d = test::makeAttachment(QStringLiteral("image.png"), test::tinyPng());  // equal to a
  for (const auto& x : {a, b, c, d, a}) s.append(AttributedString::fromAttachment(x));

  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("Names.rtfd"));
  ASSERT_TRUE(writeRtfdPackage(path, s));
  // Five attachments give three files beside TXT.rtf: a, d and the repeated a share "image.png",
  // because their cleaned names and contents are equal.
  EXPECT_EQ(QDir(path).entryList(QDir::Files, QDir::Name),
            (QStringList{QStringLiteral("IMAGE 2.png"), QStringLiteral("TXT 2.rtf"), QStringLiteral("TXT.rtf"),
                         QStringLiteral("image.png")}));
  const auto back = readRtfdPackage(path);
  ASSERT_TRUE(back.has_value());
  const auto attachments = back->attachments();
  ASSERT_EQ(attachments.size(), 5u);
  // Names in text order, not directory order. The fourth and fifth entries point back to the file
  // shared with the first.
  const QString names[] = {QStringLiteral("image.png"), QStringLiteral("IMAGE 2.png"), QStringLiteral("TXT 2.rtf"),
                           QStringLiteral("image.png"), QStringLiteral("image.png")};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(attachments[i].attachment->fileName, names[i]);
  EXPECT_EQ(attachments[1].attachment->contents, QByteArray("other"));
  EXPECT_EQ(attachments[2].attachment->contents, QByteArray("not the text"));
  EXPECT_EQ(attachments[4].attachment->contents, test::tinyPng());
  // An existing target is never replaced.
  EXPECT_FALSE(writeRtfdPackage(path, s));
}

TEST(RtfRoundTripTest, LongAttachmentNamesAreShortenedOnceAndThenKept) {
  // U+201E takes three bytes in UTF-8, so 120 of them make 360, and ".png" adds four.
  const QString longName = QString(120, QChar(0x201E)) + QStringLiteral(".png");  // 364 bytes of UTF-8
  AttributedString s;
  s.append(AttributedString::fromAttachment(test::makeAttachment(longName, "one")));
  s.append(AttributedString::fromAttachment(test::makeAttachment(longName, "two")));
  const auto once = attributedStringFromRtfdData(rtfdData(s));
  ASSERT_TRUE(once.has_value());
  const auto names = once->attachments();
  ASSERT_EQ(names.size(), 2u);
  // The limit counts UTF-8 bytes. The full name has only 124 characters, so a limit of 200
  // characters would have let it through.
  EXPECT_LE(names[0].attachment->fileName.toUtf8().size(), 200);
  EXPECT_LE(names[1].attachment->fileName.toUtf8().size(), 200);
  // Both names shorten to the same one and the contents differ, so the second needs a number. It
  // goes before the extension and still has to fit in the 200 bytes.
  EXPECT_TRUE(names[1].attachment->fileName.endsWith(QStringLiteral(" 2.png")));
  // Names that were already shortened must pass through a second write untouched. Comparing the
  // optionals also fails if the second read gives nothing.
  EXPECT_EQ(attributedStringFromRtfdData(rtfdData(*once)), once);
}

TEST(RtfRoundTripTest, WriterUsesPlainRtfThatOtherReadersUnderstand) {
  AttributedString s(QStringLiteral("Caf\u00e9 \u20ac\n"));
  Attributes bold;
  bold.font = Font{QStringLiteral("Helvetica"), QString(), 700, false, 13};
  bold.foregroundColor = RgbaColor{255, 0, 0, 255};
  s.append(QStringLiteral("bold"), bold);
  const QByteArray rtf = rtfData(s);
  EXPECT_TRUE(rtf.startsWith("{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc0\n{\\fonttbl{\\f0\\fnil\\fcharset0 Helvetica;}}"))
      << rtf.constData();
  EXPECT_TRUE(rtf.contains("{\\colortbl;\\red255\\green0\\blue0;}")) << rtf.constData();
  EXPECT_TRUE(rtf.contains("Caf\\u233  \\u8364\\par\n")) << rtf.constData();
  // RTF counts font sizes in half points, so 13 becomes \fs26. \cf1 is the red entry, since the
  // empty entry before the first semicolon is number 0.
  EXPECT_TRUE(rtf.contains("\\plain\\f0\\fs26\\b\\cf1 bold}")) << rtf.constData();
  EXPECT_FALSE(rtf.contains("bw")) << "no extensions needed for this text: " << rtf.constData();

  // A package's TXT.rtf names its attachment the way RTFD readers expect.
  AttributedString withPicture = AttributedString::fromAttachment(
      test::makeAttachment(QStringLiteral("Pasted Graphic.png"), test::tinyPng(), SizeF{150, 100}));
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("P.rtfd"));
  ASSERT_TRUE(writeRtfdPackage(path, withPicture));
  QFile txt(path + QStringLiteral("/TXT.rtf"));
  ASSERT_TRUE(txt.open(QIODevice::ReadOnly));
  // Sizes are in twentieths of a point: 150 gives 3000 and 100 gives 2000. The attachment
  // character U+FFFC is 65532, which as a signed 16-bit number is -4.
  EXPECT_TRUE(txt.readAll().contains("{{\\NeXTGraphic Pasted Graphic.png \\width3000 \\height2000}\\u-4}"));
}

}  // namespace
}  // namespace brimwald
