/*
 * Paints a banner: a sky with a globe on it, made of an inner disc and an outer ring that turn
 * together. The day and night picture sets are shared by the whole process and come from named
 * images or, failing those, from pictures drawn here. configureView() has to run first: it loads
 * the set, places the frames and the title and starts the turning, and until then paintEvent()
 * draws nothing. Each animation tick then stores the angle, and some of the ticks ask for a
 * repaint. The shared sets have no lock, so they must be used from one thread.
 */
#include "kit/AnimatedWorldView.h"

#include "kit/FontExtensions.h"
#include "kit/NamedImages.h"
#include "kit/Palette.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRadialGradient>
#include <QVariantAnimation>

#include <cmath>
#include <numbers>
#include <optional>

namespace brimwald {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
// The pictures are drawn at twice their size in points, as the kit's named images are.
constexpr qreal kPictureScale = 2.0;

// The shared picture sets: loaded once per process, on the first view of the set.
// A picture given by hand (even a null one: missing) is kept by the load.
struct PictureSet {
  bool loaded = false;
  std::optional<QImage> background;
  std::optional<QImage> inner;
  std::optional<QImage> outer;
};

PictureSet& daySet() {
  static PictureSet set;
  return set;
}
PictureSet& nightSet() {
  static PictureSet set;
  return set;
}
int& loadCount() {
  static int count = 0;
  return count;
}

// A named image wins over the drawn picture. A name that neither knows gives a null image.
QImage pictureNamed(const QString& name) {
  if (hasNamedImage(name)) return namedImage(name, kPictureScale);
  return AnimatedWorldView::drawnPicture(name);
}

// The body runs once per set until forgetPictures() resets it. The counter therefore counts sets,
// not pictures: any number of day and night views together bring it to 2.
void loadSet(PictureSet& set, bool day) {
  if (set.loaded) return;
  const QString prefix = day ? QStringLiteral("AnimatedDay") : QStringLiteral("AnimatedNight");
  if (!set.background) set.background = pictureNamed(prefix + QStringLiteral("Background"));
  if (!set.inner) set.inner = pictureNamed(prefix + QStringLiteral("Inner"));
  if (!set.outer) set.outer = pictureNamed(prefix + QStringLiteral("Outer"));
  set.loaded = true;
  ++loadCount();
}

// The member pointer picks the slot. A view copies its pictures in configureView(), so a picture
// set later reaches only the views configured after that.
void setPicture(PictureSet& set, std::optional<QImage> PictureSet::*member, const QImage& image) {
  set.*member = image;
}

// An empty slot and a null image read alike: both give a null QImage. Reading does not trigger the
// load.
QImage picture(const std::optional<QImage>& image) { return image.value_or(QImage()); }

// The size in points, not pixels: a picture 480 pixels wide with a ratio of 2 gives 240.
QSizeF pointSize(const QImage& image) { return image.isNull() ? QSizeF() : image.deviceIndependentSize(); }

// canvas(640, 180) is 1280 by 360 pixels, and with the ratio set a painter on it takes its
// coordinates in points. The fill is needed because a new QImage holds uninitialised pixels.
QImage canvas(int widthPoints, int heightPoints) {
  QImage image(int(widthPoints * kPictureScale), int(heightPoints * kPictureScale), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(kPictureScale);
  image.fill(Qt::transparent);
  return image;
}

// A small deterministic sequence, so that the stars stay where they are from run to run.
class Scatter {
 public:
  explicit Scatter(quint32 seed) : state_(seed) {}
  // A linear congruential step, modulo 2^32 through unsigned wraparound. The shift drops the low 8
  // bits, the least random ones of such a generator; the 24 left are divided by 2^24, so the
  // result is at least 0 and below 1.
  double next() {
    state_ = state_ * 1664525u + 1013904223u;
    return double(state_ >> 8) / double(1u << 24);
  }

 private:
  quint32 state_;
};

QImage drawBackground(bool day) {
  const int width = 640;
  const int height = 180;
  QImage image = canvas(width, height);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient sky(0, 0, 0, height);
  if (day) {
    sky.setColorAt(0.0, QColor(58, 132, 214));
    sky.setColorAt(1.0, QColor(170, 214, 247));
  } else {
    sky.setColorAt(0.0, QColor(6, 12, 34));
    sky.setColorAt(1.0, QColor(28, 38, 82));
  }
  p.fillRect(QRectF(0, 0, width, height), sky);
  // The number and order of the next() calls below are part of the picture: one call more or less
  // moves every shape after it.
  Scatter scatter(day ? 7u : 11u);
  if (day) {
    // Soft clouds.
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 9; ++i) {
      const double x = scatter.next() * width;
      // y lies between 20 and 140 and w between 40 and 110, so even the biggest ellipse, 110 *
      // 0.35 = 38.5 high, ends above the lower edge at 180. x may come close to 640, where a cloud
      // is cut off at the right edge.
      const double y = 20 + scatter.next() * (height - 60);
      const double w = 40 + scatter.next() * 70;
      p.setBrush(QColor(255, 255, 255, 70 + int(scatter.next() * 60)));
      p.drawEllipse(QRectF(x, y, w, w * 0.35));
      p.drawEllipse(QRectF(x + w * 0.25, y - w * 0.12, w * 0.5, w * 0.35));
    }
  } else {
    // Stars of a few sizes and brightnesses.
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 140; ++i) {
      const double x = scatter.next() * width;
      const double y = scatter.next() * height;
      // The product of two draws leans towards 0 (0.25 on average, where one draw has 0.5), so
      // small stars are more common than large ones. The radius runs from 0.3 to just under 1.6.
      const double r = 0.3 + scatter.next() * scatter.next() * 1.3;
      p.setBrush(QColor(255, 255, 240, 90 + int(scatter.next() * 165)));
      p.drawEllipse(QPointF(x, y), r, r);
    }
  }
  return image;
}

