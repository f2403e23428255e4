#pragma once
// The three values a save stores for a note's text: the RTFD body of its content file, the
// plain search text (Note.searchable) and the short preview (Note.summary).
//
// Both texts are cut by UTF-8 bytes, never inside a character (an extended grapheme cluster,
// so "\r\n", a base letter with its combining marks or an emoji sequence stays whole):
//   searchable = stringPrefix(plain text, 716800)             attachment characters kept
//   summary    = stringPrefix(compactLines(stringPrefix(searchable, 4096)), 1024)

#include "richtext/AttributedString.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace brimwald {

inline constexpr qint64 kSearchableByteLimit = 716800;
inline constexpr qint64 kSummarySourceByteLimit = 4096;
inline constexpr qint64 kSummaryByteLimit = 1024;

struct NoteTextSnapshot {
  QByteArray rtfdData;  // flat RTFD data of the whole text, unencrypted
  QString searchable;
  QString summary;
};

// The leading whole characters whose UTF-8 bytes add up to less than limit. A text shorter
// than limit comes back unchanged; the result is always below limit (at most limit - 1 bytes).
QString stringPrefix(const QString& text, qint64 limit);

// A preview without blank lines: attachment characters (U+FFFC) removed, the text trimmed,
// every line's leading white space and every blank or white-space-only line dropped, the
// lines joined by "\n". White space at the end of a line stays.
QString compactLines(const QString& text);

// The note's text as body, search text and preview; absent when no RTFD data could be made.
// An empty text gives an RTFD body and two empty strings.
std::optional<NoteTextSnapshot> noteTextSnapshot(const AttributedString& text);
// The same, taking the text (an import's, say): its attachments' bytes are held once, not once
// in the text and once in the body (rtfdDataTakingText).
std::optional<NoteTextSnapshot> noteTextSnapshot(AttributedString&& text);

// The number of UTF-8 bytes of the text (a lone surrogate counts as the 3 bytes of U+FFFD).
qint64 utf8Length(QStringView text);

}  // namespace brimwald
