#include "kit/TextHelpers.h"

#include "kit/Localization.h"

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

// The joining of a day and its time; %1 the day, %2 the time.
QString dateAtTimeTemplate() {
  return L(QStringLiteral("Application"), QStringLiteral("date-at-time"), QStringLiteral("%1 at %2"),
           QStringLiteral("A day (%1: a date, or Today or Yesterday) and a time of it, e.g. \"Today at 3:45 PM\"."));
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

QString fullDateFormat(const QLocale& locale) {
  const QString format = locale.dateFormat(QLocale::LongFormat);
  return format.isEmpty() ? locale.dateFormat(QLocale::ShortFormat) : format;
}

QString dateAtTime(const QString& day, const QString& time) {
  return dateAtTimeTemplate().arg(day, time);
}

QString dateTimeDisplayFormat(const QLocale& locale) {
  // The joining words of the template go into the format as quoted text, so that a letter of
  // theirs ("a" of "at") is not read as a field.
  const QString glue = dateAtTimeTemplate();
  static const QRegularExpression placeholder(QStringLiteral("%[12]"));
  QString format;
  qsizetype from = 0;
  const auto quoted = [](QString literal) {
    if (literal.isEmpty()) return QString();
    return QLatin1Char('\'') + literal.replace(QLatin1Char('\''), QStringLiteral("''")) + QLatin1Char('\'');
  };
  for (auto it = placeholder.globalMatch(glue); it.hasNext();) {
    const QRegularExpressionMatch match = it.next();
    format += quoted(glue.mid(from, match.capturedStart() - from));
    format += match.captured() == QLatin1String("%1") ? fullDateFormat(locale) : locale.timeFormat(QLocale::ShortFormat);
    from = match.capturedEnd();
  }
  format += quoted(glue.mid(from));
  return format;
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
