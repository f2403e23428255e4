/*
 * Keeps a bounded window of a longer text in a QTextDocument and maps positions between the two.
 * The showing methods choose start_ and end_, count the newlines outside them and rebuild the
 * document; later steps insert or remove blocks at one edge and move that edge and its newline
 * count to match. breaks_ covers the whole text, not just the window, so moving the window leaves
 * it alone. documentPosition depends on breaks_, start_ and end_, so old positions must be mapped
 * before an edit updates these.
 */
#include "editor/TextParts.h"

#include <QAbstractTextDocumentLayout>
#include <QStringView>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace brimwald {

namespace {

// Stands in until the first show, so that text_ is never null and text() or holdsAll() work on an
// empty text.
const AttributedString& noText() {
  static const AttributedString none;
  return none;
}

// Where the block that holds document position `position` starts on the page.
qreal blockTop(QTextDocument& document, qsizetype position) {
  return document.documentLayout()->blockBoundingRect(document.findBlock(int(position))).top();
}

}  // namespace

TextParts::TextParts(QTextDocument& document, AttachmentDrawing attachments)
    : document_(document), attachments_(attachments), text_(&noText()) {}

void TextParts::show(const AttributedString& text, RunBreaks breaks, double scale, qsizetype around) {
  text_ = &text;
  breaks_ = std::move(breaks);
  scale_ = scale;
  showAround(around);
}

void TextParts::showStart(const AttributedString& text, RunBreaks breaks, double scale, qsizetype length) {
  text_ = &text;
  breaks_ = std::move(breaks);
  scale_ = scale;
  start_ = 0;
  end_ = partEndFrom(0, length, kFirstPartParagraphs);
  countNewlinesOutside();
  showWindowAnew();
}

void TextParts::showAround(qsizetype around, double scale) {
  scale_ = scale;
  showAround(around);
}

void TextParts::showAround(qsizetype around) {
  const AttributedString& text = *text_;
  around = std::clamp<qsizetype>(around, 0, text.length());
  // From a few paragraphs before the block that holds it, within the length of a long one.
  constexpr int kBlocksBefore = 10;
  // from - 1 lies in the block before: on its "\n", or on the last character of the run before.
  // With breaks at 8192, 12288 and 16384 and `around` 20000, from goes from 16384 to 12288 (7712
  // away) and stops there, as 8192 would be 11808 away.
  qsizetype from = blockStartAt(around);
  for (int i = 0; i < kBlocksBefore && from > 0; ++i) {
    const qsizetype before = blockStartAt(from - 1);
    if (around - before > kLongParagraphLength) break;
    from = before;
  }
  const qsizetype to = std::max(partEndFrom(from, kFirstPartLength, kFirstPartParagraphs), blockEndAt(around));
  start_ = from;
  end_ = to;
  countNewlinesOutside();
  showWindowAnew();
}

qsizetype TextParts::newlinesIn(qsizetype from, qsizetype to) const {
  if (to <= from) return 0;
  return QStringView(text_->string()).sliced(from, to - from).count(u'\n');
}

void TextParts::countNewlinesOutside() {
  newlinesBefore_ = newlinesIn(0, start_);
  newlinesAfter_ = newlinesIn(end_, text_->length());
}

void TextParts::showWindowAnew() {
  const AttributedString& text = *text_;
  QTextCursor cursor(&document_);
  cursor.beginEditBlock();
  // Cleared inside the edit: the whole document then counts as new, which Qt's layout takes in
  // steps from the event loop. Clearing also drops the formats it held.
  document_.clear();
  if (cleared_) cleared_();
  // insertDisplayText formats only the blocks it starts, so the first block gets its format here.
  cursor.setBlockFormat(displayBlockFormatAt(text, start_, breaks_, scale_));
  // At the text's end there is no character whose attributes could be taken.
  if (start_ < text.length()) cursor.setBlockCharFormat(displayCharFormat(text.attributesAt(start_), scale_));
  insertDisplayText(cursor, text, {start_, end_ - start_}, scale_, breaks_, attachments_);
  cursor.endEditBlock();
}

bool TextParts::holdsUnusedFormats() const {
  constexpr qsizetype kFormatsABlock = 8;
  constexpr qsizetype kSpareFormats = 4096;
  // For example, a document of 100 blocks is rebuilt once it holds more than 8 * 100 + 4096 = 4896
  // formats. The spare part keeps short documents from being rebuilt over a few leftovers.
  return document_.allFormats().size() > kFormatsABlock * document_.blockCount() + kSpareFormats;
}

