// Hostile and broken input: every reader must fail cleanly (no crash, no hang, no large
// allocation), and RTFD readers must never take files from outside the package.

#include "richtext/Rtf.h"
#include "richtext/Rtfd.h"

#include "richtext/RichTextRobustness.h"
#include "richtext/RichTextSamples.h"
#include "support/ChildProcessProbe.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimwald {
namespace {

// Builds one entry of a flat RTFD: a 4-byte name length, the name, an 8-byte data size, then the
// data, with the numbers in the machine's own byte order. The declared size is a separate argument
// so that a test can give one that disagrees with the bytes that follow; a well-formed entry
// passes data.size().
QByteArray flatEntry(const QByteArray& name, const QByteArray& data, quint64 declaredSize) {
  QByteArray e;
  // The length counts bytes, not characters, so a name that is not valid UTF-8 can be stored as it
  // is.
  const quint32 n = quint32(name.size());
  e.append(reinterpret_cast<const char*>(&n), 4).append(name);
  e.append(reinterpret_cast<const char*>(&declaredSize), 8).append(data);
  return e;
}

// Makes the 16 bytes that open a flat RTFD: an 8-byte signature, a 4-byte version and a 4-byte
// entry count. The count is written as given, whatever follows. Code below relies on the total of
// 16, where good.mid(16) cuts the header off to put another before the same entries.
QByteArray flatHeader(quint32 count, quint32 version = 1) {
  QByteArray h("BWRTFD\r\n", 8);
  h.append(reinterpret_cast<const char*>(&version), 4).append(reinterpret_cast<const char*>(&count), 4);
  return h;
}

const QByteArray kTxt = "{\\rtf1 x{{\\NeXTGraphic a.png}\\u-4}}";

// A document is refused when its groups do not close, when \bin claims more bytes than are left,
// or when groups nest too deeply. Truncation and \bin are tried inside skipped groups too, because
// passing over a group must not relax the checks. The deep nesting case has balanced braces, so
// only its depth can get it refused; its 10,000 levels must stay above kMaxRtfGroupDepth if that
// limit is ever raised.
TEST(RtfHostileTest, BrokenRtfIsRefused) {
  const struct {
    const char* name;
    QByteArray rtf;
  } cases[] = {
      {"not rtf", "hello"},
      {"empty", ""},
      {"deep nesting", "{\\rtf1 " + QByteArray(10000, '{') + "x" + QByteArray(10000, '}') + "}"},
      {"truncated", "{\\rtf1{\\fonttbl{\\f0 Times;}}\\f0 some text"},
      {"truncated in a skipped group", "{\\rtf1 a{\\*\\foo bar"},
      {"binary data past the end", "{\\rtf1 a\\bin2147483647 xyz}"},
      {"binary data past the end in a skipped group", "{\\rtf1{\\*\\foo\\bin99999 }}"},
      {"binary size beyond any integer", "{\\rtf1{\\pict\\pngblip\\bin99999999999999999999999 x}}"},
      {"binary data past the end in a picture", "{\\rtf1{\\pict\\pngblip\\bin1000 \x89PNG}}"},
  };
  for (const auto& c : cases) EXPECT_FALSE(attributedStringFromRtf(c.rtf).has_value()) << c.name;
}

// The counterpart of the refusals: the reader must not turn strict where it can carry on. The
// first case opens the outer group and kMaxRtfGroupDepth - 2 inner ones, one level short of the
// limit. The 100,000 levels inside a skipped group show that the limit does not count there. Text
// after the closing brace of the document is not looked at, so the oversized \bin in it does no
// harm.
TEST(RtfHostileTest, OddButHarmlessRtfStillReads) {
  const struct {
    const char* name;
    QByteArray rtf;
    QString text;
  } cases[] = {
      {"nesting just under the limit",
       "{\\rtf1 " + QByteArray(kMaxRtfGroupDepth - 2, '{') + "x" + QByteArray(kMaxRtfGroupDepth - 2, '}') + "}",
       QStringLiteral("x")},
      {"deep nesting inside a skipped group", "{\\rtf1{\\*\\foo " + QByteArray(100000, '{') + QByteArray(100000, '}') + "}y}",
       QStringLiteral("y")},
      {"bad hex escapes", "{\\rtf1 a\\'zzb\\'4}", QStringLiteral("azzb4")},
      {"hex escape cut at the end of the group", "{\\rtf1 a\\'}", QStringLiteral("a")},
      {"odd picture hex", "{\\rtf1{\\pict\\pngblip 8950z4}b}", QString(QChar(0xFFFC)) + QLatin1Char('b')},
      {"huge parameters", "{\\rtf1\\fs99999999999999 \\u99999999999 a\\sl-2147483648 b\\par}",
       QStringLiteral("\uffffb\n")},
      {"huge skip count ends with the group", "{\\rtf1{\\uc999999999 \\u65 x\\par y}z}", QStringLiteral("Az")},
      {"long control word", "{\\rtf1\\" + QByteArray(5000, 'a') + " z}", QStringLiteral("z")},
      {"unicode skip across a group end", "{\\rtf1\\uc5{\\u65 x}yz}", QStringLiteral("Ayz")},
      {"skipping destinations at the top level", "{\\rtf1 a\\fldinst\\bwfilename\\bwfamily\\*\\foo b}", QStringLiteral("ab")},
      {"content after the document", "{\\rtf1 a}{\\bin99999999 trailing", QStringLiteral("a")},
  };
  for (const auto& c : cases) {
    const std::optional<AttributedString> s = attributedStringFromRtf(c.rtf);
    // Stops at the first case that does not read, since the next line looks into the optional.
    ASSERT_TRUE(s.has_value()) << c.name;
    EXPECT_EQ(s->string(), c.text) << c.name;
    // Reading oddly formed input is not enough: what came out of it must also survive being
    // written and read again.
    EXPECT_TRUE(test::checkReadWriteStable(c.rtf).isEmpty()) << c.name;
  }
}

// Small inputs that once cost far more than their size. Each is read, written as RTF and RTFD and
// read back in a child process, which must finish with its memory bounded by a small multiple of
// the input. (bench_richtext measures the same inputs against the time goal.)
TEST(RtfHostileTest, SmallInputsCostLittleTimeAndMemory) {
  // A document of pieces: until it has size bytes, or count of them.
  auto filled = [](qsizetype size, const std::function<QByteArray(int)>& piece) {
    // The size is checked before each piece is added, so the result passes the asked size by at
    // most one piece and the closing brace. The piece function gets the running index, which lets
    // a case vary its pieces.
    QByteArray rtf = "{\\rtf1 ";
    for (int i = 0; rtf.size() < size; ++i) rtf += piece(i);
    return rtf + "}";
  };
  // Like filled, but bounded by the number of pieces, for the case where the count of paragraphs
  // matters and not the bytes.
  auto repeated = [](int count, const std::function<QByteArray(int)>& piece) {
    QByteArray rtf = "{\\rtf1 ";
    for (int i = 0; i < count; ++i) rtf += piece(i);
    return rtf + "}";
  };
  // Stops at 20, 40 and so on up to 1280 twips, which is 1 to 64 points at 20 twips to the point.
  QByteArray sixtyFourStops;
  for (int i = 1; i <= 64; ++i) sixtyFourStops += "\\tx" + QByteArray::number(i * 20);
  // The cases aim at paragraph styles that grow or multiply. Without \pard the formatting carries
  // over, so 64 stops set once belong to every later paragraph, while a changing \li makes each
  // style differ from the last. In the case that adds a stop per paragraph, \pard comes every 64
  // pieces; one such round has 64 \tx words but up to 1 + 2 + ... + 64 = 2080 stops if each
  // paragraph keeps its own list.
  const struct {
    const char* name;
    QByteArray rtf;
    // Set per case, as the cost of a document depends on how many differing styles it holds and
    // not only on its bytes. memoryBoundMiB turns it into the bound that is checked.
    double maxMiB;
  } cases[] = {
      {"1 MB of tabs", filled(1 << 20, [](int) { return QByteArray("\\tab"); }), 48},
      {"1 MB of tab stops, restarted now and then",
       filled(1 << 20, [](int i) { return "\\tx" + QByteArray::number(i % 9) + (i % 127 == 0 ? " x\\par\\pard " : ""); }),
       48},
      {"64 tab stops once, then paragraphs of other indents",
       filled(1 << 20, [&](int i) { return (i == 0 ? sixtyFourStops : QByteArray()) + "\\li" + QByteArray::number(i) + " x\\par "; }),
       128},
      {"a tab stop more in each paragraph",
       filled(1 << 20, [](int i) { return (i % 64 == 0 ? "\\pard" : "") + QByteArray("\\tx") + QByteArray::number(i % 64) + " x\\par "; }),
       256},
      {"300,000 paragraphs, each of its own style and text",
       repeated(300000, [](int i) { return "\\li" + QByteArray::number(i) + " " + QByteArray::number(i) + "\\par "; }), 400},
  };
  for (const auto& c : cases) {
    // The child can hand back only bytes, so the outcome is coded in them: two numbers parted by a
    // space on success, a single word on failure. The checks on the figures stay in the parent.
    const test::ChildRun run = test::runInChildProcess([&] {
      const std::optional<AttributedString> text = attributedStringFromRtf(c.rtf);
      if (!text) return QByteArray("unread");
      const QByteArray rtf = rtfData(*text);
      // The round trip goes through RTFD and compares the whole attributed string, so a shortcut
      // that saves time by losing formatting shows up as changed.
      const std::optional<AttributedString> back = attributedStringFromRtfdData(rtfdData(*text));
      if (!back || !(*back == *text)) return QByteArray("changed");
      return QByteArray::number(text->length()) + " " + QByteArray::number(rtf.size());
    });
    ASSERT_TRUE(run.finished) << c.name;
    const QList<QByteArray> figures = run.result.split(' ');
    // The words unread and changed hold no space, so they split into one part and fail here, with
    // the word shown in the message. Past this line both indexes are valid.
    ASSERT_EQ(figures.size(), 2) << c.name << ": " << run.result.constData();
    EXPECT_GT(figures[0].toLongLong(), 0) << c.name;
    // What is written is about the size of what was read.
    EXPECT_LT(figures[1].toLongLong(), 2 * c.rtf.size() + 1024) << c.name;
    // A failure guard: each takes a second or two (and under AddressSanitizer, with the rest of
    // the suite running beside it, up to tens of seconds).
    EXPECT_LT(run.cpuSeconds, test::cpuBoundSeconds(20.0)) << c.name;
    EXPECT_LT(run.peakMiB, test::memoryBoundMiB(c.maxMiB)) << c.name;
    // Printed for passing cases too, so that a slow drift towards a bound can be seen before it
    // fails.
    std::printf("%s: %lld bytes, %.2f s, %.0f MiB\n", c.name, static_cast<long long>(c.rtf.size()), run.cpuSeconds,
                run.peakMiB);
  }
}

// The size in points is the goal in twips, divided by 20, times the scale in percent. The goals
// here are 633600 / 20 = 31680 wide and 20 / 20 = 1 high, so scales of 50 and 200 give 15840 by 2.
TEST(RtfHostileTest, APictureSizeReadsBackAsWritten) {
  // Width and height are capped separately: in the last case the width stops at 31680 while the
  // height still becomes 1 * 100 = 100.
  const struct {
    const char* scales;
    SizeF size;
  } cases[] = {
      {"\\picscalex50\\picscaley200", {15840, 2}},
      {"\\picscalex500\\picscaley100", {31680, 1}},  // 158,400 points asked: the largest RTF holds
      {"\\picscalex10000\\picscaley10000", {31680, 100}},
  };
  for (const auto& c : cases) {
    // A single byte, 89, serves as picture data. It is no real PNG, so the size can only come from
    // the control words.
    const QByteArray rtf = QByteArray("{\\rtf1{\\pict\\pngblip") + c.scales + "\\picwgoal633600\\pichgoal20 89}}";
    const std::optional<AttributedString> text = attributedStringFromRtf(rtf);
    // Exactly one attachment is required before front() is used.
    ASSERT_TRUE(text && text->attachments().size() == 1) << c.scales;
    const auto& attachment = *text->attachments().front().attachment;
    ASSERT_TRUE(attachment.imageSize.has_value()) << c.scales;
    EXPECT_EQ(*attachment.imageSize, c.size) << c.scales;
    // The capped sizes matter here: a size that was written but came back different would make the
    // document change with each save.
    EXPECT_TRUE(test::checkReadWriteStable(rtf).isEmpty()) << c.scales;
  }
}

TEST(RtfHostileTest, BrokenFlatRtfdIsRefused) {
  // Well-formed data that the cases below reuse. It must be readable itself, which the next line
  // checks; otherwise the refusals would prove nothing about the single thing each case breaks.
  const QByteArray good = flatHeader(2) + flatEntry("TXT.rtf", kTxt, kTxt.size()) + flatEntry("a.png", "png", 3);
  ASSERT_TRUE(attributedStringFromRtfdData(good).has_value());
  // Sizes and counts must be checked against the bytes that are left before anything is reserved
  // or added to an offset: ~0 is the largest 64-bit number, and adding even 1 to it wraps to zero.
  // A bad name refuses the whole data although the text entry before it is good. The cut at 12
  // bytes leaves the signature and version but no count.
  const struct {
    const char* name;
    QByteArray data;
  } cases[] = {
      {"2 GB declared size", flatHeader(2) + flatEntry("TXT.rtf", kTxt, kTxt.size()) + flatEntry("a.png", "png", quint64(2) << 30)},
      {"size past the end", flatHeader(1) + flatEntry("TXT.rtf", kTxt, kTxt.size() + 1)},
      {"huge size", flatHeader(1) + flatEntry("TXT.rtf", kTxt, ~quint64(0))},
      {"parent folder name", flatHeader(2) + flatEntry("TXT.rtf", kTxt, kTxt.size()) + flatEntry("../x", "x", 1)},
      {"absolute name", flatHeader(2) + flatEntry("TXT.rtf", kTxt, kTxt.size()) + flatEntry("/etc/passwd", "x", 1)},
      {"dot dot", flatHeader(2) + flatEntry("TXT.rtf", kTxt, kTxt.size()) + flatEntry("..", "x", 1)},
      {"control character in a name", flatHeader(2) + flatEntry("TXT.rtf", kTxt, kTxt.size()) + flatEntry("a\nb", "x", 1)},
      {"invalid UTF-8 name", flatHeader(2) + flatEntry("TXT.rtf", kTxt, kTxt.size()) + flatEntry("\xff\xfe", "x", 1)},
      {"duplicate name", flatHeader(2) + flatEntry("TXT.rtf", kTxt, kTxt.size()) + flatEntry("TXT.rtf", "x", 1)},
      {"no text", flatHeader(1) + flatEntry("a.png", "png", 3)},
      {"more entries declared than present", flatHeader(3) + flatEntry("TXT.rtf", kTxt, kTxt.size())},
      {"huge entry count", flatHeader(0xFFFFFFFFu) + flatEntry("TXT.rtf", kTxt, kTxt.size())},
      {"trailing bytes", good + "x"},
      {"unknown version", flatHeader(2, 2) + good.mid(16)},
      {"cut inside the header", good.left(12)},
      {"text that is not RTF", flatHeader(1) + flatEntry("TXT.rtf", "plain", 5)},
  };
  // After the named cases, each shorter prefix of the good data is tried, from no bytes up to one
  // byte short, so a cut falls inside every field at least once.
  for (const auto& c : cases) EXPECT_FALSE(attributedStringFromRtfdData(c.data).has_value()) << c.name;
  // Every cut of good data fails cleanly.
  for (qsizetype n = 0; n < good.size(); ++n) EXPECT_FALSE(attributedStringFromRtfdData(good.left(n)).has_value()) << n;
}

class RtfdPackageHostileTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.isValid());
    package_ = root_.filePath(QStringLiteral("Note.rtfd"));
    ASSERT_TRUE(QDir().mkpath(package_));
    // Lies one level above the package files, so ../secret.txt is a real path from there. Were the
    // file missing, an empty result would prove nothing.
    write(root_.filePath(QStringLiteral("secret.txt")), "secret");
  }
  // An ASSERT returns only from the function it stands in, and needs that function to return void.
  // The data is on disk when this returns, as the file closes with f.
  static void write(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
  }
  void writeText(const QByteArray& names) {
    QByteArray rtf = "{\\rtf1 ";
    for (const QByteArray& name : names.split('|')) rtf += "{{\\NeXTGraphic " + name + "}\\u-4}";
    write(package_ + QStringLiteral("/TXT.rtf"), rtf + "}");
  }
  // Reads the package and returns the bytes of each attachment, in the order of the references. An
  // attachment that was not taken from the package appears as an empty array, not as a gap, so
  // callers can match results to names by index. If the package does not read, the result is empty
  // and the caller's check of the size stops the test.
  std::vector<QByteArray> contents() {
    std::optional<AttributedString> s = readRtfdPackage(package_);
    EXPECT_TRUE(s.has_value());
    std::vector<QByteArray> result;
    if (s) {
      for (const auto& a : s->attachments()) result.push_back(a.attachment->contents);
    }
    return result;
  }

  // Deletes the folder and all in it when the fixture goes.
  QTemporaryDir root_;
  QString package_;
};

