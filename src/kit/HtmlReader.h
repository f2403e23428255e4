#pragma once
// The one reader of HTML into rich text: imported HTML files (the viewer's import) and pasted or
// dropped HTML (the note editor) both come through here. Any thread: the document it reads into
// is its own and never laid out, so imports and large pastes read on a worker thread.
//
// What one paste or file may hold: kMaxRichTextInputLength characters and kMaxHtmlTableCells
// table cells (td and th elements as written). More is refused whole (readHtml says which), so
// that nothing is half-inserted and the memory stays a small multiple of the input.
//
// Qt's HTML parser lays the text out, in two steps that keep any input cheap:
//   1. boundedHtml writes the input again as HTML whose elements are all closed explicitly and
//      nest at most kMaxHtmlNesting deep. Elements deeper than that are left out with their
//      tags only: their text stays, and a block among them still ends its line. Where Qt's
//      parser and importer spend time per element that grows with the document, the HTML is
//      simplified so that they do not: a list is ended and begun again every 64 items (the
//      numbers go on), tables stop taking rows and cells past 100,000 grid cells in all (a
//      cell's text then joins the cell before after a space; the rows stay lines), spans are
//      at most 1,000, style sheets are gathered in front with as many rules as the number of
//      elements allows, at most 256 font families are named, and anchor names, pictures,
//      linked style sheets, scripts, comments, declarations and processing instructions are
//      dropped. One pass, so the time is linear in the input and Qt's parser never sees more
//      than it handles in linear time.
//   2. The document is read into an AttributedString, one pass over its blocks. Nothing named by
//      the HTML (pictures, style sheets) is loaded: pictures are left out.
//
// What the text becomes, as the platform's reader makes it:
//   - a list item starts with its marker and a tab ("•\t", "◦\t", "▪\t" by the list's style,
//     "1.\t", "a.\t", "A.\t", "i.\t", "I.\t" numbered in the list's own order), with a hanging
//     indent of kHtmlListIndent points per level: the marker at half a step, the text at the
//     step, the tab stop there;
//   - headings h1 to h6 are bold at 2, 1.5, 1.17, 1, 0.83 and 0.67 times the base size
//     (h1 24 points, h2 18, h3 14.04 over 12 points); <big>, <small> and <font size> scale as
//     Qt scales them;
//   - line breaks (<br>) end paragraphs, as every other line end of a note does;
//   - whatever the HTML does not say (font family and size, colour) comes from base.

#include "richtext/AttributedString.h"

#include <QString>
#include <QStringView>

#include <functional>

namespace brimwald {

inline constexpr int kMaxHtmlNesting = 64;
inline constexpr double kHtmlListIndent = 36;

inline constexpr qsizetype kMaxRichTextInputLength = 50 * 1000 * 1000;
inline constexpr qint64 kMaxHtmlTableCells = 2'000'000;

// Whether a paste or a file could be read, and why not.
enum class RichTextReadStatus {
  ok,
  tooLong,
  tooManyTableCells,
  cancelled,
  tooManyFiles,   // a document with more attachment files than a note may hold (kMaxRtfdEntries)
  filesTooLarge,  // a document whose files hold more than a note may (kMaxRtfdImportSize)
  outOfMemory,    // there was not enough memory to read it
};

// What the user is told when a paste or a file is refused for its size ("" for ok and cancelled).
QString richTextRefusalMessage(RichTextReadStatus status);

struct HtmlReading {
  RichTextReadStatus status = RichTextReadStatus::ok;
  AttributedString text;  // the text when ok, else empty
};

// Reads html within the limits above. `cancelled` is asked now and then (from the reading
// thread); once it says true the read ends with status cancelled.
HtmlReading readHtml(const QString& html, const Attributes& base = {},
                     const std::function<bool()>& cancelled = {});

// The input as explicitly closed HTML nested at most maxDepth deep (see above).
QString boundedHtml(QStringView html, int maxDepth = kMaxHtmlNesting);

// readHtml's text without limits or cancellation (the caller bounds the input).
AttributedString attributedStringFromHtml(const QString& html, const Attributes& base = {});

}  // namespace brimwald
