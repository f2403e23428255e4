/*
 * Makes one scroll bar stand for a text of which the document holds only a window, by adding
 * estimated heights for the text outside it. Signals run both ways: follow() copies the state of
 * the view's own bar into this one, and moveTo() turns a user's move into a scroll or a new
 * window. The flag following_ keeps the first from setting off the second. The estimates rest on a
 * line height and a wrap rate that measure() takes from the laid-out window, so layOutWindow() has
 * to run before it.
 */
#include "editor/WholeTextScrollBar.h"

#include "editor/TextParts.h"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QStringView>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>

#include <algorithm>
#include <climits>
#include <cmath>

namespace brimwald {

namespace {

// Far below what a scroll bar's arithmetic (value + page step) could overflow.
constexpr qreal kLargestHeight = INT_MAX / 4;

// The clamp comes first, so the conversion to int cannot overflow however long the text is.
int rounded(qreal height) { return int(std::lround(std::clamp<qreal>(height, 0, kLargestHeight))); }

}  // namespace

WholeTextScrollBar::WholeTextScrollBar(QTextEdit& view, const TextParts& parts, ViewHooks hooks)
    : QScrollBar(Qt::Vertical, &view),
      view_(view),
      parts_(parts),
      hooks_(std::move(hooks)),
      viewPolicy_(view.verticalScrollBarPolicy()) {
  setObjectName(QStringLiteral("wholeTextScrollBar"));
  hide();
  QScrollBar* own = view_.verticalScrollBar();
  connect(own, &QScrollBar::valueChanged, this, [this] { follow(); });
  connect(own, &QScrollBar::rangeChanged, this, [this] { follow(); });
  connect(this, &QScrollBar::valueChanged, this, [this](int value) {
    if (!following_) moveTo(value);
  });
  // Lets eventFilter() see the view's resizes.
  view_.installEventFilter(this);
}

// While moving_ is set, the new window was asked for by this bar, and the old measure is kept so
// that the scale does not change under the user's drag.
void WholeTextScrollBar::textShownAnew() {
  showAsNeeded();
  if (shownInParts_) {
    layOutWindow();
    if (!moving_) measure();
  }
  follow();
}

void WholeTextScrollBar::partsChanged() {
  showAsNeeded();
  follow();
}

QScrollBar* WholeTextScrollBar::shownBar() { return shownInParts_ ? this : view_.verticalScrollBar(); }

bool WholeTextScrollBar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &view_ && event->type() == QEvent::Resize) {
    place();
    // A new width wraps the text anew: measured again once the view took it.
    if (shownInParts_ && !measurePending_) {
      measurePending_ = true;
      QMetaObject::invokeMethod(
          this,
          [this] {
            measurePending_ = false;
            if (!shownInParts_ || view_.viewport()->width() == measuredWidth_) return;
            layOutWindow();
            measure();
            follow();
          },
          Qt::QueuedConnection);
    }
  }
  return QScrollBar::eventFilter(watched, event);
}

void WholeTextScrollBar::place() {
  const QRect area = view_.contentsRect();
  const int width = sizeHint().width();
  // QRect::right() is the last column inside the area, hence the + 1: for columns 0 to 299 and a
  // width of 15, the bar starts at 285.
  setGeometry(area.right() - width + 1, area.top(), width, area.height());
}

void WholeTextScrollBar::showAsNeeded() {
  const bool inParts = !parts_.holdsAll();
  if (inParts == shownInParts_) return;
  shownInParts_ = inParts;
  if (inParts) {
    view_.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    hooks_.setRightMargin(sizeHint().width());
    place();
    show();
  } else {
    hide();
    hooks_.setRightMargin(0);
    // Gives back the policy the view had when this bar was constructed.
    view_.setVerticalScrollBarPolicy(viewPolicy_);
  }
}

