#pragma once
// One running copy of the application per user.
//
// The first copy takes a lock file in the user's runtime folder ($XDG_RUNTIME_DIR, else Qt's
// private runtime folder) and listens on a local socket beside it that only the user can
// reach. A later copy cannot take the lock: it connects to the socket, sends the one request
// there is ("activate\n"), and exits quietly once the first copy answers "ok\n"; the first
// copy then brings its front window forward. Only when no answer comes within the timeout
// does the later copy tell the user that another copy is running.
//
// The lock, not a count of running processes, decides: of two copies started together
// exactly one gets it. The lock is an flock(2) on the lock file, held for the life of the
// process: the kernel lets it go when the process ends, however it ends, so a copy that
// crashed leaves nothing that blocks the next launch. The file's contents (the owner's process
// id, for people looking) decide nothing: an empty or garbled lock file with no live holder is
// simply taken over. The file stays when the copy ends; removing it would let a starting copy
// lock a file that is no longer the one at the path.
//
// Main thread only. The socket is served by the event loop of the first copy.

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QLocalServer;

namespace brimwald {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Outcome {
    first,              // this copy holds the lock and serves the socket
    forwarded,          // another copy holds it and answered: bring it forward, then exit
    otherNotAnswering,  // another copy holds it but did not answer in time
    failed,             // the lock could not be made at all (no runtime folder)
  };

  // folder: where the lock and the socket live (empty: the runtime folder). name: their base.
  explicit SingleInstance(QString folder = {}, QString name = QStringLiteral("brimwald"), QObject* parent = nullptr);
  ~SingleInstance() override;

  // Takes the lock or asks the copy that holds it to come forward (waiting up to timeoutMs
  // for its answer; the wait blocks, it runs before any window exists).
  Outcome acquire(int timeoutMs = 2000);
  bool holdsLock() const;

  // Called in the first copy when a later one asks it to come forward.
  void setActivationHandler(std::function<void()> handler) { activationHandler_ = std::move(handler); }

  QString lockFilePath() const;
  QString socketPath() const;

  static QString runtimeFolder();

  static constexpr const char* kActivateRequest = "activate\n";
  static constexpr const char* kActivateAnswer = "ok\n";

 private:
  enum class LockAttempt { taken, heldByOther, failed };
  LockAttempt lockFile();
  bool startServer();
  bool askRunningCopy(int timeoutMs);

  QString folder_;
  QString name_;
  int lockFd_ = -1;  // open and flock'ed while this copy is the first
  QLocalServer* server_ = nullptr;
  std::function<void()> activationHandler_;
};

}  // namespace brimwald
