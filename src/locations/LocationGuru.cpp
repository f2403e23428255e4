#include "locations/LocationGuru.h"

#include "foundation/MainQueue.h"
#include "foundation/NotificationCenter.h"
#include "locations/QtPositionSource.h"

namespace brimwald {

LocationGuru::LocationGuru(std::unique_ptr<PositionSource> source) {
  if (!source || !source->servicesEnabled()) return;
  const PositionAuthorization status = source->authorization();
  if (status != PositionAuthorization::notDetermined && status != PositionAuthorization::authorized)
    return;
  source_ = std::move(source);
  source_->onUpdate = [this](const QList<GeoLocation>& locations) { didUpdate(locations); };
  source_->onError = [this](PositionError error) { didFail(error); };
  source_->onAuthorizationChanged = [this](PositionAuthorization status) { didChangeAuthorization(status); };
  source_->startUpdating();
}

LocationGuru::~LocationGuru() {
  if (source_) dropSource();
}

LocationGuru& LocationGuru::shared() {
  static LocationGuru* instance = [] {
    std::unique_ptr<PositionSource> source = QtPositionSource::makeDefault();
    if (!source) source = std::make_unique<UnavailablePositionSource>();
    return new LocationGuru(std::move(source));
  }();
  return *instance;
}

GeoLocation LocationGuru::currentCoordinate() {
  if (source_ && source_->authorization() != PositionAuthorization::authorized) source_->startUpdating();
  return lastLocation_.value_or(GeoLocation{});
}

void LocationGuru::dropSource() {
  std::shared_ptr<PositionSource> source(std::move(source_));
  source->stopUpdating();
  source->onUpdate = nullptr;
  source->onError = nullptr;
  source->onAuthorizationChanged = nullptr;
  // Dropped from inside one of the source's own calls (a refusal, a change of authorization):
  // it must outlive that call, so it goes with a task of the main queue.
  MainQueue::post([source] {});
}

void LocationGuru::didUpdate(const QList<GeoLocation>& locations) {
  if (locations.isEmpty()) return;
  const GeoLocation& last = locations.last();
  // A position with a part that is not a number counts as no position: it would reach a note.
  if (!last.isFinite() || std::abs(last.latitude) > 90 || std::abs(last.longitude) > 180) return;
  lastLocation_ = last;
  if (notifyWhenLocationUpdates)
    NotificationCenter::defaultCenter().post(kLocationGuruCurrentLocationUpdated, this);
}

void LocationGuru::didFail(PositionError error) {
  // Only a refusal, or a source that has gone away, ends the updates; a passing error such as a
  // timeout leaves the source running for the next fix.
  if (!source_) return;
  if (error == PositionError::accessDenied || error == PositionError::closed) dropSource();
}

void LocationGuru::didChangeAuthorization(PositionAuthorization status) {
  if (!source_) return;
  switch (status) {
    case PositionAuthorization::authorized:
    case PositionAuthorization::authorizedWhenInUse:
      return;
    case PositionAuthorization::notDetermined:
      source_->startUpdating();
      return;
    default:
      dropSource();
  }
}

}  // namespace brimwald
