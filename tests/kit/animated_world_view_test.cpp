// The animated world banner: pictures loaded once per set, layers and title where they belong,
// the angle kept across stops, one rotation at a time, nothing turning while hidden.
#include <gtest/gtest.h>

#include "kit/AnimatedWorldView.h"
#include "kit/KitWidgetSupport.h"
#include "kit/Palette.h"

#include <QLabel>
#include <QTest>
#include <QVariantAnimation>

#include <cmath>
#include <memory>
#include <numbers>

namespace brimwald {
namespace {

constexpr double kPi = std::numbers::pi;

class AnimatedWorldViewTest : public ::testing::Test {
 protected:
  void SetUp() override { AnimatedWorldView::forgetPictures(); }
  void TearDown() override { AnimatedWorldView::forgetPictures(); }

  // A shown top-level banner of 500 x 180 points.
  std::unique_ptr<AnimatedWorldView> makeShown(bool day, const QString& title, bool rounded = true) {
    auto view = std::make_unique<AnimatedWorldView>(QRect(0, 0, 500, 180));
    view->setIsDay(day);
    view->setTitleText(title);
    view->setRoundedCorners(rounded);
    view->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    view->configureView();
    return view;
  }
};

TEST_F(AnimatedWorldViewTest, PicturesAreLoadedOncePerSetAndSharedByLaterViews) {
  EXPECT_FALSE(AnimatedWorldView::nightSetLoaded());
  auto day = makeShown(true, {});
  EXPECT_TRUE(AnimatedWorldView::daySetLoaded());
  EXPECT_FALSE(AnimatedWorldView::nightSetLoaded());
  EXPECT_EQ(AnimatedWorldView::pictureLoadCount(), 1);
  auto night = makeShown(false, {});
  EXPECT_TRUE(AnimatedWorldView::nightSetLoaded());
  EXPECT_EQ(AnimatedWorldView::pictureLoadCount(), 2);
  auto secondNight = makeShown(false, {});
  EXPECT_EQ(AnimatedWorldView::pictureLoadCount(), 2);
  // The six pictures are ours and all present.
  for (const QImage& image :
       {AnimatedWorldView::dayBackgroundImage(), AnimatedWorldView::dayInnerImage(), AnimatedWorldView::dayOuterImage(),
        AnimatedWorldView::nightBackgroundImage(), AnimatedWorldView::nightInnerImage(),
        AnimatedWorldView::nightOuterImage()}) {
    EXPECT_FALSE(image.isNull());
  }
  EXPECT_TRUE(AnimatedWorldView::drawnPicture(QStringLiteral("NoSuchPicture")).isNull());
}

TEST_F(AnimatedWorldViewTest, GlobeSitsCentredOnTheOuterPictureAtTheTopAndTheTitleInTheBand) {
  auto view = makeShown(false, QStringLiteral("Rate Brimwald"));
  const QSizeF outer = AnimatedWorldView::nightOuterImage().deviceIndependentSize();
  const QSizeF inner = AnimatedWorldView::nightInnerImage().deviceIndependentSize();
  EXPECT_EQ(view->outerFrame(), QRectF((500 - outer.width()) / 2, 0, outer.width(), outer.height()));
  EXPECT_DOUBLE_EQ(view->innerFrame().center().x(), view->outerFrame().center().x());
  EXPECT_DOUBLE_EQ(view->innerFrame().center().y(), view->outerFrame().center().y());
  EXPECT_EQ(view->innerFrame().size(), inner);

  EXPECT_EQ(view->bandFrame(), QRect(0, 150, 500, 30));
  QLabel* label = view->titleLabel();
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), QStringLiteral("Rate Brimwald"));
  EXPECT_DOUBLE_EQ(label->font().pointSizeF(), 15.0);
  EXPECT_EQ(label->width(), 500);
  // 2 points above the band's middle (to the rounding of a whole point).
  const double labelMiddle = label->y() + label->height() / 2.0;
  EXPECT_NEAR(labelMiddle, 165.0 - 2.0, 1.0);
  EXPECT_LE(label->geometry().bottom(), 179);

  // The band is drawn in the dark background colour, under the label's sides as well.
  const QImage image = test::rendered(*view);
  EXPECT_EQ(image.pixelColor(20, 176).rgb(), Palette::darkBackgroundColor().rgb());
  test::saveScreenshot(*view, QStringLiteral("animated_world_night"));
}

