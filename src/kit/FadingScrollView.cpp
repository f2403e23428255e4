/*
 * Keeps the two edge bands in step with the scroll position. Scroll bar signals, resizes, new
 * colours and clearing lead to updateShadows, which works out for each edge whether a band belongs
 * there; handleShadow then places the band and starts a fade when its state must change. Each band
 * runs its fade as a chain of delayed main queue steps. A generation counter stops the steps of an
 * older fade once a newer one starts or the band is detached.
 */
#include "kit/FadingScrollView.h"

#include "foundation/MainQueue.h"

#include <QLinearGradient>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

namespace brimwald {

namespace {
constexpr qint64 kFadeStepMs = 16;
}

// One band: a vertical gradient with an opacity that fades on the main queue.
class FadingScrollView::Band : public QWidget {
 public:
  Band(QWidget* parent, std::shared_ptr<const Clock> clock) : QWidget(parent), clock_(std::move(clock)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // An explicit hide keeps Qt from showing the band together with its parent.
    hide();
  }

  void setColors(const QColor& first, const QColor& last) {
    first_ = first;
    last_ = last;
    update();
  }
  double opacity() const { return opacity_; }
  // Attached: shown, or fading out and not yet hidden.
  bool attached() const { return isVisibleTo(parentWidget()); }
  bool fadingOut() const { return fadingOut_; }

  void fadeIn(double seconds) {
    fadingOut_ = false;
    show();
    raise();
    animate(opacity_, 1.0, seconds);
  }
  void fadeOut(double seconds) {
    fadingOut_ = true;
    animate(opacity_, 0.0, seconds);
  }
  // Raising the generation turns a queued step of a running fade into a no-op, and the zero
  // opacity lets the next fade in start from nothing.
  void detach() {
    ++generation_;
    fadingOut_ = false;
    opacity_ = 0.0;
    hide();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (opacity_ <= 0.0) return;
    QPainter painter(this);
    painter.setOpacity(opacity_);
    QLinearGradient gradient(0, 0, 0, height());
    gradient.setColorAt(0, first_);
    gradient.setColorAt(1, last_);
    painter.fillRect(rect(), gradient);
  }

 private:
  // A fade that replaces another starts from the opacity reached so far, so a band that turns
  // round halfway does not jump; it still takes the full duration.
  void animate(double from, double to, double seconds) {
    const quint64 generation = ++generation_;
    // Written as a negation so that NaN also ends here and is applied at once.
    if (!(seconds > 0)) {
      setOpacity(to);
      finish(to);
      return;
    }
    setOpacity(from);
    const qint64 start = clock_->nowMs();
    // 0.15 s gives 150 ms; with punctual 16 ms steps the tenth, at 160 ms, is clamped to t = 1 and
    // ends the fade. The minimum of 1 keeps step from dividing by zero when, say, 0.0004 s rounds
    // to 0.
    const qint64 durationMs = std::max<qint64>(1, std::llround(seconds * 1000.0));
    step(generation, start, durationMs, from, to);
  }
  void step(quint64 generation, qint64 start, qint64 durationMs, double from, double to) {
    QPointer<Band> self(this);
    MainQueue::postAfter(kFadeStepMs, [self, generation, start, durationMs, from, to] {
      // The band may have been destroyed or given another fade while this step was queued.
      if (!self || self->generation_ != generation) return;
      const double t = std::clamp(double(self->clock_->nowMs() - start) / double(durationMs), 0.0, 1.0);
      self->setOpacity(from + (to - from) * t);
      if (t >= 1.0) {
        self->finish(to);
      } else {
        self->step(generation, start, durationMs, from, to);
      }
    });
  }
  void finish(double to) {
    if (to <= 0.0) detach();
  }
  void setOpacity(double opacity) {
    if (opacity == opacity_) return;
    opacity_ = opacity;
    update();
  }

  std::shared_ptr<const Clock> clock_;
  QColor first_;
  QColor last_;
  double opacity_ = 0.0;
  bool fadingOut_ = false;
  quint64 generation_ = 0;
};

FadingScrollView::FadingScrollView(QWidget* parent, std::shared_ptr<const Clock> clock)
    : QScrollArea(parent), clock_(clock ? std::move(clock) : SystemClock::shared()) {
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { updateShadows(); });
  connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { updateShadows(); });
}

