#pragma once
// Draws the attachments of a note's text (U+FFFC characters of kAttachmentObjectType): a
// picture shrunk, keeping its proportions, to fit a square whose side is the smaller of the
// text's width and page height (never enlarged); any other attachment, or a picture whose
// bytes are missing or cannot be read, as a file cell (an outlined box with the file name).
//
// One handler per document (registerImageAttachmentCell); decoded pictures are kept per
// attachment while the handler lives. Sizes are the attachment's own (its imageSize, else
// the picture's pixel size) times the document's display scale. Main thread only.

#include "richtext/TextAttributes.h"

#include <QHash>
#include <QImage>
#include <QObject>
#include <QSizeF>
#include <QTextObjectInterface>
#include <memory>

class QTextDocument;

namespace brimwald {

class ImageAttachmentCell : public QObject, public QTextObjectInterface {
  Q_OBJECT
  Q_INTERFACES(QTextObjectInterface)
 public:
  explicit ImageAttachmentCell(QObject* parent = nullptr) : QObject(parent) {}

  // The size of an image of `size` fitted into a square of `side` (never enlarged).
  static QSizeF scaleImageSizeToWidth(QSizeF size, double side);
  // The frame of a cell: the image fitted to the smaller of width and height; no image (an
  // empty size): the plain file cell's size.
  static QSizeF cellFrame(QSizeF imageSize, double containerWidth, double containerHeight, double scale);
  // The plain file cell's size at scale 1.
  static QSizeF fileCellSize() { return {220, 44}; }

  void setDisplayScale(double scale) { scale_ = scale; }
  double displayScale() const { return scale_; }

  QSizeF intrinsicSize(QTextDocument* document, int positionInDocument, const QTextFormat& format) override;
  void drawObject(QPainter* painter, const QRectF& rect, QTextDocument* document, int positionInDocument,
                  const QTextFormat& format) override;

  // The picture of an attachment (null when it has none that can be read).
  QImage imageFor(const std::shared_ptr<const TextAttachment>& attachment);

 private:
  struct Decoded {
    std::shared_ptr<const TextAttachment> attachment;  // keeps the key's object alive
    QImage image;
  };
  double scale_ = 1.0;
  QHash<const TextAttachment*, Decoded> images_;
};

// Makes a cell the attachment handler of the document's layout (owned by the document).
ImageAttachmentCell* registerImageAttachmentCell(QTextDocument& document);

}  // namespace brimwald
