/*
 * Tunes the C library's malloc through calls that are compiled in only where its headers offer
 * them.
 */
#include "foundation/ProcessMemory.h"

#include <malloc.h>

namespace brimwald {

void configureAllocator() {
#ifdef M_ARENA_MAX
  mallopt(M_ARENA_MAX, 2);
#endif
#ifdef M_MMAP_THRESHOLD
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
#endif
}

void releaseFreeMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace brimwald
