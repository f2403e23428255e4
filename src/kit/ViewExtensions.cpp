/*
 * Hides and shows groups of widgets and measures the decoration around a window. Both view helpers
 * skip null entries and return the seconds a caller has to reckon with, taken from the constant
 * that also times the fade. They call relayOut() only in the animated case, after the visibility
 * of the whole group has changed.
 */
#include "kit/ViewExtensions.h"

#include <QGraphicsOpacityEffect>
#include <QLayout>
#include <QPropertyAnimation>
#include <QPointer>

namespace brimwald {

namespace {

constexpr double kAnimationSeconds = 0.3;

void relayOut(const QList<QWidget*>& views) {
  for (QWidget* view : views) {
    if (!view) continue;
    // Activating the layout applies the changed visibility now instead of at the next posted
    // layout request.
    if (QWidget* parent = view->parentWidget(); parent && parent->layout()) parent->layout()->activate();
  }
}

}  // namespace

double hideViews(const QList<QWidget*>& views, bool animated) {
  for (QWidget* view : views) {
    if (view) view->hide();
  }
  if (!animated) return 0.0;
  relayOut(views);
  return kAnimationSeconds;
}

double showViews(const QList<QWidget*>& views, bool animated) {
  for (QWidget* view : views) {
    if (!view) continue;
    view->show();
    if (!animated) continue;
    // The view takes ownership of the effect, which starts at zero opacity so that the view isn't
    // painted opaque before the fade begins.
    auto* effect = new QGraphicsOpacityEffect(view);
    effect->setOpacity(0.0);
    view->setGraphicsEffect(effect);
    auto* fade = new QPropertyAnimation(effect, "opacity", view);
    fade->setDuration(int(kAnimationSeconds * 1000));
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    QPointer<QWidget> guard(view);
    QObject::connect(fade, &QPropertyAnimation::finished, view, [guard] {
      // Full opacity at the end: the effect goes, so nothing stays between the view and the screen.
      if (guard) guard->setGraphicsEffect(nullptr);
    });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
  }
  if (!animated) return 0.0;
  relayOut(views);
  return kAnimationSeconds;
}

int titlebarHeight(const QWidget& window) {
  return std::max(0, window.frameGeometry().height() - window.geometry().height());
}

}  // namespace brimwald
