// The kit's drawn views and controls, rendered offscreen: rules, fills, buttons, the busy arc,
// the cropped image view, the clickable text field and the popover background.
#include "kit/ClickableTextField.h"
#include "kit/CountView.h"
#include "kit/CursorButton.h"
#include "kit/FlexibleBackgroundView.h"
#include "kit/KitWidgetSupport.h"
#include "kit/NoteView.h"
#include "kit/Palette.h"
#include "kit/PopoverContentView.h"
#include "kit/RoundButton.h"
#include "kit/RoundedRectButton.h"
#include "kit/ScaleImageView.h"
#include "kit/TransparentScroller.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

using namespace brimwald;
using namespace brimwald::test;

namespace {

// The rows of a column whose pixel is close to the colour.
std::vector<int> rowsOfColour(const QImage& image, int x, const QColor& colour) {
  std::vector<int> rows;
  for (int y = 0; y < image.height(); ++y) {
    const QColor c = image.pixelColor(x, y);
    // The alpha limit leaves out transparent and faint pixels, whose colour says little, and the
    // margin of 8 per component allows for rounding and slight blending. Rows are collected from
    // the top down, so back() is the lowest match.
    if (c.alpha() > 200 && std::abs(c.red() - colour.red()) < 8 && std::abs(c.green() - colour.green()) < 8 &&
        std::abs(c.blue() - colour.blue()) < 8) {
      rows.push_back(y);
    }
  }
  return rows;
}

// Colours as drawn: 8 bits a component.
::testing::AssertionResult drawnAs(const QColor& drawn, const QColor& expected) {
  // Compares the packed 8-bit values because QColor's own equality also looks at the colour model
  // and at 16-bit components. A palette colour made from fractions could then differ from its own
  // drawn pixel.
  if (drawn.rgba() == expected.rgba()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << drawn.name(QColor::HexArgb).toStdString() << " instead of "
                                       << expected.name(QColor::HexArgb).toStdString();
}

}  // namespace

TEST(FlexibleBackgroundView, DrawsNothingUntilGivenColours) {
  FlexibleBackgroundView view;
  view.resize(50, 30);
  const QImage image = rendered(view);
  for (int y = 0; y < 30; ++y) {
    // ASSERT stops at the first painted pixel. EXPECT could report up to 1500 failures for one
    // mistake.
    for (int x = 0; x < 50; ++x) ASSERT_EQ(qAlpha(image.pixel(x, y)), 0);
  }
  view.useSolidColorAppearanceWithColor(Palette::syncBarDarkColor());
  EXPECT_TRUE(drawnAs(rendered(view).pixelColor(25, 15), Palette::syncBarDarkColor()));
}

// A rule one point wide is centred half a point inside its edge, so it fills exactly one row of
// pixels instead of blurring over two.
TEST(FlexibleBackgroundView, RulesLieAlongTheirEdges) {
  struct Case {
    double topOffset;
    double bottomOffset;
    double topY;
    double bottomY;
  };
  // In a height of 30, offsets of 10 and 5 give 0 + 10 + 0.5 = 10.5 and 30 - 5 - 0.5 = 24.5. An
  // offset of 40 does not fit in the view, and the rule falls back to its edge as if the offset
  // were 0.
  const std::vector<Case> cases = {{0, 0, 0.5, 29.5}, {40, 40, 0.5, 29.5}, {10, 5, 10.5, 24.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topOffset);
    FlexibleBackgroundView view;
    view.resize(50, 30);
    view.setTopLineWidth(1);
    view.setTopLineColor(Qt::red);
    view.setTopLineOffset(c.topOffset);
    view.setBottomLineWidth(1);
    view.setBottomLineColor(Qt::blue);
    view.setBottomLineOffset(c.bottomOffset);
    EXPECT_DOUBLE_EQ(view.topRuleY(), c.topY);
    EXPECT_DOUBLE_EQ(view.bottomRuleY(), c.bottomY);
    const QImage image = rendered(view);
    // The centre 10.5 lies in pixel row 10, which is what int() gives. Comparing the whole vector
    // also proves that no second row is coloured.
    EXPECT_EQ(rowsOfColour(image, 25, Qt::red), std::vector<int>{int(c.topY)});
    EXPECT_EQ(rowsOfColour(image, 25, Qt::blue), std::vector<int>{int(c.bottomY)});
  }
}

TEST(NoteView, FillsWithAHeaderBandAtTheTop) {
  NoteView view;
  view.resize(100, 120);
  view.setBackgroundColor(Qt::white);
  view.setHeaderColor(Palette::listHeaderLightColor());
  const QImage image = rendered(view);
  // Rows 47 and 48 lie on either side of the boundary, so the pair pins the band at 48 points,
  // counted from row 0.
  EXPECT_TRUE(drawnAs(image.pixelColor(50, 47), Palette::listHeaderLightColor()));
  EXPECT_TRUE(drawnAs(image.pixelColor(50, 48), QColor(Qt::white)));
}

// The button has an enabled state of its own next to Qt's. Since Qt still regards it as enabled,
// mouse events arrive and the button itself must ignore them.
TEST(RoundedRectButton, DisabledFillsAtHalfAlphaAndTakesNoClick) {
  QWidget window;
  auto* button = new RoundedRectButton(QStringLiteral("Continue"), &window);
  button->setGeometry(10, 10, 140, 32);
  window.resize(160, 52);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QSignalSpy clicks(button, &QAbstractButton::clicked);

  button->setOurIsEnabled(false);
  EXPECT_TRUE(button->isEnabled());  // Qt's own state is left alone
  // The point is near the left end at half height, clear of the title, so it shows the plain fill.
  // Half of 255 is about 128, with 2 allowed for rounding.
  EXPECT_NEAR(rendered(*button).pixelColor(4, 16).alpha(), 128, 2);
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(20, 16));
  EXPECT_EQ(clicks.count(), 0);
  // A refused press must not leave the button looking pressed either.
  EXPECT_FALSE(button->isDown());
  saveScreenshot(window, "rounded_rect_button_disabled");

