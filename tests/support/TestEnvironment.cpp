/*
 * Points three XDG variables into the temporary folder and restores them on destruction, so
 * overlapping objects must end in reverse order.
 */
#include "support/TestEnvironment.h"

#include <QDir>
#include <QtGlobal>

namespace brimwald::test {

namespace {
const char* const kNames[3] = {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"};
}

ScopedXdgEnvironment::ScopedXdgEnvironment() {
  const QString paths[3] = {dataHome(), stateHome(), configHome()};
  for (int i = 0; i < 3; ++i) {
    // An unset and an empty variable both read back empty; this flag tells them apart.
    had_[i] = qEnvironmentVariableIsSet(kNames[i]);
    saved_[i] = qgetenv(kNames[i]);
    QDir().mkpath(paths[i]);
    qputenv(kNames[i], paths[i].toUtf8());
  }
}

ScopedXdgEnvironment::~ScopedXdgEnvironment() {
  for (int i = 0; i < 3; ++i) {
    if (had_[i]) {
      qputenv(kNames[i], saved_[i]);
    } else {
      qunsetenv(kNames[i]);
    }
  }
}

}  // namespace brimwald::test
