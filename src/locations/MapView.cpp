/*
 * Draws the map and lets the user drag one pin on it. Two regions drive it: region_ is the target
 * that setRegion changes at once, and shownRegion_ is what the animation moves towards it.
 * Painting and mouse handling use shownRegion_, so a hit test matches what is on screen, while the
 * public point conversions use region_. Both go through project and unproject, a linear mapping
 * between degrees and pixels that wraps longitudes. Setters only request a repaint; paintEvent
 * then draws grid, places, user dot and pin in that order.
 */
#include "locations/MapView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace brimwald {

namespace {

const QColor kLand(0xF1, 0xEE, 0xE6);
const QColor kGrid(0xC9, 0xD3, 0xDD);
const QColor kGridText(0x7A, 0x86, 0x92);
const QColor kPlace(0x55, 0x55, 0x55);
const QColor kPin(0xE0, 0x30, 0x30);
const QColor kUser(0x1E, 0x7C, 0xF2);

// A tidy grid step for a span of degrees: about four lines across.
double gridStep(double span) {
  static const double steps[] = {0.001, 0.002, 0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5,
                                 1, 2, 5, 10, 15, 30, 45, 90};
  // The first step that leaves at most five intervals wins, so the table must stay in ascending
  // order: a span of 12 gives 12/2 = 6, too many, then 12/5 = 2.4, so the step is 5.
  for (double s : steps)
    if (span / s <= 5) return s;
  return 90;
}

QString degreeLabel(double value, bool latitude) {
  const QChar hemisphere = latitude ? (value < 0 ? u'S' : u'N') : (value < 0 ? u'W' : u'E');
  const double a = std::abs(value);
  // Whole degrees get no decimals, tenths get one and the rest three: 12 shows as 12, 12.5 as 12.5
  // and 0.25 as 0.250. The tolerance absorbs rounding from the repeated additions in the grid
  // loops.
  const int decimals = a == std::floor(a) ? 0 : (std::abs(a * 10 - std::round(a * 10)) < 1e-6 ? 1 : 3);
  return QStringLiteral("%1\u00B0%2").arg(a, 0, 'f', decimals).arg(hemisphere);
}

// Wraps into -180 up to but not including 180: 190 becomes 370, then 10, then -170. fmod keeps the
// sign of its input, so -190 leaves -10 and needs the extra 360 to end at 170.
double normalizedLongitude(double longitude) {
  double l = std::fmod(longitude + 180.0, 360.0);
  if (l < 0) l += 360.0;
  return l - 180.0;
}

}  // namespace

MapView::MapView(std::shared_ptr<const Gazetteer> gazetteer, QWidget* parent)
    : QWidget(parent), gazetteer_(std::move(gazetteer)) {
  setObjectName(QStringLiteral("mapView"));
  region_ = shownRegion_ = MapRegion::aroundCenter({0, 0}, 1000);
  animation_.setDuration(250);
  animation_.setStartValue(0.0);
  animation_.setEndValue(1.0);
  connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    const double t = value.toDouble();
    // The new span applies from the first tick; only the centre is interpolated.
    shownRegion_ = region_;
    shownRegion_.center.latitude = animationFrom_.center.latitude +
                                   (region_.center.latitude - animationFrom_.center.latitude) * t;
    // The wrapped difference takes the short way over the 180 degree meridian: from 170 to -170 it
    // is 20 rather than -340, so halfway the centre is at -180.
    double dLon = normalizedLongitude(region_.center.longitude - animationFrom_.center.longitude);
    shownRegion_.center.longitude = normalizedLongitude(animationFrom_.center.longitude + dLon * t);
    update();
  });
  setMouseTracking(false);
  setMinimumSize(160, 120);
}

void MapView::setRegion(const MapRegion& region, bool animated) {
  if (!region.center.isFinite()) return;
  animation_.stop();
  // Starting from what is drawn lets a call during a running animation continue from there without
  // a jump. It must be read before shownRegion_ is overwritten below.
  animationFrom_ = shownRegion_;
  region_ = region;
  if (animated && isVisible()) {
    animation_.start();
  } else {
    shownRegion_ = region_;
  }
  update();
}

void MapView::setCenterCoordinate(const GeoLocation& center, bool animated) {
  MapRegion region = region_;
  region.center = center;
  setRegion(region, animated);
}

void MapView::addPin(const GeoLocation& coordinate) {
  if (!coordinate.isFinite()) return;
  pin_ = coordinate;
  update();
}

void MapView::removeAllPins() {
  pin_.reset();
  // Without this, the next mouse move of a drag in progress would set the pin again.
  dragging_ = false;
  update();
}

void MapView::setShowsUserLocation(bool shows) {
  showsUserLocation_ = shows;
  update();
}

void MapView::setUserLocation(const GeoLocation& location) {
  if (!location.isFinite()) return;
  userLocation_ = location;
  update();
  emit userLocationUpdated(location);
}

void MapView::setTopOverlay(QWidget* overlay, int height) {
  overlay_ = overlay;
  overlayHeight_ = height;
  if (overlay) {
    // Reparenting makes the map the owner under Qt's parent rule and hides the widget, hence the
    // show() afterwards.
    overlay->setParent(this);
    overlay->setGeometry(0, 0, width(), height);
    overlay->raise();
    overlay->show();
  }
}

// Measures from the widget's centre: at width 400 and a span of 10 degrees, a place 2.5 degrees
// east of the centre lands at x = 300. Latitude is subtracted because y grows downwards.
QPointF MapView::project(const GeoLocation& c, const MapRegion& region) const {
  const double x = width() / 2.0 +
                   normalizedLongitude(c.longitude - region.center.longitude) / region.longitudeDelta * width();
  const double y = height() / 2.0 - (c.latitude - region.center.latitude) / region.latitudeDelta * height();
  return {x, y};
}

