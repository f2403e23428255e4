#include "locations/QtPositionSource.h"

#include "foundation/DebugLog.h"

#include <QGeoPositionInfo>
#include <QGeoPositionInfoSource>
#include <QGuiApplication>
#include <QNmeaPositionInfoSource>

namespace brimwald {

QtPositionSource::QtPositionSource(QGeoPositionInfoSource* source) : source_(source) {
  if (!source_) return;
  source_->setPreferredPositioningMethods(QGeoPositionInfoSource::AllPositioningMethods);
  connect(source_, &QGeoPositionInfoSource::positionUpdated, this,
          [this](const QGeoPositionInfo& info) { positionUpdated(info); });
  connect(source_, &QGeoPositionInfoSource::errorOccurred, this,
          [this](QGeoPositionInfoSource::Error error) { errorOccurred(static_cast<int>(error)); });
}

QtPositionSource::~QtPositionSource() {
  if (!source_) return;
  disconnect(source_, nullptr, this, nullptr);
  if (updating_) source_->stopUpdates();
  // Possibly inside one of the source's own signals: let it finish first.
  source_->deleteLater();
}

std::unique_ptr<QtPositionSource> QtPositionSource::makeDefault() {
  QVariantMap parameters;
  // geoclue2 names the application to the desktop's location agent by its desktop file.
  const QString desktopId = QGuiApplication::desktopFileName();
  if (!desktopId.isEmpty()) parameters.insert(QStringLiteral("desktopId"), desktopId);
  QGeoPositionInfoSource* source = QGeoPositionInfoSource::createDefaultSource(parameters, nullptr);
  if (!source) {
    debugLog(QStringLiteral("Location: the system has no position source"));
    return nullptr;
  }
  return std::make_unique<QtPositionSource>(source);
}

std::unique_ptr<QtPositionSource> QtPositionSource::makeNmea(QIODevice* device) {
  auto* source = new QNmeaPositionInfoSource(QNmeaPositionInfoSource::SimulationMode);
  source->setDevice(device);
  return std::make_unique<QtPositionSource>(source);
}

void QtPositionSource::startUpdating() {
  // Asked again while waiting for the first position: a running source needs no second start.
  if (!source_ || updating_) return;
  updating_ = true;
  source_->startUpdates();
}

void QtPositionSource::stopUpdating() {
  if (!source_) return;
  updating_ = false;
  source_->stopUpdates();
}

void QtPositionSource::setAuthorization(PositionAuthorization status) {
  if (authorization_ == status) return;
  authorization_ = status;
  if (onAuthorizationChanged) onAuthorizationChanged(status);
}

void QtPositionSource::positionUpdated(const QGeoPositionInfo& info) {
  const QGeoCoordinate coordinate = info.coordinate();
  if (!info.isValid() || !coordinate.isValid()) {
    if (onUpdate) onUpdate({});
    return;
  }
  // The first position shows that the user let the application have it.
  setAuthorization(PositionAuthorization::authorized);
  if (onUpdate) onUpdate({GeoLocation{coordinate.latitude(), coordinate.longitude()}});
}

void QtPositionSource::errorOccurred(int error) {
  PositionError mapped = PositionError::unknown;
  switch (static_cast<QGeoPositionInfoSource::Error>(error)) {
    case QGeoPositionInfoSource::NoError:
      return;
    case QGeoPositionInfoSource::AccessError:
      mapped = PositionError::accessDenied;
      break;
    case QGeoPositionInfoSource::ClosedError:
      mapped = PositionError::closed;
      break;
    case QGeoPositionInfoSource::UpdateTimeoutError:
      mapped = PositionError::timeout;
      break;
    case QGeoPositionInfoSource::UnknownSourceError:
      mapped = PositionError::unknown;
      break;
  }
  debugLog(QStringLiteral("Location: position source error %1").arg(error));
  // Past anything but a timeout the Qt source may have stopped: the next start starts it again.
  if (mapped != PositionError::timeout) updating_ = false;
  // Tell the error first: a refusal drops the source for good, and dropping it must not look
  // like a change of mind.
  std::function<void(PositionError)> handler = onError;
  if (mapped == PositionError::accessDenied) authorization_ = PositionAuthorization::denied;
  if (handler) handler(mapped);
}

}  // namespace brimwald
