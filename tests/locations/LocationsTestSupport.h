/*
 * Lets a test decide when each asynchronous step of the location code happens. A geocoding request
 * waits in the fake until the test answers it, and the completion then goes through whichever
 * MainQueue is installed, so the manual queue should be in place first. The position source just
 * records calls and reports the state that the test sets.
 */
#pragma once
// Fakes for the location tests: a geocoder completed by hand and a scripted position source.

#include "foundation/MainQueue.h"
#include "foundation/ManualMainQueue.h"
#include "locations/Geocoder.h"
#include "locations/LocationGuru.h"

#include <deque>

namespace brimwald::test {

// Installs a ManualMainQueue for the life of a test.
class ScopedManualQueue {
 public:
  // Relies on the member order: queue_ is declared first, so it exists when setInstance() takes it
  // and hands back the previous queue.
  ScopedManualQueue() : queue_(std::make_shared<ManualMainQueue>()), previous_(MainQueue::setInstance(queue_)) {}
  ~ScopedManualQueue() { MainQueue::setInstance(previous_); }
  ManualMainQueue& queue() { return *queue_; }

 private:
  std::shared_ptr<ManualMainQueue> queue_;
  std::shared_ptr<MainQueue> previous_;
};

class FakeGeocoder final : public Geocoder {
 public:
  struct Request {
    GeoLocation location;
    Completion completion;
  };
  void reverseGeocode(const GeoLocation& location, Completion completion) override {
    requests.push_back({location, std::move(completion)});
    busy = true;
  }
  bool isBusy() const override { return busy; }
  // Clears the busy flag but keeps the request, so a late answer to a cancelled request can still
  // be played.
  void cancel() override { busy = false; }

  // Answers the oldest open request as the platform would: later, through the main queue.
  void answer(QList<Placemark> placemarks, bool error = false) {
    // A request must be open, as front() on an empty deque is undefined.
    Request request = std::move(requests.front());
    requests.pop_front();
    ++answered;
    MainQueue::post([this, request = std::move(request), placemarks, error] {
      // Cleared before the completion runs, so the completion finds the geocoder free and may
      // start another request.
      busy = false;
      request.completion(placemarks, error);
    });
  }

  std::deque<Request> requests;
  int answered = 0;
  bool busy = false;
  // Answered requests leave the deque, so both numbers are needed for a total that does not drop.
  int started() const { return static_cast<int>(requests.size()) + answered; }
};

class FakePositionSource final : public PositionSource {
 public:
  bool servicesEnabled() const override { return enabled; }
  PositionAuthorization authorization() const override { return status; }
  void startUpdating() override { ++starts; updating = true; }
  void stopUpdating() override { ++stops; updating = false; }

  bool enabled = true;
  PositionAuthorization status = PositionAuthorization::notDetermined;
  int starts = 0;
  int stops = 0;
  bool updating = false;
};

inline Placemark placemarkNamed(const QString& name, const QString& country = QStringLiteral("France")) {
  Placemark p;
  p.addressDictionary = QVariantMap{{"Name", name}, {"Country", country},
                                    {"FormattedAddressLines", QStringList{name, country}}};
  p.name = name;
  return p;
}

}  // namespace brimwald::test
