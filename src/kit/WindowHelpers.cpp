/*
 * Computes default window sizes, recovers a note's identifier from a window's, and turns free text
 * into titles and file names. The size functions without a parameter feed the primary screen's
 * available area into the overloads that take a frame, so the sizing rule itself needs no screen.
 * The text functions leave their input alone and return new strings.
 */
#include "kit/WindowHelpers.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTextBoundaryFinder>

#include <algorithm>

namespace brimwald {

namespace {

constexpr qsizetype kTitleScanLength = 1024;
constexpr qsizetype kTitleMaxLength = 257;

QSizeF primaryVisibleFrame() {
  QScreen* screen = QGuiApplication::instance() ? QGuiApplication::primaryScreen() : nullptr;
  // A default QSizeF is -1 by -1, so std::max in the callers picks the minimum size.
  if (!screen) return QSizeF();
  return QSizeF(screen->availableGeometry().size());
}

bool isForbiddenInFilename(QChar c) {
  switch (c.unicode()) {
    case u'/': case u'\\': case u'?': case u'%': case u'*':
    case u'|': case u'"': case u'<': case u'>':
      return true;
    default:
      return false;
  }
}

}  // namespace

QSizeF defaultViewerWindowSize(const QSizeF& visibleFrame) {
  // Each side is decided alone: a 1920 x 600 area gives 1440 x 500, because 75 % of the height is
  // 450.
  return QSizeF(std::max(visibleFrame.width() * 0.75, 800.0), std::max(visibleFrame.height() * 0.75, 500.0));
}

QSizeF defaultViewerWindowSize() { return defaultViewerWindowSize(primaryVisibleFrame()); }

QSizeF defaultNoteWindowSize(const QSizeF& visibleFrame) {
  return QSizeF(std::max(visibleFrame.width() * 0.3, 500.0), std::max(visibleFrame.height() * 0.3, 300.0));
}

QSizeF defaultNoteWindowSize() { return defaultNoteWindowSize(primaryVisibleFrame()); }

QString noteIdentifierFromWindowIdentifier(const QString& windowIdentifier) {
  // "NewNoteWindow:" contains the note prefix but doesn't start with it, so the window of a new
  // note yields an empty string here.
  if (!windowIdentifier.startsWith(noteWindowIdentifierPrefix)) return QString();
  QString rest = windowIdentifier;
  rest.remove(noteWindowIdentifierPrefix);
  return rest;
}

QString titleFromFirstLine(const QString& text) {
  const qsizetype scan = std::min(text.size(), kTitleScanLength);
  QString taken;
  taken.reserve(std::min(scan, kTitleMaxLength));
  // The cap counts units before trimming, so leading spaces use it up. "\tHi \nmore" is taken as "
  // Hi " and ends as "Hi".
  for (qsizetype i = 0; i < scan && taken.size() < kTitleMaxLength; ++i) {
    const QChar c = text.at(i);
    if (c == u'\n' || c == u'\r') break;
    taken.append(c == u'\t' ? QChar(u' ') : c);
  }
  // A cut between the two halves of a surrogate pair would leave a broken character.
  if (!taken.isEmpty() && taken.back().isHighSurrogate()) taken.chop(1);
  qsizetype begin = 0;
  qsizetype end = taken.size();
  while (begin < end && taken.at(begin) == u' ') ++begin;
  while (end > begin && taken.at(end - 1) == u' ') --end;
  return taken.mid(begin, end - begin);
}

QString titleFromFirstLine(const AttributedString& text) {
  if (text.isEmpty()) return QString();
  return titleFromFirstLine(text.string());
}

QString sanitizedFilename(const QString& name) {
  if (name.isEmpty()) return QString();
  QString result;
  result.reserve(name.size());
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, name);
  qsizetype start = 0;
  for (qsizetype next = finder.toNextBoundary(); next != -1; next = finder.toNextBoundary()) {
    const QStringView cluster = QStringView(name).mid(start, next - start);
    // A match needs a cluster of one UTF-16 unit, so a forbidden character with a combining mark
    // is copied whole; "a/b?" becomes "a-b-".
    if (cluster.size() == 1 && isForbiddenInFilename(cluster.front())) {
      result.append(u'-');
    } else {
      result.append(cluster);
    }
    start = next;
  }
  return result;
}

}  // namespace brimwald
