#pragma once

// Timing helper shared by the benchmarks.

#include <chrono>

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

}  // namespace brimwald::bench
