#pragma once
// Where the terms of a search text occur in a piece of text, for search highlighting and the
// excerpts of note-list rows.
//
// A search text wrapped in double quotes (U+0022) is one phrase, searched whole; any other is
// split into words (Unicode word boundaries; spaces, punctuation and quotes between words
// belong to no word), each searched on its own. Ranges are in UTF-16 code units.
//
// Unquoted terms: with whole words on, every word of the text equal to a term is a hit (the
// case-insensitive option honoured, repeats kept); otherwise each term is searched from the
// start, each search beginning behind the previous hit, and a hit that shares a code unit
// with any range already found is dropped. The result is sorted by location. A quoted phrase
// gives its hits in text order, without the overlap test. An empty text, a search text
// without words or an empty phrase gives no ranges.

#include "richtext/AttributedString.h"  // TextRange: the same ranges as the rich text they mark

#include <QString>
#include <QStringList>
#include <vector>

namespace brimwald {

enum CompareOption : unsigned {
  caseInsensitiveSearch = 1,
  diacriticInsensitiveSearch = 2,
};
using CompareOptions = unsigned;

class SearchTermFinder {
 public:
  explicit SearchTermFinder(QString searchText) : _searchText(std::move(searchText)) {}
  virtual ~SearchTermFinder() = default;

  // More than one character (grapheme), beginning and ending with a double quote.
  virtual bool isQuoted() const;
  std::vector<TextRange> rangesOfSearchTerms(const QString& text, CompareOptions options, bool wholeWords) const;

  // The search text without its first and last character.
  QString phraseWithoutQuotes() const;
  // The words of a string, in order.
  static QStringList words(const QString& string);
  std::vector<TextRange> rangesOfQuotedPhrase(const QString& text, CompareOptions options, bool wholeWords) const;
  // The ranges of the words of the text that equal the term (only case-insensitivity counts).
  static std::vector<TextRange> wholeWordRanges(const QString& term, const QString& text, CompareOptions options);

  const QString& searchText() const { return _searchText; }

 private:
  QString _searchText;
};

}  // namespace brimwald
