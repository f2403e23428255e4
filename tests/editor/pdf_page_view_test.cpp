// The attachment viewer's PDF view: pages render on the view's worker within their budget while
// the window goes on handling events, a page that asks for endless drawing says so, and a long
// document keeps only the pages near the viewport while it is scrolled.
#include "editor/PdfPageView.h"
#include "kit/KitFixtures.h"
#include "kit/PdfSamples.h"

#include <QApplication>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace brimwald::test {
namespace {

class PdfPageViewTest : public ::testing::Test {
 protected:
  PdfPageView& open(const QByteArray& pdf, QSize size = {600, 800}) {
    window_ = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    auto* view = new PdfPageView(pdf, window_.get());
    layout->addWidget(view);
    window_->resize(size);
    window_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    return *view;
  }

  // The pages that show in the viewport now.
  static std::vector<int> visiblePages(const PdfPageView& view) {
    std::vector<int> pages;
    const QRect viewport = view.viewport()->rect();
    for (int i = 0; i < view.pageCount(); ++i) {
      if (view.pageRect(i).intersects(viewport)) pages.push_back(i);
    }
    return pages;
  }

  static bool allShown(const PdfPageView& view, const std::vector<int>& pages) {
    return std::all_of(pages.begin(), pages.end(),
                       [&](int i) { return view.pageState(i) == PdfPageView::PageState::shown; });
  }

  std::unique_ptr<QWidget> window_;
};

// Ten levels of form XObjects, each drawing the next ten times: the page stops at its budget and
// says it is too complex, and all the while the main thread handles timers and keys.
TEST_F(PdfPageViewTest, APageThatAsksForEndlessDrawingSaysSoWithoutFreezingTheWindow) {
  const QByteArray pdf = fanOutPdf(10);
  ASSERT_LT(pdf.size(), 8 * 1024);
  PdfPageView& view = open(pdf);
  ASSERT_EQ(view.pageCount(), 1);
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
  timer.start(5);
  ASSERT_TRUE(QTest::qWaitFor([&ticks] { return ticks >= 10; }, 60'000));
  EXPECT_TRUE(view.isRendering());
  EXPECT_EQ(view.pageState(0), PdfPageView::PageState::waiting);
  QTest::keyClick(&view, Qt::Key_PageDown);  // handled at once, not after the render

  ASSERT_TRUE(QTest::qWaitFor([&view] { return view.pageState(0) != PdfPageView::PageState::waiting; }, 120'000));
  EXPECT_EQ(view.pageState(0), PdfPageView::PageState::tooComplex);
  EXPECT_TRUE(view.pageImage(0).isNull());
  EXPECT_FALSE(view.isRendering());
  // The page is a white sheet with the message in grey on it.
  const QImage shown = view.viewport()->grab().toImage();
  const QRect page = view.pageRect(0).intersected(view.viewport()->rect());
  ASSERT_FALSE(page.isEmpty());
  int grey = 0;
  for (int y = page.top(); y <= page.bottom(); ++y) {
    for (int x = page.left(); x <= page.right(); ++x) {
      const QColor colour = shown.pixelColor(x * shown.width() / view.viewport()->width(),
                                             y * shown.height() / view.viewport()->height());
      if (colour.lightness() < 180) ++grey;
    }
  }
  EXPECT_GT(grey, 50);
  if (const QString folder = qEnvironmentVariable("BRIMWALD_SCREENSHOTS"); !folder.isEmpty()) {
    window_->grab().save(folder + QStringLiteral("/pdf-too-complex.png"));
  }
}

// 10,000 pages: no widget per page, and while the view is scrolled through with keys, the wheel
// and the scroll bar, it holds pictures only for the pages near the viewport, and lets go of
// pages it left behind.
TEST_F(PdfPageViewTest, ALongDocumentKeepsOnlyThePagesNearTheViewport) {
  const int count = 10'000;
  PdfPageView& view = open(manyPagesPdf(count));
  ASSERT_EQ(view.pageCount(), count);
  EXPECT_LT(view.findChildren<QWidget*>().size(), 10);
  const int kMostKept = 16;
  auto settle = [&view, kMostKept] {
    const std::vector<int> pages = visiblePages(view);
    EXPECT_FALSE(pages.empty());
    EXPECT_TRUE(QTest::qWaitFor([&] { return allShown(view, pages); }, 60'000));
    EXPECT_LE(view.keptPages(), kMostKept);
  };
  settle();
  for (int i = 0; i < 12; ++i) {
    QTest::keyClick(&view, Qt::Key_PageDown);
    settle();
  }
  for (int i = 0; i < 6; ++i) {
    QWheelEvent wheel(QPointF(100, 100), view.viewport()->mapToGlobal(QPointF(100, 100)), QPoint(), QPoint(0, -360),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view.viewport(), &wheel);
    settle();
  }
  const int shownEarly = visiblePages(view).front();
  EXPECT_GT(shownEarly, 12);
  // Jumps through the whole document, as dragging the scroll bar does.
  QScrollBar* bar = view.verticalScrollBar();
  for (int step = 1; step <= 40; ++step) {
    bar->setValue(int(qint64(bar->maximum()) * step / 40));
    settle();
  }
  EXPECT_EQ(visiblePages(view).back(), count - 1);
  EXPECT_TRUE(view.pageImage(0).isNull());
  EXPECT_TRUE(view.pageImage(shownEarly).isNull());
  EXPECT_EQ(view.pageState(shownEarly), PdfPageView::PageState::waiting);
  // Back at the start, the first page shows again.
  bar->setValue(0);
  settle();
  EXPECT_FALSE(view.pageImage(0).isNull());
  EXPECT_GT(view.renderedPages(), 40);
}

// A page shows at the view's width, with its own content, and follows a narrower window.
TEST_F(PdfPageViewTest, PagesShowAtTheViewsWidth) {
  const QSizeF points(612, 792);
  PdfPageView& view = open(pdfPage(points, [&points](QPainter& painter) {
    painter.fillRect(QRectF(QPointF(), points), QColor(0, 160, 0));
  }));
  ASSERT_TRUE(QTest::qWaitFor([&view] { return view.pageState(0) == PdfPageView::PageState::shown; }, 60'000));
  const QImage first = view.pageImage(0);
  EXPECT_NEAR(first.width(), view.pageRect(0).width() * view.devicePixelRatioF(), 1);
  const QColor middle = first.pixelColor(first.width() / 2, first.height() / 2);
  EXPECT_GT(middle.green(), 120);
  EXPECT_LT(middle.red(), 40);
  window_->resize(400, 800);
  ASSERT_TRUE(QTest::qWaitFor([&view] {
    return view.pageState(0) == PdfPageView::PageState::shown && view.pageImage(0).width() < 400 * view.devicePixelRatioF();
  }, 60'000));
  EXPECT_LE(view.pageRect(0).width(), 400);
}

}  // namespace
}  // namespace brimwald::test
