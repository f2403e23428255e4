// Printing notes: the joined text with pictures and separators, what is left out, pages from
// the document's own layout (counted in the printed PDF with poppler), line heights and
// picture sizes.
#include "EditorTestSupport.h"

#include "editor/PrintNoteView.h"
#include "editor/TextDisplay.h"
#include "kit/KitFixtures.h"
#include "kit/PdfRendering.h"
#include "kit/PdfSamples.h"
#include "kit/TypeIdentifiers.h"
#include "support/ChildProcessProbe.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPdfWriter>
#include <QPainter>
#include <QPrinter>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextObjectInterface>

#include <poppler-qt6.h>

namespace brimwald::test {
namespace {

const QString kPicture = QString(QChar(kAttachmentCharacter));

QByteArray pngOf(int width, int height, QColor color = Qt::darkCyan) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

QByteArray pdfOf(QSizeF points) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QPdfWriter writer(&buffer);
  writer.setPageSize(QPageSize(points, QPageSize::Point));
  writer.setPageMargins(QMarginsF(0, 0, 0, 0));
  QPainter painter(&writer);
  painter.fillRect(QRect(0, 0, 100, 100), Qt::red);
  painter.end();
  return bytes;
}

// An attachment as the store keeps it: its bytes and both thumbnails (a stand-in unless given).
Paperclip clip(const QString& type, QByteArray data, std::optional<QByteArray> large = std::nullopt) {
  const QByteArray thumbnail("thumbnail");
  return Paperclip(newIdentifier(IdentifierPrefixes::attachment), QStringLiteral("file"), type, std::move(data),
                   thumbnail, large.value_or(thumbnail), PaperclipStatus::new_);
}

QPageLayout letterWithInchMargins() {
  return QPageLayout(QPageSize(QSizeF(612, 792), QPageSize::Point), QPageLayout::Portrait, QMarginsF(72, 72, 72, 72),
                     QPageLayout::Point);
}

class PrintNoteViewTest : public EditorFixture {
 protected:
  QString noteWith(const QString& text, std::vector<Paperclip> clips = {}) {
    auto paperclips = std::make_shared<Paperclips>();
    for (Paperclip& c : clips) paperclips->append(std::move(c));
    return storeNote(AttributedString(text, plain(12)), QString::fromLatin1(HardcodedFolderIdentifiers::unfiled),
                     paperclips);
  }
  // Prints to a PDF file and counts its pages.
  int printedPages(const PrintNoteView& view) {
    const QString file = dir_.path() + QStringLiteral("/printed.pdf");
    {
      QPrinter printer(QPrinter::HighResolution);
      printer.setOutputFormat(QPrinter::PdfFormat);
      printer.setOutputFileName(file);
      printer.setPageLayout(letterWithInchMargins());
      EXPECT_TRUE(view.print(printer));
    }
    std::unique_ptr<Poppler::Document> pdf = Poppler::Document::load(file);
    return pdf ? pdf->numPages() : -1;
  }
  static QSizeF pictureSize(const PrintNoteView& view, int position) {
    QTextDocument& document = view.document();
    QTextCursor cursor(&document);
    cursor.setPosition(position + 1);
    const QTextCharFormat format = cursor.charFormat();
    QTextObjectInterface* handler = document.documentLayout()->handlerForObject(format.objectType());
    return handler ? handler->intrinsicSize(&document, position, format) : QSizeF();
  }
};

TEST_F(PrintNoteViewTest, PicturesComeFirstThenTheTextAndNotesAreSeparated) {
  const QString first = noteWith(QStringLiteral("First note"),
                                 {clip(QStringLiteral("public.png"), pngOf(40, 30)),
                                  clip(QStringLiteral("public.png"), pngOf(20, 20))});
  const QString second = noteWith(QStringLiteral("Second note"));
  PrintNoteView view(*store_, {first, second}, letterWithInchMargins());
  EXPECT_EQ(view.printedText(), kPicture + "  " + kPicture + "  \n\nFirst note\n\n\nSecond note");
  EXPECT_EQ(view.attachmentPictureCount(), 2);
  EXPECT_EQ(view.paperSize(), QSizeF(612, 792));
  EXPECT_EQ(view.pageTextSize(), QSizeF(468, 648));
  EXPECT_EQ(view.numberOfPages(), 1);
  EXPECT_EQ(printedPages(view), 1);
}

TEST_F(PrintNoteViewTest, WhatCannotBePrintedLeavesNoTrace) {
  const QString a = noteWith(QStringLiteral("A"));
  const QString c = noteWith(QStringLiteral("C"));
  PrintNoteView missing(*store_, {a, QStringLiteral("Note-0000-GONE"), c}, letterWithInchMargins());
  EXPECT_EQ(missing.printedText(), QStringLiteral("A\n\n\nC"));

  // Other files are left out, and with them the line feeds before the text.
  const QString files = noteWith(QStringLiteral("Only files"),
                                 {clip(QStringLiteral("public.plain-text"), QByteArray("just text")),
                                  clip(QStringLiteral("public.png"), QByteArray("not really a png"))});
  PrintNoteView onlyFiles(*store_, {files}, letterWithInchMargins());
  EXPECT_EQ(onlyFiles.printedText(), QStringLiteral("Only files"));
}

TEST_F(PrintNoteViewTest, AMoviePrintsItsLargeThumbnailAndAPdfItsFirstPage) {
  const QString note = noteWith(QStringLiteral("Media"),
                                {clip(TypeIdentifiers::movie, QByteArray("movie bytes"), pngOf(64, 36)),
                                 clip(QStringLiteral("com.adobe.pdf"), pdfOf(QSizeF(200, 100)))});
  PrintNoteView view(*store_, {note}, letterWithInchMargins());
  EXPECT_EQ(view.printedText(), kPicture + "  " + kPicture + "  \n\nMedia");
  EXPECT_EQ(pictureSize(view, 0), QSizeF(64, 36));
  EXPECT_EQ(pictureSize(view, 3), QSizeF(200, 100));  // the PDF page in points
  EXPECT_EQ(printedPages(view), 1);

  // A movie without a large thumbnail is left out.
  const QString bare = noteWith(QStringLiteral("Bare"), {clip(TypeIdentifiers::movie, pngOf(10, 10))});
  EXPECT_EQ(PrintNoteView(*store_, {bare}, letterWithInchMargins()).printedText(), QStringLiteral("Bare"));
}

TEST_F(PrintNoteViewTest, PagesFollowTheLayoutWithoutABlankLastPage) {
  QStringList lines;
  for (int i = 0; i < 40; ++i) lines << QStringLiteral("Line %1 of a long note").arg(i);
  const QString oneLine = noteWith(QStringLiteral("Short"));
  const QString longNote = noteWith(lines.join(u'\n'));

  PrintNoteView shortView(*store_, {oneLine}, letterWithInchMargins());
  EXPECT_EQ(shortView.numberOfPages(), 1);
  EXPECT_EQ(shortView.viewHeight(), 648);

  // Grow the text until it takes exactly three pages.
  QString text = lines.join(u'\n');
  std::optional<PrintNoteView> three;
  for (int round = 0; round < 20; ++round) {
    three.emplace(*store_, QStringList{noteWith(text)}, letterWithInchMargins());
    if (three->numberOfPages() >= 3) break;
    text += u'\n' + lines.join(u'\n');
  }
  ASSERT_EQ(three->numberOfPages(), 3);
  EXPECT_EQ(three->viewHeight(), 3 * 648);
  EXPECT_EQ(printedPages(*three), 3);
  EXPECT_FALSE(longNote.isEmpty());
}

TEST_F(PrintNoteViewTest, NothingPrintableGivesOneBlankPage) {
  PrintNoteView view(*store_, {QStringLiteral("Note-0000-GONE")}, letterWithInchMargins());
  EXPECT_EQ(view.printedText(), QString());
  EXPECT_EQ(view.numberOfPages(), 1);
  EXPECT_EQ(printedPages(view), 1);
}

TEST_F(PrintNoteViewTest, AStoredMinimumLineHeightPrintsAsZero) {
  AttributedString text(QStringLiteral("Tall line\nAnother"), plain(12));
  ParagraphStyle tall;
  tall.minimumLineHeight = 60;
  text.setParagraphStyle({0, text.length()}, tall);
  const QString note = storeNote(text);
  PrintNoteView view(*store_, {note}, letterWithInchMargins());
  QTextDocument& document = view.document();
  const AttributedString printed = attributedStringFromDocument(document, {0, document.characterCount() - 1}, 1.0);
  EXPECT_EQ(printed.attributesAt(0).paragraphStyle.minimumLineHeight, 0);
  const QRectF block = document.documentLayout()->blockBoundingRect(document.firstBlock());
  EXPECT_LT(block.height(), 40);  // a 12-point line, not 60 points
}

TEST_F(PrintNoteViewTest, AWidePictureShrinksToThePageWidthAndASmallOneKeepsItsSize) {
  const QString note = noteWith(QStringLiteral("Sizes"), {clip(QStringLiteral("public.png"), pngOf(2000, 500)),
                                                          clip(QStringLiteral("public.png"), pngOf(100, 50))});
  PrintNoteView view(*store_, {note}, letterWithInchMargins());
  EXPECT_EQ(pictureSize(view, 0), QSizeF(468, 117));
  EXPECT_EQ(pictureSize(view, 3), QSizeF(100, 50));
  EXPECT_EQ(printedPages(view), 1);
}

TEST_F(PrintNoteViewTest, ThePrintedPdfShowsThePictureAtItsPrintedSize) {
  const QString note = noteWith(QStringLiteral("Picture"), {clip(QStringLiteral("public.png"), pngOf(936, 300, Qt::black))});
  PrintNoteView view(*store_, {note}, letterWithInchMargins());
  ASSERT_EQ(printedPages(view), 1);
  std::unique_ptr<Poppler::Document> pdf = Poppler::Document::load(dir_.path() + QStringLiteral("/printed.pdf"));
  ASSERT_TRUE(pdf);
  std::unique_ptr<Poppler::Page> page = pdf->page(0);
  EXPECT_EQ(page->pageSizeF(), QSizeF(612, 792));
  // At 72 dpi one pixel is one point: the picture fills 72..540 across and 72..222 down.
  const QImage rendered = page->renderToImage(72, 72);
  EXPECT_LT(rendered.pixelColor(80, 80).lightness(), 60);
  EXPECT_LT(rendered.pixelColor(530, 215).lightness(), 60);
  EXPECT_GT(rendered.pixelColor(560, 150).lightness(), 200);
  EXPECT_GT(rendered.pixelColor(300, 240).lightness(), 200);
  rendered.save(qEnvironmentVariable("BRIMWALD_SCREENSHOTS", dir_.path()) + QStringLiteral("/printed-page.png"));
}

// The image objects of a printed PDF: their pixel widths, in file order.
QList<int> imageWidths(const QString& file) {
  QFile pdf(file);
  if (!pdf.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = pdf.readAll();
  QList<int> widths;
  const QRegularExpression image(QStringLiteral("/Subtype\\s*/Image\\s*/Width\\s+(\\d+)"));
  for (auto it = image.globalMatch(QString::fromLatin1(bytes)); it.hasNext();) widths << it.next().captured(1).toInt();
  return widths;
}

bool isRed(const QColor& colour) {
  return colour.red() > 230 && colour.green() < 30 && colour.blue() < 30;
}

// A plan drawn in a PDF: a red quarter at the top left, a heading, rooms with labels.
QByteArray planPdf() {
  return pdfPage(QSizeF(612, 792), [](QPainter& painter) {
    painter.fillRect(QRectF(0, 0, 306, 396), Qt::red);
    painter.drawText(QPointF(72, 440), QStringLiteral("Ground floor"));
    for (int i = 0; i < 6; ++i) {
      const QRectF room(72 + (i % 2) * 234, 460 + (i / 2) * 100, 234, 100);
      painter.drawRect(room);
      painter.drawText(room.adjusted(10, 10, -10, -10), QStringLiteral("Room %1").arg(i + 1));
    }
  });
}

QByteArray photoJpeg(QSize size) {
  QImage image(size, QImage::Format_RGB32);
  for (int y = 0; y < size.height(); ++y) {
    for (int x = 0; x < size.width(); ++x) image.setPixel(x, y, qRgb((x * 7 + y) % 256, (y * 5) % 256, (x ^ y) % 256));
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "JPEG", 85);
  return bytes;
}

// A three-line note with a one-page PDF and a photo that fit on one page together: one page,
// the PDF drawn as vectors (the photo is the print's only image), the photo stored once, and
// the file within twice the attachments' own bytes.
TEST_F(PrintNoteViewTest, APdfPrintsAsVectorsAndTheOutputStaysNearTheAttachmentsSize) {
  const QByteArray pdf = planPdf();
  const QByteArray photo = photoJpeg({1600, 320});
  const QString note = noteWith(QStringLiteral("Plans for the spring.\nThe plan and the photo are attached.\nCall on Monday."),
                                {clip(QStringLiteral("com.adobe.pdf"), pdf), clip(QStringLiteral("public.jpeg"), photo)});
  PrintNoteView view(*store_, {note}, letterWithInchMargins());
  ASSERT_EQ(view.attachmentPictureCount(), 2);
  EXPECT_EQ(view.numberOfPages(), 1);
  ASSERT_EQ(printedPages(view), 1);
  const QString file = dir_.path() + QStringLiteral("/printed.pdf");
  EXPECT_LT(QFileInfo(file).size(), 2 * (pdf.size() + photo.size()));
  EXPECT_EQ(imageWidths(file), QList<int>{1600});

  // The plan is on the page where the layout put it, at its printed size (361.6 x 468 points):
  // its red quarter at the top left of the text area, the rest of it below and beside.
  std::unique_ptr<Poppler::Document> printed = Poppler::Document::load(file);
  ASSERT_TRUE(printed);
  const QImage page = printed->page(0)->renderToImage(72, 72);
  EXPECT_TRUE(isRed(page.pixelColor(72 + 20, 72 + 20)));
  EXPECT_TRUE(isRed(page.pixelColor(72 + 170, 72 + 220)));
  EXPECT_FALSE(isRed(page.pixelColor(72 + 200, 72 + 150)));
  EXPECT_FALSE(isRed(page.pixelColor(72 + 100, 72 + 250)));
  page.save(qEnvironmentVariable("BRIMWALD_SCREENSHOTS", dir_.path()) + QStringLiteral("/printed-pdf-and-photo.png"));
}

// Where the PDF prints as a bitmap, it is no finer than 300 dots per inch at its printed size,
// however fine the printer.
TEST_F(PrintNoteViewTest, APdfPrintedAsABitmapIsNoFinerThanThePrintNeeds) {
  PrintPictureCell::setPdfBitmapsOnly(true);
  struct Restore {
    ~Restore() { PrintPictureCell::setPdfBitmapsOnly(false); }
  } restore;
  const QString note = noteWith(QStringLiteral("Plan"), {clip(QStringLiteral("com.adobe.pdf"), planPdf())});
  PrintNoteView view(*store_, {note}, letterWithInchMargins());
  ASSERT_EQ(printedPages(view), 1);
  const QList<int> widths = imageWidths(dir_.path() + QStringLiteral("/printed.pdf"));
  ASSERT_EQ(widths.size(), 1);
  // 361.6 points at 300 dpi.
  EXPECT_LE(widths.front(), 1507);
  EXPECT_GE(widths.front(), 1400);
  std::unique_ptr<Poppler::Document> printed = Poppler::Document::load(dir_.path() + QStringLiteral("/printed.pdf"));
  ASSERT_TRUE(printed);
  EXPECT_TRUE(isRed(printed->page(0)->renderToImage(72, 72).pixelColor(72 + 20, 72 + 20)));
}

// A picture as tall as the page shrinks so that its line fits the page; drawn with each page the
// document prints, its bytes go into the output once.
TEST_F(PrintNoteViewTest, APictureDrawnOnTwoPagesGoesIntoTheOutputOnce) {
  const QString note = noteWith(QStringLiteral("Tall"), {clip(QStringLiteral("public.jpeg"), photoJpeg({100, 1000}))});
  const QPageLayout landscape(QPageSize(QSizeF(612, 792), QPageSize::Point), QPageLayout::Landscape,
                              QMarginsF(72, 72, 72, 72), QPageLayout::Point);
  PrintNoteView view(*store_, {note}, landscape);
  ASSERT_EQ(view.pageTextSize(), QSizeF(648, 468));
  const QString file = dir_.path() + QStringLiteral("/printed.pdf");
  {
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(file);
    printer.setPageLayout(landscape);
    ASSERT_TRUE(view.print(printer));
  }
  std::unique_ptr<Poppler::Document> printed = Poppler::Document::load(file);
  ASSERT_TRUE(printed);
  ASSERT_EQ(printed->numPages(), view.numberOfPages());
  EXPECT_EQ(imageWidths(file), QList<int>{100});
}

// The rows of each printed page (at 72 dpi, so one row is one point) that hold the green of
// the photo.
QList<int> greenRowsPerPage(const QString& file) {
  std::unique_ptr<Poppler::Document> printed = Poppler::Document::load(file);
  if (!printed) return {};
  QList<int> rows;
  for (int i = 0; i < printed->numPages(); ++i) {
    const QImage page = printed->page(i)->renderToImage(72, 72).convertToFormat(QImage::Format_RGB32);
    int count = 0;
    for (int y = 0; y < page.height(); ++y) {
      const auto* line = reinterpret_cast<const QRgb*>(page.constScanLine(y));
      int green = 0;
      for (int x = 0; x < page.width(); ++x) {
        if (qGreen(line[x]) > 150 && qRed(line[x]) < 60 && qBlue(line[x]) < 60) ++green;
      }
      if (green >= 20) ++count;
    }
    rows << count;
  }
  return rows;
}

// A picture never crosses a page edge: the line that holds it moves to the next page whole, and a
// picture taller than a page shrinks to fit one. Each case prints through the real print path
// into a PDF file; the photo's green must show on one page only, at its full printed height.
TEST_F(PrintNoteViewTest, APictureNeverCrossesAPageEdge) {
  const QPageLayout landscape(QPageSize(QSizeF(612, 792), QPageSize::Point), QPageLayout::Landscape,
                              QMarginsF(72, 72, 72, 72), QPageLayout::Point);
  const QPageLayout smallMargins(QPageSize(QSizeF(612, 792), QPageSize::Point), QPageLayout::Portrait,
                                 QMarginsF(36, 36, 36, 36), QPageLayout::Point);
  struct Case {
    const char* name;
    QPageLayout layout;
    QSizeF pdfPoints;  // empty: no PDF
    QSize photo;
    int pages;
  };
  const Case cases[] = {
      {"a portrait PDF, then a photo below it", letterWithInchMargins(), {612, 792}, {1600, 1200}, 2},
      {"a landscape PDF, then a tall photo", letterWithInchMargins(), {792, 612}, {1200, 1600}, 2},
      {"a landscape PDF and a photo that fit one page", smallMargins, {792, 500}, {1600, 1000}, 1},
      {"a photo as tall as a landscape page", landscape, {}, {100, 1000}, 2},
      {"a PDF as tall as a landscape page, then a photo", landscape, {612, 792}, {1600, 1200}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Paperclip> clips;
    if (!c.pdfPoints.isEmpty()) {
      clips.push_back(clip(QStringLiteral("com.adobe.pdf"), pdfPage(c.pdfPoints, [&c](QPainter& painter) {
                             painter.fillRect(QRectF(QPointF(), c.pdfPoints), QColor(0, 0, 200));
                           })));
    }
    clips.push_back(clip(QStringLiteral("public.png"), pngOf(c.photo.width(), c.photo.height(), QColor(0, 200, 0))));
    const QString note = noteWith(QStringLiteral("Attached: the plan and the photo."), std::move(clips));
    PrintNoteView view(*store_, {note}, c.layout);
    const QString file = dir_.path() + QStringLiteral("/printed.pdf");
    {
      QPrinter printer(QPrinter::HighResolution);
      printer.setOutputFormat(QPrinter::PdfFormat);
      printer.setOutputFileName(file);
      printer.setPageLayout(c.layout);
      ASSERT_TRUE(view.print(printer));
    }
    const QList<int> rows = greenRowsPerPage(file);
    EXPECT_EQ(rows.size(), c.pages);
    EXPECT_EQ(view.numberOfPages(), rows.size());
    const int pagesWithPhoto = int(std::count_if(rows.begin(), rows.end(), [](int n) { return n > 0; }));
    EXPECT_EQ(pagesWithPhoto, 1) << "green rows per page: " << QStringList([&] {
      QStringList list;
      for (int n : rows) list << QString::number(n);
      return list;
    }()).join(QLatin1Char(' ')).toStdString();
    // The whole photo on its page: its printed height, shrunk to fit the page when taller.
    const QSizeF printed = pictureSize(view, c.pdfPoints.isEmpty() ? 0 : 3);
    EXPECT_LE(printed.height(), view.pageTextSize().height());
    const int shown = *std::max_element(rows.begin(), rows.end());
    EXPECT_NEAR(shown, printed.height(), 3);
  }
}

// A few kilobytes of PDF whose drawing fans out (form XObjects ten levels deep, each drawing the
// next ten times), printed through the real print path in a child process: one render stopped
// at its budget, memory bounded, and the page prints "This page is too complex to show" in its
// place, as vectors are asked for and as bitmaps.
TEST_F(PrintNoteViewTest, AFanOutPdfPrintsWithinItsBudget) {
  const QByteArray pdf = fanOutPdf(10);
  ASSERT_LT(pdf.size(), 8 * 1024);
  for (const bool bitmaps : {false, true}) {
    SCOPED_TRACE(bitmaps ? "as bitmaps" : "as vectors");
    PrintPictureCell::setPdfBitmapsOnly(bitmaps);
    struct Restore {
      ~Restore() { PrintPictureCell::setPdfBitmapsOnly(false); }
    } restore;
    const QString note = noteWith(QStringLiteral("The plan."), {clip(QStringLiteral("com.adobe.pdf"), pdf)});
    PrintNoteView view(*store_, {note}, letterWithInchMargins());
    ASSERT_EQ(view.attachmentPictureCount(), 1);
    const QString file = dir_.path() + QStringLiteral("/fan-out.pdf");
    QFile::remove(file);
    const ChildRun run = runInChildProcess(
        [&view, &file] {
          QPrinter printer(QPrinter::HighResolution);
          printer.setOutputFormat(QPrinter::PdfFormat);
          printer.setOutputFileName(file);
          printer.setPageLayout(letterWithInchMargins());
          return QByteArray(view.print(printer) ? "printed" : "not printed");
        },
        120, 1024);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.result, "printed");
    EXPECT_LT(run.cpuSeconds, 2 * kPdfPageRenderBudgetSeconds);  // one render, stopped at its budget
    EXPECT_LT(run.peakMiB, memoryBoundMiB(300));
    std::unique_ptr<Poppler::Document> printed = Poppler::Document::load(file);
    ASSERT_TRUE(printed);
    ASSERT_EQ(printed->numPages(), 1);
    const QString text = printed->page(0)->text(QRectF()).simplified();
    EXPECT_TRUE(text.contains(tooComplexPageText())) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("The plan."))) << text.toStdString();
    printed->page(0)->renderToImage(72, 72).save(qEnvironmentVariable("BRIMWALD_SCREENSHOTS", dir_.path()) +
                                                  QStringLiteral("/printed-too-complex.png"));
  }
}

