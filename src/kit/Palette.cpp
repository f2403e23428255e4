/*
 * Builds the palette from two macros: one defines a function holding its own static colour, the
 * other a function that forwards to an existing entry. The colours come from three small helpers,
 * for packed RGB bytes, for grey with alpha and for RGB fractions. The macros are undefined at the
 * end, so they don't leak past the list.
 */
#include "kit/Palette.h"

namespace brimwald {

// For example 0xED5E1B splits into 237, 94 and 27, which become about 0.929, 0.369 and 0.106.
QColor colorWithRgb(quint32 rgb) {
  const int red = int((rgb >> 16) & 0xFF);
  const int green = int((rgb >> 8) & 0xFF);
  const int blue = int(rgb & 0xFF);
  return QColor::fromRgbF(float(red / 255.0), float(green / 255.0), float(blue / 255.0), 1.0f);
}

namespace {

// Equal red, green and blue give a grey: w 0 is black and 1 is white, while alpha sets the opacity
// separately.
QColor white(double w, double alpha) { return QColor::fromRgbF(float(w), float(w), float(w), float(alpha)); }
QColor rgbF(double r, double g, double b) { return QColor::fromRgbF(float(r), float(g), float(b), 1.0f); }

}  // namespace

namespace Palette {

// Function-local statics are made once, thread-safely, on first use.
#define BW_PALETTE_ENTRY(name, construction) \
  const QColor& name() {                     \
    static const QColor color = construction; \
    return color;                            \
  }
// Calls the source on each use, so an alias has no colour of its own and follows any change made
// to the source's entry.
#define BW_PALETTE_ALIAS(name, source) \
  const QColor& name() { return source(); }

// Entries with an alpha below 1 blend with what lies beneath: white(0.0, 0.2) is black at 20
// percent opacity, not a dark grey. selectionOrangeColor repeats this entry's value by hand, so
// the two must be edited together to stay equal.
BW_PALETTE_ENTRY(brandOrangeColor, colorWithRgb(0xED5E1B))
BW_PALETTE_ENTRY(brandLightOrangeColor, colorWithRgb(0xFAB36A))
BW_PALETTE_ENTRY(brandDarkOrangeColor, colorWithRgb(0xDD4807))
BW_PALETTE_ENTRY(locationPopoverBackgroundColor, white(0.9, 1.0))
BW_PALETTE_ENTRY(darkTextColor, white(0.2, 1.0))
BW_PALETTE_ENTRY(lightTextColor, white(0.85, 1.0))
BW_PALETTE_ENTRY(placeholderTextColor, white(0.5, 1.0))  // the system grey
BW_PALETTE_ENTRY(locationBorderColor, white(0.75, 1.0))
BW_PALETTE_ENTRY(darkBackgroundColor, rgbF(0.17, 0.17, 0.19))
BW_PALETTE_ENTRY(lightBackgroundColor, rgbF(0.92, 0.92, 0.92))
BW_PALETTE_ENTRY(sidebarSelectionDarkColor, rgbF(0.25, 0.25, 0.27))
BW_PALETTE_ENTRY(sidebarSelectionLightColor, rgbF(0.65, 0.65, 0.65))
BW_PALETTE_ENTRY(sidebarHeaderLineDarkColor, white(0.0, 0.2))
BW_PALETTE_ENTRY(sidebarHeaderLineLightColor, white(0.0, 0.1))
BW_PALETTE_ENTRY(tagFieldColor, colorWithRgb(0xFFCF9C))
BW_PALETTE_ENTRY(darkRedColor, colorWithRgb(0xC61B13))
BW_PALETTE_ENTRY(tagTextColor, white(0.3, 1.0))
BW_PALETTE_ENTRY(listHeaderDarkColor, rgbF(0.22, 0.22, 0.24))
BW_PALETTE_ENTRY(listHeaderLightColor, white(0.96, 1.0))
BW_PALETTE_ENTRY(selectionOrangeColor, colorWithRgb(0xED5E1B))
BW_PALETTE_ENTRY(selectionLightOrangeColor, colorWithRgb(0xFFDFAE))
BW_PALETTE_ENTRY(listBorderDarkColor, white(0.4, 1.0))
BW_PALETTE_ENTRY(listBorderLightColor, white(0.88, 1.0))
BW_PALETTE_ENTRY(listTextDarkThemeColor, white(1.0, 0.85))
BW_PALETTE_ENTRY(listTextLightThemeColor, white(0.0, 0.85))
BW_PALETTE_ENTRY(listSecondaryTextDarkThemeColor, white(1.0, 0.55))
BW_PALETTE_ENTRY(listSecondaryTextLightThemeColor, white(0.0, 0.35))
BW_PALETTE_ENTRY(listSeparatorDarkThemeColor, white(1.0, 0.2))
BW_PALETTE_ENTRY(listSeparatorLightThemeColor, white(0.0, 0.1))
BW_PALETTE_ALIAS(searchHighlightDarkThemeColor, brandLightOrangeColor)
BW_PALETTE_ALIAS(searchHighlightLightThemeColor, brandOrangeColor)
BW_PALETTE_ALIAS(noteSearchHighlightColor, selectionLightOrangeColor)
BW_PALETTE_ENTRY(syncBarDarkColor, colorWithRgb(0x45454C))
BW_PALETTE_ALIAS(syncBarLightColor, lightBackgroundColor)
BW_PALETTE_ENTRY(syncBarTopLineDarkColor, colorWithRgb(0x19191D))
BW_PALETTE_ENTRY(syncBarTopLineLightColor, colorWithRgb(0xCACACA))
BW_PALETTE_ENTRY(syncBarTextDarkColor, colorWithRgb(0xE0E0E2))
BW_PALETTE_ALIAS(syncBarTextLightColor, darkTextColor)

#undef BW_PALETTE_ENTRY
#undef BW_PALETTE_ALIAS

}  // namespace Palette
}  // namespace brimwald