void WholeTextScrollBar::layOutWindow() {
  QTextDocument* document = view_.document();
  // Asking for the last block's rectangle forces the layout through to the end; the result itself
  // is not needed.
  document->documentLayout()->blockBoundingRect(document->lastBlock());
  // The view's bar takes the new height now (Qt tells it from the event loop).
  QMetaObject::invokeMethod(&view_, "_q_adjustScrollbars", Qt::DirectConnection);
}

// With 100 blocks in 120 lines, 4000 characters and a height of 2400, a line is 20 high and a
// character adds 20 / 4000 = 0.005 wrapped lines. Without any laid-out line or height, the earlier
// measure stays.
void WholeTextScrollBar::measure() {
  const QTextDocument* document = view_.document();
  qsizetype lines = 0;
  qsizetype blocks = 0;
  qsizetype characters = 0;
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
    const QTextLayout* layout = block.layout();
    if (!layout || layout->lineCount() == 0) continue;
    lines += layout->lineCount();
    ++blocks;
    characters += block.length();
  }
  if (lines == 0) return;
  const QAbstractTextDocumentLayout* layout = document->documentLayout();
  const qreal height =
      layout->blockBoundingRect(document->lastBlock()).bottom() - layout->blockBoundingRect(document->begin()).top();
  if (height <= 0) return;
  lineHeight_ = height / qreal(lines);
  wrapsPerCharacter_ = characters > 0 ? qreal(lines - blocks) / qreal(characters) : 0;
  measuredWidth_ = view_.viewport()->width();
}

WholeTextScrollBar::Measure WholeTextScrollBar::currentMeasure() const {
  if (lineHeight_ > 0) return {lineHeight_, wrapsPerCharacter_};
  // Not measured yet: a line of the view's font, as many characters a line as fit.
  const QFontMetricsF metrics(view_.document()->defaultFont());
  // An average width of 8 in a viewport of 400 gives 0.02, one wrapped line per 50 characters.
  return {metrics.lineSpacing(), metrics.averageCharWidth() / std::max(1, view_.viewport()->width())};
}

// At 20 per line and 0.005 wraps per character, 10 newlines and 1000 characters give 20 x (10 + 5)
// = 300.
qreal WholeTextScrollBar::Measure::estimate(qsizetype newlines, qsizetype characters) const {
  return std::min(kLargestHeight, lineHeight * (qreal(newlines) + qreal(characters) * wrapsPerCharacter));
}

qreal WholeTextScrollBar::heightBefore() const {
  if (parts_.holdsAll()) return 0;
  return currentMeasure().estimate(parts_.newlinesBefore(), parts_.start());
}

qreal WholeTextScrollBar::heightAfter() const {
  if (parts_.holdsAll()) return 0;
  return currentMeasure().estimate(parts_.newlinesAfter(), parts_.text().length() - parts_.end());
}

int WholeTextScrollBar::offsetBefore() const { return rounded(heightBefore()); }

void WholeTextScrollBar::follow() {
  if (!parts_.holdsAll() != shownInParts_ && !switchPending_) {
    // Not from within the view's own bar's signals: showing this bar lays the viewport out.
    switchPending_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          switchPending_ = false;
          // The parts may have changed back before the queued call ran.
          if (!parts_.holdsAll() == shownInParts_) return;
          textShownAnew();
        },
        Qt::QueuedConnection);
  }
  const QScrollBar* own = view_.verticalScrollBar();
  const int before = offsetBefore();
  const int after = rounded(heightAfter());
  // Setting the range or the value emits valueChanged, which would otherwise reach moveTo() as if
  // the user had moved the bar.
  following_ = true;
  // With 3000 before, an own maximum of 800 and 5000 after, the range is 0 to 8800, and an own
  // value of 200 shows as 3200.
  setRange(0, rounded(qreal(before) + own->maximum() + after));
  setPageStep(own->pageStep());
  setSingleStep(own->singleStep());
  setValue(before + own->value());
  following_ = false;
}

