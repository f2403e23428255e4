// The installed fonts as the font popover sees them (DejaVu and Liberation fonts installed).
#include "FontTestSupport.h"

#include "editor/FontManager.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QRegularExpression>

#include <algorithm>

namespace brimwald {
namespace {

using test::makeFont;

const FontMember* memberNamed(const std::vector<FontMember>& members, const QString& postscriptName) {
  auto found = std::find_if(members.begin(), members.end(),
                            [&](const FontMember& m) { return m.postscriptName == postscriptName; });
  return found == members.end() ? nullptr : &*found;
}

TEST(FontManager, FamiliesAreTheDatabaseOnesInItsOrderEachOnce) {
  const QStringList families = FontManager::shared().availableFontFamilies();
  EXPECT_TRUE(families.contains("DejaVu Sans"));
  EXPECT_TRUE(families.contains("Liberation Serif"));
  // Qt lists a family once per foundry ("Nimbus Sans [urw]" beside "Nimbus Sans [UKWN]" where
  // both are installed); the list names each family once, without its foundry.
  QStringList unique = families;
  EXPECT_EQ(unique.removeDuplicates(), 0);
  for (const QString& family : families) EXPECT_FALSE(family.contains('[')) << family.toStdString();
  QStringList expected;
  for (QString family : QFontDatabase::families()) {
    family.remove(QRegularExpression("\\s*\\[[^\\]]*\\]$"));
    if (!expected.contains(family)) expected << family;
  }
  EXPECT_EQ(families, expected);
}

TEST(FontManager, GenericNamesAndAliasesStandForAnInstalledFamily) {
  const FontManager& manager = FontManager::shared();
  // The default font Qt gives here is "Sans Serif": it lists the faces of the family
  // fontconfig takes for it, a bold one among them.
  for (const char* generic : {"Sans Serif", "Serif", "Monospace"}) {
    const QString family = manager.resolvedFamily(generic);
    EXPECT_TRUE(manager.availableFontFamilies().contains(family)) << generic << " -> " << family.toStdString();
    const auto& members = manager.availableMembersOfFontFamily(generic);
    EXPECT_TRUE(std::any_of(members.begin(), members.end(), [](const FontMember& m) { return m.weight >= 600; }))
        << generic;
  }
  const Font bold = manager.convertFontWithTraits(makeFont("Sans Serif", "", 400, false, 12), true, std::nullopt);
  EXPECT_EQ(bold.family, manager.resolvedFamily("Sans Serif"));
  EXPECT_FALSE(bold.face.isEmpty());
  EXPECT_EQ(bold.weight, 700);
  const Font plain = manager.convertFontWithTraits(bold, false, std::nullopt);
  EXPECT_EQ(plain.weight, 400);
  EXPECT_EQ(manager.postScriptNameOfFont(plain), plain.face);
  // An alias the configuration names finds its family (Liberation Sans or Nimbus Sans for
  // Helvetica); a name of nothing installed, and a mere fallback, stand for nothing.
  EXPECT_FALSE(manager.resolvedFamily("Helvetica").isEmpty());
  EXPECT_FALSE(manager.availableMembersOfFontFamily("Helvetica").empty());
  EXPECT_TRUE(manager.resolvedFamily("No Such Family 1234").isEmpty());
  EXPECT_TRUE(manager.resolvedFamily("Avenir Next").isEmpty());
  // A family without a bold face is drawn bold all the same.
  const Font madeUp = manager.convertFontWithTraits(makeFont("No Such Family 1234", "", 400, false, 12), true, true);
  EXPECT_EQ(madeUp, makeFont("No Such Family 1234", "", 700, true, 12));
}

TEST(FontManager, MembersCarryFontconfigPostScriptNamesAndFaceNames) {
  const auto& members = FontManager::shared().availableMembersOfFontFamily("DejaVu Sans");
  ASSERT_FALSE(members.empty());
  const struct {
    const char* postscriptName;
    const char* faceName;
    int weight;
    bool italic;
  } expected[] = {
      {"DejaVuSans", "Book", 400, false},
      {"DejaVuSans-Bold", "Bold", 700, false},
      {"DejaVuSans-Oblique", "Oblique", 400, true},
      {"DejaVuSans-BoldOblique", "Bold Oblique", 700, true},
  };
  for (const auto& row : expected) {
    const FontMember* member = memberNamed(members, row.postscriptName);
    ASSERT_NE(member, nullptr) << row.postscriptName;
    EXPECT_EQ(member->faceName, row.faceName) << row.postscriptName;
    EXPECT_EQ(member->weight, row.weight) << row.postscriptName;
    EXPECT_EQ(member->italic, row.italic) << row.postscriptName;
  }
  // One entry per face, normal width before the condensed faces listed under the same name.
  QStringList names;
  for (const FontMember& m : members) names.append(m.postscriptName);
  EXPECT_EQ(names.removeDuplicates(), 0);
  const auto firstCondensed = std::find_if(members.begin(), members.end(), [](const FontMember& m) { return m.width != 100; });
  EXPECT_TRUE(std::all_of(firstCondensed, members.end(), [](const FontMember& m) { return m.width != 100; }));
  // The style that goes with the family name asked for.
  const auto& condensed = FontManager::shared().availableMembersOfFontFamily("DejaVu Sans Condensed");
  const FontMember* bold = memberNamed(condensed, "DejaVuSansCondensed-Bold");
  ASSERT_NE(bold, nullptr);
  EXPECT_EQ(bold->faceName, "Bold");
  EXPECT_TRUE(FontManager::shared().availableMembersOfFontFamily("No Such Family 1234").empty());
}

TEST(FontManager, PostScriptNamesResolve) {
  const FontManager& manager = FontManager::shared();
  const auto bold = manager.fontWithPostScriptName("DejaVuSans-Bold", 13);
  ASSERT_TRUE(bold);
  EXPECT_EQ(*bold, makeFont("DejaVu Sans", "DejaVuSans-Bold", 700, false, 13));
  const auto italic = manager.fontWithPostScriptName("LiberationSerif-Italic", 9.5);
  ASSERT_TRUE(italic);
  EXPECT_EQ(*italic, makeFont("Liberation Serif", "LiberationSerif-Italic", 400, true, 9.5));
  // A name written where Helvetica is installed finds the face fontconfig substitutes for it.
  const auto helvetica = manager.fontWithPostScriptName("Helvetica-Bold", 12);
  ASSERT_TRUE(helvetica);
  EXPECT_FALSE(helvetica->family.isEmpty());
  EXPECT_FALSE(helvetica->face.isEmpty());
  EXPECT_GE(helvetica->weight, 600);
  // A name nothing answers to but the generic fallback resolves to nothing.
  EXPECT_FALSE(manager.fontWithPostScriptName("NoSuchFont1234-Bold", 12));
  EXPECT_FALSE(manager.fontWithPostScriptName("", 12));

  // A font without a face stands for the member nearest to its weight and slant.
  EXPECT_EQ(manager.postScriptNameOfFont(makeFont("DejaVu Sans", "", 700, false, 12)), "DejaVuSans-Bold");
  EXPECT_EQ(manager.postScriptNameOfFont(makeFont("DejaVu Sans", "", 400, true, 12)), "DejaVuSans-Oblique");
  EXPECT_EQ(manager.postScriptNameOfFont(makeFont("DejaVu Sans", "Foreign-Name", 400, false, 12)), "Foreign-Name");
  EXPECT_EQ(manager.postScriptNameOfFont(makeFont("No Such Family 1234", "", 400, false, 12)), "");
}

TEST(FontManager, ConversionsKeepWeightSlantAndSize) {
  const FontManager& manager = FontManager::shared();
  const struct {
    Font font;
    const char* family;
    Font expected;
  } toFamily[] = {
      {makeFont("DejaVu Sans", "DejaVuSans-Bold", 700, false, 12), "Liberation Serif",
       makeFont("Liberation Serif", "LiberationSerif-Bold", 700, false, 12)},
      {makeFont("DejaVu Sans", "DejaVuSans-Oblique", 400, true, 10.5), "Liberation Serif",
       makeFont("Liberation Serif", "LiberationSerif-Italic", 400, true, 10.5)},
      {makeFont("Liberation Sans", "LiberationSans-BoldItalic", 700, true, 30), "DejaVu Serif",
       makeFont("DejaVu Serif", "DejaVuSerif-BoldItalic", 700, true, 30)},
      // Text written elsewhere: no face, only weight and slant.
      {makeFont("Helvetica", "", 700, false, 12), "DejaVu Sans",
       makeFont("DejaVu Sans", "DejaVuSans-Bold", 700, false, 12)},
      // A family fontconfig lists no faces for keeps the traits and drops the face.
      {makeFont("DejaVu Sans", "DejaVuSans-Bold", 700, false, 12), "No Such Family 1234",
       makeFont("No Such Family 1234", "", 700, false, 12)},
  };
  for (const auto& row : toFamily) {
    EXPECT_EQ(manager.convertFontToFamily(row.font, row.family), row.expected) << row.family;
  }

  const Font serif = makeFont("DejaVu Serif", "DejaVuSerif", 400, false, 14);
  EXPECT_EQ(manager.convertFontToFace(serif, "DejaVuSerif-Italic"),
            makeFont("DejaVu Serif", "DejaVuSerif-Italic", 400, true, 14));
  EXPECT_EQ(manager.convertFontToFace(serif, "LiberationSans-Bold"),
            makeFont("Liberation Sans", "LiberationSans-Bold", 700, false, 14));
  EXPECT_FALSE(manager.convertFontToFace(serif, ""));
  EXPECT_FALSE(manager.convertFontToFace(serif, "NoSuchFont1234"));
  EXPECT_FALSE(manager.convertFontToFace(serif, "Helvetica-Bold"));  // a look-alike is not that face

  EXPECT_EQ(manager.convertFontToSize(serif, 200), makeFont("DejaVu Serif", "DejaVuSerif", 400, false, 200));
}

}  // namespace
}  // namespace brimwald
