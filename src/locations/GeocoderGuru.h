#pragma once
// Reverse geocoding for the location picker: one request at a time through one Geocoder, an
// in-memory cache searched by distance, and the texts the picker shows for a placemark.
//
// `placemarkForLocation` answers from the cache (a placemark found within 10.0 m of an earlier
// looked-up location) or queues the location; each later answer is cached and posted as
// "GeocoderGuru_PlacemarkFound" on the default centre, object = this guru, userInfo
// {"Placemark": Placemark, "Location": the GeoLocation asked for}. The queue is first in, first
// out and not de-duplicated; the next request starts on a later main-queue turn. A failed
// request is neither cached nor posted, and the queue goes on with the next location.
// Nothing is written to disk. Main thread only.

#include "locations/GeoLocation.h"
#include "locations/Geocoder.h"

#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace brimwald {

inline const QString kGeocoderGuruPlacemarkFound = QStringLiteral("GeocoderGuru_PlacemarkFound");
inline const QString kGeocoderGuruPlacemarkKey = QStringLiteral("Placemark");
inline const QString kGeocoderGuruLocationKey = QStringLiteral("Location");

class GeocoderGuru {
 public:
  using DistanceFunction = std::function<double(const GeoLocation&, const GeoLocation&)>;

  // A null geocoder answers nothing and queues nothing. The distance defaults to the
  // haversine distance.
  explicit GeocoderGuru(std::shared_ptr<Geocoder> geocoder, DistanceFunction distance = {});
  ~GeocoderGuru();
  GeocoderGuru(const GeocoderGuru&) = delete;
  GeocoderGuru& operator=(const GeocoderGuru&) = delete;

  // The process's guru over the shared gazetteer. Made on first use, never destroyed.
  static GeocoderGuru& shared();

  std::optional<Placemark> placemarkForLocation(const GeoLocation& location);

  // The texts (see the implementation for the exact rules).
  static QString nameForPlacemark(const Placemark& placemark);
  static QString addressForPlacemark(const Placemark& placemark);
  static QString addressForAddressBookDictionary(const QVariantMap& dictionary);
  static QString fullAddressForPlacemark(const Placemark& placemark);
  static QString descriptionForPlacemark(const Placemark& placemark);

  // For tests and diagnostics.
  int queuedCount() const { return static_cast<int>(queue_.size()); }
  int cachedCount() const { return static_cast<int>(lookups_.size()); }
  // The cache search alone (nothing is queued).
  std::optional<Placemark> nearestCachedPlacemark(const GeoLocation& location) const;

 private:
  struct Lookup {
    GeoLocation location;
    Placemark placemark;
  };
  void startNextLookup();
  void reverseGeocodeCompleted(const QList<Placemark>& placemarks, bool error,
                               const GeoLocation& location);
  void scheduleNextLookup();

  std::shared_ptr<Geocoder> geocoder_;
  DistanceFunction distance_;
  std::vector<Lookup> lookups_;
  std::deque<GeoLocation> queue_;
  std::shared_ptr<GeocoderGuru*> alive_;  // lets queued tasks know whether the guru still exists
};

}  // namespace brimwald
