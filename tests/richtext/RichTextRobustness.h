#pragma once
// The property that every input must keep, shared by the replay test and the fuzz target:
// reading never crashes, and whatever reads as RTF or RTFD writes out and reads back unchanged
// (and writes the same bytes again).

#include "richtext/Rtf.h"
#include "richtext/Rtfd.h"

#include <QByteArray>
#include <QString>

namespace brimwald::test {

// An empty string when the input keeps the property, else what went wrong.
inline QString checkReadWriteStable(const QByteArray& input) {
  auto stable = [](const AttributedString& text, const char* form, auto write, auto read) -> QString {
    const QByteArray written = write(text);
    const std::optional<AttributedString> back = read(written);
    if (!back) return QStringLiteral("%1: what was read does not read back once written").arg(QLatin1String(form));
    if (!(*back == text)) {
      return QStringLiteral("%1: read back differently\nfirst:\n%2second:\n%3")
          .arg(QLatin1String(form), text.debugDescription(), back->debugDescription());
    }
    if (write(*back) != written) return QStringLiteral("%1: writing again gave other bytes").arg(QLatin1String(form));
    return QString();
  };
  std::optional<AttributedString> text = attributedStringFromRtf(input);
  if (!text) text = attributedStringFromRtfdData(input);
  if (!text) return QString();
  QString error = stable(*text, "rtf", rtfData, attributedStringFromRtf);
  if (!error.isEmpty()) return error;
  // RTFD numbers repeated attachment names once; from then on it must be stable too.
  const std::optional<AttributedString> named = attributedStringFromRtfdData(rtfdData(*text));
  if (!named) return QStringLiteral("rtfd: what was read does not read back once written");
  if (named->string() != text->string()) return QStringLiteral("rtfd: the characters changed");
  return stable(*named, "rtfd", rtfdData, attributedStringFromRtfdData);
}

}  // namespace brimwald::test
