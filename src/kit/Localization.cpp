#include "kit/Localization.h"

#include <QCoreApplication>
#include <QTranslator>

#include <algorithm>
#include <limits>

namespace brimwald {

QString L(const QString& table, const QString& key, const QString& english, const QString& comment) {
  const QByteArray context = (table.isEmpty() ? QStringLiteral("Localizable") : table).toUtf8();
  const QByteArray source = key.toUtf8();
  const QByteArray disambiguation = comment.toUtf8();
  const QString translated = QCoreApplication::translate(
      context.constData(), source.constData(), comment.isEmpty() ? nullptr : disambiguation.constData());
  // translate() hands back the source text when no translator knows it.
  if (translated != key) return translated;
  return english.isEmpty() ? key : english;
}

QString L(const QString& table, const QString& key, const QString& englishOne, const QString& englishOther, qint64 n,
          const QString& comment) {
  const QByteArray context = (table.isEmpty() ? QStringLiteral("Localizable") : table).toUtf8();
  const QByteArray source = key.toUtf8();
  const QByteArray disambiguation = comment.toUtf8();
  // Qt's numerus forms take an int; a count beyond it picks the form of the largest int.
  const int count = int(std::clamp<qint64>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  const QString translated = QCoreApplication::translate(
      context.constData(), source.constData(), comment.isEmpty() ? nullptr : disambiguation.constData(), count);
  QString untranslated = key;
  untranslated.replace(QStringLiteral("%n"), QLocale().toString(count));
  // Without a translator, translate() hands back the source text with %n filled in.
  if (translated != untranslated) return translated;
  QString english = n == 1 ? englishOne : englishOther;
  english.replace(QStringLiteral("%n"), QLocale().toString(n));
  return english;
}

bool installTranslations(const QLocale& locale, const QString& folder) {
  auto* translator = new QTranslator(QCoreApplication::instance());
  const QString name = QStringLiteral("brimwald");
  const bool loaded = translator->load(locale, name, QStringLiteral("_"), QStringLiteral(":/translations")) ||
                      (!folder.isEmpty() && translator->load(locale, name, QStringLiteral("_"), folder));
  if (!loaded || !QCoreApplication::installTranslator(translator)) {
    delete translator;
    return false;
  }
  return true;
}

}  // namespace brimwald
