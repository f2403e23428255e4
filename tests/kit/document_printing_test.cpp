// Printing a paginated document page by page: the pages are those QTextDocument::print prints
// (every page or a range, a range of several parts with the pages between its parts blank; copies
// and the last page first are the print system's, as there), each
// page is reported, and a cancelled print
// leaves no file, whether it is cancelled before the first page or between two pages.
#include "kit/DocumentPrinting.h"

#include <QAbstractTextDocumentLayout>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPageRanges>
#include <QPrinter>
#include <QTemporaryDir>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>

#include <poppler-qt6.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace brimwald;

namespace {

const QPageLayout kLetter(QPageSize(QSizeF(612, 792), QPageSize::Point), QPageLayout::Portrait,
                          QMarginsF(72, 72, 72, 72), QPageLayout::Point);

// A document of `pages` pages, each a few numbered lines, paginated on the text area of the
// letter page in points (as the print view lays out its notes).
std::unique_ptr<QTextDocument> numberedPages(int pages) {
  auto document = std::make_unique<QTextDocument>();
  static QImage pointDevice = [] {
    QImage image(1, 1, QImage::Format_ARGB32_Premultiplied);
    image.setDotsPerMeterX(qRound(72 / 0.0254));
    image.setDotsPerMeterY(qRound(72 / 0.0254));
    return image;
  }();
  document->documentLayout()->setPaintDevice(&pointDevice);
  document->setDocumentMargin(0);
  document->setPageSize(kLetter.paintRect(QPageLayout::Point).size());
  QTextCursor cursor(document.get());
  for (int page = 1; page <= pages; ++page) {
    for (int line = 1; line <= 5 * page; ++line) {
      QTextBlockFormat block;
      if (line == 1) block.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
      if (page > 1 || line > 1) cursor.insertBlock(block);
      cursor.insertText(QStringLiteral("Page %1, line %2").arg(page).arg(line));
    }
  }
  return document;
}

struct PrintSetup {
  int fromPage = 0;
  int toPage = 0;
  bool lastPageFirst = false;
  int copies = 1;
  bool collate = false;
  QString ranges;  // "1,3-4": pages chosen one by one
};

void setUp(QPrinter& printer, const QString& file, const PrintSetup& setup) {
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName(file);
  printer.setPageLayout(kLetter);
  if (setup.fromPage > 0) {
    printer.setPrintRange(QPrinter::PageRange);
    printer.setFromTo(setup.fromPage, setup.toPage);
  }
  printer.setPageOrder(setup.lastPageFirst ? QPrinter::LastPageFirst : QPrinter::FirstPageFirst);
  if (!setup.ranges.isEmpty()) printer.setPageRanges(QPageRanges::fromString(setup.ranges));
  printer.setCopyCount(setup.copies);
  printer.setCollateCopies(setup.collate);
}

// Each page of the PDF file drawn at 36 dots per inch.
std::vector<QImage> pagesOf(const QString& file) {
  std::vector<QImage> pages;
  std::unique_ptr<Poppler::Document> pdf = Poppler::Document::load(file);
  if (!pdf) return pages;
  for (int page = 0; page < pdf->numPages(); ++page) {
    pages.push_back(pdf->page(page)->renderToImage(36, 36).convertToFormat(QImage::Format_RGB32));
  }
  return pages;
}

TEST(DocumentPrinting, PrintsThePagesQtPrintsInTheirOrder) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  struct Case {
    const char* name;
    PrintSetup setup;
    int pages;
    std::string shows;
  };
  const Case cases[] = {
      {"every page", {}, 4, "Page 1 Page 2 Page 3 Page 4"},
      {"pages 2 to 3", {2, 3, false}, 2, "Page 2 Page 3"},
      {"every page, the last first", {0, 0, true}, 4, "Page 1 Page 2 Page 3 Page 4"},
      {"pages 2 to 4, the last first", {2, 4, true}, 3, "Page 2 Page 3 Page 4"},
      {"a range beyond the document", {7, 9, false}, 0, ""},
      {"pages 1 and 3 to 4: from the first to the last, the gap blank", {0, 0, false, 1, false, QStringLiteral("1,3-4")},
       4, "Page 1  Page 3 Page 4"},
      {"two copies", {0, 0, false, 2, false}, 4, "Page 1 Page 2 Page 3 Page 4"},
      {"two copies, collated", {0, 0, false, 2, true}, 4, "Page 1 Page 2 Page 3 Page 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<QTextDocument> document = numberedPages(4);
    ASSERT_EQ(document->pageCount(), 4);
    const QString ours = dir.filePath(QStringLiteral("ours.pdf"));
    const QString qts = dir.filePath(QStringLiteral("qts.pdf"));
    QFile::remove(ours);
    QFile::remove(qts);
    std::vector<std::pair<int, int>> reports;
    {
      QPrinter printer(QPrinter::HighResolution);
      setUp(printer, ours, c.setup);
      DocumentPrintControl control;
      control.pageDone = [&reports](int printed, int total) { reports.emplace_back(printed, total); };
      EXPECT_EQ(printDocumentPages(*document, printer, control), DocumentPrintOutcome::printed);
    }
    {
      QPrinter printer(QPrinter::HighResolution);
      setUp(printer, qts, c.setup);
      document->print(&printer);
    }
    const std::vector<QImage> ourPages = pagesOf(ours);
    const std::vector<QImage> qtPages = pagesOf(qts);
    ASSERT_EQ(int(ourPages.size()), c.pages == 0 ? int(qtPages.size()) : c.pages);
    ASSERT_EQ(ourPages.size(), qtPages.size());
    for (std::size_t page = 0; page < ourPages.size(); ++page) {
      EXPECT_TRUE(ourPages[page] == qtPages[page]) << "page " << page + 1 << " differs from Qt's";
    }
    if (c.pages == 0) continue;
    // Laid out (0 of n), then each page.
    ASSERT_EQ(int(reports.size()), c.pages + 1);
    EXPECT_EQ(reports.front(), std::make_pair(0, 4));
    for (int page = 1; page <= c.pages; ++page) EXPECT_EQ(reports[std::size_t(page)], std::make_pair(page, c.pages));
    // What each page shows: the document's own page.
    std::unique_ptr<Poppler::Document> pdf = Poppler::Document::load(ours);
    ASSERT_TRUE(pdf);
    QStringList shown;
    for (int page = 0; page < pdf->numPages(); ++page) {
      shown << pdf->page(page)->text(QRectF()).section(QLatin1Char(','), 0, 0).simplified();
    }
    EXPECT_EQ(shown.join(QLatin1Char(' ')).toStdString(), c.shows);
  }
}

TEST(DocumentPrinting, ACancelledPrintLeavesNoFile) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  for (const int cancelAfter : {0, 1, 3}) {
    SCOPED_TRACE(cancelAfter == 0 ? "cancelled once laid out" : "cancelled after a page");
    std::unique_ptr<QTextDocument> document = numberedPages(4);
    const QString file = dir.filePath(QStringLiteral("cancelled.pdf"));
    std::atomic<bool> cancel{false};
    bool fileWhileRunning = false;
    int lastPrinted = -1;
    QPrinter printer(QPrinter::HighResolution);
    setUp(printer, file, {});
    DocumentPrintControl control;
    control.cancel = &cancel;
    control.pageDone = [&](int printed, int) {
      lastPrinted = printed;
      if (printed > 0) fileWhileRunning = QFileInfo::exists(file);
      if (printed == cancelAfter) cancel = true;
    };
    EXPECT_EQ(printDocumentPages(*document, printer, control), DocumentPrintOutcome::cancelled);
    EXPECT_EQ(lastPrinted, cancelAfter);
    EXPECT_EQ(fileWhileRunning, cancelAfter > 0);
    EXPECT_FALSE(QFileInfo::exists(file));
  }
  // A flag set before the print starts: nothing at all.
  std::unique_ptr<QTextDocument> document = numberedPages(1);
  const QString file = dir.filePath(QStringLiteral("never.pdf"));
  std::atomic<bool> cancel{true};
  QPrinter printer(QPrinter::HighResolution);
  setUp(printer, file, {});
  EXPECT_EQ(printDocumentPages(*document, printer, {&cancel, {}}), DocumentPrintOutcome::cancelled);
  EXPECT_FALSE(QFileInfo::exists(file));
}

}  // namespace