qsizetype TextParts::documentPosition(qsizetype index, bool startOfRun) const {
  index = std::clamp(index, start_, end_);
  // When the window starts at a run break, the end of the run before it maps to -1, since that
  // separator is not in the document; the maximum makes it 0.
  return std::max<qsizetype>(0, breaks_.documentPosition(index, startOfRun) - offset());
}

qsizetype TextParts::textPosition(qsizetype documentPosition) const {
  return std::clamp(breaks_.textPosition(std::max<qsizetype>(0, documentPosition) + offset()), start_, end_);
}

bool TextParts::isBlockStart(qsizetype index) const {
  return index == 0 || text_->string().at(index - 1) == u'\n' || breaks_.contains(index);
}

bool TextParts::isBlockEnd(qsizetype index) const {
  return index == text_->length() || text_->string().at(index) == u'\n' || breaks_.contains(index);
}

qsizetype TextParts::blockStartAt(qsizetype index) const {
  // Index 0 is handled apart because lastIndexOf takes -1 as the last character and would search
  // the whole text.
  const qsizetype lineStart = index == 0 ? 0 : text_->string().lastIndexOf(u'\n', index - 1) + 1;
  // index + 1 makes the strict breakBefore include a break at index itself, which belongs to the
  // run it starts. Without a break the -1 loses to lineStart.
  return std::max(lineStart, breaks_.breakBefore(index + 1));
}

qsizetype TextParts::blockEndAt(qsizetype index) const {
  qsizetype lineEnd = text_->string().indexOf(u'\n', index);
  if (lineEnd < 0) lineEnd = text_->length();
  const qsizetype runEnd = breaks_.breakAfter(index);
  return runEnd >= 0 ? std::min(lineEnd, runEnd) : lineEnd;
}

bool TextParts::spans(qsizetype from, qsizetype to, int parts) const {
  // The length is tested first, so the newline count runs over less than `parts` parts of text.
  // For kFarParts the bounds are 49152 characters or 600 newlines.
  if (to - from >= parts * kPartLength) return true;
  if (to <= from) return false;
  return QStringView(text_->string()).sliced(from, to - from).count(u'\n') >= parts * kPartParagraphs;
}

// The limit is rounded forward to the end of its block, so a part can be longer than `length`.
// From 0 with 8192 characters and 100 paragraphs: lines of 9 characters and a "\n" end the part at
// the hundredth "\n", 999; lines of 99 and a "\n" reach 8192 first and end it at the next "\n",
// 8199.
qsizetype TextParts::partEndFrom(qsizetype from, qsizetype length, qsizetype paragraphs) const {
  const QString& text = text_->string();
  qsizetype limit = std::min(text.size(), from + length);
  qsizetype at = from;
  for (qsizetype count = 0; count < paragraphs;) {
    const qsizetype lineEnd = text.indexOf(u'\n', at);
    if (lineEnd < 0 || lineEnd >= limit) break;
    at = lineEnd + 1;
    if (++count == paragraphs) limit = lineEnd;
  }
  return blockEndAt(limit);
}

// Mirrors partEndFrom, with the limit rounded back to the start of its block. `to` is a block end,
// so a "\n" there is not counted; the hundredth one before it puts the limit just after itself.
qsizetype TextParts::partStartBefore(qsizetype to) const {
  const QString& text = text_->string();
  qsizetype limit = std::max<qsizetype>(0, to - kPartLength);
  qsizetype at = to;
  for (qsizetype count = 0; count < kPartParagraphs && at > 0;) {
    const qsizetype lineEnd = text.lastIndexOf(u'\n', at - 1);
    if (lineEnd < 0 || lineEnd < limit) break;
    at = lineEnd;
    if (++count == kPartParagraphs) limit = lineEnd + 1;
  }
  return blockStartAt(limit);
}

void TextParts::addAfter(qsizetype length) {
  const AttributedString& text = *text_;
  if (end_ >= text.length()) return;
  const bool lineEnd = text.string().at(end_) == u'\n';  // else a run break
  // Past the "\n" at end_, which closes the last block shown and would otherwise count as a
  // paragraph of the new part.
  const qsizetype to = partEndFrom(lineEnd ? end_ + 1 : end_, length, kPartParagraphs);
  QTextCursor cursor(&document_);
  cursor.beginEditBlock();
  cursor.movePosition(QTextCursor::End);
  // A "\n" at end_ is inserted with the text and starts the new block; a run break has no
  // character, so its block is started by hand.
  if (!lineEnd) {
    cursor.insertBlock(displayBlockFormatAt(text, end_, breaks_, scale_),
                       displayCharFormat(text.attributesAt(end_), scale_));
  }
  insertDisplayText(cursor, text, {end_, to - end_}, scale_, breaks_, attachments_);
  cursor.endEditBlock();
  // Counted while end_ is still the old end. The "\n" at the window's end counts as outside, so
  // this range includes the old one and leaves out the one at `to`.
  newlinesAfter_ -= newlinesIn(end_, to);
  end_ = to;
}

