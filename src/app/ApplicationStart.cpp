/*
 * Brings outside events onto the main thread during start-up and assembles what the sync engine
 * needs. A termination signal goes from its handler through a pipe to a socket notifier, which
 * calls quit from the event loop; a window's first exposure goes through an event filter to a
 * queued call. Both paths attach to the QCoreApplication instance, so it must exist first.
 */
#include "app/ApplicationStart.h"
#include "app/TransformerNumberToLastSyncString.h"

#include "foundation/Clock.h"
#include "foundation/MainQueue.h"
#include "kit/Localization.h"
#include "kit/ModalRunner.h"
#include "kit/UserDefaults.h"

#include <QApplication>
#include <QDateTime>
#include <QLocale>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#ifndef BRIMWALD_VERSION
#define BRIMWALD_VERSION "0.0.0"
#endif

namespace brimwald {

void DatabasePasswordHolder::set(const QString& password) {
  std::lock_guard lock(mutex_);
  password_ = password;
}

std::optional<QString> DatabasePasswordHolder::get() const {
  // The copy is made under the lock, so a concurrent set cannot disturb it. The optional stays
  // empty until the first set.
  std::lock_guard lock(mutex_);
  return password_;
}

void setApplicationNames() {
  QCoreApplication::setOrganizationName(QStringLiteral("Brimwald"));
  QCoreApplication::setApplicationName(QStringLiteral("Brimwald"));
  QCoreApplication::setApplicationVersion(QStringLiteral(BRIMWALD_VERSION));
  QGuiApplication::setApplicationDisplayName(QStringLiteral("Brimwald"));
  QGuiApplication::setDesktopFileName(QStringLiteral("org.brimwald.Brimwald"));
}

void showAnotherCopyRunningAlert() {
  Alert alert;
  alert.message = L(QStringLiteral("Application"), QStringLiteral("multiple-copies-of-app-running.question"),
                    QStringLiteral("Another copy of this application is already running."));
  // This alert has no informative text of its own in English; a translation may give one. The
  // key itself is never shown.
  const QString informativeKey = QStringLiteral("multiple-copies-of-app-running.information");
  const QString informative = L(QStringLiteral("Application"), informativeKey, QString());
  alert.informative = informative == informativeKey ? QString() : informative;
  alert.buttons = {L(QStringLiteral("Application"), QStringLiteral("generic.button.quit"), QStringLiteral("Quit"))};
  ModalRunner::current().runAlert(alert);
}

void registerLastSyncTransformer() { TransformerNumberToLastSyncString::registerShared(); }

namespace {

// File-wide because a signal handler receives no context. A read end of 0 or more also marks the
// handlers as already set up.
int signalPipe[2] = {-1, -1};

void writeToSignalPipe(int) {
  const char byte = 1;
  // Only async-signal-safe calls here.
  [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

void handleTerminationSignals(std::function<void()> quit) {
  if (signalPipe[0] >= 0 || ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [quit = std::move(quit)] {
    char buffer[16];
    // Empties the pipe, or the notifier would fire again for the leftovers. With 20 bytes waiting
    // it reads 16, then 4, then fails and stops, so 20 signals give one quit.
    while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
    }
    quit();
  });
  struct sigaction action {};
  action.sa_handler = writeToSignalPipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

namespace {

// Runs its step once, queued behind the first exposure of a window, or when its time is up.
// Owned by the application, not by the window: a window closed before it was exposed still
// lets the step run.
class FirstFrameWatch final : public QObject {
 public:
  FirstFrameWatch(QWindow* window, std::function<void()> step, int latestMs)
      : QObject(QCoreApplication::instance()), step_(std::move(step)) {
    window->installEventFilter(this);
    QTimer::singleShot(latestMs, this, [this] { run(); });
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    // Expose also arrives when a window stops being exposed, hence the second test.
    if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
      watched->removeEventFilter(this);
      // The window paints and puts its frame while it handles this event; the step comes after.
      QMetaObject::invokeMethod(this, [this] { run(); }, Qt::QueuedConnection);
    }
    return false;
  }

 private:
  void run() {
    if (!step_) return;
    // Emptied before the call, so whichever of timer and exposure comes second finds nothing to
    // run.
    const std::function<void()> step = std::exchange(step_, nullptr);
    deleteLater();
    step();
  }

  std::function<void()> step_;
};

}  // namespace

void runAfterFirstFrame(QWidget* window, std::function<void()> step, int latestMs) {
  QWindow* handle = window && window->isVisible() ? window->windowHandle() : nullptr;
  // Only a window that is visible but not yet exposed is worth watching; a widget without a window
  // handle takes the queued path too.
  if (!handle || handle->isExposed()) {
    QTimer::singleShot(0, QCoreApplication::instance(), std::move(step));
    return;
  }
  new FirstFrameWatch(handle, std::move(step), latestMs);
}

CloudDependencies applicationCloudDependencies(UserDefaults& defaults, std::shared_ptr<DatabasePasswordHolder> password) {
  CloudDependencies dependencies;
  dependencies.userDefaults = defaults.settings();
  // Becomes null when the defaults object is destroyed, so a late status write is dropped.
  const QPointer<UserDefaults> target(&defaults);
  dependencies.writeLastSyncStatus = [target](const QString& key, double seconds) {
    if (target) target->set(key, seconds);
  };
  // Captures the holder, not its present value: each call reads the password then in force.
  dependencies.store.databasePassword = [password]() { return password->get(); };
  dependencies.mainQueue = MainQueue::instance();
  dependencies.clock = SystemClock::shared();
  return dependencies;
}

}  // namespace brimwald
