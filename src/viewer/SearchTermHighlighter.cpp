#include "viewer/SearchTermHighlighter.h"

#include <QTextBoundaryFinder>

namespace brimwald {

namespace {

// The words of text[from, to) as ranges of the whole text. The boundaries at from and to must
// be word boundaries of the whole text for the result to equal a walk over the whole text.
template <class Visit>
void forEachWord(const QString& text, qsizetype from, qsizetype to, Visit visit) {
  if (from >= to) return;
  const QStringView piece = QStringView(text).mid(from, to - from);
  QTextBoundaryFinder finder(QTextBoundaryFinder::Word, piece.data(), piece.size());
  qsizetype start = -1;
  for (qsizetype at = finder.position(); at >= 0 && at <= piece.size(); at = finder.toNextBoundary()) {
    const auto reasons = finder.boundaryReasons();
    if (start >= 0 && (reasons & QTextBoundaryFinder::EndOfItem)) {
      if (!visit(TextRange{from + start, at - start})) return;
      start = -1;
    }
    if (reasons & QTextBoundaryFinder::StartOfItem) start = at;
    if (at == piece.size()) break;
  }
}

// The choice of the excerpt start over the words of text[from, to): the first word that does
// not end at or before the target decides (its start when it holds the target, else the start
// of the last word before it); when no word decides, the start is 0.
struct WordWalk {
  bool decided = false;
  bool containsTarget = false;
  bool sawWordBefore = false;
  qsizetype start = 0;
};

WordWalk walkWords(const QString& text, qsizetype from, qsizetype to, qsizetype target) {
  WordWalk walk;
  qsizetype remembered = 0;
  forEachWord(text, from, to, [&](TextRange word) {
    if (word.end() <= target) {
      remembered = word.location;
      walk.sawWordBefore = true;
      return true;
    }
    walk.decided = true;
    walk.containsTarget = word.location <= target;
    walk.start = walk.containsTarget ? word.location : remembered;
    return false;
  });
  return walk;
}

bool isPlainSpace(QChar c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

// A position near `at` (moving by `step`) that follows a plain space and holds no space or
// combining character: a word boundary of the whole text whatever came before it. -1 when
// none lies within `limit` units.
qsizetype safeBoundary(const QString& text, qsizetype at, int step, qsizetype limit) {
  for (qsizetype i = at, n = 0; i > 0 && i < text.size() && n < limit; i += step, ++n) {
    if (isPlainSpace(text.at(i - 1)) && !isPlainSpace(text.at(i)) && !text.at(i).isMark() &&
        !text.at(i).isSurrogate() && text.at(i) != QChar(0x200D)) {
      return i;
    }
  }
  return -1;
}

}  // namespace

void SearchTermHighlighter::highlight(SearchHighlightSurface& surface, const SearchInfo& search) {
  if (search.query.isEmpty()) return;
  const QString text = surface.searchableText();
  std::vector<TextRange> ranges =
      SearchTermFinder(search.query).rangesOfSearchTerms(text, compareOptions(search), search.wholeWords);
  if (ranges.empty()) return;
  _hasHighlighting = true;
  _ranges = std::move(ranges);
  surface.showSearchHits(_ranges, backgroundHighlightColor);
  surface.scrollRangeToVisible(_ranges.front());
}

void SearchTermHighlighter::unhighlight(SearchHighlightSurface* surface) {
  if (!_hasHighlighting) return;
  _hasHighlighting = false;
  if (surface) surface->showSearchHits({}, backgroundHighlightColor);
}

void SearchTermHighlighter::forgetHighlighting() {
  _ranges.clear();
  _hasHighlighting = false;
}

qsizetype SearchTermHighlighter::excerptStartByWalk(const QString& text, qsizetype target) {
  const WordWalk walk = walkWords(text, 0, text.size(), target);
  return walk.decided ? walk.start : 0;
}

qsizetype SearchTermHighlighter::excerptStart(const QString& text, qsizetype target) {
  if (target <= 0 || target >= text.size()) return excerptStartByWalk(text, target);
  // A window [from, to) around the target whose ends are word boundaries of the whole text.
  // It grows when the words inside it cannot decide: backwards until a word before the
  // target (or the text's start) is inside, forwards to the end when no word after it is.
  qsizetype back = 256;
  qsizetype to = safeBoundary(text, target + 1, +1, 4096);
  if (to < 0) to = text.size();
  while (true) {
    qsizetype from = 0;
    if (back < target) {
      from = safeBoundary(text, target - back, -1, back);
      if (from < 0) from = 0;
    }
    const WordWalk walk = walkWords(text, from, to, target);
    if (!walk.decided) {
      if (to < text.size()) {
        to = text.size();
        continue;
      }
      return 0;
    }
    if (walk.containsTarget || walk.sawWordBefore || from == 0) return walk.start;
    back *= 4;
  }
}

AttributedString SearchTermHighlighter::highlightedExcerpt(const QString& text, const Attributes& attributes,
                                                           const SearchInfo& search) const {
  const SearchTermFinder finder(search.query);
  std::vector<TextRange> ranges = finder.rangesOfSearchTerms(text, compareOptions(search), search.wholeWords);
  AttributedString excerpt;
  if (ranges.empty()) return AttributedString(text, attributes);
  if (ranges.front().location <= SearchTermHighlighter::kExcerptLead) {
    excerpt = AttributedString(text, attributes);
  } else {
    const qsizetype start = excerptStart(text, ranges.front().location - SearchTermHighlighter::kExcerptLead);
    if (start == 0) {
      excerpt = AttributedString(text, attributes);
    } else {
      const QString piece = QString(QChar(0x2026)) + text.mid(start);
      ranges = finder.rangesOfSearchTerms(piece, compareOptions(search), search.wholeWords);
      excerpt = AttributedString(piece, attributes);
    }
  }
  for (const TextRange& range : ranges) excerpt.setForegroundColor(range, foregroundHighlightColor);
  return excerpt;
}

}  // namespace brimwald
