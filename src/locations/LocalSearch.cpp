/*
 * Searches the gazetteer inside start but delivers on a later main-queue turn, where a flag shared
 * with the posted task tells it whether a cancel or newer start has overtaken it.
 */
#include "locations/LocalSearch.h"

#include "foundation/MainQueue.h"

namespace brimwald {

GazetteerSearch::GazetteerSearch(std::shared_ptr<const Gazetteer> gazetteer)
    : gazetteer_(std::move(gazetteer)) {}

GazetteerSearch::~GazetteerSearch() { cancel(); }

void GazetteerSearch::start(const QString& query, const MapRegion& region, Completion completion) {
  cancel();
  auto running = std::make_shared<bool>(true);
  running_ = running;
  QList<MapItem> items;
  if (gazetteer_) {
    for (const GazetteerPlace* place : gazetteer_->search(query, region, 25))
      items << MapItem{place->name, Gazetteer::placemarkFor(*place)};
  }
  // Captures the flag and the items, not this, so the task may outlive the search. The flag falls
  // before the completion runs, which may therefore start another search.
  MainQueue::post([running, items, completion = std::move(completion)] {
    if (!*running) return;
    *running = false;
    if (completion) completion(items, false);
  });
}

bool GazetteerSearch::isSearching() const { return running_ && *running_; }

void GazetteerSearch::cancel() {
  if (running_) *running_ = false;
  running_.reset();
}

}  // namespace brimwald
