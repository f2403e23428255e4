#pragma once
// Memory settings of the whole process, made once at the start of main, before any thread.

namespace brimwald {

// Sets up the C library's allocator for this application:
// - Two arenas. By default it makes one per thread that allocates (up to eight per core), and
//   memory freed in an arena stays with that arena: the store's and the sync's worker threads
//   then hold freed pages each, and the process's size grows with the store instead of with
//   what is in use. Two arenas keep the peak close to the memory in use at the cost of some
//   contention between threads, which the store's work does not feel.
// - Blocks of 4 MiB and more mapped on their own, always. Growing such a block (the text of a
//   long note as it is shown) then moves its pages instead of copying them, and freeing one
//   gives its memory back at once. By default the limit rises as large blocks are freed, and a
//   growing buffer past it is copied whole in one step: 50-200 ms for a text of a few tens of
//   MB, a frozen window for that long.
void configureAllocator();

// Hands the free pages of every arena back to the system; for the end of a phase that used
// much memory for a while (a sync run). Takes a few milliseconds.
void releaseFreeMemory();

}  // namespace brimwald
