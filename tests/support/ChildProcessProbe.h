#pragma once
// Runs a piece of work in a child process (fork) and measures it: the processor time it took and
// the peak of the child's resident memory above what it started with (getrusage). The child's data size
// is capped, so that work that runs away fails the test instead of exhausting the machine, and
// work that does not end is killed at the deadline, which is only a failure guard.
//
// The child is a copy of the calling thread alone: give it work that needs no other thread
// (readers and converters, not a store or a window). Qt's thread pools are emptied before the
// fork, so work that spreads over them (image conversions) starts threads of its own; those run
// without GLib (see runInChildProcess).

#include <QByteArray>

#include <functional>

namespace brimwald::test {

struct ChildRun {
  bool finished = false;  // the work returned within the deadline and the child exited cleanly
  QByteArray result;      // what the work returned
  // The child's processor time (user and system) from its start to its result: on a loaded
  // machine the work waits for a processor, which a wall clock would count.
  double cpuSeconds = 0;
  double peakMiB = 0;     // the child's peak resident memory above its resident memory at the start
};

// A bound on memory for a test: as given, or twice that in a build with AddressSanitizer, whose
// red zones, shadow memory and quarantine of freed blocks add to every allocation.
constexpr double memoryBoundMiB(double mib) {
#if defined(__SANITIZE_ADDRESS__)
  return 2 * mib;
#else
  return mib;
#endif
}

// Whether the application's own allocator runs. AddressSanitizer replaces it: its quarantine
// keeps freed blocks resident and it copies every block that grows, so a bound on what the
// allocator does (memory held at once, a buffer grown in place) is checked only without it.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kApplicationAllocator = false;
#else
inline constexpr bool kApplicationAllocator = true;
#endif

// What AddressSanitizer's quarantine of freed blocks may keep resident beyond memoryBoundMiB
// (256 MiB by default): work that allocates and frees large buffers in turn (a parse, a
// render) can have it full at its peak. Nothing without the sanitizer.
inline constexpr double kQuarantineMiB = kApplicationAllocator ? 0 : 256;

// A bound on processor time for a test: as given, or twice that in a build with AddressSanitizer,
// whose checks on every load and store slow the work down about that much.
constexpr double cpuBoundSeconds(double seconds) {
#if defined(__SANITIZE_ADDRESS__)
  return 2 * seconds;
#else
  return seconds;
#endif
}

// The processor time this process has taken so far (user and system, all its threads), in
// seconds: a bound on work measured with it holds on a loaded machine, where the work waits
// for a processor and a wall clock would count the wait.
double processorSeconds();

ChildRun runInChildProcess(const std::function<QByteArray()>& work, double deadlineSeconds = 60,
                           double memoryCapMiB = 2048);

}  // namespace brimwald::test
