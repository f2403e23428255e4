#include "editor/FontManager.h"

#include <QFontDatabase>
#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cstdlib>

namespace brimwald {

namespace {

// What fontconfig tells about one font file (or instance).
struct FcFace {
  QStringList families;
  QStringList styles;
  QString postscriptName;
  int weight = 400;
  bool italic = false;
  int width = 100;
};

QStringList stringsOf(FcPattern* pattern, const char* object) {
  QStringList values;
  FcChar8* value = nullptr;
  for (int i = 0; FcPatternGetString(pattern, object, i, &value) == FcResultMatch; ++i) {
    values.append(QString::fromUtf8(reinterpret_cast<const char*>(value)));
  }
  return values;
}

FcFace faceOf(FcPattern* pattern) {
  FcFace face;
  face.families = stringsOf(pattern, FC_FAMILY);
  face.styles = stringsOf(pattern, FC_STYLE);
  const QStringList names = stringsOf(pattern, FC_POSTSCRIPT_NAME);
  if (!names.isEmpty()) face.postscriptName = names.first();
  int weight = FC_WEIGHT_REGULAR;
  if (FcPatternGetInteger(pattern, FC_WEIGHT, 0, &weight) == FcResultMatch) {
    face.weight = std::clamp(FcWeightToOpenType(weight), 100, 1000);
  } else {
    double weightValue = 0;
    if (FcPatternGetDouble(pattern, FC_WEIGHT, 0, &weightValue) == FcResultMatch) {
      face.weight = std::clamp(FcWeightToOpenType(int(weightValue)), 100, 1000);
    }
  }
  int slant = FC_SLANT_ROMAN;
  if (FcPatternGetInteger(pattern, FC_SLANT, 0, &slant) == FcResultMatch) face.italic = slant != FC_SLANT_ROMAN;
  int width = FC_WIDTH_NORMAL;
  if (FcPatternGetInteger(pattern, FC_WIDTH, 0, &width) == FcResultMatch) face.width = width;
  return face;
}

// The fonts fontconfig lists for a pattern (which this takes over).
std::vector<FcFace> listFonts(FcPattern* pattern) {
  std::vector<FcFace> faces;
  FcInit();
  FcObjectSet* objects =
      FcObjectSetBuild(FC_FAMILY, FC_STYLE, FC_POSTSCRIPT_NAME, FC_WEIGHT, FC_SLANT, FC_WIDTH, nullptr);
  FcFontSet* set = FcFontList(nullptr, pattern, objects);
  if (set) {
    for (int i = 0; i < set->nfont; ++i) faces.push_back(faceOf(set->fonts[i]));
    FcFontSetDestroy(set);
  }
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return faces;
}

// Qt names some families with their foundry ("Nimbus Sans [urw]"); fontconfig knows them
// without it.
QString fontconfigFamily(const QString& family) {
  static const QRegularExpression foundry(QStringLiteral("\\s*\\[[^\\]]*\\]$"));
  QString name = family;
  name.remove(foundry);
  return name;
}

// How far a member is from a wanted weight and slant: slant first, then normal width, then
// weight.
int distance(const FontMember& member, int weight, bool italic) {
  return (member.italic != italic ? 100000 : 0) + (member.width != FC_WIDTH_NORMAL ? 10000 : 0) +
         std::abs(member.width - FC_WIDTH_NORMAL) * 10 + std::abs(member.weight - weight);
}

const FontMember* nearestMember(const std::vector<FontMember>& members, int weight, bool italic) {
  const FontMember* best = nullptr;
  int bestDistance = 0;
  for (const FontMember& member : members) {
    const int d = distance(member, weight, italic);
    if (!best || d < bestDistance) {
      best = &member;
      bestDistance = d;
    }
  }
  return best;
}

// A pattern for family (and style) as fontconfig's configuration completes it: the name, the
// aliases the configuration gives for it, then the generic fallbacks. The caller destroys it.
FcPattern* substitutedPattern(const QString& family, const QString& style) {
  FcInit();
  FcPattern* pattern = FcPatternCreate();
  const QByteArray familyBytes = family.toUtf8();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(familyBytes.constData()));
  const QByteArray styleBytes = style.toUtf8();
  if (!style.isEmpty()) FcPatternAddString(pattern, FC_STYLE, reinterpret_cast<const FcChar8*>(styleBytes.constData()));
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  return pattern;
}

QStringList substitutedFamilies(const QString& family, const QString& style = {}) {
  FcPattern* pattern = substitutedPattern(family, style);
  QStringList families = stringsOf(pattern, FC_FAMILY);
  FcPatternDestroy(pattern);
  return families;
}

// The installed font fontconfig matches for family and style.
std::optional<FcFace> matchedFace(const QString& family, const QString& style = {}) {
  FcPattern* pattern = substitutedPattern(family, style);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (!match) return std::nullopt;
  FcFace face = faceOf(match);
  FcPatternDestroy(match);
  if (face.families.isEmpty()) return std::nullopt;
  return face;
}

// The generic families ("Sans Serif" is what Qt calls the default font here) and the fontconfig
// name each stands for.
std::optional<QString> genericFamily(const QString& family) {
  static const QHash<QString, QString> generics{
      {QStringLiteral("sans serif"), QStringLiteral("sans-serif")}, {QStringLiteral("sans-serif"), QStringLiteral("sans-serif")},
      {QStringLiteral("sans"), QStringLiteral("sans-serif")},       {QStringLiteral("system-ui"), QStringLiteral("sans-serif")},
      {QStringLiteral("serif"), QStringLiteral("serif")},           {QStringLiteral("monospace"), QStringLiteral("monospace")},
      {QStringLiteral("mono"), QStringLiteral("monospace")},
  };
  const auto found = generics.constFind(family.trimmed().toLower());
  if (found == generics.constEnd()) return std::nullopt;
  return *found;
}

// The first family the configuration lists for each generic family: where the generic fallbacks
// begin in a substituted pattern.
const QStringList& genericFallbackHeads() {
  static const QStringList heads = [] {
    QStringList firsts;
    for (const char* generic : {"sans-serif", "serif", "monospace"}) {
      for (const QString& family : substitutedFamilies(QString::fromLatin1(generic))) {
        if (genericFamily(family)) continue;
        firsts.append(family);
        break;
      }
    }
    return firsts;
  }();
  return heads;
}

// The families the configuration names for family before its generic fallbacks: the name
// itself and its aliases ("Liberation Sans" for "Helvetica" through "Arial").
QStringList aliasFamilies(const QString& family, const QString& style = {}) {
  QStringList aliases;
  for (const QString& name : substitutedFamilies(family, style)) {
    if (genericFallbackHeads().contains(name, Qt::CaseInsensitive)) break;
    aliases.append(name);
  }
  return aliases;
}

// The installed font fontconfig substitutes for family and style, when that is the family or
// an alias the configuration names for it, never a generic fallback.
std::optional<FcFace> substitutedFace(const QString& family, const QString& style) {
  std::optional<FcFace> face = matchedFace(family, style);
  if (!face || face->postscriptName.isEmpty()) return std::nullopt;
  if (aliasFamilies(family, style).contains(face->families.first(), Qt::CaseInsensitive)) return face;
  return std::nullopt;
}

// Whether fontconfig lists fonts of exactly this family.
bool isInstalledFamily(const QString& family) {
  FcInit();
  FcPattern* pattern = FcPatternCreate();
  const QByteArray bytes = family.toUtf8();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(bytes.constData()));
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* set = FcFontList(nullptr, pattern, objects);
  const bool installed = set && set->nfont > 0;
  if (set) FcFontSetDestroy(set);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return installed;
}

}  // namespace

