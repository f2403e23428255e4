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
//
// A request that the geocoder has not answered after kLookupTimeoutMs is cancelled and counts
// as failed, so that a geocoder that never answers holds up neither the queue nor the clients
// waiting for it. A client that waits for an answer holds a PlacemarkLookup: once the lookup
// is answered (found, nothing found, failed or timed out) the guru keeps nothing of the
// client; when the client lets go of the lookup first (a newer lookup, its window closed),
// its answer is dropped and its location leaves the queue (or its request is cancelled).
// Nothing is written to disk. Main thread only.

#include "locations/GeoLocation.h"
#include "locations/Geocoder.h"

#include <QString>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace brimwald {

inline const QString kGeocoderGuruPlacemarkFound = QStringLiteral("GeocoderGuru_PlacemarkFound");
inline const QString kGeocoderGuruPlacemarkKey = QStringLiteral("Placemark");
inline const QString kGeocoderGuruLocationKey = QStringLiteral("Location");

class GeocoderGuru;

// A client's wait for one placemark. Letting go of it (destroying it, assigning another one,
// abandon()) abandons the lookup. Move-only; main thread only.
class PlacemarkLookup {
 public:
  PlacemarkLookup() = default;
  ~PlacemarkLookup() { abandon(); }
  PlacemarkLookup(PlacemarkLookup&& other) noexcept;
  PlacemarkLookup& operator=(PlacemarkLookup&& other) noexcept;
  PlacemarkLookup(const PlacemarkLookup&) = delete;
  PlacemarkLookup& operator=(const PlacemarkLookup&) = delete;

  void abandon();
  // True while the guru still holds the client's lookup (not yet answered nor abandoned).
  bool isWaiting() const;

 private:
  friend class GeocoderGuru;
  PlacemarkLookup(std::weak_ptr<GeocoderGuru*> guru, quint64 id) : guru_(std::move(guru)), id_(id) {}
  std::weak_ptr<GeocoderGuru*> guru_;
  quint64 id_ = 0;
};

class GeocoderGuru {
 public:
  using PlacemarkAnswer = std::function<void(const std::optional<Placemark>& placemark)>;
  // How long a request may go unanswered before it is cancelled.
  static constexpr qint64 kLookupTimeoutMs = 30000;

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
  // The same for a client that may go before the answer comes: when the location is not in
  // the cache it is queued for as long as `lookup` holds it: a lookup of another location
  // held there is abandoned, one of the same location still waiting goes on. The answer
  // still comes as the notification.
  std::optional<Placemark> placemarkForLocation(const GeoLocation& location, PlacemarkLookup& lookup);
  // One answer for one client: from the cache inside this call, or later with the placemark
  // found for the location (also posted), or with nothing when none was found, the request
  // failed or timed out. Abandoning the returned lookup first drops the answer unrun.
  [[nodiscard]] PlacemarkLookup lookUpPlacemark(const GeoLocation& location, PlacemarkAnswer answer);

  // The texts (see the implementation for the exact rules).
  static QString nameForPlacemark(const Placemark& placemark);
  static QString addressForPlacemark(const Placemark& placemark);
  static QString addressForAddressBookDictionary(const QVariantMap& dictionary);
  static QString fullAddressForPlacemark(const Placemark& placemark);
  static QString descriptionForPlacemark(const Placemark& placemark);

  // For tests and diagnostics.
  int queuedCount() const { return static_cast<int>(queue_.size()); }
  // Clients' lookups not yet answered nor abandoned.
  int waitingLookupCount() const { return static_cast<int>(waiters_.size()); }
  int cachedCount() const { return static_cast<int>(lookups_.size()); }
  // The cache search alone (nothing is queued).
  std::optional<Placemark> nearestCachedPlacemark(const GeoLocation& location) const;

 private:
  friend class PlacemarkLookup;
  struct Lookup {
    GeoLocation location;
    Placemark placemark;
  };
  struct Queued {
    GeoLocation location;
    quint64 waiter = 0;  // the client's lookup; 0: none (only the notification answers)
  };
  struct Waiter {
    GeoLocation location;
    PlacemarkAnswer answer;  // may be empty
  };
  struct InFlight {
    GeoLocation location;
    quint64 waiter = 0;
    quint64 request = 0;  // tells this request's completion and timeout from later ones'
  };
  quint64 enqueue(const GeoLocation& location, PlacemarkAnswer answer, bool withWaiter);
  void startNextLookup();
  void reverseGeocodeCompleted(const QList<Placemark>& placemarks, bool error,
                               const GeoLocation& location);
  void requestTimedOut(quint64 request);
  // Answers and forgets the clients waiting for exactly this location.
  void answerWaiters(const GeoLocation& location, const std::optional<Placemark>& placemark);
  void abandon(quint64 waiter);
  void scheduleNextLookup();

  std::shared_ptr<Geocoder> geocoder_;
  DistanceFunction distance_;
  std::vector<Lookup> lookups_;
  std::deque<Queued> queue_;
  std::map<quint64, Waiter> waiters_;
  quint64 nextWaiter_ = 1;
  std::optional<InFlight> inFlight_;
  quint64 nextRequest_ = 1;
  std::shared_ptr<GeocoderGuru*> alive_;  // lets queued tasks know whether the guru still exists
};

}  // namespace brimwald
