#include "editor/PrintNoteView.h"

#include "editor/ImageAttachmentCell.h"
#include "editor/TextDisplay.h"
#include "kit/DocumentPrinting.h"
#include "kit/PdfRendering.h"
#include "kit/TypeIdentifiers.h"
#include "richtext/Rtfd.h"
#include "store/NoteManager.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPicture>
#include <QPrinter>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextObjectInterface>

#include <poppler-qt6.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace brimwald {

namespace {

const int kPrintPictureIndex = QTextFormat::UserProperty + 0x4310;

// A device of 72 dots per inch: laid out on it, one unit of the document is one point.
QPaintDevice* pointDevice() {
  static QImage* device = [] {
    auto* image = new QImage(1, 1, QImage::Format_ARGB32_Premultiplied);
    image->setDotsPerMeterX(qRound(72 / 0.0254));
    image->setDotsPerMeterY(qRound(72 / 0.0254));
    return image;
  }();
  return device;
}

std::optional<PrintPictureCell::Picture> pictureFromData(const QByteArray& data) {
  if (data.isEmpty()) return std::nullopt;
  if (data.startsWith("%PDF")) {
    // A PDF prints its first page, as the platform's picture decoder reads PDFs.
    std::unique_ptr<Poppler::Document> document = Poppler::Document::loadFromData(data);
    if (!document || document->isLocked() || document->numPages() < 1) return std::nullopt;
    std::unique_ptr<Poppler::Page> page = document->page(0);
    if (!page) return std::nullopt;
    const QSizeF points = page->pageSizeF();
    if (points.isEmpty()) return std::nullopt;
    return PrintPictureCell::Picture{data, true, points};
  }
  QBuffer buffer;
  buffer.setData(data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);  // upright, as its EXIF orientation says
  if (!reader.canRead()) return std::nullopt;
  QSize size = reader.size();
  if (size.isValid() && (reader.transformation() & QImageIOHandler::TransformationRotate90)) size.transpose();
  if (!size.isValid() || size.isEmpty()) {
    // The format does not tell its size up front: the picture is decoded once to know it.
    const QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    size = image.size();
  }
  return PrintPictureCell::Picture{data, false, QSizeF(size)};
}

// Bitmaps never print finer than this: past it a printer shows no more detail.
constexpr double kMaximumBitmapDpi = 300;

// Tests: PDFs print as bitmaps.
bool pdfBitmapsOnly = false;

// The device pixels a rectangle of the document covers on the painter's device, fewer when the
// device is finer than kMaximumBitmapDpi (the document is laid out in points).
QSize pixelsFor(const QPainter& painter, const QRectF& rect) {
  QSizeF pixels = painter.deviceTransform().mapRect(rect).size();
  const double most = kMaximumBitmapDpi / 72.0;
  if (pixels.width() > rect.width() * most || pixels.height() > rect.height() * most) {
    pixels = rect.size() * most;
  }
  return pixels.toSize().expandedTo(QSize(1, 1));
}

std::unique_ptr<Poppler::Document> loadPdf(const QByteArray& data) { return loadPdfDocument(data); }

// A first page whose raster at 72 dots per inch took longer than this prints as a bitmap: drawn
// as vectors, its commands are recorded first, and a page that draws that much would fill
// memory with them.
constexpr double kMostVectorProbeSeconds = 0.25;

// Draws the PDF's first page as vectors into rect, as the page's own drawing commands. False when
// poppler cannot draw it so (nothing is drawn then).
bool drawPdfPage(QPainter& painter, const QRectF& rect, const PrintPictureCell::Picture& picture) {
  std::unique_ptr<Poppler::Document> document = loadPdf(picture.data);
  if (!document) return false;
  document->setRenderBackend(Poppler::Document::QPainterBackend);
  std::unique_ptr<Poppler::Page> page = document->page(0);
  if (!page || picture.size.isEmpty()) return false;
  // Recorded first: poppler sets the painter's transform outright, which would drop the
  // printer's scale and the page's place. Played back, the recording keeps both. At 72 dots per
  // inch one unit of the page is one point.
  QPicture commands;
  QPainter recorder(&commands);
  const bool drawn = page->renderToPainter(&recorder, 72, 72, -1, -1, -1, -1, Poppler::Page::Rotate0,
                                          Poppler::Page::NoPainterFlags);
  recorder.end();
  if (!drawn) return false;
  painter.save();
  painter.setClipRect(rect, Qt::IntersectClip);
  painter.translate(rect.topLeft());
  painter.scale(rect.width() / picture.size.width(), rect.height() / picture.size.height());
  // Playing scales by the device's resolution over the recording's; the transform already does.
  if (QPaintDevice* device = painter.device(); device && device->logicalDpiX() > 0 && device->logicalDpiY() > 0) {
    painter.scale(double(commands.logicalDpiX()) / device->logicalDpiX(),
                  double(commands.logicalDpiY()) / device->logicalDpiY());
  }
  painter.drawPicture(QPointF(0, 0), commands);
  painter.restore();
  return true;
}

// Decodes the picture no larger than `target` device pixels (never larger than it is); a PDF's
// first page is rendered to that size.
QImage decodePicture(const PrintPictureCell::Picture& picture, QSize target, double pdfBudgetSeconds,
                     const std::atomic<bool>* cancel, double* pdfSeconds, bool* overBudget) {
  if (target.isEmpty()) return {};
  if (picture.pdf) {
    std::unique_ptr<Poppler::Document> document = loadPdf(picture.data);
    if (!document) return {};
    std::unique_ptr<Poppler::Page> page = document->page(0);
    if (!page) return {};
    const double dpi = 72.0 * target.width() / std::max(1.0, picture.size.width());
    PdfPageRender render = renderPdfPage(*page, dpi, dpi, PdfRenderBudget{pdfBudgetSeconds, cancel});
    *pdfSeconds = render.cpuSeconds;
    *overBudget = render.outcome == PdfRenderOutcome::tooComplex;
    return std::move(render.image);
  }
  QBuffer buffer;
  buffer.setData(picture.data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);
  const QSize native = picture.size.toSize();  // upright
  if (target.width() < native.width() || target.height() < native.height()) {
    const QSize scaled = native.scaled(target, Qt::KeepAspectRatio);
    // The reader scales the picture as stored, before it turns it.
    reader.setScaledSize(reader.transformation() & QImageIOHandler::TransformationRotate90 ? scaled.transposed()
                                                                                           : scaled);
  }
  return reader.read();
}

}  // namespace

