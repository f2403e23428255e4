#include "locations/Geocoder.h"

#include "foundation/MainQueue.h"

namespace brimwald {

struct GazetteerGeocoder::Pending {
  Completion completion;
  bool cancelled = false;
};

GazetteerGeocoder::GazetteerGeocoder(std::shared_ptr<const Gazetteer> gazetteer)
    : gazetteer_(std::move(gazetteer)) {}

GazetteerGeocoder::~GazetteerGeocoder() {
  if (pending_) pending_->cancelled = true;
}

void GazetteerGeocoder::reverseGeocode(const GeoLocation& location, Completion completion) {
  if (pending_) pending_->cancelled = true;
  auto pending = std::make_shared<Pending>();
  pending->completion = std::move(completion);
  pending_ = pending;
  QList<Placemark> placemarks;
  if (gazetteer_) {
    if (const GazetteerPlace* place = gazetteer_->nearest(location, 50000.0))
      placemarks << Gazetteer::placemarkFor(*place);
  }
  // `this` may be gone by then: the task only touches the shared pending record and, while
  // it is still ours, clears it through a weak pointer check.
  std::weak_ptr<Pending> weak = pending;
  auto* self = this;
  MainQueue::post([weak, self, placemarks] {
    auto pending = weak.lock();
    if (!pending || pending->cancelled) return;
    Completion completion = std::move(pending->completion);
    if (self->pending_ == pending) self->pending_.reset();
    if (completion) completion(placemarks, false);
  });
}

bool GazetteerGeocoder::isBusy() const { return pending_ != nullptr; }

void GazetteerGeocoder::cancel() {
  if (!pending_) return;
  auto pending = std::move(pending_);
  pending->cancelled = true;
  if (pending->completion) pending->completion({}, true);
}

}  // namespace brimwald