void WholeTextScrollBar::moveTo(int value) {
  QScrollBar* own = view_.verticalScrollBar();
  if (parts_.holdsAll()) {
    own->setValue(value);
    return;
  }
  // Within the window: the view scrolls as it would, and the parts follow from the event loop.
  const int before = offsetBefore();
  if (value >= before && value - before <= own->maximum()) {
    own->setValue(value - before);
    return;
  }
  // Away from it: the text around the place at that height, shown at the same height.
  const qsizetype at = positionAtHeight(value);
  moving_ = true;
  hooks_.showAround(at);
  moving_ = false;
  layOutWindow();
  // offsetBefore() is asked again because the window has moved, and the clamp absorbs the gap
  // between estimated and real heights.
  own->setValue(std::clamp(value - offsetBefore(), 0, own->maximum()));
  follow();
}

// Walks from the nearest known position to keep the scan short. With 3000 before the window,
// height 1000 is sought from the top and 2500 by going back 500 from the window.
qsizetype WholeTextScrollBar::positionAtHeight(qreal height) const {
  const qsizetype length = parts_.text().length();
  const qreal before = heightBefore();
  if (height < before) {
    // From whichever end of the text before the window is nearer.
    if (height < before / 2) return positionForward(0, height);
    return positionBackward(parts_.start(), before - height);
  }
  const qreal windowEnd = before + view_.document()->documentLayout()->documentSize().height();
  const qreal after = heightAfter();
  // A move past the own bar's maximum can still fall within the window's last page; the window's
  // end is then the place to show.
  if (height < windowEnd) return parts_.end();
  if (height - windowEnd < after / 2) return positionForward(parts_.end(), height - windowEnd);
  return positionBackward(length, windowEnd + after - height);
}

// Adds up whole paragraphs until the next one would pass the height, then goes into that one by
// characters.
qsizetype WholeTextScrollBar::positionForward(qsizetype from, qreal height) const {
  const QStringView text(parts_.text().string());
  const Measure measure = currentMeasure();
  const qreal perCharacter = measure.estimate(0, 1);
  qreal reached = 0;
  qsizetype at = from;
  while (at < text.size()) {
    qsizetype lineEnd = text.indexOf(u'\n', at);
    if (lineEnd < 0) lineEnd = text.size();
    const qreal next = reached + measure.estimate(lineEnd < text.size() ? 1 : 0, lineEnd - at);
    if (next > height) {
      // Within this paragraph, by its characters.
      const qsizetype into = perCharacter > 0 ? qsizetype((height - reached) / perCharacter) : 0;
      // The paragraph's newline counts as a full line of height but has no characters to match, so
      // the quotient can overshoot and is held at the paragraph's end.
      return std::min(at + into, lineEnd);
    }
    reached = next;
    at = lineEnd + 1;
  }
  return text.size();
}

// The mirror of positionForward(), measuring up from `to`. The search for a paragraph's start
// begins at `at - 2` to step over the newline that ends it; finding none gives -1 + 1 = 0, the
// start of the text.
qsizetype WholeTextScrollBar::positionBackward(qsizetype to, qreal height) const {
  const QStringView text(parts_.text().string());
  const Measure measure = currentMeasure();
  const qreal perCharacter = measure.estimate(0, 1);
  qreal reached = 0;
  qsizetype at = to;
  while (at > 0) {
    // text[lineStart, at) ends a paragraph whose "\n" is at - 1 (or the window's start).
    const qsizetype lineStart = at > 1 ? text.lastIndexOf(u'\n', at - 2) + 1 : 0;
    const qreal next = reached + measure.estimate(1, at - lineStart);
    if (next >= height) {
      const qsizetype into = perCharacter > 0 ? qsizetype((height - reached) / perCharacter) : 0;
      return std::max(at - 1 - into, lineStart);
    }
    reached = next;
    at = lineStart;
  }
  return 0;
}

}  // namespace brimwald
