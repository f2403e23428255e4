#pragma once
// A decorative banner: a background picture with a globe in front of it that turns slowly and
// without end (one turn every 40 seconds), in a day or a night version, with an optional title
// in a dark band along the bottom edge. The Rate preferences pane shows it at its top.
//
//   auto* world = new AnimatedWorldView(QRect(0, 0, width, 180), parent);
//   world->setIsDay(false);
//   world->setRoundedCorners(false);
//   world->setTitleText(title);
//   world->configureView();      // builds the pictures and the title, starts turning
//
// Pictures: six, shared by every view of the process and loaded once, on the first
// configureView of their set ("AnimatedDayBackground", "AnimatedDayInner", "AnimatedDayOuter",
// "AnimatedNightBackground", ...). A named image of the kit (NamedImages.h) of that name wins;
// otherwise the picture is drawn here. A missing background leaves the view's ground empty; a
// missing outer or inner picture means no globe at all (the layers need a picture for their
// size), and the view still shows its background and title.
//
// Turning: a QVariantAnimation of the angle, repainting at most about 30 times a second. A stop
// keeps the angle and a later start continues from it. The rotation also stops while the view
// is hidden (its window minimised, its tab left) and resumes when it shows again, so a hidden
// banner costs no CPU.
//
// Geometry (points, y downwards): the outer picture is centred horizontally and touches the top
// edge; the globe is centred on it and clipped to a circle; the band is the bottom 30 points;
// the title (15 points, white, centred) sits 2 points above the band's middle.
//
// Main thread only.

#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

class QVariantAnimation;

namespace brimwald {

class AnimatedWorldView : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kSecondsPerTurn = 40.0;
  static constexpr double kCornerRadius = 12.0;
  static constexpr int kBandHeight = 30;
  static constexpr double kTitlePointSize = 15.0;
  // The shortest time between two repaints while turning (about 30 frames a second).
  static constexpr int kFrameIntervalMs = 33;

  explicit AnimatedWorldView(QWidget* parent = nullptr);
  explicit AnimatedWorldView(const QRect& frame, QWidget* parent = nullptr);
  ~AnimatedWorldView() override;

  // Read by configureView; later changes do not alter a configured view.
  bool isDay() const { return isDay_; }
  void setIsDay(bool day) { isDay_ = day; }
  QString titleText() const { return titleText_; }
  void setTitleText(const QString& text) { titleText_ = text; }
  bool roundedCorners() const { return roundedCorners_; }
  void setRoundedCorners(bool rounded) { roundedCorners_ = rounded; }

  // Builds the pictures and the title from the current frame and starts turning. Once per view;
  // a second call does nothing.
  void configureView();
  bool isConfigured() const { return configured_; }
  // Starts turning from the kept angle (nothing when running or without a globe).
  void startAnimation();
  // Stops turning and keeps the angle (nothing when stopped or without a globe).
  void stopAnimation();
  bool animationRunning() const { return animation_ != nullptr; }

  // The angle on screen now, in radians (the kept one while stopped).
  double currentRadians() const;
  // The running animation (for tests, which move its time by hand), or null.
  QVariantAnimation* animation() const { return animation_; }
  // Repaints asked for by the rotation since the view was made.
  int animationFrameCount() const { return frameCount_; }

  // The layers as configured: the globe's and the outer picture's frames, the band's frame
  // (empty without a title) and the title label (null without one).
  QRectF outerFrame() const { return outerFrame_; }
  QRectF innerFrame() const { return innerFrame_; }
  QRect bandFrame() const { return bandFrame_; }
  QLabel* titleLabel() const { return label_; }
  bool hasGlobe() const { return !outer_.isNull() && !inner_.isNull(); }
  double cornerRadius() const { return configuredRounded_ ? kCornerRadius : 0.0; }

  // The shared pictures (null image: none). Setting one replaces it for every later view;
  // setting a null image makes it missing.
  static QImage dayBackgroundImage();
  static void setDayBackgroundImage(const QImage& image);
  static QImage dayInnerImage();
  static void setDayInnerImage(const QImage& image);
  static QImage dayOuterImage();
  static void setDayOuterImage(const QImage& image);
  static QImage nightBackgroundImage();
  static void setNightBackgroundImage(const QImage& image);
  static QImage nightInnerImage();
  static void setNightInnerImage(const QImage& image);
  static QImage nightOuterImage();
  static void setNightOuterImage(const QImage& image);
  // Whether the day or night set has been loaded in this process (a picture set by hand before
  // the load is kept by it).
  static bool daySetLoaded();
  static bool nightSetLoaded();
  // How many times a set was loaded (each set at most once per process unless forgotten).
  static int pictureLoadCount();
  // Forgets both sets and the count, so that the next configureView loads them again (tests).
  static void forgetPictures();

  // Our drawing of a picture by its name; null for an unknown name.
  static QImage drawnPicture(const QString& name);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void angleChanged(double radians);

  bool isDay_ = true;
  QString titleText_;
  bool roundedCorners_ = true;
  bool configured_ = false;
  bool configuredRounded_ = false;
  QImage background_;
  QPixmap backgroundCache_;
  QImage outer_;
  QImage inner_;
  QRectF outerFrame_;
  QRectF innerFrame_;
  QRect bandFrame_;
  QVariantAnimation* animation_ = nullptr;
  double currentRadians_ = 0;
  double shownRadians_ = 0;
  qint64 lastFrameMs_ = -1;
  int frameCount_ = 0;
  // Stopped by hiding, to be started again by showing.
  bool resumeOnShow_ = false;
  QPointer<QLabel> label_;
};

}  // namespace brimwald
