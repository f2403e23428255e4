#include "editor/PdfPageView.h"

#include <QLabel>
#include <QResizeEvent>
#include <QScrollBar>
#include <QVBoxLayout>
#include <poppler-qt6.h>

#include <cmath>

namespace brimwald {

namespace {
constexpr int kMargin = 12;
// The tallest a page is shown, in pixels: a page many times taller than wide shows narrower
// instead, so that its picture stays of a size the view can hold whatever the page claims.
constexpr int kMaximumPageHeight = 8192;

// The page fitted to the width and to the tallest height, keeping its proportions.
QSize shownPageSize(const QSizeF& points, int width) {
  const double ratio = points.height() / std::max(1.0, points.width());
  if (!std::isfinite(ratio) || ratio <= 0) return {width, width};
  if (width * ratio <= kMaximumPageHeight) return {width, std::max(1, int(width * ratio))};
  return {std::max(1, int(kMaximumPageHeight / ratio)), kMaximumPageHeight};
}
}  // namespace

PdfPageView::PdfPageView(const QByteArray& data, QWidget* parent) : QScrollArea(parent), data_(data) {
  setObjectName(QStringLiteral("pdfView"));
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: black; }"));
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("pdfPages"));
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  layout->setSpacing(kMargin);
  document_ = Poppler::Document::loadFromData(data_);
  if (document_ && !document_->isLocked()) {
    document_->setRenderHint(Poppler::Document::Antialiasing);
    document_->setRenderHint(Poppler::Document::TextAntialiasing);
    for (int i = 0; i < document_->numPages(); ++i) {
      auto* page = new QLabel(content);
      page->setAlignment(Qt::AlignCenter);
      page->setStyleSheet(QStringLiteral("background: white;"));
      layout->addWidget(page, 0, Qt::AlignHCenter);
      pages_.push_back(page);
    }
  } else {
    document_.reset();
  }
  rendered_.assign(pages_.size(), false);
  layout->addStretch(1);
  setWidget(content);
  setWidgetResizable(true);
}

PdfPageView::~PdfPageView() = default;

int PdfPageView::pageCount() const {
  return int(pages_.size());
}

int PdfPageView::renderedPages() const {
  return int(std::count(rendered_.begin(), rendered_.end(), true));
}

void PdfPageView::resizeEvent(QResizeEvent* event) {
  QScrollArea::resizeEvent(event);
  layoutPages();
}

void PdfPageView::scrollContentsBy(int dx, int dy) {
  QScrollArea::scrollContentsBy(dx, dy);
  renderVisiblePages();
}

void PdfPageView::layoutPages() {
  if (!document_) return;
  const int width = std::max(50, viewport()->width() - 2 * kMargin);
  if (width == laidOutWidth_) return;
  laidOutWidth_ = width;
  for (size_t i = 0; i < pages_.size(); ++i) {
    std::unique_ptr<Poppler::Page> page(document_->page(int(i)));
    const QSizeF points = page ? page->pageSizeF() : QSizeF(612, 792);
    pages_[i]->setFixedSize(shownPageSize(points, width));
    rendered_[i] = false;
  }
  widget()->adjustSize();
  renderVisiblePages();
}

void PdfPageView::renderVisiblePages() {
  if (!document_) return;
  const QRect visible(0, verticalScrollBar()->value(), viewport()->width(), viewport()->height());
  for (size_t i = 0; i < pages_.size(); ++i) {
    if (rendered_[i]) continue;
    QLabel* label = pages_[i];
    if (!QRect(label->pos(), label->size()).intersects(visible.adjusted(0, -200, 0, 200)) && i > 0) continue;
    std::unique_ptr<Poppler::Page> page(document_->page(int(i)));
    if (!page) continue;
    const double dpi = 72.0 * label->width() / std::max(1.0, page->pageSizeF().width()) * devicePixelRatioF();
    QImage image = page->renderToImage(dpi, dpi);
    image.setDevicePixelRatio(devicePixelRatioF());
    label->setPixmap(QPixmap::fromImage(image));
    rendered_[i] = true;
  }
}

}  // namespace brimwald
