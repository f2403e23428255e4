/*
 * Exercises a text that is stored as runs of equal attributes: looking up runs, editing ranges,
 * replacing characters, attachments and equality. Ranges are written as location and length, so
 * {3, 2} means characters 3 and 4. Many texts are built with withColor, whose red value serves as
 * a label that tells which piece a character got its attributes from. Tests that edit or join
 * texts finish with expectNormalized, because each character can have the right attributes while
 * the runs themselves are split needlessly.
 */
#include "richtext/AttributedString.h"

#include "richtext/RichTextSamples.h"

#include <gtest/gtest.h>

namespace brimwald {
namespace {

// Equal arguments give equal attributes, so neighbouring pieces with the same number are expected
// to merge into one run.
Attributes withColor(std::uint8_t red) {
  Attributes a;
  a.foregroundColor = RgbaColor{red, 0, 0, 255};
  return a;
}

// Checks the invariants every operation must keep: runs cover the text without gaps or empty
// runs, and neighbours differ.
void expectNormalized(const AttributedString& s) {
  const auto runs = s.runs();
  // Where the next run has to start. For "aaabbc" it goes 0, 3, 5, 6; an empty text has no runs
  // and must end at 0.
  qsizetype expected = 0;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].range.location, expected) << s.debugDescription().toStdString();
    EXPECT_GT(runs[i].range.length, 0);
    if (i > 0) {
      EXPECT_FALSE(*runs[i - 1].attributes == *runs[i].attributes) << s.debugDescription().toStdString();
    }
    expected = runs[i].range.end();
  }
  EXPECT_EQ(expected, s.length());
}

TEST(AttributedStringTest, AttributesAtGivesTheRunAndItsRange) {
  AttributedString s(QStringLiteral("aaa"), withColor(1));
  s.append(QStringLiteral("bb"), withColor(2));
  s.append(QStringLiteral("c"), withColor(1));
  TextRange range;
  // The runs are {0, 3}, {3, 2} and {5, 1}. Position 3 is the first of the second run, which
  // checks the boundary; the last run equals the first but stays separate, as they do not touch.
  EXPECT_EQ(s.attributesAt(3, &range).foregroundColor->red, 2);
  EXPECT_EQ(range, (TextRange{3, 2}));
  EXPECT_EQ(s.attributesAt(5, &range).foregroundColor->red, 1);
  EXPECT_EQ(range, (TextRange{5, 1}));
  // Outside the text: no attributes, an empty range.
  EXPECT_FALSE(s.attributesAt(6, &range).foregroundColor);
  EXPECT_EQ(range.length, 0);
  expectNormalized(s);
}

TEST(AttributedStringTest, EffectiveRangeOfOneAttributeSpansRunsThatShareIt) {
  Attributes a = withColor(1);
  a.underline = UnderlineStyle::Single;
  Attributes b = withColor(2);
  b.underline = UnderlineStyle::Single;
  AttributedString s(QStringLiteral("aaa"), a);
  s.append(QStringLiteral("bbb"), b);
  s.append(QStringLiteral("ccc"), withColor(2));
  // Position 4 lies in "bbb". Its underline is shared with "aaa", giving {0, 6}, and its colour
  // with "ccc", giving {3, 6}. A limiting range cuts the result to {4, 3}, and an attribute set
  // nowhere has one range over the whole text.
  EXPECT_EQ(s.effectiveRange(AttributeKey::Underline, 4), (TextRange{0, 6}));
  EXPECT_EQ(s.effectiveRange(AttributeKey::ForegroundColor, 4), (TextRange{3, 6}));
  EXPECT_EQ(s.effectiveRange(AttributeKey::ForegroundColor, 4, {4, 3}), (TextRange{4, 3}));
  EXPECT_EQ(s.effectiveRange(AttributeKey::BackgroundColor, 0), (TextRange{0, 9}));
}

TEST(AttributedStringTest, RangeEditsSplitAndMergeRuns) {
  AttributedString s(QStringLiteral("0123456789"), withColor(1));
  // Splits the single run into 0 to 1, 2 to 4 and 5 to 9. The underline that follows changes all
  // three but merges none, since the colours still differ.
  s.setForegroundColor({2, 3}, RgbaColor{9, 9, 9, 255});
  ASSERT_EQ(s.runs().size(), 3u);
  s.setUnderline({0, 10}, UnderlineStyle::Double);
  ASSERT_EQ(s.runs().size(), 3u);
  // Giving the middle back the colour of its neighbours merges all three runs.
  s.setForegroundColor({2, 3}, RgbaColor{1, 0, 0, 255});
  ASSERT_EQ(s.runs().size(), 1u);
  s.removeAttribute({5, 100}, AttributeKey::Underline);  // clipped to the text
  ASSERT_EQ(s.runs().size(), 2u);
  EXPECT_EQ(s.attributesAt(9).underline, UnderlineStyle::None);
  EXPECT_EQ(s.attributesAt(4).underline, UnderlineStyle::Double);
  // The range covers 3 to 6 and so crosses the underline's end at 5. The link is then held by two
  // runs, yet its effective range is the whole {3, 4}.
  s.modifyAttributes({3, 4}, [](Attributes& a) { a.link = QStringLiteral("https://x"); });
  EXPECT_EQ(s.effectiveRange(AttributeKey::Link, 3), (TextRange{3, 4}));
  expectNormalized(s);
}