FontManager& FontManager::shared() {
  static FontManager* manager = new FontManager;  // lives as long as the process
  return *manager;
}

QStringList FontManager::availableFontFamilies() const {
  // Qt lists a family once per foundry ("Nimbus Sans [urw]", "Nimbus Sans [UKWN]"): the user
  // sees it once, by the name fontconfig knows it by.
  QStringList families;
  QSet<QString> seen;
  for (const QString& family : QFontDatabase::families()) {
    const QString name = fontconfigFamily(family);
    if (name.isEmpty() || seen.contains(name)) continue;
    seen.insert(name);
    families.append(name);
  }
  return families;
}

QString FontManager::resolvedFamily(const QString& family) const {
  auto found = resolved_.constFind(family);
  if (found != resolved_.constEnd()) return *found;
  const QString name = fontconfigFamily(family);
  QString resolved;
  if (!name.isEmpty()) {
    if (isInstalledFamily(name)) {
      resolved = name;
    } else if (const std::optional<QString> generic = genericFamily(name)) {
      if (const std::optional<FcFace> face = matchedFace(*generic)) resolved = face->families.first();
    } else if (const std::optional<FcFace> face = matchedFace(name);
               face && aliasFamilies(name).contains(face->families.first(), Qt::CaseInsensitive)) {
      resolved = face->families.first();
    }
  }
  return *resolved_.insert(family, resolved);
}

const std::vector<FontMember>& FontManager::availableMembersOfFontFamily(const QString& family) const {
  auto found = members_.constFind(family);
  if (found != members_.constEnd()) return *found;

  std::vector<FontMember> members;
  const QString name = resolvedFamily(family);
  if (!name.isEmpty()) {
    FcInit();
    FcPattern* pattern = FcPatternCreate();
    const QByteArray bytes = name.toUtf8();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(bytes.constData()));
    for (const FcFace& face : listFonts(pattern)) {
      if (face.postscriptName.isEmpty()) continue;
      // The style that goes with this family name ("DejaVu Sans" / "Condensed Bold" beside
      // "DejaVu Sans Condensed" / "Bold"); the first style otherwise.
      const qsizetype index = face.families.indexOf(QRegularExpression(
          QRegularExpression::escape(name), QRegularExpression::CaseInsensitiveOption));
      QString style = index >= 0 && index < face.styles.size() ? face.styles.at(index)
                      : face.styles.isEmpty()                  ? QString()
                                                               : face.styles.first();
      if (style.isEmpty()) style = face.postscriptName;
      const bool known = std::any_of(members.begin(), members.end(), [&](const FontMember& m) {
        return m.postscriptName == face.postscriptName;
      });
      if (known) continue;
      members.push_back(FontMember{face.postscriptName, style, face.weight, face.italic, face.width});
    }
    std::stable_sort(members.begin(), members.end(), [](const FontMember& a, const FontMember& b) {
      const auto key = [](const FontMember& m) {
        return std::tuple(m.width != FC_WIDTH_NORMAL, std::abs(m.width - FC_WIDTH_NORMAL), m.weight, m.italic,
                          m.faceName);
      };
      return key(a) < key(b);
    });
  }
  return *members_.insert(family, std::move(members));
}

