#include "foundation/Seams.h"

namespace brimwald::seams {

// Weak: an executable that links another definition (the tests') gets that one instead.
__attribute__((weak)) std::optional<bool> ask(Point, std::string_view) { return std::nullopt; }

}  // namespace brimwald::seams