TEST_F(RtfdPackageHostileTest, NamesOutsideThePackageAreNotRead) {
  write(package_ + QStringLiteral("/inside.txt"), "inside");
  // Six names: a plain file, the way up by .., the same file by its absolute path, a file in a
  // subfolder, and the two special folder names. sub/x.txt does exist within the package, yet it
  // counts as refused: only files directly in the package may be named.
  writeText("inside.txt|../secret.txt|" + QFile::encodeName(root_.filePath(QStringLiteral("secret.txt"))) +
            "|sub/x.txt|..|.");
  QDir(package_).mkdir(QStringLiteral("sub"));
  write(package_ + QStringLiteral("/sub/x.txt"), "nested");
  const auto got = contents();
  // Refused names still give attachments, so nothing disappears from the text; only the bytes are
  // withheld.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0], QByteArray("inside"));
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_TRUE(got[i].isEmpty()) << i;
}

TEST_F(RtfdPackageHostileTest, SymbolicLinksAndSpecialFilesAreNotFollowed) {
  ASSERT_EQ(::symlink(QFile::encodeName(root_.filePath(QStringLiteral("secret.txt"))).constData(),
                      QFile::encodeName(package_ + QStringLiteral("/link.txt")).constData()),
            0);
  // Opening a FIFO for reading waits until someone opens it for writing, which nobody does here. A
  // reader that opened it the ordinary way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(QFile::encodeName(package_ + QStringLiteral("/fifo")).constData(), 0600), 0);
  QDir(package_).mkdir(QStringLiteral("folder"));
  // These are all plain names directly in the package, so a check of the name lets them through
  // and the kind of file has to decide.
  writeText("link.txt|fifo|folder");
  const auto got = contents();
  ASSERT_EQ(got.size(), 3u);
  for (const QByteArray& bytes : got) EXPECT_TRUE(bytes.isEmpty());

  // A TXT.rtf that is itself a link makes no document.
  QFile::remove(package_ + QStringLiteral("/TXT.rtf"));
  // The target is valid RTF, so a refusal must come from the link and not from the contents.
  write(root_.filePath(QStringLiteral("outside.rtf")), "{\\rtf1 outside}");
  ASSERT_EQ(::symlink(QFile::encodeName(root_.filePath(QStringLiteral("outside.rtf"))).constData(),
                      QFile::encodeName(package_ + QStringLiteral("/TXT.rtf")).constData()),
            0);
  EXPECT_FALSE(readRtfdPackage(package_).has_value());
}