QImage drawOuter(bool day) {
  const int side = 240;
  QImage image = canvas(side, side);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const QPointF centre(side / 2.0, side / 2.0);
  // A halo around the globe.
  QRadialGradient halo(centre, side / 2.0);
  const QColor glow = day ? QColor(255, 255, 255) : QColor(120, 170, 255);
  // Within the first stop, 0.55 * 120 = 66 points, the glow keeps its full strength, but the drawn
  // inner disc has a radius of 70 and covers that part. What shows is the fade from there to
  // nothing at the rim.
  halo.setColorAt(0.55, QColor(glow.red(), glow.green(), glow.blue(), day ? 90 : 70));
  halo.setColorAt(1.0, QColor(glow.red(), glow.green(), glow.blue(), 0));
  p.setPen(Qt::NoPen);
  p.setBrush(halo);
  p.drawEllipse(centre, side / 2.0, side / 2.0);
  // An orbit of dots, and one bright body on it (the sun by day, the moon by night), so that
  // the turning shows.
  const double orbit = side / 2.0 - 14;
  p.setBrush(day ? QColor(255, 255, 255, 150) : QColor(200, 215, 255, 130));
  for (int i = 0; i < 48; ++i) {
    const double a = kTwoPi * i / 48.0;
    p.drawEllipse(centre + QPointF(std::cos(a) * orbit, std::sin(a) * orbit), 1.2, 1.2);
  }
  // y grows downwards, so the negative angle puts the body at the upper right, near (186, 37). The
  // orbit's radius is 120 - 14 = 106; the larger body adds 9 and reaches 115, inside the canvas's
  // 120.
  const QPointF body = centre + QPointF(std::cos(-0.9) * orbit, std::sin(-0.9) * orbit);
  if (day) {
    p.setBrush(QColor(255, 214, 90));
    p.drawEllipse(body, 9, 9);
  } else {
    p.setBrush(QColor(236, 236, 220));
    p.drawEllipse(body, 7, 7);
    // A second disc in the lower colour of the night sky, shifted to the upper right, covers part
    // of the moon and leaves a crescent.
    p.setBrush(QColor(28, 38, 82, 230));
    p.drawEllipse(body + QPointF(3, -2), 6, 6);
  }
  return image;
}

