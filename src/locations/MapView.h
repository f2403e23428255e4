#pragma once
// The picker's map without tiles: a region (centre and span), a graticule with degree labels,
// the gazetteer's places in view as labelled dots, at most one draggable pin and the user's
// position as a blue dot.
//
// Dragging the pin moves it with the mouse; releasing it emits `pinDragEnded` with the pin's new
// coordinate (the drag state "ending"). Moving the centre with animation changes `region()` at
// once and only the drawing follows over a quarter of a second.
// Main thread only.

#include "locations/Gazetteer.h"
#include "locations/GeoLocation.h"

#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>
#include <memory>
#include <optional>

namespace brimwald {

class MapView : public QWidget {
  Q_OBJECT
 public:
  explicit MapView(std::shared_ptr<const Gazetteer> gazetteer = nullptr, QWidget* parent = nullptr);

  const MapRegion& region() const { return region_; }
  bool isAnimating() const { return animation_.state() == QAbstractAnimation::Running; }
  void setRegion(const MapRegion& region, bool animated);
  void setCenterCoordinate(const GeoLocation& center, bool animated);

  std::optional<GeoLocation> pin() const { return pin_; }
  void addPin(const GeoLocation& coordinate);
  void removeAllPins();

  bool showsUserLocation() const { return showsUserLocation_; }
  void setShowsUserLocation(bool shows);
  std::optional<GeoLocation> userLocation() const { return userLocation_; }
  // A new position of the user: drawn, and announced through `userLocationUpdated`.
  void setUserLocation(const GeoLocation& location);

  // A widget kept across the top of the map, `height` pixels high (the picker's header).
  void setTopOverlay(QWidget* overlay, int height);

  // Where a coordinate is drawn, in widget pixels, for the region (not the animation).
  QPointF pointForCoordinate(const GeoLocation& coordinate) const;
  GeoLocation coordinateForPoint(const QPointF& point) const;

  QSize sizeHint() const override { return {400, 240}; }

 signals:
  void pinDragEnded(brimwald::GeoLocation coordinate);
  void userLocationUpdated(brimwald::GeoLocation location);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QPointF project(const GeoLocation& coordinate, const MapRegion& region) const;
  GeoLocation unproject(const QPointF& point, const MapRegion& region) const;
  QRectF pinRect(const QPointF& tip) const;

  std::shared_ptr<const Gazetteer> gazetteer_;
  MapRegion region_;
  MapRegion shownRegion_;  // what is drawn (follows region_ while animating)
  QVariantAnimation animation_;
  MapRegion animationFrom_;
  std::optional<GeoLocation> pin_;
  bool dragging_ = false;
  QPointF dragOffset_;
  bool showsUserLocation_ = false;
  std::optional<GeoLocation> userLocation_;
  QPointer<QWidget> overlay_;
  int overlayHeight_ = 0;
};

}  // namespace brimwald
