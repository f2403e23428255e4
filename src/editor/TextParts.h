#pragma once
// A long text shown in parts: a view's document holds only the blocks of the text around what
// the view shows (its window), the rest stays in the text. The editor's text view
// (editor/TextView.h) and the tray's preview (app/StatusViewController.h) both show their text
// through one, so that edits, layout and memory follow what is near the view, however long the
// text: Qt lays out again, after any change, every block that follows it in the document.
//
// The window is whole blocks of the display (editor/TextDisplay.h): it starts where a block
// starts (the text's start, after a "\n", at a run break) and ends where one ends (at a "\n", a
// run break, the text's end). The document holds text[start, end), with a block separator at
// each "\n" and run break inside it; a text position in the window maps to the document by the
// window's start and the run breaks before it (documentPosition, textPosition).
//
// What is pending: the parts the window still lacks near what the view shows, and the ones it
// holds far from it. The view calls step() a turn of the event loop at a time, with the text
// positions it shows, until nothing is left to do: each step adds or drops one part (at most
// kPartLength characters or kPartParagraphs paragraphs, whole blocks), so that each costs Qt a
// bounded time.
//
// The text is the caller's: it lives as long as it is shown, and every change of it is reported
// (replaced, tookDocumentChange). Main thread only.

#include "editor/TextDisplay.h"
#include "richtext/AttributedString.h"

#include <QtGlobal>
#include <functional>

class QTextDocument;

namespace brimwald {

class TextParts {
 public:
  // A part added or dropped by a step; the first part shown is larger.
  static constexpr qsizetype kPartLength = 8 * 1024;
  static constexpr qsizetype kPartParagraphs = 100;
  static constexpr qsizetype kFirstPartLength = 32 * 1024;
  static constexpr qsizetype kFirstPartParagraphs = 300;
  // The window holds at least this many parts beyond what the view shows on each side (where
  // the text has them), and drops what lies beyond kFarParts (far enough that a part added
  // after a drop never makes the window drop again).
  static constexpr int kNearParts = 2;
  static constexpr int kFarParts = 6;
  // An insertion of this many characters is shown by showing the text anew around its end.
  static constexpr qsizetype kLargeInsertion = 64 * 1024;

  TextParts(QTextDocument& document, AttachmentDrawing attachments);
  TextParts(const TextParts&) = delete;
  TextParts& operator=(const TextParts&) = delete;

  // Shows text anew (the document is cleared and holds its first part, from a little before the
  // block that holds `around`). `breaks` are the text's run breaks (runBreaksIn).
  void show(const AttributedString& text, RunBreaks breaks, double scale, qsizetype around = 0);
  // Shows text anew from its start, holding only its first `length` characters or so (whole
  // blocks): a view that shows a new text lays out what it shows first (addAfter until the view
  // is filled), and the rest after, by its steps.
  void showStart(const AttributedString& text, RunBreaks breaks, double scale, qsizetype length);
  // Adds the blocks of about `length` characters (at most kPartParagraphs paragraphs) after the
  // window; nothing when it reaches the text's end.
  void addAfter(qsizetype length);
  // Runs inside the edit that shows the window anew, right after the document was cleared
  // (Qt's defaults again): what it gives the empty document (the root frame's margins) costs
  // no layout of its own.
  void setDocumentCleared(std::function<void()> cleared) { cleared_ = std::move(cleared); }
  // The same text shown anew around `around` (a new scale, a place far from the window).
  void showAround(qsizetype around);
  void showAround(qsizetype around, double scale);

  const AttributedString& text() const { return *text_; }
  const RunBreaks& breaks() const { return breaks_; }
  double scale() const { return scale_; }
  // The window: text[start, end) is in the document.
  qsizetype start() const { return start_; }
  qsizetype end() const { return end_; }
  bool holdsAll() const { return start_ == 0 && end_ == text_->length(); }
  bool holds(TextRange range) const { return range.location >= start_ && range.end() <= end_; }
  // The "\n" in the text before the window and after it: counted when the text is shown anew
  // (once over the text), then kept by each part added or dropped, so that what lies outside
  // the window can be estimated at no cost (editor/WholeTextScrollBar.h).
  qsizetype newlinesBefore() const { return newlinesBefore_; }
  qsizetype newlinesAfter() const { return newlinesAfter_; }

  // The document position of a text position in the window (a position outside it is taken as
  // the window's nearer end). At a run break there are two: the end of the run before it (the
  // default, where typing continues) or the start of the next run.
  qsizetype documentPosition(qsizetype index, bool startOfRun = false) const;
  // The text position of a document position (both sides of a break give the break).
  qsizetype textPosition(qsizetype documentPosition) const;

  // The text changed: oldRange became text[oldRange.location, + newLength). A small change
  // within the window is shown there (the blocks it touched shown anew); any other shows the text
  // anew around `around` (where the caret goes). True when the text was shown anew.
  bool replaced(TextRange oldRange, qsizetype newLength, qsizetype around);
  // The document changed by itself (a path of QTextEdit), and the text took the change already:
  // oldRange became newLength characters. The run breaks around it are no longer known: the
  // caller shows the text anew soon when there were any.
  void tookDocumentChange(TextRange oldRange, qsizetype newLength);

  // The view shows text[first, last]. Whether a step would change the window, and one step:
  // one part added where the window lacks parts near what is shown, or dropped where it holds
  // more than kFarParts. `heightAbove` is the height of what was added (positive) or dropped
  // (negative) above what is shown, for the view to keep its place.
  bool wantsStep(qsizetype first, qsizetype last) const;
  // A document keeps every format it was ever given, until it is cleared: when it holds many
  // more than its blocks use (a text of a style for each paragraph, scrolled through), the step
  // shows the window anew (shownAnew) in a cleared document, at the same place.
  struct Step {
    bool changed = false;
    qreal heightAbove = 0;
    bool shownAnew = false;
  };
  Step step(qsizetype first, qsizetype last);

 private:
  bool isBlockStart(qsizetype index) const;
  bool isBlockEnd(qsizetype index) const;
  // The start of the block that holds index, and the end of the block that holds it.
  qsizetype blockStartAt(qsizetype index) const;
  qsizetype blockEndAt(qsizetype index) const;
  // Whether text[from, to) holds `parts` parts (their characters or paragraphs).
  bool spans(qsizetype from, qsizetype to, int parts) const;
  // The end of a part that starts at the block start `from`, and the start of one that ends at
  // the block end `to`.
  qsizetype partEndFrom(qsizetype from, qsizetype length, qsizetype paragraphs) const;
  qsizetype partStartBefore(qsizetype to) const;
  // The window shown anew in the cleared document.
  void showWindowAnew();
  bool holdsUnusedFormats() const;
  qreal addBefore();
  qreal dropBefore(qsizetype blockStart);
  void dropAfter(qsizetype blockEnd);
  qsizetype offset() const { return breaks_.documentPosition(start_, true); }
  qsizetype newlinesIn(qsizetype from, qsizetype to) const;
  void countNewlinesOutside();

  QTextDocument& document_;
  AttachmentDrawing attachments_;
  std::function<void()> cleared_;
  const AttributedString* text_;
  RunBreaks breaks_;
  double scale_ = 1.0;
  qsizetype start_ = 0;
  qsizetype end_ = 0;
  qsizetype newlinesBefore_ = 0;
  qsizetype newlinesAfter_ = 0;
};

}  // namespace brimwald
