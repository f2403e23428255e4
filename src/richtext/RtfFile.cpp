#include "richtext/Rtf.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace brimwald {

bool writeRtfFile(const QString& path, const AttributedString& text) {
  const QFileInfo target(path);
  if (target.exists() || target.isSymLink()) return false;
  // A short temporary name: the target's own name may already use the whole name length.
  QTemporaryFile temp(target.absolutePath() + QStringLiteral("/.rtf-XXXXXX"));
  if (!temp.open()) return false;
  const QByteArray data = rtfData(text);
  if (temp.write(data) != data.size() || !temp.flush() || ::fsync(temp.handle()) != 0) return false;
  temp.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                      QFileDevice::ReadOther);
  const QByteArray from = QFile::encodeName(temp.fileName());
  const QByteArray to = QFile::encodeName(target.absoluteFilePath());
  // A hard link never replaces anything; the temporary name then goes.
  if (::link(from.constData(), to.constData()) != 0) {
    if (errno == EEXIST) return false;
    // File systems without hard links: a rename that refuses to replace.
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) != 0) return false;
    temp.setAutoRemove(false);
    return true;
  }
  return true;  // the temporary file is removed with temp
}

}  // namespace brimwald