  button->setOurIsEnabled(true);
  EXPECT_TRUE(drawnAs(rendered(*button).pixelColor(4, 16), Palette::brandOrangeColor()));
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(20, 16));
  EXPECT_EQ(clicks.count(), 1);
}

TEST(RoundedRectButton, HeightAdjustmentAndOneBusyArc) {
  QWidget window;
  auto* button = new RoundedRectButton(QStringLiteral("Save Password"), &window);
  button->setGeometry(0, 0, 200, 32);
  window.resize(200, 32);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

  button->startBusyAnimation();
  // The integer centre of a QRect is rounded, which would blur the half-point comparison made
  // later. QRectF keeps the fraction.
  const QPointF plainCentre = QRectF(button->busyIndicator()->geometry()).center();
  button->stopBusyAnimation();
  EXPECT_FALSE(button->isBusy());
  button->stopBusyAnimation();  // nothing runs: nothing happens

  button->setHeightAdjustment(4);
  // The adjustment is taken off the bottom: 32 - 4 leaves 28 filled rows, 0 to 27. Column 4 avoids
  // both the title and the busy arc.
  EXPECT_EQ(rowsOfColour(rendered(*button), 4, Palette::brandOrangeColor()).size(), 28u);
  EXPECT_EQ(rowsOfColour(rendered(*button), 4, Palette::brandOrangeColor()).back(), 27);

  button->startBusyAnimation();
  // The second start must reuse the running indicator. A second one would be drawn over the first,
  // and one stop might leave it behind.
  button->startBusyAnimation();
  EXPECT_EQ(button->findChildren<QWidget*>("busyIndicator").size(), 1);
  const QPointF adjustedCentre = QRectF(button->busyIndicator()->geometry()).center();
  // The arc follows the filled area, whose middle moves from 16 to 14. The margin just above one
  // half allows for the indicator's whole-number geometry.
  EXPECT_NEAR(plainCentre.y() - adjustedCentre.y(), 2.0, 0.51);
  // The arc sits at 88 percent of the width, so at 176 in a button of 200.
  EXPECT_NEAR(adjustedCentre.x(), 0.88 * 200, 1.0);
  // The arc is drawn in the indicator colour inside the right end.
  const QImage image = rendered(*button);
  bool whiteNearCentre = false;
  // Searches a box around the expected centre, 176 across and 14 down, instead of one pixel,
  // because the arc turns and its position at this moment is not fixed.
  for (int y = 6; y < 24; ++y) {
    for (int x = 166; x < 186; ++x) whiteNearCentre |= image.pixelColor(x, y).lightness() > 240;
  }
  EXPECT_TRUE(whiteNearCentre);
  saveScreenshot(window, "rounded_rect_button_busy");
  button->stopBusyAnimation();
  // The indicator must be gone as soon as the stop returns. With deleteLater() alone it would
  // still be found here, since no event loop has run.
  EXPECT_TRUE(button->findChildren<QWidget*>("busyIndicator").isEmpty());
}

