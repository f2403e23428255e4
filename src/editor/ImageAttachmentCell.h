#pragma once
// Draws the attachments of a note's text (U+FFFC characters of kAttachmentObjectType): a
// picture shrunk, keeping its proportions, to fit a square whose side is the smaller of the
// text's width and page height (never enlarged); any other attachment, or a picture whose
// bytes are missing or cannot be read, as a file cell (an outlined box with the file name).
//
// One handler per document (registerImageAttachmentCell). Sizes are the attachment's own (its
// imageSize, else the picture's pixel size from its header) times the document's display
// scale: laying a note out decodes no picture. A picture is decoded when it is drawn, at the
// device pixels it covers (PictureDecoding), and kept while it is among the pictures drawn
// last: decoded pictures beyond kDecodedBudgetBytes are dropped, those drawn longest ago
// first, so that a note of many photos keeps only those near the viewport. A painter finer
// than maximumPixelsPerUnit (a printer) gets no more pixels than that. Main thread only.

#include "richtext/TextAttributes.h"

#include <QHash>
#include <QImage>
#include <QObject>
#include <QSize>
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

  // Decoded pictures kept beyond the one being drawn.
  static constexpr qint64 kDecodedBudgetBytes = 64 * 1024 * 1024;

  // No more device pixels per document unit than this for a picture (0: no limit).
  void setMaximumPixelsPerUnit(double pixels) { maximumPixelsPerUnit_ = pixels; }

  // The pixel size of an attachment's picture; invalid when it has none that can be read.
  QSize pictureSizeFor(const std::shared_ptr<const TextAttachment>& attachment);
  // The picture of an attachment decoded to fit `pixels` (null when it cannot be read).
  QImage imageFor(const std::shared_ptr<const TextAttachment>& attachment, const QSize& pixels);
  // The bytes of the decoded pictures kept now.
  qint64 decodedBytes() const { return decodedBytes_; }

 private:
  struct Picture {
    std::shared_ptr<const TextAttachment> attachment;  // keeps the key's object alive
    QSize size;                                        // its pixel size; invalid: no picture
    QImage decoded;                                    // empty until drawn, and once dropped
    QSize decodedFor;                                  // the pixels it was decoded to fit
    quint64 lastDrawn = 0;
  };
  Picture& pictureOf(const std::shared_ptr<const TextAttachment>& attachment);
  void dropDecodedBeyondBudget(const TextAttachment* keep);

  double scale_ = 1.0;
  double maximumPixelsPerUnit_ = 0;
  QHash<const TextAttachment*, Picture> pictures_;
  qint64 decodedBytes_ = 0;
  quint64 drawCount_ = 0;
};

// Makes a cell the attachment handler of the document's layout (owned by the document).
ImageAttachmentCell* registerImageAttachmentCell(QTextDocument& document);

}  // namespace brimwald
