#include "app/SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>

namespace brimwald {

SingleInstance::SingleInstance(QString folder, QString name, QObject* parent)
    : QObject(parent), folder_(folder.isEmpty() ? runtimeFolder() : std::move(folder)), name_(std::move(name)) {}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();
}

QString SingleInstance::runtimeFolder() {
  const QString runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
  if (!runtime.isEmpty() && QDir(runtime).exists()) return runtime;
  // Qt makes a private folder (mode 0700) when the variable is missing.
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

QString SingleInstance::lockFilePath() const { return folder_ + QLatin1Char('/') + name_ + QStringLiteral(".lock"); }
QString SingleInstance::socketPath() const { return folder_ + QLatin1Char('/') + name_ + QStringLiteral(".socket"); }
bool SingleInstance::holdsLock() const { return lock_ && lock_->isLocked(); }

SingleInstance::Outcome SingleInstance::acquire(int timeoutMs) {
  if (folder_.isEmpty() || !QDir().mkpath(folder_)) return Outcome::failed;
  lock_ = std::make_unique<QLockFile>(lockFilePath());
  // Only a lock whose process is gone counts as stale; a live holder keeps it however long.
  lock_->setStaleLockTime(0);
  if (lock_->tryLock(0)) {
    if (!startServer()) qWarning("Cannot listen for other copies of the application on %s", qUtf8Printable(socketPath()));
    return Outcome::first;
  }
  if (lock_->error() != QLockFile::LockFailedError) return Outcome::failed;
  lock_.reset();
  return askRunningCopy(timeoutMs) ? Outcome::forwarded : Outcome::otherNotAnswering;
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
