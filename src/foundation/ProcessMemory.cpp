#include "foundation/ProcessMemory.h"

#include <malloc.h>

namespace brimwald {

void limitAllocatorArenas() {
#ifdef M_ARENA_MAX
  mallopt(M_ARENA_MAX, 2);
#endif
#ifdef M_MMAP_THRESHOLD
  // Setting it also turns the sliding threshold off.
  mallopt(M_MMAP_THRESHOLD, int(kAllocatorMapThresholdBytes));
#endif
}

void releaseFreeMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace brimwald
