#include "support/Seams.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

namespace brimwald::seams {

namespace {

constexpr std::size_t kPoints = std::size_t(Point::bulkWriteAwaited) + 1;

struct Registry {
  std::mutex mutex;
  std::array<std::shared_ptr<const Answer>, kPoints> answers;
  // Most points are asked often (every statement prepared): nothing installed costs one load.
  std::atomic<int> installed{0};
};

Registry& registry() {
  static Registry* registry = new Registry;  // asked until the process ends
  return *registry;
}

// The product's seams ask this once anything was installed.
std::optional<bool> answerInstalled(Point point, std::string_view detail) {
  Registry& all = registry();
  if (all.installed.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::shared_ptr<const Answer> answer;
  {
    std::lock_guard lock(all.mutex);
    answer = all.answers[std::size_t(point)];
  }
  // Run outside the lock: an answer may block, or reach another seam.
  if (!answer || !*answer) return std::nullopt;
  return (*answer)(detail);
}

}  // namespace

void install(Point point, Answer answer) {
  Registry& all = registry();
  setResponder(&answerInstalled);
  std::lock_guard lock(all.mutex);
  auto& slot = all.answers[std::size_t(point)];
  const bool had = slot != nullptr;
  slot = answer ? std::make_shared<const Answer>(std::move(answer)) : nullptr;
  const bool has = slot != nullptr;
  if (has != had) all.installed.fetch_add(has ? 1 : -1, std::memory_order_acq_rel);
}

void failWhen(Point point, std::function<bool(std::string_view)> fails) {
  if (!fails) return install(point, nullptr);
  install(point, [fails = std::move(fails)](std::string_view detail) -> std::optional<bool> { return fails(detail); });
}

void runAt(Point point, std::function<void()> run) {
  if (!run) return install(point, nullptr);
  install(point, [run = std::move(run)](std::string_view) -> std::optional<bool> {
    run();
    return std::nullopt;
  });
}

void answer(Point point, std::optional<bool> value) {
  if (!value) return install(point, nullptr);
  install(point, [value](std::string_view) -> std::optional<bool> { return value; });
}

}  // namespace brimwald::seams
