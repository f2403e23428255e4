#pragma once

// Timing helpers shared by the benchmarks.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace brimwald::bench {

// "1.23 0.98 0.75": the machine's load average over 1, 5 and 15 minutes, or "unknown".
inline std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(file >> one >> five >> fifteen)) return "unknown";
  return one + ' ' + five + ' ' + fifteen;
}

// A smoke run (scripts/bench --smoke sets BRIMWALD_BENCH_SMOKE=1): every benchmark at its
// smallest size, each timing made once, only to show that it still builds and runs (in CI);
// its figures mean nothing.
inline bool smokeRun() {
  const char* value = std::getenv("BRIMWALD_BENCH_SMOKE");
  return value && *value && std::string(value) != "0";
}

// What a benchmark runs with: the normal value, or in a smoke run the smoke one.
template <class T>
T normalOrSmoke(T normal, T smoke) {
  return smokeRun() ? smoke : normal;
}

// The processor time of every thread of the process so far (user and system), in seconds.
inline double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The sizes named on the command line; without any, the defaults (in a smoke run the smoke
// sizes).
inline std::vector<int> sizesFromArguments(int argc, char** argv, std::vector<int> defaults, std::vector<int> smoke,
                                           int first = 1) {
  std::vector<int> sizes;
  for (int i = first; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = normalOrSmoke(std::move(defaults), std::move(smoke));
  return sizes;
}

// Runs f again and again until both minimumSeconds have passed and minimumRuns were made;
// returns the mean seconds per run. Once in a smoke run.
template <typename F>
double secondsPerRun(F&& f, double minimumSeconds = 1.0, int minimumRuns = 3) {
  if (smokeRun()) {
    minimumSeconds = 0;
    minimumRuns = 1;
  }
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

// A memory figure of /proc/self/status ("VmRSS:", "VmHWM:") in MB; 0 when unknown.
inline double statusMegabytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::string(field).size();
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + length, nullptr) / 1024.0;
  }
  return 0;
}

// The process's resident memory in MB; 0 when unknown.
inline double residentMegabytes() { return statusMegabytes("VmRSS:"); }

// The process's peak resident memory in MB since it started or since the last
// resetPeakResident; 0 when unknown.
inline double peakResidentMegabytes() { return statusMegabytes("VmHWM:"); }

// Starts the peak resident memory over from what is resident now (Linux).
inline void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace brimwald::bench
