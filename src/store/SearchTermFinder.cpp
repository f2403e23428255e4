/*
 * Turns a search text into ranges of a text to mark, working either by whole words or by
 * substrings. Word splitting on Unicode boundaries serves both the search text and whole-word
 * matching. Substring search runs through a matcher that, for diacritic-insensitive searches,
 * compares simplified copies and maps each hit back to positions in the original text. An unquoted
 * search collects the hits of its terms one after another and sorts them at the end, so an earlier
 * term takes precedence where substring hits collide.
 */
#include "store/SearchTermFinder.h"

#include <QTextBoundaryFinder>
#include <algorithm>
#include <optional>

namespace brimwald {

namespace {

// The words of a string with their ranges.
std::vector<TextRange> wordRanges(const QString& string) {
  // A word opens at a StartOfItem boundary and closes at the next EndOfItem; "ab, cd" gives {0, 2}
  // and {4, 2}, as the comma and space lie in no item.
  std::vector<TextRange> out;
  if (string.isEmpty()) return out;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Word, string);
  qsizetype start = -1;
  for (qsizetype at = finder.position(); at >= 0 && at <= string.size(); at = finder.toNextBoundary()) {
    const auto reasons = finder.boundaryReasons();
    // The end is handled before the start because one boundary can be both, where two words touch;
    // the other order would overwrite the start of the word being closed.
    if (start >= 0 && (reasons & QTextBoundaryFinder::EndOfItem)) {
      out.push_back({start, at - start});
      start = -1;
    }
    if (reasons & QTextBoundaryFinder::StartOfItem) start = at;
    if (at == string.size()) break;
  }
  return out;
}

// A text made comparable under the options, with the origin of every code unit.
struct Comparable {
  QString text;
  std::vector<qsizetype> start;  // per unit: where its character begins in the original
  std::vector<qsizetype> end;    // per unit: where its character (and dropped marks after it) ends
};

// Splits characters into their canonical decomposition, drops nonspacing marks and, when caseless,
// folds case. U+00E9 becomes a plain "e" with start 0 and end 1, so text, start and end keep equal
// lengths even where the original and the result differ in size.
Comparable comparable(const QString& original, CompareOptions options) {
  Comparable out;
  const bool caseless = options & caseInsensitiveSearch;
  qsizetype i = 0;
  while (i < original.size()) {
    char32_t cp = original.at(i).unicode();
    qsizetype width = 1;
    if (QChar::isHighSurrogate(cp) && i + 1 < original.size() && original.at(i + 1).isLowSurrogate()) {
      cp = QChar::surrogateToUcs4(original.at(i), original.at(i + 1));
      width = 2;
    }
    QString pieces;
    const QString decomposition = QChar::decomposition(cp);
    // Only canonical decompositions are taken apart; a compatibility one, such as that of a
    // ligature, leaves the character as it is.
    if (QChar::decompositionTag(cp) == QChar::Canonical && !decomposition.isEmpty()) {
      pieces = decomposition;
    } else {
      pieces = QString::fromUcs4(&cp, 1);
    }
    const size_t before = out.end.size();
    for (char32_t piece : pieces.toUcs4()) {
      if (QChar::category(piece) == QChar::Mark_NonSpacing) continue;
      if (caseless) piece = QChar::toCaseFolded(piece);
      for (QChar unit : QString::fromUcs4(&piece, 1)) {
        out.text += unit;
        out.start.push_back(i);
        out.end.push_back(i + width);
      }
    }
    // With nothing before it, a leading mark has no unit to join and is left out of the mapping.
    if (out.end.size() == before && before > 0) {
      // Only marks: they belong to the character before them.
      const qsizetype previousEnd = out.end.back();
      // All units of the previous character move together, since a surrogate pair has two entries
      // with the same end. For "e" followed by U+0301 the end of "e" goes from 1 to 2, so a hit
      // covers the accent too.
      for (size_t u = before; u-- > 0 && out.end[u] == previousEnd;) out.end[u] = i + width;
    }
    i += width;
  }
  return out;
}

// Finds term in text from a position, honouring the options.
class Matcher {
 public:
  // Keeps references to text and term, so both must outlive the matcher. The simplified copies are
  // made once here and serve each later find call.
  Matcher(const QString& text, const QString& term, CompareOptions options)
      : text_(text), term_(term), options_(options) {
    if (options_ & diacriticInsensitiveSearch) {
      comparableText_ = comparable(text_, options_);
      comparableTerm_ = comparable(term_, options_).text;
    }
  }
  std::optional<TextRange> find(qsizetype from) const {
    if (!(options_ & diacriticInsensitiveSearch)) {
      if (term_.isEmpty()) return std::nullopt;
      const auto cs = (options_ & caseInsensitiveSearch) ? Qt::CaseInsensitive : Qt::CaseSensitive;
      const qsizetype at = QStringView(text_).indexOf(term_, from, cs);
      if (at < 0) return std::nullopt;
      return TextRange{at, term_.size()};
    }
    if (comparableTerm_.isEmpty()) return std::nullopt;
    // The first unit of the comparable text at or after the original position.
    const auto& starts = comparableText_.start;
    // The starts never decrease, so a binary search works. A position inside a character leads to
    // the next character, not back to one already passed.
    qsizetype k = std::lower_bound(starts.begin(), starts.end(), from) - starts.begin();
    const qsizetype at = QStringView(comparableText_.text).indexOf(comparableTerm_, k, Qt::CaseSensitive);
    if (at < 0) return std::nullopt;
    const qsizetype first = comparableText_.start[size_t(at)];
    // The end comes from the last matched unit, so the range may be longer than the term: "cafe"
    // found in "cafe" plus U+0301 gives {0, 5}.
    const qsizetype last = comparableText_.end[size_t(at + comparableTerm_.size() - 1)];
    return TextRange{first, last - first};
  }

