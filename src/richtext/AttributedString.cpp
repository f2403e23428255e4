/*
 * Keeps rich text as one string and a sorted list of runs, each holding only its start and a
 * shared, immutable set of attributes; a run ends where the next one starts. Non-empty text has
 * its first run at 0, empty text has no runs, and neighbouring runs differ. Larger edits clip the
 * range, split the runs at both of its ends, change what lies between and then coalesce equal
 * neighbours. The builder reaches the same form piece by piece, closing a run when the attributes
 * change, until finish hands the text over.
 */
#include "richtext/AttributedString.h"

#include <QStringList>

#include <algorithm>

namespace brimwald {

namespace {

// A static object, because attributesAt hands out a reference that must outlive the call.
const Attributes& emptyAttributes() {
  static const Attributes empty;
  return empty;
}

bool equalAttributes(const std::shared_ptr<const Attributes>& a, const std::shared_ptr<const Attributes>& b) {
  return a == b || *a == *b;
}

QString colorText(const std::optional<RgbaColor>& c) {
  if (!c) return QStringLiteral("-");
  return QStringLiteral("#%1%2%3%4")
      .arg(c->red, 2, 16, QLatin1Char('0'))
      .arg(c->green, 2, 16, QLatin1Char('0'))
      .arg(c->blue, 2, 16, QLatin1Char('0'))
      .arg(c->alpha, 2, 16, QLatin1Char('0'));
}

QString describeAttributes(const Attributes& a) {
  QStringList parts;
  if (a.font) {
    parts << QStringLiteral("font=%1/%2/w%3%4/%5pt")
                 .arg(a.font->family, a.font->face)
                 .arg(a.font->weight)
                 .arg(a.font->italic ? QStringLiteral("/italic") : QString())
                 .arg(a.font->pointSize);
  }
  if (a.foregroundColor) parts << QStringLiteral("fg=") + colorText(a.foregroundColor);
  if (a.backgroundColor) parts << QStringLiteral("bg=") + colorText(a.backgroundColor);
  if (a.underline != UnderlineStyle::None) parts << QStringLiteral("ul=%1").arg(int(a.underline));
  if (a.strikethrough != StrikethroughStyle::None) parts << QStringLiteral("st=%1").arg(int(a.strikethrough));
  if (!a.link.isEmpty()) parts << QStringLiteral("link=") + a.link;
  const ParagraphStyle& p = a.paragraphStyle;
  if (!(p == ParagraphStyle{})) {
    QString tabs;
    for (const TabStop& t : p.tabStops) tabs += QStringLiteral("%1:%2,").arg(t.location).arg(int(t.alignment));
    parts << QStringLiteral("para{al=%1 dir=%2 lh=%3..%4 sp=%5/%6 ind=%7/%8/%9 tabs=%10}")
                 .arg(int(p.alignment))
                 .arg(int(p.baseWritingDirection))
                 .arg(p.minimumLineHeight)
                 .arg(p.maximumLineHeight)
                 .arg(p.paragraphSpacingBefore)
                 .arg(p.paragraphSpacing)
                 .arg(p.headIndent)
                 .arg(p.firstLineHeadIndent)
                 .arg(p.tailIndent)
                 .arg(tabs);
  }
  if (a.attachment) {
    QString size = a.attachment->imageSize
                       ? QStringLiteral("%1x%2").arg(a.attachment->imageSize->width).arg(a.attachment->imageSize->height)
                       : QStringLiteral("-");
    parts << QStringLiteral("attachment=%1(%2 bytes, %3)").arg(a.attachment->fileName).arg(a.attachment->contents.size()).arg(size);
  }
  return parts.join(QLatin1Char(' '));
}

}  // namespace

AttributedString::AttributedString(const QString& text, const Attributes& attributes) : text_(text) {
  if (!text_.isEmpty()) runs_.push_back({0, std::make_shared<const Attributes>(attributes)});
}

AttributedString AttributedString::fromAttachment(std::shared_ptr<const TextAttachment> attachment,
                                                  const Attributes& attributes) {
  Attributes withAttachment = attributes;
  withAttachment.attachment = std::move(attachment);
  return AttributedString(QString(QChar(kAttachmentCharacter)), withAttachment);
}

// Brings a range into the text: with length 10, {-2, 5} becomes {0, 3}, {8, 5} becomes {8, 2}, and
// a negative length gives an empty range.
TextRange AttributedString::clip(TextRange range) const {
  qsizetype start = std::clamp<qsizetype>(range.location, 0, length());
  qsizetype end = std::clamp<qsizetype>(range.length < 0 ? start : range.location + range.length, start, length());
  return {start, end - start};
}

// upper_bound finds the first run that starts after index, and the one before it holds index: with
// starts 0, 4, 9, index 4 gives run 1. Needs index >= 0 and at least one run, otherwise the answer
// is -1.
qsizetype AttributedString::runIndexAt(qsizetype index) const {
  auto it = std::upper_bound(runs_.begin(), runs_.end(), index,
                             [](qsizetype value, const StoredRun& run) { return value < run.start; });
  return qsizetype(it - runs_.begin()) - 1;
}

qsizetype AttributedString::runEnd(std::size_t i) const {
  return i + 1 < runs_.size() ? runs_[i + 1].start : length();
}

// Outside the text the answer is empty attributes with an empty range at the nearer end. Inside
// it, the reference points into the run's shared object, so it is not to be kept across an edit.
const Attributes& AttributedString::attributesAt(qsizetype index, TextRange* effectiveRange) const {
  if (index < 0 || index >= length()) {
    if (effectiveRange) *effectiveRange = {index < 0 ? 0 : length(), 0};
    return emptyAttributes();
  }
  qsizetype i = runIndexAt(index);
  if (effectiveRange) *effectiveRange = {runs_[i].start, runEnd(i) - runs_[i].start};
  return *runs_[i].attributes;
}

// Widens from the run at index over neighbours that agree in this one attribute, since a
// difference in another one also splits runs. With bold at 0 to 3 and bold underlined at 3 to 8,
// the font at 1 holds over 0 to 8.
TextRange AttributedString::effectiveRange(AttributeKey key, qsizetype index, TextRange limit) const {
  limit = clip(limit);
  if (!limit.contains(index)) return {index, 0};
  const qsizetype at = runIndexAt(index);
  const Attributes& value = *runs_[at].attributes;
  qsizetype first = at;
  while (first > 0 && runs_[first].start > limit.location &&
         sameAttribute(key, *runs_[first - 1].attributes, value)) {
    --first;
  }
  std::size_t last = std::size_t(at);
  while (last + 1 < runs_.size() && runEnd(last) < limit.end() &&
         sameAttribute(key, *runs_[last + 1].attributes, value)) {
    ++last;
  }
  qsizetype start = std::max(runs_[first].start, limit.location);
  qsizetype end = std::min(runEnd(last), limit.end());
  return {start, end - start};
}

std::vector<AttributedString::Run> AttributedString::runs(TextRange range) const {
  range = clip(range);
  std::vector<Run> result;
  if (range.length == 0) return result;
  for (std::size_t i = std::size_t(runIndexAt(range.location)); i < runs_.size() && runs_[i].start < range.end(); ++i) {
    qsizetype start = std::max(runs_[i].start, range.location);
    qsizetype end = std::min(runEnd(i), range.end());
    result.push_back({{start, end - start}, runs_[i].attributes});
  }
  return result;
}

// Makes a run start at position and answers its index, or the number of runs at the end of the
// text. Starts 0, 5 split at 3 become 0, 3, 5 with answer 1. Both halves share one attribute
// object, so the caller has to coalesce afterwards. Of two splits the lower goes first, so that
// the second leaves its index right.
std::size_t AttributedString::splitAt(qsizetype position) {
  if (position >= length()) return runs_.size();
  qsizetype i = runIndexAt(position);
  if (runs_[i].start == position) return std::size_t(i);
  runs_.insert(runs_.begin() + i + 1, StoredRun{position, runs_[i].attributes});
  return std::size_t(i + 1);
}

// Merges runs from first to last into the one before them when equal, so the borders before first
// and before last are both covered. Callers pass the index after the changed runs as last.
void AttributedString::coalesce(std::size_t first, std::size_t last) {
  if (runs_.empty()) return;
  first = std::max<std::size_t>(first, 1);
  last = std::min(last, runs_.size() - 1);
  // Backwards, so that an erase does not move the runs still to be looked at.
  for (std::size_t i = last; i >= first && i > 0; --i) {
    if (equalAttributes(runs_[i - 1].attributes, runs_[i].attributes)) runs_.erase(runs_.begin() + i);
  }
}

void AttributedString::modifyAttributes(TextRange range, const std::function<void(Attributes&)>& edit) {
  range = clip(range);
  if (range.length == 0) return;
  std::size_t first = splitAt(range.location);
  std::size_t end = splitAt(range.end());
  std::shared_ptr<const Attributes> lastIn, lastOut;
  for (std::size_t i = first; i < end; ++i) {
    // A run with the same object as the one before gets the same result without a second call of
    // edit, which must therefore depend on nothing but its argument.
    if (lastIn && runs_[i].attributes == lastIn) {
      runs_[i].attributes = lastOut;
      continue;
    }
    lastIn = runs_[i].attributes;
    Attributes changed = *lastIn;
    edit(changed);
    lastOut = std::make_shared<const Attributes>(std::move(changed));
    runs_[i].attributes = lastOut;
  }
  coalesce(first, end);
}

void AttributedString::setAttributes(TextRange range, const Attributes& attributes) {
  range = clip(range);
  if (range.length == 0) return;
  std::size_t first = splitAt(range.location);
  std::size_t end = splitAt(range.end());
  runs_.erase(runs_.begin() + first + 1, runs_.begin() + end);
  runs_[first].attributes = std::make_shared<const Attributes>(attributes);
  coalesce(first, first + 1);
}

// This and the next setters leave clipping, splitting and merging to modifyAttributes and change
// one field each; an absent font or color takes the attribute off.
void AttributedString::setFont(TextRange range, const std::optional<Font>& font) {
  modifyAttributes(range, [&](Attributes& a) { a.font = font; });
}
void AttributedString::setForegroundColor(TextRange range, const std::optional<RgbaColor>& color) {
  modifyAttributes(range, [&](Attributes& a) { a.foregroundColor = color; });
}
void AttributedString::setBackgroundColor(TextRange range, const std::optional<RgbaColor>& color) {
  modifyAttributes(range, [&](Attributes& a) { a.backgroundColor = color; });
}
void AttributedString::setUnderline(TextRange range, UnderlineStyle style) {
  modifyAttributes(range, [&](Attributes& a) { a.underline = style; });
}
void AttributedString::setStrikethrough(TextRange range, StrikethroughStyle style) {
  modifyAttributes(range, [&](Attributes& a) { a.strikethrough = style; });
}
void AttributedString::setLink(TextRange range, const QString& link) {
  modifyAttributes(range, [&](Attributes& a) { a.link = link; });
}
void AttributedString::setParagraphStyle(TextRange range, const ParagraphStyle& style) {
  modifyAttributes(range, [&](Attributes& a) { a.paragraphStyle = style; });
}
void AttributedString::addAttribute(TextRange range, AttributeKey key, const Attributes& source) {
  modifyAttributes(range, [&](Attributes& a) { copyAttribute(key, a, source); });
}
void AttributedString::removeAttribute(TextRange range, AttributeKey key) {
  modifyAttributes(range, [&](Attributes& a) { clearAttribute(key, a); });
}

// Plain text takes the attributes of the first character replaced, for an insertion those of the
// character before it, and at position 0 those of the first character.
void AttributedString::replaceCharacters(TextRange range, const QString& text) {
  range = clip(range);
  Attributes inherited;
  if (range.length > 0) {
    inherited = attributesAt(range.location);
  } else if (range.location > 0) {
    inherited = attributesAt(range.location - 1);
  } else if (length() > 0) {
    inherited = attributesAt(0);
  }
  // Text put beside or over an attachment must not carry that attachment on.
  inherited.attachment.reset();
  replaceCharacters(range, AttributedString(text, inherited));
}

void AttributedString::replaceCharacters(TextRange range, const AttributedString& text) {
  range = clip(range);
  // Inserting a text into itself would read text.runs_ while changing it.
  if (&text == this) {
    AttributedString copy = text;
    replaceCharacters(range, copy);
    return;
  }
  const qsizetype delta = text.length() - range.length;
  // Typing and deleting within one run (the runs stay, those after it move): a text of very
  // many runs is not taken apart and put together again for each key.
  if (!runs_.empty() && range.location > 0 && text.runs_.size() <= 1) {
    // The range starts after 0, so this run keeps at least one character, no run disappears and no
    // merging is needed. With starts 0, 5, 9, putting 3 characters for the one at 2 gives 0, 7,
    // 11.
    const qsizetype i = runIndexAt(range.location - 1);
    // The run of the character before the range holds all of it, and the text takes its attributes.
    const bool within = range.end() <= runEnd(std::size_t(i)) &&
                        (text.runs_.empty() || equalAttributes(runs_[std::size_t(i)].attributes, text.runs_.front().attributes));
    if (within) {
      text_.replace(range.location, range.length, text.text_);
      for (std::size_t j = std::size_t(i) + 1; j < runs_.size(); ++j) runs_[j].start += delta;
      return;
    }
  }
  // splitAt measures against the old length, so text_ is replaced only after the runs are cut.
  std::size_t first = splitAt(range.location);
  std::size_t end = splitAt(range.end());
  runs_.erase(runs_.begin() + first, runs_.begin() + end);
  for (std::size_t i = first; i < runs_.size(); ++i) runs_[i].start += delta;
  std::vector<StoredRun> inserted = text.runs_;
  for (StoredRun& run : inserted) run.start += range.location;
  runs_.insert(runs_.begin() + first, inserted.begin(), inserted.end());
  text_.replace(range.location, range.length, text.text_);
  // Checks both seams of the inserted runs; when nothing was inserted, it is the one seam where
  // the range was.
  coalesce(first, first + inserted.size());
}

void AttributedString::append(const QString& text, const Attributes& attributes) {
  append(AttributedString(text, attributes));
}

AttributedString AttributedString::substring(TextRange range) const {
  range = clip(range);
  AttributedString result;
  result.text_ = text_.mid(range.location, range.length);
  for (const Run& run : runs(range)) result.runs_.push_back({run.range.location - range.location, run.attributes});
  return result;
}

std::vector<AttributedString::AttachmentAt> AttributedString::attachments() const {
  std::vector<AttachmentAt> result;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    const auto& attachment = runs_[i].attributes->attachment;
    if (!attachment) continue;
    for (qsizetype p = runs_[i].start; p < runEnd(i); ++p) {
      if (text_.at(p).unicode() == kAttachmentCharacter) result.push_back({p, attachment});
    }
  }
  return result;
}