QImage drawInner(bool day) {
  const int side = 140;
  QImage image = canvas(side, side);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF disc(0, 0, side, side);
  // The bright centre lies up and to the left of the middle, opposite the corner that the shade at
  // the end darkens, so the flat disc looks like a lit ball.
  QRadialGradient ocean(QPointF(side * 0.38, side * 0.35), side * 0.75);
  if (day) {
    ocean.setColorAt(0.0, QColor(86, 170, 235));
    ocean.setColorAt(1.0, QColor(20, 72, 150));
  } else {
    ocean.setColorAt(0.0, QColor(32, 62, 120));
    ocean.setColorAt(1.0, QColor(8, 18, 48));
  }
  QPainterPath circle;
  circle.addEllipse(disc);
  // This clip holds to the end of the function, so land, lights, grid and shade all stop at the
  // globe's edge. The save() and restore() pairs in the loop bring it back unchanged.
  p.setClipPath(circle);
  p.fillRect(disc, ocean);
  // Land: a few rounded masses of our own invention.
  const QColor land = day ? QColor(92, 168, 88) : QColor(30, 58, 64);
  p.setPen(Qt::NoPen);
  p.setBrush(land);
  const struct {
    double x, y, w, h, angle;
  } masses[] = {
      {18, 24, 46, 30, 20}, {34, 48, 26, 40, -15}, {78, 18, 40, 26, 10}, {88, 40, 34, 46, 30},
      {60, 92, 44, 22, -10}, {10, 96, 24, 18, 0},   {104, 96, 26, 20, 45},
  };
  for (const auto& m : masses) {
    p.save();
    // The origin moves to the middle of the mass, so that it turns about its own centre and not
    // about the picture's corner. The first mass has its middle at (18 + 23, 24 + 15) = (41, 39)
    // and is drawn from (-23, -15).
    p.translate(m.x + m.w / 2, m.y + m.h / 2);
    p.rotate(m.angle);
    p.drawRoundedRect(QRectF(-m.w / 2, -m.h / 2, m.w, m.h), m.h / 2.2, m.h / 2.2);
    p.restore();
  }
  if (!day) {
    // City lights on the land.
    Scatter scatter(5u);
    p.setBrush(QColor(255, 210, 120, 220));
    for (int i = 0; i < 60; ++i) {
      const QPointF point(scatter.next() * side, scatter.next() * side);
      bool onLand = false;
      for (const auto& m : masses) {
        // Measured on the rectangle before its rotation, with a margin of 3 points on each side:
        // the first mass accepts x from 21 to 61 and y from 27 to 51.
        if (QRectF(m.x + 3, m.y + 3, m.w - 6, m.h - 6).contains(point)) onLand = true;
      }
      if (onLand) p.drawEllipse(point, 0.9, 0.9);
    }
  }
  // Lines of longitude and latitude.
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(255, 255, 255, day ? 60 : 40), 0.7));
  // With a side of 140 this gives ellipses 35, 70 and 105 wide over the full height, and straight
  // lines at the heights 35, 70 and 105.
  for (int i = 1; i < 4; ++i) {
    const double w = side * i / 4.0;
    p.drawEllipse(QRectF((side - w) / 2, 0, w, side));
    p.drawLine(QPointF(0, side * i / 4.0), QPointF(side, side * i / 4.0));
  }
  // Shade on the far side.
  QLinearGradient shade(0, 0, side, side);
  // Clear up to 0.45 of the diagonal, then darker towards the lower right. It is painted last, so
  // that it dims the land, the lights and the grid as well as the ocean.
  shade.setColorAt(0.45, QColor(0, 0, 0, 0));
  shade.setColorAt(1.0, QColor(0, 0, 0, day ? 90 : 130));
  p.fillRect(disc, shade);
  return image;
}

// One clock for all views, started by the first call. 0 is therefore a real time, which is why
// angleChanged() takes a negative lastFrameMs_ as "no frame yet".
qint64 monotonicMs() {
  static QElapsedTimer timer;
  if (!timer.isValid()) timer.start();
  return timer.elapsed();
}

}  // namespace

// These names must match the ones loadSet() puts together from prefix and suffix; any other name
// gives a null image.
QImage AnimatedWorldView::drawnPicture(const QString& name) {
  if (name == QLatin1String("AnimatedDayBackground")) return drawBackground(true);
  if (name == QLatin1String("AnimatedDayInner")) return drawInner(true);
  if (name == QLatin1String("AnimatedDayOuter")) return drawOuter(true);
  if (name == QLatin1String("AnimatedNightBackground")) return drawBackground(false);
  if (name == QLatin1String("AnimatedNightInner")) return drawInner(false);
  if (name == QLatin1String("AnimatedNightOuter")) return drawOuter(false);
  return {};
}

