// What one note may hold: the writer, the reader of flat data and the reader of packages share
// one entry limit, so that whatever is written reads back; packages are read by what their files
// really hold; and writing takes time linear in the number of attachments.
#include "richtext/FolderArchive.h"
#include "richtext/Rtfd.h"
#include "support/ChildProcessProbe.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace brimwald {
namespace {

// A text with `count` picture attachments, each with bytes of its own; named alike ("image.png")
// or each by its number.
AttributedString picturesText(int count, bool namedAlike) {
  AttributedString text(QStringLiteral("Pictures\n"));
  for (int i = 0; i < count; ++i) {
    auto picture = std::make_shared<TextAttachment>();
    picture->fileName = namedAlike ? QStringLiteral("image.png") : QStringLiteral("image %1.png").arg(i);
    picture->contents = "picture " + QByteArray::number(i);
    text.append(AttributedString::fromAttachment(picture));
  }
  return text;
}

void sparseFile(const QString& path, qint64 size) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// A package whose TXT.rtf names `count` files, each there with a few bytes of its own.
void writePicturesPackage(const QString& package, int count) {
  ASSERT_TRUE(QDir().mkpath(package));
  QByteArray rtf = "{\\rtf1\\ansi Pictures\\par ";
  for (int i = 0; i < count; ++i) {
    const QByteArray name = "p" + QByteArray::number(i) + ".png";
    QFile file(package + "/" + QString::fromLatin1(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("picture " + QByteArray::number(i));
    rtf += "{{\\NeXTGraphic " + name + " \\width20 \\height20}\xAC}";
  }
  QFile text(package + "/TXT.rtf");
  ASSERT_TRUE(text.open(QIODevice::WriteOnly));
  text.write(rtf + "}");
}

TEST(RtfdLimits, TheWriterAndBothReadersShareOneEntryLimit) {
  QTemporaryDir dir;
  const struct {
    const char* name;
    int pictures;
    bool fits;  // TXT.rtf and one file per picture within kMaxRtfdEntries
  } cases[] = {
      {"9,999 pictures", kMaxRtfdEntries - 1, true},
      {"10,000 pictures", kMaxRtfdEntries, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AttributedString text = picturesText(c.pictures, false);
    EXPECT_EQ(rtfdAttachmentFileCount(text), c.pictures);
    // The writer of flat data, and what it wrote reads back.
    const QByteArray flat = rtfdData(text);
    EXPECT_EQ(flat.isEmpty(), !c.fits);
    if (c.fits) {
      const std::optional<AttributedString> back = attributedStringFromRtfdData(flat);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->attachments().size(), std::size_t(c.pictures));
    }
    // The writer of packages.
    const QString written = dir.filePath(QStringLiteral("written %1.rtfd").arg(c.pictures));
    EXPECT_EQ(writeRtfdPackage(written, text), c.fits);
    EXPECT_EQ(QFileInfo::exists(written), c.fits);
    // The reader of packages from outside.
    const QString made = dir.filePath(QStringLiteral("made %1.rtfd").arg(c.pictures));
    writePicturesPackage(made, c.pictures);
    RtfdLimit limit = RtfdLimit::size;
    const std::optional<AttributedString> read = readRtfdPackage(made, &limit);
    EXPECT_EQ(read.has_value(), c.fits);
    EXPECT_EQ(limit, c.fits ? RtfdLimit::none : RtfdLimit::entries);
    if (read) {
      EXPECT_EQ(read->attachments().size(), std::size_t(c.pictures));
      EXPECT_FALSE(rtfdData(*read).isEmpty());
    }
  }
}

// 100,000 pictures once took the writer most of a minute: it compared every attachment with
// every earlier one and counted up through every number a repeated name had taken.
TEST(RtfdLimits, TheWriterTakesTimeLinearInTheAttachments) {
  const struct {
    const char* name;
    int pictures;
    bool namedAlike;
  } cases[] = {
      {"100,000 pictures named alike", 100000, true},
      {"100,000 pictures each named apart", 100000, false},
      {"9,999 pictures named alike", kMaxRtfdEntries - 1, true},
  };
  for (const auto& c : cases) {
    const AttributedString text = picturesText(c.pictures, c.namedAlike);
    const test::ChildRun run = test::runInChildProcess([&] {
      const QByteArray flat = rtfdData(text);
      const std::optional<AttributedString> back = flat.isEmpty() ? std::nullopt : attributedStringFromRtfdData(flat);
      return QByteArray::number(back ? qint64(back->attachments().size()) : -1);
    }, 240);
    ASSERT_TRUE(run.finished) << c.name;
    EXPECT_EQ(run.result, QByteArray::number(c.pictures < kMaxRtfdEntries ? c.pictures : -1)) << c.name;
    EXPECT_LT(run.cpuSeconds, test::cpuBoundSeconds(5.0)) << c.name;
    std::printf("%s: %.2f s\n", c.name, run.cpuSeconds);
  }
}

// Files that claim more than a note may hold refuse the package, and are never read whole.
TEST(RtfdLimits, APackageThatClaimsMoreThanANoteHoldsIsRefusedForItsSize) {
  QTemporaryDir dir;
  const QString package = dir.filePath(QStringLiteral("Sparse.rtfd"));
  ASSERT_TRUE(QDir().mkpath(package));
  sparseFile(package + "/a.bin", qint64(1000) << 20);
  sparseFile(package + "/b.bin", qint64(1000) << 20);
  {
    QFile text(package + "/TXT.rtf");
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("{\\rtf1 Two {{\\NeXTGraphic a.bin}\xAC}{{\\NeXTGraphic b.bin}\xAC}}");
  }
  const test::ChildRun run = test::runInChildProcess([&] {
    RtfdLimit limit = RtfdLimit::none;
    const std::optional<AttributedString> text = readRtfdPackage(package, &limit);
    return QByteArray(text ? "read" : "refused") + (limit == RtfdLimit::size ? " for its size" : "");
  }, 120, 512);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.result, "refused for its size");
  EXPECT_LT(run.peakMiB, test::memoryBoundMiB(64));
}

TEST(RtfdLimits, AttachmentFileNamesLoseControlAndDirectionCharacters) {
  const struct {
    const char* name;
    QString given;
    QString written;
  } cases[] = {
      {"newline", QStringLiteral("one\ntwo.png"), QStringLiteral("onetwo.png")},
      {"right-to-left override", QString::fromUtf16(u"photo\u202Egnp.exe"), QStringLiteral("photognp.exe")},
      {"isolate", QString::fromUtf16(u"\u2066scan\u2069.pdf"), QStringLiteral("scan.pdf")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizedAttachmentFileName(c.given), c.written) << c.name;
    auto attachment = std::make_shared<TextAttachment>();
    attachment->fileName = c.given;
    attachment->contents = "bytes";
    const std::optional<AttributedString> back =
        attributedStringFromRtfdData(rtfdData(AttributedString::fromAttachment(attachment)));
    ASSERT_TRUE(back.has_value()) << c.name;
    ASSERT_EQ(back->attachments().size(), 1u) << c.name;
    EXPECT_EQ(back->attachments()[0].attachment->fileName, c.written) << c.name;
  }
}

// A folder is archived holding each file's bytes once: read, then put straight into the archive.
TEST(RtfdLimits, AFolderArchiveHoldsEachFileOnceAndStopsAtItsLimit) {
  QTemporaryDir dir;
  const QString folder = dir.filePath(QStringLiteral("Big.rtfd"));
  ASSERT_TRUE(QDir().mkpath(folder));
  sparseFile(folder + "/TXT.rtf", 0);
  sparseFile(folder + "/big.bin", qint64(200) << 20);
  const test::ChildRun run = test::runInChildProcess([&] {
    const std::optional<QByteArray> archive = folderArchiveData(folder);
    return QByteArray::number(archive ? qint64(archive->size()) : -1);
  }, 120, 1024);
  ASSERT_TRUE(run.finished);
  EXPECT_GT(run.result.toLongLong(), qint64(200) << 20);
  if (test::kApplicationAllocator) {
    EXPECT_LT(run.peakMiB, 300.0);
  }
  bool tooLarge = false;
  EXPECT_FALSE(folderArchiveData(folder, qint64(100) << 20, &tooLarge).has_value());
  EXPECT_TRUE(tooLarge);
}

}  // namespace
}  // namespace brimwald
