/*
 * Derives the application's folders from the XDG variables or their defaults below the home
 * folder. The environment is read on every call, and no folder is created.
 */
#include "foundation/Paths.h"

#include <QDir>
#include <QtGlobal>

namespace brimwald::Paths {

namespace {

const QString kApplicationFolder = QStringLiteral("Brimwald");

// An XDG variable counts only when it holds an absolute path; otherwise the default applies.
QString xdgFolder(const char* variable, const QString& fallbackBelowHome) {
  const QString value = qEnvironmentVariable(variable);
  // With XDG_STATE_HOME set to "state", a relative path, stateHome gives .local/state below the
  // home folder; "/var/a/../b/" is accepted and becomes "/var/b".
  if (!value.isEmpty() && QDir::isAbsolutePath(value)) {
    return QDir::cleanPath(value);
  }
  return QDir::cleanPath(homeFolder() + QLatin1Char('/') + fallbackBelowHome);
}

}  // namespace

QString homeFolder() { return QDir::homePath(); }

QString dataHome() { return xdgFolder("XDG_DATA_HOME", QStringLiteral(".local/share")); }

QString stateHome() { return xdgFolder("XDG_STATE_HOME", QStringLiteral(".local/state")); }

QString configHome() { return xdgFolder("XDG_CONFIG_HOME", QStringLiteral(".config")); }

QString dataRoot() { return dataHome() + QLatin1Char('/') + kApplicationFolder; }

QString logsFolder() { return stateHome() + QLatin1Char('/') + kApplicationFolder + QStringLiteral("/Logs"); }

QString configFolder() { return configHome() + QLatin1Char('/') + kApplicationFolder; }

}  // namespace brimwald::Paths