QImage AnimatedWorldView::dayBackgroundImage() { return picture(daySet().background); }
void AnimatedWorldView::setDayBackgroundImage(const QImage& image) { setPicture(daySet(), &PictureSet::background, image); }
QImage AnimatedWorldView::dayInnerImage() { return picture(daySet().inner); }
void AnimatedWorldView::setDayInnerImage(const QImage& image) { setPicture(daySet(), &PictureSet::inner, image); }
QImage AnimatedWorldView::dayOuterImage() { return picture(daySet().outer); }
void AnimatedWorldView::setDayOuterImage(const QImage& image) { setPicture(daySet(), &PictureSet::outer, image); }
QImage AnimatedWorldView::nightBackgroundImage() { return picture(nightSet().background); }
void AnimatedWorldView::setNightBackgroundImage(const QImage& image) {
  setPicture(nightSet(), &PictureSet::background, image);
}
QImage AnimatedWorldView::nightInnerImage() { return picture(nightSet().inner); }
void AnimatedWorldView::setNightInnerImage(const QImage& image) { setPicture(nightSet(), &PictureSet::inner, image); }
QImage AnimatedWorldView::nightOuterImage() { return picture(nightSet().outer); }
void AnimatedWorldView::setNightOuterImage(const QImage& image) { setPicture(nightSet(), &PictureSet::outer, image); }
bool AnimatedWorldView::daySetLoaded() { return daySet().loaded; }
bool AnimatedWorldView::nightSetLoaded() { return nightSet().loaded; }
int AnimatedWorldView::pictureLoadCount() { return loadCount(); }
// Also drops pictures set by hand. Views already configured keep their own copies and go on
// painting.
void AnimatedWorldView::forgetPictures() {
  daySet() = PictureSet();
  nightSet() = PictureSet();
  loadCount() = 0;
}

AnimatedWorldView::AnimatedWorldView(QWidget* parent) : QWidget(parent) {}

AnimatedWorldView::AnimatedWorldView(const QRect& frame, QWidget* parent) : QWidget(parent) { setGeometry(frame); }

AnimatedWorldView::~AnimatedWorldView() = default;

// Only the first call has an effect, so the day flag, the corners, the title and the view's size
// must be settled before it. The frames are worked out from the width and height of that moment.
void AnimatedWorldView::configureView() {
  if (configured_) return;
  configured_ = true;
  configuredRounded_ = roundedCorners_;
  PictureSet& set = isDay_ ? daySet() : nightSet();
  loadSet(set, isDay_);
  background_ = picture(set.background);
  // The globe needs both pictures for its size; without either there is none.
  if (!picture(set.outer).isNull() && !picture(set.inner).isNull()) {
    outer_ = *set.outer;
    inner_ = *set.inner;
    const double viewWidth = width();
    const QSizeF outerSize = pointSize(outer_);
    const QSizeF innerSize = pointSize(inner_);
    // Both frames are centred across the view, and the inner one takes its height from the outer
    // one's centre. With the drawn pictures in a view 320 wide, the outer frame starts at (40, 0)
    // and the inner one at (90, 50). A view narrower than the picture gives a negative x, which
    // cuts both sides equally.
    outerFrame_ = QRectF((viewWidth - outerSize.width()) * 0.5, 0, outerSize.width(), outerSize.height());
    innerFrame_ = QRectF((viewWidth - innerSize.width()) * 0.5, outerFrame_.center().y() - innerSize.height() * 0.5,
                         innerSize.width(), innerSize.height());
  }
  if (!titleText_.isEmpty()) {
    bandFrame_ = QRect(0, height() - kBandHeight, width(), kBandHeight);
    auto* label = new QLabel(this);
    label->setObjectName(QStringLiteral("animatedWorldTitle"));
    label->setText(titleText_);
    label->setFont(brimwaldFont(kTitlePointSize));
    label->setAlignment(Qt::AlignCenter);
    label->setAutoFillBackground(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::Window, Palette::darkBackgroundColor());
    palette.setColor(QPalette::WindowText, Qt::white);
    label->setPalette(palette);
    label->adjustSize();
    const int labelHeight = label->sizeHint().height();
    // Centred in the band, then raised by 2: in a band of 30, a label 20 high would start 5 - 2 =
    // 3 below the band's top. paintEvent() fills the rest of the band in the same colour.
    label->setGeometry(0, (height() - kBandHeight) + (kBandHeight - labelHeight) / 2 - 2, width(), labelHeight);
    // A child added to a parent that is already visible stays hidden until it is shown explicitly.
    label->show();
    label_ = label;
  }
  update();
  startAnimation();
}

// While turning, this runs on from the angle of the start and can pass a full turn;
// stopAnimation() brings it back below one.
double AnimatedWorldView::currentRadians() const {
  if (animation_) return animation_->currentValue().toDouble();
  return currentRadians_;
}

void AnimatedWorldView::startAnimation() {
  if (animation_ || !hasGlobe()) return;
  if (!isVisible()) {
    // Turning starts when the view shows; a hidden banner costs nothing.
    resumeOnShow_ = true;
    return;
  }
  resumeOnShow_ = false;
  animation_ = new QVariantAnimation(this);
  // Starting from the stored angle lets the globe go on where it stopped. The end is exactly one
  // turn further and looks the same as the start, so the endless loop has no visible jump.
  animation_->setStartValue(currentRadians_);
  animation_->setEndValue(currentRadians_ + kTwoPi);
  animation_->setDuration(int(kSecondsPerTurn * 1000));
  animation_->setLoopCount(-1);
  connect(animation_, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& value) { angleChanged(value.toDouble()); });
  animation_->start();
}

