#include "editor/PdfPageView.h"

#include "editor/AttachmentPreviewCard.h"
#include "kit/PdfRendering.h"

#include <QPainter>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollBar>
#include <poppler-qt6.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace brimwald {

namespace {
constexpr int kMargin = 12;
// The tallest a page is shown, in pixels: a page many times taller than wide shows narrower
// instead, so that its picture stays of a size the view can hold whatever the page claims.
constexpr int kMaximumPageHeight = 8192;
// Pages kept beyond those in sight, on each side: within one screen, and never more than this.
constexpr int kMaximumNeighbours = 6;

// The page fitted to the width and to the tallest height, keeping its proportions.
QSize shownPageSize(const QSizeF& points, int width) {
  const double ratio = points.height() / std::max(1.0, points.width());
  if (!std::isfinite(ratio) || ratio <= 0) return {width, width};
  if (width * ratio <= kMaximumPageHeight) return {width, std::max(1, int(width * ratio))};
  return {std::max(1, int(kMaximumPageHeight / ratio)), kMaximumPageHeight};
}
}  // namespace

// The view's worker: renders the wanted pages, first wanted first, with its own document. The
// view replaces the wanted list as it scrolls; a page no longer wanted is stopped mid-render.
class PdfPageView::Renderer {
 public:
  struct Request {
    int page = 0;
    int width = 0;  // the shown width, told back with the result
    double dpi = 72;
    bool operator==(const Request&) const = default;
  };

  Renderer(QByteArray data, PdfPageView* view) : data_(std::move(data)), view_(view) {
    thread_ = std::thread([this] { run(); });
  }

  ~Renderer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      cancelCurrent_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void setWanted(std::vector<Request> wanted) {
    {
      std::lock_guard lock(mutex_);
      if (current_) {
        const auto it = std::find(wanted.begin(), wanted.end(), *current_);
        if (it == wanted.end()) {
          cancelCurrent_ = true;
        } else {
          wanted.erase(it);
        }
      }
      wanted_ = std::move(wanted);
    }
    wake_.notify_all();
  }

  bool busy() const {
    std::lock_guard lock(mutex_);
    return current_.has_value() || !wanted_.empty();
  }

 private:
  void run() {
    const std::unique_ptr<Poppler::Document> document = loadPdfDocument(data_);
    for (;;) {
      Request request;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stop_ || !wanted_.empty(); });
        if (stop_) return;
        request = wanted_.front();
        wanted_.erase(wanted_.begin());
        current_ = request;
        cancelCurrent_ = false;
      }
      PdfPageRender render;
      if (document) {
        if (const std::unique_ptr<Poppler::Page> page = document->page(request.page)) {
          render = renderPdfPage(*page, request.dpi, request.dpi, {kPdfPageRenderBudgetSeconds, &cancelCurrent_});
        }
      }
      {
        std::lock_guard lock(mutex_);
        current_.reset();
      }
      if (render.outcome == PdfRenderOutcome::cancelled) continue;
      // Delivered on the main thread; dropped with the view when it is gone by then (the view
      // joins this thread before it goes, so view_ is alive while this posts).
      QMetaObject::invokeMethod(
          view_,
          [view = view_, request, outcome = int(render.outcome), image = std::move(render.image)]() mutable {
            view->finishPage(request.page, request.width, outcome, std::move(image));
          },
          Qt::QueuedConnection);
    }
  }

  const QByteArray data_;
  PdfPageView* const view_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Request> wanted_;
  std::optional<Request> current_;
  std::atomic<bool> cancelCurrent_{false};
  bool stop_ = false;
  std::thread thread_;
};

