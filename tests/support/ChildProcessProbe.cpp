#include "support/ChildProcessProbe.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThreadPool>
#include <QFile>

#include <algorithm>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <ctime>
#include <unistd.h>

namespace brimwald::test {

namespace {

std::int64_t peakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The process's data size (VmData: heap and private mappings, what RLIMIT_DATA limits), in KiB.
std::int64_t dataSizeKiB() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmData:")) return line.mid(7).trimmed().split(' ').value(0).toLongLong();
  }
  return 0;
}

// The processor time this process has taken (user and system), in nanoseconds.
std::int64_t processorNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The child's report: its processor time, its resident memory at the start and at its peak, and the
// length of the result that follows.
constexpr int kFigures = 4;

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= std::size_t(n);
  }
  return true;
}

}  // namespace

double processorSeconds() { return double(processorNanoseconds()) / 1e9; }

ChildRun runInChildProcess(const std::function<QByteArray()>& work, double deadlineSeconds, double memoryCapMiB) {
  // The child has none of this process's threads, but a thread pool would still count its idle
  // ones and hand them work that never runs (Qt's image conversions and scaling spread over
  // QtGui's pool, a child of the application): the pools let their threads go first.
  if (QCoreApplication* application = QCoreApplication::instance()) {
    for (QThreadPool* pool : application->findChildren<QThreadPool*>()) pool->waitForDone();
  }
  QThreadPool::globalInstance()->waitForDone();
  ChildRun run;
  // Close-on-exec: a process started meanwhile must not hold the write end open.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  std::fflush(nullptr);  // nothing buffered is written twice
  QElapsedTimer clock;
  clock.start();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return run;
  }
  if (pid == 0) {
    ::close(fds[0]);
    // Threads the child starts (a pool's, for image work) run Qt's plain event dispatcher, not
    // GLib's: a lock GLib's own threads in this process held at the fork stays taken in the
    // copy, and a new GLib main context waiting on it never starts.
    ::setenv("QT_NO_THREADED_GLIB", "1", 1);
    // The data size the child may reach: what it has now plus the cap.
    const rlim_t cap = rlim_t(dataSizeKiB() * 1024 + memoryCapMiB * 1024 * 1024);
    const rlimit limit{cap, cap};
    setrlimit(RLIMIT_DATA, &limit);
    const std::int64_t start = peakResidentKiB();
    const std::int64_t cpuStart = processorNanoseconds();
    QByteArray result;
    try {
      result = work();
    } catch (...) {
      ::_exit(2);  // never back into the caller's copy of the test
    }
    const std::int64_t figures[kFigures] = {processorNanoseconds() - cpuStart, start, peakResidentKiB(),
                                            std::int64_t(result.size())};
    const bool written = writeAll(fds[1], reinterpret_cast<const char*>(figures), sizeof figures) &&
                         writeAll(fds[1], result.constData(), std::size_t(result.size()));
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  // The report is read up to its announced length, not up to the end of the pipe: the child's
  // result is complete then, whatever else may still hold the pipe open.
  QByteArray received;
  std::int64_t figures[kFigures] = {};
  auto complete = [&] {
    if (received.size() < qsizetype(sizeof figures)) return false;
    std::memcpy(figures, received.constData(), sizeof figures);
    return figures[3] >= 0 && received.size() - qsizetype(sizeof figures) >= figures[3];
  };
  bool timedOut = false;
  while (!complete()) {
    const qint64 left = qint64(deadlineSeconds * 1000) - clock.elapsed();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, int(std::min<qint64>(left, 1000 * 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buffer, n);
  }
  ::close(fds[0]);
  int status = 0;
  if (timedOut) {
    // Whether the work was still running or had ended without a full report, for the test's log.
    const bool running = ::waitpid(pid, &status, WNOHANG) == 0;
    QFile wchan(QStringLiteral("/proc/%1/wchan").arg(pid));
    const QByteArray waiting = running && wchan.open(QIODevice::ReadOnly) ? wchan.readAll() : QByteArray("-");
    std::fprintf(stderr, "child process %s after %.0f s (waiting in %s), %lld bytes of its report received\n",
                 running ? "still running" : "ended", clock.elapsed() / 1000.0, waiting.constData(),
                 static_cast<long long>(received.size()));
    if (!running) return run;
    ::kill(pid, SIGKILL);
  }
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !complete()) return run;
  run.finished = true;
  run.cpuSeconds = double(figures[0]) / 1e9;
  run.peakMiB = double(std::max<std::int64_t>(0, figures[2] - figures[1])) / 1024.0;
  run.result = received.mid(sizeof figures, figures[3]);
  return run;
}

}  // namespace brimwald::test
