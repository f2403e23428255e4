// Fonts, paths, coordinates, text widths and view helpers.
#include "kit/FontExtensions.h"
#include "kit/PathExtensions.h"
#include "kit/TextExtensions.h"
#include "kit/ViewExtensions.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <limits>

using namespace brimwald;

// Checks free functions of the kit group by group, with no fixture shared between them. What the
// font tests expect depends on the machine: they ask which faces and families are installed and go
// by the answer. The path, coordinate and width tests compare with fixed geometry, exact strings
// or the relation between two measured widths. The view test needs a shown window and a running
// event loop, because its animated case finishes later.
TEST(FontExtensions, MissingFacesFallBackToTheSystemFont) {
  struct Case {
    const char* name;
    QFont (*make)(double);
    const char* face;
    // Whether the substitute is bold when the face isn't installed: true for medium and heavy, but
    // not for mediumText.
    bool boldFallback;
  };
  const std::vector<Case> cases = {
      {"brimwald", brimwaldFont, "Avenir-Roman", false},
      {"light", lightBrimwaldFont, "Avenir-Light", false},
      {"medium", mediumBrimwaldFont, "Avenir-Medium", true},
      {"heavy", heavyBrimwaldFont, "Avenir-Heavy", true},
      {"text", textBrimwaldFont, "AvenirNext-Regular", false},
      {"mediumText", mediumTextBrimwaldFont, "AvenirNext-Medium", false},
  };
  const QString systemFamily = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QFont font = c.make(12);
    EXPECT_DOUBLE_EQ(font.pointSizeF(), 12);
    // Which branch runs depends on the installed fonts: one machine tests the face itself, another
    // the fallback.
    if (fontWithFaceName(c.face, 12)) {
      EXPECT_EQ(faceName(font), c.face);
    } else {
      EXPECT_EQ(font.family(), systemFamily);
      EXPECT_EQ(font.bold(), c.boldFallback);
    }
  }
}

TEST(FontExtensions, TraitsAreAddedAndRemoved) {
  QFont plain(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
  plain.setPointSizeF(13);
  // The flags are bold, italic and then add or remove, so this adds bold and leaves italic alone.
  const QFont bold = fontWithTrait(plain, true, false, true);
  EXPECT_TRUE(bold.bold());
  EXPECT_FALSE(bold.italic());
  EXPECT_DOUBLE_EQ(bold.pointSizeF(), 13);
  const QFont boldItalic = fontWithTrait(bold, false, true, true);
  EXPECT_TRUE(boldItalic.bold());
  EXPECT_TRUE(boldItalic.italic());
  const QFont back = fontWithTrait(boldItalic, true, true, false);
  EXPECT_FALSE(back.bold());
  EXPECT_FALSE(back.italic());
  // Naming neither trait changes nothing, even though the last flag says remove.
  EXPECT_EQ(fontWithTrait(bold, false, false, false), bold);
  // A face with a style name still takes the trait.
  const auto families = QFontDatabase::families();
  ASSERT_FALSE(families.isEmpty());
  QFont styled(families.front());
  // Once a style name is set, Qt ignores the weight when it matches a font, which makes this the
  // harder case for adding bold.
  styled.setStyleName(QStringLiteral("Regular"));
  EXPECT_TRUE(fontWithTrait(styled, true, false, true).bold());
}

TEST(PathExtensions, TopRoundedRectAndClosing) {
  const QPainterPath path = bezierPathWithTopRoundedRect(QRectF(0, 0, 100, 40), 8);
  // y grows downward, so the top edge is y = 0. With radius 8 the corner's arc is centred on (8,
  // 8), and (0.5, 0.5) lies about 10.6 away from that, outside the curve.
  EXPECT_FALSE(path.contains(QPointF(0.5, 0.5)));    // the top-left corner is cut
  EXPECT_FALSE(path.contains(QPointF(99.5, 0.5)));   // and the top-right
  EXPECT_TRUE(path.contains(QPointF(0.5, 39.5)));    // the bottom corners are square
  EXPECT_TRUE(path.contains(QPointF(99.5, 39.5)));
  EXPECT_TRUE(path.contains(QPointF(50, 0.5)));

  QPainterPath triangle;
  triangle.moveTo(0, 0);
  triangle.lineTo(10, 0);
  triangle.lineTo(5, 8);
  const QPainterPath closed = closedPath(triangle);
  // One move and two lines make three elements; closing adds the line back to the start.
  EXPECT_EQ(closed.elementCount(), 4);
  EXPECT_EQ(closed.currentPosition(), QPointF(0, 0));
  EXPECT_EQ(closedPath(closed).elementCount(), 4);  // closed once only
  EXPECT_TRUE(closedPath(QPainterPath()).isEmpty());
}

TEST(TextExtensions, CoordinateString) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The letter has to come from the value's sign and not from its whole degrees: -0.5 has 0
  // degrees and is still south. For 48.8584 the fraction is 0.8584 × 3600 = 3090.24 seconds, which
  // gives 51 minutes and 30 seconds. NaN and infinity give an empty string, and so does 1e300,
  // which a test for finite numbers alone would let through.
  const std::vector<std::tuple<double, double, QString>> cases = {
      {-0.5, -0.25, "0°30'0\"S 0°15'0\"W"},
      {0.0001, 0.0001, "0°0'0\"N 0°0'0\"E"},
      {48.8584, 2.2945, "48°51'30\"N 2°17'40\"E"},
      {-33.8568, 151.2153, "33°51'24\"S 151°12'55\"E"},
      {nan, 10, ""},
      {10, inf, ""},
      {1e300, 0, ""},
  };
  for (const auto& [latitude, longitude, expected] : cases) {
    EXPECT_EQ(coordinateString(latitude, longitude), expected) << latitude << ", " << longitude;
  }
}

