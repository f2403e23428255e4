#pragma once
// The colour palette every window draws its own chrome from.
//
// Each entry is a process-wide colour made on first use (thread-safe, once) and kept for the
// life of the process; every call returns a reference to the same object. An entry listed as
// "same as" another returns that entry's object itself, so identities can be compared with &.
// `selectionOrangeColor` is equal in value to `brandOrangeColor` but a separate object.
//
// Dark/Light pairs: a view that uses a pair reads the "UseDarkUITheme" user default each
// time it applies its colours and takes the Dark member when it is true
// (`selectionOrangeColor` is the dark member of the pair with `selectionLightOrangeColor`).
// The palette itself never changes.

#include <QColor>
#include <QtGlobal>

namespace brimwald {

// An opaque colour from 0xRRGGBB (the top byte is ignored); each byte / 255.0.
QColor colorWithRgb(quint32 rgb);

namespace Palette {

const QColor& brandOrangeColor();
const QColor& brandLightOrangeColor();
const QColor& brandDarkOrangeColor();
const QColor& locationPopoverBackgroundColor();
const QColor& darkTextColor();
const QColor& lightTextColor();
const QColor& placeholderTextColor();
const QColor& locationBorderColor();
const QColor& darkBackgroundColor();
const QColor& lightBackgroundColor();
const QColor& sidebarSelectionDarkColor();
const QColor& sidebarSelectionLightColor();
const QColor& sidebarHeaderLineDarkColor();
const QColor& sidebarHeaderLineLightColor();
const QColor& tagFieldColor();
const QColor& darkRedColor();
const QColor& tagTextColor();
const QColor& listHeaderDarkColor();
const QColor& listHeaderLightColor();
const QColor& selectionOrangeColor();
const QColor& selectionLightOrangeColor();
const QColor& listBorderDarkColor();
const QColor& listBorderLightColor();
const QColor& listTextDarkThemeColor();
const QColor& listTextLightThemeColor();
const QColor& listSecondaryTextDarkThemeColor();
const QColor& listSecondaryTextLightThemeColor();
const QColor& listSeparatorDarkThemeColor();
const QColor& listSeparatorLightThemeColor();
const QColor& searchHighlightDarkThemeColor();   // same object as brandLightOrangeColor
const QColor& searchHighlightLightThemeColor();  // same object as brandOrangeColor
const QColor& noteSearchHighlightColor();        // same object as selectionLightOrangeColor
const QColor& syncBarDarkColor();
const QColor& syncBarLightColor();               // same object as lightBackgroundColor
const QColor& syncBarTopLineDarkColor();
const QColor& syncBarTopLineLightColor();
const QColor& syncBarTextDarkColor();
const QColor& syncBarTextLightColor();           // same object as darkTextColor

}  // namespace Palette
}  // namespace brimwald
