#pragma once
// Leaves a store as a writer that crashed leaves it: the store's crash writer
// (tests/store/store_crash_writer.cpp) saves to it until it has acknowledged the saves asked
// for, and is killed while it still holds the store open. Its commits are then in the
// write-ahead log beside the store file, with the log's index, and not yet in the file.
//
// The writer's notes: save i writes note "Note-0C0C0C0C-0000-0000-0000-<i % 5, 12 digits>"
// with the summary "save <i>" and a body that begins "save <i>\n".

#include <QProcess>
#include <QString>
#include <QStringList>

namespace brimwald::test {

inline QString crashWriterNoteIdentifier(int save) {
  return QStringLiteral("Note-0C0C0C0C-0000-0000-0000-%1").arg(save % 5, 12, 10, QLatin1Char('0'));
}

// `writer` is the program's path; false, with the reason, when it did not get as far.
inline bool crashWhileWriting(const QString& writer, const QString& root, const QString& password, int saves,
                              QString& why) {
  QProcess process;
  process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process.start(writer, {root, password, QStringLiteral("0"), QString::number(saves), QStringLiteral("hold")});
  if (!process.waitForStarted(60'000)) {
    why = QStringLiteral("the crash writer did not start: ") + process.errorString();
    return false;
  }
  QByteArray acknowledged;
  const QByteArray last = QByteArray::number(saves - 1) + '\n';
  // Deadlines only guard against a writer that hangs; each wait ends with the writer's output.
  while (!acknowledged.startsWith(last) && !acknowledged.contains('\n' + last)) {
    if (process.state() != QProcess::Running && process.bytesAvailable() == 0) {
      why = QStringLiteral("the crash writer ended after the saves %1 with status %2")
                .arg(QString::fromLatin1(acknowledged.simplified()))
                .arg(process.exitCode());
      return false;
    }
    if (!process.waitForReadyRead(120'000) && process.bytesAvailable() == 0 && process.state() == QProcess::Running) {
      process.kill();
      process.waitForFinished(60'000);
      why = QStringLiteral("the crash writer acknowledged no more than %1").arg(QString::fromLatin1(acknowledged.simplified()));
      return false;
    }
    acknowledged += process.readAll();
  }
  process.kill();
  if (!process.waitForFinished(60'000)) {
    why = QStringLiteral("the crash writer did not end when killed");
    return false;
  }
  return true;
}

}  // namespace brimwald::test
