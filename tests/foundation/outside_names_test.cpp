// Names from outside keep what shows and lose what hides or turns the text around them.
#include "foundation/OutsideNames.h"

#include <gtest/gtest.h>

namespace brimwald {
namespace {

TEST(OutsideNames, ControlAndDirectionCharactersGoTheVisibleNameStays) {
  const struct {
    const char* name;
    QString given;
    QString expected;
  } cases[] = {
      {"plain", "Holiday photo.jpg", "Holiday photo.jpg"},
      {"newline", "first\nsecond.jpg", "firstsecond.jpg"},
      {"carriage return", "\rcover.png", "cover.png"},
      {"tab, NUL, DEL and a C1 control", QString::fromUtf16(u"a\tb\u0000c\u007Fd\u0085e.txt", 13), "abcde.txt"},
      {"right-to-left override (U+202E)", QString::fromUtf16(u"invoice\u202Efdp.exe"), "invoicefdp.exe"},
      {"every embedding and override", QString::fromUtf16(u"\u202Aa\u202Bb\u202Cc\u202Dd\u202Ee"), "abcde"},
      {"isolates (U+2066-2069)", QString::fromUtf16(u"\u2066left\u2069 \u2067right\u2069 \u2068first\u2069"),
       "left right first"},
      // Marks that only hint at a direction, letters of right-to-left scripts and pictures of
      // the astral planes are the name itself.
      {"marks and other scripts", QString::fromUtf16(u"\u200Fשלום\u200E 日本 \U0001F600.png"),
       QString::fromUtf16(u"\u200Fשלום\u200E 日本 \U0001F600.png")},
      {"only hidden characters", QString::fromUtf16(u"\n\u202E\u2066"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanedOutsideName(c.given), c.expected) << c.name;
}

}  // namespace
}  // namespace brimwald
