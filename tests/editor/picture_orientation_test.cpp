// A phone's portrait photo (stored sideways, EXIF orientation 6) stands upright wherever it is
// shown: the attachment viewer, the note's picture cell, the print and the thumbnails alike.
#include "EditorTestSupport.h"

#include "editor/ImageAttachmentCell.h"
#include "editor/PhotoWindowController.h"
#include "editor/PrintNoteView.h"
#include "kit/ScaleImageView.h"
#include "kit/Thumbnails.h"
#include "kit/TypeIdentifiers.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QTextDocument>
#include <QtEndian>

namespace brimwald::test {
namespace {

// 160 x 80 pixels as stored: red on the left, blue on the right. Orientation 6 turns it a
// quarter clockwise to show it: 80 x 160, red on top.
QByteArray sidewaysJpeg() {
  QImage stored(160, 80, QImage::Format_RGB32);
  stored.fill(Qt::blue);
  QPainter painter(&stored);
  painter.fillRect(QRect(0, 0, 80, 80), Qt::red);
  painter.end();
  QByteArray jpeg;
  QBuffer buffer(&jpeg);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(stored.save(&buffer, "JPG", 95));
  // An APP1 segment with an Exif TIFF block of one entry: Orientation (0x0112), SHORT, 6.
  QByteArray tiff("MM\0*\0\0\0\x08", 8);
  tiff += QByteArray("\0\x01", 2);                                              // one entry
  tiff += QByteArray("\x01\x12\0\x03\0\0\0\x01\0\x06\0\0", 12);                // Orientation = 6
  tiff += QByteArray(4, '\0');                                                  // no next IFD
  const QByteArray payload = QByteArray("Exif\0\0", 6) + tiff;
  char length[2];
  qToBigEndian(quint16(payload.size() + 2), length);
  const QByteArray app1 = QByteArray("\xFF\xE1", 2) + QByteArray(length, 2) + payload;
  return jpeg.left(2) + app1 + jpeg.mid(2);
}

// Where the red and the blue of the picture are in an image that shows it.
struct Shape {
  QRect bounds;  // of every red or blue pixel
  double redY = 0, blueY = 0;  // their mean heights
  bool upright() const { return bounds.height() > bounds.width() * 3 / 2 && redY < blueY; }
};

std::ostream& operator<<(std::ostream& out, const Shape& shape) {
  return out << shape.bounds.width() << " x " << shape.bounds.height() << ", red at " << shape.redY << ", blue at "
             << shape.blueY;
}

Shape shapeIn(const QImage& shown) {
  const QImage image = shown.convertToFormat(QImage::Format_RGB32);
  Shape shape;
  double red = 0, blue = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      const bool isRed = c.red() > 160 && c.green() < 90 && c.blue() < 90;
      const bool isBlue = c.blue() > 160 && c.red() < 90 && c.green() < 90;
      if (!isRed && !isBlue) continue;
      shape.bounds |= QRect(x, y, 1, 1);
      if (isRed) {
        shape.redY += y;
        ++red;
      } else {
        shape.blueY += y;
        ++blue;
      }
    }
  }
  if (red > 0) shape.redY /= red;
  if (blue > 0) shape.blueY /= blue;
  return shape;
}

class PictureOrientationTest : public EditorFixture {
 protected:
  void SetUp() override {
    EditorFixture::SetUp();
    jpeg_ = sidewaysJpeg();
    QBuffer buffer(&jpeg_);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    ASSERT_EQ(reader.transformation(), QImageIOHandler::TransformationRotate90) << "the test picture has no EXIF turn";
  }
  Paperclip jpegClip() const {
    const QByteArray thumbnail = thumbnailForImageData(jpeg_, "jpg", true)->jpegData;
    return Paperclip(newIdentifier(IdentifierPrefixes::attachment), QStringLiteral("Portrait.jpg"),
                     TypeIdentifiers::jpeg, jpeg_, thumbnail, thumbnail, PaperclipStatus::existing);
  }

  QByteArray jpeg_;
};

TEST_F(PictureOrientationTest, ThePhotoIsUprightInTheViewerTheCellThePrintAndTheThumbnails) {
  // The thumbnails, which always turned it.
  for (bool large : {false, true}) {
    const std::optional<Thumbnail> thumbnail = thumbnailForImageData(jpeg_, "jpg", large);
    ASSERT_TRUE(thumbnail.has_value());
    const Shape shape = shapeIn(QImage::fromData(thumbnail->jpegData));
    EXPECT_TRUE(shape.upright()) << (large ? "large" : "small") << " thumbnail: " << shape;
  }

  // The attachment viewer.
  {
    defaults_->registerDefaults({{"ShowPhotoDeletionConfirmation", true}, {"UsePhotoWindowAutoSaveName", false}});
    auto list = std::make_shared<Paperclips>();
    list->append(jpegClip());
    PhotoWindowController window;
    window.showAttachments(list, 0, QRect(100, 100, 640, 480), *defaults_, nullptr, [] {});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* view = window.findChild<ScaleImageView*>(QStringLiteral("imageView"));
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->image().isNull(); }, 30'000));
    const Shape decoded = shapeIn(view->image());
    EXPECT_TRUE(decoded.upright()) << "viewer's picture: " << decoded;
    const Shape drawn = shapeIn(view->grab().toImage());
    EXPECT_TRUE(drawn.upright()) << "viewer on screen: " << drawn;
  }

  // The picture cell of the note's text.
  {
    auto attachment = std::make_shared<TextAttachment>();
    attachment->fileName = QStringLiteral("Portrait.jpg");
    attachment->contents = jpeg_;
    ImageAttachmentCell cell;
    EXPECT_EQ(cell.pictureSizeFor(attachment), QSize(80, 160));
    const Shape shape = shapeIn(cell.imageFor(attachment, QSize(400, 400)));
    EXPECT_TRUE(shape.upright()) << "cell: " << shape;
    const Shape small = shapeIn(cell.imageFor(attachment, QSize(40, 40)));  // decoded scaled down
    EXPECT_TRUE(small.upright()) << "cell, scaled: " << small;
  }

  // The print.
  {
    auto paperclips = std::make_shared<Paperclips>();
    paperclips->append(jpegClip());
    const QString note = storeNote(AttributedString(QStringLiteral("Portrait")),
                                   QString::fromLatin1(HardcodedFolderIdentifiers::unfiled), paperclips);
    PrintNoteView print(*store_, {note},
                        QPageLayout(QPageSize(QSizeF(612, 792), QPageSize::Point), QPageLayout::Portrait,
                                    QMarginsF(72, 72, 72, 72), QPageLayout::Point));
    ASSERT_EQ(print.attachmentPictureCount(), 1);
    QImage page(468, 648, QImage::Format_RGB32);
    page.fill(Qt::white);
    QPainter painter(&page);
    print.document().drawContents(&painter, QRectF(0, 0, 468, 648));
    painter.end();
    const Shape shape = shapeIn(page);
    EXPECT_TRUE(shape.upright()) << "print: " << shape;
    EXPECT_NEAR(shape.bounds.width(), 80, 3);
    EXPECT_NEAR(shape.bounds.height(), 160, 3);
  }
}

}  // namespace
}  // namespace brimwald::test
