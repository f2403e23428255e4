#pragma once
// The system's position service behind PositionSource, over Qt Positioning.
//
// On the desktop the default Qt source is geoclue2: the desktop's location agent asks the user
// the first time, under the application's desktop file name. A source made from an NMEA stream
// (QNmeaPositionInfoSource: a GPS receiver, or a recorded file in tests) works the same way.
//
// Authorization follows what the source has shown so far: not determined until the first
// position arrives (then authorized) or the service refuses access (then denied). An update
// whose coordinate is not valid (a part that is not a number) is passed on as an empty update.
// Starting a source that already runs does nothing (LocationGuru asks again on every call until
// the first position). Errors map to PositionError: access refused -> accessDenied, the service gone -> closed, no
// fix in time -> timeout, anything else -> unknown.
//
// The Qt source is released with deleteLater, so that the owner may drop this object from
// inside one of its callbacks. Main thread only.

#include "locations/LocationGuru.h"

#include <QGeoPositionInfoSource>
#include <QObject>
#include <QPointer>
#include <memory>

class QGeoPositionInfo;
class QIODevice;

namespace brimwald {

class QtPositionSource final : public QObject, public PositionSource {
  Q_OBJECT
 public:
  // Takes ownership of source (may be null: services off).
  explicit QtPositionSource(QGeoPositionInfoSource* source);
  ~QtPositionSource() override;

  // The platform's default source (geoclue2 on the desktop); null when the system has none.
  static std::unique_ptr<QtPositionSource> makeDefault();
  // A source replaying NMEA sentences from device (simulation mode: one fix per time stamp).
  // The device must outlive the source.
  static std::unique_ptr<QtPositionSource> makeNmea(QIODevice* device);

  bool servicesEnabled() const override { return source_ != nullptr; }
  PositionAuthorization authorization() const override { return authorization_; }
  void startUpdating() override;
  void stopUpdating() override;

  QGeoPositionInfoSource* qtSource() const { return source_; }

 private:
  void positionUpdated(const QGeoPositionInfo& info);
  void errorOccurred(int error);
  void setAuthorization(PositionAuthorization status);

  QPointer<QGeoPositionInfoSource> source_;
  PositionAuthorization authorization_ = PositionAuthorization::notDetermined;
  bool updating_ = false;
};

}  // namespace brimwald