TEST(AttributedStringTest, ReplacingCharactersKeepsTheRightAttributes) {
  AttributedString s(QStringLiteral("aaa"), withColor(1));
  s.append(QStringLiteral("bbb"), withColor(2));
  // Plain text takes the attributes of the first replaced character ...
  s.replaceCharacters({2, 2}, QStringLiteral("XYZ"));
  EXPECT_EQ(s.string(), QStringLiteral("aaXYZbb"));
  EXPECT_EQ(s.attributesAt(3).foregroundColor->red, 1);
  EXPECT_EQ(s.attributesAt(5).foregroundColor->red, 2);
  // ... or of the character before an insertion point, or the first one at 0.
  s.replaceCharacters({7, 0}, QStringLiteral("!"));
  EXPECT_EQ(s.attributesAt(7).foregroundColor->red, 2);
  s.replaceCharacters({0, 0}, QStringLiteral(">"));
  EXPECT_EQ(s.attributesAt(0).foregroundColor->red, 1);
  // Attributed replacements keep their own attributes and merge with equal neighbours.
  s.replaceCharacters({1, 2}, AttributedString(QStringLiteral("q"), withColor(1)));
  EXPECT_EQ(s.string(), QStringLiteral(">qXYZbb!"));
  // The range reaches past the end and is clipped. An emptied text must keep no run at all, not
  // one run of length 0.
  s.deleteCharacters({0, 100});
  EXPECT_TRUE(s.isEmpty());
  EXPECT_TRUE(s.runs().empty());
  expectNormalized(s);
}

TEST(AttributedStringTest, TypingNextToAnAttachmentDoesNotCopyIt) {
  AttributedString s = AttributedString::fromAttachment(test::makeAttachment(QStringLiteral("a.png"), test::tinyPng()), withColor(3));
  // Inserted text takes the attributes of the character before it, here the attachment character.
  // The colour is inherited but the attachment is not, or each typed letter would carry the
  // picture.
  s.replaceCharacters({1, 0}, QStringLiteral("text"));
  EXPECT_FALSE(s.attributesAt(1).attachment);
  EXPECT_EQ(s.attributesAt(1).foregroundColor->red, 3);
  ASSERT_EQ(s.attachments().size(), 1u);
  EXPECT_EQ(s.attachments()[0].position, 0);
}

TEST(AttributedStringTest, AttachmentsAreListedOnlyOnAttachmentCharacters) {
  const AttributedString s = test::richSample();
  const auto attachments = s.attachments();
  ASSERT_EQ(attachments.size(), 2u);
  EXPECT_EQ(attachments[0].attachment->fileName, QStringLiteral("picture.png"));
  EXPECT_EQ(s.string().at(attachments[0].position).unicode(), kAttachmentCharacter);
  EXPECT_TRUE(s.containsAttachments());
  EXPECT_EQ(s.string().count(QChar(kAttachmentCharacter)), 2);
  // A plain U+FFFC without an attachment is text, not an attachment.
  const AttributedString plain{QString(QChar(kAttachmentCharacter))};
  EXPECT_FALSE(plain.containsAttachments());
  EXPECT_TRUE(plain.attachments().empty());
}

TEST(AttributedStringTest, NoFontDiffersFromAnyFont) {
  Attributes withFont;
  withFont.font = Font{};
  EXPECT_FALSE(Attributes{} == withFont);
  AttributedString a(QStringLiteral("x")), b(QStringLiteral("x"), withFont);
  EXPECT_FALSE(a == b);
}

TEST(AttributedStringTest, SubstringAndEqualityFollowTheRuns) {
  const AttributedString s = test::richSample();
  // Both cuts, at 10 and at 50, fall inside a run: the heading takes 0 to 34 and the body text
  // starts at 35. The rebuilt text equals the original only if append joins the halves again.
  const AttributedString middle = s.substring({10, 40});
  EXPECT_EQ(middle.string(), s.string().mid(10, 40));
  for (qsizetype i = 0; i < middle.length(); ++i) EXPECT_TRUE(middle.attributesAt(i) == s.attributesAt(10 + i));
  AttributedString rebuilt = s.substring({0, 10});
  rebuilt.append(middle);
  rebuilt.append(s.substring({50, s.length()}));
  EXPECT_EQ(rebuilt, s);
  expectNormalized(rebuilt);
}

}  // namespace
}  // namespace brimwald
