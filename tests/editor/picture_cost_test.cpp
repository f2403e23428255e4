// Pictures cost what is shown: large photos show in the attachment viewer and the editor's
// picture cells, decoded at the size they are shown, and a note of many photos keeps only
// what it needs. Each case runs in a child process that measures it.

#include "EditorTestSupport.h"
#include "kit/KitFixtures.h"
#include "support/ChildProcessProbe.h"

#include "editor/ImageAttachmentCell.h"
#include "editor/PhotoViewController.h"
#include "editor/TextDisplay.h"
#include "editor/TextView.h"
#include "kit/ScaleImageView.h"
#include "kit/TypeIdentifiers.h"

#include <QAbstractTextDocumentLayout>
#include <QScrollBar>
#include <QtTest>
#include <gtest/gtest.h>

#include <cstdio>
#include <jpeglib.h>
#include <vector>

namespace brimwald::test {
namespace {

const QColor kPhotoColour(40, 120, 200);

// A JPEG photo of the size, written a row at a time: a flat colour with a darker frame, which
// compresses to little however many pixels it has.
QByteArray bigJpeg(int width, int height) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  jpeg_mem_dest(&info, &out, &outSize);
  info.image_width = JDIMENSION(width);
  info.image_height = JDIMENSION(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 80, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(size_t(width) * 3);
  const int frame = std::max(1, width / 50);
  while (info.next_scanline < info.image_height) {
    const int y = int(info.next_scanline);
    for (int x = 0; x < width; ++x) {
      const bool edge = x < frame || x >= width - frame || y < frame || y >= height - frame;
      row[size_t(x) * 3] = edge ? 10 : uchar(kPhotoColour.red());
      row[size_t(x) * 3 + 1] = edge ? 10 : uchar(kPhotoColour.green());
      row[size_t(x) * 3 + 2] = edge ? 10 : uchar(kPhotoColour.blue());
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  QByteArray bytes(reinterpret_cast<const char*>(out), qsizetype(outSize));
  jpeg_destroy_compress(&info);
  std::free(out);
  return bytes;
}

bool isPhotoColour(QRgb pixel) {
  return std::abs(qRed(pixel) - kPhotoColour.red()) < 12 && std::abs(qGreen(pixel) - kPhotoColour.green()) < 12 &&
         std::abs(qBlue(pixel) - kPhotoColour.blue()) < 12;
}

// "<width>x<height> <centre is the photo's colour>" of what a picture view or cell shows.
QByteArray describe(const QImage& shown, QPoint centre) {
  if (shown.isNull()) return "null";
  return QByteArray::number(shown.width()) + "x" + QByteArray::number(shown.height()) + " " +
         (isPhotoColour(shown.pixel(centre)) ? "photo" : "other");
}

struct Photo {
  const char* name;
  int width;
  int height;
};
const Photo kPhotos[] = {{"48 MP", 8000, 6000}, {"108 MP", 12000, 9000}};

TEST(PictureCost, ALargePhotoShowsInTheViewerAtItsShownSize) {
  for (const Photo& photo : kPhotos) {
    SCOPED_TRACE(photo.name);
    const QByteArray jpeg = bigJpeg(photo.width, photo.height);
    ASSERT_LT(jpeg.size(), 8 << 20);
    const ChildRun run = runInChildProcess([&] {
      auto list = std::make_shared<Paperclips>();
      list->append(Paperclip("Attachment-1", "Photo.jpg", TypeIdentifiers::jpeg, jpeg, {}, {}, PaperclipStatus::existing));
      PhotoViewController viewer;
      viewer.setPaperclips(list);
      viewer.resize(1000, 744);
      viewer.show();
      viewer.configureView();
      QCoreApplication::processEvents();
      auto* view = qobject_cast<ScaleImageView*>(viewer.currentView());
      if (!view) return QByteArray("no picture view");
      const QImage image = view->image();
      return describe(image, QPoint(image.width() / 2, image.height() / 2));
    });
    ASSERT_TRUE(run.finished);
    // Fitted to the 1000 x 700 view.
    EXPECT_EQ(run.result.toStdString(), "933x700 photo");
    EXPECT_LT(run.peakMiB, memoryBoundMiB(80));
    std::printf("viewer, %s: %.2f s, %.0f MiB\n", photo.name, run.cpuSeconds, run.peakMiB);
  }
}

// A note's text with the photos as its attachments, shown in an editor's text view.
QImage showInTextView(const std::vector<QByteArray>& photos, QSize viewSize, qint64* decodedBytes) {
  TextView view;
  view.resize(viewSize);
  AttributedString text;
  for (size_t i = 0; i < photos.size(); ++i) {
    text.append(AttributedString::fromAttachment(
        std::make_shared<TextAttachment>(TextAttachment{QString("Photo %1.jpg").arg(i), photos[i], std::nullopt}),
        Attributes{}));
  }
  view.setAttributedString(text);
  view.show();
  QCoreApplication::processEvents();
  QImage shown = view.viewport()->grab().toImage();
  // Scrolled through the whole note: every picture drawn once.
  for (int y = 0; y <= view.verticalScrollBar()->maximum(); y += viewSize.height() / 2) {
    view.verticalScrollBar()->setValue(y);
    view.viewport()->grab();
  }
  auto* cell = dynamic_cast<ImageAttachmentCell*>(view.document()->documentLayout()->handlerForObject(kAttachmentObjectType));
  *decodedBytes = cell ? cell->decodedBytes() : -1;
  return shown;
}

TEST(PictureCost, ALargePhotoShowsInTheEditorAtItsShownSize) {
  for (const Photo& photo : kPhotos) {
    SCOPED_TRACE(photo.name);
    const QByteArray jpeg = bigJpeg(photo.width, photo.height);
    const ChildRun run = runInChildProcess([&] {
      qint64 decoded = 0;
      const QImage shown = showInTextView({jpeg}, QSize(800, 700), &decoded);
      return describe(shown, QPoint(shown.width() / 2, 200));
    });
    ASSERT_TRUE(run.finished);
    EXPECT_TRUE(run.result.endsWith(" photo")) << run.result.constData();
    EXPECT_LT(run.peakMiB, memoryBoundMiB(80));
    std::printf("editor, %s: %.2f s, %.0f MiB\n", photo.name, run.cpuSeconds, run.peakMiB);
  }
}

TEST(PictureCost, ANoteOfTwentyPhotosKeepsOnlyWhatItShows) {
  const QByteArray jpeg = bigJpeg(4000, 3000);  // 12 MP, as a phone takes it
  const std::vector<QByteArray> photos(20, jpeg);
  const ChildRun run = runInChildProcess([&] {
    qint64 decoded = 0;
    const QImage shown = showInTextView(photos, QSize(800, 700), &decoded);
    return describe(shown, QPoint(shown.width() / 2, 200)) + " " + QByteArray::number(decoded);
  });
  ASSERT_TRUE(run.finished);
  const QList<QByteArray> parts = run.result.split(' ');
  ASSERT_EQ(parts.size(), 3) << run.result.constData();
  EXPECT_EQ(parts[1], "photo");
  EXPECT_LE(parts[2].toLongLong(), ImageAttachmentCell::kDecodedBudgetBytes);
  // Each photo decoded at the full size alone is 46 MiB.
  EXPECT_LT(run.peakMiB, memoryBoundMiB(150));
  EXPECT_LT(run.cpuSeconds, 20.0);  // a failure guard
  std::printf("20 photos: %.2f s, %.0f MiB\n", run.cpuSeconds, run.peakMiB);
}

}  // namespace
}  // namespace brimwald::test
