#include "viewer/NoteCellDelegate.h"

#include "kit/ImageExtensions.h"
#include "kit/Localization.h"
#include "kit/Palette.h"
#include "kit/ScaleImageView.h"
#include "kit/TextHelpers.h"
#include "kit/UserDefaults.h"
#include "store/NoteManager.h"
#include "viewer/SearchTermHighlighter.h"
#include "viewer/NoteListModel.h"

#include <QPainter>
#include <algorithm>
#include <list>
#include <QPainterPath>
#include <QTextLayout>

namespace brimwald {

using namespace Palette;

namespace {
constexpr int kMargin = 10;
constexpr int kTopMargin = 8;
constexpr int kTitleGap = 3;
constexpr int kThumbnailGap = 8;
constexpr int kMaximumSummaryLines = 3;

SearchInfo rowSearch(const QString& searchText) {
  SearchInfo search;
  search.query = searchText;
  search.wholeWords = false;
  search.caseSensitivity = Qt::CaseInsensitive;
  return search;
}

bool holdsText(QStringView line) {
  for (const QChar c : line) {
    if (!c.isSpace() && c != QChar(kAttachmentCharacter)) return true;
  }
  return false;
}


// A cut of text after about `length` characters that keeps a surrogate pair whole.
qsizetype cutNear(const QString& text, qsizetype length) {
  if (length >= text.size()) return text.size();
  return text.at(length - 1).isHighSurrogate() ? length + 1 : length;
}

// What a row's text is laid out from; equal keys give equal layouts.
struct RowTextKey {
  HighlightedRowText row;
  QFont font;
  QRgb hitColour = 0;
  qreal width = 0;
  int maxLines = 1;
  qreal lineHeight = 0;
  bool elide = false;
  qsizetype keptTail = 0;