// A package past what a note may hold is refused whole and says so: an attachment left empty
// would lose what the user imported without a word.
TEST_F(RtfdPackageHostileTest, OversizedPackagesAreRefusedForTheirSize) {
  // Sparse files: they claim their size without taking the disk.
  auto sparse = [&](const QString& path, qint64 size) {
    // O_TRUNC lets a later call give the same path a smaller size. ftruncate then extends the
    // empty file without writing; the hole reads as zero bytes.
    const int fd = ::open(QFile::encodeName(path).constData(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  };
  // One byte past the limit for a single file.
  sparse(package_ + QStringLiteral("/big.bin"), kMaxRtfdFileSize + 1);
  writeText("big.bin");
  // Set back before the calls that expect size, so that a value left from an earlier call cannot
  // pass for a fresh one.
  RtfdLimit limit = RtfdLimit::none;
  EXPECT_FALSE(readRtfdPackage(package_, &limit).has_value());
  EXPECT_EQ(limit, RtfdLimit::size);

  // Together past the limit, each within it.
  sparse(package_ + QStringLiteral("/big.bin"), kMaxRtfdImportSize / 2 + 1);
  // Two files of half the limit plus one byte add up to more than the limit: for a limit of 100
  // that is 51 + 51 = 102.
  sparse(package_ + QStringLiteral("/big2.bin"), kMaxRtfdImportSize / 2 + 1);
  writeText("big.bin|big2.bin");
  limit = RtfdLimit::none;
  EXPECT_FALSE(readRtfdPackage(package_, &limit).has_value());
  EXPECT_EQ(limit, RtfdLimit::size);
  // Within it: read whole.
  sparse(package_ + QStringLiteral("/big2.bin"), 10);
  // Only big2.bin has shrunk, so this shows that the sum decided before and that the large file
  // alone is fine.
  const auto got = contents();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), kMaxRtfdImportSize / 2 + 1);
  EXPECT_EQ(got[1], QByteArray(10, '\0'));

  // TXT.rtf counts against the limits as well. 2^31 + 5 bytes does not fit a signed 32-bit number,
  // where it would turn negative and look small.
  sparse(package_ + QStringLiteral("/TXT.rtf"), (qint64(2) << 30) + 5);
  limit = RtfdLimit::none;
  EXPECT_FALSE(readRtfdPackage(package_, &limit).has_value());
  EXPECT_EQ(limit, RtfdLimit::size);
  // limit still holds size from the call before and is not reset on purpose: a failure for another
  // reason must set it to none, or a missing package would be reported as too large.
  EXPECT_FALSE(readRtfdPackage(root_.filePath(QStringLiteral("missing.rtfd")), &limit).has_value());
  EXPECT_EQ(limit, RtfdLimit::none);
}

