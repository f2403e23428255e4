#pragma once
// Paints one row of the note list: a title line and up to three lines of the rest of the
// summary (while searching, excerpts from shortly before the first hit, the hits coloured; the
// rest from the note's whole text when its first hit lies after the title line), the first
// attachment's thumbnail as a square at the right edge, the theme's background and the
// selection fill (the selection colour while the list has the focus, grey otherwise), and the
// separator line under unselected rows.
//
// Painting reads only the model's cached texts and pictures: no store query. The split of a
// summary into title and rest is rowTexts (a function, so tests check it without painting).
// A row's texts are laid out once and kept for the last rows painted (a screenful and some),
// so that a row painted again (its selection changed, the list scrolled a little) is only
// drawn; a change of its text, width, font, search or theme lays it out anew.
//
// Main thread only.

#include "richtext/AttributedString.h"  // TextRange
#include "viewer/InterfaceFolder.h"      // ListSize

#include <QStringList>
#include <QStyledItemDelegate>

#include <functional>
#include <memory>
#include <vector>

namespace brimwald {

// The list size from the user default "UITextSize" (other values than 0 to 2: medium).
ListSize listSizeFromDefaults();
int itemHeightForListSize(ListSize size);
double summaryFontSizeForListSize(ListSize size);
double summaryLineHeightForListSize(ListSize size);

struct RowTexts {
  QString title;
  QString rest;
};
// The title (first line holding text) and the rest after its first occurrence, trimmed; an
// empty summary gives "New Note" and no rest. A list item's line loses its bullet ("•",
// "◦", "▪") and every tab reads as one space (a numbered item keeps its number: "1. Open").
RowTexts rowTexts(const QString& summary);

// What a row shows of its title or rest while searching: the highlighter's excerpt (from
// shortly before the first hit, with "…" in front when the text was cut there) and the hits in
// it. The whole text and no hits when the search text is empty or finds nothing.
struct HighlightedRowText {
  QString text;
  std::vector<TextRange> hits;
};
HighlightedRowText highlightedRowText(const QString& text, const QString& searchText);

// What a row shows below its title while searching, taken from the note's searchable text (its
// whole plain text, not the summary's first kilobyte): the text from shortly before the first
// hit after the title line (the first line holding text), at the start of a word at most
// SearchTermHighlighter::kExcerptLead characters ahead of it, "…" in front unless that is where
// the rest begins; attachment marks, blank lines and white space at line starts left out as
// the summary leaves them out; at most kRowExcerptLength characters. Empty when the search
// text is empty or finds nothing after the title line. The hit is looked for in the first
// kRowExcerptNearWindow characters after the title, then up to kRowExcerptSearchLimit
// characters after it (a few milliseconds at most per row, for the visible rows of each
// result); a note whose first hit lies further in shows its summary as without the excerpt.
inline constexpr qsizetype kRowExcerptLength = 300;
inline constexpr qsizetype kRowExcerptNearWindow = 4096;
inline constexpr qsizetype kRowExcerptSearchLimit = 65536;
QString rowSearchExcerpt(const QString& searchable, const QString& searchText);

// The text a row shows of a line too long for `width` in `font`: what QFontMetricsF::elidedText
// gives with Qt::ElideRight, shaping only about what fits.
QString elidedRowText(const QString& text, const QFont& font, qreal width);

// The lines a row shows of a text (at most maxLines lines of width in font, broken where Qt
// breaks the whole text) and how many characters of the text were laid out to find them: a
// long text is laid out only a little beyond what its lines hold.
struct RowTextLines {
  QStringList lines;
  qsizetype laidOut = 0;
};
RowTextLines rowTextLines(const QString& text, const QFont& font, qreal width, int maxLines);

class RowTextLayouts;

class NoteCellDelegate final : public QStyledItemDelegate {
  Q_OBJECT
 public:
  struct Style {
    ListSize listSize = ListSize::medium;
    bool darkTheme = true;
    bool listFocused = false;
    QString searchText;  // empty: no hits are coloured
  };
  using StyleSource = std::function<Style()>;

  NoteCellDelegate(StyleSource style, QObject* parent = nullptr);
  ~NoteCellDelegate() override;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

  // How many texts were laid out (not found among the kept ones) since the delegate was made.
  quint64 textLayoutCount() const;

 private:
  StyleSource style_;
  std::unique_ptr<RowTextLayouts> layouts_;
};

}  // namespace brimwald