PrintPictureCell::PrintPictureCell(QObject* parent) : QObject(parent), renderSecondsLeft_(kPrintRenderBudgetSeconds) {}

double PrintPictureCell::nextRenderBudget() const {
  return std::clamp(renderSecondsLeft_, 0.0, kPdfPageRenderBudgetSeconds);
}

// Renders the first page once at 72 dots per inch within the budget: a page that cannot be
// drawn in it prints as the "too complex" sheet, a quick one as vectors (unless only bitmaps are
// asked for), any other as a bitmap. Once the print's budget is spent, every PDF not yet drawn
// prints as the sheet without being rendered.
PrintPictureCell::PdfPrint PrintPictureCell::probePdf(const Picture& picture) {
  if (cancelled()) return PdfPrint::unknown;
  if (nextRenderBudget() <= 0) return PdfPrint::tooComplex;
  std::unique_ptr<Poppler::Document> document = loadPdf(picture.data);
  std::unique_ptr<Poppler::Page> page = document ? document->page(0) : nullptr;
  if (!page) return PdfPrint::bitmap;  // drawn as nothing
  const PdfPageRender probe = renderPdfPage(*page, 72, 72, PdfRenderBudget{nextRenderBudget(), cancel_});
  renderSecondsLeft_ -= probe.cpuSeconds;
  if (probe.outcome == PdfRenderOutcome::cancelled) return PdfPrint::unknown;
  if (probe.outcome == PdfRenderOutcome::tooComplex) return PdfPrint::tooComplex;
  if (probe.outcome != PdfRenderOutcome::rendered) return PdfPrint::bitmap;
  if (!picture.bitmapOnly && probe.cpuSeconds <= kMostVectorProbeSeconds) return PdfPrint::vectors;
  return PdfPrint::bitmap;
}

