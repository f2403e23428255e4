#pragma once
// The attachment viewer's PDF view: the document's pages one under the other on black, scaled
// to the view's width.
//
// The view is a virtual list: it knows every page's place from the page sizes, but holds a
// rendered picture only for the pages in sight and one screen above and below; pages further
// away are let go as the user scrolls, so a document of 10,000 pages costs a few pages of
// memory. Pages render on a worker thread of the view's own (with its own poppler document made
// from the same bytes), nearest first, each within the processor budget of renderPdfPage: a page
// that spends it shows "This page is too complex to show", and a page that leaves the kept range
// while it renders is stopped. The window never waits for poppler.
//
// A document that cannot be read has no pages (pageCount() 0): the attachment viewer shows its
// card with "This file cannot be shown" instead. Main thread only (the worker is private).

#include <QAbstractScrollArea>
#include <QByteArray>
#include <QImage>
#include <QSize>

#include <map>
#include <memory>
#include <vector>

namespace brimwald {

class PdfPageView final : public QAbstractScrollArea {
  Q_OBJECT
 public:
  enum class PageState : unsigned char { waiting, shown, tooComplex, failed };

  explicit PdfPageView(const QByteArray& data, QWidget* parent = nullptr);
  ~PdfPageView() override;
  int pageCount() const;
  // Renders finished so far (a page scrolled away and back counts again).
  int renderedPages() const { return renderCount_; }
  // Pages whose rendered picture the view holds now.
  int keptPages() const { return int(kept_.size()); }
  PageState pageState(int index) const;
  // The page's place in the view's viewport (scrolled), in device-independent pixels.
  QRect pageRect(int index) const;
  // The picture held for the page (null when none is held).
  QImage pageImage(int index) const;
  // Whether the worker has a page to render or is rendering one.
  bool isRendering() const;

 signals:
  // A render of the page finished (shown, too complex or failed).
  void pageFinished(int index);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  class Renderer;
  struct Kept {
    QImage image;
    int width = 0;  // the shown width it was rendered for
  };

  void layoutPages();
  // The pages that intersect content rows [top, bottom).
  std::pair<int, int> pagesBetween(int top, int bottom) const;
  void updateWantedPages();
  void finishPage(int index, int width, int outcome, QImage image);

  std::vector<QSizeF> points_;  // each page's size in points
  std::vector<int> tops_;       // each page's top in the content, laid out at laidOutWidth_
  std::vector<QSize> shown_;    // each page's shown size
  std::vector<PageState> states_;
  std::map<int, Kept> kept_;
  int contentHeight_ = 0;
  int laidOutWidth_ = -1;
  int renderCount_ = 0;
  std::unique_ptr<Renderer> renderer_;
};

}  // namespace brimwald
