/*
 * Converts between compact face names and QFonts, and builds the application's fonts and bold or
 * italic variants on that. A name is split into family and style, then both are looked up in the
 * font database; an empty result sends the family functions to the system font. Trait changes run
 * the other way first: the font's face name is computed, matched against known faces, and the
 * counterpart is looked up again. When there is no counterpart, weight and slant are set directly.
 */
#include "kit/FontExtensions.h"

#include <QFontDatabase>
#include <QStringList>

#include <utility>

namespace brimwald {

namespace {

// "AvenirNext-Medium" -> ("Avenir Next", "Medium"): the families the application names.
std::pair<QString, QString> familyAndStyle(const QString& faceName) {
  // Splits at the first dash; a name without one, such as "Avenir", gets the style "Regular".
  const qsizetype dash = faceName.indexOf(u'-');
  const QString compact = dash < 0 ? faceName : faceName.left(dash);
  const QString style = dash < 0 ? QStringLiteral("Regular") : faceName.mid(dash + 1);
  // The database lists families with their spaces, so each is compared with the spaces removed.
  // The match is case-sensitive, and an empty family in the result means that none matched.
  for (const QString& family : QFontDatabase::families()) {
    QString joined = family;
    joined.remove(u' ');
    if (joined == compact) return {family, style};
  }
  return {QString(), style};
}

QFont systemFont(double pointSize, bool bold) {
  QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setPointSizeF(pointSize);
  font.setBold(bold);
  return font;
}

// boldFallback affects only the system font; an installed face takes its weight from its style
// name.
QFont faceOrFallback(const char* face, double pointSize, bool boldFallback) {
  if (auto font = fontWithFaceName(QString::fromLatin1(face), pointSize)) return *font;
  return systemFont(pointSize, boldFallback);
}

}  // namespace

std::optional<QFont> fontWithFaceName(const QString& name, double pointSize) {
  const auto [family, style] = familyAndStyle(name);
  // The style is checked here because QFont accepts an unknown style name and quietly substitutes
  // another font, which would keep callers from seeing that the face is absent.
  if (family.isEmpty() || !QFontDatabase::styles(family).contains(style)) return std::nullopt;
  QFont font(family);
  font.setStyleName(style);
  font.setPointSizeF(pointSize);
  return font;
}

QString faceName(const QFont& font) {
  QString family = font.family();
  family.remove(u' ');
  QString style = font.styleName();
  // A style name wins over the weight and slant, which are read only when it is empty: a bold,
  // upright "Helvetica Neue" without one gives "HelveticaNeue-Bold".
  if (style.isEmpty()) {
    if (font.bold() && font.italic()) style = QStringLiteral("BoldItalic");
    else if (font.bold()) style = QStringLiteral("Bold");
    else if (font.italic()) style = QStringLiteral("Italic");
    else style = QStringLiteral("Regular");
  }
  return family + u'-' + style;
}

QFont brimwaldFont(double pointSize) { return faceOrFallback("Avenir-Roman", pointSize, false); }
QFont lightBrimwaldFont(double pointSize) { return faceOrFallback("Avenir-Light", pointSize, false); }
QFont mediumBrimwaldFont(double pointSize) { return faceOrFallback("Avenir-Medium", pointSize, true); }
QFont heavyBrimwaldFont(double pointSize) { return faceOrFallback("Avenir-Heavy", pointSize, true); }
QFont textBrimwaldFont(double pointSize) { return faceOrFallback("AvenirNext-Regular", pointSize, false); }
QFont mediumTextBrimwaldFont(double pointSize) { return faceOrFallback("AvenirNext-Medium", pointSize, false); }

QFont fontWithTrait(const QFont& font, bool bold, bool italic, bool add) {
  const double size = font.pointSizeF();
  const QString face = faceName(font);
  if (bold && add) {
    static const std::pair<const char*, const char*> boldFaces[] = {
        {"AvenirNext-Regular", "AvenirNext-DemiBold"},
        {"AvenirNext-Italic", "AvenirNext-DemiBoldItalic"},
        {"AvenirNext-UltraLight", "AvenirNext-DemiBold"},
        {"AvenirNext-UltraLightItalic", "AvenirNext-DemiBoldItalic"},
        {"AvenirNext-Medium", "AvenirNext-DemiBold"},
        {"AvenirNext-MediumItalic", "AvenirNext-DemiBoldItalic"},
    };
    for (const auto& [from, to] : boldFaces) {
      if (face != QLatin1String(from)) continue;
      if (auto mapped = fontWithFaceName(QString::fromLatin1(to), size)) return *mapped;
      // The face matched but its DemiBold is not installed, so the general conversion below
      // applies.
      break;
    }
  } else if (bold && !add) {
    // Each bold face maps to the one with the same slant; other faces give null and go on to the
    // general conversion.
    const char* plain = face == QLatin1String("HelveticaNeue-Bold")         ? "HelveticaNeue-Regular"
                        : face == QLatin1String("HelveticaNeue-BoldItalic") ? "HelveticaNeue-Italic"
                                                                             : nullptr;
    if (plain) {
      if (auto mapped = fontWithFaceName(QString::fromLatin1(plain), size)) return *mapped;
    }
  }
  if (!bold && !italic) return font;
  QFont converted = font;
  // A named style would override the weight and slant set below.
  converted.setStyleName(QString());
  // Here add is the new value itself: italic alone with add false calls just setItalic(false) and
  // makes no weight call.
  if (bold) converted.setBold(add);
  if (italic) converted.setItalic(add);
  return converted;
}

}  // namespace brimwald