// A new text colour is kept aside and takes effect when a title is next set. Code that changes the
// colour therefore has to set the title afterwards to make it visible.
TEST(RoundedRectButton, TextColourShowsAfterTheNextTitle) {
  RoundedRectButton button(QStringLiteral("OK"));
  button.resize(80, 28);
  // Draws once with the old colour, so the check that follows concerns a button that has already
  // been shown.
  rendered(button);
  button.setTextColor(Qt::black);
  auto darkPixels = [&button] {
    const QImage image = rendered(button);
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        // Counts opaque, nearly black pixels, which leaves out the orange fill and the soft edges
        // of the letters.
        count += c.alpha() == 255 && c.lightness() < 60 ? 1 : 0;
      }
    }
    return count;
  };
  EXPECT_EQ(darkPixels(), 0);
  // The title is the same as before, so setTitle() must not return early when the text is
  // unchanged, or the new colour would not appear.
  button.setTitle(QStringLiteral("OK"));
  EXPECT_GT(darkPixels(), 0);
}

TEST(RoundButton, PressedShowsTheHighlightColour) {
  RoundButton button;
  button.resize(32, 32);
  EXPECT_TRUE(drawnAs(rendered(button).pixelColor(16, 14), Palette::brandOrangeColor()));
  // Sets the state directly, so no window or mouse event is needed. Releasing it must bring back
  // the normal colour.
  button.setDown(true);
  EXPECT_TRUE(drawnAs(rendered(button).pixelColor(16, 14), Palette::brandDarkOrangeColor()));
  button.setDown(false);
  EXPECT_TRUE(drawnAs(rendered(button).pixelColor(16, 14), Palette::brandOrangeColor()));
  // The shadow falls below the circle.
  const QImage image = rendered(button);
  // Both rows are at the edge of the 32-point button. More alpha in the last row than in the first
  // shows which way the shadow is offset.
  EXPECT_GT(qAlpha(image.pixel(16, 31)), qAlpha(image.pixel(16, 0)));
}

TEST(CursorButton, ShowsItsCursorOnlyWhenGiven) {
  CursorButton button(QStringLiteral("Open"));
  EXPECT_EQ(button.cursor().shape(), Qt::ArrowCursor);
  button.setButtonCursor(QCursor(Qt::PointingHandCursor));
  EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
  // Passing no cursor undoes the earlier choice and brings the arrow back.
  button.setButtonCursor(std::nullopt);
  EXPECT_EQ(button.cursor().shape(), Qt::ArrowCursor);
}

TEST(ScaleImageView, ShowsTheCentredCropOrTheWholePicture) {
  // 400 x 200: red, green, green, blue quarters.
  QImage picture(400, 200, QImage::Format_RGB32);
  {
    // The inner scope ends the painter before the picture is used, because an image should not be
    // copied or read while a painter is active on it.
    QPainter painter(&picture);
    painter.fillRect(0, 0, 100, 200, Qt::red);
    painter.fillRect(100, 0, 200, 200, Qt::green);
    painter.fillRect(300, 0, 100, 200, Qt::blue);
  }
  // The crop is the largest centred part with the shape of the view. For a square view that is 200
  // x 200, starting at (400 - 200) / 2 = 100. A view of 100 x 50 has the picture's own shape and
  // keeps all of it, and a picture without size gives an empty rectangle.
  EXPECT_EQ(ScaleImageView::cropRect(QSizeF(400, 200), QSizeF(100, 100)), QRectF(100, 0, 200, 200));
  EXPECT_EQ(ScaleImageView::cropRect(QSizeF(400, 200), QSizeF(100, 50)), QRectF(0, 0, 400, 200));
  EXPECT_TRUE(ScaleImageView::cropRect(QSizeF(0, 0), QSizeF(100, 50)).isEmpty());

  ScaleImageView view;
  view.setImage(picture);
  view.resize(100, 100);
  QImage image = rendered(view);
  // The crop covers columns 100 to 300, which are green throughout, so even the outer pixels of
  // the view are green.
  EXPECT_TRUE(drawnAs(image.pixelColor(2, 50), QColor(Qt::green)));
  EXPECT_TRUE(drawnAs(image.pixelColor(97, 50), QColor(Qt::green)));
  view.resize(100, 50);
  image = rendered(view);
  // At a quarter of the size, column 2 comes from about column 8 of the picture and column 97 from
  // about 388, inside the red and blue quarters.
  EXPECT_TRUE(drawnAs(image.pixelColor(2, 25), QColor(Qt::red)));
  EXPECT_TRUE(drawnAs(image.pixelColor(97, 25), QColor(Qt::blue)));
  view.resize(100, 100);
  view.setFunctionAsNormalImageView(true);
  image = rendered(view);
  // The picture shrinks to 100 x 50 and is centred, so it fills rows 25 to 74. Row 10 lies in the
  // empty band above it, and row 50 crosses the picture.
  EXPECT_EQ(qAlpha(image.pixel(50, 10)), 0);  // letterboxed: the whole picture, proportionally
  EXPECT_TRUE(drawnAs(image.pixelColor(2, 50), QColor(Qt::red)));
  view.setImage(QImage());
  EXPECT_EQ(qAlpha(rendered(view).pixel(50, 50)), 0);
}