PdfPageView::PdfPageView(const QByteArray& data, QWidget* parent) : QAbstractScrollArea(parent) {
  setObjectName(QStringLiteral("pdfView"));
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QPalette palette = viewport()->palette();
  palette.setColor(QPalette::Window, Qt::black);
  palette.setColor(QPalette::Base, Qt::black);
  viewport()->setPalette(palette);
  viewport()->setAutoFillBackground(true);
  viewport()->setObjectName(QStringLiteral("pdfPages"));
  verticalScrollBar()->setSingleStep(40);
  // The page sizes only: reading them is quick, even for thousands of pages.
  if (const std::unique_ptr<Poppler::Document> document = loadPdfDocument(data)) {
    const int count = document->numPages();
    points_.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
      const std::unique_ptr<Poppler::Page> page = document->page(i);
      const QSizeF size = page ? page->pageSizeF() : QSizeF();
      points_.push_back(size.width() > 0 && size.height() > 0 ? size : QSizeF(612, 792));
    }
  }
  states_.assign(points_.size(), PageState::waiting);
  if (!points_.empty()) renderer_ = std::make_unique<Renderer>(data, this);
}

PdfPageView::~PdfPageView() {
  renderer_.reset();  // joins the worker before anything it reports to goes
}

int PdfPageView::pageCount() const { return int(points_.size()); }

PdfPageView::PageState PdfPageView::pageState(int index) const {
  if (index < 0 || index >= int(states_.size())) return PageState::failed;
  return states_[size_t(index)];
}

QRect PdfPageView::pageRect(int index) const {
  if (index < 0 || index >= int(tops_.size())) return {};
  const QSize size = shown_[size_t(index)];
  return QRect((viewport()->width() - size.width()) / 2, tops_[size_t(index)] - verticalScrollBar()->value(),
               size.width(), size.height());
}

QImage PdfPageView::pageImage(int index) const {
  const auto it = kept_.find(index);
  return it == kept_.end() ? QImage() : it->second.image;
}

bool PdfPageView::isRendering() const { return renderer_ && renderer_->busy(); }

void PdfPageView::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  layoutPages();
}

void PdfPageView::scrollContentsBy(int, int) {
  viewport()->update();
  updateWantedPages();
}

void PdfPageView::showEvent(QShowEvent* event) {
  QAbstractScrollArea::showEvent(event);
  layoutPages();
  updateWantedPages();
}

void PdfPageView::hideEvent(QHideEvent* event) {
  QAbstractScrollArea::hideEvent(event);
  if (renderer_) renderer_->setWanted({});
}

void PdfPageView::layoutPages() {
  if (points_.empty()) return;
  const int width = std::max(50, viewport()->width() - 2 * kMargin);
  if (width != laidOutWidth_) {
    laidOutWidth_ = width;
    tops_.resize(points_.size());
    shown_.resize(points_.size());
    int top = kMargin;
    for (size_t i = 0; i < points_.size(); ++i) {
      shown_[i] = shownPageSize(points_[i], width);
      tops_[i] = top;
      top += shown_[i].height() + kMargin;
    }
    contentHeight_ = top;
  }
  verticalScrollBar()->setPageStep(viewport()->height());
  verticalScrollBar()->setRange(0, std::max(0, contentHeight_ - viewport()->height()));
  updateWantedPages();
}

std::pair<int, int> PdfPageView::pagesBetween(int top, int bottom) const {
  // The first page that ends below top, and the first that starts at or below bottom.
  const auto first = std::partition_point(tops_.begin(), tops_.end(), [&](const int& pageTop) {
    const size_t i = size_t(&pageTop - tops_.data());
    return pageTop + shown_[i].height() <= top;
  });
  const auto last = std::lower_bound(first, tops_.end(), bottom);
  return {int(first - tops_.begin()), int(last - tops_.begin())};
}