// Inverse of project. A point beyond a pole is held at 90 degrees, while longitude wraps around.
GeoLocation MapView::unproject(const QPointF& p, const MapRegion& region) const {
  double lat = region.center.latitude - (p.y() - height() / 2.0) / height() * region.latitudeDelta;
  lat = std::clamp(lat, -90.0, 90.0);
  const double lon =
      normalizedLongitude(region.center.longitude + (p.x() - width() / 2.0) / width() * region.longitudeDelta);
  return {lat, lon};
}

QPointF MapView::pointForCoordinate(const GeoLocation& coordinate) const { return project(coordinate, region_); }
GeoLocation MapView::coordinateForPoint(const QPointF& point) const { return unproject(point, region_); }

QRectF MapView::pinRect(const QPointF& tip) const { return {tip.x() - 8, tip.y() - 26, 16, 26}; }

void MapView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (overlay_) overlay_->setGeometry(0, 0, width(), overlayHeight_);
}

void MapView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(rect(), kLand);
  const MapRegion& r = shownRegion_;

  // Graticule with degree labels along the bottom and the right edge.
  QFont small = font();
  small.setPointSizeF(std::max(7.0, small.pointSizeF() - 2));
  p.setFont(small);
  const QFontMetrics fm(small);
  const double latStep = gridStep(r.latitudeDelta);
  const double lonStep = gridStep(std::min(r.longitudeDelta, 360.0));
  p.setPen(QPen(kGrid, 1));
  // Starts at the multiple of the step at or below the lower edge, so lines stay on round degrees
  // as the map moves. The 1e-9 keeps a line on the upper edge despite rounding.
  for (double lat = std::floor((r.center.latitude - r.latitudeDelta / 2) / latStep) * latStep;
       lat <= r.center.latitude + r.latitudeDelta / 2 + 1e-9; lat += latStep) {
    if (std::abs(lat) > 90) continue;
    const double y = project({lat, r.center.longitude}, r).y();
    p.setPen(QPen(kGrid, 1));
    p.drawLine(QPointF(0, y), QPointF(width(), y));
    // Latitude labels sit above their line at the right edge, clear of the header and of the
    // longitude labels along the bottom.
    if (y - fm.height() < overlayHeight_ || y > height() - fm.height() - 6) continue;
    p.setPen(kGridText);
    const QString label = degreeLabel(lat, true);
    p.drawText(QPointF(width() - fm.horizontalAdvance(label) - 4, y - 3), label);
  }
  for (double lon = std::floor((r.center.longitude - r.longitudeDelta / 2) / lonStep) * lonStep;
       lon <= r.center.longitude + r.longitudeDelta / 2 + 1e-9; lon += lonStep) {
    const double x = project({r.center.latitude, lon}, r).x();
    p.setPen(QPen(kGrid, 1));
    p.drawLine(QPointF(x, 0), QPointF(x, height()));
    const QString label = degreeLabel(normalizedLongitude(lon), false);
    if (x + 3 + fm.horizontalAdvance(label) > width() - 4 || x < 0) continue;
    p.setPen(kGridText);
    p.drawText(QPointF(x + 3, height() - 4), label);
  }

  // Places in view.
  if (gazetteer_) {
    QFont placeFont = font();
    p.setFont(placeFont);
    int drawn = 0;
    for (const GazetteerPlace& place : gazetteer_->places()) {
      if (!r.contains(place.location)) continue;
      if (++drawn > 200) break;
      const QPointF pt = project(place.location, r);
      p.setPen(Qt::NoPen);
      p.setBrush(kPlace);
      p.drawEllipse(pt, 3, 3);
      p.setPen(kPlace);
      p.drawText(pt + QPointF(6, 4), place.name);
    }
  }

  // The user's position.
  if (showsUserLocation_ && userLocation_) {
    const QPointF pt = project(*userLocation_, r);
    p.setPen(QPen(Qt::white, 2));
    p.setBrush(kUser);
    p.drawEllipse(pt, 6, 6);
  }

  // The pin: a head on a needle, its tip at the coordinate.
  if (pin_) {
    const QPointF tip = project(*pin_, r);
    p.setPen(QPen(QColor(0x70, 0x10, 0x10), 2));
    p.drawLine(tip, tip - QPointF(0, 16));
    p.setPen(QPen(QColor(0x90, 0x18, 0x18), 1));
    p.setBrush(kPin);
    p.drawEllipse(tip - QPointF(0, 20), 7, 7);
  }
}

void MapView::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && pin_) {
    const QPointF tip = project(*pin_, shownRegion_);
    // The grab area is 4 pixels larger than the pin on each side: a tip at (100, 100) accepts x
    // from 88 to 112 and y from 70 to 104.
    if (pinRect(tip).adjusted(-4, -4, 4, 4).contains(event->position())) {
      dragging_ = true;
      // Keeps the pin from jumping to the cursor: pressed 20 pixels above the tip, the offset is
      // (0, 20), and it is added to each later mouse position.
      dragOffset_ = tip - event->position();
      event->accept();
      return;
    }
  }
  QWidget::mousePressEvent(event);
}

void MapView::mouseMoveEvent(QMouseEvent* event) {
  if (dragging_) {
    pin_ = unproject(event->position() + dragOffset_, shownRegion_);
    update();
    return;
  }
  QWidget::mouseMoveEvent(event);
}

void MapView::mouseReleaseEvent(QMouseEvent* event) {
  if (dragging_ && event->button() == Qt::LeftButton) {
    dragging_ = false;
    pin_ = unproject(event->position() + dragOffset_, shownRegion_);
    update();
    if (pin_->isFinite()) emit pinDragEnded(*pin_);
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

}  // namespace brimwald
