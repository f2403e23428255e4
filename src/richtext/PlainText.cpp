/*
 * Decodes the bytes of a text file into an AttributedString without attributes. A byte-order mark
 * picks the decoder; without one, a strict UTF-8 pass runs first and code page 1252 takes over
 * when that pass reports an error. Both paths meet at the same check for NUL characters.
 */
#include "richtext/PlainText.h"

#include "richtext/CodePage.h"

#include <QStringDecoder>

namespace brimwald {

namespace {

// The encoding named by a byte-order mark, and the mark's length.
std::optional<std::pair<QStringConverter::Encoding, qsizetype>> encodingFromByteOrderMark(const QByteArray& bytes) {
  const auto starts = [&bytes](std::initializer_list<unsigned char> mark) {
    if (bytes.size() < qsizetype(mark.size())) return false;
    qsizetype i = 0;
    for (unsigned char c : mark) {
      if (static_cast<unsigned char>(bytes[i++]) != c) return false;
    }
    return true;
  };
  // UTF-32 LE before UTF-16 LE: its mark begins with the UTF-16 one.
  if (starts({0xFF, 0xFE, 0x00, 0x00})) return std::pair{QStringConverter::Utf32LE, qsizetype(4)};
  if (starts({0x00, 0x00, 0xFE, 0xFF})) return std::pair{QStringConverter::Utf32BE, qsizetype(4)};
  if (starts({0xEF, 0xBB, 0xBF})) return std::pair{QStringConverter::Utf8, qsizetype(3)};
  if (starts({0xFF, 0xFE})) return std::pair{QStringConverter::Utf16LE, qsizetype(2)};
  if (starts({0xFE, 0xFF})) return std::pair{QStringConverter::Utf16BE, qsizetype(2)};
  return std::nullopt;
}

}  // namespace

std::optional<AttributedString> attributedStringFromPlainText(const QByteArray& bytes) {
  QString text;
  if (const auto mark = encodingFromByteOrderMark(bytes)) {
    QStringDecoder decoder(mark->first, QStringConverter::Flag::Stateless);
    text = decoder.decode(QByteArrayView(bytes).sliced(mark->second));
  } else {
    // Stateless makes a sequence cut off at the end an error instead of a state kept for a next
    // call.
    QStringDecoder strict(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    text = strict.decode(bytes);
    // The decoder runs when its result is assigned to text, so the error state is asked for after
    // that. The failed result is cleared because the second decoder writes to the same string.
    if (strict.hasError()) {
      text.clear();
      CodePageDecoder(1252).decode(bytes.constData(), bytes.size(), text);
    }
  }
  if (text.contains(QChar(0))) return std::nullopt;
  return AttributedString(text);
}

}  // namespace brimwald
