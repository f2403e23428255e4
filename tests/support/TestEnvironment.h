#pragma once
// Points the XDG folders at a fresh temporary folder for the lifetime of the object,
// so that a test never touches the user's own data, logs or settings.

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace brimwald::test {

class ScopedXdgEnvironment {
 public:
  ScopedXdgEnvironment();
  ~ScopedXdgEnvironment();
  ScopedXdgEnvironment(const ScopedXdgEnvironment&) = delete;
  ScopedXdgEnvironment& operator=(const ScopedXdgEnvironment&) = delete;

  QString root() const { return dir_.path(); }
  QString dataHome() const { return dir_.path() + "/data"; }
  QString stateHome() const { return dir_.path() + "/state"; }
  QString configHome() const { return dir_.path() + "/config"; }

 private:
  QTemporaryDir dir_;
  QByteArray saved_[3];
  bool had_[3] = {false, false, false};
};

}  // namespace brimwald::test