void PrintPictureCell::drawTooComplexPage(QPainter& painter, const QRectF& rect) {
  painter.save();
  painter.setPen(QPen(QColor(160, 160, 160), 0));
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(rect);
  // The document is drawn in points: a font of 11 pixels prints at 11 points.
  QFont font = painter.font();
  font.setPixelSize(11);
  painter.setFont(font);
  painter.setPen(QColor(90, 90, 90));
  painter.drawText(rect.adjusted(8, 8, -8, -8), Qt::AlignCenter | Qt::TextWordWrap, tooComplexPageText());
  painter.restore();
}

void PrintPictureCell::setPdfBitmapsOnly(bool bitmapsOnly) { pdfBitmapsOnly = bitmapsOnly; }

void PrintPictureCell::probePdfs() {
  for (int index = 0; index < int(pictures_.size()) && !cancelled(); ++index) {
    if (!pictures_[std::size_t(index)].pdf) continue;
    PdfPrint& how = pdfPrints_[index];
    if (how == PdfPrint::unknown) how = probePdf(pictures_[std::size_t(index)]);
  }
}

int PrintPictureCell::add(Picture picture) {
  if (picture.pdf && pdfBitmapsOnly) picture.bitmapOnly = true;
  pictures_.push_back(std::move(picture));
  return int(pictures_.size()) - 1;
}

const PrintPictureCell::Picture* PrintPictureCell::pictureOf(const QTextFormat& format) const {
  bool ok = false;
  const int index = format.property(kPrintPictureIndex).toInt(&ok);
  if (!ok || index < 0 || index >= int(pictures_.size())) return nullptr;
  return &pictures_[std::size_t(index)];
}

QSizeF PrintPictureCell::intrinsicSize(QTextDocument* document, int, const QTextFormat& format) {
  const Picture* picture = pictureOf(format);
  if (!picture) return {};
  const QSizeF page = document->pageSize();
  const QSizeF size =
      ImageAttachmentCell::cellFrame(picture->size, std::max(1.0, page.width()), std::max(1.0, page.height()), 1.0);
  // The line that holds the picture is the picture above the baseline and the font's descent
  // below it, and that line must fit one page: a picture as tall as the page shrinks by the
  // descent (and a point for rounding), keeping its proportions.
  const QFont font = format.toCharFormat().font().resolve(document->defaultFont());
  const QFontMetricsF metrics(font, document->documentLayout()->paintDevice());
  const double mostHeight = std::max(1.0, page.height() - metrics.descent() - metrics.leading() - 1);
  if (size.height() <= mostHeight) return size;
  return QSizeF(std::max(1.0, size.width() * mostHeight / size.height()), mostHeight);
}