// Broken files made from good ones: cuts, flipped bytes, stray braces and control words. Each
// must read without crashing, and whatever reads must write and read back unchanged.
std::vector<QByteArray> brokenCorpus() {
  // Each kind of document is taken in both formats, so the damage reaches the RTF parser and the
  // flat RTFD container alike.
  std::vector<QByteArray> seeds = {rtfData(test::richSample()), rtfdData(test::richSample()),
                                   rtfData(test::randomSample(3)), rtfdData(test::randomSample(4))};
  QFile fixture(QStringLiteral(BRIMWALD_RICHTEXT_FIXTURES "/libreoffice-style.rtf"));
  if (fixture.open(QIODevice::ReadOnly)) seeds.push_back(fixture.readAll());
  // Words that change the parser's state: groups, skipped bytes and characters, pictures, fields,
  // tables, and font and colour numbers far past what a table holds.
  const char* inserts[] = {"{", "}", "\\", "\\'", "\\bin5 ", "\\u-1", "\\*", "\\pict", "\\field", "\\fldrslt",
                           "\\NeXTGraphic ", "\\uc9 ", "\\par", "\\row", "\\f9999", "\\cf77", "\\plain", "\\pard"};
  // The seed is fixed, so the same samples give the same corpus on each run and a reported input
  // number can be found again.
  QRandomGenerator rng(20240601);
  std::vector<QByteArray> corpus;
  for (const QByteArray& seed : seeds) {
    // Cuts at 1/41 to 40/41 of the length, so the whole seed is never among them. A seed of 410
    // bytes is cut at 10, 20 and so on up to 400.
    for (int cut = 1; cut <= 40; ++cut) corpus.push_back(seed.left(seed.size() * cut / 41));
    for (int i = 0; i < 150; ++i) {
      QByteArray mutated = seed;
      // One to four edits, each made on the result of the one before.
      for (int k = 1 + int(rng.bounded(4)); k > 0; --k) {
        // Drawn anew for each edit, as inserts and removals change the length. Seeds must be
        // longer than the 21 bytes that three removals can take before the last draw.
        const qsizetype at = qsizetype(rng.bounded(quint32(mutated.size())));
        switch (rng.bounded(3)) {
          case 0: mutated[at] = char(rng.bounded(256)); break;
          case 1: mutated.insert(at, inserts[rng.bounded(int(std::size(inserts)))]); break;
          // Takes out 0 to 7 bytes, fewer at the end of the data.
          default: mutated.remove(at, qsizetype(rng.bounded(8))); break;
        }
      }
      corpus.push_back(mutated);
    }
  }
  return corpus;
}

