#include "kit/DocumentPrinting.h"

#include <QAbstractTextDocumentLayout>
#include <QFile>
#include <QPageRanges>
#include <QPainter>
#include <QPrinter>
#include <QTextDocument>

#include <algorithm>

namespace brimwald {

namespace {

bool isCancelled(const DocumentPrintControl& control) {
  return control.cancel && control.cancel->load(std::memory_order_relaxed);
}

// One page: the document's strip of the page's height, clipped to it.
void paintPage(int index, QPainter& painter, QTextDocument& document, const QRectF& body) {
  painter.save();
  painter.translate(body.left(), body.top() - (index - 1) * body.height());
  const QRectF view(0, (index - 1) * body.height(), body.width(), body.height());
  painter.setClipRect(view);
  QAbstractTextDocumentLayout::PaintContext context;
  context.clip = view;
  // Black on paper whatever the desktop's palette says.
  context.palette.setColor(QPalette::Text, Qt::black);
  document.documentLayout()->draw(&painter, context);
  painter.restore();
}

}  // namespace

DocumentPrintOutcome printDocumentPages(QTextDocument& document, QPrinter& printer,
                                        const DocumentPrintControl& control) {
  if (!printer.isValid()) return DocumentPrintOutcome::failed;
  // The layout comes first, before the printer starts: a print cancelled meanwhile prints nothing.
  const QSizeF pageSize = document.pageSize();
  if (pageSize.isEmpty()) return DocumentPrintOutcome::failed;
  const int pageCount = document.pageCount();
  if (control.pageDone) control.pageDone(0, pageCount);
  if (isCancelled(control)) return DocumentPrintOutcome::cancelled;

  QPainter painter(&printer);
  if (!painter.isActive()) return DocumentPrintOutcome::failed;

  // The document's units to the printer's: by resolution, then to the printer's page.
  double sourceDpiX = printer.logicalDpiX();
  double sourceDpiY = printer.logicalDpiY();
  if (const QPaintDevice* device = document.documentLayout()->paintDevice()) {
    sourceDpiX = device->logicalDpiX();
    sourceDpiY = device->logicalDpiY();
  }
  const double dpiScaleX = printer.logicalDpiX() / sourceDpiX;
  const double dpiScaleY = printer.logicalDpiY() / sourceDpiY;
  painter.scale(dpiScaleX, dpiScaleY);
  painter.scale(printer.width() / (pageSize.width() * dpiScaleX), printer.height() / (pageSize.height() * dpiScaleY));
  const QRectF body(QPointF(0, 0), pageSize);

  int fromPage = printer.fromPage();
  int toPage = printer.toPage();
  if (fromPage == 0 && toPage == 0) {
    fromPage = 1;
    toPage = pageCount;
  }
  fromPage = std::max(1, fromPage);
  toPage = std::min(pageCount, toPage);
  if (toPage < fromPage) return DocumentPrintOutcome::printed;  // a range beyond the document
  // Copies and the order of the pages are the print system's, as with QTextDocument::print; so
  // is picking the pages of a range of several parts, which gets a page for every page from its
  // first to its last, those between its parts left blank.
  const QPageRanges ranges = printer.pageRanges();
  const int total = toPage - fromPage + 1;

  bool cancelled = false;
  int printed = 0;
  for (int page = fromPage; page <= toPage; ++page) {
    if (isCancelled(control)) {
      cancelled = true;
      break;
    }
    if (printed > 0) printer.newPage();
    if (ranges.isEmpty() || ranges.contains(page)) paintPage(page, painter, document, body);
    ++printed;
    if (control.pageDone) control.pageDone(printed, total);
  }
  // A render stopped half-way leaves a page that is not what the notes hold: it goes too.
  cancelled = cancelled || isCancelled(control);
  if (!cancelled) {
    painter.end();
    return printer.printerState() == QPrinter::Error ? DocumentPrintOutcome::failed : DocumentPrintOutcome::printed;
  }
  printer.abort();
  painter.end();
  if (printer.outputFormat() == QPrinter::PdfFormat && !printer.outputFileName().isEmpty()) {
    QFile::remove(printer.outputFileName());
  }
  return DocumentPrintOutcome::cancelled;
}

}  // namespace brimwald