 private:
  const QString& text_;
  const QString& term_;
  CompareOptions options_;
  Comparable comparableText_;
  QString comparableTerm_;
};

// Ranges are half-open, so {0, 3} and {3, 2} only touch and do not overlap.
bool overlaps(const TextRange& a, const TextRange& b) {
  return a.location < b.location + b.length && b.location < a.location + a.length;
}

// Appends the hits of one term or phrase, each search starting behind the previous hit.
void substringWalk(const QString& text, const QString& term, CompareOptions options, bool overlapTest,
                   std::vector<TextRange>& result) {
  const qsizetype length = text.size();
  if (length == 0 || term.isEmpty()) return;
  const Matcher matcher(text, term, options);
  qsizetype start = 0;
  while (start < length) {
    const auto hit = matcher.find(start);
    if (!hit || hit->length <= 0) return;
    // The test looks at hits of earlier terms too: searching "note notebook" in "notebook" keeps
    // {0, 4} and drops {0, 8}.
    const bool dropped = overlapTest && std::any_of(result.begin(), result.end(),
                                                    [&](const TextRange& r) { return overlaps(r, *hit); });
    if (!dropped) result.push_back(*hit);
    // A dropped hit moves the search on as well. Hits of zero length have returned above, so each
    // round advances and the loop ends.
    start = hit->location + hit->length;
  }
}

}  // namespace

// Characters are counted as graphemes, and counting stops at two. Two quotes with nothing between
// them pass, and then give an empty phrase without hits.
bool SearchTermFinder::isQuoted() const {
  if (_searchText.size() < 2) return false;
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, _searchText);
  int characters = 0;
  while (graphemes.toNextBoundary() >= 0 && characters < 2) ++characters;
  if (characters < 2) return false;
  return _searchText.startsWith(QLatin1Char('"')) && _searchText.endsWith(QLatin1Char('"'));
}

QString SearchTermFinder::phraseWithoutQuotes() const {
  if (_searchText.size() < 2) return QString();
  return _searchText.mid(1, _searchText.size() - 2);
}

QStringList SearchTermFinder::words(const QString& string) {
  QStringList out;
  for (const TextRange& range : wordRanges(string)) out.append(string.mid(range.location, range.length));
  return out;
}

// Diacritics count here whatever the options say, as only the case option is read.
std::vector<TextRange> SearchTermFinder::wholeWordRanges(const QString& term, const QString& text,
                                                         CompareOptions options) {
  std::vector<TextRange> out;
  if (term.isEmpty()) return out;
  const auto cs = (options & caseInsensitiveSearch) ? Qt::CaseInsensitive : Qt::CaseSensitive;
  for (const TextRange& range : wordRanges(text)) {
    if (QStringView(text).mid(range.location, range.length).compare(term, cs) == 0) out.push_back(range);
  }
  return out;
}

std::vector<TextRange> SearchTermFinder::rangesOfQuotedPhrase(const QString& text, CompareOptions options,
                                                              bool wholeWords) const {
  const QString phrase = phraseWithoutQuotes();
  if (wholeWords) return wholeWordRanges(phrase, text, options);
  std::vector<TextRange> out;
  substringWalk(text, phrase, options, false, out);
  return out;
}

std::vector<TextRange> SearchTermFinder::rangesOfSearchTerms(const QString& text, CompareOptions options,
                                                             bool wholeWords) const {
  if (isQuoted()) return rangesOfQuotedPhrase(text, options, wholeWords);
  std::vector<TextRange> result;
  for (const QString& term : words(_searchText)) {
    if (term.isEmpty()) continue;
    if (wholeWords) {
      const auto hits = wholeWordRanges(term, text, options);
      result.insert(result.end(), hits.begin(), hits.end());
    } else {
      substringWalk(text, term, options, true, result);
    }
  }
  // The terms were walked one by one, so the hits are in term order until here. A stable sort
  // keeps that order for equal locations, which arise when whole-word terms repeat.
  std::stable_sort(result.begin(), result.end(),
                   [](const TextRange& a, const TextRange& b) { return a.location < b.location; });
  return result;
}

}  // namespace brimwald