TEST(RtfHostileTest, BrokenCorpusReadsCleanlyAndStably) {
  const std::vector<QByteArray> corpus = brokenCorpus();
  // BRIMWALD_WRITE_FUZZ_CORPUS=<folder> keeps the corpus as seeds for the fuzz target.
  const QString keep = qEnvironmentVariable("BRIMWALD_WRITE_FUZZ_CORPUS");
  int read = 0;
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    // Written before the input is read, so an input that crashes the reader is already on disk.
    if (!keep.isEmpty()) {
      QDir().mkpath(keep);
      QFile out(QStringLiteral("%1/broken-%2").arg(keep).arg(i));
      if (out.open(QIODevice::WriteOnly)) out.write(corpus[i]);
    }
    // Counts an input once if either reader takes it.
    if (attributedStringFromRtf(corpus[i]) || attributedStringFromRtfdData(corpus[i])) ++read;
    // Run on refused inputs too, which must give no error.
    const QString error = test::checkReadWriteStable(corpus[i]);
    EXPECT_TRUE(error.isEmpty()) << "input " << i << ": " << error.toStdString();
    // Stops at the first bad input, to keep one fault from filling the log with hundreds of
    // messages.
    if (testing::Test::HasFailure()) return;
  }
  // The corpus must exercise both outcomes to mean anything.
  EXPECT_GT(read, 50);
  // At least one input must be refused; otherwise the damage would be too mild to test failure at
  // all.
  EXPECT_LT(read, int(corpus.size()));
}

}  // namespace
}  // namespace brimwald