// Needs start_ > 0, as it reads the character before the window.
qreal TextParts::addBefore() {
  const AttributedString& text = *text_;
  const bool lineStart = text.string().at(start_ - 1) == u'\n';  // else a run break
  const qsizetype from = partStartBefore(lineStart ? start_ - 1 : start_);
  const qreal topBefore = blockTop(document_, 0);
  QTextCursor cursor(&document_);
  cursor.beginEditBlock();
  insertDisplayText(cursor, text, {from, start_ - from}, scale_, breaks_, attachments_);
  if (!lineStart) {
    cursor.insertBlock(displayBlockFormatAt(text, start_, breaks_, scale_),
                       displayCharFormat(text.attributesAt(start_), scale_));
  }
  // The first block kept the format of the block the text went into.
  QTextCursor first(&document_);
  first.setBlockFormat(displayBlockFormatAt(text, from, breaks_, scale_));
  cursor.endEditBlock();
  const qsizetype oldStart = start_;
  newlinesBefore_ -= newlinesIn(from, start_);
  start_ = from;
  // start_ has moved by now, so this finds the block that used to be first; how far its top moved
  // down is the height added.
  return blockTop(document_, documentPosition(oldStart, true)) - topBefore;
}

qreal TextParts::dropBefore(qsizetype blockStart) {
  const qsizetype position = documentPosition(blockStart, true);
  // Measured before the removal, while both blocks are still there.
  const qreal dropped = blockTop(document_, position) - blockTop(document_, 0);
  QTextCursor cursor(&document_);
  cursor.beginEditBlock();
  cursor.setPosition(int(position), QTextCursor::KeepAnchor);
  cursor.removeSelectedText();
  // Removing the text joins the kept block with the old first one, so its format is set again.
  cursor.setBlockFormat(displayBlockFormatAt(*text_, blockStart, breaks_, scale_));
  cursor.endEditBlock();
  newlinesBefore_ += newlinesIn(start_, blockStart);
  start_ = blockStart;
  return -dropped;
}

void TextParts::dropAfter(qsizetype blockEnd) {
  QTextCursor cursor(&document_);
  // The default side of a run break is the end of the run, so the separator after blockEnd is
  // removed too and no empty block is left.
  cursor.setPosition(int(documentPosition(blockEnd)));
  cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
  cursor.removeSelectedText();
  newlinesAfter_ += newlinesIn(blockEnd, end_);
  end_ = blockEnd;
}

bool TextParts::wantsStep(qsizetype first, qsizetype last) const {
  first = std::clamp(first, start_, end_);
  last = std::clamp(last, first, end_);
  return (start_ > 0 && !spans(start_, first, kNearParts)) || (end_ < text_->length() && !spans(last, end_, kNearParts)) ||
         spans(start_, first, kFarParts) || spans(last, end_, kFarParts);
}

// Makes at most one change a call: missing parts are added before far ones are dropped, and above
// comes before below.
TextParts::Step TextParts::step(qsizetype first, qsizetype last) {
  first = std::clamp(first, start_, end_);
  last = std::clamp(last, first, end_);
  const QString& text = text_->string();
  if (start_ > 0 && !spans(start_, first, kNearParts)) return {true, addBefore()};
  if (end_ < text.size() && !spans(last, end_, kNearParts)) {
    addAfter(kPartLength);
    return {true, 0};
  }
  if (spans(start_, first, kFarParts)) {
    // Keeps kNearParts parts before the block of the first character shown.
    qsizetype keep = blockStartAt(first);
    for (int i = 0; i < kNearParts && keep > start_; ++i) {
      // partStartBefore wants a block end: the "\n" before keep, or keep itself at a run break.
      keep = partStartBefore(text.at(keep - 1) == u'\n' ? keep - 1 : keep);
    }
    if (keep > start_) {
      const qreal dropped = dropBefore(keep);
      if (!holdsUnusedFormats()) return {true, dropped};
      showWindowAnew();
      return {true, dropped, true};
    }
  }
  if (spans(last, end_, kFarParts)) {
    qsizetype keep = blockEndAt(last);
    for (int i = 0; i < kNearParts && keep < end_; ++i) {
      keep = partEndFrom(text.at(keep) == u'\n' ? keep + 1 : keep, kPartLength, kPartParagraphs);
    }
    if (keep < end_) {
      dropAfter(keep);
      if (!holdsUnusedFormats()) return {true, 0};
      showWindowAnew();
      return {true, 0, true};
    }
  }
  return {};
}