TEST(ClickableTextField, OnlyTheTextIsClickable) {
  QWidget window;
  auto* field = new ClickableTextField(QStringLiteral("Open Privacy Policy"), &window);
  field->setGeometry(0, 0, 300, 22);
  window.resize(300, 22);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QSignalSpy clicks(field, &ClickableTextField::clicked);
  const QRectF hot = field->highlightBounds();
  // The text has to be narrower than the field, or the point 20 to its right used next would not
  // show that the rest of the field is inert.
  EXPECT_LT(hot.width(), 300);

  QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(int(hot.right()) + 20, 11));
  EXPECT_EQ(clicks.count(), 0);
  EXPECT_EQ(field->currentTextColor(), Palette::darkTextColor());

  QTest::mouseMove(field, QPoint(20, 11));
  EXPECT_EQ(field->highlightColor(), QColor::fromRgbF(0.93f, 0.93f, 0.93f));
  EXPECT_EQ(field->cursor().shape(), Qt::PointingHandCursor);
  saveScreenshot(window, "clickable_text_field_hover");
  QTest::mousePress(field, Qt::LeftButton, {}, QPoint(20, 11));
  // The click is sent on the press, before any release. The text stays in its pressed colour until
  // the button is let go.
  EXPECT_EQ(clicks.count(), 1);
  EXPECT_EQ(field->currentTextColor(), QColor::fromRgbF(0.4f, 0.4f, 0.4f));
  QTest::mouseRelease(field, Qt::LeftButton, {}, QPoint(20, 11));
  EXPECT_EQ(field->currentTextColor(), Palette::darkTextColor());
  // Leaving the text while still inside the field must clear the highlight, so hover follows the
  // hot area and not the widget's bounds.
  QTest::mouseMove(field, QPoint(int(hot.right()) + 20, 11));
  EXPECT_EQ(field->highlightColor().alpha(), 0);

  // A text wider than the field: the hot area stops at the field's edge.
  field->setText(QString(200, u'W'));
  EXPECT_EQ(field->highlightBounds().width(), 300);
  // An empty text keeps a 13-point hot area at the left edge.
  field->setText(QString());
  EXPECT_DOUBLE_EQ(field->highlightBounds().width(), 13.0);
  // The point 6 lies within the 13-point area. The total becomes 2, as the click beside the text
  // added nothing.
  QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(6, 11));
  EXPECT_EQ(clicks.count(), 2);
}

