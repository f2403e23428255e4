#pragma once
// Renders one PDF page with poppler within a budget of processor time, for the attachment
// viewer, the thumbnails and printing.
//
// A small PDF can ask for a practically endless amount of work (form XObjects that draw each
// other ten times, ten levels deep), so no page is rendered without a bound: poppler asks
// shouldAbortRenderCallback between drawing commands, and the render stops once the calling
// thread has spent the budget or the caller's cancel flag is set. A page stopped for its budget
// is "too complex to show", and callers show or print tooComplexPageText() in its place. The
// image's memory is bounded by its pixel size, which callers choose.
//
// Threads: any thread. A Poppler::Document is used by one thread at a time, so a worker that
// renders keeps its own document made from the same bytes.

#include <QImage>
#include <QString>

#include <atomic>
#include <memory>

namespace Poppler {
class Document;
class Page;
}  // namespace Poppler

namespace brimwald {

// The processor time one page may take, in seconds of the rendering thread: ordinary pages,
// even large scans and maps, render in a fraction of it.
inline constexpr double kPdfPageRenderBudgetSeconds = 3;

struct PdfRenderBudget {
  double cpuSeconds = kPdfPageRenderBudgetSeconds;
  const std::atomic<bool>* cancel = nullptr;  // stops the render when set (a page scrolled away)
};

enum class PdfRenderOutcome { rendered, tooComplex, cancelled, failed };

struct PdfPageRender {
  QImage image;  // null unless rendered
  PdfRenderOutcome outcome = PdfRenderOutcome::failed;
  double cpuSeconds = 0;  // what the render took
};

// The page rendered at the resolutions, in dots per inch, within the budget.
PdfPageRender renderPdfPage(const Poppler::Page& page, double xDpi, double yDpi, const PdfRenderBudget& budget = {});

// The document made from the bytes, with antialiasing on; null when it cannot be read, is locked
// or has no page.
std::unique_ptr<Poppler::Document> loadPdfDocument(const QByteArray& data);

// The processor time the calling thread has used, in seconds.
double threadCpuSeconds();

// "This page is too complex to show".
QString tooComplexPageText();

}  // namespace brimwald
