#pragma once
// Large but ordinary HTML, as pasted from a browser or an office program: a big table, many
// paragraphs each with its own style, and many spans in many font sizes. The paste tests and
// bench_editor share them.

#include <QString>

namespace brimwald::test {

inline QString htmlTable(int rows, int columns) {
  QString html = QStringLiteral("<html><body><table>");
  for (int r = 0; r < rows; ++r) {
    html += QLatin1String("<tr>");
    for (int c = 0; c < columns; ++c) html += QStringLiteral("<td>%1</td>").arg(c);
    html += QLatin1String("</tr>");
  }
  return html + QStringLiteral("</table></body></html>");
}

// Paragraphs each with its own left margin (and so its own paragraph style).
inline QString styledParagraphs(int count) {
  QString html = QStringLiteral("<html><body>");
  for (int i = 0; i < count; ++i) html += QStringLiteral("<p style=\"margin-left:%1px\">line %2</p>").arg(i % 997).arg(i);
  return html + QStringLiteral("</body></html>");
}

// count spans in 500 font sizes, 20 to a paragraph.
inline QString sizedSpans(int count) {
  QString html = QStringLiteral("<html><body><p>");
  for (int i = 0; i < count; ++i) {
    html += QStringLiteral("<span style=\"font-size:%1pt\">w%2 </span>").arg(6 + (i % 500) * 0.1).arg(i);
    if (i % 20 == 19) html += QLatin1String("</p><p>");
  }
  return html + QStringLiteral("</p></body></html>");
}

}  // namespace brimwald::test
