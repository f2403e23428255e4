/*
 * Runs a helper program and turns the way it ends into a yes or no kept in state_. start() moves
 * from unknown to checking; then the end of the process, a failed launch or the deadline calls
 * finish(), which stores the result and emits answered(). process_ tells the handlers whether
 * their run is still the current one. Connect to answered() before calling start(), since a run
 * without a program answers inside that call.
 */
#include "editor/MediaBackendCheck.h"

#include "foundation/DebugLog.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

namespace brimwald {

MediaBackendCheck& MediaBackendCheck::shared() {
  // Never deleted, so its destructor does not run at exit.
  static MediaBackendCheck* check = new MediaBackendCheck;
  return *check;
}

MediaBackendCheck::MediaBackendCheck(QObject* parent) : QObject(parent) {}

MediaBackendCheck::~MediaBackendCheck() {
  if (process_) {
    // Disconnected first, so that the kill does not call back into an object being destroyed.
    process_->disconnect(this);
    process_->kill();
    process_->waitForFinished(1000);
  }
}

QString MediaBackendCheck::defaultProgram() {
#if BRIMWALD_HAVE_GSTREAMER
  const QString installed =
      QCoreApplication::applicationDirPath() + QStringLiteral("/../libexec/brimwald/brimwald-media-check");
  if (QFileInfo(installed).isExecutable()) return QFileInfo(installed).canonicalFilePath();
  const QString built = QStringLiteral(BRIMWALD_MEDIA_CHECK_BUILD_PATH);
  if (QFileInfo(built).isExecutable()) return built;
#endif
  return {};
}

void MediaBackendCheck::setProgram(const QString& program, const QStringList& arguments) {
  if (process_) {
    process_->disconnect(this);
    process_->kill();
    process_->deleteLater();
  }
  delete deadline_.data();
  program_ = program;
  arguments_ = arguments;
  // Set even for an empty program: start() then skips the default and answers false.
  programChosen_ = true;
  state_ = State::unknown;
}

void MediaBackendCheck::start() {
  if (state_ != State::unknown) return;
#if !BRIMWALD_HAVE_GSTREAMER
  if (!programChosen_) {
    finish(false);
    return;
  }
#endif
  const QString program = programChosen_ ? program_ : defaultProgram();
  if (program.isEmpty()) {
    debugLog(QStringLiteral("Movies: no GStreamer check program; playback is unavailable"));
    finish(false);
    return;
  }
  state_ = State::checking;
  auto* process = new QProcess(this);
  process_ = process;
  process->setProgram(program);
  process->setArguments(arguments_);
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  connect(process, &QProcess::finished, this, [this, process](int code, QProcess::ExitStatus status) {
    // finish() clears process_, so a late signal from a settled run stops here.
    if (process != process_) return;
    process->deleteLater();
    debugLog(QStringLiteral("Movies: GStreamer check ended with %1 %2")
                 .arg(status == QProcess::NormalExit ? QStringLiteral("exit code") : QStringLiteral("crash"))
                 .arg(code));
    finish(status == QProcess::NormalExit && code == 0);
  });
  connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
    // A crash is left to finished(), which follows it; a failed launch has no finished() signal.
    if (process != process_ || error != QProcess::FailedToStart) return;
    process->deleteLater();
    finish(false);
  });
  // A child that hangs counts as no back-end.
  auto* deadline = new QTimer(this);
  deadline_ = deadline;
  deadline->setSingleShot(true);
  connect(deadline, &QTimer::timeout, this, [this, process] {
    if (process != process_) return;
    process->disconnect(this);
    process->kill();
    process->deleteLater();
    finish(false);
  });
  // Armed before the launch, because a failure can be reported inside start(), and finish() then
  // finds this timer to remove.
  deadline->start(kTimeoutMs);
  process->start();
}

void MediaBackendCheck::finish(bool available) {
  process_ = nullptr;
  if (deadline_) deadline_->deleteLater();
  state_ = available ? State::available : State::unavailable;
  emit answered(available);
}

}  // namespace brimwald
