/*
 * Measures rich text by laying it out in a throwaway document, and formats coordinates by
 * splitting them into whole degrees, minutes and seconds. The two share no state.
 */
#include "kit/TextExtensions.h"

#include "kit/DisplayBridge.h"

#include <QAbstractTextDocumentLayout>
#include <QTextDocument>
#include <QTextOption>

#include <cmath>

namespace brimwald {

double widthForStringDrawing(const AttributedString& text, double height) {
  Q_UNUSED(height);  // one line per paragraph: the height never shortens a line
  if (text.isEmpty()) return 0.0;
  auto document = makeDisplayDocument(text);
  document->setDocumentMargin(0);
  QTextOption option = document->defaultTextOption();
  option.setWrapMode(QTextOption::NoWrap);
  document->setDefaultTextOption(option);
  // With no width limit and wrapping off, idealWidth is that of the longest line.
  document->setTextWidth(-1);
  return document->idealWidth();
}

namespace {

struct Dms {
  qint64 degrees, minutes, seconds;
  bool negative;
};

Dms toDms(double value) {
  const qint64 s = qint64(std::trunc(value * 3600.0));
  const qint64 a = s < 0 ? -s : s;
  return {a / 3600, (a % 3600) / 60, a % 60, s < 0};
}

}  // namespace

QString coordinateString(double latitude, double longitude) {
  if (!std::isfinite(latitude) || !std::isfinite(longitude)) return QString();
  // Also keeps the conversion to qint64 in toDms well within range.
  if (std::abs(latitude) > 360.0 || std::abs(longitude) > 360.0) return QString();
  const Dms lat = toDms(latitude);
  const Dms lon = toDms(longitude);
  return QStringLiteral("%1°%2'%3\"%4 %5°%6'%7\"%8")
      .arg(lat.degrees)
      .arg(lat.minutes)
      .arg(lat.seconds)
      .arg(lat.negative ? QStringLiteral("S") : QStringLiteral("N"))
      .arg(lon.degrees)
      .arg(lon.minutes)
      .arg(lon.seconds)
      .arg(lon.negative ? QStringLiteral("W") : QStringLiteral("E"));
}

}  // namespace brimwald
