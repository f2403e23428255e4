#include "app/SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>
#include <QFile>
#include <QThread>

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimwald {

SingleInstance::SingleInstance(QString folder, QString name, QObject* parent)
    : QObject(parent), folder_(folder.isEmpty() ? runtimeFolder() : std::move(folder)), name_(std::move(name)) {}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();
  if (lockFd_ >= 0) ::close(lockFd_);  // lets the lock go; the file stays (SingleInstance.h)
}

QString SingleInstance::runtimeFolder() {
  const QString runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
  if (!runtime.isEmpty() && QDir(runtime).exists()) return runtime;
  // Qt makes a private folder (mode 0700) when the variable is missing.
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

QString SingleInstance::lockFilePath() const { return folder_ + QLatin1Char('/') + name_ + QStringLiteral(".lock"); }
QString SingleInstance::socketPath() const { return folder_ + QLatin1Char('/') + name_ + QStringLiteral(".socket"); }
bool SingleInstance::holdsLock() const { return lockFd_ >= 0; }

SingleInstance::Outcome SingleInstance::acquire(int timeoutMs) {
  if (folder_.isEmpty() || !QDir().mkpath(folder_)) return Outcome::failed;
  switch (lockFile()) {
    case LockAttempt::taken:
      if (!startServer()) qWarning("Cannot listen for other copies of the application on %s", qUtf8Printable(socketPath()));
      return Outcome::first;
    case LockAttempt::failed:
      return Outcome::failed;
    case LockAttempt::heldByOther:
      break;
  }
  return askRunningCopy(timeoutMs) ? Outcome::forwarded : Outcome::otherNotAnswering;
}

SingleInstance::LockAttempt SingleInstance::lockFile() {
  const QByteArray path = QFile::encodeName(lockFilePath());
  // A few rounds: one may remove an entry that no copy of ours made, one may find the file
  // replaced under it by a copy starting at the same moment.
  for (int round = 0; round < 4; ++round) {
    // O_NONBLOCK: a FIFO at the path must not stall the launch; O_NOFOLLOW: nor lead elsewhere.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      // A symbolic link, a folder or a file this user cannot open: a copy of ours makes none of
      // these and so cannot hold one. Out of the way with it.
      if (error != ELOOP && error != EISDIR && error != EACCES && error != EPERM && error != ENXIO) return LockAttempt::failed;
      if (::unlink(path.constData()) != 0 && ::rmdir(path.constData()) != 0) return LockAttempt::failed;
      continue;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
      ::close(fd);
      return LockAttempt::failed;
    }
    if (!S_ISREG(opened.st_mode)) {
      ::close(fd);
      if (::unlink(path.constData()) != 0) return LockAttempt::failed;
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      if (error == EWOULDBLOCK) return LockAttempt::heldByOther;
      if (error == EINTR) continue;
      return LockAttempt::failed;
    }
    // The lock counts only on the file that is at the path now.
    struct stat atPath {};
    if (::lstat(path.constData(), &atPath) != 0 || atPath.st_dev != opened.st_dev || atPath.st_ino != opened.st_ino) {
      ::close(fd);
      continue;
    }
    // The owner's process id, for people looking; a failure to write it changes nothing.
    const QByteArray text = QByteArray::number(qint64(::getpid())) + '\n';
    if (::ftruncate(fd, 0) == 0) {
      [[maybe_unused]] const auto written = ::pwrite(fd, text.constData(), size_t(text.size()), 0);
    }
    lockFd_ = fd;
    return LockAttempt::taken;
  }
  return LockAttempt::failed;
}

bool SingleInstance::startServer() {
  // A socket file left by a copy that crashed would block listen().
  QLocalServer::removeServer(socketPath());
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socketPath())) return false;
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket = QPointer<QLocalSocket>(socket)] {
        if (!socket) return;
        if (socket->bytesAvailable() > 64) {
          socket->abort();  // not one of ours
          return;
        }
        if (!socket->canReadLine()) return;
        const QByteArray request = socket->readLine();
        if (request != kActivateRequest) {
          socket->abort();
          return;
        }
        socket->write(kActivateAnswer);
        socket->flush();
        socket->disconnectFromServer();
        if (activationHandler_) activationHandler_();
      });
    }
  });
  return true;
}

bool SingleInstance::askRunningCopy(int timeoutMs) {
  // The copy holding the lock may still be starting its server: keep trying until the deadline.
  QDeadlineTimer deadline(timeoutMs);
  while (!deadline.hasExpired()) {
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (socket.waitForConnected(int(std::max<qint64>(1, std::min<qint64>(250, deadline.remainingTime()))))) {
      socket.write(kActivateRequest);
      socket.flush();
      QByteArray answer;
      while (!deadline.hasExpired() && !answer.contains('\n')) {
        if (!socket.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())))) break;
        answer += socket.readAll();
      }
      if (answer.startsWith(kActivateAnswer)) return true;
      if (socket.state() == QLocalSocket::ConnectedState) return false;
    }
    QThread::msleep(50);
  }
  return false;
}

}  // namespace brimwald