  bool operator==(const RowTextKey& other) const {
    return row.text == other.row.text && width == other.width && maxLines == other.maxLines &&
           lineHeight == other.lineHeight && elide == other.elide && keptTail == other.keptTail &&
           hitColour == other.hitColour && font == other.font && row.hits == other.row.hits;
  }
};

struct RowTextLayout {
  QTextLayout layout;
  qreal height = 0;  // of the lines shown
};

// Lays text out in at most maxLines lines of width, hits in the hit colour.
// With elide, the text is one line that ends in "…" where it does not fit; its last keptTail
// characters then stay whole after the "…" (a conflict copy's suffix is never cut off).
void layOutText(const RowTextKey& key, RowTextLayout& out) {
  const HighlightedRowText& row = key.row;
  const QFont& font = key.font;
  const QColor hitColour = QColor::fromRgba(key.hitColour);
  const qreal width = key.width;
  int maxLines = key.maxLines;
  const qreal lineHeight = key.lineHeight;
  const bool elide = key.elide;
  qsizetype keptTail = key.keptTail;
  QString shown = row.text;
  shown.replace(QLatin1Char('\n'), QChar::LineSeparator);  // same length: the hit ranges stay valid
  // The characters of the text kept from the start, and the tail kept after the "…" (whose
  // ranges move by tailShift).
  qsizetype kept = shown.size();
  qsizetype tailStart = shown.size();
  qsizetype tailShift = 0;
  if (elide) {
    shown.replace(QChar::LineSeparator, QLatin1Char(' '));
    const QFontMetricsF metrics(font);
    const QString elided = elidedRowText(shown, font, width);
    if (elided != shown) {
      keptTail = std::clamp<qsizetype>(keptTail, 0, shown.size());
      const QString tail = shown.right(keptTail);
      const QString head = keptTail == 0 ? elided
                                         : elidedRowText(shown.left(shown.size() - keptTail), font,
                                                         std::max<qreal>(0, width - metrics.horizontalAdvance(tail)));
      // The elided head is a prefix of the text and the ellipsis: hits past the prefix are cut.
      kept = std::max<qsizetype>(0, head.size() - 1);
      tailStart = shown.size() - keptTail;
      tailShift = head.size() - tailStart;
      shown = head + tail;
    }
    maxLines = 1;
  }
  // Qt shapes and breaks the whole text a layout is given, though only maxLines lines show: a
  // long text (a summary of a kilobyte) is laid out as far as a guess of what its lines can
  // hold (a little more than their width in average characters, and no further than the end
  // of the maxLines-th line it breaks itself), and further (twice as far each time, at last
  // whole) while its lines do not end well before the cut.
  constexpr qsizetype kCutMargin = 64;
  qsizetype cut = shown.size();
  if (!elide) {
    const qreal charWidth = std::max<qreal>(1.0, QFontMetricsF(font).averageCharWidth());
    qsizetype guess = qsizetype(maxLines * (1.25 * width / charWidth + 8));
    qsizetype lineEnd = -1;
    for (int line = 0; line < maxLines && lineEnd < guess; ++line) {
      lineEnd = shown.indexOf(QChar::LineSeparator, lineEnd + 1);
      if (lineEnd < 0) break;
    }
    if (lineEnd >= 0) guess = std::min(guess, lineEnd + 1);
    cut = cutNear(shown, guess + kCutMargin);
  }
  QTextLayout& layout = out.layout;
  // The glyphs shaped for the layout are kept for drawing it (else they are let go at the end of
  // the layout, and each draw shapes its lines again).
  layout.setCacheEnabled(true);
  qreal y = 0;
  for (;;) {
    layout.setText(shown.left(cut));
    layout.setFont(font);
    QList<QTextLayout::FormatRange> formats;
    const auto colourRange = [&](qsizetype start, qsizetype end) {
      end = std::min(end, cut);
      if (end <= start) return;
      QTextLayout::FormatRange range;
      range.start = int(start);
      range.length = int(end - start);
      range.format.setForeground(hitColour);
      formats << range;
    };
    for (const TextRange& hit : row.hits) {
      const qsizetype start = qsizetype(hit.location);
      const qsizetype end = start + qsizetype(hit.length);
      colourRange(start, std::min(end, kept));
      colourRange(std::max(start, tailStart) + tailShift, end + tailShift);
    }
    layout.setFormats(formats);
    QTextOption textOption;
    textOption.setWrapMode(elide ? QTextOption::NoWrap : QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(textOption);
    layout.beginLayout();
    y = 0;
    int lines = 0;
    qsizetype laidOut = 0;
    while (lines < maxLines) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(width);
      line.setPosition(QPointF(0, y + (lineHeight - line.height()) / 2));
      laidOut = line.textStart() + line.textLength();
      y += lineHeight;
      ++lines;
    }
    layout.endLayout();
    if (cut == shown.size() || (lines == maxLines && laidOut + kCutMargin <= cut)) break;
    cut = cutNear(shown, 2 * cut);
  }
  out.height = y;
}
}  // namespace

// The layouts of the texts painted last, the latest first.
class RowTextLayouts {
 public:
  // Two texts a row, the rows of a tall screen and a margin.
  static constexpr std::size_t kCapacity = 64;

  const RowTextLayout& layout(RowTextKey key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!(it->first == key)) continue;
      if (it != entries_.begin()) entries_.splice(entries_.begin(), entries_, it);
      return *entries_.front().second;
    }
    auto layout = std::make_unique<RowTextLayout>();
    layOutText(key, *layout);
    ++laidOut_;
    entries_.emplace_front(std::move(key), std::move(layout));
    if (entries_.size() > kCapacity) entries_.pop_back();
    return *entries_.front().second;
  }
  quint64 laidOut() const { return laidOut_; }

 private:
  std::list<std::pair<RowTextKey, std::unique_ptr<RowTextLayout>>> entries_;
  quint64 laidOut_ = 0;
};

namespace {
// Draws the text laid out as layOutText does (kept from an earlier paint when it was); returns
// the height of its lines.
qreal drawText(RowTextLayouts& layouts, QPainter* painter, const HighlightedRowText& row,
               const QFont& font, const QColor& colour, const QColor& hitColour, QPointF origin, qreal width,
               int maxLines, qreal lineHeight, bool elide = false, qsizetype keptTail = 0) {
  if (row.text.isEmpty()) return 0;
  const RowTextLayout& laidOut =
      layouts.layout(RowTextKey{row, font, hitColour.rgba(), width, maxLines, lineHeight, elide, keptTail});
  painter->setPen(colour);
  painter->save();
  // Lines past maxLines are cut; the last line keeps its descenders below the line height.
  painter->setClipRect(QRectF(origin, QSizeF(width, laidOut.height + QFontMetricsF(font).descent())),
                       Qt::IntersectClip);
  laidOut.layout.draw(painter, origin);
  painter->restore();
  return laidOut.height;
}
}  // namespace

