/*
 * Measures the distance between two coordinates and registers the location types by name with Qt.
 */
#include "locations/GeoLocation.h"

#include <limits>
#include <numbers>

namespace brimwald {

double distanceBetween(const GeoLocation& a, const GeoLocation& b) {
  if (!a.isFinite() || !b.isFinite()) return std::numeric_limits<double>::quiet_NaN();
  const double toRadians = std::numbers::pi / 180.0;
  const double lat1 = a.latitude * toRadians;
  const double lat2 = b.latitude * toRadians;
  const double dLat = lat2 - lat1;
  const double dLon = (b.longitude - a.longitude) * toRadians;
  // Squared sines make the longitude wrap harmless: a difference of 358 degrees gives the same
  // result as 2.
  const double s = std::sin(dLat / 2) * std::sin(dLat / 2) +
                   std::cos(lat1) * std::cos(lat2) * std::sin(dLon / 2) * std::sin(dLon / 2);
  // Rounding can lift the root just above 1 for opposite points, where asin would return NaN. One
  // degree of latitude gives about 111,195 m.
  return 2 * kEarthRadiusMetres * std::asin(std::min(1.0, std::sqrt(s)));
}

void registerLocationMetaTypes() {
  qRegisterMetaType<GeoLocation>("brimwald::GeoLocation");
  qRegisterMetaType<Placemark>("brimwald::Placemark");
}

}  // namespace brimwald
