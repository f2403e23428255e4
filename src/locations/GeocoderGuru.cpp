/*
 * Answers coordinates with placemarks through one geocoder, searching the earlier finds by
 * distance before asking again. A request goes from enqueue into queue_, through startNextLookup
 * into inFlight_, and ends in reverseGeocodeCompleted, requestTimedOut or abandon, which free the
 * slot and schedule the next. Waiting clients sit in waiters_ under an id that the queue entry and
 * the in-flight record repeat. Tasks and completions reach the guru through a weak pointer to
 * alive_, whose content the destructor nulls. The static functions at the end build display texts
 * from a placemark.
 */
#include "locations/GeocoderGuru.h"

#include "foundation/MainQueue.h"
#include "foundation/NotificationCenter.h"
#include "locations/Gazetteer.h"

#include <QSet>
#include <QVariant>
#include <cmath>

namespace brimwald {

namespace {

// A missing key and a value of another type both give an empty string; a number, for example, is
// not converted to text.
QString stringValue(const QVariantMap& dictionary, const char* key) {
  const QVariant value = dictionary.value(QLatin1String(key));
  return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

// Keeps apart what stringValue merges: nothing for a missing or non-string value, an empty string
// for one that is stored empty.
std::optional<QString> optionalString(const QVariantMap& dictionary, const char* key) {
  const QVariant value = dictionary.value(QLatin1String(key));
  if (value.typeId() != QMetaType::QString) return std::nullopt;
  return value.toString();
}

// Compares decomposed forms, so a one-code-point "é" equals "e" plus a combining accent. Case
// still counts.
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
  // Line feeds inside a street are flattened too: "1 Quay \nFloor 2" with city "Bergen" gives "1
  // Quay, Floor 2, Bergen". The space must go first, or it would stay in front of the comma.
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

// The pointer is nulled before the cancel, because cancelling can run the pending completion,
// which must then find no guru to call.
GeocoderGuru::~GeocoderGuru() {
  *alive_ = nullptr;
  if (geocoder_ && geocoder_->isBusy()) geocoder_->cancel();
}

// Zeroing the other's id hands over the wait: the moved-from lookup's destructor then abandons
// nothing.
PlacemarkLookup::PlacemarkLookup(PlacemarkLookup&& other) noexcept
    : guru_(std::move(other.guru_)), id_(std::exchange(other.id_, 0)) {}

// The wait held so far ends before the new one is taken. Self-assignment is skipped, as it would
// abandon the very lookup being kept.
PlacemarkLookup& PlacemarkLookup::operator=(PlacemarkLookup&& other) noexcept {
  if (this != &other) {
    abandon();
    guru_ = std::move(other.guru_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void PlacemarkLookup::abandon() {
  const quint64 id = std::exchange(id_, 0);
  if (!id) return;
  // The lock fails once the guru is gone; the inner pointer is null while its destructor is still
  // running.
  if (auto guard = guru_.lock(); guard && *guard) (*guard)->abandon(id);
  guru_.reset();
}

// Asks the guru's map, since answering a lookup erases its entry there but leaves id_ in this
// object unchanged.
bool PlacemarkLookup::isWaiting() const {
  if (!id_) return false;
  auto guard = guru_.lock();
  return guard && *guard && (*guard)->waiters_.count(id_) > 0;
}

GeocoderGuru& GeocoderGuru::shared() {
  static GeocoderGuru* instance =
      new GeocoderGuru(std::make_shared<GazetteerGeocoder>(Gazetteer::shared()));
  return *instance;
}

// The nearest entry wins, the earlier cached one on a tie. Entries 4.0 and 12.0 away give the
// first; 12.0 alone gives nothing, while exactly 10.0 still counts.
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
  // Queued without a waiter, so no client can withdraw it, and asking again before the answer
  // queues it again.
  enqueue(location, {}, false);
  return std::nullopt;
}

std::optional<Placemark> GeocoderGuru::placemarkForLocation(const GeoLocation& location, PlacemarkLookup& lookup) {
  if (!geocoder_) {
    lookup.abandon();
    return std::nullopt;
  }
  if (auto cached = nearestCachedPlacemark(location)) {
    lookup.abandon();
    return cached;
  }
  // The client's lookup of this very location goes on; any other is abandoned.
  if (lookup.isWaiting() && lookup.guru_.lock() == alive_) {
    const auto waiter = waiters_.find(lookup.id_);
    if (waiter != waiters_.end() && waiter->second.location == location) return std::nullopt;
  }
  // Letting go of the old wait before queueing can free the geocoder, so that enqueue may start a
  // request at once.
  lookup.abandon();
  lookup = PlacemarkLookup(alive_, enqueue(location, {}, true));
  return std::nullopt;
}

PlacemarkLookup GeocoderGuru::lookUpPlacemark(const GeoLocation& location, PlacemarkAnswer answer) {
  if (!geocoder_) {
    if (answer) answer(std::nullopt);
    return {};
  }
  if (auto cached = nearestCachedPlacemark(location)) {
    if (answer) answer(cached);
    return {};
  }
  // If the geocoder answers this request inside enqueue, the answer has already run and the
  // returned lookup is no longer waiting.
  return PlacemarkLookup(alive_, enqueue(location, std::move(answer), true));
}

// The waiter is stored before a request can start, since an answer given inside the call must find
// it. Ids begin at 1, leaving 0 for no waiter. What starts is the front of the queue, not
// necessarily this location.
quint64 GeocoderGuru::enqueue(const GeoLocation& location, PlacemarkAnswer answer, bool withWaiter) {
  quint64 waiter = 0;
  if (withWaiter) {
    waiter = nextWaiter_++;
    waiters_.emplace(waiter, Waiter{location, std::move(answer)});
  }
  queue_.push_back({location, waiter});
  if (!inFlight_ && !geocoder_->isBusy()) startNextLookup();
  return waiter;
}

// Callers must have checked that nothing is in flight; a running request's record would be
// overwritten here.
void GeocoderGuru::startNextLookup() {
  if (!geocoder_ || queue_.empty()) return;
  const Queued next = queue_.front();
  queue_.pop_front();
  const quint64 request = nextRequest_++;
  // Set before the geocoder is called, or a completion run inside that call would find no matching
  // request and be dropped.
  inFlight_ = InFlight{next.location, next.waiter, request};
  std::weak_ptr<GeocoderGuru*> alive = alive_;
  const GeoLocation location = next.location;
  // Armed first: a geocoder may answer inside the call.
  MainQueue::postAfter(kLookupTimeoutMs, [alive, request] {
    auto guard = alive.lock();
    if (guard && *guard) (*guard)->requestTimedOut(request);
  });
  geocoder_->reverseGeocode(location, [alive, location, request](const QList<Placemark>& placemarks, bool error) {
    auto guard = alive.lock();
    if (!guard || !*guard) return;
    GeocoderGuru* self = *guard;
    // The answer to a request that timed out or was abandoned comes too late.
    if (!self->inFlight_ || self->inFlight_->request != request) return;
    self->reverseGeocodeCompleted(placemarks, error, location);
  });
}

// Starting from a new turn keeps a geocoder that answers inside its call from nesting one call
// deeper for each queued location. Several such tasks may be pending; one that finds a request in
// flight does nothing.
void GeocoderGuru::scheduleNextLookup() {
  if (queue_.empty()) return;
  std::weak_ptr<GeocoderGuru*> alive = alive_;
  MainQueue::post([alive] {
    auto guard = alive.lock();
    if (!guard || !*guard) return;
    GeocoderGuru* self = *guard;
    // Another request may have started meanwhile; one at a time.
    if (self->geocoder_ && !self->inFlight_ && !self->geocoder_->isBusy()) self->startNextLookup();
  });
}

void GeocoderGuru::reverseGeocodeCompleted(const QList<Placemark>& placemarks, bool error,
                                           const GeoLocation& location) {
  // Freed before observers and answers run, as either may ask for another location and enqueue
  // needs an empty slot to start it.
  inFlight_.reset();
  // A failed lookup is neither cached nor posted, but it must not stall the locations still
  // waiting behind it: the queue goes on either way.
  std::optional<Placemark> found;
  if (!error && !placemarks.isEmpty()) {
    const Placemark placemark = placemarks.first();
    found = placemark;
    // Cached before posting, so an observer that asks for this location again gets it from the
    // cache.
    lookups_.push_back({location, placemark});
    QVariantMap userInfo;
    userInfo.insert(kGeocoderGuruPlacemarkKey, QVariant::fromValue(placemark));
    userInfo.insert(kGeocoderGuruLocationKey, QVariant::fromValue(location));
    NotificationCenter::defaultCenter().post(kGeocoderGuruPlacemarkFound, this, userInfo);
  }
  answerWaiters(location, found);
  scheduleNextLookup();
}

// The timer is not stopped when a request ends, so the number decides: if request 5 was answered
// and 6 is in flight, the timer of 5 compares 5 with 6 and returns.
void GeocoderGuru::requestTimedOut(quint64 request) {
  if (!inFlight_ || inFlight_->request != request) return;
  const GeoLocation location = inFlight_->location;
  // Cleared before the cancel, whose completion may run at once and would otherwise answer the
  // waiters first.
  inFlight_.reset();
  if (geocoder_ && geocoder_->isBusy()) geocoder_->cancel();  // its answer, if any, is dropped
  answerWaiters(location, std::nullopt);
  scheduleNextLookup();
}

// One result serves every client waiting for this location, including those whose own requests are
// still queued. Queue entries without a waiter stay and are asked for in their turn.
void GeocoderGuru::answerWaiters(const GeoLocation& location, const std::optional<Placemark>& placemark) {
  std::vector<PlacemarkAnswer> answers;
  QSet<quint64> answered;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (it->second.location == location) {
      if (it->second.answer) answers.push_back(std::move(it->second.answer));
      answered.insert(it->first);
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
  if (answered.isEmpty()) return;
  // Their requests still queued have nothing left to do.
  std::erase_if(queue_, [&](const Queued& queued) { return queued.waiter && answered.contains(queued.waiter); });
  // Run last: an answer may start another lookup, or end the guru's client.
  for (const PlacemarkAnswer& answer : answers) answer(placemark);
}

// An answered id is no longer in waiters_, so letting go late changes nothing. Cancelling does not
// end another client's wait for the same location, because that client has its own queue entry.
void GeocoderGuru::abandon(quint64 waiter) {
  if (waiters_.erase(waiter) == 0) return;
  std::erase_if(queue_, [&](const Queued& queued) { return queued.waiter == waiter; });
  if (inFlight_ && inFlight_->waiter == waiter) {
    inFlight_.reset();
    if (geocoder_ && geocoder_->isBusy()) geocoder_->cancel();  // its answer, if any, is dropped
    scheduleNextLookup();
  }
}

QString GeocoderGuru::nameForPlacemark(const Placemark& placemark) {
  if (!placemark.addressDictionary) return {};
  // The value must be a QStringList; a QVariantList of strings gives an empty name.
  const QVariant lines = placemark.addressDictionary->value(QStringLiteral("FormattedAddressLines"));
  if (lines.typeId() != QMetaType::QStringList) return {};
  const QStringList list = lines.toStringList();
  return list.isEmpty() ? QString() : list.first();
}

QString GeocoderGuru::addressForPlacemark(const Placemark& placemark) {
  if (!placemark.addressDictionary) return {};
  return addressForAddressBookDictionary(*placemark.addressDictionary);
}

// Drops a street that repeats the name: Name and Street "1 Quay" with City "Bergen" give just
// "Bergen".
QString GeocoderGuru::addressForAddressBookDictionary(const QVariantMap& dictionary) {
  QString street = stringValue(dictionary, "Street");
  const std::optional<QString> name = optionalString(dictionary, "Name");
  if (name && canonicallyEqual(*name, street)) street.clear();
  return formatPostalAddress(street, stringValue(dictionary, "City"), stringValue(dictionary, "State"),
                             stringValue(dictionary, "Country"));
}

// Here the street stays and a name equal to it is dropped. Name "Cafe", Street "1 Quay", City
// "Bergen" give "Cafe, 1 Quay, Bergen"; Name "1 Quay" gives "1 Quay, Bergen".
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

// The label is only a fallback for an empty full address, taken from inland water, ocean, first
// area of interest and name, in that order.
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
