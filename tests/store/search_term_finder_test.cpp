/*
 * Checks how a search text is split into words or a quoted phrase, and which ranges it then finds
 * in a text. One test walks a table, building a finder for each row and comparing the full list of
 * ranges, order and repeats included. The other asks the finder directly about quotes and words.
 * Ranges are location and length in UTF-16 code units.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "store/SearchTermFinder.h"

namespace brimwald {
// Must be in the namespace of TextRange, where gtest finds it by argument-dependent lookup.
inline void PrintTo(const TextRange& r, std::ostream* os) { *os << '(' << r.location << ", " << r.length << ')'; }
}  // namespace brimwald

using namespace brimwald;

namespace {

struct Case {
  const char* name;
  QString search;
  QString text;
  // With 0 no flag is set, so case counts: "Cat" in "cat Cat" matches only at 4.
  CompareOptions options;
  bool wholeWords;
  std::vector<TextRange> expected;
};

TEST(SearchTermFinder, Ranges) {
  const CompareOptions ci = caseInsensitiveSearch;
  // In the second row "cat" hits (0, 3) and (11, 3) first, so "catalog" at (0, 7) overlaps a hit
  // and is dropped. With whole words neither "Catalog" nor "cats" equals "cat", which leaves (0,
  // 7).
  const Case cases[] = {
      {"hits never overlap each other", "aa", "aaaa", ci, false, {{0, 2}, {2, 2}}},
      {"a later, longer term inside earlier hits is dropped", "cat catalog", "Catalog of cats", ci, false,
       {{0, 3}, {11, 3}}},
      {"whole words", "cat catalog", "Catalog of cats", ci, true, {{0, 7}}},
      {"a shorter term inside an earlier hit is dropped, the walk goes on", "catalog cat", "catalog cat", ci, false,
       {{0, 7}, {8, 3}}},
      {"whole words keep repeats", "the The", "The end", ci, true, {{0, 3}, {0, 3}}},
      {"whole words honour case", "the", "The the", 0, true, {{4, 3}}},
      {"case-sensitive search", "Cat", "cat Cat", 0, false, {{4, 3}}},
      {"an emoji takes two code units", "cat", QString::fromUtf8("😀 cat 😀cat"), ci, false, {{3, 3}, {9, 3}}},
      {"sorted by location", "dog cat", "cat and dog", ci, false, {{0, 3}, {8, 3}}},
      {"punctuation belongs to no term", "cat,dog", "dog cat", ci, false, {{0, 3}, {4, 3}}},
      {"diacritics ignored on request", "cafe", QString::fromUtf8("Café and cafe\u0301s"), ci | diacriticInsensitiveSearch,
       false, {{0, 4}, {9, 5}}},
      {"diacritics count otherwise", "cafe", QString::fromUtf8("Café cafe"), ci, false, {{5, 4}}},
      {"quoted phrase, in one piece", "\"red apple\"", "a red apple, red  apple, red apple", ci, false,
       {{2, 9}, {25, 9}}},
      {"quoted phrase with whole words never matches a word", "\"red apple\"", "red apple", ci, true, {}},
      {"quoted phrase of one word, whole words", "\"red\"", "red redder red", ci, true, {{0, 3}, {11, 3}}},
      {"empty search text", "", "anything", ci, false, {}},
      {"empty text", "cat", "", ci, false, {}},
      {"one double quote: no words", "\"", "\"quoted\"", ci, false, {}},
      {"two double quotes: empty phrase", "\"\"", "\"\"\"\"", ci, false, {}},
      {"two double quotes, whole words", "\"\"", "a b", ci, true, {}},
      {"typographic quotes do not quote", QString::fromUtf8("“red apple”"), "red apple", ci, false,
       {{0, 3}, {4, 5}}},
  };
  for (const auto& c : cases) {
    // Names the row in a failure; EXPECT lets the remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SearchTermFinder(c.search).rangesOfSearchTerms(c.text, c.options, c.wholeWords), c.expected);
  }
}

TEST(SearchTermFinder, QuotesAndWords) {
  EXPECT_FALSE(SearchTermFinder("\"").isQuoted());
  // An empty phrase still counts as quoted, but a lone quote cannot be both opening and closing.
  EXPECT_TRUE(SearchTermFinder("\"\"").isQuoted());
  EXPECT_TRUE(SearchTermFinder("\"a b\"").isQuoted());
  EXPECT_FALSE(SearchTermFinder("\"a b").isQuoted());
  // Punctuation inside a word stays, as in "world's" and "3.5"; at its edges it goes.
  EXPECT_EQ(SearchTermFinder("\"a b\"").phraseWithoutQuotes(), "a b");
  EXPECT_EQ(SearchTermFinder::words("  \"Hello\", world's 3.5 end. "),
            (QStringList{"Hello", "world's", "3.5", "end"}));
  EXPECT_TRUE(SearchTermFinder::words(" ,.\" ").isEmpty());
}

}  // namespace