void PrintPictureCell::drawObject(QPainter* painter, const QRectF& rect, QTextDocument* document, int,
                                  const QTextFormat& format) {
  const Picture* picture = pictureOf(format);
  if (!picture) return;
  // A picture prints on the page that holds its top, whole, and nowhere else: the layout moves
  // its line to the next page when it does not fit, but drawing the page before would still
  // paint the picture's edge along that page's bottom.
  if (const double pageHeight = document->pageSize().height(); pageHeight > 0) {
    const double pageIndex = std::floor((rect.top() + 0.5) / pageHeight);
    const QRectF ownPage(rect.left() - 1, pageIndex * pageHeight, rect.width() + 2, pageHeight);
    const QRectF clip = painter->hasClipping() ? painter->clipBoundingRect() : QRectF();
    if (!clip.isEmpty() && !clip.intersects(ownPage)) return;
    if (!clip.isEmpty() && clip.intersected(ownPage).height() < 0.5) return;
  }
  const int index = format.property(kPrintPictureIndex).toInt();
  // Pictures that end above the previous page are done: the pages are drawn in order, and a
  // line (a picture with the line's descent) reaches at most into the next page.
  const QRectF page = painter->clipBoundingRect();
  if (!page.isEmpty()) {
    std::erase_if(drawn_, [&page](const auto& entry) { return entry.second.rect.bottom() <= page.top() - page.height(); });
  }
  // A cancelled print is thrown away: nothing more is rendered for it.
  if (cancelled()) return;
  if (picture->pdf) {
    PdfPrint& how = pdfPrints_[index];
    if (how == PdfPrint::unknown) how = probePdf(*picture);
    if (how == PdfPrint::tooComplex) {
      drawTooComplexPage(*painter, rect);
      return;
    }
    if (how == PdfPrint::vectors && drawPdfPage(*painter, rect, *picture)) return;
  }
  // One image per picture while it is being drawn: drawn again (its line on two pages), it goes
  // into the output once.
  auto it = drawn_.find(index);
  if (it == drawn_.end() || it->second.rect != rect) {
    if (picture->pdf && nextRenderBudget() <= 0) {
      pdfPrints_[index] = PdfPrint::tooComplex;
      drawTooComplexPage(*painter, rect);
      return;
    }
    bool overBudget = false;
    double pdfSeconds = 0;
    const QImage image =
        decodePicture(*picture, pixelsFor(*painter, rect), nextRenderBudget(), cancel_, &pdfSeconds, &overBudget);
    renderSecondsLeft_ -= pdfSeconds;
    if (image.isNull()) {
      // A PDF page that could not be rendered within the budget at the print's resolution.
      if (overBudget) {
        pdfPrints_[index] = PdfPrint::tooComplex;
        drawTooComplexPage(*painter, rect);
      }
      return;
    }
    it = drawn_.insert_or_assign(index, Drawn{image, rect}).first;
  }
  painter->save();
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  painter->drawImage(rect, it->second.image);
  painter->restore();
}

PrintNoteView::Source PrintNoteView::readNotes(NoteManager& store, const QStringList& noteIdentifiers) {
  Source source;
  for (const QString& noteIdentifier : noteIdentifiers) {
    if (!store.isOpen() || !store.noteWithIdentifier(noteIdentifier)) continue;
    const auto content = store.contentDataForNote(noteIdentifier);
    if (!content) continue;
    NoteSource note;
    note.body = content->data;
    for (const QString& attachmentIdentifier : store.attachmentIdentifiersForNote(noteIdentifier)) {
      const auto attachment = store.attachmentWithIdentifier(attachmentIdentifier);
      if (!attachment) continue;
      auto data = TypeIdentifiers::conformsTo(attachment->type, TypeIdentifiers::movie)
                      ? store.thumbnailLargeDataForAttachment(attachmentIdentifier)
                      : store.attachmentData(attachmentIdentifier);
      if (data) note.attachments.push_back(std::move(*data));
    }
    source.push_back(std::move(note));
  }
  return source;
}

PrintNoteView::PrintNoteView(NoteManager& store, QStringList noteIdentifiers, const QPageLayout& layout)
    : PrintNoteView(readNotes(store, noteIdentifiers), noteIdentifiers, layout) {}

PrintNoteView::PrintNoteView(Source source, QStringList noteIdentifiers, const QPageLayout& layout,
                             const std::atomic<bool>* cancel)
    : noteIdentifiers_(std::move(noteIdentifiers)) {
  paperSize_ = layout.fullRect(QPageLayout::Point).size();
  pageTextSize_ = layout.paintRect(QPageLayout::Point).size();
  build(std::move(source), cancel);
}

PrintNoteView::~PrintNoteView() = default;

