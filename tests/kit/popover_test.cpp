// Popovers: placement next to the anchor, flipping at the screen edge, showing and closing.
#include "kit/Popover.h"

#include "kit/DesktopCompositing.h"
#include "support/Seams.h"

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
      {"anchor below the screen", QRect(900, 850, 40, 20), PopoverEdge::Below, PopoverEdge::Below, QRect(800, 700, 200, 100)},
      {"anchor left of the screen", QRect(-60, 300, 40, 20), PopoverEdge::Left, PopoverEdge::Left, QRect(0, 260, 200, 100)},
  };
  for (const Case& c : cases) {
    const PopoverPlacement placement = placePopover(size, c.anchor, screen, c.preferred);
    EXPECT_EQ(placement.edge, c.edge) << c.name;
    EXPECT_EQ(placement.frame, c.frame) << c.name;
  }
  // The arrow points at the middle of the anchor's edge even when the frame slid.
  EXPECT_EQ(placePopover(size, QRect(980, 100, 20, 20), screen, PopoverEdge::Below).arrowTip, QPoint(990, 120));
  // The arrow stays on the frame when the anchor is off the screen.
  EXPECT_EQ(placePopover(size, QRect(900, 850, 40, 20), screen, PopoverEdge::Below).arrowTip, QPoint(920, 800));
  // No room on either side: the preferred side, moved in over the anchor; too tall for the
  // screen: cut to it.
  const PopoverPlacement tall = placePopover(QSize(200, 500), QRect(400, 300, 40, 20), screen, PopoverEdge::Below);
  EXPECT_EQ(tall.edge, PopoverEdge::Below);
  EXPECT_EQ(tall.frame, QRect(320, 300, 200, 500));
  EXPECT_EQ(placePopover(QSize(200, 900), QRect(400, 300, 40, 20), screen, PopoverEdge::Below).frame,
            QRect(320, 0, 200, 800));
}

TEST(Popover, NearTheScreensCornerItStaysOnTheScreenAlsoWhenItsContentGrows) {
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const QRect area = screen->availableGeometry();
  QWidget window;
  window.setGeometry(area.right() - 300, area.bottom() - 200, 300, 200);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  Popover popover;
  popover.setBehavior(Popover::Behavior::ApplicationDefined);
  auto* content = new QWidget;
  content->setFixedSize(160, 60);
  popover.setContentWidget(content);
  // The bottom-right corner of the window, below it: no room, so above it.
  popover.show(QRect(260, 180, 40, 20), &window, PopoverEdge::Below);
  EXPECT_EQ(popover.shownEdge(), PopoverEdge::Above);
  EXPECT_TRUE(area.contains(popover.window()->geometry())) << popover.window()->geometry().x();

  // The content grows while shown: its frame grows with it and is placed again.
  content->setFixedSize(420, 260);
  EXPECT_TRUE(QTest::qWaitFor([&] { return popover.window()->width() >= 420; }, 5000));
  EXPECT_TRUE(area.contains(popover.window()->geometry()))
      << popover.window()->geometry().x() << "," << popover.window()->geometry().y();
  popover.performClose();
}

TEST(Popover, ItsWindowIsMaskedToItsShapeOnADesktopWithoutCompositing) {
  QWidget window;
  window.setGeometry(100, 100, 400, 300);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  for (const bool composites : {false, true}) {
    SCOPED_TRACE(composites ? "compositing" : "no compositing");
    seams::answer(seams::Point::desktopComposites, composites);
    Popover popover;
    auto* content = new QWidget;
    content->setFixedSize(160, 60);
    popover.setContentWidget(content);
    popover.show(QRect(10, 10, 30, 20), &window, PopoverEdge::Below);
    const QRegion mask = popover.window()->mask();
    if (composites) {
      EXPECT_TRUE(mask.isEmpty());
    } else {
      const QRect frame = popover.window()->rect();
      EXPECT_FALSE(mask.isEmpty());
      EXPECT_TRUE(mask.contains(frame.center()));
      // The rounded corners and the sides of the arrow lie outside it.
      EXPECT_FALSE(mask.contains(QPoint(0, Popover::kArrowSize)));
      EXPECT_FALSE(mask.contains(QPoint(frame.right(), frame.bottom())));
      EXPECT_FALSE(mask.contains(QPoint(2, 2)));
      EXPECT_TRUE(mask.contains(QPoint(frame.center().x(), 2)));  // the arrow
      // The outline's pixels on every side of the body, the left and top ones too.
      const int bodyTop = Popover::kArrowSize;
      const int middleY = (bodyTop + frame.bottom()) / 2;
      const int leftX = frame.left() + Popover::kCornerRadius + 2;
      EXPECT_TRUE(mask.contains(QPoint(frame.left(), middleY)));
      EXPECT_TRUE(mask.contains(QPoint(frame.right(), middleY)));
      EXPECT_TRUE(mask.contains(QPoint(leftX, bodyTop)));
      EXPECT_TRUE(mask.contains(QPoint(leftX, frame.bottom())));
    }
    popover.performClose();
  }
  seams::answer(seams::Point::desktopComposites, std::nullopt);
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