FadingScrollView::~FadingScrollView() = default;

FadingScrollView::ShadowConditions FadingScrollView::shadowConditions(double offset, double visibleHeight,
                                                                      double documentHeight) {
  // With 100 visible of 300: offset 0 gives only the bottom band, 50 gives both, and 200 only the
  // top one, since 300 > 300 is false.
  return {offset > 1.0, documentHeight > offset + visibleHeight};
}

FadingScrollView::Band* FadingScrollView::band(Edge edge) const {
  return edge == Edge::top ? topBand_.data() : bottomBand_.data();
}

FadingScrollView::Band* FadingScrollView::makeBand(Edge edge) {
  if (Band* existing = band(edge)) return existing;
  auto* made = new Band(this, clock_);
  made->setObjectName(edge == Edge::top ? QStringLiteral("topShadow") : QStringLiteral("bottomShadow"));
  (edge == Edge::top ? topBand_ : bottomBand_) = made;
  return made;
}

void FadingScrollView::setTopGradientColors(const QColor& edgeColor, const QColor& innerColor) {
  makeBand(Edge::top)->setColors(edgeColor, innerColor);
  updateShadows();
}

void FadingScrollView::setBottomGradientColors(const QColor& edgeColor, const QColor& innerColor) {
  // The gradient is painted downwards, so the edge colour comes last here.
  makeBand(Edge::bottom)->setColors(innerColor, edgeColor);
  updateShadows();
}

namespace {
QColor transparentTwin(const QColor& color) {
  QColor rgb = color.isValid() ? color.toRgb() : QColor(0, 0, 0);
  rgb.setAlpha(0);
  return rgb;
}
}  // namespace

void FadingScrollView::setTopFadeColor(const QColor& color) { setTopGradientColors(color, transparentTwin(color)); }

void FadingScrollView::setBottomFadeColor(const QColor& color) {
  setBottomGradientColors(color, transparentTwin(color));
}

QWidget* FadingScrollView::shadow(Edge edge) const { return band(edge); }

bool FadingScrollView::isShadowShown(Edge edge) const {
  Band* b = band(edge);
  return b && b->attached();
}

double FadingScrollView::shadowOpacity(Edge edge) const {
  Band* b = band(edge);
  return b && b->attached() ? b->opacity() : 0.0;
}

void FadingScrollView::clearShadows() {
  if (topBand_) topBand_->detach();
  if (bottomBand_) bottomBand_->detach();
  updateShadows();
}

void FadingScrollView::resizeEvent(QResizeEvent* event) {
  // The base class goes first, so that the scroll range and content size read below fit the new
  // size.
  QScrollArea::resizeEvent(event);
  updateShadows();
}

void FadingScrollView::updateShadows() {
  const double offset = verticalScrollBar()->value();
  const double visible = viewport()->height();
  const double document = widget() ? widget()->height() : visible;
  const ShadowConditions conditions = shadowConditions(offset, visible, document);
  handleShadow(Edge::top, conditions.top);
  handleShadow(Edge::bottom, conditions.bottom);
}

void FadingScrollView::handleShadow(Edge edge, bool doDraw) {
  Band* b = band(edge);
  if (!b) return;
  const QRect area = viewport()->geometry();
  const double height = edge == Edge::top ? topShadowHeight_ : bottomShadowHeight_;
  const double duration = edge == Edge::top ? topDuration_ : bottomDuration_;
  const int h = int(std::lround(height));
  // QRect::bottom() is the last row inside the area: for rows 0 to 199 and a band of 10, y is 199
  // + 1 - 10 = 190.
  const int y = edge == Edge::top ? area.top() : area.bottom() + 1 - h;
  if (doDraw) {
    b->setGeometry(area.left(), y, area.width(), h);
    // This runs on every scroll change, so a band already shown or fading in is only placed again;
    // restarting its fade would keep it from finishing.
    if (!b->attached() || b->fadingOut()) b->fadeIn(duration);
    return;
  }
  if (!b->attached() || b->fadingOut()) return;
  b->fadeOut(duration);
}

}  // namespace brimwald