void PdfPageView::updateWantedPages() {
  if (!renderer_ || tops_.empty()) return;
  const int top = verticalScrollBar()->value();
  const int height = std::max(1, viewport()->height());
  const auto [firstVisible, endVisible] = pagesBetween(top, top + height);
  const auto [firstNear, endNear] = pagesBetween(top - height, top + 2 * height);
  const int first = std::max(firstNear, firstVisible - kMaximumNeighbours);
  const int end = std::min(endNear, endVisible + kMaximumNeighbours);

  // Pictures of pages out of the kept range go.
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (it->first < first || it->first >= end) {
      if (states_[size_t(it->first)] == PageState::shown) states_[size_t(it->first)] = PageState::waiting;
      it = kept_.erase(it);
    } else {
      ++it;
    }
  }
  if (!isVisible()) {
    renderer_->setWanted({});
    return;
  }
  // The pages in sight first, top down, then their neighbours, nearest first.
  std::vector<int> order;
  for (int i = firstVisible; i < endVisible; ++i) order.push_back(i);
  for (int distance = 1; firstVisible - distance >= first || endVisible - 1 + distance < end; ++distance) {
    if (endVisible - 1 + distance < end) order.push_back(endVisible - 1 + distance);
    if (firstVisible - distance >= first) order.push_back(firstVisible - distance);
  }
  const double scale = devicePixelRatioF();
  std::vector<Renderer::Request> wanted;
  for (int i : order) {
    const PageState state = states_[size_t(i)];
    if (state == PageState::tooComplex || state == PageState::failed) continue;
    const auto it = kept_.find(i);
    if (it != kept_.end() && it->second.width == laidOutWidth_) continue;
    const QSize size = shown_[size_t(i)];
    const double dpi = 72.0 * size.width() * scale / std::max(1.0, points_[size_t(i)].width());
    wanted.push_back({i, laidOutWidth_, dpi});
  }
  renderer_->setWanted(std::move(wanted));
}

void PdfPageView::finishPage(int index, int width, int outcome, QImage image) {
  if (index < 0 || index >= int(states_.size())) return;
  ++renderCount_;
  switch (PdfRenderOutcome(outcome)) {
    case PdfRenderOutcome::tooComplex:
      states_[size_t(index)] = PageState::tooComplex;
      kept_.erase(index);
      break;
    case PdfRenderOutcome::failed:
      states_[size_t(index)] = PageState::failed;
      kept_.erase(index);
      break;
    case PdfRenderOutcome::rendered: {
      if (width != laidOutWidth_) break;  // laid out anew meanwhile: asked again at the new width
      const int top = verticalScrollBar()->value();
      const int height = std::max(1, viewport()->height());
      const auto [firstVisible, endVisible] = pagesBetween(top, top + height);
      const auto [firstNear, endNear] = pagesBetween(top - height, top + 2 * height);
      if (index < std::max(firstNear, firstVisible - kMaximumNeighbours) ||
          index >= std::min(endNear, endVisible + kMaximumNeighbours)) {
        break;  // scrolled away meanwhile
      }
      image.setDevicePixelRatio(devicePixelRatioF());
      kept_[index] = Kept{std::move(image), width};
      states_[size_t(index)] = PageState::shown;
      break;
    }
    case PdfRenderOutcome::cancelled:
      break;
  }
  viewport()->update(pageRect(index));
  emit pageFinished(index);
}

void PdfPageView::paintEvent(QPaintEvent*) {
  QPainter painter(viewport());
  painter.fillRect(viewport()->rect(), Qt::black);
  if (tops_.empty()) return;
  const int top = verticalScrollBar()->value();
  const auto [first, end] = pagesBetween(top, top + viewport()->height());
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  for (int i = first; i < end; ++i) {
    const QRect rect = pageRect(i);
    painter.fillRect(rect, Qt::white);
    if (const auto it = kept_.find(i); it != kept_.end()) {
      painter.drawImage(rect, it->second.image);
    } else if (states_[size_t(i)] == PageState::tooComplex || states_[size_t(i)] == PageState::failed) {
      // A page the document's damage (a cut-short file, say) keeps from drawing says so.
      painter.setPen(QColor(110, 110, 110));
      painter.drawText(rect.adjusted(kMargin, kMargin, -kMargin, -kMargin), Qt::AlignCenter | Qt::TextWordWrap,
                       states_[size_t(i)] == PageState::tooComplex ? tooComplexPageText()
                                                                    : AttachmentPreviewCard::cannotShowText());
    }
  }
}

}  // namespace brimwald
