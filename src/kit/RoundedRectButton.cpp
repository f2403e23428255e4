/*
 * Draws a titled button whose own enabled flag is checked in the paint and input handlers, apart
 * from Qt's. While the flag is off, the handlers accept the blocked events without calling the
 * base class, so no press starts and no click is emitted. The busy indicator is a separate child
 * widget that repaints itself on top, driven by its own animation. Title colour passes through a
 * copy made by styleTitle, which painting uses.
 */
#include "kit/RoundedRectButton.h"

#include "kit/Palette.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>

namespace brimwald {

namespace {

// The turning arc: an open circle of radius r with a 45-degree gap, 1.5 points wide.
class BusyArc : public QWidget {
 public:
  BusyArc(QWidget* parent, double radius, const QColor& color) : QWidget(parent), radius_(radius), color_(color) {
    setObjectName(QStringLiteral("busyIndicator"));
    // Clicks on the arc go through to the button below it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Owned by the arc, so it ends when the arc is deleted. 0 and 360 degrees look the same, so
    // the endless loop has no visible jump.
    auto* turn = new QVariantAnimation(this);
    turn->setStartValue(0.0);
    turn->setEndValue(360.0);
    turn->setDuration(1500);
    turn->setLoopCount(-1);
    connect(turn, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
      angle_ = value.toDouble();
      update();
    });
    turn->start();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    painter.rotate(angle_);
    // A flat cap ends exactly at the arc's angles; a round or square one would reach into the gap.
    painter.setPen(QPen(color_, 1.5, Qt::SolidLine, Qt::FlatCap));
    painter.setBrush(Qt::NoBrush);
    // From 0 to 315 degrees, leaving a 45-degree gap.
    painter.drawArc(QRectF(-radius_, -radius_, 2 * radius_, 2 * radius_), 0, 315 * 16);
  }

 private:
  double radius_;
  QColor color_;
  double angle_ = 0;
};

}  // namespace

RoundedRectButton::RoundedRectButton(QWidget* parent)
    : QAbstractButton(parent), color_(Palette::brandOrangeColor()), highlightColor_(Palette::brandDarkOrangeColor()) {}

// Uses setText, not setTitle, so the title isn't styled yet and a text colour set before the first
// paint still counts.
RoundedRectButton::RoundedRectButton(const QString& title, QWidget* parent) : RoundedRectButton(parent) {
  setText(title);
}

void RoundedRectButton::setTitle(const QString& title) {
  setText(title);
  styleTitle();
  update();
}

void RoundedRectButton::styleTitle() {
  styledTextColor_ = textColor_;
  buttonConfigured_ = true;
}

void RoundedRectButton::setOurIsEnabled(bool enabled) {
  ourIsEnabled_ = enabled;
  // Lets go of a press in progress; its release will be swallowed, which would otherwise leave the
  // button down.
  if (!enabled) setDown(false);
  update();
}

QRectF RoundedRectButton::drawnRect() const {
  // An adjustment larger than the height gives an empty rectangle, not a negative one.
  return QRectF(0, 0, width(), std::max(0.0, height() - heightAdjustment_));
}

QSize RoundedRectButton::sizeHint() const {
  const QFontMetrics metrics(font());
  return QSize(metrics.horizontalAdvance(text()) + 48, std::max(28, metrics.height() + 12));
}

void RoundedRectButton::paintEvent(QPaintEvent*) {
  if (!buttonConfigured_) styleTitle();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor fill;
  if (ourIsEnabled_) {
    fill = isDown() ? highlightColor_ : color_;
  } else {
    fill = color_;
    fill.setAlphaF(0.5f);
  }
  const QRectF shape = drawnRect();
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(shape, 5, 5);
  painter.setPen(styledTextColor_);
  painter.setFont(font());
  painter.drawText(shape, Qt::AlignCenter, text());
}

void RoundedRectButton::mousePressEvent(QMouseEvent* event) {
  if (!ourIsEnabled_) {
    event->accept();
    return;
  }
  QAbstractButton::mousePressEvent(event);
}

void RoundedRectButton::mouseReleaseEvent(QMouseEvent* event) {
  if (!ourIsEnabled_) {
    event->accept();
    return;
  }
  QAbstractButton::mouseReleaseEvent(event);
}

void RoundedRectButton::mouseDoubleClickEvent(QMouseEvent* event) {
  if (!ourIsEnabled_) {
    event->accept();
    return;
  }
  QAbstractButton::mouseDoubleClickEvent(event);
}

// Only Space and Select are held back; other keys, such as the arrows that move focus, still reach
// the base class.
void RoundedRectButton::keyPressEvent(QKeyEvent* event) {
  if (!ourIsEnabled_ && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Select)) {
    event->accept();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

void RoundedRectButton::keyReleaseEvent(QKeyEvent* event) {
  if (!ourIsEnabled_ && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Select)) {
    event->accept();
    return;
  }
  QAbstractButton::keyReleaseEvent(event);
}

void RoundedRectButton::startBusyAnimation() {
  if (busyIndicator_) return;
  const double w = width();
  const double h = height();
  const double r = h / 5.0;
  // The diameter plus the pen width, as half the stroke lies outside the radius. For a 200 x 30
  // button with no adjustment, r is 6, d is 13.5 and the centre is (176, 15). A later resize
  // doesn't move the arc.
  const double d = 2 * r + 1.5;
  // Centred at 88 % of the width and on the middle of the drawn rectangle.
  const double centreX = 0.88 * w;
  const double centreY = (h - heightAdjustment_) / 2.0;
  auto* arc = new BusyArc(this, r, animatedIndicatorColor_);
  arc->setGeometry(QRectF(centreX - d / 2.0, centreY - d / 2.0, d, d).toAlignedRect());
  // A child added to a parent already on screen stays hidden until shown.
  arc->show();
  busyIndicator_ = arc;
}

void RoundedRectButton::stopBusyAnimation() {
  if (!busyIndicator_) return;
  // Deleting the arc also stops its animation, and a later start builds a new one from the current
  // size and colour.
  delete busyIndicator_.data();
  busyIndicator_ = nullptr;
}

}  // namespace brimwald
