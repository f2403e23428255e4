// Thumbnails of pictures, PDF documents, movies and other files, from files and from memory,
// and the image resizing they rely on.
#include "kit/ImageExtensions.h"
#include "kit/Thumbnails.h"
#include "kit/KitFixtures.h"
#include "kit/PdfRendering.h"
#include "kit/PdfSamples.h"
#include "support/ChildProcessProbe.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace brimwald;
using namespace brimwald::test;

namespace {

QImage decoded(const QByteArray& jpeg) {
  QImage image;
  image.loadFromData(jpeg, "JPEG");
  return image;
}

bool near(QRgb a, QColor b, int tolerance = 60) {
  return std::abs(qRed(a) - b.red()) <= tolerance && std::abs(qGreen(a) - b.green()) <= tolerance &&
         std::abs(qBlue(a) - b.blue()) <= tolerance;
}

QStringList filesUnder(const QString& folder) {
  QStringList files;
  QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) files << it.next();
  return files;
}

// Points the temporary folder at an empty folder of its own for the test's lifetime.
class ThumbnailsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(watchedTemp_.isValid());
    ASSERT_TRUE(fixtures_.isValid());
    savedTmp_ = qgetenv("TMPDIR");
    qputenv("TMPDIR", watchedTemp_.path().toUtf8());
    ASSERT_EQ(QDir::tempPath(), watchedTemp_.path());
  }
  void TearDown() override {
    EXPECT_TRUE(filesUnder(watchedTemp_.path()).isEmpty()) << filesUnder(watchedTemp_.path()).join(", ").toStdString();
    if (savedTmp_.isEmpty()) qunsetenv("TMPDIR"); else qputenv("TMPDIR", savedTmp_);
  }
  QString fixture(const QString& name, const QByteArray& data) {
    const QString path = fixtures_.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
    return path;
  }
  QString movie(const QString& name, const QSize& size, double rotation = 0) {
    const QString path = fixtures_.filePath(name);
    EXPECT_TRUE(writeMovie(path, size, 2, rotation));
    return path;
  }
  static QByteArray read(const QString& path) {
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
  }

  QTemporaryDir watchedTemp_;
  QTemporaryDir fixtures_;
  QByteArray savedTmp_;
};

}  // namespace

TEST(ImageExtensions, ResizeToMaxPixelSize) {
  struct Case {
    QSize from;
    double max;
    QSize expected;
  };
  const std::vector<Case> cases = {
      {{100, 50}, 512, {512, 256}},
      {{2000, 4000}, 512, {256, 512}},
      {{300, 300}, 512, {512, 512}},
      {{1536, 100}, 1536, {1536, 100}},
      {{3, 7}, 512, {219, 512}},
  };
  for (const auto& c : cases) {
    QImage image(c.from, QImage::Format_RGB32);
    image.fill(Qt::red);
    EXPECT_EQ(resizeImageToMaxPixelSize(image, c.max).size(), c.expected) << c.from.width() << "x" << c.from.height();
  }
  // Nothing to scale: the same (empty) image comes back, without a crash.
  EXPECT_TRUE(resizeImageToMaxPixelSize(QImage(), 512).isNull());
  QImage line(4000, 1, QImage::Format_RGB32);
  line.fill(Qt::blue);
  EXPECT_EQ(resizeImageToMaxPixelSize(line, 512).size(), QSize(4000, 1));  // the short side would be 0 pixels

  QImage small(100, 50, QImage::Format_RGB32);
  small.fill(Qt::red);
  EXPECT_EQ(resizeToMaxSize(small, 512).size(), QSize(100, 50));
  EXPECT_EQ(resizeToMaxSize(small, 50).size(), QSize(50, 25));
}

TEST(ImageExtensions, TintKeepsTheShape) {
  QImage shape(4, 1, QImage::Format_ARGB32);
  shape.fill(Qt::transparent);
  shape.setPixelColor(1, 0, Qt::black);
  shape.setPixelColor(2, 0, QColor(0, 0, 0, 128));
  const QImage tinted = imageTintedWithColor(shape, QColor(237, 94, 27));
  EXPECT_EQ(qAlpha(tinted.pixel(0, 0)), 0);
  EXPECT_EQ(tinted.pixelColor(1, 0), QColor(237, 94, 27));
  EXPECT_NEAR(tinted.pixelColor(2, 0).alpha(), 128, 2);
  const QImage halfTinted = imageTintedWithColor(shape, QColor(0, 0, 255, 128));
  EXPECT_NEAR(halfTinted.pixelColor(1, 0).alpha(), 128, 2);
  EXPECT_EQ(halfTinted.convertToFormat(QImage::Format_ARGB32).pixelColor(1, 0).blue(), 255);
  const QImage filled = tintedWithColor(shape, QColor(0, 255, 0));
  EXPECT_EQ(qAlpha(filled.pixel(0, 0)), 0);
  EXPECT_EQ(filled.pixelColor(1, 0), QColor(0, 255, 0));
}

