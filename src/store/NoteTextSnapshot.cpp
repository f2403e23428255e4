#include "store/NoteTextSnapshot.h"

#include "richtext/Rtfd.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace brimwald {

namespace {

constexpr char16_t kObjectReplacementCharacter = 0xFFFC;

bool isNewline(char16_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// White space and line breaks: the separators (Zs, Zl, Zp), the tab and the line breaks.
bool isWhitespaceOrNewline(QChar c) {
  if (c == u'\t' || isNewline(c.unicode())) return true;
  const auto category = c.category();
  return category == QChar::Separator_Space || category == QChar::Separator_Line ||
         category == QChar::Separator_Paragraph;
}

qsizetype utf8Units(QStringView text, qsizetype i, qsizetype* consumed) {
  const char16_t c = text[i].unicode();
  if (QChar::isHighSurrogate(c) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
    *consumed = 2;
    return 4;
  }
  *consumed = 1;
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  return 3;
}

QStringView trimmed(QStringView text, bool (*drop)(QChar)) {
  qsizetype start = 0;
  qsizetype end = text.size();
  while (start < end && drop(text[start])) ++start;
  while (end > start && drop(text[end - 1])) --end;
  return text.mid(start, end - start);
}

bool dropWhitespaceOrNewline(QChar c) { return isWhitespaceOrNewline(c); }
bool dropNewline(QChar c) { return isNewline(c.unicode()); }

// Below the combining marks (U+0300) no character joins the one before it, except a line feed
// after a carriage return: there every unit is a character of its own (of one or two UTF-8
// bytes) or half of a CR LF pair.
bool onlySingleUnitCharacters(QStringView text) {
  return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x300; });
}

}  // namespace

qint64 utf8Length(QStringView text) {
  qint64 total = 0;
  for (qsizetype i = 0; i < text.size();) {
    qsizetype consumed = 1;
    total += utf8Units(text, i, &consumed);
    i += consumed;
  }
  return total;
}

QString stringPrefix(const QString& text, qint64 limit) {
  if (limit <= 0) return QString();
  // Every UTF-16 unit is at most 3 UTF-8 bytes: a short text needs no walk at all.
  if (text.size() * 3 < limit) return text;
  // Whether a character boundary lies before a unit depends only on the text up to that unit,
  // and every unit is at least one byte: the walk needs the first limit + 1 units, not a long
  // text's whole length (the boundary finder classifies every unit it is given).
  const QStringView prefix = QStringView(text).left(qsizetype(std::min<qint64>(text.size(), limit + 1)));
  if (onlySingleUnitCharacters(prefix)) {
    // The walk below without the boundary finder, which classifies every unit of the prefix
    // (a text below the limit is walked to its end and comes back whole).
    qint64 total = 0;
    qsizetype kept = 0;
    while (kept < prefix.size()) {
      const bool pair = prefix[kept] == u'\r' && kept + 1 < prefix.size() && prefix[kept + 1] == u'\n';
      const qsizetype next = kept + (pair ? 2 : 1);
      for (qsizetype i = kept; i < next; ++i) total += prefix[i].unicode() < 0x80 ? 1 : 2;
      if (total >= limit) break;
      kept = next;
    }
    return kept == text.size() ? text : text.left(kept);
  }
  if (utf8Length(text) < limit) return text;
  const QString head = text.size() > limit + 1 ? prefix.toString() : text;
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, head);
  qint64 total = 0;
  qsizetype kept = 0;
  for (qsizetype next = graphemes.toNextBoundary(); next != -1; next = graphemes.toNextBoundary()) {
    total += utf8Length(QStringView(text).mid(kept, next - kept));
    if (total >= limit) break;
    kept = next;
  }
  return text.left(kept);
}

QString compactLines(const QString& text) {
  QString source = text;
  source.remove(QChar(kObjectReplacementCharacter));
  const QStringView body = trimmed(source, dropWhitespaceOrNewline);
  QString result;
  result.reserve(body.size() + 1);
  qsizetype i = 0;
  const qsizetype n = body.size();
  for (;;) {
    // Skip the white space and line breaks before the next line.
    while (i < n && isWhitespaceOrNewline(body[i])) ++i;
    if (i >= n) break;
    const qsizetype start = i;
    while (i < n && !isNewline(body[i].unicode())) ++i;
    result.append(body.mid(start, i - start));
    result.append(u'\n');
    while (i < n && isNewline(body[i].unicode())) ++i;
  }
  // The line breaks at the ends go, without a copy of the rest.
  const QStringView kept = trimmed(result, dropNewline);
  const qsizetype from = kept.isEmpty() ? 0 : kept.data() - result.constData();
  result.truncate(from + kept.size());
  result.remove(0, from);
  return result;
}

std::optional<NoteTextSnapshot> noteTextSnapshot(AttributedString&& text) {
  NoteTextSnapshot snapshot;
  if (!text.isEmpty()) {
    snapshot.searchable = stringPrefix(text.string(), kSearchableByteLimit);
    snapshot.summary = stringPrefix(compactLines(stringPrefix(snapshot.searchable, kSummarySourceByteLimit)),
                                    kSummaryByteLimit);
  }
  snapshot.rtfdData = rtfdDataTakingText(std::move(text));
  if (snapshot.rtfdData.isEmpty()) return std::nullopt;
  return snapshot;
}

std::optional<NoteTextSnapshot> noteTextSnapshot(const AttributedString& text) {
  NoteTextSnapshot snapshot;
  snapshot.rtfdData = rtfdData(text);
  if (snapshot.rtfdData.isEmpty()) return std::nullopt;
  if (text.isEmpty()) return snapshot;
  snapshot.searchable = stringPrefix(text.string(), kSearchableByteLimit);
  snapshot.summary = stringPrefix(compactLines(stringPrefix(snapshot.searchable, kSummarySourceByteLimit)),
                                  kSummaryByteLimit);
  return snapshot;
}

}  // namespace brimwald
