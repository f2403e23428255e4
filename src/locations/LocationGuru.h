#pragma once
// The most recent position of this computer, for new notes and the location picker.
//
// A PositionSource stands for the system's position service. LocationGuru starts it once, when
// made, if services are on and the authorization is not determined (0) or authorized (3); from
// then on it keeps the last valid position of the latest non-empty update. (0, 0) means no
// position. Access denied, restriction or a refusal drops the source for good; a passing error
// (a timeout, an unknown error) keeps it updating. A source is dropped from inside one of its
// own calls: it is stopped and hears nothing more at once, and goes once the main queue runs
// next, after that call is over. Nothing is stored. Main thread only.
//
// The shared instance runs over the system's source (QtPositionSource: geoclue2 on the desktop);
// on a system without one it has no source, the current position stays unavailable and the
// picker says so.

#include "locations/GeoLocation.h"

#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace brimwald {

inline const QString kLocationGuruCurrentLocationUpdated =
    QStringLiteral("LocationGuru_CurrentLocationUpdated");

enum class PositionAuthorization { notDetermined = 0, restricted = 1, denied = 2, authorized = 3,
                                   authorizedWhenInUse = 4 };
enum class PositionError { accessDenied, closed, timeout, unknown };

class PositionSource {
 public:
  virtual ~PositionSource() = default;
  virtual bool servicesEnabled() const = 0;
  virtual PositionAuthorization authorization() const = 0;
  virtual void startUpdating() = 0;
  virtual void stopUpdating() = 0;

  // Set by LocationGuru; the source calls them on the main thread.
  std::function<void(const QList<GeoLocation>&)> onUpdate;
  std::function<void(PositionError)> onError;
  std::function<void(PositionAuthorization)> onAuthorizationChanged;
};

// Services off: never a position.
class UnavailablePositionSource final : public PositionSource {
 public:
  bool servicesEnabled() const override { return false; }
  PositionAuthorization authorization() const override { return PositionAuthorization::denied; }
  void startUpdating() override {}
  void stopUpdating() override {}
};

class LocationGuru {
 public:
  explicit LocationGuru(std::unique_ptr<PositionSource> source);
  ~LocationGuru();
  LocationGuru(const LocationGuru&) = delete;
  LocationGuru& operator=(const LocationGuru&) = delete;

  // The process's instance, over the system's position source. Made on first use (the first new
  // note, the first picker, or the application's start).
  static LocationGuru& shared();

  // (latitude, longitude), (0, 0) without a position. While the source is not yet authorized,
  // every call asks it to start updating again.
  GeoLocation currentCoordinate();

  bool notifyWhenLocationUpdates = false;
  bool hasSource() const { return source_ != nullptr; }

 private:
  void dropSource();
  void didUpdate(const QList<GeoLocation>& locations);
  void didFail(PositionError error);
  void didChangeAuthorization(PositionAuthorization status);

  std::unique_ptr<PositionSource> source_;
  std::optional<GeoLocation> lastLocation_;
};

}  // namespace brimwald