TEST_F(ThumbnailsTest, PicturesFromBytesAreScaledToTheSizeWithTheExtensionsType) {
  const QByteArray png = encodedPicture(orientationPicture({100, 50}), "PNG");
  const QByteArray jpeg = encodedPicture(orientationPicture({2000, 4000}), "JPEG");
  struct Case {
    QByteArray data;
    QString extension;
    bool large;
    QSize size;
    QString type;
  };
  const std::vector<Case> cases = {
      {png, "png", false, {512, 256}, "public.png"},
      {png, "PNG", true, {1536, 768}, "public.png"},
      {jpeg, "jpg", false, {256, 512}, "public.jpeg"},
  };
  for (const auto& c : cases) {
    const auto thumbnail = thumbnailForImageData(c.data, c.extension, c.large);
    ASSERT_TRUE(thumbnail.has_value()) << c.extension.toStdString();
    EXPECT_EQ(thumbnail->typeIdentifier, c.type);
    const QImage image = decoded(thumbnail->jpegData);
    EXPECT_EQ(image.size(), c.size);
    EXPECT_TRUE(near(image.pixel(image.width() / 4, image.height() - 2), QColor(220, 0, 0)));
  }
  EXPECT_FALSE(thumbnailForImageData("not a picture at all", "png", false).has_value());
  EXPECT_FALSE(thumbnailForImageData(QByteArray(), "png", false).has_value());
  EXPECT_FALSE(thumbnailForImageData(png, "nosuchextension", false).has_value());
}

