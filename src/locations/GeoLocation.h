#pragma once
// The values the location services pass around: a coordinate in degrees and a placemark (what
// reverse geocoding or a place search found there), and the one distance rule they share.
//
// A coordinate of (0, 0) means "no location", in a note and in the picker alike.
// Both types are registered metatypes so that they travel in a notification's userInfo
// ("Location" and "Placemark" of "GeocoderGuru_PlacemarkFound").

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <cmath>
#include <optional>

namespace brimwald {

struct GeoLocation {
  double latitude = 0;
  double longitude = 0;

  bool isFinite() const { return std::isfinite(latitude) && std::isfinite(longitude); }
  // Both parts differ from 0 (the picker's "set").
  bool isSet() const { return latitude != 0 && longitude != 0; }
  friend bool operator==(const GeoLocation&, const GeoLocation&) = default;
};

// A place found for a coordinate. The address dictionary holds (each a QString unless said)
// "Street", "City", "State", "Country", "Name" and "FormattedAddressLines" (a QStringList);
// a value of another type counts as missing.
struct Placemark {
  std::optional<QVariantMap> addressDictionary;
  std::optional<QString> inlandWater;
  std::optional<QString> ocean;
  QStringList areasOfInterest;
  std::optional<QString> name;
  GeoLocation location;  // where the place itself lies
};

// Mean Earth radius in metres, for the great-circle distance.
inline constexpr double kEarthRadiusMetres = 6371008.8;

// Great-circle (haversine) distance in metres; NaN when either point is not finite.
double distanceBetween(const GeoLocation& a, const GeoLocation& b);

// Registers GeoLocation and Placemark with Qt's meta-type system (idempotent).
void registerLocationMetaTypes();

}  // namespace brimwald

Q_DECLARE_METATYPE(brimwald::GeoLocation)
Q_DECLARE_METATYPE(brimwald::Placemark)
