#pragma once
// A private temporary folder for one test: TMPDIR (and so QDir::tempPath()) points at a new,
// empty folder while the object lives, so that a test can tell what the code under test left
// there, whatever other processes do in the shared one.

#include <QByteArray>
#include <QDir>
#include <QStringList>
#include <QTemporaryDir>

namespace brimwald::test {

class ScopedTemporaryFolder {
 public:
  ScopedTemporaryFolder() : had_(qEnvironmentVariableIsSet("TMPDIR")), saved_(qgetenv("TMPDIR")) {
    folder_ = dir_.filePath(QStringLiteral("tmp"));
    QDir().mkpath(folder_);
    qputenv("TMPDIR", QFile::encodeName(folder_));
  }
  ~ScopedTemporaryFolder() {
    if (had_) qputenv("TMPDIR", saved_);
    else qunsetenv("TMPDIR");
  }
  ScopedTemporaryFolder(const ScopedTemporaryFolder&) = delete;
  ScopedTemporaryFolder& operator=(const ScopedTemporaryFolder&) = delete;

  const QString& path() const { return folder_; }
  // What lies in the folder now (hidden entries included).
  QStringList entries() const {
    return QDir(folder_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
  }

 private:
  QTemporaryDir dir_;
  bool had_;
  QByteArray saved_;
  QString folder_;
};

}  // namespace brimwald::test