// The content sits inside the frame's margins, yet its colour must reach the window's edges. It
// does so through a separate view that belongs to the window and lies beneath the content.
TEST(PopoverContentView, PutsItsBackgroundBehindTheWholeWindow) {
  QWidget frame;
  frame.resize(200, 120);
  auto* layout = new QHBoxLayout(&frame);
  layout->setContentsMargins(12, 12, 12, 12);
  auto* content = new PopoverContentView(&frame);
  layout->addWidget(content);
  content->setBackgroundColor(Palette::tagTextColor());
  // The background view is made when the content is shown, not when the colour is set, so callers
  // must expect a null pointer before that.
  EXPECT_EQ(content->backgroundView(), nullptr);
  frame.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
  ASSERT_NE(content->backgroundView(), nullptr);
  EXPECT_EQ(content->backgroundView()->parentWidget(), &frame);
  // Qt paints sibling widgets in the order of the children list, so an earlier place means that it
  // lies behind.
  EXPECT_EQ(frame.children().indexOf(content->backgroundView()) < frame.children().indexOf(content), true);
  // The point 3, 3 is in the 12-point margin, outside the content, where just the background view
  // can supply the colour.
  EXPECT_TRUE(drawnAs(rendered(frame).pixelColor(3, 3), Palette::tagTextColor()));
  frame.resize(260, 150);
  EXPECT_EQ(content->backgroundView()->size(), QSize(260, 150));
  content->setBackgroundColor(Palette::darkRedColor());
  EXPECT_TRUE(drawnAs(rendered(frame).pixelColor(3, 3), Palette::darkRedColor()));
  // Showing the content again must reuse the existing view, otherwise each showing would add one
  // more to the window.
  content->hide();
  content->show();
  EXPECT_EQ(frame.findChildren<PopoverBackgroundView*>().size(), 1);
}

TEST(TransparentScroller, DrawsOnlyACapsuleKnob) {
  TransparentScroller scroller(Qt::Vertical);
  scroller.resize(14, 200);
  scroller.setRange(0, 400);
  scroller.setPageStep(100);
  const QImage image = rendered(scroller);
  const QRect knob = scroller.knobRect();
  ASSERT_FALSE(knob.isEmpty());
  EXPECT_GT(qAlpha(image.pixel(knob.center().x(), knob.center().y())), 200);
  // Looks 20 points below the knob, or above it if that would fall outside the 200-point scroller,
  // so the pixel read is inside the image on either side.
  const int outside = knob.bottom() + 20 < 200 ? knob.bottom() + 20 : knob.top() - 20;
  EXPECT_EQ(qAlpha(image.pixel(knob.center().x(), outside)), 0);
  // Half of the width is 4, so 5 points left of the centre is just outside the capsule.
  EXPECT_EQ(qAlpha(image.pixel(knob.center().x() - 5, knob.center().y())), 0);  // 8 points wide
}

TEST(CountView, DrawsAWhiteBadge) {
  CountView view;
  view.resize(30, 18);
  const QImage image = rendered(view);
  // No count is set beforehand, and the middle of the 30 x 18 view must show the white of the
  // badge.
  EXPECT_TRUE(drawnAs(image.pixelColor(15, 9), QColor(Qt::white)));
}

TEST(KitViews, GalleryFitsItsTexts) {
  QWidget window;
  auto* row = new QHBoxLayout(&window);
  auto* header = new FlexibleBackgroundView(&window);
  header->useSolidColorAppearanceWithColor(Palette::listHeaderLightColor());
  header->setBottomLineWidth(1);
  header->setBottomLineColor(Palette::listSeparatorLightThemeColor());
  header->setMinimumSize(80, 40);
  auto* round = new RoundButton(&window);
  round->setText(QStringLiteral("+"));
  round->setFixedSize(32, 32);
  auto* continueButton = new RoundedRectButton(QStringLiteral("Continue"), &window);
  // Fixes the size to the button's own hint, so the width check at the end really tests sizeHint()
  // and not the layout.
  continueButton->setFixedSize(continueButton->sizeHint());
  auto* link = new ClickableTextField(QStringLiteral("Learn more"), &window);
  auto* badge = new CountView(&window);
  badge->setFixedSize(28, 18);
  // The casts give the braced list one element type. Without them the different widget pointers
  // would keep the loop from compiling.
  for (QWidget* w : {static_cast<QWidget*>(header), static_cast<QWidget*>(round), static_cast<QWidget*>(continueButton),
                     static_cast<QWidget*>(link), static_cast<QWidget*>(badge)}) {
    row->addWidget(w);
  }
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  saveScreenshot(window, "kit_gallery");
  // Asks for the title's width plus at least 20 points, so the text has room at its sides. The
  // check comes after the window is exposed, when the layout has given the widgets their sizes.
  EXPECT_GE(continueButton->width(), continueButton->fontMetrics().horizontalAdvance("Continue") + 20);
  EXPECT_GE(link->width(), int(link->highlightBounds().width()));
}
