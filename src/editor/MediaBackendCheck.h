#pragma once
// Whether this process may make a movie player: GStreamer, tried once in a child process (the
// program brimwald-media-check) before the movie view makes a player of its own.
//
// A GStreamer that lacks the parts it needs, or has broken ones, can take down the process that
// loads them. The child starts GStreamer, makes the elements the movie view's player is made of
// and gets a player pipeline ready, and exits 0 when all that worked; any other ending (an exit
// code, a crash, no answer within kTimeoutMs, a program that is not there) means playback is
// unavailable, and the movie view then shows the movie's picture and says so.
//
// The check runs once per process, when the first movie view asks, without blocking: the answer
// comes through answered() and stays. Builds without GStreamer never play.
//
//   MediaBackendCheck& check = MediaBackendCheck::shared();
//   if (check.state() == MediaBackendCheck::State::available) makePlayer();
//   else connect(&check, &MediaBackendCheck::answered, this, ...), check.start();
//
// The program is looked for in the installed place (<bin>/../libexec/brimwald/) and then in the
// build folder it was built in. Tests run another one (setProgram).
//
// Main thread only.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

class QProcess;
class QTimer;

namespace brimwald {

class MediaBackendCheck final : public QObject {
  Q_OBJECT
 public:
  enum class State { unknown, checking, available, unavailable };
  static constexpr int kTimeoutMs = 60'000;

  // The process's check.
  static MediaBackendCheck& shared();

  explicit MediaBackendCheck(QObject* parent = nullptr);
  ~MediaBackendCheck() override;

  State state() const { return state_; }
  // Starts the check unless it ran or runs.
  void start();

  // The program run and its arguments; forgets an earlier answer (for tests).
  void setProgram(const QString& program, const QStringList& arguments = {});
  // The installed program, else the one of the build folder; empty when neither is there.
  static QString defaultProgram();

 signals:
  // The check ended; the state is then available or unavailable.
  void answered(bool available);

 private:
  void finish(bool available);

  State state_ = State::unknown;
  QString program_;
  QStringList arguments_;
  bool programChosen_ = false;
  QPointer<QProcess> process_;
  QPointer<QTimer> deadline_;
};

}  // namespace brimwald
