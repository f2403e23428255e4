/*
 * Holds one process-wide responder pointer and passes each question on to it.
 */
#include "foundation/Seams.h"

#include <atomic>

namespace brimwald::seams {

namespace {
std::atomic<Responder> responder{nullptr};
}  // namespace

std::optional<bool> ask(Point point, std::string_view detail) {
  // Loaded once, so the null test and the call use the same pointer even if another thread
  // replaces it in between.
  const Responder answering = responder.load(std::memory_order_acquire);
  if (!answering) return std::nullopt;
  return answering(point, detail);
}

void setResponder(Responder answering) { responder.store(answering, std::memory_order_release); }

}  // namespace brimwald::seams