QString elidedRowText(const QString& text, const QFont& font, qreal width) {
  // Qt shapes the whole text it elides, though a row shows only what fits: a long line is cut
  // after a guess of what fits and elided whole only when the cut text fits, or its ellipsis
  // comes close to the cut (then twice as long a cut is tried). Up to the ellipsis the cut text
  // is elided as the whole one is, the shaping of a character depending on its near neighbours
  // only. The guess is a fifth more than the width holds in average characters.
  constexpr qsizetype kCutMargin = 16;
  const QFontMetricsF metrics(font);
  const qreal charWidth = std::max<qreal>(1.0, metrics.averageCharWidth());
  for (qsizetype cut = cutNear(text, qsizetype(1.2 * width / charWidth) + kCutMargin); cut < text.size();
       cut = cutNear(text, 2 * cut)) {
    const QString head = text.left(cut);
    const QString elided = metrics.elidedText(head, Qt::ElideRight, width);
    if (elided != head && elided.size() - 1 + kCutMargin <= cut) return elided;
  }
  return metrics.elidedText(text, Qt::ElideRight, width);
}

RowTextLines rowTextLines(const QString& text, const QFont& font, qreal width, int maxLines) {
  RowTextLayout laidOut;
  layOutText(RowTextKey{{text, {}}, font, 0, width, maxLines, QFontMetricsF(font).height()}, laidOut);
  RowTextLines out;
  const QString shown = laidOut.layout.text();
  out.laidOut = shown.size();
  for (int i = 0; i < laidOut.layout.lineCount(); ++i) {
    const QTextLine line = laidOut.layout.lineAt(i);
    out.lines << shown.mid(line.textStart(), line.textLength());
  }
  return out;
}

ListSize listSizeFromDefaults() {
  return listSizeFromDefault(UserDefaults::standard().integer(QStringLiteral("UITextSize")));
}

int itemHeightForListSize(ListSize size) {
  switch (size) {
    case ListSize::small: return 73;
    case ListSize::large: return 100;
    default: return 84;
  }
}

double summaryFontSizeForListSize(ListSize size) {
  switch (size) {
    case ListSize::small: return 10.0;
    case ListSize::large: return 15.0;
    default: return 12.0;
  }
}

double summaryLineHeightForListSize(ListSize size) {
  switch (size) {
    case ListSize::small: return 12.0;
    case ListSize::large: return 17.8;
    default: return 15.0;
  }
}

// A line as a row shows it: a list item's bullet goes, and the tab after a list marker (or
// anywhere else) is one space, as the item would read in plain text.
QString rowLine(QStringView line) {
  static const QString bullets = QStringLiteral("\u2022\u25e6\u25aa");
  qsizetype start = 0;
  if (line.size() > 1 && bullets.contains(line.at(0)) && line.at(1) == u'\t') {
    start = 1;
    while (start < line.size() && line.at(start).isSpace()) ++start;
  }
  QString out;
  out.reserve(line.size() - start);
  for (qsizetype i = start; i < line.size(); ++i) {
    if (line.at(i) != u'\t') {
      out += line.at(i);
      continue;
    }
    if (!out.isEmpty() && !out.back().isSpace()) out += u' ';
  }
  return out;
}

QString rowLines(const QString& text) {
  if (!text.contains(u'\t')) return text;
  QString out;
  out.reserve(text.size());
  bool first = true;
  for (QStringView line : QStringView(text).split(u'\n')) {
    if (!first) out += u'\n';
    first = false;
    out += rowLine(line);
  }
  return out;
}

RowTexts rowTexts(const QString& summary) {
  const QString text =
      summary.isEmpty() ? L({}, QStringLiteral("New Note"), QStringLiteral("New Note")) : rowLines(summary);
  RowTexts out;
  out.title = firstLineOfString(text);
  if (out.title.isEmpty()) {
    out.rest = text;
    return out;
  }
  const qsizetype at = text.indexOf(out.title);
  out.rest = text.mid(at + out.title.size()).trimmed();
  return out;
}

