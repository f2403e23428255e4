#pragma once
// Shared pieces of the font tests: fonts in failure messages, fonts made from their parts, and
// attributes made from a font, a colour and a paragraph style.

#include "richtext/TextAttributes.h"

#include <QString>

#include <optional>
#include <ostream>
#include <utility>

namespace brimwald {
// Fonts in failure messages.
inline void PrintTo(const Font& font, std::ostream* os) {
  *os << font.family.toStdString() << " / " << font.face.toStdString() << " / " << font.weight
      << (font.italic ? " italic / " : " / ") << font.pointSize;
}

namespace test {

inline Font makeFont(const QString& family, const QString& face, int weight, bool italic, double size) {
  Font font;
  font.family = family;
  font.face = face;
  font.weight = weight;
  font.italic = italic;
  font.pointSize = size;
  return font;
}

inline Attributes attributes(std::optional<Font> font, std::optional<RgbaColor> color = std::nullopt,
                             ParagraphStyle style = {}) {
  Attributes a;
  a.font = std::move(font);
  a.foregroundColor = color;
  a.paragraphStyle = std::move(style);
  return a;
}

}  // namespace test
}  // namespace brimwald
