#pragma once
// A scroll area that shows a soft band ("shadow") along its top edge while content lies
// scrolled away above, and along its bottom edge while more content lies below, fading each
// band in and out.
//
// The bands are overlay widgets over the viewport. Scrolling moves, shows or hides them; the
// scroll area itself is never repainted for them. Until a colour is given for an edge that edge
// has no band. The top band shows once the content is scrolled more than 1 point down; the
// bottom band while any content lies below the visible area. A fade lasts the edge's duration
// (0.15 s; 0 or less: at once) and runs on the main queue, timed by the given clock, so tests
// drive it with a ManualMainQueue. A band fading out is hidden at the end of its fade.
// Main thread only.

#include "foundation/Clock.h"

#include <QColor>
#include <QPointer>
#include <QScrollArea>

#include <memory>

namespace brimwald {

class FadingScrollView : public QScrollArea {
  Q_OBJECT

 public:
  enum class Edge { top, bottom };
  struct ShadowConditions {
    bool top = false;
    bool bottom = false;
  };

  explicit FadingScrollView(QWidget* parent = nullptr, std::shared_ptr<const Clock> clock = SystemClock::shared());
  ~FadingScrollView() override;

  // Which bands belong on screen for a scroll offset, the visible height and the content's height.
  static ShadowConditions shadowConditions(double offset, double visibleHeight, double documentHeight);

  // Top band from edgeColor at the top edge to innerColor; bottom band from edgeColor at the
  // bottom edge to innerColor. The first call for an edge makes its band; later calls recolour it.
  void setTopGradientColors(const QColor& edgeColor, const QColor& innerColor);
  void setBottomGradientColors(const QColor& edgeColor, const QColor& innerColor);
  // The colour fading to its transparent twin (same red, green and blue, alpha 0).
  void setTopFadeColor(const QColor& color);
  void setBottomFadeColor(const QColor& color);

  double topShadowHeight() const { return topShadowHeight_; }
  void setTopShadowHeight(double height) { topShadowHeight_ = height; }
  double bottomShadowHeight() const { return bottomShadowHeight_; }
  void setBottomShadowHeight(double height) { bottomShadowHeight_ = height; }
  double topShadowAnimationDuration() const { return topDuration_; }
  void setTopShadowAnimationDuration(double seconds) { topDuration_ = seconds; }
  double bottomShadowAnimationDuration() const { return bottomDuration_; }
  void setBottomShadowAnimationDuration(double seconds) { bottomDuration_ = seconds; }

  // Hides both bands at once, keeping their colours; those whose condition holds fade in again.
  void clearShadows();

  // The band of an edge (null until a colour was given), whether it is on screen and its opacity.
  QWidget* shadow(Edge edge) const;
  bool isShadowShown(Edge edge) const;
  double shadowOpacity(Edge edge) const;

  // Places, shows or hides the bands for the current scroll position.
  void updateShadows();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  class Band;
  Band* band(Edge edge) const;
  Band* makeBand(Edge edge);
  void handleShadow(Edge edge, bool doDraw);

  std::shared_ptr<const Clock> clock_;
  QPointer<Band> topBand_;
  QPointer<Band> bottomBand_;
  double topShadowHeight_ = 10;
  double bottomShadowHeight_ = 10;
  double topDuration_ = 0.15;
  double bottomDuration_ = 0.15;
};

}  // namespace brimwald
