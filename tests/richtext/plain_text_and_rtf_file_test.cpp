// Plain-text files read as text (byte-order marks, strict UTF-8, Windows-1252, NUL refused) and
// RTF files written atomically without replacing anything.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "richtext/PlainText.h"
#include "richtext/Rtf.h"

namespace brimwald {
namespace {

TEST(PlainText, EncodingsByMarkThenStrictUtf8ThenWindows1252) {
  struct Case {
    const char* name;
    QByteArray bytes;
    std::optional<QString> text;
  };
  const std::vector<Case> cases = {
      {"empty", QByteArray(), QString()},
      {"utf-8 mark", QByteArray("\xEF\xBB\xBF" "caf\xC3\xA9"), QString::fromUtf8("café")},
      {"utf-8", QByteArray("\xE2\x82\xAC 5\r\nnext"), QString::fromUtf8("€ 5\r\nnext")},
      {"windows-1252", QByteArray("\x80 caf\xE9"), QString::fromUtf8("€ café")},
      {"truncated utf-8 is 1252", QByteArray("ab\xE2\x82"), QString::fromUtf8("abâ‚")},
      {"utf-16 le mark", QByteArray("\xFF\xFE" "a\0b\0", 6), QString("ab")},
      {"utf-16 be mark", QByteArray("\xFE\xFF\0a\0b", 6), QString("ab")},
      {"nul byte", QByteArray("a\0b", 3), std::nullopt},
      {"utf-16 without mark", QByteArray("a\0b\0", 4), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<AttributedString> text = attributedStringFromPlainText(c.bytes);
    ASSERT_EQ(text.has_value(), c.text.has_value()) << c.name;
    if (text) { EXPECT_EQ(text->string(), *c.text) << c.name; }
  }
}

TEST(RtfFile, WritesANewFileAndNeverReplacesOne) {
  QTemporaryDir dir;
  const QString path = dir.filePath("Note.rtf");
  const AttributedString text(QStringLiteral("Hello"));
  ASSERT_TRUE(writeRtfFile(path, text));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const std::optional<AttributedString> back = attributedStringFromRtf(file.readAll());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->string(), "Hello");
  file.close();
  // Taken by a file, a folder or a dangling link: refused, left alone.
  EXPECT_FALSE(writeRtfFile(path, AttributedString("Other")));
  ASSERT_TRUE(QDir(dir.path()).mkdir("Folder.rtf"));
  EXPECT_FALSE(writeRtfFile(dir.filePath("Folder.rtf"), text));
  ASSERT_TRUE(QFile::link(dir.filePath("nowhere"), dir.filePath("Link.rtf")));
  EXPECT_FALSE(writeRtfFile(dir.filePath("Link.rtf"), text));
  EXPECT_FALSE(QFile::exists(dir.filePath("nowhere")));
  // A missing folder fails; no temporary file stays behind anywhere.
  EXPECT_FALSE(writeRtfFile(dir.filePath("missing/Note.rtf"), text));
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).size(), 3);
  // A name of 255 bytes is written.
  const QString longName = QString(251, 'x') + ".rtf";
  EXPECT_TRUE(writeRtfFile(dir.filePath(longName), text));
}

}  // namespace
}  // namespace brimwald
