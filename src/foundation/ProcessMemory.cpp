#include "foundation/ProcessMemory.h"

#include <malloc.h>

namespace brimwald {

void limitAllocatorArenas() {
#ifdef M_ARENA_MAX
  mallopt(M_ARENA_MAX, 2);
#endif
}

void releaseFreeMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace brimwald
