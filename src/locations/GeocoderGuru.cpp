#include "locations/GeocoderGuru.h"

#include "foundation/MainQueue.h"
#include "foundation/NotificationCenter.h"
#include "locations/Gazetteer.h"

#include <QVariant>
#include <cmath>

namespace brimwald {

namespace {

QString stringValue(const QVariantMap& dictionary, const char* key) {
  const QVariant value = dictionary.value(QLatin1String(key));
  return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

std::optional<QString> optionalString(const QVariantMap& dictionary, const char* key) {
  const QVariant value = dictionary.value(QLatin1String(key));
  if (value.typeId() != QMetaType::QString) return std::nullopt;
  return value.toString();
}

bool canonicallyEqual(const QString& a, const QString& b) {
  return a.normalized(QString::NormalizationForm_D) == b.normalized(QString::NormalizationForm_D);
}

// The postal address as one line: street; city and state joined by a space; country; empty
// lines left out; then line feeds trimmed from the ends, " \n" made "\n", "\n" made ", ".
QString formatPostalAddress(const QString& street, const QString& city, const QString& state,
                            const QString& country) {
  QStringList lines;
  if (!street.isEmpty()) lines << street;
  QStringList cityState;
  if (!city.isEmpty()) cityState << city;
  if (!state.isEmpty()) cityState << state;
  if (!cityState.isEmpty()) lines << cityState.join(u' ');
  if (!country.isEmpty()) lines << country;
  QString text = lines.join(u'\n');
  while (text.startsWith(u'\n')) text.remove(0, 1);
  while (text.endsWith(u'\n')) text.chop(1);
  text.replace(QStringLiteral(" \n"), QStringLiteral("\n"));
  text.replace(u'\n', QStringLiteral(", "));
  return text;
}

}  // namespace

GeocoderGuru::GeocoderGuru(std::shared_ptr<Geocoder> geocoder, DistanceFunction distance)
    : geocoder_(std::move(geocoder)),
      distance_(distance ? std::move(distance) : DistanceFunction(&distanceBetween)),
      alive_(std::make_shared<GeocoderGuru*>(this)) {
  registerLocationMetaTypes();
}

GeocoderGuru::~GeocoderGuru() {
  *alive_ = nullptr;
  if (geocoder_ && geocoder_->isBusy()) geocoder_->cancel();
}

GeocoderGuru& GeocoderGuru::shared() {
  static GeocoderGuru* instance =
      new GeocoderGuru(std::make_shared<GazetteerGeocoder>(Gazetteer::shared()));
  return *instance;
}

std::optional<Placemark> GeocoderGuru::nearestCachedPlacemark(const GeoLocation& location) const {
  if (lookups_.empty()) return std::nullopt;
  double best = 42000000.0;
  const Placemark* candidate = nullptr;
  for (const Lookup& lookup : lookups_) {
    const double d = distance_(lookup.location, location);
    if (d < best) {  // NaN compares false: it never wins
      best = d;
      candidate = &lookup.placemark;
    }
  }
  if (!candidate || best > 10.0) return std::nullopt;
  return *candidate;
}

std::optional<Placemark> GeocoderGuru::placemarkForLocation(const GeoLocation& location) {
  if (!geocoder_) return std::nullopt;
  if (auto cached = nearestCachedPlacemark(location)) return cached;
  queue_.push_back(location);
  if (!geocoder_->isBusy()) startNextLookup();
  return std::nullopt;
}

void GeocoderGuru::startNextLookup() {
  if (!geocoder_ || queue_.empty()) return;
  const GeoLocation location = queue_.front();
  queue_.pop_front();
  std::weak_ptr<GeocoderGuru*> alive = alive_;
  geocoder_->reverseGeocode(location, [alive, location](const QList<Placemark>& placemarks, bool error) {
    auto guard = alive.lock();
    if (!guard || !*guard) return;
    (*guard)->reverseGeocodeCompleted(placemarks, error, location);
  });
}

void GeocoderGuru::scheduleNextLookup() {
  if (queue_.empty()) return;
  std::weak_ptr<GeocoderGuru*> alive = alive_;
  MainQueue::post([alive] {
    auto guard = alive.lock();
    if (!guard || !*guard) return;
    GeocoderGuru* self = *guard;
    // Another request may have started meanwhile; one at a time.
    if (self->geocoder_ && !self->geocoder_->isBusy()) self->startNextLookup();
  });
}

void GeocoderGuru::reverseGeocodeCompleted(const QList<Placemark>& placemarks, bool error,
                                           const GeoLocation& location) {
  // A failed lookup is neither cached nor posted, but it must not stall the locations still
  // waiting behind it: the queue goes on either way.
  if (!error && !placemarks.isEmpty()) {
    const Placemark placemark = placemarks.first();
    lookups_.push_back({location, placemark});
    QVariantMap userInfo;
    userInfo.insert(kGeocoderGuruPlacemarkKey, QVariant::fromValue(placemark));
    userInfo.insert(kGeocoderGuruLocationKey, QVariant::fromValue(location));
    NotificationCenter::defaultCenter().post(kGeocoderGuruPlacemarkFound, this, userInfo);
  }
  scheduleNextLookup();
}

QString GeocoderGuru::nameForPlacemark(const Placemark& placemark) {
  if (!placemark.addressDictionary) return {};
  const QVariant lines = placemark.addressDictionary->value(QStringLiteral("FormattedAddressLines"));
  if (lines.typeId() != QMetaType::QStringList) return {};
  const QStringList list = lines.toStringList();
  return list.isEmpty() ? QString() : list.first();
}

QString GeocoderGuru::addressForPlacemark(const Placemark& placemark) {
  if (!placemark.addressDictionary) return {};
  return addressForAddressBookDictionary(*placemark.addressDictionary);
}

QString GeocoderGuru::addressForAddressBookDictionary(const QVariantMap& dictionary) {
  QString street = stringValue(dictionary, "Street");
  const std::optional<QString> name = optionalString(dictionary, "Name");
  if (name && canonicallyEqual(*name, street)) street.clear();
  return formatPostalAddress(street, stringValue(dictionary, "City"), stringValue(dictionary, "State"),
                             stringValue(dictionary, "Country"));
}

QString GeocoderGuru::fullAddressForPlacemark(const Placemark& placemark) {
  if (!placemark.addressDictionary) return {};
  const QVariantMap& dictionary = *placemark.addressDictionary;
  const QString street = stringValue(dictionary, "Street");
  const QString address = formatPostalAddress(street, stringValue(dictionary, "City"),
                                              stringValue(dictionary, "State"),
                                              stringValue(dictionary, "Country"));
  const std::optional<QString> name = optionalString(dictionary, "Name");
  if (name && !name->isEmpty() && !canonicallyEqual(*name, street))
    return *name + QStringLiteral(", ") + address;
  return address;
}

QString GeocoderGuru::descriptionForPlacemark(const Placemark& placemark) {
  std::optional<QString> label;
  if (placemark.inlandWater) label = placemark.inlandWater;
  else if (placemark.ocean) label = placemark.ocean;
  else if (!placemark.areasOfInterest.isEmpty()) label = placemark.areasOfInterest.first();
  else if (placemark.name) label = placemark.name;
  const QString address = fullAddressForPlacemark(placemark);
  if (!address.isEmpty()) return address;
  return label.value_or(QString());
}

}  // namespace brimwald
