#pragma once
// The installed fonts as the font popover sees them: families, the faces of a family, and the
// conversions of a font to another family, face or size.
//
// Families come from QFontDatabase in its own order, each once (Qt lists a family once per
// foundry, "Nimbus Sans [urw]", "Nimbus Sans [UKWN]"; here it is "Nimbus Sans"). The faces of a
// family (its members) come from fontconfig, each with its PostScript name (FC_POSTSCRIPT_NAME)
// and its face name (the style fontconfig gives for that family name: "Bold", "Oblique",
// "Condensed Bold"), so that the names the text stores ("DejaVuSans-Bold", the
// "DefaultEntryFontName" default, names written on other systems such as "Helvetica-Bold") find
// an installed face.
//
// A family that is not installed stands for the one fontconfig puts in its place when that is
// no mere fallback: a generic name ("Sans Serif", the default font Qt gives here; "Serif",
// "Monospace") for the family the configuration prefers for it, an alias the configuration
// names ("Helvetica" for "Liberation Sans" through "Arial", or for "Nimbus Sans") for that
// family. Any other name stands for nothing ("Avenir Next" where it is not installed).
//
// Fonts are the text's own `Font` values: a font without a face is "any face of its family"
// and stands for the member nearest to its weight and slant. Conversions keep weight and
// slant as far as the new family has them; text without a font is never given one here.
//
// Member lists are read once per family and kept (reload() forgets them, e.g. after fonts
// were installed). Main thread only (QFontDatabase needs the application).

#include "richtext/TextAttributes.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace brimwald {

// One face of a family.
struct FontMember {
  QString postscriptName;  // "DejaVuSans-Bold"
  QString faceName;        // "Bold": the face pop-up's title
  int weight = 400;        // 100 ... 900
  bool italic = false;     // italic or oblique
  int width = 100;         // fontconfig width: 100 normal, 87 semi-condensed, 75 condensed ...

  friend bool operator==(const FontMember&, const FontMember&) = default;
};

class FontManager {
 public:
  static FontManager& shared();

  // Every family, in QFontDatabase's order, each once.
  QStringList availableFontFamilies() const;
  // The installed family a family name stands for (itself when installed); empty when none.
  QString resolvedFamily(const QString& family) const;
  // The faces of a family (of the family it stands for): normal width first, then by width,
  // weight and upright before slanted. Empty for a name that stands for no installed family.
  const std::vector<FontMember>& availableMembersOfFontFamily(const QString& family) const;

  // The PostScript name of the face a font stands for: its face when it names one, else the
  // member of its family nearest to its weight and slant; empty when the family has none.
  QString postScriptNameOfFont(const Font& font) const;
  // The installed font for a PostScript name at a size: an exact name first; else a name of
  // the form "Family-Style" ("Helvetica-Bold") matched the way fontconfig substitutes fonts,
  // when it finds a font for that family. None when neither finds one.
  std::optional<Font> fontWithPostScriptName(const QString& name, double pointSize) const;

  // The font in another family, keeping its size and the weight and slant nearest to its own.
  // A family without members still takes the family, with the font's weight and slant. A name
  // that stands for another family gives that family.
  Font convertFontToFamily(const Font& font, const QString& family) const;
  // The font with bold (700) or regular (400) weight and/or slant as asked (Bold, Italic): the
  // face of its family nearest to that; when the family has none, the same font without a face
  // and with the weight and slant asked (drawn made up).
  Font convertFontWithTraits(const Font& font, std::optional<bool> bold, std::optional<bool> italic) const;
  // The font as the face with that PostScript name, keeping its size; none when no installed
  // font has that name.
  std::optional<Font> convertFontToFace(const Font& font, const QString& postscriptName) const;
  Font convertFontToSize(const Font& font, double pointSize) const;

  // Forgets the member lists read so far.
  void reload();

 private:
  FontManager() = default;
  std::optional<Font> fontForMember(const QString& family, const FontMember& member, double pointSize) const;

  mutable QHash<QString, std::vector<FontMember>> members_;
  mutable QHash<QString, QString> resolved_;
  // PostScript name -> (family, member), for the faces fontconfig lists by that name.
  mutable QHash<QString, std::optional<std::pair<QString, FontMember>>> byPostScriptName_;
};

}  // namespace brimwald
