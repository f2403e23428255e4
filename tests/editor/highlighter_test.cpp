/*
 * Checks search highlighting in two forms: a coloured excerpt built from a string, and hit ranges
 * handed to a surface that shows them. The excerpt cases compare text, red runs and font, and a
 * second test holds the bounded search for an excerpt's start against a walk from the beginning.
 * The overlay test drives one highlighter through a recording surface; its steps build on each
 * other, because the highlighter remembers whether it has highlighted.
 */
#include <gtest/gtest.h>

#include <QRandomGenerator>

#include "viewer/SearchTermHighlighter.h"

using namespace brimwald;

namespace {

// Has to equal the colour the highlighter gives to hits, or coloured() finds none.
const RgbaColor red{255, 0, 0, 255};

// Gives one range for each red run and merges or splits nothing, so it matches the hits only while
// they lie apart in text of uniform attributes.
std::vector<TextRange> coloured(const AttributedString& text) {
  std::vector<TextRange> out;
  for (const auto& run : text.runs()) {
    if (run.attributes->foregroundColor == red) out.push_back(run.range);
  }
  return out;
}

TEST(SearchTermHighlighter, Excerpts) {
  struct Case {
    const char* name;
    QString text;
    QString query;
    QString expected;
    // Positions in the excerpt, not in the text, with the ellipsis counted as one character. In
    // the first case the hit is at 25 and the excerpt starts at 5, which gives 25 - 5 + 1 = 21.
    std::vector<TextRange> hits;
  };
  const QString ellipsis = QString(QChar(0x2026));
  const Case cases[] = {
      {"the word holding the target starts the excerpt", "abcd fghi klmn pqrs uvwx zabcde", "zabcde",
       ellipsis + "fghi klmn pqrs uvwx zabcde", {{21, 6}}},
      {"a first hit at 20 gives the whole text", "aaaa bbbb cccc dddd xyzzy", "xyzzy", "aaaa bbbb cccc dddd xyzzy",
       {{20, 5}}},
      {"a hit at 21 with a first word over the target: whole text", "abcdefg bbbb cccc ddd xyzzy", "xyzzy",
       "abcdefg bbbb cccc ddd xyzzy", {{22, 5}}},
      {"a target in a gap starts at the word before", "aaaa bbbb ,,,,,,,,,,, cccc dddd xyzzy", "xyzzy",
       ellipsis + "bbbb ,,,,,,,,,,, cccc dddd xyzzy", {{28, 5}}},
      {"a target in a gap with no word before: whole text", "    ........ .......   more xyzzy", "xyzzy",
       "    ........ .......   more xyzzy", {{28, 5}}},
      {"no hit: the whole text uncoloured", "nothing to see here", "absent", "nothing to see here", {}},
      {"every hit coloured", "cat and cat", "cat", "cat and cat", {{0, 3}, {8, 3}}},
  };
  SearchTermHighlighter highlighter;
  Attributes attributes;
  attributes.font = Font{QStringLiteral("Helvetica"), {}, 400, false, 13};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AttributedString excerpt = highlighter.highlightedExcerpt(c.text, attributes, {c.query, false});
    EXPECT_EQ(excerpt.string(), c.expected);
    EXPECT_EQ(coloured(excerpt), c.hits);
    // In a shortened excerpt position 0 is the ellipsis, so this also checks that it has the
    // text's font.
    EXPECT_EQ(excerpt.attributesAt(0).font, attributes.font);
  }
}

TEST(SearchTermHighlighter, BoundedScanEqualsTheWalkFromTheStart) {
  const QStringList pieces = {"word",  "Wörter", "  ",   ",",      "\n",  "can't", "3.14", "e-mail", "日本語",
                              "\t",    "😀",     "a",    "...",    "Straße", " ",   "x\u0301y", "  -- ", "ab12"};
  // A fixed seed, so a failing round can be repeated.
  QRandomGenerator random(20261214);
  for (int round = 0; round < 40; ++round) {
    QString text;
    const int count = 20 + int(random.bounded(600));
    for (int i = 0; i < count; ++i) text += pieces[random.bounded(int(pieces.size()))];
    for (int probe = 0; probe < 25; ++probe) {
      // The text is never empty, as at least 20 non-empty pieces go in, and the target is always a
      // valid index. It may fall inside a surrogate pair or before a combining mark.
      const qsizetype target = random.bounded(int(text.size()));
      ASSERT_EQ(SearchTermHighlighter::excerptStart(text, target),
                SearchTermHighlighter::excerptStartByWalk(text, target))
          << "target " << target << " in \"" << text.toStdString() << '"';
    }
  }
  // A long text with few spaces near the target.
  QString dense = QString(5000, u'a') + " " + QString(3000, u'b') + " tail";
  // The spaces are at 5000 and 8001, so these targets lie near the start and at the end of the
  // first word, at the start and in the middle of the second, and inside "tail".
  for (qsizetype target : {qsizetype(10), qsizetype(4999), qsizetype(5001), qsizetype(7000), qsizetype(8003)}) {
    EXPECT_EQ(SearchTermHighlighter::excerptStart(dense, target),
              SearchTermHighlighter::excerptStartByWalk(dense, target));
  }
}

class FakeSurface final : public SearchHighlightSurface {
 public:
  QString text;
  std::vector<TextRange> shown;
  std::optional<TextRange> scrolledTo;
  QString searchableText() const override { return text; }
  // Replaces the ranges instead of adding to them, so `shown` holds what the last call passed.
  void showSearchHits(const std::vector<TextRange>& ranges, const RgbaColor&) override { shown = ranges; }
  void scrollRangeToVisible(TextRange range) override { scrolledTo = range; }
};

TEST(SearchTermHighlighter, HighlightsAsAnOverlay) {
  FakeSurface surface;
  surface.text = "one two one";
  SearchTermHighlighter highlighter;
  highlighter.highlight(surface, {"", false});
  EXPECT_FALSE(highlighter.hasHighlighting());
  highlighter.highlight(surface, {"one", false});
  EXPECT_TRUE(highlighter.hasHighlighting());
  EXPECT_EQ(surface.shown, (std::vector<TextRange>{{0, 3}, {8, 3}}));
  EXPECT_EQ(surface.scrolledTo, (TextRange{0, 3}));
  // An empty query and a search without hits leave the highlighting in place.
  highlighter.highlight(surface, {"", false});
  highlighter.highlight(surface, {"absent", false});
  EXPECT_TRUE(highlighter.hasHighlighting());
  EXPECT_EQ(surface.shown.size(), 2u);
  highlighter.unhighlight(&surface);
  EXPECT_FALSE(highlighter.hasHighlighting());
  EXPECT_TRUE(surface.shown.empty());
  // A marker set behind the highlighter's back: if the second removal cleared the surface again,
  // it would be gone.
  surface.shown = {{1, 1}};
  highlighter.unhighlight(&surface);  // a second removal does nothing
  EXPECT_EQ(surface.shown.size(), 1u);
}

}  // namespace
