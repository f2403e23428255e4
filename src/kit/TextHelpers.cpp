#include "kit/TextHelpers.h"

#include <QGuiApplication>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

namespace brimwald {

namespace {

bool isLineBreak(QChar c) { return c == u'\n' || c == u'\r'; }

// The separators that end a paragraph: line feed, carriage return (a "\r\n" pair is one),
// next line and the paragraph separator.
bool isParagraphSeparator(QChar c) {
  return c == u'\n' || c == u'\r' || c == QChar(0x0085) || c == QChar(0x2029);
}

int countGraphemes(const QString& text) {
  if (text.isEmpty()) return 0;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  while (finder.toNextBoundary() != -1) ++count;
  return count;
}

int countWords(const QString& text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Word, text);
  int count = 0;
  // Every boundary that starts a word (letters, digits, ideographs) begins one; spaces and
  // punctuation between words start nothing.
  for (qsizetype position = finder.position(); position != -1; position = finder.toNextBoundary()) {
    if (finder.boundaryReasons() & QTextBoundaryFinder::StartOfItem) ++count;
  }
  return count;
}

int countParagraphs(const QString& text) {
  if (text.isEmpty()) return 0;
  int separators = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (!isParagraphSeparator(c)) continue;
    if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n') ++i;
    ++separators;
  }
  // A separator at the very end closes the last paragraph and opens none.
  const bool endsWithSeparator = isParagraphSeparator(text.back());
  return endsWithSeparator ? separators : separators + 1;
}

}  // namespace

TextStatistics textStatistics(const QString& text) {
  QString withoutBreaks;
  withoutBreaks.reserve(text.size());
  for (QChar c : text) {
    if (!isLineBreak(c)) withoutBreaks.append(c);
  }
  if (withoutBreaks.isEmpty()) return {};
  TextStatistics result;
  result.characters = countGraphemes(withoutBreaks);
  result.words = countWords(text);
  result.paragraphs = countParagraphs(text);
  return result;
}

QString mediumDateFormat(const QLocale& locale) {
  QString format = locale.dateFormat(QLocale::LongFormat);
  // The weekday goes with the separator after it (or before it, at the end).
  static const QRegularExpression weekdayFirst(QStringLiteral("(?<!d)d{3,4}(?!d)[,\\s\\x{060C}]*"));
  static const QRegularExpression separatorAtEnd(QStringLiteral("[,\\s\\x{060C}]+$"));
  format.remove(weekdayFirst);
  format.remove(separatorAtEnd);
  static const QRegularExpression monthName(QStringLiteral("(?<!M)MMMM(?!M)"));
  format.replace(monthName, QStringLiteral("MMM"));
  format = format.trimmed();
  return format.isEmpty() ? locale.dateFormat(QLocale::ShortFormat) : format;
}

QString dateTimeDisplayFormat(const QLocale& locale) {
  return mediumDateFormat(locale) + QLatin1Char(' ') + locale.timeFormat(QLocale::ShortFormat);
}

QString displayedDateTime(const QDateTime& when, const QLocale& locale) {
  return locale.toString(when.toLocalTime(), dateTimeDisplayFormat(locale));
}

QString firstLineOfString(const QString& text) {
  qsizetype start = 0;
  while (start < text.size()) {
    const QChar c = text.at(start);
    if (c != u' ' && c != u'\t' && !isLineBreak(c)) break;
    ++start;
  }
  qsizetype end = start;
  while (end < text.size() && !isLineBreak(text.at(end))) ++end;
  return text.mid(start, end - start);
}

QString applicationName() {
  if (!QCoreApplication::instance()) return QString();
  const QString display = QGuiApplication::applicationDisplayName();
  if (!display.isEmpty()) return display;
  return QCoreApplication::applicationName();
}

}  // namespace brimwald