// Several of them in one note: the print's renders share one budget, so the print costs about
// that budget and not a page's budget for each PDF; every PDF left out says so on its page.
TEST_F(PrintNoteViewTest, SeveralFanOutPdfsShareTheBudgetOfThePrint) {
  constexpr int kPdfs = 6;
  std::vector<Paperclip> clips;
  for (int i = 0; i < kPdfs; ++i) clips.push_back(clip(QStringLiteral("com.adobe.pdf"), fanOutPdf(10)));
  const QString note = noteWith(QStringLiteral("The plans."), std::move(clips));
  PrintNoteView view(*store_, {note}, letterWithInchMargins());
  ASSERT_EQ(view.attachmentPictureCount(), kPdfs);
  const QString file = dir_.path() + QStringLiteral("/fan-outs.pdf");
  const ChildRun run = runInChildProcess(
      [&view, &file] {
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(file);
        printer.setPageLayout(letterWithInchMargins());
        return QByteArray(view.print(printer) ? "printed" : "not printed");
      },
      240, 1024);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.result, "printed");
  // A page's budget for each took kPdfs times kPdfPageRenderBudgetSeconds.
  EXPECT_LT(run.cpuSeconds, kPrintRenderBudgetSeconds + 2);
  std::unique_ptr<Poppler::Document> printed = Poppler::Document::load(file);
  ASSERT_TRUE(printed);
  QString text;
  for (int page = 0; page < printed->numPages(); ++page) text += printed->page(page)->text(QRectF()).simplified() + u' ';
  EXPECT_EQ(text.count(tooComplexPageText()), kPdfs) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("The plans."))) << text.toStdString();
}

}  // namespace
}  // namespace brimwald::test
