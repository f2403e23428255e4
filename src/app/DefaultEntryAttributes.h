#pragma once
// The text attributes of newly typed note text, kept in the user defaults.
//
//   key                          stored as                      missing or unusable
//   DefaultEntryFontName         string (PostScript-style name) "AvenirNext-Regular"
//   DefaultEntryFontSize         float                          0 or less: 12 points
//   DefaultEntryTextColor        colour (UserDefaults format)   black
//   DefaultEntryParagraphStyle   paragraph style (same)         the default paragraph style
//   DefaultEntryUnderline        bool                           false
//   DefaultEntryStrikethrough    bool                           false
//
// The attributes handed out always carry a font: a name that no installed font answers to
// gives the application's own font at the same size (the stored name stays stored). Underline
// and strikethrough are single or none.
//
// The Text preferences and the font popover store by example: the attributes of the first
// character of a text. Every store posts "DefaultEntryFontChanged" (object
// defaultEntryAttributesSender(), no userInfo) so that open text views refresh.
//
// Main thread only.

#include "editor/ContentTextView.h"  // kDefaultEntryFontChangedNotification
#include "richtext/AttributedString.h"
#include "richtext/TextAttributes.h"

#include <QString>

namespace brimwald {

class UserDefaults;

inline constexpr const char* kDefaultEntryFontName = "AvenirNext-Regular";
inline constexpr double kDefaultEntryFontSize = 12.0;

// The sender of "DefaultEntryFontChanged".
const void* defaultEntryAttributesSender();

// The attributes of new note text, built from defaults (UserDefaults::standard() when null).
Attributes defaultEntryTextAttributes(const UserDefaults* defaults = nullptr);

// Stores the attributes of the text's first character and posts "DefaultEntryFontChanged".
// A character without a font, colour or paragraph style leaves that key alone; underline and
// strikethrough are always written. An empty text has no first character: nothing is stored,
// but the notification is still posted.
void setDefaultEntryTextAttributesFromText(const AttributedString& text, UserDefaults* defaults = nullptr);

// The font for a PostScript-style name ("AvenirNext-Regular", "DejaVuSans-Bold") or a family
// name, when an installed font answers to it.
std::optional<Font> installedFontNamed(const QString& name, double pointSize);
// The application's own font at a size (the fallback of every font look-up).
Font applicationFontOfSize(double pointSize);
// The name stored for a font: its face when it has one, else its family.
QString fontName(const Font& font);

}  // namespace brimwald
