#pragma once

// Zstandard contexts of the calling thread, made when first asked for and freed with the
// thread: packing and unpacking reuse their tables instead of making them for every value.

#include <zstd.h>

namespace brimwald {

// The calling thread's packing context, or null when it cannot be made.
ZSTD_CCtx* threadPackingContext();
// The calling thread's unpacking context, or null when it cannot be made.
ZSTD_DCtx* threadUnpackingContext();

}  // namespace brimwald
