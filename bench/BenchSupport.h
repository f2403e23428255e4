#pragma once

// Timing helpers shared by the benchmarks.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brimwald::bench {

// Runs f again and again until both minimumSeconds have passed and minimumRuns were made;
// returns the mean seconds per run.
template <typename F>
double secondsPerRun(F&& f, double minimumSeconds = 1.0, int minimumRuns = 3) {
  using clock = std::chrono::steady_clock;
  int runs = 0;
  const auto start = clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(clock::now() - start).count(); };
  do {
    f();
    ++runs;
  } while (elapsed() < minimumSeconds || runs < minimumRuns);
  return elapsed() / runs;
}

// The middle value (the upper one of an even count); values must not be empty.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Milliseconds of one run of body (monotonic clock).
template <class F>
double timeMs(F&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct ChildFigures {
  double seconds = -1;  // -1: the child did not finish
  double peakMiB = 0;   // the child's peak resident memory (what it inherited included)
};

// Runs body once in a child process of its own (fork): its seconds and peak resident memory,
// which no earlier measurement of this process can hide.
inline ChildFigures measureInChild(const std::function<void()>& body) {
  ChildFigures figures;
  int fds[2];
  if (::pipe(fds) != 0) return figures;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return figures;
  if (pid == 0) {
    ::close(fds[0]);
    const double ms = timeMs(body);
    const bool written = ::write(fds[1], &ms, sizeof ms) == ssize_t(sizeof ms);
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  double ms = -1;
  const bool read = ::read(fds[0], &ms, sizeof ms) == ssize_t(sizeof ms);
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (read && WIFEXITED(status) && WEXITSTATUS(status) == 0) figures.seconds = ms / 1000.0;
  figures.peakMiB = double(usage.ru_maxrss) / 1024.0;
  return figures;
}

}  // namespace brimwald::bench
