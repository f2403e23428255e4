/*
 * Loads PDF documents and renders single pages under a processor-time limit. renderPdfPage puts a
 * deadline and the cancel flag in a local state, which poppler hands back to shouldAbortRender
 * during drawing; the flags set there then decide the outcome.
 */
#include "kit/PdfRendering.h"

#include "kit/Localization.h"

#include <QVariant>
#include <poppler-qt6.h>

#include <ctime>

namespace brimwald {

namespace {

struct AbortState {
  double deadline = 0;  // thread processor seconds
  const std::atomic<bool>* cancel = nullptr;
  bool overBudget = false;
  bool cancelled = false;
};

bool shouldAbortRender(const QVariant& payload) {
  auto* state = reinterpret_cast<AbortState*>(payload.value<quintptr>());
  if (!state) return false;
  if (state->cancel && state->cancel->load(std::memory_order_relaxed)) state->cancelled = true;
  // Cancellation is looked at first, so a render that is both cancelled and over time counts as
  // cancelled.
  if (!state->cancelled && threadCpuSeconds() > state->deadline) state->overBudget = true;
  return state->cancelled || state->overBudget;
}

}  // namespace

double threadCpuSeconds() {
  timespec now{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
  return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

PdfPageRender renderPdfPage(const Poppler::Page& page, double xDpi, double yDpi, const PdfRenderBudget& budget) {
  PdfPageRender result;
  const double start = threadCpuSeconds();
  AbortState state;
  // The thread clock counts earlier work too, so the deadline is relative: 10 seconds already used
  // and a budget of 3 give 13.
  state.deadline = start + budget.cpuSeconds;
  state.cancel = budget.cancel;
  // A flag set beforehand spares the render altogether.
  if (state.cancel && state.cancel->load()) {
    result.outcome = PdfRenderOutcome::cancelled;
    return result;
  }
  // The payload is the address of a local, valid because the render finishes before this function
  // returns.
  QImage image = page.renderToImage(xDpi, yDpi, -1, -1, -1, -1, Poppler::Page::Rotate0, nullptr, nullptr,
                                    shouldAbortRender, QVariant::fromValue(quintptr(&state)));
  result.cpuSeconds = threadCpuSeconds() - start;
  // The abort flags are tested before the image, so a stopped render is never reported as failed
  // or rendered.
  if (state.cancelled) {
    result.outcome = PdfRenderOutcome::cancelled;
  } else if (state.overBudget) {
    result.outcome = PdfRenderOutcome::tooComplex;
  } else if (image.isNull()) {
    result.outcome = PdfRenderOutcome::failed;
  } else {
    result.outcome = PdfRenderOutcome::rendered;
    result.image = std::move(image);
  }
  return result;
}

std::unique_ptr<Poppler::Document> loadPdfDocument(const QByteArray& data) {
  std::unique_ptr<Poppler::Document> document = Poppler::Document::loadFromData(data);
  if (!document || document->isLocked() || document->numPages() < 1) return nullptr;
  document->setRenderHint(Poppler::Document::Antialiasing);
  document->setRenderHint(Poppler::Document::TextAntialiasing);
  return document;
}

QString tooComplexPageText() {
  return L({}, QStringLiteral("This page is too complex to show"), QStringLiteral("This page is too complex to show"));
}

}  // namespace brimwald