// On entry text_ already holds the new text, while breaks_, start_ and end_ still describe the old
// one. The newline counts need no change for an edit shown in place, as they cover only what lies
// outside the window.
bool TextParts::replaced(TextRange oldRange, qsizetype newLength, qsizetype around) {
  const AttributedString& text = *text_;
  const QString& characters = text.string();
  const qsizetype delta = newLength - oldRange.length;
  if (newLength >= kLargeInsertion || !holds(oldRange)) {
    breaks_ = RunBreaks(runBreaksIn(characters, 0, characters.size()));
    showAround(around);
    return true;
  }
  // The blocks the edit touched, in the new text: from the boundary before it (a paragraph's
  // start or a run break) to the one after it (a paragraph's end or a run break). Their length
  // is bounded, so is the work, however long the paragraph.
  const qsizetype breakBefore = breaks_.breakBefore(oldRange.location);
  const qsizetype breakAfter = breaks_.breakAfter(oldRange.end());
  const qsizetype breakAfterNew = breakAfter < 0 ? -1 : breakAfter + delta;
  auto boundaryBefore = [&](qsizetype index, qsizetype runBreak) {
    while (index > 0 && index > runBreak && characters.at(index - 1) != u'\n') --index;
    return index;
  };
  auto boundaryAfter = [&](qsizetype index, qsizetype runBreak) {
    while (index < characters.size() && index != runBreak && characters.at(index) != u'\n') ++index;
    return index;
  };
  qsizetype start = boundaryBefore(oldRange.location, breakBefore);
  qsizetype end = boundaryAfter(oldRange.location + newLength, breakAfterNew);
  // A run that became short joins its neighbour.
  if (end - start < kShortRunLength) {
    // Only runs are joined, the following one first; a short paragraph without a break at either
    // side stays as it is. A missing break is -1 and never equals a boundary.
    if (end == breakAfterNew) {
      const qsizetype next = breaks_.breakAfter(breakAfter);
      end = boundaryAfter(end + 1, next < 0 ? -1 : next + delta);
    } else if (start == breakBefore && start > 0) {
      start = boundaryBefore(start - 1, breaks_.breakBefore(start));
    }
  }
  const std::vector<qsizetype> inside = runBreaksIn(characters, start, end);
  // start lies before the edit and is the same in both texts; end is taken back by delta to
  // compare it with the old window.
  if (start < start_ || end - delta > end_) {
    // The change reaches past the window: the text around it shown anew.
    breaks_.replace(start, end - delta, delta, inside);
    showAround(around);
    return true;
  }
  QTextCursor cursor(&document_);
  cursor.beginEditBlock();
  if (breaks_.isEmpty() && inside.empty()) {
    // No long paragraph: the range alone.
    cursor.setPosition(int(documentPosition(oldRange.location)));
    cursor.setPosition(int(documentPosition(oldRange.end())), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    // Moved only after the removal, whose positions are clamped to the old window.
    end_ += delta;
    insertDisplayText(cursor, text, {oldRange.location, newLength}, scale_, breaks_, attachments_);
    start = oldRange.location;
  } else {
    // From the start of the first run to the end of the last, so that the separators around the
    // touched blocks stay.
    cursor.setPosition(int(documentPosition(start, true)));
    cursor.setPosition(int(documentPosition(end - delta)), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    // After the old positions were mapped, and before the insertion, which starts blocks at the
    // new breaks.
    breaks_.replace(start, end - delta, delta, inside);
    end_ += delta;
    insertDisplayText(cursor, text, {start, end - start}, scale_, breaks_, attachments_);
  }
  // The text inserted took the format of the block it went into.
  const QTextBlock block = document_.findBlock(int(documentPosition(start, true)));
  QTextCursor format(block);
  format.setBlockFormat(displayBlockFormatAt(text, textPosition(block.position()), breaks_, scale_));
  cursor.endEditBlock();
  return false;
}

// Only the bookkeeping follows here, as the document already shows the change. Breaks strictly
// inside the old range are dropped, and those at or after its end move by delta.
void TextParts::tookDocumentChange(TextRange oldRange, qsizetype newLength) {
  const qsizetype delta = newLength - oldRange.length;
  end_ += delta;
  if (!breaks_.isEmpty()) breaks_.replace(oldRange.location, oldRange.end(), delta, {});
}

}  // namespace brimwald
