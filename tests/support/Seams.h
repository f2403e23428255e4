#pragma once
// What a test installs at the product's seams (foundation/Seams.h). The first install makes
// this library the seams' responder, so that product code asks what is installed here.
// Installing a null function removes what was there; tests remove what they installed when
// they end.

#include <functional>
#include <optional>
#include <string_view>

#include "foundation/Seams.h"

namespace brimwald::seams {

using Answer = std::function<std::optional<bool>(std::string_view detail)>;

void install(Point point, Answer answer);

// The step at `point` fails when `fails` says so for the detail.
void failWhen(Point point, std::function<bool(std::string_view detail)> fails);
// `run` runs at `point` (on the thread that reaches it); nothing else changes.
void runAt(Point point, std::function<void()> run);
// `point` answers `value` (nullopt: as if nothing were installed).
void answer(Point point, std::optional<bool> value);

// Installs at construction, removes at destruction.
class Installed {
 public:
  Installed(Point point, Answer answer) : point_(point) { install(point, std::move(answer)); }
  ~Installed() { install(point_, nullptr); }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

 private:
  Point point_;
};

}  // namespace brimwald::seams
