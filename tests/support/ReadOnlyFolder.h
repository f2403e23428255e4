#pragma once
// A folder, and everything in it, that cannot be written while the object lives, as on a
// read-only mount: made immutable (chattr +i), which root, as whom the tests run in CI, cannot
// write past either. Where the file system or the user may not set the flag, apply() says why.

#include <QProcess>
#include <QString>
#include <QStringList>

namespace brimwald::test {

class ReadOnlyFolder {
 public:
  ReadOnlyFolder() = default;
  ~ReadOnlyFolder() { undo(); }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  // False, with the reason, where this machine cannot make the folder read-only.
  bool apply(const QString& folder, QString& reason) {
    folder_ = folder;
    applied_ = chattr(QStringLiteral("+i"), reason);
    if (!applied_) {
      QString ignored;
      chattr(QStringLiteral("-i"), ignored);  // what a partial run made immutable
    }
    return applied_;
  }
  void undo() {
    if (!applied_) return;
    QString ignored;
    chattr(QStringLiteral("-i"), ignored);
    applied_ = false;
  }

 private:
  bool chattr(const QString& flag, QString& reason) const {
    QProcess process;
    process.start(QStringLiteral("chattr"), {QStringLiteral("-R"), flag, folder_});
    const bool ok = process.waitForFinished(60'000) && process.exitStatus() == QProcess::NormalExit &&
                    process.exitCode() == 0;
    if (!ok) {
      reason = QStringLiteral("chattr %1 is not available or refused here (%2)")
                   .arg(flag, QString::fromLocal8Bit(process.readAllStandardError()).trimmed());
    }
    return ok;
  }

  QString folder_;
  bool applied_ = false;
};

}  // namespace brimwald::test
