#pragma once
// Memory settings of the whole process, made once at the start of main, before any thread.

#include <cstddef>

namespace brimwald {

// Sets the C library's allocator up for a process whose threads pass large buffers around
// (blob files, record pages, the sync's batches):
//  - two arenas. By default it makes one per thread that allocates (up to eight per core),
//    and memory freed in an arena stays with that arena: the store's and the sync's worker
//    threads then hold freed pages each, and the process's size grows with the store instead
//    of with what is in use. Two arenas keep the peak close to the memory in use at the cost
//    of some contention between threads, which the store's work does not feel.
//  - blocks of kAllocatorMapThresholdBytes and more mapped on their own and returned to the
//    system when freed. By default the threshold follows the largest block freed so far (up
//    to 32 MiB): after the first large blob, every later one is carved out of an arena, and
//    the holes they leave keep the process large long after they were freed.
void limitAllocatorArenas();

inline constexpr std::size_t kAllocatorMapThresholdBytes = 128 * 1024;

// Hands the free pages of every arena back to the system; for the end of a phase that used
// much memory for a while (a sync run). Takes a few milliseconds.
void releaseFreeMemory();

}  // namespace brimwald
