#pragma once
// Reverse geocoding behind an interface: a coordinate in, placemarks out, later.
//
// `reverseGeocode` answers through its completion on a later turn of the main queue
// (MainQueue::post), never inside the call. While an answer is pending `isBusy` is true;
// `cancel` drops the pending answer (its completion then runs with `error` set).
// Main thread only.

#include "locations/Gazetteer.h"
#include "locations/GeoLocation.h"

#include <QList>
#include <functional>
#include <memory>

namespace brimwald {

class Geocoder {
 public:
  using Completion = std::function<void(const QList<Placemark>& placemarks, bool error)>;
  virtual ~Geocoder() = default;
  virtual void reverseGeocode(const GeoLocation& location, Completion completion) = 0;
  virtual bool isBusy() const = 0;
  virtual void cancel() = 0;
};

// Answers from a gazetteer: the nearest place within 50 km, else no placemarks.
class GazetteerGeocoder final : public Geocoder {
 public:
  explicit GazetteerGeocoder(std::shared_ptr<const Gazetteer> gazetteer);
  ~GazetteerGeocoder() override;
  void reverseGeocode(const GeoLocation& location, Completion completion) override;
  bool isBusy() const override;
  void cancel() override;

 private:
  struct Pending;
  std::shared_ptr<const Gazetteer> gazetteer_;
  std::shared_ptr<Pending> pending_;
};

}  // namespace brimwald