bool AttributedString::containsAttachments() const {
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    if (!runs_[i].attributes->attachment) continue;
    for (qsizetype p = runs_[i].start; p < runEnd(i); ++p) {
      if (text_.at(p).unicode() == kAttachmentCharacter) return true;
    }
  }
  return false;
}

// Comparing run by run works because equal neighbours are merged: equal texts have their runs cut
// at the same places.
bool operator==(const AttributedString& a, const AttributedString& b) {
  if (a.text_ != b.text_ || a.runs_.size() != b.runs_.size()) return false;
  for (std::size_t i = 0; i < a.runs_.size(); ++i) {
    if (a.runs_[i].start != b.runs_[i].start || !equalAttributes(a.runs_[i].attributes, b.runs_[i].attributes)) {
      return false;
    }
  }
  return true;
}

QString AttributedString::debugDescription() const {
  QString out;
  for (const Run& run : runs()) {
    QString piece = text_.mid(run.range.location, run.range.length);
    piece.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    piece.replace(QChar(kAttachmentCharacter), QStringLiteral("<FFFC>"));
    out += QStringLiteral("[%1,+%2] \"%3\" {%4}\n")
               .arg(run.range.location)
               .arg(run.range.length)
               .arg(piece, describeAttributes(*run.attributes));
  }
  return out;
}

