/*
 * Converts between the stored defaults and the attributes of new note text, in both directions.
 * Reading resolves each key with its own fallback and looks the font name up among the installed
 * families; writing takes the first character of a text and then notifies. fontName and
 * installedFontNamed must keep to the same form of name, since one produces what the other later
 * looks up.
 */
#include "app/DefaultEntryAttributes.h"

#include "app/UserDefaultsKeys.h"
#include "foundation/NotificationCenter.h"
#include "kit/UserDefaults.h"

#include <QFont>
#include <QFontDatabase>
#include <QHash>

namespace brimwald {

namespace {

// Only its address matters, as an identity that no other sender can share.
const char senderTag = 0;

QString withoutSpaces(QString text) { return text.remove(QLatin1Char(' ')); }

int weightOfStyle(const QString& family, const QString& style) {
  const int qtWeight = QFontDatabase::weight(family, style);
  // Qt 6 weights are already on the 100..900 scale.
  return qtWeight > 0 ? qtWeight : 400;
}

}  // namespace

const void* defaultEntryAttributesSender() { return &senderTag; }

// Tries each family as a plain family name first, then as family and style with the spaces
// removed: "DejaVuSans-Bold" fits family "DejaVu Sans" with style "Bold".
std::optional<Font> installedFontNamed(const QString& name, double pointSize) {
  if (name.isEmpty()) return std::nullopt;
  const QStringList families = QFontDatabase::families();
  for (const QString& family : families) {
    if (family == name) {
      Font font;
      font.family = family;
      font.pointSize = pointSize;
      return font;
    }
    const QString compact = withoutSpaces(family);
    // A cheap filter before the styles are fetched. It is not proof: "DejaVuSansMono-Bold" also
    // starts with "DejaVuSans", fits none of its styles, and the search moves on.
    if (!name.startsWith(compact)) continue;
    const QStringList styles = QFontDatabase::styles(family);
    for (const QString& style : styles) {
      const QString styleCompact = withoutSpaces(style);
      // A name without a style part may stand for the upright default, which some families call
      // Book.
      const bool regular = style.compare(QLatin1String("Regular"), Qt::CaseInsensitive) == 0 ||
                           style.compare(QLatin1String("Book"), Qt::CaseInsensitive) == 0;
      if (name == compact + QLatin1Char('-') + styleCompact || (regular && name == compact)) {
        Font font;
        font.family = family;
        // Keeps the name as asked for, so that fontName gives back the same string when the font
        // is stored again.
        font.face = name;
        font.weight = weightOfStyle(family, style);
        font.italic = QFontDatabase::italic(family, style);
        font.pointSize = pointSize;
        return font;
      }
    }
  }
  return std::nullopt;
}

Font applicationFontOfSize(double pointSize) {
  Font font;
  font.family = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  font.pointSize = pointSize;
  return font;
}

QString fontName(const Font& font) { return font.face.isEmpty() ? font.family : font.face; }

Attributes defaultEntryTextAttributes(const UserDefaults* defaults) {
  const UserDefaults& d = defaults ? *defaults : UserDefaults::standard();
  using K = UserDefaultsKeys;
  const QVariant storedName = d.object(K::DefaultEntryFontName);
  // The type is checked because a QVariant holding a number would also convert to a string.
  const QString name = storedName.typeId() == QMetaType::QString && !storedName.toString().isEmpty()
                           ? storedName.toString()
                           : QString::fromLatin1(kDefaultEntryFontName);
  const double storedSize = d.floatValue(K::DefaultEntryFontSize);
  const double size = storedSize > 0 ? storedSize : kDefaultEntryFontSize;

  Attributes attributes;
  attributes.font = installedFontNamed(name, size).value_or(applicationFontOfSize(size));
  attributes.foregroundColor = d.color(K::DefaultEntryTextColor).value_or(RgbaColor{0, 0, 0, 255});
  attributes.paragraphStyle = d.paragraphStyle(K::DefaultEntryParagraphStyle).value_or(ParagraphStyle{});
  attributes.underline = d.boolValue(K::DefaultEntryUnderline) ? UnderlineStyle::Single : UnderlineStyle::None;
  attributes.strikethrough =
      d.boolValue(K::DefaultEntryStrikethrough) ? StrikethroughStyle::Single : StrikethroughStyle::None;
  return attributes;
}

void setDefaultEntryTextAttributesFromText(const AttributedString& text, UserDefaults* defaults) {
  UserDefaults& d = defaults ? *defaults : UserDefaults::standard();
  using K = UserDefaultsKeys;
  if (!text.isEmpty()) {
    const Attributes& first = text.attributesAt(0);
    if (first.font) {
      d.set(K::DefaultEntryFontName, fontName(*first.font));
      // Rounded to what a float can hold: 12.5 stays as it is, 12.1 becomes about 12.10000038.
      d.set(K::DefaultEntryFontSize, static_cast<double>(static_cast<float>(first.font->pointSize)));
    }
    if (first.foregroundColor) d.setColor(K::DefaultEntryTextColor, first.foregroundColor);
    // Every character carries a paragraph style.
    d.setParagraphStyle(K::DefaultEntryParagraphStyle, first.paragraphStyle);
    // Any style but None is stored as true and read back as Single.
    d.set(K::DefaultEntryUnderline, first.underline != UnderlineStyle::None);
    d.set(K::DefaultEntryStrikethrough, first.strikethrough != StrikethroughStyle::None);
  }
  // Posted last, so that observers who read the defaults again find the new values.
  NotificationCenter::defaultCenter().post(QString::fromLatin1(kDefaultEntryFontChangedNotification),
                                           defaultEntryAttributesSender());
}

}  // namespace brimwald