HighlightedRowText highlightedRowText(const QString& text, const QString& searchText) {
  if (searchText.isEmpty()) return {text, {}};
  SearchTermHighlighter highlighter;
  const AttributedString excerpt = highlighter.highlightedExcerpt(text, {}, rowSearch(searchText));
  HighlightedRowText out{excerpt.string(), {}};
  for (const AttributedString::Run& run : excerpt.runs()) {
    if (run.attributes && run.attributes->foregroundColor) out.hits.push_back(run.range);
  }
  return out;
}

QString rowSearchExcerpt(const QString& searchable, const QString& searchText) {
  if (searchText.isEmpty() || searchable.isEmpty()) return {};
  // The rest begins after the title line.
  qsizetype restStart = -1;
  for (qsizetype lineStart = 0; lineStart < searchable.size();) {
    qsizetype lineEnd = searchable.indexOf(u'\n', lineStart);
    if (lineEnd < 0) lineEnd = searchable.size();
    if (holdsText(QStringView(searchable).mid(lineStart, lineEnd - lineStart))) {
      restStart = lineEnd + 1;
      break;
    }
    lineStart = lineEnd + 1;
  }
  if (restStart < 0 || restStart >= searchable.size()) return {};

  const SearchInfo search = rowSearch(searchText);
  const SearchTermFinder finder(searchText);
  const auto firstHit = [&](qsizetype length) -> qsizetype {
    const std::vector<TextRange> hits =
        finder.rangesOfSearchTerms(searchable.mid(restStart, length), compareOptions(search), search.wholeWords);
    return hits.empty() ? -1 : restStart + hits.front().location;
  };
  qsizetype hit = firstHit(kRowExcerptNearWindow);
  if (hit < 0 && searchable.size() - restStart > kRowExcerptNearWindow) hit = firstHit(kRowExcerptSearchLimit);
  if (hit < 0) return {};

  qsizetype start = restStart;
  if (hit - restStart > SearchTermHighlighter::kExcerptLead) {
    start = std::max(restStart, SearchTermHighlighter::excerptStart(searchable, hit - SearchTermHighlighter::kExcerptLead));
  }
  QString excerpt = start > restStart ? QString(QChar(0x2026)) : QString();
  // Lines as the summary has them: no attachment marks, no blank lines, no leading white space.
  const QStringView window = QStringView(searchable).mid(start, 4 * kRowExcerptLength);
  bool firstLine = true;
  bool anyLine = false;
  for (QStringView line : window.split(u'\n')) {
    QString kept = line.contains(u'\t') ? rowLine(line) : line.toString();
    kept.remove(QChar(kAttachmentCharacter));
    if (!firstLine) {
      qsizetype lead = 0;
      while (lead < kept.size() && kept.at(lead).isSpace()) ++lead;
      kept.remove(0, lead);
    }
    firstLine = false;
    if (!holdsText(kept)) continue;
    if (anyLine) excerpt += u'\n';
    anyLine = true;
    excerpt += kept;
    if (excerpt.size() >= kRowExcerptLength) break;
  }
  return excerpt.left(kRowExcerptLength);
}

NoteCellDelegate::NoteCellDelegate(StyleSource style, QObject* parent)
    : QStyledItemDelegate(parent), style_(std::move(style)), layouts_(std::make_unique<RowTextLayouts>()) {}

NoteCellDelegate::~NoteCellDelegate() = default;

quint64 NoteCellDelegate::textLayoutCount() const { return layouts_->laidOut(); }

QSize NoteCellDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  return QSize(option.rect.width(), itemHeightForListSize(style_().listSize));
}

void NoteCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const Style style = style_();
  const bool dark = style.darkTheme;
  const bool selected = option.state.testFlag(QStyle::State_Selected);
  const QRect rect = option.rect;
  painter->save();
  painter->setClipRect(rect, Qt::IntersectClip);
  painter->fillRect(rect, dark ? listHeaderDarkColor() : listHeaderLightColor());
  if (selected) {
    const QColor fill = style.listFocused ? (dark ? selectionOrangeColor() : selectionLightOrangeColor())
                                          : (dark ? listBorderDarkColor() : listBorderLightColor());
    painter->fillRect(rect, fill);
  } else {
    painter->fillRect(QRect(rect.left(), rect.bottom(), rect.width(), 1),
                      dark ? listSeparatorDarkThemeColor() : listSeparatorLightThemeColor());
  }

  const double summarySize = summaryFontSizeForListSize(style.listSize);
  const double lineHeight = summaryLineHeightForListSize(style.listSize);
  QRect content = rect.adjusted(kMargin, kTopMargin, -kMargin, -kTopMargin);
  if (index.data(NoteListModel::HasAttachmentRole).toBool()) {
    const int side = content.height();
    const QRect thumbnailRect(content.right() - side + 1, content.top(), side, side);
    const QImage image = index.data(NoteListModel::ThumbnailRole).value<QImage>();
    if (!image.isNull()) {
      QPainterPath clip;
      clip.addRoundedRect(thumbnailRect, 5, 5);
      painter->save();
      painter->setRenderHint(QPainter::Antialiasing);
      painter->setRenderHint(QPainter::SmoothPixmapTransform);
      painter->setClipPath(clip);
      // Fill the square, cutting the longer side.
      const QSize scaled = image.size().scaled(thumbnailRect.size(), Qt::KeepAspectRatioByExpanding);
      const QRect target(thumbnailRect.center() - QPoint(scaled.width() / 2, scaled.height() / 2), scaled);
      painter->drawImage(target, image);
      painter->restore();
      // A light picture (a PDF's white page) gets the strip's hairline, so that it does not
      // vanish into a light row.
      if (hasLightEdges(image.copy(ScaleImageView::cropRect(image.size(), thumbnailRect.size()).toAlignedRect()))) {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(QPen(lightEdgeBorderColor(), 1));
        painter->setBrush(Qt::NoBrush);
        painter->drawRoundedRect(QRectF(thumbnailRect).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
        painter->restore();
      }
    }
    content.setRight(thumbnailRect.left() - kThumbnailGap);
  }

  const RowTexts texts = rowTexts(index.data(NoteListModel::SummaryRole).toString());
  QFont titleFont = option.font;
  titleFont.setPointSizeF(summarySize + 1.0);
  titleFont.setWeight(QFont::DemiBold);
  QFont summaryFont = option.font;
  summaryFont.setPointSizeF(summarySize);
  const QColor hit = dark ? searchHighlightDarkThemeColor() : searchHighlightLightThemeColor();
  const qreal titleHeight = QFontMetricsF(titleFont).height();
  const QLatin1String suffix(NoteManager::kConflictCopySuffix);
  drawText(*layouts_, painter, highlightedRowText(texts.title, style.searchText), titleFont,
           dark ? listTextDarkThemeColor() : listTextLightThemeColor(), hit, content.topLeft(), content.width(), 1,
           titleHeight, true, texts.title.endsWith(suffix) ? suffix.size() : 0);
  // While searching, the rest from the note's whole text around its first hit, when the model
  // found one after the title; its hits coloured where they are (it starts near the first).
  HighlightedRowText rest;
  const QString excerpt = style.searchText.isEmpty() ? QString() : index.data(NoteListModel::ExcerptRole).toString();
  if (excerpt.isEmpty()) {
    rest = highlightedRowText(texts.rest, style.searchText);
  } else {
    const SearchInfo search = rowSearch(style.searchText);
    rest = {excerpt, SearchTermFinder(style.searchText).rangesOfSearchTerms(excerpt, compareOptions(search), false)};
  }
  drawText(*layouts_, painter, rest, summaryFont,
           dark ? listSecondaryTextDarkThemeColor() : listSecondaryTextLightThemeColor(), hit,
           QPointF(content.left(), content.top() + titleHeight + kTitleGap), content.width(), kMaximumSummaryLines,
           lineHeight);
  // The keyboard's row in a focused list that has not selected it: a ring, so that the focus
  // can be seen before the first arrow selects.
  if (style.listFocused && !selected && option.state.testFlag(QStyle::State_HasFocus)) {
    painter->setPen(QPen(dark ? selectionOrangeColor() : selectionLightOrangeColor(), 2));
    painter->setBrush(Qt::NoBrush);
    painter->drawRect(QRectF(rect).adjusted(1, 1, -1, -1));
  }
  painter->restore();
}

}  // namespace brimwald
