#include "kit/Localization.h"

#include <QCoreApplication>
#include <QTranslator>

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
