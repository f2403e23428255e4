// Popovers: placement next to the anchor, flipping at the screen edge, showing and closing.
#include "kit/Popover.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace brimwald {
namespace {

TEST(PopoverPlacement, PreferredSideFlippedNearTheEdgeAndKeptOnTheScreen) {
  const QRect screen(0, 0, 1000, 800);
  const QSize size(200, 100);
  struct Case {
    const char* name;
    QRect anchor;
    PopoverEdge preferred;
    PopoverEdge edge;
    QRect frame;
  };
  const Case cases[] = {
      {"below", QRect(400, 100, 40, 20), PopoverEdge::Below, PopoverEdge::Below, QRect(320, 120, 200, 100)},
      {"no room below: above", QRect(400, 750, 40, 20), PopoverEdge::Below, PopoverEdge::Above, QRect(320, 650, 200, 100)},
      {"no room above: below", QRect(400, 50, 40, 20), PopoverEdge::Above, PopoverEdge::Below, QRect(320, 70, 200, 100)},
      {"right", QRect(100, 300, 40, 20), PopoverEdge::Right, PopoverEdge::Right, QRect(140, 260, 200, 100)},
      {"no room right: left", QRect(900, 300, 40, 20), PopoverEdge::Right, PopoverEdge::Left, QRect(700, 260, 200, 100)},
      {"slid inside at the left", QRect(0, 100, 20, 20), PopoverEdge::Below, PopoverEdge::Below, QRect(0, 120, 200, 100)},
      {"slid inside at the right", QRect(980, 100, 20, 20), PopoverEdge::Below, PopoverEdge::Below, QRect(800, 120, 200, 100)},
  };
  for (const Case& c : cases) {
    const PopoverPlacement placement = placePopover(size, c.anchor, screen, c.preferred);
    EXPECT_EQ(placement.edge, c.edge) << c.name;
    EXPECT_EQ(placement.frame, c.frame) << c.name;
  }
  // The arrow points at the middle of the anchor's edge even when the frame slid.
  EXPECT_EQ(placePopover(size, QRect(980, 100, 20, 20), screen, PopoverEdge::Below).arrowTip, QPoint(990, 120));
  // Too tall for either side: the preferred side.
  EXPECT_EQ(placePopover(QSize(200, 900), QRect(400, 300, 40, 20), screen, PopoverEdge::Below).edge, PopoverEdge::Below);
}

TEST(Popover, ShowsNextToTheAnchorAndClosesOnce) {
  QWidget window;
  window.setGeometry(100, 100, 400, 300);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  Popover popover;
  auto* label = new QLabel("Popover content");
  popover.setContentWidget(label);
  popover.setBackgroundColor(QColor(40, 40, 44));
  QSignalSpy willShow(&popover, &Popover::willShow);
  QSignalSpy didClose(&popover, &Popover::didClose);

  popover.show(QRect(10, 10, 30, 20), &window, PopoverEdge::Below);
  EXPECT_TRUE(popover.isShown());
  EXPECT_EQ(willShow.count(), 1);
  ASSERT_NE(popover.window(), nullptr);
  EXPECT_TRUE(popover.window()->windowFlags().testFlag(Qt::Popup));
  const QRect frame = popover.window()->geometry();
  const QPoint anchorBottom = window.mapToGlobal(QPoint(25, 30));
  EXPECT_EQ(frame.top(), anchorBottom.y());
  EXPECT_NEAR(frame.center().x(), anchorBottom.x(), 1);
  EXPECT_TRUE(label->isVisible());
  EXPECT_GE(frame.height(), label->sizeHint().height() + Popover::kArrowSize);

  const QImage picture = popover.window()->grab().toImage();
  if (const QByteArray folder = qgetenv("BRIMWALD_SCREENSHOTS"); !folder.isEmpty()) {
    picture.save(QString::fromLocal8Bit(folder) + "/popover.png");
  }
  // The arrow sits at the top middle, the body below it is the background colour.
  EXPECT_EQ(picture.pixelColor(picture.width() / 2, Popover::kArrowSize + 3).rgb(), QColor(40, 40, 44).rgb());
  EXPECT_EQ(picture.pixelColor(2, 2).alpha(), 0);

  popover.performClose();
  EXPECT_FALSE(popover.isShown());
  EXPECT_EQ(didClose.count(), 1);
  popover.performClose();
  EXPECT_EQ(didClose.count(), 1);

  // Escape closes a shown transient popover.
  popover.show(QRect(10, 10, 30, 20), &window, PopoverEdge::Right);
  EXPECT_EQ(popover.shownEdge(), PopoverEdge::Right);
  QTest::keyClick(popover.window(), Qt::Key_Escape);
  EXPECT_FALSE(popover.isShown());
  EXPECT_EQ(didClose.count(), 2);
}

}  // namespace
}  // namespace brimwald
