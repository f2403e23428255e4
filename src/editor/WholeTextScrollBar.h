#pragma once
// The vertical scroll bar of a text view that shows a long text in parts (editor/TextParts.h):
// it stands for the whole text, not for the blocks the document holds. The editor's text view
// (editor/TextView.h) and the tray's preview (app/StatusViewController.h) each have one.
//
// While the document holds the whole text (a short note, the common case) this bar is hidden
// and the view's own scroll bar serves, exact. While it holds a window of the text, the view's
// own bar is hidden (it still places the document in the viewport) and this one stands beside
// the viewport, in a margin the view keeps free for it:
// - its range is the whole text's estimated height: the estimated height of the text before
//   the window, the window's real height and the estimated height of the text after it;
// - its value is the estimated height before the window plus the view's own value, so that it
//   follows every scroll within the window (wheel, keys, the caret) and is what is shown;
// - a move of it (drag, a click on the track, the wheel over it) that stays within the window
//   scrolls the view's own bar; one that leaves it shows the text anew around the text position
//   at that height (the view's showAround) and places the view there.
//
// The estimate: a "\n" counts a line, and each character the share of a wrapped line that the
// window's own layout shows (lines beyond one a block, per character), both at the window's
// height per line. It is measured over the window when the text is shown anew other than by
// this bar (a new text, Ctrl+End, a search, a new scale) and when the view's width changed; a
// window laid out once is bounded, and the text outside it is only counted (TextParts keeps the
// counts). Between two measures the thumb moves only by what is scrolled, and by the difference
// between a part's estimate and its layout when a part is added or dropped above what is shown.
//
// Main thread only.

#include <QScrollBar>

#include <functional>

class QTextEdit;

namespace brimwald {

class TextParts;

class WholeTextScrollBar : public QScrollBar {
 public:
  struct ViewHooks {
    // Shows the view's text anew around a text position, as the view does (its selection kept).
    std::function<void(qsizetype)> showAround;
    // Keeps `width` free at the right of the viewport (QAbstractScrollArea::setViewportMargins).
    std::function<void(int)> setRightMargin;
  };

  WholeTextScrollBar(QTextEdit& view, const TextParts& parts, ViewHooks hooks);

  // The view showed its text anew (a new text, another place, a new scale): the window is laid
  // out, measured (unless this bar asked for it), and the bar follows it.
  void textShownAnew();
  // A part was added or dropped: the bar follows.
  void partsChanged();

  // The scroll bar the user sees: this one while the text is shown in parts, else the view's own.
  QScrollBar* shownBar();

  // The estimated heights of the text before and after the window, in document units.
  qreal heightBefore() const;
  qreal heightAfter() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Range, steps and value from the view's own bar and the estimate.
  void follow();
  // Shown or hidden as the parts ask, the view's own bar the other way round.
  void showAsNeeded();
  void place();
  // Lays out what the document holds (Qt lays out a cleared document in steps from the event
  // loop), and gives the view's own bar the height.
  void layOutWindow();
  void measure();
  // The user moved this bar to `value`.
  void moveTo(int value);
  // The text position whose estimated top is `height` from the top of the text.
  qsizetype positionAtHeight(qreal height) const;
  qsizetype positionForward(qsizetype from, qreal height) const;
  qsizetype positionBackward(qsizetype to, qreal height) const;
  struct Measure {
    qreal lineHeight = 0;
    qreal wrapsPerCharacter = 0;
    qreal estimate(qsizetype newlines, qsizetype characters) const;
  };
  Measure currentMeasure() const;
  int offsetBefore() const;

  QTextEdit& view_;
  const TextParts& parts_;
  ViewHooks hooks_;
  Qt::ScrollBarPolicy viewPolicy_;
  bool shownInParts_ = false;
  bool following_ = false;
  bool moving_ = false;
  bool switchPending_ = false;
  bool measurePending_ = false;
  // The measure: the height of a line and the lines beyond the first of a block per character.
  qreal lineHeight_ = 0;
  qreal wrapsPerCharacter_ = 0;
  int measuredWidth_ = -1;
};

}  // namespace brimwald
