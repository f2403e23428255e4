#pragma once
// The environment of a child process that runs the application in a home folder of its own:
// HOME and the XDG folders below `folder` ("home", its ".local/share", ".config",
// ".local/state" and ".cache"), a private runtime folder ("runtime", made here) and the
// offscreen platform unless one was chosen. Header-only (Qt Core), for tests and benchmarks.

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>

namespace brimwald::test {

inline QProcessEnvironment homeEnvironment(const QString& folder,
                                           QProcessEnvironment environment = QProcessEnvironment::systemEnvironment()) {
  const QString home = folder + QStringLiteral("/home");
  const QString runtime = folder + QStringLiteral("/runtime");
  environment.insert(QStringLiteral("HOME"), home);
  environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
  environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
  environment.insert(QStringLiteral("XDG_STATE_HOME"), home + QStringLiteral("/.local/state"));
  environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
  environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
  if (!environment.contains(QStringLiteral("QT_QPA_PLATFORM")))
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  QDir().mkpath(runtime);
  QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  return environment;
}

}  // namespace brimwald::test
