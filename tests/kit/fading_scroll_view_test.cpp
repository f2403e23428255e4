// FadingScrollView on a manual main queue and clock: which bands show, and their fades.
#include "kit/FadingScrollView.h"
#include "kit/KitWidgetSupport.h"

#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

using namespace brimwald;
using namespace brimwald::test;

using Edge = FadingScrollView::Edge;

// Checks when a scroll view shows a band along its top and bottom edge, first through the static
// threshold function and then on a live view. The fixture shows a view 200 high over content 500
// high, so offsets run from 0 to 300. Fades follow the manual clock, which lets a test stop one
// part way by choosing how far to advance. Offsets are set on the view's own scroll bar, and the
// bands are then read back as shown or hidden, by opacity and by geometry.
TEST(FadingScrollView, ConditionsAtTheThresholds) {
  struct Case {
    double offset, visible, document;
    bool top, bottom;
  };
  // The two edges differ: the top needs an offset above 1, the bottom only something left below.
  // At 299.5 just 500 - 200 - 299.5 = 0.5 remains, and the bottom still counts.
  const std::vector<Case> cases = {
      {0, 200, 100, false, false},  // content shorter than the view
      {1.0, 200, 500, false, true},
      {1.5, 200, 500, true, true},
      {300, 200, 500, true, false},  // at the very end
      {299.5, 200, 500, true, true},
  };
  for (const auto& c : cases) {
    const auto conditions = FadingScrollView::shadowConditions(c.offset, c.visible, c.document);
    EXPECT_EQ(conditions.top, c.top) << c.offset;
    EXPECT_EQ(conditions.bottom, c.bottom) << c.offset;
  }
}

namespace {

class FadingScrollViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    view_ = std::make_unique<FadingScrollView>(nullptr, manual_.clock());
    // Without a frame the viewport starts at the view's own edge, so rows 1 and 198 of the grabbed
    // picture lie inside the bands.
    view_->setFrameShape(QFrame::NoFrame);
    view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    content->setFixedSize(180, 500);
    content->setAutoFillBackground(true);
    view_->setWidget(content);
    view_->resize(200, 200);
    view_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
  }
  void scrollTo(int offset) { view_->verticalScrollBar()->setValue(offset); }

  ScopedManualQueue manual_;
  // Declared after manual_ and so destroyed before it: the view goes while its clock still exists.
  std::unique_ptr<FadingScrollView> view_;
};

}  // namespace

TEST_F(FadingScrollViewTest, BandsFadeInAndOutWithScrolling) {
  EXPECT_EQ(view_->shadow(Edge::top), nullptr);  // no colour, no band
  view_->setTopFadeColor(QColor(0, 0, 0, 80));
  view_->setBottomFadeColor(QColor(0, 0, 0, 80));
  EXPECT_FALSE(view_->isShadowShown(Edge::top));
  EXPECT_TRUE(view_->isShadowShown(Edge::bottom));
  manual_.advance(200);
  EXPECT_DOUBLE_EQ(view_->shadowOpacity(Edge::bottom), 1.0);
  const QRect bottom = view_->shadow(Edge::bottom)->geometry();
  EXPECT_EQ(bottom.bottom(), view_->viewport()->geometry().bottom());
  EXPECT_EQ(bottom.height(), 10);

  scrollTo(1);
  EXPECT_FALSE(view_->isShadowShown(Edge::top));
  scrollTo(2);
  EXPECT_TRUE(view_->isShadowShown(Edge::top));
  EXPECT_EQ(view_->shadow(Edge::top)->geometry().top(), view_->viewport()->geometry().top());
  // 80 ms lands inside the fade. The bounds are wide so that the test does not fix the curve; 100
  // ms more brings it to its end.
  manual_.advance(80);
  EXPECT_GT(view_->shadowOpacity(Edge::top), 0.3);
  EXPECT_LT(view_->shadowOpacity(Edge::top), 0.8);
  manual_.advance(100);
  EXPECT_DOUBLE_EQ(view_->shadowOpacity(Edge::top), 1.0);

  // A look at the bands: darker rows along both edges, the middle untouched.
  saveScreenshot(*view_, "fading_scroll_view_middle");
  const QImage image = view_->grab().toImage();
  EXPECT_LT(image.pixelColor(90, 1).lightness(), image.pixelColor(90, 100).lightness());
  EXPECT_LT(image.pixelColor(90, 198).lightness(), image.pixelColor(90, 100).lightness());

  scrollTo(view_->verticalScrollBar()->maximum());
  // A band counts as shown until its fade out has ended, not just until the offset stops calling
  // for it.
  EXPECT_TRUE(view_->isShadowShown(Edge::bottom));  // fading out
  manual_.advance(200);
  EXPECT_FALSE(view_->isShadowShown(Edge::bottom));
  scrollTo(view_->verticalScrollBar()->maximum() - 1);
  EXPECT_TRUE(view_->isShadowShown(Edge::bottom));
}

TEST_F(FadingScrollViewTest, ZeroDurationIsInstantAndClearShadowsFadesBack) {
  // Only the top fade becomes instant. The bottom keeps its duration, which the low opacity after
  // clearShadows relies on.
  view_->setTopShadowAnimationDuration(0);
  view_->setTopFadeColor(Qt::black);
  view_->setBottomFadeColor(Qt::black);
  scrollTo(100);
  EXPECT_DOUBLE_EQ(view_->shadowOpacity(Edge::top), 1.0);
  scrollTo(0);
  EXPECT_FALSE(view_->isShadowShown(Edge::top));
  scrollTo(100);
  manual_.advance(200);

  view_->clearShadows();
  EXPECT_TRUE(view_->isShadowShown(Edge::bottom));
  EXPECT_LT(view_->shadowOpacity(Edge::bottom), 0.1);  // fading in again
  manual_.advance(200);
  EXPECT_DOUBLE_EQ(view_->shadowOpacity(Edge::bottom), 1.0);
  EXPECT_DOUBLE_EQ(view_->shadowOpacity(Edge::top), 1.0);

  // A second colour recolours the band instead of making another.
  QWidget* top = view_->shadow(Edge::top);
  view_->setTopFadeColor(Qt::red);
  EXPECT_EQ(view_->shadow(Edge::top), top);
  // Looks the band up by object name, which finds hidden children too, so a leftover band would be
  // counted.
  EXPECT_EQ(view_->findChildren<QWidget*>("topShadow").size(), 1);
}

TEST_F(FadingScrollViewTest, ContentShorterThanTheViewShowsNoBand) {
  view_->widget()->setFixedSize(180, 100);
  view_->setTopFadeColor(Qt::black);
  view_->setBottomFadeColor(Qt::black);
  manual_.advance(200);
  EXPECT_FALSE(view_->isShadowShown(Edge::top));
  EXPECT_FALSE(view_->isShadowShown(Edge::bottom));
}

TEST_F(FadingScrollViewTest, DestroyedWhileFadingIsSafe) {
  view_->setBottomFadeColor(Qt::black);
  view_.reset();
  // Runs the time in which the fade would have gone on, so a step still queued for the destroyed
  // view would run here.
  manual_.advance(500);
}