// Gives the text added since currentStart_ the current attributes. Without new text nothing
// happens, so no empty run arises; when the last run is equal, it simply grows, as its end is not
// stored.
void AttributedStringBuilder::closeRun() {
  const qsizetype end = result_.text_.size();
  if (end == currentStart_) return;
  auto& runs = result_.runs_;
  if (runs.empty() || !equalAttributes(runs.back().attributes, current_)) {
    runs.push_back({currentStart_, current_});
  }
  currentStart_ = end;
}

void AttributedStringBuilder::setAttributes(std::shared_ptr<const Attributes> attributes) {
  closeRun();
  current_ = std::move(attributes);
}

// Covers the text from currentStart_ to end in one step: ends 3 and then 7 give runs starting at 0
// and 3 when their attributes differ. An end that is not further on is ignored.
void AttributedStringBuilder::markRun(qsizetype end, std::shared_ptr<const Attributes> attributes) {
  if (end <= currentStart_) return;
  auto& runs = result_.runs_;
  if (runs.empty() || !equalAttributes(runs.back().attributes, attributes)) runs.push_back({currentStart_, std::move(attributes)});
  currentStart_ = end;
  current_ = runs.back().attributes;
}

AttributedString AttributedStringBuilder::finish() {
  // Closes the last run before the text is moved out; the builder then starts empty again but
  // keeps current_.
  closeRun();
  AttributedString result = std::move(result_);
  result_ = AttributedString();
  currentStart_ = 0;
  return result;
}

}  // namespace brimwald