void AnimatedWorldView::stopAnimation() {
  resumeOnShow_ = false;
  if (!animation_) return;
  const double radians = animation_->currentValue().toDouble();
  // Keeps the angle from growing with every stop and start: 7.0 becomes about 0.717. fmod keeps
  // the sign of its input, so a negative rest is lifted by one turn.
  currentRadians_ = std::fmod(radians, kTwoPi);
  if (currentRadians_ < 0) currentRadians_ += kTwoPi;
  QVariantAnimation* animation = animation_;
  // Cleared before the animation is stopped, so that currentRadians() reads the stored angle from
  // here on. The object is deleted at once, so this method must not be called from the animation's
  // own valueChanged signal.
  animation_ = nullptr;
  animation->stop();
  delete animation;
  shownRadians_ = currentRadians_;
  update();
}

void AnimatedWorldView::angleChanged(double radians) {
  // Stored before the early return below: a skipped tick costs only its repaint, and the next
  // paint, whatever causes it, shows the newest angle.
  shownRadians_ = radians;
  // The animation ticks at the screen's rate (every 16 ms); a banner needs no more than about
  // 30 frames, so every second tick is drawn (a little slack for late ticks).
  const qint64 now = monotonicMs();
  // With ticks 16 ms apart, a limit anywhere from 17 to 32 skips the tick at 16 and draws the one
  // at 32.
  if (lastFrameMs_ >= 0 && now - lastFrameMs_ < kFrameIntervalMs - 6) return;
  lastFrameMs_ = now;
  ++frameCount_;
  update();
}

void AnimatedWorldView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // isVisible() is already true during the show event, so startAnimation() gets past its
  // visibility test.
  if (resumeOnShow_) startAnimation();
}

void AnimatedWorldView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (animation_) {
    stopAnimation();
    // Has to follow stopAnimation(), which clears the flag. It is set only if the globe was
    // turning, so a view stopped on purpose stays still when it shows again.
    resumeOnShow_ = true;
  }
}

void AnimatedWorldView::paintEvent(QPaintEvent*) {
  if (!configured_) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  QPainterPath bounds;
  if (configuredRounded_) {
    bounds.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
  } else {
    bounds.addRect(QRectF(rect()));
  }
  p.setClipPath(bounds);
  if (!background_.isNull()) {
    // The ground is scaled to the view once per size, not at every frame.
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    // The ratio is compared too, because the same number of pixels can belong to another size in
    // points after a move to a different screen.
    if (backgroundCache_.size() != pixels || backgroundCache_.devicePixelRatio() != ratio) {
      backgroundCache_ = QPixmap::fromImage(
          background_.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
      // A view of 320 by 100 at a ratio of 1.5 has a cache of 480 by 150 pixels; without the ratio
      // it would be drawn one and a half times too large.
      backgroundCache_.setDevicePixelRatio(ratio);
    }
    p.drawPixmap(QPointF(0, 0), backgroundCache_);
  }
  if (hasGlobe()) {
    const double degrees = shownRadians_ * 180.0 / std::numbers::pi;
    p.save();
    // With the origin at the frame's centre the ring turns in place; the picture is then drawn
    // from minus half its size.
    p.translate(outerFrame_.center());
    p.rotate(degrees);
    p.drawImage(QRectF(-outerFrame_.width() / 2, -outerFrame_.height() / 2, outerFrame_.width(), outerFrame_.height()),
                outer_);
    p.restore();
    p.save();
    p.translate(innerFrame_.center());
    const QRectF disc(-innerFrame_.width() / 2, -innerFrame_.height() / 2, innerFrame_.width(), innerFrame_.height());
    QPainterPath circle;
    circle.addEllipse(disc);
    // Intersecting keeps the view's own outline in force; replacing the clip would let the globe
    // paint over rounded corners. The circle also cuts off the corners of an inner picture that
    // has no transparent ones.
    p.setClipPath(circle, Qt::IntersectClip);
    p.rotate(degrees);
    p.drawImage(disc, inner_);
    p.restore();
  }
  // Painted after the globe, so that the band covers whatever part of it reaches down there. The
  // title label is a child widget and appears on top.
  if (!bandFrame_.isEmpty()) p.fillRect(bandFrame_, Palette::darkBackgroundColor());
}

}  // namespace brimwald
