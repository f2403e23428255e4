/*
 * Draws attachments inside a text document as a scaled picture, or as a box with the file name
 * when no picture can be had. The text layout asks intrinsicSize for the room a cell needs and
 * later calls drawObject with the rectangle it gave it. Both go through one cache of entries per
 * attachment: sizing reads just the picture's dimensions, while painting decodes the pixels, no
 * larger than the device can show. Decoded images share a byte budget, and the longest undrawn are
 * dropped first.
 */
#include "editor/ImageAttachmentCell.h"

#include "editor/PictureDecoding.h"
#include "editor/TextDisplay.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextDocument>
#include <QTextFrame>

#include <algorithm>
#include <cmath>
#include <vector>

namespace brimwald {

// Limits both sides to the same length, keeps the proportions and never enlarges: 800 x 400 with
// side 200 gives factors 0.25 and 0.5, so 200 x 100.
QSizeF ImageAttachmentCell::scaleImageSizeToWidth(QSizeF size, double side) {
  if (size.width() <= 0 || size.height() <= 0) return size;
  const double widthFactor = size.width() > side ? side / size.width() : 1.0;
  const double heightFactor = size.height() > side ? side / size.height() : 1.0;
  const double factor = std::min(widthFactor, heightFactor);
  return {size.width() * factor, size.height() * factor};
}

QSizeF ImageAttachmentCell::cellFrame(QSizeF imageSize, double containerWidth, double containerHeight,
                                      double scale) {
  // The scale is applied before the limit, so zooming in stops at the container: 300 x 100 at
  // scale 2 in a width of 400 becomes 600 x 200, then 400 x 133.3. The file cell is scaled but not
  // limited.
  if (imageSize.isEmpty()) return fileCellSize() * scale;
  return scaleImageSizeToWidth(imageSize * scale, std::min(containerWidth, containerHeight));
}

ImageAttachmentCell::Picture& ImageAttachmentCell::pictureOf(const std::shared_ptr<const TextAttachment>& attachment) {
  auto it = pictures_.find(attachment.get());
  if (it == pictures_.end()) {
    // The entry shares ownership of the attachment, so the address used as key cannot be reused by
    // another one while the entry exists.
    it = pictures_.insert(attachment.get(), {attachment, pictureSize(attachment->contents), {}, {}, 0});
  }
  return *it;
}

QSize ImageAttachmentCell::pictureSizeFor(const std::shared_ptr<const TextAttachment>& attachment) {
  if (!attachment) return {};
  return pictureOf(attachment).size;
}

QImage ImageAttachmentCell::imageFor(const std::shared_ptr<const TextAttachment>& attachment, const QSize& pixels) {
  if (!attachment) return {};
  Picture& picture = pictureOf(attachment);
  if (!picture.size.isValid() || pixels.isEmpty()) return {};
  // Shrinks only: a 4000 x 3000 picture for 400 x 400 pixels is decoded at 400 x 300, a smaller
  // one at its own size.
  const QSize wanted = picture.size.width() > pixels.width() || picture.size.height() > pixels.height()
                           ? picture.size.scaled(pixels, Qt::KeepAspectRatio)
                           : picture.size;
  picture.lastDrawn = ++drawCount_;
  // A picture that failed to decode at this size is not read again at every paint.
  if (picture.decodedFor != wanted) {
    decodedBytes_ -= picture.decoded.sizeInBytes();
    picture.decoded = decodePictureToFit(attachment->contents, wanted, picture.size);
    picture.decodedFor = wanted;
    decodedBytes_ += picture.decoded.sizeInBytes();
    dropDecodedBeyondBudget(attachment.get());
  }
  return picture.decoded;
}

// Spares the image about to be returned, even if it alone exceeds the budget. No entry is added or
// removed, so the caller's reference and the pointers collected here stay valid.
void ImageAttachmentCell::dropDecodedBeyondBudget(const TextAttachment* keep) {
  if (decodedBytes_ <= kDecodedBudgetBytes) return;
  std::vector<Picture*> kept;
  for (Picture& picture : pictures_) {
    if (!picture.decoded.isNull() && picture.attachment.get() != keep) kept.push_back(&picture);
  }
  std::sort(kept.begin(), kept.end(), [](const Picture* a, const Picture* b) { return a->lastDrawn < b->lastDrawn; });
  for (Picture* picture : kept) {
    if (decodedBytes_ <= kDecodedBudgetBytes) break;
    decodedBytes_ -= picture->decoded.sizeInBytes();
    picture->decoded = QImage();
    // Without this reset, imageFor would take the dropped image for a failed decode and never read
    // it again.
    picture->decodedFor = QSize();
  }
}

QSizeF ImageAttachmentCell::intrinsicSize(QTextDocument* document, int, const QTextFormat& format) {
  const auto attachment = attachmentOfFormat(format);
  // Stays empty when there is no attachment or no readable picture, which makes cellFrame choose
  // the file cell.
  QSizeF imageSize;
  if (attachment) {
    const QSize size = pictureSizeFor(attachment);
    if (size.isValid()) {
      imageSize = attachment->imageSize ? QSizeF(attachment->imageSize->width, attachment->imageSize->height)
                                        : QSizeF(size);
    }
  }
  // The page of an editor is unbounded: its height is not a limit there.
  const QTextFrameFormat frame = document->rootFrame()->frameFormat();
  const double insets = frame.leftMargin() + frame.rightMargin() + 2 * (frame.border() + frame.padding());
  double width = document->textWidth() > 0 ? document->textWidth() - insets : 1e9;
  double height = document->pageSize().height() > 0 ? document->pageSize().height() : 1e9;
  return cellFrame(imageSize, std::max(1.0, width), height, scale_);
}

void ImageAttachmentCell::drawObject(QPainter* painter, const QRectF& rect, QTextDocument*, int,
                                     const QTextFormat& format) {
  const auto attachment = attachmentOfFormat(format);
  // The device pixels the cell covers, no finer than the painter's limit.
  QSizeF pixels = painter->deviceTransform().mapRect(rect).size();
  if (maximumPixelsPerUnit_ > 0) {
    pixels = pixels.boundedTo(rect.size() * maximumPixelsPerUnit_);
  }
  const QSize devicePixels(std::max(1, int(std::ceil(pixels.width()))), std::max(1, int(std::ceil(pixels.height()))));
  const QImage image = imageFor(attachment, devicePixels);
  painter->save();
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  if (!image.isNull()) {
    painter->drawImage(rect, image);
  } else {
    const QRectF box = rect.adjusted(1, 1, -1, -1);
    painter->setPen(QPen(QColor(0xB0, 0xB0, 0xB0), 1));
    painter->setBrush(QColor(0xF4, 0xF4, 0xF4));
    painter->drawRoundedRect(box, 6 * scale_, 6 * scale_);
    QFont font = painter->font();
    font.setPointSizeF(11 * scale_);
    painter->setFont(font);
    painter->setPen(QColor(0x40, 0x40, 0x40));
    const QString name = attachment ? attachment->fileName : QString();
    const QRectF textBox = box.adjusted(10 * scale_, 0, -10 * scale_, 0);
    painter->drawText(textBox, Qt::AlignVCenter | Qt::AlignLeft,
                      QFontMetricsF(font).elidedText(name, Qt::ElideMiddle, textBox.width()));
  }
  painter->restore();
}

ImageAttachmentCell* registerImageAttachmentCell(QTextDocument& document) {
  auto* cell = new ImageAttachmentCell(&document);
  // The handler belongs to the document's present layout; a layout set later needs its own
  // registration.
  document.documentLayout()->registerHandler(kAttachmentObjectType, cell);
  return cell;
}

}  // namespace brimwald