TEST(TextExtensions, WidthForStringDrawing) {
  EXPECT_EQ(widthForStringDrawing(AttributedString(), 20), 0.0);
  // The trailing underscores are needed because short and long are keywords.
  const double short_ = widthForStringDrawing(AttributedString("Tag"), 20);
  const double long_ = widthForStringDrawing(AttributedString("A much longer tag name"), 20);
  EXPECT_GT(short_, 0);
  // The texts have 3 and 22 characters, so a factor of 3 leaves room for fonts whose letters
  // differ in width.
  EXPECT_GT(long_, short_ * 3);
  // The widest line counts and not the sum, so "one" adds nothing to the width.
  EXPECT_NEAR(widthForStringDrawing(AttributedString("one\nlonger line"), 20),
              widthForStringDrawing(AttributedString("longer line"), 20), 1.0);
}

TEST(ViewExtensions, ShowAndHideViews) {
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* first = new QLabel("first", &window);
  auto* second = new QLabel("second", &window);
  layout->addWidget(first);
  layout->addWidget(second);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(hideViews({first, second}, false), 0.0);
  EXPECT_TRUE(first->isHidden());
  EXPECT_EQ(showViews({first}, false), 0.0);
  EXPECT_FALSE(first->isHidden());
  EXPECT_EQ(first->graphicsEffect(), nullptr);
  EXPECT_DOUBLE_EQ(showViews({second}, true), 0.3);
  EXPECT_FALSE(second->isHidden());
  // An animated show makes the label visible at once and keeps a graphics effect on it until the
  // animation is over. The wait below runs the event loop meanwhile, for at most 3 seconds.
  EXPECT_NE(second->graphicsEffect(), nullptr);
  EXPECT_TRUE(QTest::qWaitFor([second] { return second->graphicsEffect() == nullptr; }, 3000));
  EXPECT_DOUBLE_EQ(hideViews({second}, true), 0.3);
  // Zero is accepted, since a window may have no title bar, for instance on an offscreen platform.
  EXPECT_GE(titlebarHeight(window), 0);
}
