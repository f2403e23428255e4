// The palette: values, the identities callers compare, and the RGB initialiser.
#include "kit/Palette.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace brimwald;

namespace {

// Checks the components of the palette's colours and which of them are one object. The palette
// functions return references, so callers can tell colours apart by address as well as by value.
// The value test goes through a table of these cases and calls each entry in its loop, while the
// tests after it compare addresses, also across threads. The last one covers building a colour
// from a packed number.
struct PaletteCase {
  const char* name;
  const QColor& (*entry)();
  double red, green, blue, alpha;
};

}  // namespace

TEST(Palette, ValuesMatchTheirConstruction) {
  // Scales a byte to the range 0 to 1, so 237 becomes about 0.929.
  const double k = 1.0 / 255.0;
  const std::vector<PaletteCase> cases = {
      {"brandOrange", Palette::brandOrangeColor, 237 * k, 94 * k, 27 * k, 1},
      {"brandLightOrange", Palette::brandLightOrangeColor, 250 * k, 179 * k, 106 * k, 1},
      {"brandDarkOrange", Palette::brandDarkOrangeColor, 221 * k, 72 * k, 7 * k, 1},
      {"darkText", Palette::darkTextColor, 0.2, 0.2, 0.2, 1},
      {"placeholderText", Palette::placeholderTextColor, 0.5, 0.5, 0.5, 1},
      {"darkBackground", Palette::darkBackgroundColor, 0.17, 0.17, 0.19, 1},
      {"sidebarHeaderLineDark", Palette::sidebarHeaderLineDarkColor, 0, 0, 0, 0.2},
      {"tagText", Palette::tagTextColor, 0.3, 0.3, 0.3, 1},
      {"selectionLightOrange", Palette::selectionLightOrangeColor, 255 * k, 223 * k, 174 * k, 1},
      {"listSecondaryTextDark", Palette::listSecondaryTextDarkThemeColor, 1, 1, 1, 0.55},
      {"listSecondaryTextLight", Palette::listSecondaryTextLightThemeColor, 0, 0, 0, 0.35},
      {"syncBarDark", Palette::syncBarDarkColor, 69 * k, 69 * k, 76 * k, 1},
      {"syncBarTopLineLight", Palette::syncBarTopLineLightColor, 202 * k, 202 * k, 202 * k, 1},
      {"syncBarTextDark", Palette::syncBarTextDarkColor, 224 * k, 224 * k, 226 * k, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QColor& color = c.entry();
    // QColor rounds channels to 16 bits, an error far below 1e-4, while a byte value off by one
    // differs by about 0.0039 and fails.
    EXPECT_NEAR(color.redF(), c.red, 1e-4);
    EXPECT_NEAR(color.greenF(), c.green, 1e-4);
    EXPECT_NEAR(color.blueF(), c.blue, 1e-4);
    EXPECT_NEAR(color.alphaF(), c.alpha, 1e-4);
  }
}

TEST(Palette, AliasesAreTheSameObjectAndSelectionOrangeIsItsOwn) {
  EXPECT_EQ(&Palette::searchHighlightLightThemeColor(), &Palette::brandOrangeColor());
  EXPECT_EQ(&Palette::searchHighlightDarkThemeColor(), &Palette::brandLightOrangeColor());
  EXPECT_EQ(&Palette::noteSearchHighlightColor(), &Palette::selectionLightOrangeColor());
  EXPECT_EQ(&Palette::syncBarLightColor(), &Palette::lightBackgroundColor());
  EXPECT_EQ(&Palette::syncBarTextLightColor(), &Palette::darkTextColor());
  // Equal in value but separate objects: making one an alias of the other would pass the next
  // check and break callers that compare addresses.
  EXPECT_NE(&Palette::selectionOrangeColor(), &Palette::brandOrangeColor());
  EXPECT_EQ(Palette::selectionOrangeColor(), Palette::brandOrangeColor());
  EXPECT_EQ(&Palette::brandOrangeColor(), &Palette::brandOrangeColor());
}

TEST(Palette, FirstUseFromSeveralThreadsMakesOneObject) {
  std::vector<const QColor*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of a vector that is already full size, so no lock is
  // needed. The index is captured by value because the loop goes on changing it.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = &Palette::listBorderLightColor(); });
  for (auto& t : threads) t.join();
  for (const QColor* color : seen) EXPECT_EQ(color, seen.front());
}

TEST(Palette, ColorWithRgbIgnoresTheTopByte) {
  // The bytes are red 0xED = 237, green 0x5E = 94 and blue 0x1B = 27.
  const QColor color = colorWithRgb(0xED5E1B);
  EXPECT_EQ(color.red(), 237);
  EXPECT_EQ(color.green(), 94);
  EXPECT_EQ(color.blue(), 27);
  EXPECT_EQ(color.alpha(), 255);
  EXPECT_EQ(colorWithRgb(0xFFED5E1B), color);
  EXPECT_EQ(colorWithRgb(0x12000000), colorWithRgb(0));
}