void PrintNoteView::build(Source source, const std::atomic<bool>* cancel) {
  document_ = std::make_unique<QTextDocument>();
  QTextDocument& document = *document_;
  document.documentLayout()->setPaintDevice(pointDevice());
  document.setDocumentMargin(0);
  document.setPageSize(pageTextSize_);
  registerImageAttachmentCell(document)->setMaximumPixelsPerUnit(kMaximumBitmapDpi / 72.0);
  auto* pictures = new PrintPictureCell(&document);
  pictures->setCancelFlag(cancel);
  pictures_ = pictures;
  document.documentLayout()->registerHandler(kPrintPictureObjectType, pictures);

  AttributedString text;
  std::vector<std::pair<qsizetype, int>> picturePositions;  // position in `text`, picture index
  const QString attachmentCharacter{QChar(kAttachmentCharacter)};
  bool notePrinted = false;
  for (NoteSource& note : source) {
    if (cancel && cancel->load(std::memory_order_relaxed)) break;
    const auto body = attributedStringFromRtfdData(note.body);
    note.body.clear();
    if (!body) continue;

    AttributedString block;
    std::vector<std::pair<qsizetype, int>> blockPictures;
    for (QByteArray& data : note.attachments) {
      auto picture = pictureFromData(data);
      data.clear();
      if (!picture) continue;
      blockPictures.emplace_back(block.length(), pictures->add(std::move(*picture)));
      block.append(attachmentCharacter, {});
      block.append(QStringLiteral("  "), {});
    }
    if (!blockPictures.empty()) block.append(QStringLiteral("\n\n"), {});
    block.append(*body);

    if (notePrinted) text.append(QStringLiteral("\n\n\n"), {});
    for (const auto& [position, index] : blockPictures) picturePositions.emplace_back(text.length() + position, index);
    text.append(block);
    notePrinted = true;
  }
  pictureCount_ = int(picturePositions.size());

  // No minimum line height anywhere: what the notes stored for the screen does not pad the page.
  if (!text.isEmpty()) {
    text.modifyAttributes({0, text.length()}, [](Attributes& attributes) {
      attributes.paragraphStyle.minimumLineHeight = 0;
    });
  }

  projectDocument(document, text, 1.0);
  for (const auto& [position, index] : picturePositions) {
    QTextCursor cursor(&document);
    cursor.setPosition(int(position));
    cursor.setPosition(int(position) + 1, QTextCursor::KeepAnchor);
    QTextCharFormat format;
    format.setObjectType(kPrintPictureObjectType);
    format.setProperty(kPrintPictureIndex, index);
    cursor.setCharFormat(format);
  }
}

int PrintNoteView::numberOfPages() const { return document_ ? std::max(1, document_->pageCount()) : 0; }

QString PrintNoteView::printedText() const { return document_ ? document_->toPlainText() : QString(); }

std::unique_ptr<QTextDocument> PrintNoteView::takeDocument() {
  pictures_ = nullptr;
  return std::move(document_);
}

void PrintNoteView::preparePictures() {
  if (pictures_) pictures_->probePdfs();
}

bool PrintNoteView::print(QPrinter& printer) const {
  if (!document_) return false;
  return printDocumentPages(*document_, printer) != DocumentPrintOutcome::failed;
}

std::unique_ptr<QTextDocument> PrintNoteView::documentForNotes(NoteManager& store, const QStringList& noteIdentifiers,
                                                               const QPageLayout& layout) {
  PrintNoteView view(store, noteIdentifiers, layout);
  return view.takeDocument();
}

PrintNoteView::DocumentMaker PrintNoteView::printJobForNotes(NoteManager& store, const QStringList& noteIdentifiers,
                                                             const QPageLayout& layout) {
  auto source = std::make_shared<Source>(readNotes(store, noteIdentifiers));
  return [source, noteIdentifiers, layout](const std::atomic<bool>& cancel) -> std::unique_ptr<QTextDocument> {
    PrintNoteView view(std::move(*source), noteIdentifiers, layout, &cancel);
    view.preparePictures();
    if (cancel.load()) return nullptr;
    return view.takeDocument();
  };
}

}  // namespace brimwald

