// The placard controller: picture and message applied once, colour and sizes afterwards.
#include "kit/KitWidgetSupport.h"
#include "kit/Palette.h"
#include "kit/PlacardViewController.h"

#include <QLabel>
#include <QLayout>
#include <QTest>

#include <gtest/gtest.h>

using namespace brimwald;
using namespace brimwald::test;

// Shows which settings wait for the view and which act on it. The message is kept by the
// controller until something first needs the view, and is read just once then, so it has to be set
// earlier. Background colour, picture size and top margin take effect on a view that already
// exists.
TEST(PlacardViewController, MessageAppliedOnceWhenTheViewIsMade) {
  PlacardViewController noSelection;
  noSelection.useImageNamed(QStringLiteral("NoSelectionIcon"));
  noSelection.useLabel(QStringLiteral("No Note Selected"));
  PlacardViewController multiple;
  multiple.useLabel(QStringLiteral("Multiple Notes Selected"));
  EXPECT_FALSE(noSelection.isViewLoaded());

  noSelection.useBackgroundColor(Qt::white);  // makes the view
  ASSERT_TRUE(noSelection.isViewLoaded());
  EXPECT_EQ(noSelection.labelTextField()->text(), "No Note Selected");
  ASSERT_TRUE(noSelection.view()->backgroundColor().has_value());
  EXPECT_EQ(*noSelection.view()->backgroundColor(), QColor(Qt::white));
  noSelection.useLabel(QStringLiteral("Changed later"));
  EXPECT_EQ(noSelection.labelTextField()->text(), "No Note Selected");
  // Asking for the view makes it here, with the message stored at the start.
  EXPECT_EQ(multiple.view()->findChild<QLabel*>("labelTextField")->text(), "Multiple Notes Selected");

  noSelection.specifyImageWidth(48);
  noSelection.specifyImageHeight(40);
  EXPECT_EQ(noSelection.imageView()->size(), QSize(48, 40));

  PlacardView* view = noSelection.view();
  view->resize(320, 260);
  view->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
  noSelection.specifyTopMargin(60);
  // A new margin moves nothing until the layout runs; activating it avoids waiting for the event
  // loop.
  view->layout()->activate();
  EXPECT_EQ(noSelection.imageView()->y(), 60);
  // This point lies above the 60 pixel margin, clear of the picture.
  EXPECT_EQ(rendered(*view).pixelColor(5, 5).rgb(), QColor(Qt::white).rgb());
  // The message fits: nothing clipped.
  EXPECT_GE(noSelection.labelTextField()->width(),
            noSelection.labelTextField()->fontMetrics().horizontalAdvance("No Note Selected"));
  saveScreenshot(*view, "placard");
}

TEST(PlacardView, WithoutAColourDrawsNothing) {
  PlacardView view;
  view.resize(40, 40);
  EXPECT_EQ(qAlpha(rendered(view).pixel(20, 20)), 0);
}
