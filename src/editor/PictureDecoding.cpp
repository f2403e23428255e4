#include "editor/PictureDecoding.h"

#include <QBuffer>
#include <QImageReader>

namespace brimwald {

namespace {

// A picture turned a quarter (EXIF orientations 5 to 8) is stored with its sides swapped.
bool turnsAQuarter(const QImageReader& reader) {
  return reader.transformation() & QImageIOHandler::TransformationRotate90;
}

}  // namespace

QSize pictureSize(const QByteArray& data) {
  if (data.isEmpty()) return {};
  QBuffer buffer;
  buffer.setData(data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);
  if (!reader.canRead()) return {};
  QSize size = reader.size();
  if (size.isValid() && !size.isEmpty()) return turnsAQuarter(reader) ? size.transposed() : size;
  // The format does not state its size up front: the picture is read once to know it.
  const QImage image = reader.read();
  return image.isNull() ? QSize() : image.size();
}

QImage decodePictureToFit(const QByteArray& data, const QSize& pixels, QSize size) {
  if (data.isEmpty() || pixels.isEmpty()) return {};
  QBuffer buffer;
  buffer.setData(data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);
  const bool quarter = turnsAQuarter(reader);
  if (!size.isValid() || size.isEmpty()) {
    size = reader.size();
    if (quarter) size.transpose();
  }
  if (size.isValid() && !size.isEmpty() && (size.width() > pixels.width() || size.height() > pixels.height())) {
    QSize target = size.scaled(pixels, Qt::KeepAspectRatio);
    target = target.expandedTo(QSize(1, 1));
    // The reader scales the picture as stored, before it turns it.
    reader.setScaledSize(quarter ? target.transposed() : target);
  }
  QImage image = reader.read();
  if (image.isNull()) return image;
  if (image.width() > pixels.width() || image.height() > pixels.height()) {
    image = image.scaled(pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  return image;
}

}  // namespace brimwald