QString FontManager::postScriptNameOfFont(const Font& font) const {
  if (!font.face.isEmpty()) return font.face;
  if (font.family.isEmpty()) return {};
  const FontMember* member = nearestMember(availableMembersOfFontFamily(font.family), font.weight, font.italic);
  return member ? member->postscriptName : QString();
}

std::optional<Font> FontManager::fontForMember(const QString& family, const FontMember& member,
                                               double pointSize) const {
  Font font;
  font.family = family;
  font.face = member.postscriptName;
  font.weight = member.weight;
  font.italic = member.italic;
  font.pointSize = pointSize;
  return font;
}

std::optional<Font> FontManager::fontWithPostScriptName(const QString& name, double pointSize) const {
  if (name.isEmpty()) return std::nullopt;
  auto found = byPostScriptName_.constFind(name);
  if (found == byPostScriptName_.constEnd()) {
    std::optional<std::pair<QString, FontMember>> entry;
    FcInit();
    FcPattern* pattern = FcPatternCreate();
    const QByteArray bytes = name.toUtf8();
    FcPatternAddString(pattern, FC_POSTSCRIPT_NAME, reinterpret_cast<const FcChar8*>(bytes.constData()));
    const std::vector<FcFace> faces = listFonts(pattern);
    std::optional<FcFace> face;
    if (!faces.empty()) face = faces.front();
    if (!face) {
      // A name written on another system: "Family-Style", the family without spaces.
      const qsizetype dash = name.lastIndexOf(u'-');
      face = dash > 0 ? substitutedFace(name.left(dash), name.mid(dash + 1)) : substitutedFace(name, {});
    }
    if (face && !face->families.isEmpty()) {
      const QString style = face->styles.isEmpty() ? face->postscriptName : face->styles.first();
      entry = std::pair(face->families.first(),
                        FontMember{face->postscriptName, style, face->weight, face->italic, face->width});
    }
    found = byPostScriptName_.insert(name, entry);
  }
  if (!*found) return std::nullopt;
  return fontForMember((*found)->first, (*found)->second, pointSize);
}

Font FontManager::convertFontToFamily(const Font& font, const QString& family) const {
  const std::vector<FontMember>& members = availableMembersOfFontFamily(family);
  const FontMember* member = nearestMember(members, font.weight, font.italic);
  if (!member) {
    Font converted = font;
    converted.family = family;
    converted.face.clear();
    return converted;
  }
  return *fontForMember(resolvedFamily(family), *member, font.pointSize);
}

Font FontManager::convertFontWithTraits(const Font& font, std::optional<bool> bold, std::optional<bool> italic) const {
  Font wanted = font;
  if (bold) wanted.weight = *bold ? 700 : 400;
  if (italic) wanted.italic = *italic;
  const FontMember* member = nearestMember(availableMembersOfFontFamily(font.family), wanted.weight, wanted.italic);
  // A family without such a face is drawn with the trait made up from its nearest face.
  if (!member || (bold && (member->weight >= 600) != *bold) || (italic && member->italic != *italic)) {
    wanted.face.clear();
    return wanted;
  }
  return *fontForMember(resolvedFamily(font.family), *member, font.pointSize);
}

std::optional<Font> FontManager::convertFontToFace(const Font& font, const QString& postscriptName) const {
  if (postscriptName.isEmpty()) return std::nullopt;
  if (!font.family.isEmpty()) {
    for (const FontMember& member : availableMembersOfFontFamily(font.family)) {
      if (member.postscriptName == postscriptName) return fontForMember(resolvedFamily(font.family), member, font.pointSize);
    }
  }
  auto found = fontWithPostScriptName(postscriptName, font.pointSize);
  // Only a face installed under exactly that name: a look-alike is no conversion to it.
  if (found && found->face != postscriptName) return std::nullopt;
  return found;
}

Font FontManager::convertFontToSize(const Font& font, double pointSize) const {
  Font converted = font;
  converted.pointSize = pointSize;
  return converted;
}

void FontManager::reload() {
  members_.clear();
  resolved_.clear();
  byPostScriptName_.clear();
}

}  // namespace brimwald
