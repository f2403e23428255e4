/*
 * Checks the layout arithmetic of the note's text and of its attached pictures, without a window
 * or an editor. Tables of inputs run through the functions and the results are compared with
 * numbers worked out beforehand. A missing picture is covered too.
 */
#include <gtest/gtest.h>

#include "editor/EntryTextMetrics.h"
#include "editor/ImageAttachmentCell.h"

using namespace brimwald;

namespace {

TEST(EntryTextMetrics, InsetsAndScale) {
  struct Case {
    qint64 constant;
    bool forPreferences;
    double stripOffset;
    double scale, horizontal, vertical, originShift;
  };
  const Case cases[] = {
      {5, false, 0, 14.0 / 12, 35, 43, -15},
      {5, false, 200, 14.0 / 12, 35, 128.5, 70.5},
      {0, false, 0, 14.0 / 12, 35, 43, -15},     // out of range: 14 pt, both factors 1.0
      {10, false, 200, 14.0 / 12, 35, 143, 85},  // strip factor 1.0, not 0.855
      {1, false, 0, 10.0 / 12, 35 / 0.6732, 43 / 0.6732, -15 / 0.6732},
      {9, false, 0, 22.0 / 12, 35 / 1.7, 43 / 1.7, -15 / 1.7},
      {5, true, 0, 14.0 / 12, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "constant " << c.constant << " prefs " << c.forPreferences << " offset "
                                    << c.stripOffset);
    EXPECT_DOUBLE_EQ(entryTextScale(c.constant).scale(), c.scale);
    // For constant 5, a strip of 200 counts as 200 × 0.855 = 171. Half of it, 85.5, is added to
    // both the vertical inset (43 to 128.5) and the shift (-15 to 70.5), so the top grows from 28
    // to 199 while the bottom stays 58.
    const EntryTextInsets insets = entryTextInsets(c.constant, c.forPreferences, c.stripOffset);
    EXPECT_NEAR(insets.horizontal, c.horizontal, 1e-9);
    EXPECT_NEAR(insets.vertical, c.vertical, 1e-9);
    EXPECT_NEAR(insets.originShift, c.originShift, 1e-9);
    EXPECT_NEAR(insets.top(), c.vertical + c.originShift, 1e-9);
    EXPECT_NEAR(insets.bottom(), c.vertical - c.originShift, 1e-9);
  }
  const EntryTextInsets sample = entryTextInsets(5, true, 0);
  EXPECT_EQ(sample.placeholder, QPointF(5, -3));
  // 40 is 5 plus the horizontal inset 35, and 25 is the top inset 28 minus 3.
  EXPECT_EQ(entryTextInsets(5, false, 0).placeholder, QPointF(40, 25));
}

TEST(ImageAttachmentCell, FitsPicturesIntoTheSmallerSideNeverEnlarging) {
  struct Case {
    QSizeF image;
    double width, height;
    QSizeF expected;
  };
  const Case cases[] = {
      {{2000, 1000}, 600, 1e9, {600, 300}},
      {{300, 200}, 600, 1e9, {300, 200}},
      {{400, 1600}, 600, 800, {150, 600}},
      {{600, 600}, 600, 600, {600, 600}},
  };
  for (const Case& c : cases) {
    // A 400 × 1600 picture in 600 × 800 is held to 600 on both sides: its factor is 0.375, giving
    // 150 × 600 and not 200 × 800.
    EXPECT_EQ(ImageAttachmentCell::cellFrame(c.image, c.width, c.height, 1.0), c.expected)
        << c.image.width() << "x" << c.image.height();
  }
  // No picture: the plain file cell.
  EXPECT_EQ(ImageAttachmentCell::cellFrame(QSizeF(), 600, 1e9, 1.0), ImageAttachmentCell::fileCellSize());
  EXPECT_EQ(ImageAttachmentCell::cellFrame(QSizeF(), 600, 1e9, 2.0), ImageAttachmentCell::fileCellSize() * 2);
}

}  // namespace
