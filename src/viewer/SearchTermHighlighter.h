#pragma once
// Where a search matches a note: hits shown over a note's text view, and the excerpt of a
// note-list row with every hit in a foreground colour.
//
// The hits in a text view are a display overlay: the note's text (and so what a save
// stores) never carries them, and removing them restores nothing because nothing changed.
// Users: the note editor (over its text view), the menu-bar note browser, and the note list's
// rows (an excerpt per row). It sits in the viewer area, below the editor, for the list's sake.
// Main thread only; each user owns its own highlighter.

#include "richtext/AttributedString.h"
#include "store/SearchTermFinder.h"
#include "viewer/EditorPane.h"  // SearchInfo: the note list's search, handed to the editor

#include <QString>
#include <vector>

namespace brimwald {

// How a search compares characters.
inline CompareOptions compareOptions(const SearchInfo& search) {
  return search.caseSensitivity == Qt::CaseInsensitive ? CompareOptions(caseInsensitiveSearch) : CompareOptions(0);
}

// What the highlighter needs of a text view.
class SearchHighlightSurface {
 public:
  virtual ~SearchHighlightSurface() = default;
  // The text as the model holds it (attachments as U+FFFC).
  virtual QString searchableText() const = 0;
  // Shows the ranges with this background over the text, replacing any shown before;
  // an empty list removes them.
  virtual void showSearchHits(const std::vector<TextRange>& ranges, const RgbaColor& background) = 0;
  virtual void scrollRangeToVisible(TextRange range) = 0;
};

class SearchTermHighlighter {
 public:
  // How far before its first hit an excerpt begins (then back to the start of a word).
  static constexpr qsizetype kExcerptLead = 20;

  RgbaColor foregroundHighlightColor{255, 0, 0, 255};
  RgbaColor backgroundHighlightColor{255, 255, 0, 255};

  // Shows the hits of the search over the surface and scrolls to the first one. An empty
  // query or a search without hits changes nothing (a highlighting in place stays).
  void highlight(SearchHighlightSurface& surface, const SearchInfo& search);
  // Ends the highlighting and takes the hits off the surface (when one is given).
  void unhighlight(SearchHighlightSurface* surface);
  // Ends the highlighting without touching any surface, for a user about to replace its text.
  void forgetHighlighting();

  bool hasHighlighting() const { return _hasHighlighting; }
  const std::vector<TextRange>& highlightedRanges() const { return _ranges; }

  // The text from shortly before the first hit (at the start of the word at or before 20
  // characters ahead of it, with "…" in front unless that is the text's start), with the
  // attributes over all of it and every hit in the foreground colour.
  AttributedString highlightedExcerpt(const QString& text, const Attributes& attributes,
                                      const SearchInfo& search) const;

  // Where an excerpt whose first hit lies 20 characters after target starts: the start of the
  // word that holds target, else of the last word that ends at or before it, else 0. Looks at
  // a bounded stretch of text around target, not at the text from its start.
  static qsizetype excerptStart(const QString& text, qsizetype target);
  // The same by walking every word from the start of the text (for comparison in tests).
  static qsizetype excerptStartByWalk(const QString& text, qsizetype target);

 private:
  bool _hasHighlighting = false;
  std::vector<TextRange> _ranges;
};

}  // namespace brimwald