TEST_F(AnimatedWorldViewTest, CornersAndBandFollowTheSettings) {
  struct Case {
    bool rounded;
    QString title;
  };
  for (const Case& c : {Case{true, {}}, Case{false, QStringLiteral("Title")}}) {
    SCOPED_TRACE(c.rounded);
    auto view = makeShown(true, c.title, c.rounded);
    EXPECT_DOUBLE_EQ(view->cornerRadius(), c.rounded ? 12.0 : 0.0);
    EXPECT_EQ(view->titleLabel() != nullptr, !c.title.isEmpty());
    EXPECT_EQ(view->bandFrame().isEmpty(), c.title.isEmpty());
    // Rounded: the very corner stays clear; square: it is painted.
    const QImage image = test::rendered(*view);
    EXPECT_EQ(qAlpha(image.pixel(0, 0)) == 0, c.rounded);
    // Changing the settings later changes nothing of a configured view.
    view->setRoundedCorners(!c.rounded);
    EXPECT_DOUBLE_EQ(view->cornerRadius(), c.rounded ? 12.0 : 0.0);
  }
}

TEST_F(AnimatedWorldViewTest, OneTurnPerFortySecondsAndAStopKeepsTheAngle) {
  auto view = makeShown(true, {});
  ASSERT_TRUE(view->animationRunning());
  QVariantAnimation* animation = view->animation();
  EXPECT_EQ(animation->duration(), 40000);
  EXPECT_EQ(animation->loopCount(), -1);
  // A second start does not make a second rotation.
  view->startAnimation();
  EXPECT_EQ(view->animation(), animation);

  animation->setCurrentTime(10000);  // a quarter turn
  EXPECT_NEAR(view->currentRadians(), kPi / 2, 1e-9);
  view->stopAnimation();
  EXPECT_FALSE(view->animationRunning());
  EXPECT_NEAR(view->currentRadians(), kPi / 2, 1e-9);
  // Stopping again changes nothing.
  view->stopAnimation();
  EXPECT_NEAR(view->currentRadians(), kPi / 2, 1e-9);

  // The next rotation starts where the last one stopped, without a jump.
  view->startAnimation();
  ASSERT_TRUE(view->animationRunning());
  EXPECT_NEAR(view->animation()->startValue().toDouble(), kPi / 2, 1e-9);
  EXPECT_NEAR(view->animation()->endValue().toDouble(), kPi / 2 + 2 * kPi, 1e-9);
  view->animation()->setCurrentTime(30000);  // three quarters further: past a full turn
  view->stopAnimation();
  EXPECT_NEAR(view->currentRadians(), 1e-12, 1e-9);
}

TEST_F(AnimatedWorldViewTest, HidingStopsTheRotationAndShowingResumesIt) {
  auto view = makeShown(true, {});
  view->animation()->setCurrentTime(5000);
  view->hide();
  EXPECT_FALSE(view->animationRunning());
  EXPECT_NEAR(view->currentRadians(), kPi / 4, 1e-9);
  view->show();
  ASSERT_TRUE(view->animationRunning());
  EXPECT_NEAR(view->animation()->startValue().toDouble(), kPi / 4, 1e-9);

  // An owner's stop is not undone by showing again.
  view->stopAnimation();
  view->hide();
  view->show();
  EXPECT_FALSE(view->animationRunning());

  // Configured while hidden: turning waits for the view to show.
  auto hidden = std::make_unique<AnimatedWorldView>(QRect(0, 0, 300, 180));
  hidden->configureView();
  EXPECT_FALSE(hidden->animationRunning());
  hidden->show();
  EXPECT_TRUE(hidden->animationRunning());
}

TEST_F(AnimatedWorldViewTest, AMissingPictureMeansNoLayerAndNoCrash) {
  struct Case {
    const char* name;
    void (*remove)();
    bool globe;
    bool background;
  };
  const Case cases[] = {
      {"no outer", [] { AnimatedWorldView::setNightOuterImage({}); }, false, true},
      {"no inner", [] { AnimatedWorldView::setNightInnerImage({}); }, false, true},
      {"no background", [] { AnimatedWorldView::setNightBackgroundImage({}); }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnimatedWorldView::forgetPictures();
    c.remove();
    auto view = makeShown(false, QStringLiteral("Title"));
    EXPECT_EQ(view->hasGlobe(), c.globe);
    EXPECT_EQ(view->animationRunning(), c.globe);
    view->startAnimation();
    view->stopAnimation();
    EXPECT_NE(view->titleLabel(), nullptr);
    const QImage image = test::rendered(*view);
    // The middle of the top shows the globe's halo or the sky only when they exist.
    EXPECT_EQ(qAlpha(image.pixel(20, 20)) != 0, c.background);
  }
}

TEST_F(AnimatedWorldViewTest, NothingHappensBeforeConfiguring) {
  AnimatedWorldView view(QRect(0, 0, 200, 100));
  view.startAnimation();
  view.stopAnimation();
  EXPECT_FALSE(view.animationRunning());
  EXPECT_FALSE(view.isConfigured());
  EXPECT_EQ(AnimatedWorldView::pictureLoadCount(), 0);
}

}  // namespace
}  // namespace brimwald