TEST_F(ThumbnailsTest, MoviesGiveTheirFirstFrameUprightAndFitted) {
  struct Case {
    QString name;
    QSize size;
    double rotation;
    QSize expected;
  };
  const std::vector<Case> cases = {
      {"big.mp4", {1920, 1080}, 0, {512, 288}},
      {"small.mp4", {320, 240}, 0, {320, 240}},
      {"turned.mp4", {320, 240}, 90, {240, 320}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    const QString path = movie(c.name, c.size, c.rotation);
    for (const auto& jpeg : {thumbnailForMovie(path, false), thumbnailForMovieData(read(path), false)}) {
      ASSERT_TRUE(jpeg.has_value());
      const QImage image = decoded(*jpeg);
      EXPECT_EQ(image.size(), c.expected);
      if (c.rotation == 0) {
        EXPECT_TRUE(near(image.pixel(5, image.height() - 5), QColor(220, 0, 0)));
        EXPECT_TRUE(near(image.pixel(image.width() - 5, image.height() - 5), QColor(0, 0, 220)));
      } else {
        // A quarter turn counter-clockwise stored: shown turned back, the green top band is on the right.
        EXPECT_TRUE(near(image.pixel(image.width() - 3, image.height() / 2), QColor(0, 200, 0)));
      }
    }
  }
  // A list that names a real movie beside it is not followed.
  movie("inside.mp4", {320, 240});
  const QString playlist = fixture("playlist.mp4", "ffconcat version 1.0\nfile inside.mp4\n");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(thumbnailForMovie(playlist, false).has_value());
  EXPECT_FALSE(thumbnailForMovieData(read(playlist), false).has_value());
  EXPECT_FALSE(thumbnailForMovie(fixture("garbage.mp4", QByteArray(5000, 'x')), false).has_value());
  EXPECT_FALSE(thumbnailForMovieData(QByteArray("\0\0\0\x18" "ftypmp42 garbage", 20), false).has_value());
  EXPECT_FALSE(thumbnailForMovie(fixtures_.filePath("missing.mov"), false).has_value());
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Error generating thumbnail: "), std::string::npos);
}

TEST_F(ThumbnailsTest, FilesAndBytesOfEveryKind) {
  const QImage defaultImage = defaultThumbnailImage();
  ASSERT_FALSE(defaultImage.isNull());
  struct Case {
    QString name;
    QByteArray data;
    QSize expected;  // empty: the default picture
    QString type;
  };
  const QString moviePath = movie("clip.mp4", {1920, 1080});
  const std::vector<Case> cases = {
      {"picture.png", encodedPicture(orientationPicture({100, 50}), "PNG"), {100, 50}, "public.png"},
      {"photo.jpeg", encodedPicture(orientationPicture({2000, 1000}), "JPEG"), {512, 256}, "public.jpeg"},
      {"paper.pdf", pdfDocument(2), {362, 512}, "com.adobe.pdf"},
      {"clip.mp4", read(moviePath), {512, 288}, "public.mpeg-4"},
      {"notes.txt", "Some plain text\n", {}, "public.plain-text"},
      {"garbage.bin", QByteArray(3000, '\x7f'), {}, "public.data"},
      {"empty", QByteArray(), {}, "public.data"},
      {"fake.pdf", "%PDF-1.4 not really", {}, "com.adobe.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    const QString path = fixture(c.name, c.data);
    // The import's pairs: the small one of a pair is as the small one alone.
    const auto filePair = thumbnailsForFileURL(path);
    const auto dataPair = thumbnailsForData(c.data, c.name);
    ASSERT_TRUE(filePair && dataPair);
    for (const auto& thumbnail : {thumbnailForFileURL(path, false), thumbnailForData(c.data, c.name, false),
                                  std::optional(filePair->small), std::optional(dataPair->small)}) {
      ASSERT_TRUE(thumbnail.has_value());
      EXPECT_EQ(thumbnail->typeIdentifier, c.type);
      const QImage image = decoded(thumbnail->jpegData);
      if (const QString folder = qEnvironmentVariable("BRIMWALD_SCREENSHOTS"); !folder.isEmpty()) {
        QDir().mkpath(folder);
        image.save(folder + "/thumbnail_" + QFileInfo(c.name).completeBaseName() + ".png");
      }
      if (c.expected.isEmpty()) {
        EXPECT_EQ(image.size(), defaultImage.size());
      } else {
        EXPECT_EQ(image.size(), c.expected);
      }
    }
  }
  // Large asks for 1536 pixels; a picture within it is never enlarged.
  const auto large = thumbnailForData(pdfDocument(1), "a.pdf", true);
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(decoded(large->jpegData).height(), 1536);
  // A page of any claimed size gives a thumbnail within the size.
  for (const QSizeF points : {QSizeF(10, 2000), QSizeF(2000, 10), QSizeF(0.5, 0.5), QSizeF(14400, 14400)}) {
    const QByteArray data = pdfPage(points, [](QPainter& painter) { painter.fillRect(QRectF(0, 0, 1e4, 1e4), Qt::blue); });
    const auto thumbnail = thumbnailForData(data, "claims.pdf", false);
    ASSERT_TRUE(thumbnail.has_value());
    const QImage image = decoded(thumbnail->jpegData);
    EXPECT_FALSE(image.isNull()) << points.width() << "x" << points.height();
    EXPECT_LE(std::max(image.width(), image.height()), kSmallThumbnailSize) << points.width() << "x" << points.height();
  }
  // A folder or a missing file still gets the default picture.
  ASSERT_TRUE(thumbnailForFileURL(fixtures_.path(), false).has_value());
  ASSERT_TRUE(thumbnailForFileURL(fixtures_.filePath("missing.png"), false).has_value());
}

// A few kilobytes of PDF whose drawing fans out (form XObjects ten levels deep, each drawing the
// next ten times) get the default picture from one render stopped at its budget, as a pair for the
// import and alone, from bytes and from a file: each in a child process, bounded in processor time
// and memory.
TEST_F(ThumbnailsTest, AFanOutPdfCostsOneBoundedRender) {
  const QByteArray pdf = fanOutPdf(10);
  ASSERT_LT(pdf.size(), 8 * 1024);
  const QString path = fixture("fan.pdf", pdf);
  const QByteArray defaultJpeg = thumbnailForData(QByteArray(100, '\x7f'), "garbage.bin", false)->jpegData;
  const QByteArray defaultLargeJpeg = thumbnailForData(QByteArray(100, '\x7f'), "garbage.bin", true)->jpegData;
  struct Case {
    const char* name;
    std::function<std::optional<ThumbnailPair>()> make;
    int renders;
  };
  const Case cases[] = {
      {"pair from bytes", [&] { return thumbnailsForData(pdf, "fan.pdf"); }, 1},
      {"pair from a file", [&] { return thumbnailsForFileURL(path); }, 1},
      {"small from bytes",
       [&] {
         auto small = thumbnailForData(pdf, "fan.pdf", false);
         return small ? std::optional(ThumbnailPair{*small, *small}) : std::nullopt;
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ChildRun run = runInChildProcess(
        [&c] {
          const auto pair = c.make();
          return pair ? pair->small.jpegData.toBase64() + ' ' + pair->large.jpegData.toBase64() : QByteArray();
        },
        120, 1024);
    ASSERT_TRUE(run.finished);
    // One render stops a little past the budget; two would take at least twice the budget.
    EXPECT_LT(run.cpuSeconds, (c.renders + 1) * kPdfPageRenderBudgetSeconds);
    // Under AddressSanitizer the render's freed buffers stay resident in its quarantine: the
    // peak is 400-402 MiB with it and within the bound with it turned off.
    EXPECT_LT(run.peakMiB, memoryBoundMiB(200) + kQuarantineMiB);
    const QList<QByteArray> parts = run.result.split(' ');
    ASSERT_EQ(parts.size(), 2);
    EXPECT_EQ(QByteArray::fromBase64(parts[0]), defaultJpeg);
    if (std::string(c.name).starts_with("pair")) { EXPECT_EQ(QByteArray::fromBase64(parts[1]), defaultLargeJpeg); }
  }
}
