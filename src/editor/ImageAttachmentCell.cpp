#include "editor/ImageAttachmentCell.h"

#include "editor/TextDisplay.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextDocument>
#include <QTextFrame>

namespace brimwald {

QSizeF ImageAttachmentCell::scaleImageSizeToWidth(QSizeF size, double side) {
  if (size.width() <= 0 || size.height() <= 0) return size;
  const double widthFactor = size.width() > side ? side / size.width() : 1.0;
  const double heightFactor = size.height() > side ? side / size.height() : 1.0;
  const double factor = std::min(widthFactor, heightFactor);
  return {size.width() * factor, size.height() * factor};
}

QSizeF ImageAttachmentCell::cellFrame(QSizeF imageSize, double containerWidth, double containerHeight,
                                      double scale) {
  if (imageSize.isEmpty()) return fileCellSize() * scale;
  return scaleImageSizeToWidth(imageSize * scale, std::min(containerWidth, containerHeight));
}

QImage ImageAttachmentCell::imageFor(const std::shared_ptr<const TextAttachment>& attachment) {
  if (!attachment) return {};
  auto it = images_.find(attachment.get());
  if (it != images_.end()) return it->image;
  QImage image;
  if (!attachment->contents.isEmpty()) image.loadFromData(attachment->contents);
  images_.insert(attachment.get(), {attachment, image});
  return image;
}

QSizeF ImageAttachmentCell::intrinsicSize(QTextDocument* document, int, const QTextFormat& format) {
  const auto attachment = attachmentOfFormat(format);
  QSizeF imageSize;
  if (attachment) {
    const QImage image = imageFor(attachment);
    if (!image.isNull()) {
      imageSize = attachment->imageSize ? QSizeF(attachment->imageSize->width, attachment->imageSize->height)
                                        : QSizeF(image.size());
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
  const QImage image = imageFor(attachment);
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
  document.documentLayout()->registerHandler(kAttachmentObjectType, cell);
  return cell;
}

}  // namespace brimwald
