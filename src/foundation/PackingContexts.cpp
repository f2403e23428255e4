/*
 * Keeps a pair of Zstandard contexts per thread, which the callers borrow and must not free.
 */
#include "foundation/PackingContexts.h"

namespace brimwald {

namespace {

struct Contexts {
  ZSTD_CCtx* pack = nullptr;
  ZSTD_DCtx* unpack = nullptr;
  Contexts() = default;
  Contexts(const Contexts&) = delete;
  Contexts& operator=(const Contexts&) = delete;
  ~Contexts() {
    // Zstandard accepts null here, so a thread that made one context or none needs no test.
    ZSTD_freeCCtx(pack);
    ZSTD_freeDCtx(unpack);
  }
};

Contexts& threadContexts() {
  thread_local Contexts contexts;
  return contexts;
}

}  // namespace

ZSTD_CCtx* threadPackingContext() {
  Contexts& contexts = threadContexts();
  // A failed creation leaves null, so the next call tries again.
  if (!contexts.pack) contexts.pack = ZSTD_createCCtx();
  return contexts.pack;
}

ZSTD_DCtx* threadUnpackingContext() {
  Contexts& contexts = threadContexts();
  if (!contexts.unpack) contexts.unpack = ZSTD_createDCtx();
  return contexts.unpack;
}

}  // namespace brimwald
