#pragma once

// Timing helpers shared by the benchmarks.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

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

// The process's resident memory in MB (VmRSS of /proc/self/status); 0 when unknown.
inline double residentMegabytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

}  // namespace brimwald::bench
